"""A query over a relationship that rules derive reads the stored pairs whose two ends are entities
of the node concept, as DuckDB sees them in the query's own statement: each pair once (a keyless
node table repeating an id is refused, as every pair ending at it would come twice), no pair with a
NULL end or an end that is no entity, and inside an open transaction the nodes that transaction
deleted are gone.

Checked against hand SQL over the same tables (a recursive CTE over the links between entities, and
the stored pairs joined with the node table on the same connection), for integer and text keys,
keyed and keyless nodes, the rules and the query each in both spellings and mixed, through every
road a query is run by (table name, parameters, the SQL text), before and after writes, on 1 and 4
threads and under a memory limit."""

import pytest

from morvik_duckdb import Integer, Model, Parameter, String

LINKS = [(0, 1), (1, 2), (2, 3), (3, 0), (1, 2), (4, 5), (5, None), (None, 6), (None, None), (6, 42), (42, 7),
         (7, 8), (8, 8), (9, 43)]
NODES = list(range(10))

STORED = ("SELECT x.id, y.id FROM rel_node_reach_node r JOIN node x ON x.id = r.source_id "
          "JOIN node y ON y.id = r.target_id")
CLOSURE = ("WITH RECURSIVE e AS (SELECT DISTINCT source_id AS s, target_id AS t FROM rel_node_edge_node "
           "WHERE source_id IN (SELECT id FROM node) AND target_id IN (SELECT id FROM node)), "
           "r(s, t) AS (SELECT s, t FROM e UNION SELECT r.s, e.t FROM r JOIN e ON e.s = r.t) "
           "SELECT x.id, y.id FROM r JOIN node x ON x.id = r.s JOIN node y ON y.id = r.t")


def key_of(keys):
    return (lambda i: None if i is None else f"n{i}") if keys == "text" else (lambda i: i)


def build(keys, keyless, rules, threads=2, memory_limit=None):
    """The closure model over LINKS: nodes 0..9 (keyless: node 3 twice), links with NULL ends,
    ends 42 and 43 that are no entity, a repeated link, a self-loop and a cycle."""
    m = Model("derived_pairs")
    m.con.execute(f"SET threads = {threads}")
    if memory_limit:
        m.con.execute(f"SET memory_limit = '{memory_limit}'")
    sql_type = "VARCHAR" if keys == "text" else "BIGINT"
    if keyless:
        m.con.execute(f"CREATE TABLE node (id {sql_type})")
    node = m.Concept("Node", identify_by={"id": String if keys == "text" else Integer})
    edge = m.Relationship(f"{node} links {node:edge}")
    reach = m.Relationship(f"{node} reaches {node:reach}")
    m.con.execute(f"CREATE OR REPLACE TABLE rel_node_edge_node (source_id {sql_type}, target_id {sql_type})")
    k = key_of(keys)
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [[k(i)] for i in NODES + ([3] if keyless else [])])
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [[k(a), k(b)] for a, b in LINKS])
    a, b, c = node.ref(), node.ref(), node.ref()
    if rules == "member calls":
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    elif rules == "relationship calls":
        m.where(edge(a, b)).define(reach(a, b))
        m.where(reach(a, b), edge(b, c)).define(reach(a, c))
    else:
        m.where(a.edge(b)).define(reach(a, b))
        m.where(reach(a, b), b.edge(c)).define(a.reach(c))
    return m, node, reach


def reads(m, node, reach, keys):
    """Each spelling of the query over the derived pairs, run by each road: (name, rows)."""
    missing = "no such node" if keys == "text" else -1
    out = []
    for spelling in ("member call", "relationship call"):
        a, b = node.ref(), node.ref()
        link = a.reach(b) if spelling == "member call" else reach(a, b)
        query = m.where(link).select(a.id.alias("a"), b.id.alias("b"))
        out.append((spelling + ", table name", query.to_df()))
        a, b = node.ref(), node.ref()
        link = a.reach(b) if spelling == "member call" else reach(a, b)
        pinned = m.where(link, a.id != Parameter("p")).select(a.id.alias("a"), b.id.alias("b"))
        out.append((spelling + ", parameters", pinned.to_df(params={"p": missing})))
        out.append((spelling + ", SQL text", m.con.execute(query.to_sql()).df()))
    return [(name, sorted(map(tuple, frame[["a", "b"]].values.tolist()))) for name, frame in out]


