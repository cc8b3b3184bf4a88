"""Recursive relations of a model kept as incremental views: which ones, and that they stay exact.

Rows are compared with hand-written recursive SQL over the same tables.
"""

import warnings

import pytest

from ivm_graph import SPELLINGS, CLOSURE_SQL, distances_sql, dist_view, raw, reach_view, settle

from morvik_duckdb.compiler import fivm_table_views
from morvik_duckdb.reasoners.rules.datalog_fivm_bridge import get_fivm_eligible_relations
from morvik_duckdb.reasoners.rules.datalog_semiring import COUNTING, REAL
from morvik_duckdb.dsl.expression import NegatedExpression


def names(relations):
    return sorted(r.name for r in relations)


def member(g, name):
    found = g.Node.properties[name]
    return getattr(found, "prop_obj", found)


def _plain(g):
    pass


def _bridge_off(g):
    g.model.enable_fivm_bridge = False


def _two_recursive_rules(g):
    p, q, r = g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(p.edge(q), q.reach(r)).define(p.reach(r))


def _read_under_negation(g):
    g.model.Relationship("{Concept:Node} misses {Concept:Node:unreach}")
    p, q = g.Node.ref(), g.Node.ref()
    g.model.where(p.id != q.id, NegatedExpression(p.reach(q))).define(p.unreach(q))


def _no_semiring(g):
    member(g, "dist").semiring = None


def _counting(g):
    member(g, "dist").semiring = COUNTING


def _real(g):
    member(g, "dist").semiring = REAL


def _base_rule_binds_two_identities(g):
    n = g.Node.ref()
    g.model.where(n.id == 2, n.id == 3).define(n.dist(1.0))


def _base_rule_gives_text(g):
    n = g.Node.ref()
    g.model.where(n.id == 2).define(n.dist("far"))


def _mutual_recursion(g):
    g.model.Relationship("{Concept:Node} meets {Concept:Node:meet}")
    p, q = g.Node.ref(), g.Node.ref()
    g.model.where(p.reach(q)).define(p.meet(q))
    g.model.where(p.meet(q)).define(p.reach(q))


@pytest.mark.parametrize("change, eligible", [
    (_plain, ["dist", "reach"]),
    (_bridge_off, []),
    (_two_recursive_rules, ["dist"]),
    (_read_under_negation, ["dist"]),
    (_no_semiring, ["reach"]),
    (_counting, ["reach"]),
    # Under REAL the view multiplies along a path: the rule here adds, so the evaluation keeps it.
    (_real, ["reach"]),
    (_base_rule_binds_two_identities, ["reach"]),
    (_base_rule_gives_text, ["reach"]),
    (_mutual_recursion, ["dist"]),
])
def test_which_relations_become_views(graph, change, eligible):
    g = graph()
    change(g)
    assert names(get_fivm_eligible_relations(g.model)) == eligible


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_every_spelling_of_the_recursive_rule_becomes_the_view(graph, spelling):
    g = graph(spelling=spelling)
    assert names(get_fivm_eligible_relations(g.model)) == ["dist", "reach"]
    settle(g)
    g.model.con.execute("INSERT INTO edges (src, dst, w) VALUES (4, 5, 1.0)")
    settle(g)
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == reach_view(g) == raw(g, CLOSURE_SQL)
    # Every spelling is read as the closure of the edges, kept from its own rows.
    assert g.model._fivm_table_views["__fivm__rel_node_reach_node"].closure(g.model.con._con)
    registered = raw(g, "SELECT DISTINCT writes FROM vesk_datalog_dependencies()")
    assert not any("reach" in str(w) for (w,) in registered)


def test_no_rules_means_no_views(graph):
    g = graph(rules=())
    assert get_fivm_eligible_relations(g.model) == set()


def _add_edge(g):
    g.model.con.execute("INSERT INTO edges (src, dst, w) VALUES (4, 5, 1.0)")


def _delete_the_cheap_way(g):
    g.model.con.execute("DELETE FROM edges WHERE src = 1 AND dst = 2")


def _update_a_weight(g):
    g.model.con.execute("UPDATE edges SET w = 0.5 WHERE src = 1 AND dst = 3")


def _close_a_new_cycle(g):
    g.model.con.executemany("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", [(4, 6, 1.0), (6, 3, 1.0)])


def _delete_through_the_cycle(g):
    g.model.con.execute("DELETE FROM edges WHERE src = 3 AND dst = 1")


def _delete_the_start_node(g):
    # Its base rule then matches nothing: its constant leaves the view with it.
    g.model.con.execute("DELETE FROM edges WHERE src = 1 OR dst = 1")
    g.model.con.execute("DELETE FROM node WHERE id = 1")


@pytest.mark.parametrize("change", [None, _add_edge, _delete_the_cheap_way, _update_a_weight, _close_a_new_cycle,
                                    _delete_through_the_cycle, _delete_the_start_node])
