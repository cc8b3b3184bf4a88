"""The graph road of Datalog evaluation: a closure or least path values over one edge relation,
computed on the graph in the engine. Its rows must be exactly those of the round-by-round
evaluation (the setting vesk_datalog_graph_road off), of networkx and of hand-written SQL, on small
graphs with cycles; shapes and data outside its terms stay on the rounds.

Which road ran is seen through the round bound: the graph road has no rounds, so on data that needs
several it succeeds with a bound of one round, where the rounds stop with "within 1 rounds"."""

import datetime
import decimal
import random
import uuid

import duckdb
import networkx as nx
import pytest

from test_datalog_engine_evaluation import (  # noqa: F401 - graph is a fixture
    BOOLEAN,
    CLOSURE_SQL,
    COUNTING,
    EDGES,
    NODES,
    TC_BASE,
    TC_SQUARE,
    TC_STEP,
    TC_TRAVERSAL,
    TROPICAL,
    VITERBI,
    body,
    call,
    col,
    const,
    edge,
    evaluate,
    fixpoint_oracle,
    graph,
    link,
    load_edges,
    op,
    prim,
    register,
    ring_rules,
    rows,
    rule,
    semiring,
    set_value,
    var,
)

# reach(a, c) :- edge(a, b), reach(b, c): the closure grown at the front.
TC_LEFT = rule(
    "tc_left",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], edge("a", "b"), link("reach", "b", "c")),
)
# The step along light edges only (w < 3); the base rows are every edge.
TC_LIGHT = rule(
    "tc_light",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], link("reach", "a", "b"), edge("b", "c"), op("<", prim("w"), const(3))),
)
TROPICAL_NO_ZERO = semiring("tropical", "MIN", "+", "", "1")

DIST = "SELECT id, dist FROM node WHERE dist IS NOT NULL ORDER BY id"


def random_edges(seed, count=22, weights=(0.0, 0.5, 1.0, 2.5, 4.0)):
    """A graph over NODES with cycles: random edges, weights drawn from `weights`."""
    rng = random.Random(seed)
    edges = {}
    while len(edges) < count:
        a, b = rng.choice(NODES), rng.choice(NODES)
        edges[(a, b)] = rng.choice(weights)
    return [(a, b, w) for (a, b), w in sorted(edges.items())]


def closure_of(edges, steps=None):
    """(a, b) for every edge a -> b, extended along the edges `steps` (default: all)."""
    g = nx.DiGraph([(a, b) for a, b, _ in (edges if steps is None else steps)])
    out = set()
    for a, b, _ in edges:
        out.add((a, b))
        if b in g:
            out.update((a, c) for c in nx.descendants(g, b))
    return sorted(out)


def on_both_roads(con, sql, max_iterations=None):
    """The rows of `sql` after an evaluation on the graph road and after one round by round."""
    evaluate(con, max_iterations)
    graph_rows = rows(con, sql)
    con.execute("SET vesk_datalog_graph_road = false")
    try:
        evaluate(con, max_iterations)
    finally:
        con.execute("RESET vesk_datalog_graph_road")
    return graph_rows, rows(con, sql)


def takes_graph_road(con):
    try:
        evaluate(con, max_iterations=1)
    except duckdb.Error as error:
        assert "within 1 rounds" in str(error)
        return False
    return True


# ---------------------------------------------------------------------------------------------
# Closure


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("step", [TC_STEP, TC_LEFT], ids=["extended at the end", "extended at the front"])
def test_closure_on_the_graph_road(graph, step, seed):
    edges = random_edges(seed)
    load_edges(graph, edges)
    register(graph, TC_BASE, step)
    assert takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, "SELECT * FROM reach")
    assert on_graph == by_rounds == closure_of(edges) == rows(graph, CLOSURE_SQL)


# The base rule derives every edge: a heavy edge (w >= 3) only.
TC_HEAVY_BASE = rule(
    "tc_heavy_base", link("reach", "a", "b"), body([var("a"), var("b")], edge("a", "b"), op(">=", prim("w"), const(3)))
)
# Duplicate edges, a self-loop, NULL ends and ends that are no node (the rules read nodes only).
ROUGH_EDGES = [(1, 2, 1.0), (1, 2, 1.0), (2, 3, 4.0), (3, 3, 1.0), (3, 1, 0.5), (None, 2, 1.0), (4, None, 1.0),
               (5, 99, 1.0), (99, 6, 1.0), (6, 7, 4.0), (7, 6, 1.0), (4, 5, 1.0), (8, 4, 3.0)]


@pytest.mark.parametrize(
    "base, step, base_edges, step_edges",
    [
        (TC_BASE, TC_STEP, lambda w: True, lambda w: True),
        (TC_BASE, TC_LEFT, lambda w: True, lambda w: True),
        (TC_BASE, TC_LIGHT, lambda w: True, lambda w: w < 3),
        (TC_HEAVY_BASE, TC_STEP, lambda w: w >= 3, lambda w: True),
    ],
    ids=["base is the edges", "base is the edges, grown at the front", "lighter step", "heavier base"],
)
def test_closure_over_rough_edges(graph, base, step, base_edges, step_edges):
    load_edges(graph, ROUGH_EDGES)
    register(graph, base, step)
    assert takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, "SELECT * FROM reach")
    clean = [(a, b, w) for a, b, w in ROUGH_EDGES if a in NODES and b in NODES]
    expected = closure_of([e for e in clean if base_edges(e[2])], [e for e in clean if step_edges(e[2])])
    assert on_graph == by_rounds == expected