def assert_refused(m, node, reach, keys):
    """Each spelling of the query, on the model's roads, is refused: its pairs end at a node whose
    id two rows share."""
    for spelling in ("member call", "relationship call"):
        a, b = node.ref(), node.ref()
        link = a.reach(b) if spelling == "member call" else reach(a, b)
        for run in (lambda: m.where(link).select(a.id.alias("a"), b.id.alias("b")).to_df(),
                    lambda: m.where(link, a.id != Parameter("p")).select(a.id.alias("a"), b.id.alias("b")).to_df(
                        params={"p": "no such node" if keys == "text" else -1})):
            with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Node'$"):
                run()


def assert_reads(m, node, reach, keys, oracles):
    wanted = [sorted(m.con.execute(sql).fetchall()) for sql in oracles]
    assert all(w == wanted[0] for w in wanted), "the oracles disagree"
    for name, rows in reads(m, node, reach, keys):
        assert rows == wanted[0], name
    return wanted[0]


@pytest.mark.parametrize("rules", ["member calls", "relationship calls", "mixed"])
@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("keys", ["integer", "text"])
def test_a_query_reads_the_pairs_between_entities_as_its_statement_sees_them(keys, keyless, rules):
    m, node, reach = build(keys, keyless, rules)
    k = key_of(keys)
    try:
        if keyless:
            # A keyless table repeating node 3 would repeat every pair that ends at it.
            assert_refused(m, node, reach, keys)
            m.con.execute("DELETE FROM node WHERE id = ?", [k(3)])
            m.con.execute("INSERT INTO node (id) VALUES (?)", [k(3)])
        first = assert_reads(m, node, reach, keys, [CLOSURE, STORED])
        ends = {e for pair in first for e in pair}
        assert k(42) not in ends and k(43) not in ends and None not in ends
        assert len(first) == len(set(first))

        # Inside a transaction the node it deleted is gone from its own reads, though the pairs
        # stored before it began still hold it.
        m.con.execute("BEGIN TRANSACTION")
        m.con.execute("DELETE FROM node WHERE id = ?", [k(1)])
        inside = assert_reads(m, node, reach, keys, [STORED])
        assert inside and all(k(1) not in pair for pair in inside)
        m.con.execute("ROLLBACK")
        assert assert_reads(m, node, reach, keys, [CLOSURE, STORED]) == first

        # Outside one: a node deleted, then an end that was no entity becoming one.
        m.con.execute("DELETE FROM node WHERE id = ?", [k(1)])
        after = assert_reads(m, node, reach, keys, [CLOSURE, STORED])
        assert all(k(1) not in pair for pair in after)
        m.con.execute("INSERT INTO node (id) VALUES (?)", [k(42)])
        grown = assert_reads(m, node, reach, keys, [CLOSURE, STORED])
        assert (k(6), k(8)) in grown and (k(6), k(8)) not in after
    finally:
        m.close()


@pytest.mark.parametrize("threads, memory_limit", [(1, None), (4, None), (4, "200MB")],
                         ids=["1 thread", "4 threads", "4 threads under a memory limit"])
def test_a_query_over_many_derived_pairs_on_the_threads_and_memory_it_is_given(threads, memory_limit):
    m = Model("derived_pairs_large")
    m.con.execute(f"SET threads = {threads}")
    if memory_limit:
        m.con.execute(f"SET memory_limit = '{memory_limit}'")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node:edge}")
    reach = m.Relationship(f"{node} reaches {node:reach}")
    try:
        # 6,000 nodes, 5,000 of them entities; links among all of them, some ending at no entity.
        m.con.execute("INSERT INTO node (id) SELECT i FROM range(5000) t(i)")
        m.con.execute("SELECT setseed(0.25)")
        m.con.execute("INSERT INTO rel_node_edge_node SELECT DISTINCT floor(random() * 6000)::BIGINT, "
                      "floor(random() * 6000)::BIGINT FROM range(4000)")
        a, b, c = node.ref(), node.ref(), node.ref()
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
        rows = assert_reads(m, node, reach, "integer", [CLOSURE, STORED])
        assert len(rows) > 5_000
        m.con.execute("DELETE FROM node WHERE id IN (SELECT source_id FROM rel_node_edge_node LIMIT 50)")
        assert len(assert_reads(m, node, reach, "integer", [CLOSURE, STORED])) < len(rows)
    finally:
        m.close()
