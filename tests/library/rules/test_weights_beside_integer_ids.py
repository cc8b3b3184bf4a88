"""Weighted recursive rules over nodes whose Integer ids are negative, zero and positive.

A node's id is a key: the base rule compares it with a literal and the recursive rule joins on it,
but no value of it reaches the derived value. The data check of the semiring reads the weights the
rule adds or multiplies, never those ids, so such a program answers; a negative weight is still
refused, once, by the statement that met it, and leaves the model as it was.

Oracles: networkx's Dijkstra for least costs and greatest products (on -log w), a recursive CTE by hand (every walk of a DAG,
UNION ALL) for the sums of products over paths, and the sums over body matches in a topological
order (networkx) for the counting semiring. The roads' table is keyed (a concept's own table) or keyless
(made first, holding NULL weights and NULL or dangling ends); the edges end in nodes named by
reference (`r.src == p`) or by an Integer column joined with the id (`r.src == p.id`).
"""

import math

import networkx as nx
import pytest

from morvik_duckdb import Float, Integer, Model
from morvik_duckdb.reasoners.rules.datalog_fivm_bridge import get_fivm_eligible_relations
from morvik_duckdb.reasoners.rules.datalog_rule import DatalogRule
from morvik_duckdb.reasoners.rules.datalog_semiring import (
    COUNTING, REAL, TROPICAL, VITERBI, _checked_columns, _value_columns)
from morvik_duckdb.sql.refusals import RuleError
from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.std import aggregates as agg

NODES = [-3, -2, -1, 0, 1, 2, 3]
SOURCE = -2
# Cycles (-2 -> -1 -> 0 -> -2, 2 <-> 3) and a dear shortcut (-2 -> 0); -3 is reached from nowhere.
CYCLIC = [(-2, -1, 1.0), (-1, 0, 2.0), (0, -2, 1.0), (-2, 0, 5.0), (0, 1, 0.0), (1, 2, 1.5), (2, 3, 2.0),
          (3, 2, 1.0), (-3, -2, 4.0)]
# A DAG with two ways into 1 and into 3, for the sums over paths; a link's weight is its source's
# (node 2 has none: the links out of it carry nothing).
DAG = [(-2, -1, 0.5), (-2, 0, 0.5), (-1, 1, 3.0), (0, 1, 0.25), (1, 2, 2.0), (1, 3, 2.0), (2, 3, None),
       (-3, 3, 7.0)]
# Links a keyless table may hold besides: NULL ends and ends that are no node.
ODD_LINKS = [(None, 1, None), (0, None, 0.25), (-9, 1, None), (1, -8, 2.0)]
# Rows a keyless table may hold besides: a NULL weight, NULL ends and an end that is no node.
ODD_ROWS = [(-1, 2, None), (None, 1, 1.0), (0, None, 1.0), (-9, 1, 1.0), (1, -8, 1.0)]

# The sum over every walk from the source of the product of its weights.
PATH_SUMS = (
    "WITH RECURSIVE walk(n, v) AS (SELECT {source}, {start}::DOUBLE UNION ALL "
    "SELECT e.d, walk.v {op} e.w FROM walk JOIN ({edges}) e ON e.s = walk.n) SELECT n, sum(v) FROM walk GROUP BY n"
)


def _model(ends, keyless, threads=1, memory_limit=None):
    """Node (Integer id) with `dist`, and its edges: the Road concept's rows (ends named by
    reference or by Integer columns, the weight `w`), or a relationship with a length."""
    m = Model("weights_beside_integer_ids")
    m.con.execute(f"SET threads = {threads}")
    if memory_limit:
        m.con.execute(f"SET memory_limit = '{memory_limit}'")
    if keyless and ends == "links":
        m.con.execute("CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT)")
    elif keyless and ends == "relationship":
        m.con.execute("CREATE TABLE rel_node_to_node (source_id BIGINT, target_id BIGINT, len DOUBLE)")
    elif keyless:
        ends_columns = "src_id BIGINT, dst_id BIGINT" if ends == "reference" else "src BIGINT, dst BIGINT"
        m.con.execute(f"CREATE TABLE road (id BIGINT, {ends_columns}, w DOUBLE)")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Float:dist}")
    if ends == "links":
        m.Property(f"{node} has {Float:w}")
        return m, node, m.Relationship(f"{node} links {node:edge}")
    if ends == "relationship":
        return m, node, m.Relationship(f"{node} road {node:to} {Float:len}")
    road = m.Concept("Road", identify_by={"id": Integer})
    if ends == "reference":
        m.Property(f"{road} has {node:src}")
        m.Property(f"{road} has {node:dst}")
    else:
        m.Property(f"{road} has {Integer:src}")
        m.Property(f"{road} has {Integer:dst}")
    m.Property(f"{road} has {Float:w}")
    return m, node, road


