"""Which rule bodies the incremental views take, and that every other body is answered in full.

The weighted view keeps a link, its row's weight and the head's own recursion, seeded by base rules
that give a constant to the node whose identity equals a literal. A body with any other condition
(text, a date, a Boolean, a test for no value, a second link, a narrower concept) is left to the
rules' evaluation, which honours it. Oracles: networkx's Dijkstra over the links the conditions
keep, and hand recursive SQL for reachability.
"""

import datetime

import networkx as nx
import pytest

from morvik_duckdb import Boolean, Date, Float, Integer, JoinTable, Model, String, not_
from morvik_duckdb.reasoners.rules.datalog_fivm_bridge import get_fivm_eligible_relations
from morvik_duckdb.reasoners.rules.datalog_semiring import REAL, TROPICAL
from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.sql.refusals import RuleError

# id: (kind, ok, born); node 2 is of kind "x", node 4 has no birth date and is not ok, 5 and 6 are hubs.
NODES = {1: ("a", True, datetime.date(2021, 1, 1)), 2: ("x", True, datetime.date(2022, 1, 1)),
         3: ("a", True, datetime.date(2019, 1, 1)), 4: ("b", False, None), 5: ("b", True, datetime.date(2023, 1, 1)),
         6: ("a", True, datetime.date(2024, 1, 1))}
HUBS = {3, 5, 6}
EDGES = [(1, 2, 1.0), (2, 3, 1.0), (1, 3, 5.0), (3, 4, 1.0), (4, 5, 2.0), (5, 3, 1.0), (3, 6, 4.0), (2, 6, 1.5),
         (4, 6, 0.5)]
# A keyless table holds besides: a NULL weight, NULL ends and an end that is no node.
ODD = [(1, 4, None), (None, 5, 1.0), (3, None, 1.0), (9, 6, 1.0)]
NEAR = [(1, 2), (2, 6), (1, 3), (3, 4), (4, 6)]
CUT = datetime.date(2020, 1, 1)


def _model(keyless, threads):
    m = Model("view_shapes")
    m.enable_fivm_bridge = True
    m.con.execute(f"SET threads = {threads}")
    if keyless:
        m.con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT, w DOUBLE)")
    node = m.Concept("Node", identify_by={"id": Integer})
    for decl in (f"{node} has {Float:dist}", f"{node} has {String:kind}", f"{node} has {Boolean:ok}",
                 f"{node} has {Date:born}"):
        m.Property(decl)
    hub = m.Concept("Hub", extends=[node])
    edge = m.Concept("Edge", table_name="edges", identify_by={"src": node, "dst": node})
    m.Property(f"{edge} has {Float:w}")
    links = m.Relationship(f"{node} links {node:edge}", mapped_to=JoinTable("edges", "src", "dst"))
    near = m.Relationship(f"{node} is near {node:near}")
    raw = m.con._con
    raw.executemany("INSERT INTO node (id, kind, ok, born) VALUES (?, ?, ?, ?)",
                    [(i, *v) for i, v in NODES.items()])
    raw.executemany("INSERT INTO " + hub.table_name + " (id) VALUES (?)", [(i,) for i in sorted(HUBS)])
    raw.executemany("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", EDGES + (ODD if keyless else []))
    raw.executemany("INSERT INTO rel_node_near_node (source_id, target_id) VALUES (?, ?)", NEAR)
    dist = node.properties["dist"]
    dist = getattr(dist, "prop_obj", dist)
    dist.semiring = TROPICAL
    return m, node, hub, edge, links, dist


def _close(m):
    m.close()


def _distances(m, node):
    n = node.ref()
    frame = m.where(n.dist >= 0).select(n.id, n.dist).to_df()
    return sorted((int(i), pytest.approx(float(d))) for i, d in frame.itertuples(index=False))


def _expected(kept, sources, edges=EDGES):
    graph = nx.DiGraph()
    for s, d, w in edges:
        if None not in (s, d, w) and s in NODES and d in NODES and kept(s, d):
            graph.add_edge(s, d, weight=w)
    graph.add_nodes_from(sources)
    found = nx.multi_source_dijkstra_path_length(graph, sources) if sources else {}
    return sorted((n, pytest.approx(v)) for n, v in found.items())


