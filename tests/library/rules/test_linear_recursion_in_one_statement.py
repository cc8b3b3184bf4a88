"""A recursive link whose rules each read it once is derived by one recursive statement, exactly.

Random forests and graphs in adopted tables without key constraints (duplicate links, NULL ends,
links to nodes that are no entities, cycles); each program is checked against a hand-written
recursive CTE that keeps entities only, and the statements DuckDB ran tell which road evaluated
it: one `WITH RECURSIVE` and no delta tables of rounds for a linear program, the rounds for a rule
reading the relation twice.
"""

import random

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String
from adopted_graph import adopted_graph
from engine_release import release_and_close
from query_log import rows_and_statements

LINKS = "(SELECT e.source_id AS s, e.target_id AS t FROM rel_node_link_node e JOIN node a ON a.id = e.source_id " \
        "JOIN node b ON b.id = e.target_id)"
ORACLES = {
    "same_generation": (
        f"WITH RECURSIVE sg(x, y) AS (SELECT p.s, q.s FROM {LINKS} p JOIN {LINKS} q ON p.t = q.t UNION "
        f"SELECT p.s, q.s FROM sg JOIN {LINKS} p ON p.t = sg.x JOIN {LINKS} q ON q.t = sg.y) SELECT x, y FROM sg"),
    "symmetric_two_steps": (
        f"WITH RECURSIVE r(x, y) AS (SELECT s, t FROM {LINKS} UNION "
        f"SELECT * FROM (SELECT r.y, r.x FROM r UNION ALL "
        f"SELECT r.x, b.t FROM r JOIN {LINKS} a ON a.s = r.y JOIN {LINKS} b ON b.s = a.t)) SELECT x, y FROM r"),
    "doubling": (
        f"WITH RECURSIVE r(x, y) AS (SELECT s, t FROM {LINKS} UNION "
        f"SELECT r.x, e.t FROM r JOIN {LINKS} e ON e.s = r.y) SELECT x, y FROM r"),
}


def same_generation(m, node):
    x, y, p, a, b = (node.ref() for _ in range(5))
    m.where(x.link(p), y.link(p)).define(x.rel(y))
    m.where(x.link(a), a.rel(b), y.link(b)).define(x.rel(y))


def symmetric_two_steps(m, node):
    """Two recursive rules, each reading the relation once: the mirror image, and two links on."""
    x, y, a, b = (node.ref() for _ in range(4))
    m.where(x.link(y)).define(x.rel(y))
    m.where(x.rel(y)).define(y.rel(x))
    m.where(x.rel(y), y.link(a), a.link(b)).define(x.rel(b))


def doubling(m, node):
    """The closure by doubling: one rule reads the relation twice."""
    x, y, z = (node.ref() for _ in range(3))
    m.where(x.link(y)).define(x.rel(y))
    m.where(x.rel(y), y.rel(z)).define(x.rel(z))


PROGRAMS = {"same_generation": (same_generation, True), "symmetric_two_steps": (symmetric_two_steps, True),
            "doubling": (doubling, False)}


def adopted(seed, forest):
    rng = random.Random(seed)
    nodes = list(range(1, 41))
    if forest:
        links = [(k, rng.randint(1, k - 1)) for k in range(2, 41)]  # each node's parent is an earlier one
    else:
        links = [(rng.choice(nodes), rng.choice(nodes)) for _ in range(45)]
    links += [links[0], (3, None), (None, 4), (5, 99), (99, 6)]  # a duplicate, NULL ends, a non-entity
    return adopted_graph(nodes, links, "rel_node_link_node")


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_the_rows_are_the_recursive_sql_rows_and_the_road_is_told_by_its_statements(program, seed):
    write, linear = PROGRAMS[program]
    con = adopted(seed, program == "same_generation")
    model = Model("linear", connection=con)
    try:
        node = model.Concept("Node", table_name="node", identify_by={"id": Integer})
        model.Relationship(f"{node} links {node:link}")
        model.Relationship(f"{node} relates to {node:rel}")
        write(model, node)
        raw = model.con._con
        wanted = sorted(set(raw.execute(ORACLES[program]).fetchall()))
        x, y = node.ref(), node.ref()
        frame, logged = rows_and_statements(model, model.where(x.rel(y)).select(x.id, y.id).to_df)
        got = sorted(frame.itertuples(index=False, name=None))
        assert [(int(a), int(b)) for a, b in got] == wanted
        one_statement = [text for text in logged if "WITH RECURSIVE" in text and "__vesk_dl_a" in text]
        rounds = [text for text in logged if "__vesk_dl_b" in text]
        assert (len(one_statement), bool(rounds)) == ((1, False) if linear else (0, True))
    finally:
        model.close()
        release_and_close(con)