def _insert_edges(con, ends, rows, first_id=0):
    if ends == "links":
        # The weight of a link is its source node's: the rows give each node's weight once.
        con.executemany("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)",
                        [[s, d] for s, d, _w in rows])
        weights = {s: w for s, _d, w in rows if s is not None}
        con.executemany("UPDATE node SET w = ? WHERE id = ?", [[w, s] for s, w in weights.items()])
        return
    if ends == "relationship":
        con.executemany("INSERT INTO rel_node_to_node (source_id, target_id, len) VALUES (?, ?, ?)",
                        [list(row) for row in rows])
        return
    columns = "src_id, dst_id" if ends == "reference" else "src, dst"
    con.executemany(f"INSERT INTO road (id, {columns}, w) VALUES (?, ?, ?, ?)",
                    [(first_id + k, s, d, w) for k, (s, d, w) in enumerate(rows)])


def _load(m, ends, edges, keyless):
    raw = m.con._con
    raw.executemany("INSERT INTO node (id) VALUES (?)", [(i,) for i in NODES])
    rows = list(edges) + ((ODD_LINKS if ends == "links" else ODD_ROWS) if keyless else [])
    _insert_edges(raw, ends, rows)
    return rows


def _define(m, node, road, ends, base, step):
    """dist(SOURCE) = base; dist(q) = the aggregate `step` builds of (p.dist, the edge's weight)."""
    n, p, q = node.ref(), node.ref(), node.ref()
    m.where(n.id == SOURCE).define(n.dist(base))
    if ends == "links":
        m.where(p.edge(q)).define(q.dist(step(p.dist, p.w)))
        return
    if ends == "relationship":
        length = Float.ref("length")
        m.where(p.to(q, length)).define(q.dist(step(p.dist, length)))
        return
    r = road.ref()
    joined = (r.src == p, r.dst == q) if ends == "reference" else (r.src == p.id, r.dst == q.id)
    m.where(*joined).define(q.dist(step(p.dist, r.w)))


def _distances(m, node):
    n = node.ref()
    frame = m.where(n.dist >= 0).select(n.id, n.dist).to_df()
    return sorted((int(i), float(d)) for i, d in frame.itertuples(index=False))


def _kept(rows):
    """The edges between nodes with a weight: those the rules can walk (-9 and -8 are no nodes)."""
    return [(s, d, w) for s, d, w in rows if None not in (s, d, w) and not {s, d} & {-9, -8}]


def _dijkstra(rows):
    graph = nx.DiGraph()
    for s, d, w in _kept(rows):
        if not graph.has_edge(s, d) or graph[s][d]["weight"] > w:
            graph.add_edge(s, d, weight=w)
    return sorted(nx.single_source_dijkstra_path_length(graph, SOURCE).items())


def _most_likely(rows):
    """The greatest product of weights in [0, 1] over the paths from the source: Dijkstra on -log w
    (a weight of 0 gives the zero of the semiring, no value)."""
    graph = nx.DiGraph()
    graph.add_node(SOURCE)
    for s, d, w in _kept(rows):
        if w > 0 and (not graph.has_edge(s, d) or graph[s][d]["weight"] > -math.log(w)):
            graph.add_edge(s, d, weight=-math.log(w))
    return sorted((n, math.exp(-c)) for n, c in nx.single_source_dijkstra_path_length(graph, SOURCE).items())


