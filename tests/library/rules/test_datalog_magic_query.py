"""A query that pins the source entities of a recursive relation evaluates only what it reads.

Rows are checked against hand-written recursive SQL (or a small Dijkstra) on a graph with cycles; the
narrowed evaluation is seen in the derived table, which holds fewer rows, and in the rules that stay
dirty so that every later read evaluates again.
"""

import heapq
import types

import pytest

from morvik_duckdb.reasoners.rules import datalog_compiler as dc
from morvik_duckdb.reasoners.rules import datalog_magic as dm
from morvik_duckdb.reasoners.rules.datalog_semiring import TROPICAL
from morvik_duckdb.dsl.expression import NegatedExpression
from morvik_duckdb.std import aggregates as agg

# Two cycles (1 -> 2 -> 3 -> 1 and 5 <-> 6), a shortcut 1 -> 3, a way on 3 -> 4 -> 5, node 7 isolated.
EDGES = [(1, 2), (2, 3), (3, 1), (1, 3), (3, 4), (4, 5), (5, 6), (6, 5)]

CLOSURE = ("WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node "
           "UNION SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t) "
           "SELECT s, t FROM c")
REACH_TABLE = "SELECT source_id, target_id FROM rel_node_reach_node"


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
    model.Relationship("{Concept:Node} hops {Concept:Node:hop}")
    model.Relationship("{Concept:Node} reaches {Concept:Node:reach}")
    model.Relationship("{Concept:Node} misses {Concept:Node:unreach}")
    for i in range(1, 8):
        model.con.execute("INSERT INTO node (id) VALUES (?)", [i])
    for k, (s, d) in enumerate(EDGES):
        model.con.execute("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)", [s, d])
        model.con.execute("INSERT INTO road (id, src_id, dst_id, w) VALUES (?, ?, ?, 1.0)", [k, s, d])
    yield types.SimpleNamespace(model=model, Node=node, Road=road)
    model.close()


@pytest.fixture(autouse=True)
def narrow_small_databases(monkeypatch):
    """These graphs are small: narrowing is asked for whatever the size, as on a large database."""
    monkeypatch.setattr(dc, "NARROWING_MIN_ROWS", 0)


def raw(g, sql):
    """Rows read past the proxy, which would settle the rules first."""
    return sorted(tuple(r) for r in g.model.con._con.execute(sql).fetchall())


def closure_from(g, sources):
    return [row for row in raw(g, CLOSURE) if row[0] in sources]


def left_linear(g):
    a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(a.edge(b)).define(a.reach(b))
    g.model.where(a.reach(b), b.edge(c)).define(a.reach(c))


def right_linear(g):
    a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(a.edge(b)).define(a.reach(b))
    g.model.where(a.edge(b), b.reach(c)).define(a.reach(c))


def frame_rows(df):
    return sorted(tuple(int(v) for v in r) for r in df.itertuples(index=False))


def pinned_reach(g, *sources):
    """reach(a, b) for a pinned to `sources`: one equality, or several joined by `&`."""
    a, b = g.Node.ref(), g.Node.ref()
    pins = [a.id == s for s in sources]
    condition = pins[0]
    for pin in pins[1:]:
        condition = condition & pin
    return frame_rows(g.model.where(a.reach(b), condition).select(a.id, b.id).to_df())


def all_reach(g):
    a, b = g.Node.ref(), g.Node.ref()
    return frame_rows(g.model.where(a.reach(b)).select(a.id, b.id).to_df())


def evaluations(g, monkeypatch):
    """The number of times the engine is asked to evaluate, as a one-item list."""
    count = [0]
    proxy_class = type(g.model.con)
    execute = proxy_class.execute

    def spy(self, sql, *args, **kwargs):
        if "vesk_evaluate_datalog_rules" in str(sql):
            count[0] += 1
        return execute(self, sql, *args, **kwargs)

    monkeypatch.setattr(proxy_class, "execute", spy)
    return count


# ---------------------------------------------------------------------------
# The narrowed evaluation.