def typed_forest(seed, node_type, end_type, keyed):
    """A random forest with cycles closed over it, in adopted tables: node ids and link ends of the
    given DuckDB types (text ids 'N' and the number, one differing only in case), NULL ends, a link
    to no entity, a duplicate link; `keyed` gives the node table a primary key."""
    rng = random.Random(seed)
    text = node_type == "VARCHAR"

    def key(number):
        return None if number is None else (f"N{number}" if text else number)

    links = [(k, rng.randint(1, k - 1)) for k in range(2, 31)] + [(1, 1), (4, 9), (9, 4)]
    links += [links[0], (3, None), (None, 4), (5, 99), (99, 6)]
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute(f"CREATE TABLE node (id {node_type}{' PRIMARY KEY' if keyed else ''})")
    con.execute(f"CREATE TABLE rel_node_link_node (source_id {end_type}, target_id {end_type})")
    ids = [key(k) for k in range(1, 31)] + (["n7"] if text else [])
    con.execute("INSERT INTO node SELECT unnest(?)", [ids])
    con.execute("INSERT INTO rel_node_link_node SELECT unnest(?), unnest(?)",
                [[key(a) for a, _b in links], [key(b) for _a, b in links]])
    return con


def rule_without_a_base(m, node):
    """One recursive rule and none that starts it: nothing is derived."""
    x, y, a, b = (node.ref() for _ in range(4))
    m.where(x.link(a), a.rel(b), y.link(b)).define(x.rel(y))


# (node id type, link end type, keyed node table, threads, memory limit)
TYPED = [
    ("INTEGER", "INTEGER", False, 1, None),
    ("SMALLINT", "BIGINT", True, 4, None),
    ("BIGINT", "INTEGER", False, 4, "200MB"),
    ("VARCHAR", "VARCHAR", True, 1, "200MB"),
    ("VARCHAR", "VARCHAR", False, 4, None),
]


@pytest.mark.parametrize("seed", [4, 5])
@pytest.mark.parametrize("node_type, end_type, keyed, threads, memory", TYPED)
@pytest.mark.parametrize("program", ["same_generation", "rule_without_a_base"])
def test_the_one_statement_makes_its_work_rows_with_the_keys_types(program, node_type, end_type, keyed, threads,
                                                                   memory, seed):
    """The one statement makes the work table of the relation's rows itself (no empty table made
    before it): the rows are the recursive CTE's over entities whatever the keys' and ends' types,
    the relation's columns keep their types, and a component without a base rule derives nothing."""
    con = typed_forest(seed, node_type, end_type, keyed)
    con.execute(f"SET threads = {threads}")
    if memory:
        con.execute(f"SET memory_limit = '{memory}'")
    model = Model("typed_one_statement", connection=con)
    try:
        kind = String if node_type == "VARCHAR" else Integer
        node = model.Concept("Node", table_name="node", identify_by={"id": kind})
        model.Relationship(f"{node} links {node:link}")
        model.Relationship(f"{node} relates to {node:rel}")
        (same_generation if program == "same_generation" else rule_without_a_base)(model, node)
        raw = model.con._con
        columns = raw.execute("DESCRIBE rel_node_rel_node").fetchall()
        wanted = sorted(set(raw.execute(ORACLES["same_generation"]).fetchall())) if program == "same_generation" else []
        x, y = node.ref(), node.ref()
        frame, logged = rows_and_statements(model, model.where(x.rel(y)).select(x.id, y.id).to_df)
        got = sorted(frame.itertuples(index=False, name=None))
        assert [(str(a), str(b)) for a, b in got] == [(str(a), str(b)) for a, b in wanted]
        assert raw.execute("DESCRIBE rel_node_rel_node").fetchall() == columns
        one_statement = [text for text in logged if "WITH RECURSIVE" in text and "__vesk_dl_a" in text]
        empty_work = [text for text in logged if text.startswith('CREATE OR REPLACE TEMP TABLE "__vesk_dl_f')
                      and "WITH RECURSIVE" not in text]
        made = program == "same_generation"
        assert (len(one_statement), len(empty_work)) == (1, 0 if made else 1)
        assert one_statement[0].startswith("CREATE OR REPLACE TEMP TABLE" if made else "INSERT INTO")
    finally:
        model.close()
        release_and_close(con)