def _path_sums(m, rows, start, op):
    edges = " UNION ALL ".join(f"SELECT {s} AS s, {d} AS d, {w}::DOUBLE AS w" for s, d, w in _kept(rows))
    sql = PATH_SUMS.format(source=SOURCE, start=start, op=op, edges=edges)
    return sorted((int(n), float(v)) for n, v in m.con._con.execute(sql).fetchall())


def _sums_over_matches(rows, start):
    """dist(q) = the sum over the links p -> q with a dist and a weight of dist(p) + weight, in a
    topological order of the DAG: ⊗ = + does not distribute over the sum, so each match of the
    body adds once (not each path)."""
    kept = _kept(rows)
    graph = nx.DiGraph((s, d) for s, d, _w in kept)
    graph.add_node(SOURCE)
    values = {SOURCE: start}
    for n in nx.topological_sort(graph):
        incoming = [values[s] + w for s, d, w in kept if d == n and s in values]
        if incoming and n != SOURCE:
            values[n] = sum(incoming)
    return sorted(values.items())


def _close(m):
    m.close()


def _approx(rows):
    return [(n, pytest.approx(v)) for n, v in rows]


CASES = [
    # program, ends, keyless, threads, memory limit
    ("shortest", "reference", False, 1, None),
    ("shortest", "reference", True, 4, None),
    ("shortest", "integer", True, 4, None),
    ("shortest", "integer", False, 4, "1GB"),
    ("shortest", "relationship", True, 1, None),
    ("viterbi", "reference", True, 4, None),
    ("viterbi", "integer", False, 1, None),
    # A sum over paths has no fixed-point guarantee: it is taken along stored links that form a DAG.
    ("real", "links", True, 1, None),
    ("real", "links", False, 4, "1GB"),
    ("counting", "links", False, 4, None),
    ("counting", "links", True, 1, None),
]


# program -> (edges, the source's value, the recursive step's aggregate, oracle, semiring inferred).
# 0 is the counting semiring's zero, no value: its source starts at 1.
PROGRAMS = {
    "shortest": (CYCLIC, 0.0, lambda d, w: agg.min(d + w), lambda m, rows: _dijkstra(rows), TROPICAL),
    "viterbi": ([(s, d, w / 10) for s, d, w in CYCLIC], 1.0, lambda d, w: agg.max(d * w),
                lambda m, rows: _most_likely(rows), VITERBI),
    "real": (DAG, 1.0, lambda d, w: agg.sum(d * w), lambda m, rows: _path_sums(m, rows, 1.0, "*"), REAL),
    "counting": (DAG, 1.0, lambda d, w: agg.sum(d + w), lambda m, rows: _sums_over_matches(rows, 1.0), COUNTING),
}


@pytest.mark.parametrize("program, ends, keyless, threads, memory_limit", CASES,
                         ids=["-".join(str(v) for v in case if v is not None) for case in CASES])
def test_a_weighted_program_over_negative_ids_answers_as_its_oracle(program, ends, keyless, threads, memory_limit):
    edges, start, step, oracle, ring = PROGRAMS[program]
    m, node, road = _model(ends, keyless, threads, memory_limit)
    try:
        rows = _load(m, ends, edges, keyless)
        _define(m, node, road, ends, start, step)
        assert _distances(m, node) == _approx(oracle(m, rows))
        assert node.properties["dist"].semiring is ring
        # The ids stay keys when they change: a new node with a negative id reached by a new edge.
        m.con.execute("INSERT INTO node (id) VALUES (-7)")
        _insert_edges(m.con, ends, [(3, -7, 0.5)], first_id=100)
        assert _distances(m, node) == _approx(oracle(m, rows + [(3, -7, 0.5)]))
    finally:
        _close(m)


WEIGHT_COLUMNS = {"reference": ("road", "w"), "integer": ("road", "w"), "relationship": ("rel_node_to_node", "len")}


@pytest.mark.parametrize("ends", sorted(WEIGHT_COLUMNS))
def test_only_the_weight_is_read_by_the_check(ends):
    """Of the Integer id (the base rule's literal, the join), the Integer ends and the weight, the
    check reads the weight alone."""
    m, node, road = _model(ends, False)
    try:
        m.auto_evaluate_rules = False
        _define(m, node, road, ends, 0.0, lambda d, w: agg.min(d + w))
        base, step = session_of(m).rules.registered[-2:]
        assert list(_checked_columns(m, base)) == []
        assert list(_checked_columns(m, step)) == [WEIGHT_COLUMNS[ends]]
    finally:
        _close(m)


