"""Rows of a table without a key that agree on every column the rules read.

The engine's copy of a table keeps only the columns its view's rules read (and a
weighted row's weight): two rows that differ only in another column are one row
of the copy, counted twice. Deleting or moving one of them must leave the view
what the other still derives. The tables are made before the model, without keys;
every read is compared with hand-written recursive SQL (or, for a rule that
reads the relation twice, a fixpoint worked out here) over the table as it stands.
"""

import pytest

from ivm_graph import CLOSURE_SQL, distances_sql

from morvik_duckdb import Integer, JoinTable, Model
from morvik_duckdb.reasoners.rules.datalog_semiring import TROPICAL

NODES = range(1, 7)
# (1, 2) and (3, 4) twice each, told apart only by the label; (1, 3) is the long way round.
EDGES = [(1, 2, 1.0, "a"), (1, 2, 1.0, "b"), (2, 3, 2.0, "a"), (3, 4, 1.0, "a"), (3, 4, 1.0, "b"),
         (1, 3, 5.0, "a")]

# The recursive rule: the closure kept in the relation's table (DuckDB maintains it), or a rule
# reading the relation twice that is not a closure, which keeps the engine's own store.
CLOSURE, TWICE = "closure", "read twice"


def build(recursion):
    model = Model()
    model.enable_fivm_bridge = True
    con = model.con
    con.execute("CREATE TABLE node (id BIGINT)")
    con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT, w DOUBLE, label VARCHAR)")
    con.executemany("INSERT INTO node VALUES (?)", [[n] for n in NODES])
    con.executemany("INSERT INTO edges VALUES (?, ?, ?, ?)", [list(e) for e in EDGES])
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property("{Concept:Node} has {Primitive:Float:dist}")
    edge = model.Concept("Edge", table_name="edges", identify_by={"src": node, "dst": node})
    model.Property("{Concept:Edge} has {Primitive:Float:w}")
    model.Relationship("{Concept:Node} links {Concept:Node:edge}", mapped_to=JoinTable("edges", "src", "dst"))
    model.Relationship("{Concept:Node} reaches {Concept:Node:reach}")
    dist = node.properties["dist"]
    getattr(dist, "prop_obj", dist).semiring = TROPICAL
    p, q, r, s, e, n = node.ref(), node.ref(), node.ref(), node.ref(), edge.ref(), node.ref()
    model.where(p.edge(q)).define(p.reach(q))
    if recursion == CLOSURE:
        model.where(p.reach(q), q.edge(r)).define(p.reach(r))
    else:
        model.where(p.reach(q), q.reach(r), r.edge(s)).define(p.reach(s))
    model.where(n.id == 1).define(n.dist(0.0))
    model.where(p.edge(q), e.src == p, e.dst == q).define(q.dist(p.dist + e.w))
    return model, node


def expected_reach(model, recursion):
    if recursion == CLOSURE:
        return raw_rows(model, CLOSURE_SQL)
    # reach(p, s) :- reach(p, q), reach(q, r), edge(r, s), reach(p, q) :- edge(p, q).
    edges = set(raw_rows(model, "SELECT src, dst FROM edges"))
    pairs = set(edges)
    while True:
        more = {(p, s) for p, q in pairs for q2, r in pairs if q == q2 for r2, s in edges if r == r2} - pairs
        if not more:
            return sorted(pairs)
        pairs |= more


def raw_rows(model, sql):
    """Rows read past the proxy, which would settle the rules first."""
    return sorted(tuple(r) for r in model.con._con.execute(sql).fetchall())


def check_engine_views(model, recursion, step):
    """What the engine holds, before any evaluation pass copies it out."""
    distances = raw_rows(model, distances_sql(len(NODES)))
    assert raw_rows(model, "SELECT id, payload FROM vesk_fivm_view('__fivm__node__dist')") == distances, step
    if recursion == TWICE:
        held = raw_rows(model, "SELECT source_id, target_id FROM vesk_fivm_view('__fivm__rel_node_reach_node')")
        assert held == expected_reach(model, recursion), step


