"""What procedure statements write, against the same change written by hand in SQL.

Each case runs a procedure on a fresh graph and the hand-written statements
on a reference graph (inside a transaction rolled back afterwards); every
table of the two must then hold the same rows.
"""

import pytest


def _refs(g, n=3):
    return [g.node.ref() for _ in range(n)]


def _outputs(g):
    return (g.dist, g.label, g.parent, g.frontier, g.next, g.cost, g.tagged, g.members)


# (label, procedure body, hand-written SQL of the same change)
WRITES = [
    # -- assign into a column: rows the row source does not name are cleared ----------
    ("scalar under a filter", lambda g, p, a, b, c: p.assign(a.dist(a.dist + 1), a.dist >= 5),
     ["UPDATE node SET dist = CASE WHEN dist >= 5 THEN dist + 1 END"]),
    ("constant through the concept itself", lambda g, p, a, b, c: p.assign(g.node.label("z")),
     ["UPDATE node SET label = 'z'"]),
    ("reads its own column as it stood before the statement",
     lambda g, p, a, b, c: p.assign(a.dist(a.dist * 2)), ["UPDATE node SET dist = dist * 2"]),
    ("value read from another entity that no filter connects",
     lambda g, p, a, b, c: p.assign(a.dist(b.dist + 7), b.id == 1), ["UPDATE node SET dist = 7"]),
    ("Boolean flag: unnamed rows end FALSE, not NULL",
     lambda g, p, a, b, c: p.assign(g.frontier(a, True), a.dist <= 5),
     ["UPDATE node SET is_frontier = COALESCE(dist <= 5, FALSE)"]),
    ("foreign key of a property",
     lambda g, p, a, b, c: p.assign(a.parent(b), a.next(b), b.id == a.id + 1),
     ["UPDATE node SET parent_id = CASE WHEN id IN (1, 2, 3) THEN id + 1 END"]),
    ("foreign key on the target's table selects the target's row",
     lambda g, p, a, b, c: p.assign(g.members(t := g.team.ref(), a), a.dist >= 5, t.id == 20),
     ["UPDATE node SET team_id = CASE WHEN dist >= 5 THEN 20 END"]),
    ("two statements: the second sees the first",
     lambda g, p, a, b, c: (p.assign(a.dist(1)), p.assign(a.dist(a.dist + 1))),
     ["UPDATE node SET dist = 2"]),
    # -- assign into a bridge: its rows are exactly the row source's --------------------
    ("join table, a pair reached twice is stored once",
     lambda g, p, a, b, c: p.assign(g.next(a, b), a.next(c), b.id == 4),
     ["DELETE FROM rel_node_next_node", "INSERT INTO rel_node_next_node VALUES (1, 4), (2, 4), (3, 4)"]),
    ("join table, two hops",
     lambda g, p, a, b, c: p.assign(g.next(a, b), a.next(c), c.next(b)),
     ["DELETE FROM rel_node_next_node", "INSERT INTO rel_node_next_node VALUES (1, 3), (1, 4), (2, 4)"]),
    ("join table, empty row source leaves it empty",
     lambda g, p, a, b, c: p.assign(g.next(a, b), a.next(b), a.id > 100),
     ["DELETE FROM rel_node_next_node"]),
    ("value bridge",
     lambda g, p, a, b, c: p.assign(g.tagged(a, "hot"), a.dist > 1),
     ["DELETE FROM rel_node_tag", "INSERT INTO rel_node_tag SELECT id, 'hot' FROM node WHERE dist > 1"]),
    ("weighted bridge",
     lambda g, p, a, b, c: p.assign(g.cost(a, b, a.dist + b.dist), a.next(b)),
     ["DELETE FROM rel_node_dst_node",
      "INSERT INTO rel_node_dst_node SELECT e.source_id, e.target_id, s.dist + t.dist FROM rel_node_next_node e "
      "JOIN node s ON s.id = e.source_id JOIN node t ON t.id = e.target_id"]),
    # -- upsert: rows the row source does not name are kept --------------------------
    ("weighted bridge keyed on its pair",
     lambda g, p, a, b, c: p.with_arity(2).upsert(g.cost(a, b, 7), a.next(b), a.id <= 2),
     ["UPDATE rel_node_dst_node SET cost = 7", "INSERT INTO rel_node_dst_node VALUES (1, 3, 7)"]),
    ("join table, every pair new",
     lambda g, p, a, b, c: p.with_arity(0).upsert(g.next(a, b), b.id == 1, a.id <= 2),
     ["INSERT INTO rel_node_next_node VALUES (1, 1), (2, 1)"]),
    ("join table adds only new pairs, some already there",
     lambda g, p, a, b, c: p.with_arity(0).upsert(g.next(a, b), b.id == 4),
     ["INSERT INTO rel_node_next_node VALUES (1, 4), (2, 4), (4, 4)"]),
    ("value bridge adds only new values",
     lambda g, p, a, b, c: p.with_arity(0).upsert(g.tagged(a, "old"), a.id <= 2),
     ["INSERT INTO rel_node_tag VALUES (2, 'old')"]),
    ("scalar column keeps unnamed rows",
     lambda g, p, a, b, c: p.with_arity(0).upsert(a.dist(100), a.id == 3),
     ["UPDATE node SET dist = 100 WHERE id = 3"]),
    ("flag column, whatever the arity",
     lambda g, p, a, b, c: p.with_arity(5).upsert(g.frontier(a, True), a.id == 2),
     ["UPDATE node SET is_frontier = TRUE WHERE id = 2"]),
    ("foreign key on the target's table keeps other rows",
     lambda g, p, a, b, c: p.with_arity(1).upsert(g.members(t := g.team.ref(), a), a.id == 4, t.id == 20),
     ["UPDATE node SET team_id = 20 WHERE id = 4"]),
    # -- empty ---------------------------------------------------------------------------
    ("empty a join table", lambda g, p, a, b, c: p.empty(g.next), ["DELETE FROM rel_node_next_node"]),
    ("empty a weighted bridge", lambda g, p, a, b, c: p.empty(g.cost), ["DELETE FROM rel_node_dst_node"]),
    ("empty a scalar column", lambda g, p, a, b, c: p.empty(g.dist), ["UPDATE node SET dist = NULL"]),
    ("empty a Boolean flag sets FALSE",
     lambda g, p, a, b, c: (p.raw_sql("UPDATE node SET is_frontier = TRUE"), p.empty(g.frontier)),
     ["UPDATE node SET is_frontier = FALSE"]),
    ("empty a foreign key on the target's table", lambda g, p, a, b, c: p.empty(g.members),
     ["UPDATE node SET team_id = NULL"]),
    # -- raw SQL ---------------------------------------------------------------------------
    ("raw statements run in order",
     lambda g, p, a, b, c: p.raw_sql(["DELETE FROM rel_node_tag", "INSERT INTO rel_node_tag VALUES (2, 'n')"]),
     ["DELETE FROM rel_node_tag", "INSERT INTO rel_node_tag VALUES (2, 'n')"]),
    ("raw statement list that is empty", lambda g, p, a, b, c: p.raw_sql([]), []),
]


@pytest.mark.parametrize("label, body, statements", WRITES, ids=[w[0] for w in WRITES])
def test_procedure_writes_what_the_sql_writes(graph, state_after_sql, label, body, statements):
    with graph.m.procedure(*_outputs(graph)) as p:
        body(graph, p, *_refs(graph))
    assert graph.tables() == state_after_sql(statements)


def test_a_statement_takes_effect_before_the_next_is_called(graph):
    seen = []
    with graph.m.procedure(graph.dist) as p:
        n = graph.node.ref()
        p.assign(n.dist(42), n.id == 2)
        seen.append(graph.m.where(n.dist == 42).select(n.id).to_df()["id"].tolist())
    assert seen == [[2]]


def test_a_procedure_marks_derived_data_stale(graph):
    graph.m.datalog_dirty = False
    with graph.m.procedure(graph.dist) as p:
        p.raw_sql([])
    assert graph.m.datalog_dirty is True