# The closure along the plain link `edge(a, b)` (its weight unread): the walk reads the bridge's rows
# and looks their ends up among the nodes' keys instead of joining the node table twice.
TC_LINK_BASE = rule("tc_link_base", link("reach", "a", "b"), body([var("a"), var("b")], link("edge", "a", "b")))
TC_LINK_STEP = rule(
    "tc_link_step",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], link("reach", "a", "b"), link("edge", "b", "c")),
)
TC_LINK_LEFT = rule(
    "tc_link_left",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], link("edge", "a", "b"), link("reach", "b", "c")),
)


@pytest.mark.parametrize("ends", ["BIGINT", "INTEGER"], ids=["bridge rows read", "ends of another type: joined"])
@pytest.mark.parametrize("step", [TC_LINK_STEP, TC_LINK_LEFT], ids=["extended at the end", "extended at the front"])
def test_closure_along_a_plain_link_over_rough_edges(graph, step, ends):
    graph.execute(f"ALTER TABLE edge ALTER COLUMN src TYPE {ends}")
    graph.execute(f"ALTER TABLE edge ALTER COLUMN dst TYPE {ends}")
    graph.execute("DELETE FROM node WHERE id = 8")  # an edge into a key that is no longer a node
    edges = ROUGH_EDGES + [(4, 8, 1.0), (8, 1, 1.0)]
    load_edges(graph, edges)
    register(graph, TC_LINK_BASE, step)
    assert takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, "SELECT * FROM reach")
    clean = [(a, b, w) for a, b, w in edges if a in NODES and b in NODES and 8 not in (a, b)]
    assert on_graph == by_rounds == closure_of(clean)


def test_closure_step_along_a_filtered_edge_relation(graph):
    edges = random_edges(4)
    load_edges(graph, edges)
    register(graph, TC_BASE, TC_LIGHT)
    assert takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, "SELECT * FROM reach")
    assert on_graph == by_rounds == closure_of(edges, [e for e in edges if e[2] < 3])


def test_closure_recomputed_on_the_graph_road_drops_stale_rows(graph):
    register(graph, TC_BASE, TC_STEP)
    evaluate(graph)
    graph.execute("INSERT INTO reach VALUES (8, 8)")
    load_edges(graph, [(1, 2, 1.0), (2, 1, 1.0)])
    assert takes_graph_road(graph)
    assert rows(graph, "SELECT * FROM reach") == [(1, 1), (1, 2), (2, 1), (2, 2)]


@pytest.mark.parametrize("graph_road", [True, False], ids=["graph road", "rounds"])
@pytest.mark.parametrize("stale", [[], [(8, 8), (1, 9), (None, 2)]], ids=["empty bridge", "stale rows"])
def test_an_evaluation_empties_the_bridge_only_where_it_holds_rows(graph, graph_road, stale):
    """The evaluation counts the rows of the bridges it writes with its marks: one that holds none
    takes no DELETE, one that holds some (rows of the user's, or of an evaluation before) loses them."""
    register(graph, TC_BASE, TC_STEP)
    if stale:
        graph.executemany("INSERT INTO reach VALUES (?, ?)", [list(pair) for pair in stale])
    graph.execute(f"SET vesk_datalog_graph_road = {str(graph_road).lower()}")
    for turn in range(2):
        graph.execute("CALL enable_logging('QueryLog')")
        try:
            evaluate(graph)
        finally:
            graph.execute("CALL disable_logging()")
        deletes = graph.execute("SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' "
                                "AND message ILIKE 'DELETE FROM \"reach\"%'").fetchone()[0]
        graph.execute("CALL truncate_duckdb_logs()")
        assert rows(graph, "SELECT * FROM reach") == sorted(closure_of(EDGES))
        # The second evaluation finds the first one's rows.
        assert deletes == (1 if stale or turn else 0)


def reach_defined_as(graph, definition, extra, nodes):
    """The graph's nodes up to `nodes` and the derived relation's table made as `definition`."""
    graph.execute(f"INSERT INTO node (id) SELECT i FROM range(9, {nodes}) t(i)")
    graph.execute("DROP TABLE reach")
    graph.execute(f"CREATE TABLE reach ({definition})")
    if extra:
        graph.execute(extra)


KEYED_ON_ENDS = "src BIGINT, dst BIGINT, PRIMARY KEY (src, dst)"


UNKEYED_NOT_NULL = "src BIGINT NOT NULL, dst BIGINT NOT NULL"