def _kind(i):
    return NODES[i][0]


# The recursive rule's conditions beside the link and its weight, and the links they keep.
STEP_CONDITIONS = {
    "text-on-target": (lambda p, q, hub: (q.kind != "x",), lambda s, d: _kind(d) != "x"),
    "text-on-source": (lambda p, q, hub: (p.kind != "x",), lambda s, d: _kind(s) != "x"),
    "boolean": (lambda p, q, hub: (q.ok == True,), lambda s, d: NODES[d][1]),  # noqa: E712
    "date": (lambda p, q, hub: (q.born > CUT,), lambda s, d: NODES[d][2] is not None and NODES[d][2] > CUT),
    "no-value": (lambda p, q, hub: (not_(q.born),), lambda s, d: NODES[d][2] is None),
    "second-link": (lambda p, q, hub: (p.near(q),), lambda s, d: (s, d) in NEAR),
    "concept": (lambda p, q, hub: (hub(q),), lambda s, d: d in HUBS),
    "conjunction": (lambda p, q, hub: ((q.kind != "x") & (p.ok == True),),  # noqa: E712
                    lambda s, d: _kind(d) != "x" and NODES[s][1]),
}

# The base rule's conditions beside `n.id == 1`, and whether node 1 meets them.
BASE_CONDITIONS = {
    "base-text-holds": (lambda n, hub: (n.kind == "a",), True),
    "base-text-fails": (lambda n, hub: (n.kind == "x",), False),
    "base-date": (lambda n, hub: (n.born < CUT,), False),
    "base-no-value": (lambda n, hub: (not_(n.born),), False),
    "base-concept": (lambda n, hub: (hub(n),), False),
    "base-boolean": (lambda n, hub: (n.ok == True,), True),  # noqa: E712
}

ROADS = [(False, 1), (True, 4)]


@pytest.mark.parametrize("keyless, threads", ROADS, ids=["keyed-1-thread", "keyless-4-threads"])
@pytest.mark.parametrize("case", sorted(STEP_CONDITIONS))
def test_a_recursive_rule_with_another_condition_is_answered_in_full(case, keyless, threads):
    extra, kept = STEP_CONDITIONS[case]
    m, node, hub, edge, links, dist = _model(keyless, threads)
    try:
        n, p, q, e = node.ref(), node.ref(), node.ref(), edge.ref()
        m.where(n.id == 1).define(n.dist(0.0))
        m.where(p.edge(q), e.src == p, e.dst == q, *extra(p, q, hub)).define(q.dist(p.dist + e.w))
        assert dist not in get_fivm_eligible_relations(m)
        assert _distances(m, node) == _expected(kept, [1])
        # A write after the first answer is honoured as well: a cheap link into node 2.
        m.con.execute("UPDATE edges SET w = 0.25 WHERE src = 1 AND dst = 3")
        rows = [(s, d, 0.25 if (s, d) == (1, 3) else w) for s, d, w in EDGES]
        assert _distances(m, node) == _expected(kept, [1], rows)
    finally:
        _close(m)


@pytest.mark.parametrize("keyless, threads", ROADS, ids=["keyed-1-thread", "keyless-4-threads"])
@pytest.mark.parametrize("case", sorted(BASE_CONDITIONS))
def test_a_base_rule_with_another_condition_is_answered_in_full(case, keyless, threads):
    extra, seeded = BASE_CONDITIONS[case]
    m, node, hub, edge, links, dist = _model(keyless, threads)
    try:
        n, p, q, e = node.ref(), node.ref(), node.ref(), edge.ref()
        m.where(n.id == 1, *extra(n, hub)).define(n.dist(0.0))
        m.where(p.edge(q), e.src == p, e.dst == q).define(q.dist(p.dist + e.w))
        assert dist not in get_fivm_eligible_relations(m)
        assert _distances(m, node) == _expected(lambda s, d: True, [1] if seeded else [])
    finally:
        _close(m)


def _member_step(p, q, e, links):
    return (p.edge(q), e.src == p, e.dst == q), p.dist + e.w


