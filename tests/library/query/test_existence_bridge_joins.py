"""Existence tests and negations over a relationship kept in a bridge, against hand-written SQL.

Inside `exists(...)`, `not_exists(...)`, `~exists(...)`, `count(...) == 0` and a negation with
variables of its own, a relationship call (or an equality `n.edge == q`) that is a plain conjunct
of the test joins its bridge into the test's FROM instead of an EXISTS of its own; under OR, or with
both ends outside the test, it keeps its EXISTS. A successful test that is a filter of the block and
meets the block's row only through such a call is the bridge's end IN the test's values. Either way the rows must be those of the hand SQL,
written from the meaning of each test. The data has what tells the forms apart: bridge rows with a
NULL end or an end that names no node, self-loops, two-cycles, bridge pairs stored twice and a node
without a key (on the tables made without key constraints), nodes without edges, empty tables, a
second relationship beside the first, and a concept of two-part identity. The rules that negate or
test a relationship are checked too: the same Sink rule, and one over a recursive closure against
DuckDB's recursive CTE, with and without the incremental views.
"""

import random

import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer, String
from morvik_duckdb.std import aggregates as agg
from random_people import rows

KEYLESS_DDL = """
CREATE TABLE node (id BIGINT, w BIGINT, tag VARCHAR);
CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT);
CREATE TABLE rel_node_like_node (source_id BIGINT, target_id BIGINT);
"""

EDGE = "rel_node_edge_node"
LIKE = "rel_node_like_node"
HOLDS = "rel_node_held_item"
LINK = "rel_item_link_item"
ITEM_ID = "CONCAT_WS('_', replace(replace(CAST({0}.a AS VARCHAR), '\\', '\\\\'), '_', '\\_'), " \
          "replace(replace(CAST({0}.b AS VARCHAR), '\\', '\\\\'), '_', '\\_'))"


class Graph:
    """Nodes with a weight and a tag, two relationships between nodes, items of a two-part
    identity held by nodes and linked among themselves."""

    def __init__(self, keyless):
        m = self.model = md.Model("existence_bridge_" + ("keyless" if keyless else "keyed"))
        self.keyless = keyless
        if keyless:
            m.con.execute(KEYLESS_DDL)
        node = self.node = m.Concept("Node", identify_by={"id": Integer})
        m.Property(f"{node} has {Integer:w}")
        m.Property(f"{node} has {String:tag}")
        self.edge = m.Relationship(f"{node} links {node:edge}")
        self.like = m.Relationship(f"{node} likes {node:like}")
        item = self.item = m.Concept("Item", identify_by={"a": Integer, "b": String})
        self.holds = m.Relationship(f"{node} holds {item:held}")
        self.link = m.Relationship(f"{item} links {item:link}")

    def fill(self, rng):
        con = self.model.con
        for table in ("node", EDGE, LIKE, "item", HOLDS, LINK):
            con.execute(f"DELETE FROM {table}")
        ids = rng.sample(range(1, 13), rng.choice([0, 3, 8, 12]))
        nodes = [(i, rng.choice([1, 2, 5, None]), rng.choice(["x", "y", None])) for i in ids]
        if self.keyless and rng.random() < 0.5:
            nodes.append((None, 5, "x"))
        _insert(con, "node", nodes)

        def end(pool):
            roll = rng.random()
            return None if roll < 0.08 else 99 if roll < 0.14 or not pool else rng.choice(pool)

        for table in (EDGE, LIKE):
            pairs = [(end(ids), end(ids)) for _ in range(rng.choice([0, 4, 12, 30]))]
            pairs += [(i, i) for i in ids if rng.random() < 0.2]  # self-loops
            if self.keyless:
                pairs += pairs[: rng.choice([0, 3])]
            else:
                pairs = list({p for p in pairs if None not in p})
            _insert(con, table, pairs)
        items = list({(rng.choice([1, 2]), rng.choice(["x", "y_z", "a\\b"])) for _ in range(rng.choice([0, 3, 5]))})
        _insert(con, "item (a, b)", items)
        keys = [r[0] for r in con.execute("SELECT id FROM item").fetchall()]
        holds = {(end(ids), rng.choice(keys + ["9_q"])) for _ in range(rng.choice([0, 6]))}
        _insert(con, HOLDS, [h for h in holds if None not in h])  # a table the library made: keyed
        _insert(con, LINK, list({(rng.choice(keys + ["9_q"]), rng.choice(keys + ["9_q"]))
                                  for _ in range(rng.choice([0, 6])) if keys}))


def _insert(con, table, rows_):
    if rows_:
        marks = ", ".join("?" * len(rows_[0]))
        con.executemany(f"INSERT INTO {table} VALUES ({marks})", rows_)