@pytest.mark.parametrize(
    "definition, extra, plain",
    [
        (KEYED_ON_ENDS, "", True),
        (UNKEYED_NOT_NULL, "", True),
        (KEYED_ON_ENDS, "CREATE INDEX reach_dst ON reach (dst)", False),
        (UNKEYED_NOT_NULL, "CREATE INDEX reach_dst ON reach (dst)", False),
        ("src BIGINT DEFAULT 0, dst BIGINT, PRIMARY KEY (src, dst)", "", False),
        (KEYED_ON_ENDS, "COMMENT ON TABLE reach IS 'pairs'", False),
        (KEYED_ON_ENDS, "COMMENT ON COLUMN reach.dst IS 'the end'", False),
        ("src BIGINT, dst BIGINT NOT NULL, PRIMARY KEY (dst, src)", "", False),
        ("src BIGINT, dst BIGINT, UNIQUE (src, dst), CHECK (src > 0)", "", False),
        ("src BIGINT, dst BIGINT", "", False),
        ("src BIGINT NOT NULL, dst BIGINT", "", False),
        (KEYED_ON_ENDS, "CREATE TABLE pointing (a BIGINT, b BIGINT, FOREIGN KEY (a, b) REFERENCES reach (src, dst))",
         False),
        ("src BIGINT NOT NULL, dst BIGINT NOT NULL, CHECK (src > 0)", "", False),
    ],
    ids=["key on both ends", "not null ends, no key", "and an index", "not null ends and an index", "and a default", "and a comment",
         "and a column comment", "key the other way", "unique and check", "no key", "one end nullable",
         "a foreign key pointing at it", "not null ends and a check"],
)
def test_a_stored_closure_keeps_its_table_definition_unless_plain(graph, definition, extra, plain):
    # A closure of more than 5,000 rows. A plain bridge (its columns, NOT NULL ends, at most a key
    # over them) is made anew without a key, its ends NOT NULL; any other keeps its definition.
    reach_defined_as(graph, definition, extra, nodes=260)
    described = (
        "SELECT (SELECT list(coalesce(comment, '') ORDER BY column_name) FROM duckdb_columns() WHERE table_name = 'reach'), "
        "(SELECT list(sql ORDER BY sql) FROM duckdb_indexes() WHERE table_name = 'reach'), "
        "(SELECT list(constraint_text ORDER BY constraint_text) FROM duckdb_constraints() WHERE table_name = 'reach')"
    )
    with_table = "SELECT (SELECT list(sql || coalesce(comment, '') ORDER BY sql) FROM duckdb_tables() WHERE table_name = 'reach')"
    before = graph.execute(described).fetchall()
    table_before = graph.execute(with_table).fetchall()
    oid = "SELECT table_oid FROM duckdb_tables() WHERE table_name = 'reach'"
    made_at_first = graph.execute(oid).fetchall()
    register(graph, TC_BASE, TC_STEP)
    for seed in (1, 2):
        edges = random_edges(seed) + [(i, i + 1, 1.0) for i in range(8, 259 if seed == 1 else 200)]
        load_edges(graph, edges)
        evaluate(graph)
        assert rows(graph, "SELECT * FROM reach") == closure_of(edges)
        assert graph.execute(oid).fetchall() != made_at_first or not plain
        if not plain:
            assert graph.execute(described).fetchall() == before
            assert graph.execute(with_table).fetchall() == table_before
    assert len(rows(graph, "SELECT * FROM reach")) > 15_000
    constraints = graph.execute(
        "SELECT constraint_type, constraint_column_names FROM duckdb_constraints() WHERE table_name = 'reach' "
        "ORDER BY ALL").fetchall()
    if plain:
        assert constraints == [("NOT NULL", ["dst"]), ("NOT NULL", ["src"])]
        with pytest.raises(duckdb.ConstraintException):
            graph.execute("INSERT INTO reach VALUES (1, NULL)")
    elif "KEY" in definition or "UNIQUE" in definition:
        with pytest.raises(duckdb.ConstraintException):
            graph.execute("INSERT INTO reach SELECT * FROM reach LIMIT 1")


