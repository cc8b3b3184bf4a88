"""vesk_graph_algorithm: PageRank, eigenvector and betweenness centrality against networkx.

The graphs are those of test_graph_algorithms (isolated nodes, a self-loop, parallel edges), read
in every shape: directed or not, weighted or not, parallel edges kept or merged.
"""

import duckdb
import networkx as nx
import pytest
from test_graph_algorithms import SHAPE_IDS, SHAPES, GraphDb, as_map, generated_edges, oracle


@pytest.fixture(params=list(enumerate(SHAPES)), ids=SHAPE_IDS)
def case(request, con):
    seed, (directed, weighted, aggregator) = request.param
    nodes, edges = generated_edges(seed + 100, n=16, m=40)
    db = GraphDb(con, nodes, edges, directed, weighted, aggregator)
    return db, oracle(nodes, edges, directed, weighted, aggregator)


def summed(g):
    """A simple graph whose edge weights are the sums over the parallel edges of g."""
    h = nx.DiGraph() if g.is_directed() else nx.Graph()
    h.add_nodes_from(g.nodes)
    for u, v, w in g.edges(data="weight"):
        if h.has_edge(u, v):
            h[u][v]["weight"] += w
        else:
            h.add_edge(u, v, weight=w)
    return h


def assert_close(got, expected, tolerance):
    assert got.keys() == expected.keys()
    for node, value in expected.items():
        assert got[node] == pytest.approx(value, abs=tolerance), node


@pytest.mark.parametrize("damping", [0.85, 0.5, 0.99])
def test_pagerank_equals_networkx(case, damping):
    db, g = case
    expected = nx.pagerank(g, alpha=damping, tol=1e-10, max_iter=1000, weight="weight")
    got = as_map(db.run("pagerank", damping_factor=str(damping), tolerance="1e-10", max_iter="1000"))
    assert_close(got, expected, 1e-6)
    assert sum(got.values()) == pytest.approx(1.0)


def test_pagerank_default_parameters_match_networkx_defaults(case):
    db, g = case
    expected = nx.pagerank(g, weight="weight")
    got = as_map(db.run("pagerank", damping_factor="0.85", tolerance="1e-06", max_iter="200", diagnostic_info="1"))
    assert_close(got, expected, 1e-6)


def test_pagerank_spreads_dangling_score_uniformly(con):
    # a -> b, b dangling, c isolated: b's whole score is spread over all three nodes.
    db = GraphDb(con, ["a", "b", "c"], [("a", "b", 1.0)], True, False, None)
    got = as_map(db.run("pagerank", tolerance="1e-12", max_iter="1000"))
    d = 0.85
    # Solve x = d * (P^T x + (x_b + x_c) / 3) + (1 - d) / 3 by hand: x_a = x_c, x_b = x_a + d * x_a.
    x_a = 1 / (3 + d)
    assert got == pytest.approx({"a": x_a, "b": x_a * (1 + d), "c": x_a})


def test_eigenvector_centrality_equals_networkx(case):
    db, g = case
    expected = nx.eigenvector_centrality(summed(g), max_iter=2000, tol=1e-10, weight="weight")
    got = as_map(db.run("eigenvector_centrality", tolerance="1e-10", max_iter="2000"))
    assert_close(got, expected, 1e-6)


def test_eigenvector_centrality_with_defaults_equals_networkx(con):
    g = nx.karate_club_graph()
    nodes = ["k%02d" % v for v in g.nodes]
    edges = [("k%02d" % u, "k%02d" % v, 1.0) for u, v in g.edges]
    db = GraphDb(con, nodes, edges, False, False, None)
    expected = {"k%02d" % v: c for v, c in nx.eigenvector_centrality(g, max_iter=200).items()}
    assert_close(as_map(db.run("eigenvector_centrality")), expected, 1e-6)


def test_betweenness_equals_networkx_exactly_on_small_graphs(case):
    db, g = case
    weighted = db.options["weighted"] == "1"
    expected = nx.betweenness_centrality(g, weight="weight" if weighted else None)
    assert_close(as_map(db.run("betweenness_centrality")), expected, 1e-12)