def test_views_follow_writes_and_queries_read_them(graph, change):
    g = graph()
    settle(g)
    if change is not None:
        change(g)
        settle(g)
    closure = raw(g, CLOSURE_SQL)
    distances = raw(g, distances_sql(6))
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == reach_view(g) == closure
    assert raw(g, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == dist_view(g) == distances
    a, b = g.Node.ref(), g.Node.ref()
    queried = g.model.where(a.reach(b)).select(a.id, b.id).to_df()
    assert sorted(tuple(int(v) for v in r) for r in queried.itertuples(index=False)) == closure
    assert getattr(g.model, "fivm_propagation_failures", None) in (None, [])


def test_rows_already_in_the_tables_reach_the_views_once_and_the_rules_stay_out_of_the_engine(graph):
    g = graph()
    settle(g)
    views = raw(g, "SELECT unnest(vesk_fivm_view_names())")
    assert views == [("__fivm__node__dist",), ("__fivm__rel_node_reach_node",)]
    registered = raw(g, "SELECT DISTINCT writes FROM vesk_datalog_dependencies()")
    assert not any("reach" in str(w) or "dist" in str(w) for (w,) in registered)
    # A second pass copies the views again and registers nothing more.
    g.model.datalog_dirty = True
    settle(g)
    assert raw(g, "SELECT unnest(vesk_fivm_view_names())") == views
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == raw(g, CLOSURE_SQL)


class _FailingInserts:
    """A connection whose inserts into the relation's table fail; everything else is the connection's."""

    def __init__(self, con):
        self._wrapped = con

    def execute(self, query, *args, **kwargs):
        # A fill writes a new table that then takes the relation's place (by an INSERT, or by the
        # engine's walk of a closure); a statement may come parsed.
        text = str(getattr(query, "query", query))
        if text.replace("INSERT OR IGNORE", "INSERT").replace("__vesk_ivm_fill_", "").startswith(
                'INSERT INTO "rel_node_reach_node"') or "vesk_closure_pairs_into(" in text:
            raise RuntimeError("disk full")
        return self._wrapped.execute(query, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._wrapped, name)


def test_a_failing_write_into_the_relation_leaves_its_rows_and_derives_it_again(graph, monkeypatch):
    g = graph()
    settle(g)
    before = raw(g, "SELECT source_id, target_id FROM rel_node_reach_node")
    monkeypatch.setattr(g.model.con, "_con", _FailingInserts(g.model.con._con))
    # The write goes in; carrying it into the relation fails, is recorded, and leaves the relation whole.
    g.model.con.execute("INSERT INTO edges (src, dst, w) VALUES (4, 5, 1.0)")
    assert [f["view"] for f in g.model.fivm_propagation_failures] == ["__fivm__rel_node_reach_node"]
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == before
    # The next pass fills the relation again, in one transaction: failing, it leaves the rows too.
    with pytest.raises(Exception, match="disk full"):
        settle(g)
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == before
    monkeypatch.undo()
    settle(g)
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == raw(g, CLOSURE_SQL)


def test_a_pass_after_a_write_writes_only_what_the_view_changed(graph, monkeypatch):
    from morvik_duckdb.proxy.proxy import ConnectionProxy

    g = graph(rules=("reach",))
    settle(g)
    real_execute = ConnectionProxy.execute
    sent = []

    def recording(self, query, *args, **kwargs):
        sent.append(str(query))
        return real_execute(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", recording)
    for write in ("INSERT INTO edges (src, dst, w) VALUES (4, 5, 1.0)", "DELETE FROM edges WHERE src = 3 AND dst = 1",
                  "INSERT INTO edges (src, dst, w) VALUES (3, 1, 1.0)", "DELETE FROM edges WHERE src = 1 AND dst = 3"):
        g.model.con.execute(write)
        sent.clear()
        settle(g)
        # The whole view is not read again: only the rows it gained and lost reach the table.
        assert not any("vesk_fivm_view(" in q for q in sent), sent
        assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == raw(g, CLOSURE_SQL)


def test_a_relation_whose_view_passes_the_memory_limit_is_evaluated_in_full(graph, monkeypatch):
    # The fill by DuckDB's statements (the engine's walk of the graph appends its pairs instead).
    monkeypatch.setattr(fivm_table_views, "_walk_closure", lambda *args: False)
    # A chain of 1,000 nodes: DuckDB cannot hold its closure (499,500 rows, 8 MB of values) under 8MB.
    chain = [(i, i + 1, 1.0) for i in range(1, 1000)]
    g = graph(nodes=range(1, 1001), edges=chain, rules=("reach",))
    # Set past the proxy, which would settle the rules first.
    g.model.con._con.execute("SET memory_limit = '8MB'")
    # The view is kept in the relation's table, filled by DuckDB: under this limit DuckDB refuses it.
    with pytest.warns(RuntimeWarning, match=r"(?s)was refused .*Out of Memory.*evaluated in full"):
        settle(g)
    g.model.con._con.execute("SET memory_limit = '1GB'")
    assert raw(g, "SELECT unnest(vesk_fivm_view_names())") == [("__fivm__rel_node_reach_node",)]
    assert raw(g, "SELECT count(*) FROM vesk_fivm_view('__fivm__rel_node_reach_node')") == [(0,)]
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == raw(g, CLOSURE_SQL)
    g.model.con.execute("DELETE FROM edges WHERE src = 200")
    settle(g)
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == raw(g, CLOSURE_SQL)


def test_a_closure_the_walk_fills_under_a_tight_memory_limit_is_exact(graph):
    # The engine's walk appends its pairs, which DuckDB's storage takes under the limit.
    chain = [(i, i + 1, 1.0) for i in range(1, 600)]
    g = graph(nodes=range(1, 601), edges=chain, rules=("reach",))
    g.model.con._con.execute("SET memory_limit = '8MB'")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        settle(g)
    g.model.con._con.execute("SET memory_limit = '1GB'")
    held = "SELECT source_id, target_id FROM rel_node_reach_node"
    assert raw(g, "SELECT count(*) FROM rel_node_reach_node") == [(599 * 600 // 2,)]
    assert raw(g, "SELECT count(*) FROM ((" + held + ") EXCEPT (" + CLOSURE_SQL + "))") == [(0,)]


def test_a_rollback_takes_its_writes_out_of_the_views(graph):
    g = graph()
    settle(g)
    con = g.model.con
    con.execute("BEGIN TRANSACTION")
    con.execute("INSERT INTO edges (src, dst, w) VALUES (4, 5, 0.5)")
    con.execute("DELETE FROM edges WHERE src = 1 AND dst = 2")
    con.execute("ROLLBACK")
    settle(g)
    assert reach_view(g) == raw(g, CLOSURE_SQL)
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == raw(g, CLOSURE_SQL)
    # And the passes after it carry the writes that follow.
    con.execute("DELETE FROM edges WHERE src = 3 AND dst = 1")
    settle(g)
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == raw(g, CLOSURE_SQL)
    assert dist_view(g) == raw(g, distances_sql(6))
    assert raw(g, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == raw(g, distances_sql(6))


def test_a_node_inserted_later_with_the_base_rule_identity_is_seeded(graph):
    g = graph(nodes=range(2, 7))
    settle(g)
    assert dist_view(g) == []
    g.model.con.execute("INSERT INTO node (id) VALUES (1)")
    assert dist_view(g) == raw(g, distances_sql(6)) != []
    settle(g)
    assert raw(g, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == raw(g, distances_sql(6))


def real_paths(g):
    """Under REAL: the sum over paths from node 1 (which starts at 1.0) of the product of their weights."""
    member(g, "dist").semiring = REAL
    n, p, q, e = g.Node.ref(), g.Node.ref(), g.Node.ref(), g.Edge.ref()
    g.model.where(n.id == 1).define(n.dist(1.0))
    g.model.where(p.edge(q), e.src == p, e.dst == q).define(q.dist(p.dist * e.w))


def test_a_real_constant_is_counted_once(graph):
    g = graph(edges=[(1, 2, 2.0), (2, 3, 3.0), (1, 3, 1.0)], rules=("reach",))
    real_paths(g)
    settle(g)
    # Sum over paths of the product of weights, from 1.0 at node 1.
    assert raw(g, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == [(1, 1.0), (2, 2.0), (3, 7.0)]


def test_weighted_writes_that_fail_or_cannot_be_read_are_recorded_and_warned(graph):
    g = graph(edges=[(1, 2, 2.0), (2, 3, 3.0)], rules=("reach",))
    real_paths(g)
    settle(g)
    con = g.model.con
    with pytest.warns(RuntimeWarning, match="did not settle"):
        con.execute("INSERT INTO edges (src, dst, w) VALUES (3, 1, 1.0)")
    with pytest.warns(RuntimeWarning) as caught:
        con.execute("DELETE FROM edges WHERE src = 1 -- the first road")
    # Neither view was maintained: the reachability view is reported as well.
    assert sorted(str(w.message).split("'")[1] for w in caught) == ["__fivm__node__dist",
                                                                     "__fivm__rel_node_reach_node"]
    assert any("could not read the written row and its weight" in str(w.message) for w in caught)

    def weighted_failures():
        return [f for f in g.model.fivm_propagation_failures if f["view"] == "__fivm__node__dist"]

    assert len(weighted_failures()) == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        con.execute("DELETE FROM edges WHERE src = 2 -- again")
    assert len(weighted_failures()) == 3