@pytest.mark.parametrize("size", [22, 3_000], ids=["a few pairs", "thousands of pairs"])
@pytest.mark.parametrize(
    "definition, extra",
    [
        (KEYED_ON_ENDS, ""),
        (UNKEYED_NOT_NULL, ""),
        ("note VARCHAR DEFAULT 'derived', dst BIGINT, src BIGINT, PRIMARY KEY (src, dst)", ""),
        (KEYED_ON_ENDS, "CREATE INDEX reach_dst ON reach (dst)"),
        ("src BIGINT, dst BIGINT", ""),
    ],
    ids=["key on both ends", "not null ends", "more columns, ends swapped", "and an index", "no constraint"],
)
def test_a_stored_closure_fills_its_bridge_as_it_is_defined(graph, definition, extra, size):
    # The walk's pairs go straight into the bridge, each end into its own column, other columns at
    # their defaults; a plain bridge is made anew only from 5,000 pairs on (the larger closures
    # above), so the definition stays.
    reach_defined_as(graph, definition, extra, nodes=100)
    graph.execute("INSERT INTO reach (src, dst) VALUES (50, 60), (60, 50)")
    constraints = "SELECT constraint_text FROM duckdb_constraints() WHERE table_name = 'reach' ORDER BY ALL"
    before = graph.execute(constraints).fetchall()
    register(graph, TC_BASE, TC_STEP)
    rng = random.Random(size)
    nodes = range(1, 100) if size > 100 else NODES
    edges = sorted({(rng.choice(nodes), rng.choice(nodes), 1.0) for _ in range(size // 20 if size > 100 else size)})
    load_edges(graph, edges)
    assert takes_graph_road(graph)
    assert rows(graph, "SELECT src, dst FROM reach") == closure_of(edges)
    assert rows(graph, "SELECT src, dst FROM reach") == rows(graph, CLOSURE_SQL)
    if "note" in definition:
        assert rows(graph, "SELECT DISTINCT note FROM reach") == [("derived",)]
    assert graph.execute(constraints).fetchall() == before


def test_derived_pairs_a_constraint_refuses_leave_the_stored_rows_as_they_were(graph):
    graph.execute("DROP TABLE reach")
    graph.execute("CREATE TABLE reach (src BIGINT, dst BIGINT, PRIMARY KEY (src, dst), CHECK (src <> dst))")
    graph.execute("INSERT INTO reach VALUES (7, 8)")
    register(graph, TC_BASE, TC_STEP)
    load_edges(graph, [(1, 2, 1.0), (2, 1, 1.0)])  # a cycle: (1, 1) is derived
    with pytest.raises(duckdb.Error, match="(?i)constraint"):
        evaluate(graph)
    assert rows(graph, "SELECT * FROM reach") == [(7, 8)]
    load_edges(graph, [(1, 2, 1.0), (2, 3, 1.0)])
    evaluate(graph)
    assert rows(graph, "SELECT * FROM reach") == [(1, 2), (1, 3), (2, 3)]


# ---------------------------------------------------------------------------------------------
# Least path values


def dist_rules(ring, step_value, sources=((1, "0"),)):
    starts = [
        rule(f"start_{n}", set_value("dist", "n", const(value)), body([var("n")], op("=", col("id", "n"), const(n))),
             ring)
        for n, value in sources
    ]
    step = rule("step", set_value("dist", "b", step_value), body([var("a"), var("b")], edge("a", "b")), ring)
    return [*starts, step]


@pytest.mark.parametrize("seed", [5, 6, 7])
@pytest.mark.parametrize(
    "ring, step_value, sources, weight",
    [
        (TROPICAL, op("+", col("dist", "a"), prim("w")), ((1, "0"),), lambda w: w),
        (TROPICAL, op("+", prim("w"), col("dist", "a")), ((1, "0"),), lambda w: w),
        (TROPICAL, op("+", col("dist", "a"), op("*", prim("w"), const(2))), ((1, "0"),), lambda w: w * 2),
        (TROPICAL_NO_ZERO, op("+", col("dist", "a"), prim("w")), ((1, "0"), (5, "-1.5")), lambda w: w),
    ],
    ids=["value + w", "w + value", "value + 2w", "two sources, no zero"],
)
def test_least_path_values_on_the_graph_road(graph, ring, step_value, sources, weight, seed):
    edges = random_edges(seed)
    load_edges(graph, edges)
    register(graph, *dist_rules(ring, step_value, sources))
    assert takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, DIST)
    assert on_graph == by_rounds
    start = {n: float(value) for n, value in sources}
    expected = fixpoint_oracle(edges, start, min, lambda v, w: v + weight(w))
    assert dict(on_graph) == pytest.approx(expected)
    if len(sources) == 1:
        g = nx.DiGraph()
        g.add_weighted_edges_from((a, b, weight(w)) for a, b, w in edges)
        assert dict(on_graph) == pytest.approx(nx.single_source_dijkstra_path_length(g, 1) if 1 in g else {1: 0.0})


@pytest.mark.parametrize("ring", [TROPICAL, TROPICAL_NO_ZERO], ids=["zero +inf", "no zero"])
def test_a_value_overflowing_to_infinity_is_the_zero_on_both_roads(graph, ring):
    load_edges(graph, [(1, 2, 1e308), (2, 3, 1e308), (3, 4, 1.0), (1, 5, 1.0)])
    register(graph, *dist_rules(ring, op("+", col("dist", "a"), prim("w"))))
    on_graph, by_rounds = on_both_roads(graph, DIST)
    assert on_graph == by_rounds
    finite = [(1, 0.0), (2, 1e308), (5, 1.0)]
    assert on_graph == (finite if ring == TROPICAL else sorted(finite + [(3, float("inf")), (4, float("inf"))]))


def statements_of(con, action):
    """The statements DuckDB ran, on every connection, while `action` ran on `con`."""
    con.execute("CALL enable_logging('QueryLog')")
    try:
        action()
    finally:
        con.execute("CALL disable_logging()")
    texts = [" ".join(t.split()) for (t,) in con.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
    con.execute("CALL truncate_duckdb_logs()")
    return [t for t in texts if "_logging" not in t]


@pytest.mark.parametrize(
    "sources, on_graph_road",
    [
        (((1, "1"), (5, "2")), True),
        (((1, "0.1"), (5, "1.25e-3")), True),
        (((1, "0"), (1, "-1"), (5, "3")), True),
        (((99, "0"),), True),
        (((1, "0"), (5, "nan")), False),
    ],
    ids=["integer values", "decimal values", "two values of one node", "a source that is no node", "a NaN value"],
)
def test_base_values_are_read_as_the_work_rows_would_hold_them(graph, sources, on_graph_road):
    """The walk reads the base rules' values without storing them first: cast to DOUBLE as a store
    into the value column casts them, one least value per node, and a NaN still sends the
    evaluation to the rounds, which start from the base values."""
    edges = random_edges(3)
    load_edges(graph, edges)
    register(graph, *dist_rules(TROPICAL, op("+", col("dist", "a"), prim("w")), sources))
    assert takes_graph_road(graph) == on_graph_road
    texts = statements_of(graph, lambda: evaluate(graph))
    on_graph = rows(graph, DIST)
    graph.execute("SET vesk_datalog_graph_road = false")
    try:
        evaluate(graph)
    finally:
        graph.execute("RESET vesk_datalog_graph_road")
    assert on_graph == rows(graph, DIST)
    stored_first = [t for t in texts if t.startswith('INSERT INTO "__vesk_dl_f') and " SELECT " in t]
    assert bool(stored_first) == (not on_graph_road), texts
    if on_graph_road:
        start = {}
        for n, value in sources:
            if n in NODES:
                start[n] = min(start.get(n, float("inf")), float(value))
        assert dict(on_graph) == pytest.approx(fixpoint_oracle(edges, start, min, lambda v, w: v + w))


def register_roads_from(con, source):
    """Node(id, dist) and Road(id, src, dst, w) over the tables node and road, and the rules
    dist(n) = 0 where n.id = `source` (a constant), dist(q) = min(dist(p) + r.w) over roads r: p -> q."""
    for fn, *args in [("vesk_register_concept", "Node", "node", "id", ""),
                      ("vesk_register_concept", "Road", "road", "id", ""),
                      ("vesk_register_property", "Node", "dist", "dist"),
                      ("vesk_register_property", "Road", "w", "w"),
                      ("vesk_register_relationship", "Road", "src", "Node", "FK:src_id"),
                      ("vesk_register_relationship", "Road", "dst", "Node", "FK:dst_id")]:
        con.execute(f"SELECT {fn}({', '.join('?' * len(args))})", args).fetchall()
    register(
        con,
        rule("d0", set_value("dist", "N1", const("0.0")), body([var("N1")], op("=", col("id", "N1"), source)),
             TROPICAL),
        rule("d1", set_value("dist", "N3", op("+", col("dist", "N2"), col("w", "R4"))),
             body([var("R4", "Road"), var("N2"), var("N3")], op("=", col("src", "R4"), var("N2")),
                  op("=", col("dst", "R4"), var("N3"))),
             TROPICAL),
    )


@pytest.mark.parametrize("key_type, weight_type", [("BIGINT", "DOUBLE"), ("INTEGER", "DECIMAL(6, 2)")])
def test_least_path_values_over_a_relation_stored_as_foreign_keys(con, key_type, weight_type):
    """The shape the library writes for dist(q) = min(dist(p) + r.w) over roads r: p -> q."""
    con.execute(f"CREATE TABLE node (id {key_type} PRIMARY KEY, dist DOUBLE)")
    con.execute(f"CREATE TABLE road (id BIGINT PRIMARY KEY, src_id {key_type}, dst_id {key_type}, w {weight_type})")
    edges = random_edges(8)
    con.executemany("INSERT INTO node (id) VALUES (?)", [[n] for n in NODES])
    con.executemany("INSERT INTO road VALUES (?, ?, ?, ?)", [[i, *e] for i, e in enumerate(edges)])
    register_roads_from(con, const(1))
    assert takes_graph_road(con)
    on_graph, by_rounds = on_both_roads(con, DIST)
    assert on_graph == by_rounds
    assert dict(on_graph) == pytest.approx(fixpoint_oracle(edges, {1: 0.0}, min, lambda v, w: v + w))


# ---------------------------------------------------------------------------------------------
# What stays on the rounds


# reach(a, c) :- reach(a, b), edge(b, c) with a filter on a: a is not free, the step is no walk.
TC_BOUND_SOURCE = rule(
    "tc_bound",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], link("reach", "a", "b"), edge("b", "c"), op("<", col("id", "a"), const(5))),
)
# The source tested against another variable: no filter on the source alone.
TC_SOURCE_AGAINST_STEP = rule(
    "tc_against",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], link("reach", "a", "b"), edge("b", "c"), op("<", col("id", "a"), col("id", "c"))),
)
# Pinned to one source, the closure grown at the front instead.
TC_LEFT_PINNED = rule(
    "tc_left_pinned",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], edge("a", "b"), link("reach", "b", "c"), op("=", col("id", "c"), const(3))),
)