def check_what_queries_read(model, node, recursion, step):
    n = node.ref()
    model.where(n.id >= 0).select(n.id).to_df()
    assert raw_rows(model, "SELECT source_id, target_id FROM rel_node_reach_node") == expected_reach(model, recursion), step
    assert raw_rows(model, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == \
        raw_rows(model, distances_sql(len(NODES))), step


def _delete(src, dst, w, label):
    return "DELETE FROM edges WHERE src = %d AND dst = %d AND w = %s AND label = '%s'" % (src, dst, w, label)


def _update(assign, src, dst, w, label):
    return "UPDATE edges SET %s WHERE src = %d AND dst = %d AND w = %s AND label = '%s'" % (assign, src, dst, w, label)


# Every WHERE names every column by equality, so that the text road can read each write too.
TWIN_WRITES = {
    "one twin deleted": [_delete(1, 2, 1.0, "a")],
    "the twin at the end of the paths deleted": [_delete(3, 4, 1.0, "b")],
    "one twin moved to another end": [_update("dst = 5", 1, 2, 1.0, "a")],
    "one twin moved whole": [_update("src = 5, dst = 6, w = 1.0, label = 'a'", 1, 2, 1.0, "a")],
    "one twin given another weight": [_update("w = 7.0", 1, 2, 1.0, "a")],
    "one twin relabelled, then the other deleted": [_update("label = 'c'", 1, 2, 1.0, "a"), _delete(1, 2, 1.0, "b")],
    # The last of them goes: the view must lose what only they derived.
    "both twins deleted one by one": [_delete(1, 2, 1.0, "a"), _delete(1, 2, 1.0, "b")],
    "a third twin, then two deleted": ["INSERT INTO edges VALUES (1, 2, 1.0, 'c')", _delete(1, 2, 1.0, "a"),
                                       _delete(1, 2, 1.0, "c")],
    "one moved away and back, then the other deleted": [_update("dst = 5", 1, 2, 1.0, "a"),
                                                        _update("dst = 2", 1, 5, 1.0, "a"), _delete(1, 2, 1.0, "b")],
    "a twin given the weight of a cheaper path": [_update("w = 0.5", 1, 2, 1.0, "b"), _delete(1, 2, 0.5, "b")],
}

ROADS = {
    "rows read back": lambda con, write: con.execute(write),
    "text": lambda con, write: con.execute(write + " -- read off the text"),
    "passed through": lambda con, write: con.sql(write),
}


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "in a transaction"])
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("writes", list(TWIN_WRITES))
@pytest.mark.parametrize("recursion", [CLOSURE, TWICE])
def test_a_twin_row_written_leaves_what_the_other_derives(recursion, writes, road, in_transaction):
    model, node = build(recursion)
    try:
        check_what_queries_read(model, node, recursion, "filled")
        model.auto_evaluate_rules = False
        con = model.con
        if in_transaction:
            con.execute("BEGIN TRANSACTION")
        for step, write in enumerate(TWIN_WRITES[writes]):
            ROADS[road](con, write)
            check_engine_views(model, recursion, str(step) + ": " + write)
        if in_transaction:
            con.execute("COMMIT")
        # Each write was carried incrementally: none was read as unknown and derived again.
        assert not getattr(model, "fivm_propagation_failures", None)
        model.auto_evaluate_rules = True
        check_what_queries_read(model, node, recursion, "after the writes")
    finally:
        model.close()


def _node_twin_deleted(con):
    con.execute("INSERT INTO node (id) VALUES (2)")
    con.execute("DELETE FROM node WHERE rowid = (SELECT min(rowid) FROM node WHERE id = 2)")


def _edge_twins_deleted_by_executemany(con):
    con.executemany("DELETE FROM edges WHERE src = ? AND dst = ? AND label = ?", [[1, 2, "a"], [3, 4, "b"]])


@pytest.mark.parametrize("write", [_node_twin_deleted, _edge_twins_deleted_by_executemany],
                         ids=["a node row twice, one deleted", "one of each pair deleted by executemany"])
@pytest.mark.parametrize("recursion", [CLOSURE, TWICE])
def test_twins_of_a_concept_table_and_of_many_rows(recursion, write):
    model, node = build(recursion)
    try:
        check_what_queries_read(model, node, recursion, "filled")
        model.auto_evaluate_rules = False
        write(model.con)
        check_engine_views(model, recursion, write.__name__)
        model.auto_evaluate_rules = True
        check_what_queries_read(model, node, recursion, write.__name__)
    finally:
        model.close()


@pytest.mark.parametrize("recursion", [CLOSURE, TWICE])
def test_one_statement_deleting_both_twins_takes_their_rows_away(recursion):
    model, node = build(recursion)
    try:
        check_what_queries_read(model, node, recursion, "filled")
        model.auto_evaluate_rules = False
        model.con.execute("DELETE FROM edges WHERE src = 1 AND dst = 2")
        check_engine_views(model, recursion, "both deleted")
        model.con.execute("UPDATE edges SET dst = 6 WHERE src = 3 AND dst = 4")
        check_engine_views(model, recursion, "both moved")
        model.auto_evaluate_rules = True
        check_what_queries_read(model, node, recursion, "after the writes")
    finally:
        model.close()
