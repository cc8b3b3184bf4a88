"""Rules evaluated by the engine, end to end: `where(...).define(...)`, then a query reads the derived rows.

Recursive results are checked against hand-written recursive SQL (or a small Dijkstra) on a graph with cycles.
"""

import heapq
import types

import pytest

from morvik_duckdb.reasoners.rules import datalog_catalog_sync as dcs
from morvik_duckdb.reasoners.rules import datalog_compiler as dc
from morvik_duckdb.reasoners.rules.datalog_semiring import TROPICAL, Semiring
from morvik_duckdb.dsl.expression import NegatedExpression
from morvik_duckdb.std import aggregates as agg
from morvik_duckdb.sql.model_session import session_of

NODES = range(1, 8)
# Two cycles (1 -> 2 -> 3 -> 1 and 5 <-> 6), a shortcut 1 -> 3 dearer than the way round, node 7 isolated.
EDGES = [(1, 2, 1.0), (2, 3, 2.0), (3, 1, 1.0), (1, 3, 5.0), (3, 4, 1.5), (4, 5, 0.5), (5, 6, 2.0), (6, 5, 1.0)]

CLOSURE = ("WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node "
           "UNION SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t) SELECT s, t FROM c")


@pytest.fixture
def g():
    from morvik_duckdb.dsl.types import Integer
    from morvik_duckdb.model.model import Model

    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property("{Concept:Node} has {Primitive:Float:dist}")
    model.Property("{Concept:Node} has {Primitive:String:kind}")
    road = model.Concept("Road", identify_by={"id": Integer})
    model.Property("{Concept:Road} has {Concept:Node:src}")
    model.Property("{Concept:Road} has {Concept:Node:dst}")
    model.Property("{Concept:Road} has {Primitive:Float:w}")
    model.Relationship("{Concept:Node} links {Concept:Node:edge}")
    model.Relationship("{Concept:Node} reaches {Concept:Node:reach}")
    model.Relationship("{Concept:Node} misses {Concept:Node:unreach}")
    for i in NODES:
        model.con.execute("INSERT INTO node (id) VALUES (?)", [i])
    for k, (s, d, w) in enumerate(EDGES):
        model.con.execute("INSERT INTO road (id, src_id, dst_id, w) VALUES (?, ?, ?, ?)", [k, s, d, w])
        model.con.execute("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)", [s, d])
    yield types.SimpleNamespace(model=model, Node=node, Road=road)
    model.close()


def raw(g, sql):
    """Rows read past the proxy, which would settle the rules first."""
    return sorted(tuple(r) for r in g.model.con._con.execute(sql).fetchall())


def reach_rules(g):
    a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(a.edge(b)).define(a.reach(b))
    g.model.where(a.reach(b), b.edge(c)).define(a.reach(c))


def queried_reach(g):
    a, b = g.Node.ref(), g.Node.ref()
    df = g.model.where(a.reach(b)).select(a.id, b.id).to_df()
    return sorted(tuple(int(v) for v in r) for r in df.itertuples(index=False))


def shortest_path_rules(g):
    n, p, q, r = g.Node.ref(), g.Node.ref(), g.Node.ref(), g.Road.ref()
    g.model.where(n.id == 1).define(n.dist(0.0))
    g.model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))


def dijkstra(edges, source):
    best, heap = {}, [(0.0, source)]
    while heap:
        d, n = heapq.heappop(heap)
        if n in best:
            continue
        best[n] = d
        for s, t, w in edges:
            if s == n and t not in best:
                heapq.heappush(heap, (d + w, t))
    return sorted(best.items())


def _delete_an_edge(g):
    g.model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 3 AND target_id = 4")


def _add_an_edge(g):
    g.model.con.execute("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (6, 7)")


@pytest.mark.parametrize("change", [None, _delete_an_edge, _add_an_edge])
def test_transitive_closure_of_a_cyclic_graph_follows_the_data(g, change):
    reach_rules(g)
    assert queried_reach(g) == raw(g, CLOSURE)
    if change is not None:
        change(g)
        assert g.model.datalog_dirty
        # Nothing left over from the rows before the change, nothing missing after it.
        assert queried_reach(g) == raw(g, CLOSURE)
    assert not g.model.datalog_dirty and not g.model._datalog_data_dirty


def test_shortest_paths_take_the_tropical_semiring_and_follow_the_weights(g):
    shortest_path_rules(g)
    n = g.Node.ref()

    def distances():
        df = g.model.where(n.dist >= 0).select(n.id, n.dist).to_df()
        return sorted((int(i), float(d)) for i, d in df.itertuples(index=False))

    assert distances() == dijkstra(EDGES, 1)
    assert g.Node.properties["dist"].semiring is TROPICAL
    # The cheap way to 3 becomes dear: the shortcut wins and nothing of the old minimum stays.
    g.model.con.execute("UPDATE road SET w = 9.0 WHERE src_id = 2 AND dst_id = 3")
    changed = [(s, d, 9.0 if (s, d) == (2, 3) else w) for s, d, w in EDGES]
    assert distances() == dijkstra(changed, 1)