@pytest.mark.parametrize(
    "rules, table",
    [
        ((TC_BASE, TC_SQUARE), "reach"),
        ((TC_BASE, TC_TRAVERSAL), "reach"),
        ((TC_BASE, TC_SOURCE_AGAINST_STEP), "reach"),
        ((TC_BASE, TC_STEP, TC_LEFT), "reach"),  # steps at both ends
        (ring_rules("best", VITERBI, const(1.0), op("*", col("best", "a"), op("/", prim("w"), const(10)))), "node"),
        # dist read in the body as well as in the value
        ((rule("d0", set_value("dist", "n", const(0)), body([var("n")], op("=", col("id", "n"), const(1))), TROPICAL),
          rule("d1", set_value("dist", "b", op("+", col("dist", "a"), prim("w"))),
               body([var("a"), var("b")], edge("a", "b"), op("<", col("dist", "a"), const(6))), TROPICAL)), "node"),
        # the value a sum of the read and an aggregate
        (ring_rules("dist", TROPICAL, const(0), op("+", col("dist", "a"), call("abs", prim("w")))), "node"),
    ],
    ids=["non-linear", "traversal", "source against the step", "both ends", "MAX", "value read in the body",
         "function"],
)
def test_shapes_outside_the_graph_road_stay_on_the_rounds(graph, rules, table):
    register(graph, *rules)
    assert not takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, f"SELECT * FROM {table}")
    assert on_graph == by_rounds


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize(
    "step, extends",
    [(TC_BOUND_SOURCE, lambda a, b: a < 5), (TC_LEFT_PINNED, lambda a, b: b == 3)],
    ids=["source pinned, extended at the end", "target pinned, extended at the front"],
)
def test_an_end_pinned_by_a_filter_takes_the_graph_road(graph, step, extends, seed):
    edges = random_edges(seed)
    load_edges(graph, edges)
    register(graph, TC_BASE, step)
    assert takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, "SELECT * FROM reach")
    extended = {(a, b) for a, b in closure_of(edges) if extends(a, b)}
    assert on_graph == by_rounds == sorted(extended | {(a, b) for a, b, _ in edges})