def test_betweenness_counts_every_shortest_path(con):
    # A 4-cycle a-b-c-d: the pair (a, c) has two shortest paths, through b and through d.
    edges = [("a", "b", 1.0), ("b", "c", 1.0), ("c", "d", 1.0), ("d", "a", 1.0)]
    db = GraphDb(con, ["a", "b", "c", "d"], edges, False, False, None)
    # Each node lies on half of the paths of one pair: 0.5 * 2 / ((n - 1)(n - 2)) = 1/6.
    assert as_map(db.run("betweenness_centrality")) == pytest.approx(dict.fromkeys("abcd", 1 / 6))


def test_betweenness_samples_pivots_with_a_fixed_seed(con):
    g = nx.connected_watts_strogatz_graph(60, 4, 0.2, seed=3)
    nodes = ["v%02d" % v for v in g.nodes]
    edges = [("v%02d" % u, "v%02d" % v, 1.0) for u, v in g.edges]
    db = GraphDb(con, nodes, edges, False, False, None)
    exact = {"v%02d" % v: c for v, c in nx.betweenness_centrality(g).items()}
    assert_close(as_map(db.run("betweenness_centrality", num_pivots="60")), exact, 1e-12)
    first = db.run("betweenness_centrality", num_pivots="20")
    assert db.run("betweenness_centrality", num_pivots="20") == first
    estimate = as_map(first)
    assert estimate != exact
    # An unbiased estimate: the mean over all nodes stays near the exact mean.
    assert sum(estimate.values()) == pytest.approx(sum(exact.values()), rel=0.25)


def test_empty_graph_gives_no_rows(con):
    db = GraphDb(con, [], [], True, False, None)
    for algorithm in ["pagerank", "eigenvector_centrality", "betweenness_centrality"]:
        assert db.run(algorithm) == []


@pytest.mark.parametrize(
    "algorithm, params, message",
    [
        ("pagerank", {"damping_factor": "1.5"}, "damping_factor must lie between 0 and 1"),
        ("pagerank", {"damping_factor": "high"}, "must be a number"),
        ("pagerank", {"max_iter": "0"}, "max_iter must be at least 1"),
        ("pagerank", {"max_iter": "2.5"}, "must be a whole number"),
        ("eigenvector_centrality", {"tolerance": "-1"}, "tolerance must be a non-negative number"),
        ("betweenness_centrality", {"num_pivots": "0"}, "num_pivots must be at least 1"),
    ],
)
def test_parameter_refusals(con, algorithm, params, message):
    db = GraphDb(con, ["a", "b"], [("a", "b", 1.0)], True, False, None)
    with pytest.raises(duckdb.Error, match=message):
        db.run(algorithm, **params)


def test_betweenness_refuses_a_negative_weight(con):
    db = GraphDb(con, ["a", "b"], [("a", "b", -1.0)], True, True, None)
    with pytest.raises(duckdb.Error, match="non-negative edge weights"):
        db.run("betweenness_centrality")


def test_betweenness_counts_shortest_paths_tied_through_a_weight_of_zero(con):
    # s reaches a directly and through b, whose edge to a weighs 0: two shortest paths to a and two
    # to t. Dijkstra settles a (first in key order) before b, so the path through b must still count.
    edges = [("s", "a", 1.0), ("s", "b", 1.0), ("b", "a", 0.0), ("a", "t", 1.0)]
    db = GraphDb(con, ["a", "b", "s", "t"], edges, True, True, None)
    # a: all of (s, t) and (b, t); b: half of (s, a) and of (s, t); over (n - 1)(n - 2) = 6.
    expected = {"a": 2 / 6, "b": 1 / 6, "s": 0.0, "t": 0.0}
    assert as_map(db.run("betweenness_centrality")) == pytest.approx(expected)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_betweenness_refuses_a_cycle_of_weight_zero(con, directed):
    # Undirected, one edge of weight 0 is such a cycle; directed, it takes a round trip.
    edges = [("a", "b", 0.0), ("b", "c", 1.0)] + ([("b", "a", 0.0)] if directed else [])
    db = GraphDb(con, ["a", "b", "c"], edges, directed, True, None)
    with pytest.raises(duckdb.Error, match="edges of weight 0 form a cycle"):
        db.run("betweenness_centrality")
    # Read without its weights, the same graph is counted by hops.
    db.options.update(weighted="0", weight_rel="")
    assert as_map(db.run("betweenness_centrality"))["b"] == pytest.approx(0.5 if directed else 1.0)