def test_negation_reads_a_recursive_relation_of_a_lower_stratum(g):
    reach_rules(g)
    a, b = g.Node.ref(), g.Node.ref()
    g.model.where(a.id != b.id, NegatedExpression(a.reach(b))).define(a.unreach(b))
    c, d = g.Node.ref(), g.Node.ref()
    g.model.where(c.unreach(d)).select(c.id, d.id).to_df()
    expected = raw(g, "WITH r AS (" + CLOSURE + ") SELECT a.id, b.id FROM node a, node b "
                      "WHERE a.id <> b.id AND NOT EXISTS (SELECT 1 FROM r WHERE r.s = a.id AND r.t = b.id)")
    assert raw(g, "SELECT source_id, target_id FROM rel_node_unreach_node") == expected


def test_counting_round_a_cycle_ends_with_an_error_before_it_runs(g):
    n, p, q, r = g.Node.ref(), g.Node.ref(), g.Node.ref(), g.Road.ref()
    g.model.where(n.id == 1).define(n.dist(1.0))
    g.model.where(r.src == p, r.dst == q).define(q.dist(agg.sum(p.dist + r.w)))
    with pytest.raises(ValueError, match="Non-convergent recursion: the counting semiring"):
        dc.evaluate_datalog_rules(g.model)
    assert g.model.datalog_dirty and raw(g, "SELECT count(dist) FROM node") == [(0,)]


def test_a_rule_the_engine_refuses_fails_the_evaluation_with_its_message(g, logged):
    reach_rules(g)
    odd = Semiring("odd", "MIN", "*", 0.0, 1.0, sql_zero="0); DROP TABLE node; --")
    n, p, q, r = g.Node.ref(), g.Node.ref(), g.Node.ref(), g.Road.ref()
    g.model.where(n.id == 1).define(n.dist(1.0))
    g.model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist * r.w)))
    g.Node.properties["dist"].semiring = odd
    with pytest.raises(Exception, match="vesk: Datalog rule 'rule_[0-9]+': .*zero"):
        dc.evaluate_datalog_rules(g.model)
    assert "failed to register Datalog rule rule_" in logged()
    # Nothing evaluated without the refused rule, the table is intact, and the next settle fails again.
    assert raw(g, "SELECT count(*) FROM rel_node_reach_node") == [(0,)]
    assert raw(g, "SELECT count(*) FROM node") == [(len(NODES),)]
    assert g.model.datalog_dirty and not g.model._evaluating_datalog


def test_rules_sent_with_a_failed_evaluation_are_registered_all_the_same(g, monkeypatch, engine_down):
    # The rules go to the engine in the evaluation's own call; when that call fails, they are
    # registered by a statement of their own, and the failure reaches the caller once.
    reach_rules(g)
    proxy_class, execute = engine_down(g.model)
    with pytest.raises(Exception, match="engine down"):
        dc.evaluate_datalog_rules(g.model)
    monkeypatch.setattr(proxy_class, "execute", execute)
    names = raw(g, "SELECT DISTINCT rule_name FROM vesk_datalog_dependencies()")
    assert sorted(name for (name,) in names) == sorted(dcs.rule_name_of(rule) for rule in g.model.datalog_rules)
    assert g.model.datalog_dirty and raw(g, "SELECT count(*) FROM rel_node_reach_node") == [(0,)]
    assert queried_reach(g) == raw(g, CLOSURE)


class _NoConnection:
    def __getattr__(self, name):
        raise AssertionError("the driver touched the connection: " + name)


def _bound_query(g, concept):
    x = concept.ref()
    return g.model.where(x.id == 3).select(x.id)


@pytest.mark.parametrize("setting, query", [
    ({"_deferring_evaluation": True}, None),
    ({"auto_evaluate_rules": False}, None),
    ({"_evaluating_datalog": True}, None),
    ({"datalog_dirty": False}, None),
    # Clean rules hold every derived row, whatever the query pins.
    ({"datalog_dirty": False}, "Road"),
    ({"datalog_dirty": False}, "Node"),
    ({"datalog_rules": []}, None),
])
def test_early_exits_issue_no_statement(g, setting, query):
    reach_rules(g)
    q = _bound_query(g, getattr(g, query)) if query else None
    for name, value in setting.items():
        setattr(g.model, name, value)
    dirty = g.model.datalog_dirty
    real = session_of(g.model).database.con
    session_of(g.model).database.con = _NoConnection()
    try:
        dc.evaluate_datalog_rules(g.model, q)
    finally:
        session_of(g.model).database.con = real
    assert g.model.datalog_dirty is dirty