def picked_sources(con, keys):
    """A concept Pick over pick(id VARCHAR) holding `keys` as text: sources named by a set of keys."""
    con.execute("CREATE TABLE pick (id VARCHAR PRIMARY KEY)")
    con.executemany("INSERT INTO pick VALUES (?)", [[str(k)] for k in keys])
    con.execute("SELECT vesk_register_concept('Pick', 'pick', 'id', '')").fetchall()


def tied_to_pick(alias):
    return op("=", col("id", "m"), col("id", alias))


# The base and the step restricted to the sources a set of keys names, through a variable m of
# another concept that only that filter uses (the shape a pinned query's evaluation gets).
TC_BASE_PICKED = rule("tc_base_picked", link("reach", "a", "b"),
                      body([var("a"), var("b"), var("m", "Pick")], edge("a", "b"), tied_to_pick("a")))
TC_STEP_PICKED = rule("tc_step_picked", link("reach", "a", "c"),
                      body([var("a"), var("b"), var("c"), var("m", "Pick")], link("reach", "a", "b"), edge("b", "c"),
                           tied_to_pick("a")))
# m tied to the step's end as well: the filter is no longer on the source alone.
TC_STEP_PICK_ON_BOTH = rule("tc_step_pick_both", link("reach", "a", "c"),
                            body([var("a"), var("b"), var("c"), var("m", "Pick")], link("reach", "a", "b"),
                                 edge("b", "c"), tied_to_pick("a"), tied_to_pick("c")))


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize(
    "rules, on_graph_road",
    [((TC_BASE_PICKED, TC_STEP_PICKED), True), ((TC_BASE, TC_STEP_PICKED), True),
     ((TC_BASE_PICKED, TC_STEP_PICK_ON_BOTH), False)],
    ids=["base and step picked", "step picked", "pick tied to the step's end"],
)
def test_sources_picked_through_a_variable_of_another_concept(graph, rules, on_graph_road, seed):
    edges = random_edges(seed)
    load_edges(graph, edges)
    picked = {1, 5}
    picked_sources(graph, picked)
    register(graph, *rules)
    assert takes_graph_road(graph) == on_graph_road
    on_graph, by_rounds = on_both_roads(graph, "SELECT * FROM reach")
    assert on_graph == by_rounds
    base = {(a, b) for a, b, _ in edges if rules[0] is TC_BASE or a in picked}
    if on_graph_road:
        assert on_graph == sorted(base | {(a, b) for a, b in closure_of(edges) if a in picked})