def _relationship_step(p, q, e, links):
    return (links(p, q), e.src == p, e.dst == q), p.dist + e.w


def _reordered_step(p, q, e, links):
    # Conditions in another order, equalities written the other way round, the sum turned about.
    return (e.dst == q, p == e.src, p.edge(q)), e.w + p.dist


@pytest.mark.parametrize("keyless, threads", ROADS, ids=["keyed-1-thread", "keyless-4-threads"])
@pytest.mark.parametrize("step", [_member_step, _relationship_step, _reordered_step],
                         ids=["member", "relationship", "reordered"])
def test_the_shapes_the_view_computes_keep_it_and_writes_reach_it(step, keyless, threads):
    m, node, hub, edge, links, dist = _model(keyless, threads)
    try:
        n, p, q, e = node.ref(), node.ref(), node.ref(), edge.ref()
        m.where(n.id == 1).define(n.dist(0.0))
        conditions, value = step(p, q, e, links)
        m.where(*conditions).define(q.dist(value))
        assert dist in get_fivm_eligible_relations(m)
        assert _distances(m, node) == _expected(lambda s, d: True, [1])
        view = m.con._con.execute("SELECT count(*) FROM vesk_fivm_view('__fivm__node__dist')").fetchone()[0]
        assert view == len(_expected(lambda s, d: True, [1]))
        m.con.execute("UPDATE edges SET w = 0.25 WHERE src = 1 AND dst = 3")
        rows = [(s, d, 0.25 if (s, d) == (1, 3) else w) for s, d, w in EDGES]
        assert _distances(m, node) == _expected(lambda s, d: True, [1], rows)
    finally:
        _close(m)


def _reverse_walk(p, q, e):
    # The value travels against the link: the head is the link's source.
    return (p.edge(q), e.src == p, e.dst == q), p, q.dist + e.w


def _other_row_weight(p, q, e):
    # The weight of the link the other way round (none of the links has one).
    return (p.edge(q), e.src == q, e.dst == p), q, p.dist + e.w


@pytest.mark.parametrize("step, edges", [
    (_reverse_walk, [(d, s, w) for s, d, w in EDGES]),
    (_other_row_weight, [(s, d, w2) for s, d, _w in EDGES for s2, d2, w2 in EDGES if (s2, d2) == (d, s)]),
], ids=["reverse-walk", "other-row-weight"])
def test_a_step_the_view_would_take_the_other_way_is_answered_in_full(step, edges):
    m, node, hub, edge, links, dist = _model(False, 1)
    try:
        n, p, q, e = node.ref(), node.ref(), node.ref(), edge.ref()
        m.where(n.id == 1).define(n.dist(0.0))
        conditions, head, value = step(p, q, e)
        m.where(*conditions).define(head.dist(value))
        assert dist not in get_fivm_eligible_relations(m)
        assert _distances(m, node) == _expected(lambda s, d: True, [1], edges)
    finally:
        _close(m)


def _products(edges, start):
    """The sum over every path from node 1 of the product of its weights (the links form no cycle)."""
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(edges)
    values = {1: start}
    for n in nx.topological_sort(graph):
        if n in values:
            for _s, d, w in graph.out_edges(n, data="weight"):
                values[d] = values.get(d, 0.0) + values[n] * w
    return sorted((n, pytest.approx(v)) for n, v in values.items())