def test_an_open_transaction_of_the_caller_is_not_committed(g):
    reach_rules(g)
    con = g.model.con
    con.execute("BEGIN")
    con.execute("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (7, 1)")
    dc.evaluate_datalog_rules(g.model)
    con.execute("ROLLBACK")
    assert raw(g, "SELECT count(*) FROM rel_node_edge_node WHERE source_id = 7") == [(0,)]
    # The engine read the committed edges only.
    assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == raw(g, CLOSURE)


def _conflicting_aggregates(g, n, p, q, r):
    g.model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
    g.model.where(r.src == p, r.dst == q).define(q.dist(agg.max(p.dist * r.w)))
    return "Multiple conflicting aggregate/propagation operations detected for recursive property 'dist': "


def _aggregate_without_a_semiring(g, n, p, q, r):
    g.model.where(r.src == p, r.dst == q).define(q.dist(agg.sum(p.dist)))
    return "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving " \
           "property/relationship 'dist'$"


def _negative_weight(g, n, p, q, r):
    g.model.con.execute("UPDATE road SET w = -1 WHERE id = 0")
    g.model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
    return "Monotonicity violation"


@pytest.mark.parametrize("define", [_conflicting_aggregates, _aggregate_without_a_semiring, _negative_weight])
def test_programs_without_a_sound_recursion_are_refused_before_anything_runs(g, define, monkeypatch):
    n, p, q, r = g.Node.ref(), g.Node.ref(), g.Node.ref(), g.Road.ref()
    g.model.where(n.id == 1).define(n.dist(0.0))
    message = define(g, n, p, q, r)
    synced = []
    monkeypatch.setattr("morvik_duckdb.compiler.catalog_sync.sync_catalog_to_cpp", lambda *a, **k: synced.append(a))
    with pytest.raises(ValueError, match=message):
        dc.evaluate_datalog_rules(g.model)
    assert synced == [] and g.model.datalog_dirty and not g.model._evaluating_datalog


def _registered_at_evaluation(g, monkeypatch):
    """The rule lists the model holds each time the engine is asked to evaluate."""
    seen = []
    proxy_class = type(g.model.con)
    execute = proxy_class.execute

    def spy(self, sql, *args, **kwargs):
        if "vesk_evaluate_datalog_rules" in str(sql):
            seen.append(list(g.model.datalog_rules))
        return execute(self, sql, *args, **kwargs)

    monkeypatch.setattr(proxy_class, "execute", spy)
    return seen


def test_rules_added_to_clean_data_evaluate_only_what_they_can_change(g, monkeypatch):
    reach_rules(g)
    queried_reach(g)
    base, step = g.model.datalog_rules
    seen = _registered_at_evaluation(g, monkeypatch)
    a, b = g.Node.ref(), g.Node.ref()
    # Unrelated to reach: evaluated alone.
    g.model.where(a.id > 5).define(a.kind("high"))
    kind = g.model.datalog_rules[-1]
    assert queried_reach(g) == raw(g, CLOSURE)
    assert seen == [[kind]] and raw(g, "SELECT id FROM node WHERE kind = 'high'") == [(6,), (7,)]
    # A second writer of reach: the old writers run with it, or their rows would be lost.
    g.model.where(a.id == 7, b.id == 1).define(a.reach(b))
    extra = g.model.datalog_rules[-1]
    expected = raw(g, "WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node UNION "
                      "SELECT 7, 1 UNION SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e "
                      "ON e.source_id = c.t) SELECT s, t FROM c")
    assert queried_reach(g) == expected
    assert seen[1] == [base, step, extra]
    assert list(g.model.datalog_rules) == [base, step, kind, extra]


@pytest.mark.parametrize("state", ["data changed", "never evaluated", "no new rule", "all new", "no dependencies"])
def test_narrowing_declines_when_in_doubt(g, state, monkeypatch):
    reach_rules(g)
    rules = g.model.datalog_rules
    g.model._datalog_data_dirty = state == "data changed"
    g.model._datalog_evaluated_rules = {"never evaluated": [], "all new": [object()]}.get(state, [rules[0]])
    if state == "no new rule":
        g.model._datalog_evaluated_rules = list(rules)
    if state == "no dependencies":
        monkeypatch.setattr(dc, "_affected_rule_names", lambda model, names: None)
    assert dc._narrow_to_affected_rules(g.model) is None
    assert g.model.datalog_rules is rules


def test_physical_keys_join_paths_that_store_in_one_place(g):
    sub = g.model.Concept("Hub", extends=[g.Node])
    assert dc._physical_relation_key(g.model, "Node.reach") == "T:rel_node_reach_node"
    assert dc._physical_relation_key(g.model, "Node.dist") == "C:node.dist"
    assert dc._physical_relation_key(g.model, "Hub.dist") == "C:" + sub.table_name + ".dist"
    for path in ("Nowhere.dist", "nodot", "Node.nothing"):
        assert dc._physical_relation_key(g.model, path) == path