def pinned_closure(base_pin, step_pin, backward=False):
    """reach(a, b) :- edge(a, b), a.id = base_pin beside reach(a, c) :- reach(a, b), edge(b, c), a.id = step_pin;
    `backward`: the mirror image, the target pinned and the closure grown at the front."""
    def pin(key, alias):
        return op("=", col("id", alias), const(key))

    if backward:
        return (rule("tc_base_pin", link("reach", "a", "b"), body([var("a"), var("b")], edge("a", "b"), pin(base_pin, "b"))),
                rule("tc_step_pin", link("reach", "a", "c"),
                     body([var("a"), var("b"), var("c")], edge("a", "b"), link("reach", "b", "c"), pin(step_pin, "c"))))
    return (rule("tc_base_pin", link("reach", "a", "b"), body([var("a"), var("b")], edge("a", "b"), pin(base_pin, "a"))),
            rule("tc_step_pin", link("reach", "a", "c"),
                 body([var("a"), var("b"), var("c")], link("reach", "a", "b"), edge("b", "c"), pin(step_pin, "a"))))


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("backward", [False, True], ids=["source pinned", "target pinned"])
@pytest.mark.parametrize("base_pin, step_pin", [(1, 1), (5, 5), (1, 5), (5, 1)])
def test_a_base_filtered_as_the_step_is_read_from_the_edges(graph, seed, backward, base_pin, step_pin):
    """The same filter on the kept end in the base rule and the step (their variables named apart in
    the mirror image): the base rows are the edges from (or into) the filtered entities, read once
    with the step's edges (no base round); different filters keep the base round. The rows are exact
    either way."""
    edges = random_edges(seed)
    load_edges(graph, edges)
    register(graph, *pinned_closure(base_pin, step_pin, backward))
    graph.execute("CALL enable_logging('QueryLog')")
    assert takes_graph_road(graph)
    base_rounds = graph.execute(
        "SELECT count(*) FROM duckdb_logs WHERE message LIKE 'INSERT INTO \"__vesk_dl_%'").fetchone()[0]
    graph.execute("CALL disable_logging()")
    assert (base_rounds == 0) == (base_pin == step_pin)
    on_graph, by_rounds = on_both_roads(graph, "SELECT * FROM reach")
    kept = 1 if backward else 0
    expected = {(a, b) for a, b, _ in edges if (a, b)[kept] == base_pin}
    if base_pin == step_pin:
        expected |= {pair for pair in closure_of(edges) if pair[kept] == base_pin}
    assert on_graph == by_rounds == sorted(expected)


def chain(con, links):
    """Nodes 1 .. links + 1 joined by one edge each, in a chain."""
    con.execute(f"INSERT INTO node (id) SELECT range FROM range({max(NODES) + 1}, {links + 2})")
    con.execute("DELETE FROM edge")
    con.execute(f"INSERT INTO edge SELECT range, range + 1, 1.0 FROM range(1, {links + 1})")


@pytest.mark.parametrize("links", [12_000, 100_000])
@pytest.mark.parametrize("pinned_in", ["base", "step", "picked keys"])
def test_a_long_chain_pinned_at_its_start_converges_on_the_graph_road(graph, links, pinned_in):
    """One source's closure along a chain longer than any round bound: no rounds, so no bound."""
    chain(graph, links)
    pinned = op("=", col("id", "a"), const(1))
    if pinned_in == "picked keys":
        picked_sources(graph, [1])
        register(graph, TC_BASE_PICKED, TC_STEP_PICKED)
        expected = links
    elif pinned_in == "base":
        base = rule("tc_base", link("reach", "a", "b"), body([var("a"), var("b")], edge("a", "b"), pinned))
        register(graph, base, TC_STEP)
        expected = links
    else:
        step = rule("tc_pinned", link("reach", "a", "c"),
                    body([var("a"), var("b"), var("c")], link("reach", "a", "b"), edge("b", "c"), pinned))
        register(graph, TC_BASE, step)
        expected = links + links - 1  # every edge, and node 1 to each node past its first edge
    assert takes_graph_road(graph)
    assert graph.execute("SELECT count(*), count(*) FILTER (WHERE src = 1), max(dst) FILTER (WHERE src = 1) "
                         "FROM reach").fetchone() == (expected, links, links + 1)


def test_the_rounds_stop_at_a_bound_only_when_one_is_given(graph):
    """Round by round, a chain that needs more rounds than a given bound is stopped there; without
    a bound the rounds run until the fixpoint (divergence is told apart by the rows derived)."""
    chain(graph, 150)
    pinned = op("=", col("id", "a"), const(1))
    base = rule("tc_base", link("reach", "a", "b"), body([var("a"), var("b")], edge("a", "b"), pinned))
    register(graph, base, TC_STEP)
    graph.execute("SET vesk_datalog_graph_road = false")
    with pytest.raises(duckdb.Error, match="did not reach a fixpoint within 100 rounds"):
        evaluate(graph, max_iterations=100)
    evaluate(graph)
    assert graph.execute("SELECT count(*), max(dst) FROM reach WHERE src = 1").fetchone() == (150, 151)


