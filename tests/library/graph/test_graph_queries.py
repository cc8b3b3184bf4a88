"""Graph algorithm relationships in queries, computed by the engine: rows checked against
hand-written SQL over the same tables."""

import pytest

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph

EDGES = [("a", "b", 1.0), ("b", "c", 2.0), ("a", "c", 5.0), ("c", "a", 1.0), ("a", "b", 4.0), ("d", "d", 1.0)]


def add_edges(model, graph, edges):
    src = graph.EdgeSrc.prop_obj.mapped_to
    dst = graph.EdgeDst.prop_obj.mapped_to
    start = model.con.execute("SELECT count(*) FROM edge").fetchone()[0]
    for i, (u, v, w) in enumerate(edges, start):
        model.con.execute("INSERT INTO edge (id, weight) VALUES (?, ?)", ["e%d" % i, w])
        model.con.execute(
            f'INSERT INTO "{src.table_name}" ("{src.source_key}", "{src.target_key}") VALUES (?, ?)', ["e%d" % i, u])
        model.con.execute(
            f'INSERT INTO "{dst.table_name}" ("{dst.source_key}", "{dst.target_key}") VALUES (?, ?)', ["e%d" % i, v])


@pytest.fixture
def graph():
    model = md.Model()
    g = Graph(model, directed=True, weighted=True)
    model.con.execute("INSERT INTO node (id) VALUES ('a'), ('b'), ('c'), ('d'), ('e')")
    add_edges(model, g, EDGES)
    yield model, g
    model.close()


def sql_rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


def df_rows(df):
    return sorted(tuple(row) for row in df.itertuples(index=False))


OUT_EDGES = """
    SELECT s.target_id AS u, d.target_id AS v, e.weight AS w FROM edge e
    JOIN rel_edge_src_node s ON s.source_id = e.id JOIN rel_edge_dst_node d ON d.source_id = e.id
"""


@pytest.mark.parametrize(
    "method, sql",
    [
        ("outdegree", f"SELECT n.id, count(x.u) FROM node n LEFT JOIN ({OUT_EDGES}) x ON x.u = n.id GROUP BY n.id"),
        ("indegree", f"SELECT n.id, count(x.v) FROM node n LEFT JOIN ({OUT_EDGES}) x ON x.v = n.id GROUP BY n.id"),
        (
            "weighted_outdegree",
            f"SELECT n.id, coalesce(sum(x.w), 0) FROM node n LEFT JOIN ({OUT_EDGES}) x ON x.u = n.id GROUP BY n.id",
        ),
        ("outneighbor", f"SELECT DISTINCT u, v FROM ({OUT_EDGES})"),
    ],
)
def test_to_df_rows_equal_hand_written_sql(graph, method, sql):
    model, g = graph
    df = getattr(g, method)().to_df()
    assert len(df.columns) == 2
    assert df_rows(df) == sql_rows(model, sql)


def test_a_call_in_where_binds_its_variables_and_filters_apply(graph):
    model, g = graph
    n = g.Node.ref("n")
    d = md.Integer.ref("d")
    df = model.select(n.id, d).where(g.outdegree()(n, d), d >= 2).to_df()
    expected = sql_rows(model, f"SELECT u, count(*) FROM ({OUT_EDGES}) GROUP BY u HAVING count(*) >= 2")
    assert df_rows(df) == expected


def test_distance_from_a_node_set_with_a_filter_on_the_source(graph):
    model, g = graph
    s, t = g.Node.ref("s"), g.Node.ref("t")
    d = md.Float.ref("d")
    h = g.Node.ref("h")
    df = model.select(s.id, t.id, d).where(g.distance(from_=h)(s, t, d), h.id == "a").to_df()
    # Dijkstra by hand on the fixture: a->b 1 (the lighter parallel edge), a->c via b 3.
    assert df_rows(df) == [("a", "a", 0.0), ("a", "b", 1.0), ("a", "c", 3.0)]
    # The same set as the bare concept, and the target end narrowed by a filter on the call's variable.
    df = model.select(s.id, t.id, d).where(g.distance(to=g.Node)(s, t, d), t.id == "a").to_df()
    assert df_rows(df) == [("a", "a", 0.0), ("b", "a", 3.0), ("c", "a", 1.0)]


def test_a_node_set_reference_outside_the_query_is_refused(graph):
    model, g = graph
    with pytest.raises(Exception, match="must also stand in the query"):
        g.distance(from_=g.Node.ref("hubs")).to_df()


def test_results_follow_edges_written_after_a_first_run(graph):
    model, g = graph
    before = g.reachable(from_=g._node_concept).to_df()
    assert ("d", "e") not in set(df_rows(before))
    add_edges(model, g, [("d", "e", 1.0)])
    after = g.reachable(from_=g._node_concept).to_df()
    assert ("d", "e") in set(df_rows(after))
    assert g.num_edges().to_dict() == [{"var_0": len(EDGES) + 1}]


def test_to_dict_and_inspect(graph, capsys):
    model, g = graph
    rel = g.is_acyclic()
    assert rel.inspect() is rel
    assert "False" in capsys.readouterr().out
    assert rel.to_dict() == [{"var_0": False}]
    empty = g.degree(of=g._node_concept)
    n, d = g.Node.ref("n"), md.Integer.ref("d")
    assert model.select(n.id, d).where(empty(n, d), d > 100).to_dict() == []


def test_aggregated_undirected_graph_over_the_same_edges(graph):
    model, g = graph
    merged = Graph(model, directed=False, weighted=True, aggregator="max")
    df = merged.weighted_degree().to_df()
    # Pairs merged by max: {a,b} 4, {b,c} 2, {a,c} 5, {d,d} 1 (a self-loop counts twice).
    assert df_rows(df) == [("a", 9.0), ("b", 6.0), ("c", 7.0), ("d", 2.0), ("e", 0.0)]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda g: g.pagerank(1.5), "damping_factor must lie between 0 and 1"),
        (lambda g: g.louvain(0), "max_levels must be at least 1"),
        (lambda g: g.distance(), "only for a node set"),
    ],
)
def test_engine_refusals_reach_the_caller(graph, make, message):
    _, g = graph
    with pytest.raises(Exception, match=message):
        make(g).to_df()


def test_centralities_in_a_query_with_their_parameters(graph):
    nx = pytest.importorskip("networkx")
    model, g = graph
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from("abcde")
    oracle.add_weighted_edges_from(EDGES)
    expected = nx.pagerank(oracle, alpha=0.7, tol=1e-9, weight="weight")
    got = dict(df_rows(g.pagerank(0.7, 1e-9, 500).to_df()))
    assert got == pytest.approx(expected, abs=1e-6)
    n, score = g.Node.ref("n"), md.Float.ref("s")
    rows = model.select(n.id).where(g.betweenness_centrality()(n, score), score > 0).to_df()
    assert df_rows(rows) == sorted((v,) for v, c in nx.betweenness_centrality(oracle, weight="weight").items() if c > 0)


def test_a_call_under_negation_is_refused_clearly(graph):
    model, g = graph
    n, m = g.Node.ref("n"), g.Node.ref("m")
    with pytest.raises(Exception, match="graph algorithm 'outneighbor'"):
        model.select(n.id).where(md.not_(g.outneighbor()(n, m))).to_df()