def _reach(table, source, target, alias="k"):
    """The FROM/WHERE of a bridge row of `table` from `source` to a node `q`."""
    return f"{table} {alias} JOIN node q ON q.id = {alias}.target_id WHERE {alias}.source_id = {source}"


NODES = "SELECT n.id FROM node n WHERE n.id IS NOT NULL AND "


def _cases(g):
    """(name, query, hand SQL) for each test over the graph `g`."""
    m, edge, like = g.model, g.edge, g.like
    n, q, r = g.node.ref(), g.node.ref(), g.node.ref()
    yield ("sink", m.where(n, agg.not_exists(q).where(edge(n, q))).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')})")
    yield ("has an edge", m.where(n, agg.exists(q).where(edge(n, q))).select(n.id),
           NODES + f"EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')})")
    yield ("no heavy node reaches it", m.where(n, agg.not_exists(q).where(edge(q, n), q.w > 1)).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM {EDGE} k JOIN node q ON q.id = k.source_id "
                   "WHERE k.target_id = n.id AND q.w > 1)")
    yield ("a two-cycle", m.where(n, agg.exists(q).where(edge(n, q), edge(q, n))).select(n.id),
           NODES + f"EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} AND EXISTS (SELECT 1 FROM {EDGE} b "
                   "WHERE b.source_id = q.id AND b.target_id = n.id))")
    yield ("a second relationship", m.where(n, agg.not_exists(q).where(edge(n, q), like(q, n))).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} AND EXISTS (SELECT 1 FROM {LIKE} b "
                   "WHERE b.source_id = q.id AND b.target_id = n.id))")
    yield ("two own variables", m.where(n, agg.exists(q, r).where(edge(n, q), like(q, r), r.tag == "x")).select(n.id),
           NODES + f"EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} AND EXISTS (SELECT 1 FROM {LIKE} b "
                   "JOIN node r ON r.id = b.target_id WHERE b.source_id = q.id AND r.tag = 'x'))")
    yield ("~exists", m.where(n, ~agg.exists(q).where(edge(n, q), q.tag == "x")).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} AND q.tag = 'x')")
    yield ("count == 0", m.where(n, agg.count(q).where(edge(n, q), q.w == 5) == 0).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} AND q.w = 5)")
    yield ("count != 0", m.where(n, agg.count(q).where(edge(n, q), q.w == 5) != 0).select(n.id),
           NODES + f"EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} AND q.w = 5)")
    yield ("not_ over a call", m.where(n, md.not_(edge(n, q) & (q.w >= 2))).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} AND q.w >= 2)")
    yield ("an equality with the relationship", m.where(n, agg.not_exists(q).where(n.edge == q)).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')})")
    yield ("a self-loop inside", m.where(n, agg.exists(q).where(edge(n, q), edge(q, q))).select(n.id),
           NODES + f"EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} AND EXISTS (SELECT 1 FROM {EDGE} b "
                   "WHERE b.source_id = q.id AND b.target_id = q.id))")
    yield ("under OR", m.where(n, agg.not_exists(q).where(edge(n, q) | (q.w == 5))).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM node q WHERE q.w = 5 OR EXISTS (SELECT 1 FROM {EDGE} k "
                   "WHERE k.source_id = n.id AND k.target_id = q.id))")
    yield ("beside an own value", m.where(n, agg.exists(q).where(edge(n, q)) | (n.w == 1)).select(n.id),
           NODES + f"(n.w = 1 OR EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')}))")
    yield ("both ends outside", m.where(n, r, agg.not_exists(q).where(edge(n, r), q.w == r.w)).select(n.id, r.id),
           "SELECT n.id, r.id FROM node n, node r WHERE n.id IS NOT NULL AND r.id IS NOT NULL AND NOT EXISTS "
           f"(SELECT 1 FROM node q WHERE q.w = r.w AND EXISTS (SELECT 1 FROM {EDGE} k "
           "WHERE k.source_id = n.id AND k.target_id = r.id))")
    yield ("counted where a link exists", m.select(agg.count(n).where(edge(n, q), q.tag == "y").alias("c")),
           f"SELECT count(DISTINCT n.id) FROM node n WHERE EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')} "
           "AND q.tag = 'y')")
    i, j = g.item.ref(), g.item.ref()
    yield ("holds no item", m.where(n, agg.not_exists(j).where(g.holds(n, j), j.a == 2)).select(n.id),
           NODES + f"NOT EXISTS (SELECT 1 FROM {HOLDS} k JOIN item j ON {ITEM_ID.format('j')} = k.target_id "
                   "WHERE k.source_id = n.id AND j.a = 2)")
    yield ("two-part identities", m.where(i, agg.exists(j).where(g.link(i, j))).select(i.a, i.b),
           f"SELECT i.a, i.b FROM item i WHERE EXISTS (SELECT 1 FROM {LINK} k JOIN item j "
           f"ON {ITEM_ID.format('j')} = k.target_id WHERE k.source_id = {ITEM_ID.format('i')})")


@pytest.fixture(scope="module", params=[False, True], ids=["keyed", "keyless"])
def graph(request):
    g = Graph(request.param)
    yield g
    g.model.close()


def test_existence_over_a_bridge_gives_the_rows_of_hand_sql(graph):
    failures = []
    for seed in range(25):
        graph.fill(random.Random(seed))
        for name, query, sql in _cases(graph):
            expected = rows(graph.model.con.execute(sql).fetchall())
            text = query.to_sql()
            for road, got in (("to_df", lambda: query.to_df().itertuples(index=False, name=None)),
                              ("to_sql", lambda: graph.model.con.execute(text).fetchall())):
                found = rows(got())
                if found != expected:
                    failures.append(f"seed {seed} {name} {road}: expected {expected}, got {found}\n{text}")
    assert not failures, f"{len(failures)} mismatches:\n" + "\n\n".join(failures[:10])


def test_the_bridge_of_a_plain_conjunct_is_joined_and_elsewhere_tested(graph):
    m, n, q, r = graph.model, graph.node.ref(), graph.node.ref(), graph.node.ref()
    joined = m.where(n, agg.not_exists(q).where(graph.edge(n, q), q.w > 1)).select(n.id).to_sql()
    assert 'NOT EXISTS (SELECT 1 FROM "node" AS "Node_2" INNER JOIN "rel_node_edge_node"' in joined
    assert joined.count("EXISTS") == 1
    under_or = m.where(n, agg.not_exists(q).where(graph.edge(n, q) | (q.w > 1))).select(n.id).to_sql()
    assert under_or.count("EXISTS") == 2 and "INNER JOIN" not in under_or
    outside = m.where(n, r, agg.not_exists(q).where(graph.edge(n, r), q.w == r.w)).select(n.id, r.id).to_sql()
    assert outside.count("EXISTS") == 2 and "INNER JOIN" not in outside
    # A filter of the block: the bridge's end at the block's row IN the test's values.
    semi = m.where(n, agg.exists(q).where(graph.edge(n, q), q.w > 1)).select(n.id).to_sql()
    assert '("Node_1"."id" IN (SELECT "__vesk_jt_' in semi and "EXISTS" not in semi
    beside = m.where(n, agg.exists(q).where(graph.edge(n, q)) | (n.w > 1)).select(n.id).to_sql()
    assert beside.count("EXISTS") == 1 and " IN (" not in beside and "INNER JOIN" in beside


# ---------------------------------------------------------------------------
# Rules whose body negates or tests a relationship
# ---------------------------------------------------------------------------

CLOSURE = (f"WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM {EDGE} UNION "
           f"SELECT c.s, e.target_id FROM c JOIN {EDGE} e ON e.source_id = c.t) ")


@pytest.mark.parametrize("bridge", [False, True], ids=["rules", "incremental"])
@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_rules_that_negate_a_relationship_derive_what_the_recursive_cte_gives(keyless, bridge):
    g = Graph(keyless)
    m, node, edge = g.model, g.node, g.edge
    try:
        if bridge:
            m.enable_fivm_bridge = True
        sink = m.Concept("Sink", extends=[node])
        lonely = m.Concept("Lonely", extends=[node])
        reach = m.Relationship(f"{node} reaches {node:reach}")
        p, q, r = node.ref(), node.ref(), node.ref()
        m.where(agg.not_exists(q).where(edge(p, q))).define(sink(p))
        m.where(edge(p, q)).define(reach(p, q))
        m.where(reach(p, q), edge(q, r)).define(reach(p, r))
        m.where(agg.not_exists(q).where(reach(p, q), q.w >= 2)).define(lonely(p))
        queries = {
            "sink": (m.select(sink.ref().id),
                     NODES + f"NOT EXISTS (SELECT 1 FROM {_reach(EDGE, 'n.id', 'q')})"),
            "lonely": (m.select(lonely.ref().id),
                       CLOSURE + NODES + "NOT EXISTS (SELECT 1 FROM c JOIN node q ON q.id = c.t "
                                         "WHERE c.s = n.id AND q.w >= 2)"),
        }
        for seed in range(8):
            g.fill(random.Random(seed))
            for name, (query, sql) in queries.items():
                expected = set(rows(m.con.execute(sql).fetchall()))
                got = set(rows(query.to_df().itertuples(index=False, name=None)))
                assert got == expected, (seed, name)
    finally:
        m.close()