@pytest.mark.parametrize(
    "rules",
    [
        ring_rules("paths", COUNTING, const(1), col("paths", "a")),
        ring_rules("lit", BOOLEAN, const("True"), f"[3,%26,,{col('lit', 'a')}{op('>', prim('w'), const(1))}]"),
    ],
    ids=["SUM", "OR"],
)
def test_other_semirings_stay_on_the_rounds(graph, rules):
    load_edges(graph, [(1, 2, 1.0), (1, 3, 2.0), (2, 3, 3.0), (3, 4, 1.0), (2, 4, 0.5), (4, 5, 2.0)])
    register(graph, *rules)
    assert not takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, "SELECT id, paths, lit FROM node")
    assert on_graph == by_rounds


def test_mutual_recursion_stays_on_the_rounds(graph):
    register(
        graph,
        rule("odd_0", link("shortcut", "a", "b"), body([var("a"), var("b")], edge("a", "b"))),
        rule("odd_1", link("shortcut", "a", "c"),
             body([var("a"), var("b"), var("c")], link("unreach", "a", "b"), edge("b", "c"))),
        rule("even", link("unreach", "a", "c"),
             body([var("a"), var("b"), var("c")], link("shortcut", "a", "b"), edge("b", "c"))),
    )
    assert not takes_graph_road(graph)


@pytest.mark.parametrize(
    "edges",
    [
        [(1, 2, 1.0), (2, 3, -0.5), (3, 4, 2.0), (1, 4, 5.0)],  # a negative weight, no negative cycle
        [(1, 2, 1.0), (2, 3, -0.0), (3, 1, 2.0)],  # -0.0
    ],
    ids=["negative", "negative zero"],
)
def test_weights_outside_dijkstra_go_back_to_the_rounds(graph, edges):
    load_edges(graph, edges)
    register(graph, *dist_rules(TROPICAL, op("+", col("dist", "a"), prim("w"))))
    assert not takes_graph_road(graph)
    on_graph, by_rounds = on_both_roads(graph, DIST)
    assert on_graph == by_rounds
    assert dict(on_graph) == pytest.approx(fixpoint_oracle(edges, {1: 0.0}, min, lambda v, w: v + w))


def test_a_negative_cycle_still_ends_with_the_divergence_error(graph):
    load_edges(graph, [(1, 2, 1.0), (2, 3, -2.0), (3, 1, 0.5)])
    register(graph, *dist_rules(TROPICAL, op("+", col("dist", "a"), prim("w"))))
    with pytest.raises(duckdb.Error, match="did not reach a fixpoint"):
        evaluate(graph)
    assert rows(graph, "SELECT count(*) FROM node WHERE dist IS NOT NULL") == [(0,)]


@pytest.mark.parametrize(
    "key_type, keys, on_graph_road",
    [("VARCHAR", ["a", "b", "c"], True), ("INTEGER", [-3, 0, 7], True), ("SMALLINT", [1, 2, 3], True),
     ("DATE", [datetime.date(2024, 1, 31), datetime.date(1999, 12, 31), datetime.date(2024, 2, 1)], True),
     ("UUID", [uuid.UUID(int=1), uuid.UUID(int=2 ** 127), uuid.UUID(int=3)], True),
     ("DECIMAL(6,2)", [decimal.Decimal("1.50"), decimal.Decimal("-2.25"), decimal.Decimal("1.05")], True),
     ("HUGEINT", [2 ** 100, -(2 ** 100), 7], True), ("DOUBLE", [0.5, 1.25, -3.0], False)],
)
def test_closure_keys_of_other_types(con, key_type, keys, on_graph_road):
    """Integer keys of any width take the graph road, and come back in their own type; so do text
    keys and keys whose text casts back to the same value, walked by numbers given to their texts;
    others do not."""
    con.execute(f"CREATE TABLE city (name {key_type} PRIMARY KEY)")
    con.execute(f"CREATE TABLE road (src {key_type}, dst {key_type})")
    con.execute(f"CREATE TABLE reach (src {key_type}, dst {key_type})")
    con.executemany("INSERT INTO city VALUES (?)", [[k] for k in keys])
    a, b, c = keys
    con.executemany("INSERT INTO road VALUES (?, ?)", [[a, b], [b, c], [c, a]])
    for fn, *args in [("vesk_register_concept", "City", "city", "name", ""),
                      ("vesk_register_relationship", "City", "road", "City", "JT:road:src:dst"),
                      ("vesk_register_relationship", "City", "reach", "City", "JT:reach:src:dst")]:
        con.execute(f"SELECT {fn}({', '.join('?' * len(args))})", args).fetchall()
    register(
        con,
        rule("base", link("reach", "a", "b"), body([var("a", "City"), var("b", "City")], link("road", "a", "b"))),
        rule("step", link("reach", "a", "c"),
             body([var("a", "City"), var("b", "City"), var("c", "City")], link("reach", "a", "b"),
                  link("road", "b", "c"))),
    )
    assert takes_graph_road(con) == on_graph_road
    on_graph, by_rounds = on_both_roads(con, "SELECT * FROM reach")
    assert on_graph == by_rounds == sorted((x, y) for x in keys for y in keys)
    assert rows(con, "SELECT DISTINCT typeof(src) FROM reach") == [(key_type,)]