@pytest.mark.parametrize("op, kept", [("*", True), ("+", False)])
def test_under_real_the_view_takes_only_the_product(op, kept):
    # The view multiplies along a path: a head that adds under REAL is the evaluation's.
    m, node, hub, edge, links, dist = _model(False, 1)
    try:
        dist.semiring = REAL
        m.con._con.execute("DELETE FROM edges WHERE (src, dst) IN ((5, 3), (4, 5))")
        dag = [(s, d, w) for s, d, w in EDGES if (s, d) not in ((5, 3), (4, 5))]
        n, p, q, e = node.ref(), node.ref(), node.ref(), edge.ref()
        m.where(n.id == 1).define(n.dist(2.0))
        value = p.dist * e.w if op == "*" else p.dist + e.w
        m.where(p.edge(q), e.src == p, e.dst == q).define(q.dist(value))
        assert (dist in get_fivm_eligible_relations(m)) is kept
        if op == "*":
            assert _distances(m, node) == _products(dag, 2.0)
        else:
            # Each link into d adds its source's value plus its weight: value(d) = sum of value(s) + w.
            graph = nx.DiGraph()
            graph.add_weighted_edges_from(dag)
            values = {1: 2.0}
            for x in nx.topological_sort(graph):
                if x in values:
                    for _s, d, w in graph.out_edges(x, data="weight"):
                        values[d] = values.get(d, 0.0) + values[x] + w
            assert _distances(m, node) == sorted((k, pytest.approx(v)) for k, v in values.items())
    finally:
        _close(m)


@pytest.mark.parametrize("bridge", [True, False], ids=["view-road", "evaluation-road"])
def test_a_negative_weight_under_a_semiring_set_by_hand_is_refused_once(bridge):
    m, node, hub, edge, links, dist = _model(False, 1)
    try:
        m.enable_fivm_bridge = bridge
        m.con._con.execute("UPDATE edges SET w = -3.0 WHERE src = 5 AND dst = 3")
        before = list(session_of(m).rules.registered)
        n, p, q, e = node.ref(), node.ref(), node.ref(), edge.ref()
        m.where(n.id == 1).define(n.dist(0.0))
        base = session_of(m).rules.registered[-1]
        m.where(p.edge(q), e.src == p, e.dst == q).define(q.dist(p.dist + e.w))
        with pytest.raises(RuleError) as refused:
            _distances(m, node)
        message = str(refused.value)
        assert message.startswith(
            "Monotonicity violation: Tropical semiring requires non-negative weights (to guarantee adding an edge"
            " never decreases path cost). Found negative value -3.0 in 'edges.w'."), message
        assert message.count("Monotonicity violation") == 1 and "taken back" in message
        assert session_of(m).rules.registered == before + [base]
        assert _distances(m, node) == [(1, 0.0)]
        names = m.con._con.execute("SELECT vesk_fivm_view_names()").fetchone()[0] or []
        assert "__fivm__node__dist" not in [str(v).lower() for v in names]
    finally:
        _close(m)


CLOSURE = (
    "WITH RECURSIVE c(s, t) AS (SELECT src, dst FROM edges e WHERE src IN (SELECT id FROM node) "
    "AND dst IN (SELECT id FROM node) {base} "
    "UNION SELECT c.s, e.dst FROM c JOIN edges e ON e.src = c.t JOIN node t ON t.id = e.dst {step}) "
    "SELECT DISTINCT s, t FROM c ORDER BY s, t"
)


@pytest.mark.parametrize("keyless, threads", ROADS, ids=["keyed-1-thread", "keyless-4-threads"])
@pytest.mark.parametrize("where, base, step", [
    ("step", "", "AND t.kind <> 'x'"),
    ("base", "AND dst IN (SELECT id FROM node WHERE kind <> 'x')", ""),
    ("step-no-value", "", "AND t.born IS NULL"),
])
def test_reachability_with_a_filter_keeps_it_whichever_road(where, base, step, keyless, threads):
    m, node, hub, edge, links, dist = _model(keyless, threads)
    try:
        reaches = m.Relationship(f"{node} reaches {node:reach}")
        p, q, r = node.ref(), node.ref(), node.ref()
        first = (q.kind != "x",) if where == "base" else ()
        then = (r.kind != "x",) if where == "step" else (not_(r.born),) if where == "step-no-value" else ()
        m.where(p.edge(q), *first).define(p.reach(q))
        m.where(p.reach(q), q.edge(r), *then).define(p.reach(r))
        expected = m.con._con.execute(CLOSURE.format(base=base, step=step)).fetchall()
        a, b = node.ref(), node.ref()
        got = m.where(a.reach(b)).select(a.id, b.id).to_df()
        assert sorted(tuple(int(v) for v in row) for row in got.itertuples(index=False)) == expected
        assert reaches in get_fivm_eligible_relations(m)
    finally:
        _close(m)