@pytest.mark.parametrize("ends", sorted(WEIGHT_COLUMNS))
def test_a_negative_weight_is_refused_once_by_the_call_that_met_it(ends):
    m, node, road = _model(ends, False)
    try:
        _load(m, ends, CYCLIC, False)
        table, column = WEIGHT_COLUMNS[ends]
        m.con._con.execute(f"UPDATE {table} SET {column} = -1.5 WHERE rowid = 1")
        rules_before = list(session_of(m).rules.registered)
        _define(m, node, road, ends, 0.0, lambda d, w: agg.min(d + w))
        base = session_of(m).rules.registered[-2]
        with pytest.raises(RuleError) as refused:
            _distances(m, node)
        message = str(refused.value)
        assert message.startswith(
            "Monotonicity violation: Tropical semiring requires non-negative weights (to guarantee adding an edge"
            f" never decreases path cost). Found negative value -1.5 in '{table}.{column}'."), message
        assert message.count("Monotonicity violation") == 1 and "taken back" in message
        # The recursive rule is taken back, the base rule kept: the next statements answer from it
        # and raise nothing again.
        assert session_of(m).rules.registered == rules_before + [base]
        assert _distances(m, node) == [(SOURCE, 0.0)]
        assert _distances(m, node) == [(SOURCE, 0.0)]
    finally:
        _close(m)


def _bound_weight(m, node, road):
    """The weight bound to a variable in the body, the head adding the variable."""
    p, q, r, x = node.ref(), node.ref(), road.ref(), Float.ref("x")
    return DatalogRule([q.dist(agg.min(p.dist + x))], m.where(r.src == p.id, r.dst == q.id, r.w == x))


def _weight_by_member_call(m, node, road):
    p, q, r, x = node.ref(), node.ref(), road.ref(), Float.ref("x")
    return DatalogRule([q.dist(agg.min(p.dist + x))], m.where(r.src == p.id, r.dst == q.id, r.w(x)))


def _weight_through_two_variables(m, node, road):
    p, q, r, x, y = node.ref(), node.ref(), road.ref(), Float.ref("x"), Float.ref("y")
    return DatalogRule([q.dist(agg.min(p.dist + y))],
                       m.where(r.src == p.id, r.dst == q.id, x == r.w, y == x * 2))


def _filter_on_a_float(m, node, road):
    # A Float compared with a literal filters the roads; it is not what the head adds.
    p, q, r = node.ref(), node.ref(), road.ref()
    return DatalogRule([q.dist(agg.min(p.dist + 1.0))], m.where(r.src == p.id, r.dst == q.id, r.w > -5))


def _grouped_by_an_integer_end(m, node, road):
    # An aggregate's grouping names the entities its values are gathered for.
    p, q, r = node.ref(), node.ref(), road.ref()
    return DatalogRule([q.dist(agg.min(p.dist + r.w).per(r.dst))], m.where(r.src == p.id, r.dst == q.id))


def _weight_bound_in_the_aggregates_filter(m, node, road):
    p, q, r, x = node.ref(), node.ref(), road.ref(), Float.ref("x")
    return DatalogRule([q.dist(agg.min(p.dist + x).where(r.w == x))], m.where(r.src == p.id, r.dst == q.id))


def _new_entity_identified_by_an_integer(m, node, road):
    # A new entity's identity fields name it; its other fields are values.
    hop = m.Concept("Hop", identify_by={"start": Integer})
    m.Property(f"{hop} has {Float:cost}")
    r = road.ref()
    return DatalogRule([hop.new(start=r.src, cost=r.w * 2)], m.where(r.dst > -5))