@pytest.mark.parametrize("rules, source, derived_sources", [
    # Left-linear: every step reads reach on the head entity itself; the pinned source alone is derived.
    (left_linear, 5, {5}),
    (left_linear, 1, {1}),
    (left_linear, 7, set()),
    # Right-linear: a step reads reach on the next node along an edge; the sources reached are derived.
    (right_linear, 4, {4, 5, 6}),
    (right_linear, 5, {5, 6}),
])
def test_a_pinned_closure_is_derived_for_the_pinned_source_and_what_it_needs(g, monkeypatch, rules, source,
                                                                             derived_sources):
    rules(g)
    count = evaluations(g, monkeypatch)
    assert pinned_reach(g, source) == closure_from(g, {source})
    # One evaluation, the query's own statements do not settle again.
    assert count == [1]
    assert {s for s, _t in raw(g, REACH_TABLE)} == derived_sources
    assert raw(g, REACH_TABLE) == closure_from(g, derived_sources)
    # The relation is partial: the rules stay dirty, and so does derived data.
    assert g.model.datalog_dirty and g.model._datalog_data_dirty
    assert not [t for (t,) in raw(g, "SELECT table_name FROM duckdb_tables()") if t.startswith("magic")]
    assert not [name for name in g.model._concepts if name.startswith("Magic_")]


def test_several_pinned_sources_are_derived_together(g):
    left_linear(g)
    assert pinned_reach(g, 2, 5) == []  # a node is never both 2 and 5
    a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
    query = g.model.where(a.reach(b), c.reach(b), a.id == 2, c.id == 5).select(a.id, c.id, b.id)
    from_5 = closure_from(g, {5})
    assert frame_rows(query.to_df()) == sorted((2, 5, t) for _s, t in closure_from(g, {2}) if (5, t) in from_5)
    assert {s for s, _t in raw(g, REACH_TABLE)} == {2, 5}


def _unpinned_query(g):
    return all_reach(g)


def _statement_through_the_proxy(g):
    return sorted(tuple(r) for r in g.model.con.execute(REACH_TABLE).fetchall())


def _query_pinned_elsewhere(g):
    return pinned_reach(g, 3) + [row for row in raw(g, CLOSURE) if row[0] != 3]


@pytest.mark.parametrize("later_read", [_unpinned_query, _statement_through_the_proxy, _query_pinned_elsewhere])
def test_a_later_read_never_sees_the_partial_relation(g, later_read):
    left_linear(g)
    pinned_reach(g, 5)
    assert sorted(later_read(g)) == raw(g, CLOSURE)


@pytest.mark.parametrize("change, source", [
    ("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (6, 7)", 5),
    ("DELETE FROM rel_node_edge_node WHERE source_id = 4", 3),
    ("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (7, 1)", 7),
])
@pytest.mark.parametrize("rules", [left_linear, right_linear])
def test_pinned_queries_follow_data_changes(g, rules, change, source):
    rules(g)
    assert pinned_reach(g, source) == closure_from(g, {source})
    g.model.con.execute(change)
    assert pinned_reach(g, source) == closure_from(g, {source})
    assert pinned_reach(g, 1) == closure_from(g, {1})
    assert all_reach(g) == raw(g, CLOSURE)
    assert not g.model.datalog_dirty


def test_a_pinned_source_far_along_a_chain_is_narrowed_to_what_it_reaches(g):
    # 8 -> 9 -> ... -> 307 and back 307 -> 200: three hundred steps from 8 to the cycle.
    g.model.con.execute("INSERT INTO node (id) SELECT range FROM range(8, 308)")
    g.model.con.execute("INSERT INTO rel_node_edge_node SELECT range, range + 1 FROM range(7, 307)")
    g.model.con.execute("INSERT INTO rel_node_edge_node VALUES (307, 200)")
    right_linear(g)
    assert pinned_reach(g, 9) == closure_from(g, {9})
    assert {s for s, _t in raw(g, REACH_TABLE)} == set(range(9, 308))
    assert g.model.datalog_dirty


def test_a_later_query_pinning_another_source_is_right(g):
    right_linear(g)
    assert pinned_reach(g, 5) == closure_from(g, {5})
    assert pinned_reach(g, 2) == closure_from(g, {2})
    assert pinned_reach(g, 4) == closure_from(g, {4})


def dijkstra(edges, source):
    best, heap = {}, [(0.0, source)]
    while heap:
        d, n = heapq.heappop(heap)
        if n in best:
            continue
        best[n] = d
        for s, t in edges:
            if s == n and t not in best:
                heapq.heappush(heap, (d + 1.0, t))
    return best


