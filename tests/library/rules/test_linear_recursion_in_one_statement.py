"""A recursive link whose rules each read it once is derived by one recursive statement, exactly.

Random forests and graphs in adopted tables without key constraints (duplicate links, NULL ends,
links to nodes that are no entities, cycles); each program is checked against a hand-written
recursive CTE that keeps entities only, and the statements DuckDB ran tell which road evaluated
it: one `WITH RECURSIVE` and no delta tables of rounds for a linear program, the rounds for a rule
reading the relation twice.
"""

import random

import pytest

from morvik_duckdb import Integer, Model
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