@pytest.mark.parametrize("build, values", [
    (_grouped_by_an_integer_end, ["w"]),
    (_weight_bound_in_the_aggregates_filter, ["w"]),
    (_new_entity_identified_by_an_integer, ["w"]),
    (_bound_weight, ["w"]),
    (_weight_by_member_call, ["w"]),
    (_weight_through_two_variables, ["w"]),
    (_filter_on_a_float, []),
])
def test_a_weight_reaching_the_head_through_variables_is_still_read(build, values):
    m, node, road = _model("integer", False)
    try:
        rule = build(m, node, road)
        assert sorted(c for _t, c in _value_columns(m, rule)) == values
    finally:
        _close(m)


def _view_graph(ids, body):
    """The shape the engine keeps as a view: edges in the join table of Node.edge that the Edge
    concept also holds the weights of; TROPICAL set on `dist`. `body` gives the recursive rule's
    conditions beside `p.edge(q)`."""
    from morvik_duckdb import JoinTable

    m = Model("weights_beside_integer_ids_view")
    m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Float:dist}")
    edge = m.Concept("Edge", table_name="edges", identify_by={"src": node, "dst": node})
    m.Property(f"{edge} has {Float:w}")
    m.Relationship(f"{node} links {node:edge}", mapped_to=JoinTable("edges", "src", "dst"))
    m.con._con.executemany("INSERT INTO node (id) VALUES (?)", [(i,) for i in ids])
    dist = node.properties["dist"]
    getattr(dist, "prop_obj", dist).semiring = TROPICAL
    n, p, q, e = node.ref(), node.ref(), node.ref(), edge.ref()
    m.where(n.id == ids[1]).define(n.dist(0.0))
    m.where(p.edge(q), e.src == p, e.dst == q, *body(p, q, e)).define(q.dist(p.dist + e.w))
    return m, node, getattr(dist, "prop_obj", dist)


def _view_answers(m, node, ids, rows, kept):
    graph = nx.DiGraph()
    graph.add_weighted_edges_from([(s, d, w) for s, d, w in rows if kept(s, d)])
    graph.add_node(ids[1])
    return sorted(nx.single_source_dijkstra_path_length(graph, ids[1]).items())


VIEW_IDS = {"negative-ids": NODES, "positive-ids": [i + 10 for i in NODES]}


@pytest.mark.parametrize("ids", list(VIEW_IDS.values()), ids=list(VIEW_IDS))
def test_shortest_paths_over_integer_ids_keep_their_view(ids):
    m, node, dist = _view_graph(ids, lambda p, q, e: ())
    try:
        shift = ids[0] - NODES[0]
        rows = [(s + shift, d + shift, w) for s, d, w in CYCLIC]
        assert dist in get_fivm_eligible_relations(m)
        m.con._con.executemany("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", rows)
        expected = _view_answers(m, node, ids, rows, lambda s, d: True)
        assert _distances(m, node) == _approx(expected)
        view = "SELECT count(*) FROM vesk_fivm_view('__fivm__node__dist')"
        assert m.con._con.execute(view).fetchone()[0] == len(expected)
        # A write reaches the view: a cheaper way round.
        m.con.execute("UPDATE edges SET w = 0.5 WHERE src = ? AND dst = ?", [ids[1], ids[3]])
        rows = [(s, d, 0.5 if (s, d) == (ids[1], ids[3]) else w) for s, d, w in rows]
        assert _distances(m, node) == _approx(_view_answers(m, node, ids, rows, lambda s, d: True))
    finally:
        _close(m)


@pytest.mark.parametrize("body, kept", [
    # The view holds the link and the weight alone: a condition on a number besides them keeps the
    # rule with the engine's evaluation, which honours it.
    (lambda p, q, e: (q.id != 3,), lambda s, d: d != 3),
    (lambda p, q, e: (p.id != 0,), lambda s, d: s != 0),
], ids=["target-id-filtered", "source-id-filtered"])
def test_a_condition_on_an_integer_id_the_view_would_not_hold_is_honoured(body, kept):
    m, node, dist = _view_graph(NODES, body)
    try:
        assert dist not in get_fivm_eligible_relations(m)
        m.con._con.executemany("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", CYCLIC)
        assert _distances(m, node) == _approx(_view_answers(m, node, NODES, CYCLIC, kept))
    finally:
        _close(m)