def hop_distances(g):
    n, p, q = g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(n.id == 1).define(n.dist(0.0))
    g.model.where(p.edge(q)).define(q.dist(agg.min(p.dist + 1.0)))


def test_tropical_distance_of_a_pinned_node_reads_only_what_reaches_it(g):
    hop_distances(g)
    n = g.Node.ref()
    expected = dijkstra(EDGES, 1)
    df = g.model.where(n.id == 3).select(n.id, n.dist).to_df()
    assert [(int(i), float(d)) for i, d in df.itertuples(index=False)] == [(3, expected[3])]
    assert g.Node.properties["dist"].semiring is TROPICAL
    # Only the nodes with a way to 3 got a distance; 4, 5 and 6 wait for a full evaluation.
    assert raw(g, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == [(i, expected[i]) for i in (1, 2, 3)]
    df = g.model.where(n.dist >= 0).select(n.id, n.dist).to_df()
    assert sorted((int(i), float(d)) for i, d in df.itertuples(index=False)) == sorted(expected.items())


def test_only_the_rules_the_query_reads_are_evaluated(g):
    left_linear(g)
    a, b = g.Node.ref(), g.Node.ref()
    g.model.where(a.id > 5).define(a.kind("high"))
    assert pinned_reach(g, 5) == closure_from(g, {5})
    assert raw(g, "SELECT count(kind) FROM node") == [(0,)]
    # Read in the same query, it is evaluated in full.
    df = g.model.where(a.reach(b), a.id == 6).select(a.kind, b.id).to_df()
    assert sorted((k, int(i)) for k, i in df.itertuples(index=False)) == [("high", 5), ("high", 6)]
    assert raw(g, "SELECT id FROM node WHERE kind = 'high'") == [(6,), (7,)]


@pytest.mark.parametrize("bound, violated", [(8, False), (7, True)])
def test_requirements_on_other_members_are_checked_with_a_narrowed_relation(g, bound, violated):
    n = g.Node.ref()
    g.model.require("below", n.id < bound)
    left_linear(g)
    if violated:
        with pytest.raises(ValueError, match="below"):
            pinned_reach(g, 5)
    else:
        assert pinned_reach(g, 5) == closure_from(g, {5})
    assert {s for s, _t in raw(g, REACH_TABLE)} == {5}


# ---------------------------------------------------------------------------
# Shapes that the narrowing does not cover: the full evaluation, with the same rows.

def _pin_on_the_target(g):
    a, b = g.Node.ref(), g.Node.ref()
    return g.model.where(a.reach(b), b.id == 5).select(a.id, b.id), lambda s, t: t == 5


def _read_through_an_unpinned_reference(g):
    a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
    # Read through `a` (pinned) and through `c` (not pinned).
    return g.model.where(a.id == 5, a.reach(c), c.reach(b)).select(c.id, b.id), lambda s, t: s in (5, 6)


def _pin_inside_a_disjunction(g):
    a, b = g.Node.ref(), g.Node.ref()
    return (g.model.where(a.reach(b), (a.id == 5) | (a.id == 4)).select(a.id, b.id),
            lambda s, t: s in (4, 5))


def _pin_on_a_fractional_number(g):
    a, b = g.Node.ref(), g.Node.ref()
    return g.model.where(a.reach(b), a.id == 5.0).select(a.id, b.id), lambda s, t: s == 5


def _pinned(g):
    a, b = g.Node.ref(), g.Node.ref()
    return g.model.where(a.reach(b), a.id == 4).select(a.id, b.id), lambda s, t: s == 4


def _reach_read_by_another_rule(g):
    a, b = g.Node.ref(), g.Node.ref()
    g.model.where(a.id != b.id, NegatedExpression(a.reach(b))).define(a.unreach(b))
    return _pinned(g)


def _reach_read_by_a_requirement(g):
    a, b = g.Node.ref(), g.Node.ref()
    g.model.where(a.reach(b)).require(a.id > 0, name="positive")
    g.model.datalog_dirty = True  # declaring it evaluated the rules
    return _pinned(g)


def _a_view_on_the_model(g):
    from morvik_duckdb.dsl.types import Integer

    # Hub: the nodes on a cycle, a view over reach that the graph of rules does not show.
    hub, n = g.model.Concept("Hub", identify_by={"id": Integer}), g.Node.ref()
    g.model.define(hub, g.model.where(n.reach(n)).select(n.id))
    g.model.datalog_dirty = True
    a, b, h = g.Node.ref(), g.Node.ref(), hub.ref()
    return (g.model.where(a.reach(b), a.id == 4, h.id == b.id).select(a.id, b.id),
            lambda s, t: s == 4 and (t, t) in raw(g, CLOSURE))


# Extra rules for reach that add no row to the closure of the edges.
def _step_along_a_derived_link(g):
    a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(a.edge(b)).define(a.hop(b))
    g.model.where(a.hop(b), b.reach(c)).define(a.reach(c))
    return _pinned(g)


def _step_of_two_links(g):
    a, b, c, d = g.Node.ref(), g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(a.edge(b), b.edge(c), c.reach(d)).define(a.reach(d))
    return _pinned(g)


def _step_under_a_negation(g):
    a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(NegatedExpression(a.edge(b)), b.reach(c), a.edge(c)).define(a.reach(c))
    return _pinned(g)


@pytest.mark.parametrize("shape", [
    _pin_on_the_target, _read_through_an_unpinned_reference, _pin_inside_a_disjunction,
    _pin_on_a_fractional_number, _reach_read_by_another_rule, _reach_read_by_a_requirement, _a_view_on_the_model,
    _step_along_a_derived_link, _step_of_two_links, _step_under_a_negation,
])
def test_shapes_without_a_sound_narrowing_evaluate_everything(g, shape):
    right_linear(g)
    query, keep = shape(g)
    closure = raw(g, CLOSURE)
    assert frame_rows(query.to_df()) == sorted({row for row in closure if keep(*row)})
    assert not g.model.datalog_dirty
    assert raw(g, REACH_TABLE) == closure


def test_a_shortest_path_along_a_foreign_key_link_evaluates_everything(g):
    n, p, q, r = g.Node.ref(), g.Node.ref(), g.Node.ref(), g.Road.ref()
    g.model.where(n.id == 1).define(n.dist(0.0))
    g.model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
    df = g.model.where(n.id == 5).select(n.id, n.dist).to_df()
    expected = dijkstra(EDGES, 1)
    assert [(int(i), float(d)) for i, d in df.itertuples(index=False)] == [(5, expected[5])]
    assert not g.model.datalog_dirty
    assert len(raw(g, "SELECT id FROM node WHERE dist IS NOT NULL")) == len(expected)


def test_a_read_inside_an_aggregate_of_the_query_evaluates_everything(g):
    # An aggregate may range over its references apart from the query's filters.
    left_linear(g)
    a, b = g.Node.ref(), g.Node.ref()
    df = g.model.where(a.id == 4).select(a.id, agg.count(b.id).where(a.reach(b)).alias("n")).to_df()
    assert frame_rows(df) == [(4, len(closure_from(g, {4})))]
    assert not g.model.datalog_dirty


def test_on_a_small_database_a_pinned_query_evaluates_everything(g, monkeypatch):
    """Below the size where narrowing through magic sets pays, the full evaluation runs once and leaves
    the rules clean."""
    monkeypatch.setattr(dc, "NARROWING_MIN_ROWS", 8_000)
    right_linear(g)
    assert pinned_reach(g, 5) == closure_from(g, {5})
    assert not g.model.datalog_dirty and raw(g, REACH_TABLE) == raw(g, CLOSURE)
    monkeypatch.setattr(dc, "NARROWING_MIN_ROWS", 0)
    # A write that did more than insert (a delete, here of nothing) is narrowed for the pinned query.
    g.model.con.execute("INSERT INTO rel_node_edge_node VALUES (7, 1)")
    g.model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 7 AND target_id = 2")
    assert pinned_reach(g, 7) == closure_from(g, {7})
    assert g.model.datalog_dirty and raw(g, REACH_TABLE) == closure_from(g, {1, 2, 3, 4, 5, 6, 7})


def test_after_inserts_alone_a_pinned_query_reads_the_whole_relation_brought_up_to_date(g, monkeypatch):
    """Inserted links are evaluated from their rows (off the graph road, which walks so small a
    closure whole again), which costs less than narrowing and leaves the rules clean."""
    monkeypatch.setattr(dc, "NARROWING_MIN_ROWS", 0)
    g.model.con.execute("SET vesk_datalog_graph_road = false")
    right_linear(g)
    assert all_reach(g) == raw(g, CLOSURE)
    g.model.con.execute("INSERT INTO rel_node_edge_node VALUES (7, 1)")
    assert pinned_reach(g, 7) == closure_from(g, {7})
    assert not g.model.datalog_dirty and raw(g, REACH_TABLE) == raw(g, CLOSURE)


def test_on_a_small_database_a_closure_pinned_in_place_is_narrowed(g, monkeypatch):
    """Narrowing a left-linear closure in place costs two registrations of the rules: done at any size."""
    monkeypatch.setattr(dc, "NARROWING_MIN_ROWS", 8_000)
    left_linear(g)
    assert pinned_reach(g, 5) == closure_from(g, {5})
    assert g.model.datalog_dirty and raw(g, REACH_TABLE) == closure_from(g, {5})
    assert all_reach(g) == raw(g, CLOSURE) == raw(g, REACH_TABLE)


def test_inside_an_open_transaction_everything_is_evaluated(g):
    left_linear(g)
    g.model.con.execute("BEGIN")
    try:
        assert pinned_reach(g, 5) == closure_from(g, {5})
    finally:
        g.model.con.execute("ROLLBACK")
    assert raw(g, REACH_TABLE) == raw(g, CLOSURE)


def test_a_direct_call_with_a_query_evaluates_everything(g):
    left_linear(g)
    a, b = g.Node.ref(), g.Node.ref()
    dc.evaluate_datalog_rules(g.model, g.model.where(a.reach(b), a.id == 5))
    assert not g.model.datalog_dirty and raw(g, REACH_TABLE) == raw(g, CLOSURE)


def test_a_failed_narrowed_evaluation_leaves_the_rules_whole_and_dirty(g, monkeypatch, engine_down):
    left_linear(g)
    rules = list(g.model.datalog_rules)
    proxy_class, execute = engine_down(g.model)
    with pytest.raises(Exception, match="engine down"):
        pinned_reach(g, 5)
    monkeypatch.setattr(proxy_class, "execute", execute)
    # No magic filter left on the rules, no magic concept on the model.
    assert list(g.model.datalog_rules) == rules and [len(r.query.filters) for r in rules] == [1, 2]
    assert g.model.datalog_dirty and not g.model._evaluating_datalog
    assert not [name for name in g.model._concepts if name.startswith("Magic_")]
    assert all_reach(g) == raw(g, CLOSURE)


# ---------------------------------------------------------------------------
# Pinned identities and query relevance.

@pytest.fixture
def people():
    from morvik_duckdb.dsl.types import Integer
    from morvik_duckdb.model.model import Model

    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    party = model.Concept("Party", identify_by={"id": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    model.Property("{Concept:Party} has {Primitive:Integer:size}")
    model.Relationship("{Concept:Person} knows {Concept:Person:friend}")
    yield types.SimpleNamespace(model=model, Person=person, Party=party)
    model.close()


def _filters(p, q, o):
    return {
        "text on the right": [p.id == "p1"],
        "text on the left": ["p1" == p.id],
        "two filters": [p.id == 1, p.id == 2],
        "a conjunction": [(p.id == 1) & (p.id == 2)],
        "a disjunction": [(p.id == 1) | (p.id == 2)],
        "another reference": [p.id == q.id],
        "another member": [p.age == 3],
        "another operator": [p.id > 3],
        "two concepts": [p.id == 1, o.id == 2.5],
        "a Boolean": [p.id == True],  # noqa: E712
        "none": [],
    }


@pytest.mark.parametrize("case, expected", [
    ("text on the right", {"Person": {"p1"}}),
    ("text on the left", {"Person": {"p1"}}),
    ("two filters", {"Person": {1, 2}}),
    ("a conjunction", {"Person": {1, 2}}),
    ("a disjunction", {}),
    ("another reference", {}),
    ("another member", {}),
    ("another operator", {}),
    ("two concepts", {"Person": {1}, "Party": {2.5}}),
    ("a Boolean", {"Person": {True}}),
    ("none", {}),
])
def test_bound_constants_of_a_query(people, case, expected):
    p, q, o = people.Person.ref("p"), people.Person.ref("q"), people.Party.ref()
    filters = _filters(p, q, o)[case]
    query = people.model.where(*filters) if filters else types.SimpleNamespace(filters=[])
    assert dc._detect_bound_constants(query) == expected


def test_bound_constants_without_a_query():
    assert dc._detect_bound_constants(None) == {}


@pytest.mark.parametrize("rule_concept, pinned, expected", [
    ("Person", "Person", True),
    ("Person", "Party", False),
    ("Party", "Party", True),
])
def test_a_query_is_relevant_when_it_pins_a_concept_that_rules_use(people, rule_concept, pinned, expected):
    p, o = people.Person.ref(), people.Party.ref()
    if rule_concept == "Person":
        people.model.where(p.age > 1).define(p.age(2))
    else:
        people.model.where(o.size > 1).define(o.size(2))
    ref = p if pinned == "Person" else o
    assert dc._query_can_affect_rules(people.model, people.model.where(ref.id == 1)) is expected
    assert dc._query_can_affect_rules(people.model, people.model.where(ref.id > 1)) is False


# ---------------------------------------------------------------------------
# The links a narrowing grows along.

@pytest.mark.parametrize("body, links", [
    ("h.reach(x)", []),
    ("h.edge(x), x.reach(y)", [("edge", "forward")]),
    ("x.edge(h), x.reach(y)", [("edge", "backward")]),
    ("(h.edge(x)) & (x.reach(y))", [("edge", "forward")]),
    ("h.edge(x), x.reach(y), h.reach(y)", [("edge", "forward")]),
    # Reads the links do not tie to the head.
    ("x.reach(y)", None),
    ("h.edge(x) | x.edge(h), x.reach(y)", None),
    ("~h.edge(x), x.reach(y)", None),
    ("h.edge(y), y.edge(x), x.reach(z)", None),
    ("h.hop(x), x.reach(y)", None),
    # A read inside an aggregate of the body ranges apart from the call that ties x to the head.
    ("h.edge(x), agg.count(y.id).where(x.reach(y)) > 0", None),
])
def test_links_from_the_head_to_the_entities_read(g, body, links):
    model, node = g.model, g.Node
    refs = {name: node.ref(name) for name in ("h", "x", "y", "z")}
    refs["agg"] = agg
    filters = []
    for part in body.split(", "):
        if part.startswith("~"):
            filters.append(NegatedExpression(eval(part[1:], {}, refs)))
        else:
            filters.append(eval(part, {}, refs))
    # The head's entities are bound by the body (a rule may not range over every node), by their
    # identity where the case reads them nowhere else: no link, no read of `reach`.
    for name in ("h", "z"):
        if name + "." not in body and name + ")" not in body:
            filters.append(refs[name].id >= 0)
    model.where(*filters).define(refs["h"].reach(refs["z"]))
    rule = model.datalog_rules[-1]
    derived = {id(node.properties["hop"]), id(node.properties["reach"])}
    found = dm.needed_links(model, rule, node.properties["reach"], lambda rel: id(rel) not in derived)
    if links is None:
        assert found is None
    else:
        assert [(rel.name, direction) for rel, direction in found] == links


class _WholeRelation:
    """A node over every link of a relationship, held outside its children."""

    _children = ("arg",)

    def __init__(self, rel, arg):
        self.rel, self.arg = rel, arg


def test_what_a_query_reads_and_through_which_references(g):
    a, b = g.Node.ref(), g.Node.ref()
    reach, edge = g.Node.properties["reach"], g.Node.properties["edge"]
    query = g.model.where(a.reach(b), a.id == 5)
    reads = dm.member_reads([query])
    assert reads[id(reach)][1] == [a]
    # Inside an aggregate, scoped reads go by no reference.
    counted = g.model.where(a.id == 5).select(agg.count(b.id).where(a.reach(b)))
    assert dm.member_reads([counted])[id(reach)][1] == [a]
    assert dm.member_reads([counted], scoped=True)[id(reach)][1] == [None]
    # A whole relationship held by a node is read by no reference.
    query.filters.append(_WholeRelation([edge], b.id))
    assert dm.member_reads([query])[id(edge)][1] == [None]
    # A node whose children are unknown hides what it reads.
    query.filters.append(object())
    assert dm.member_reads([query]) is None
