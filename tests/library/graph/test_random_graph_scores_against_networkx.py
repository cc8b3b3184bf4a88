"""Neighbours, triangles, clustering, pair scores, centralities, acyclicity, the diameter and the
communities of random graphs against networkx, over the tables of `random_graphs`: parallel edges,
self-loops, zero and tied weights, edges with a NULL end or an end that is no node, rows stored
twice on the keyless copy. Triangles, clustering and the pair scores read the underlying undirected
graph; betweenness counts parallel edges once at their smallest weight and ignores self-loops;
eigenvector centrality adds parallel weights up; distances take edges of weight 0; every community lies inside one component and the
labels count up in the order of each community's first node.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import math
import os
import random
from collections import Counter

import networkx as nx
import pytest

from morvik_duckdb import QueryError
from random_graphs import close, graph_model, oracle, random_edges, records, simple, write_edges

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "4")))
WEIGHTS = (None, 0.0, 0.5, 1.0, 1.0, 2.0)


def undirected_simple(ref):
    """The underlying undirected graph without parallel edges or self-loops."""
    h = nx.Graph()
    h.add_nodes_from(ref)
    h.add_edges_from((u, v) for u, v in ref.edges() if u != v)
    return h


def neighbours(ref, n, kind):
    if not ref.is_directed():
        return set(ref[n])
    succ, pred = set(ref.successors(n)), set(ref.predecessors(n))
    return {"out": succ, "in": pred, "any": succ | pred}[kind]


def check_neighbours_and_degrees(g, ref, nodes):
    n = len(nodes)
    for method, kind in ((g.neighbor, "any"), (g.outneighbor, "out"), (g.inneighbor, "in")):
        want = {(u, v) for u in nodes for v in neighbours(ref, u, kind)}
        assert Counter(records(method(), 2)) == Counter(want), method.__name__
    got = dict(records(g.degree_centrality(), 1))
    assert got.keys() == set(nodes)
    for u in nodes:
        want = 1.0 if n <= 1 else ref.degree(u) / (n - 1)
        assert close(got[u], want), (u, got[u], want)
    assert Counter(records(g.degree(), 1)) == Counter((u, ref.degree(u)) for u in nodes)


def check_triangles_and_clustering(g, ref, nodes):
    h = undirected_simple(ref)
    triangles = {tuple(sorted(c)) for c in nx.enumerate_all_cliques(h) if len(c) == 3}
    assert sorted(records(g.unique_triangle(), 3)) == sorted(triangles)
    listed = Counter(records(g.triangle(), 3))
    assert listed == Counter(p for t in triangles for p in _orders(t))
    assert records(g.num_triangles(), 0) == [(len(triangles),)]
    assert Counter(records(g.triangle_count(), 1)) == Counter(nx.triangles(h).items())
    want = nx.clustering(h)
    got = dict(records(g.local_clustering_coefficient(), 1))
    assert got.keys() == set(nodes)
    assert all(close(got[u], want[u]) for u in nodes), (got, want)
    if nodes:
        (average,), = records(g.average_clustering_coefficient(), 0)
        assert close(average, nx.average_clustering(h))


def _orders(t):
    a, b, c = t
    return [(a, b, c), (a, c, b), (b, a, c), (b, c, a), (c, a, b), (c, b, a)]


def check_pair_scores(g, ref, nodes):
    """The four scores and the common neighbours over every pair u != v, direction ignored, as
    networkx scores them on the graph's neighbour sets (a self-loop makes a node its own
    neighbour); degrees count parallel edges, as the degree algorithms do."""
    h = nx.Graph(ref.to_undirected(as_view=True))
    degree = dict(ref.degree())
    pairs = [(u, v) for u in nodes for v in nodes if u != v]
    common = {(u, v): nx.common_neighbors(h, u, v) for u, v in pairs}
    expected = {
        "jaccard_similarity": lambda u, v: _ratio(len(common[u, v]), len(set(h[u]) | set(h[v]))),
        "cosine_similarity": lambda u, v: _ratio(len(common[u, v]), math.sqrt(len(h[u]) * len(h[v]))),
        "adamic_adar": lambda u, v: sum(1 / math.log(degree[w]) for w in common[u, v]),
        "preferential_attachment": lambda u, v: degree[u] * degree[v],
    }
    for name, score in expected.items():
        got = {(u, v): s for u, v, s in records(getattr(g, name)(full=g.Node), 2)}
        assert got.keys() == set(pairs), name
        for pair in pairs:
            assert close(got[pair], score(*pair)), (name, pair, got[pair], score(*pair))
    want = Counter((u, v, w) for (u, v), ws in common.items() for w in ws)
    assert Counter(records(g.common_neighbor(full=g.Node), 3)) == want


def _ratio(a, b):
    return 0.0 if b == 0 else a / b


def shortest_path_betweenness(s, weighted):
    """Betweenness from a listing of every simple path of every pair (the graphs are tiny), so
    that ties through edges of weight 0 count as they should."""
    n = s.number_of_nodes()
    score = dict.fromkeys(s, 0.0)
    for a in s:
        for b in s:
            paths = list(nx.all_simple_paths(s, a, b)) if a != b else []
            lengths = [nx.path_weight(s, p, "weight") if weighted else len(p) for p in paths]
            shortest = [p for p, length in zip(paths, lengths) if length == min(lengths)]
            for p in shortest:
                for v in p[1:-1]:
                    score[v] += 1 / len(shortest)
    scale = 1 / ((n - 1) * (n - 2)) if n > 2 else 1.0
    return {v: c * scale for v, c in score.items()}


def zero_weight_cycle(s):
    zero = s.edge_subgraph([(u, v) for u, v, w in s.edges(data="weight") if w == 0])
    return zero.number_of_edges() > 0 and (not s.is_directed() or not nx.is_directed_acyclic_graph(zero))


def check_centralities(g, ref, nodes, directed, weighted):
    if not nodes:
        return
    s = simple(ref, directed)
    s.remove_edges_from(list(nx.selfloop_edges(s)))
    if weighted and zero_weight_cycle(s):
        with pytest.raises(QueryError, match="weight 0 form a cycle"):
            records(g.betweenness_centrality(), 1)
    else:
        want = shortest_path_betweenness(s, weighted)
        got = dict(records(g.betweenness_centrality(), 1))
        assert got.keys() == set(nodes)
        assert all(close(got[u], want[u]) for u in nodes), (got, want)
    summed = nx.DiGraph() if directed else nx.Graph()
    summed.add_nodes_from(ref)
    for u, v, w in ref.edges(data="weight"):
        old = summed[u][v]["weight"] if summed.has_edge(u, v) else 0.0
        summed.add_edge(u, v, weight=old + w)
    try:
        want = nx.eigenvector_centrality(summed, max_iter=5000, tol=1e-11, weight="weight")
    except (nx.PowerIterationFailedConvergence, nx.NetworkXPointlessConcept, ZeroDivisionError):
        return
    got = dict(records(g.eigenvector_centrality(tolerance=1e-11, max_iter=5000), 1))
    assert got.keys() == set(nodes)
    assert all(abs(got[u] - want[u]) < 1e-5 for u in nodes), (got, want)


def check_distances(g, ref, weighted):
    """Distances over edges of weight 0 and tied weights, against Dijkstra's."""
    lengths = dict(nx.all_pairs_dijkstra_path_length(simple(ref, ref.is_directed()),
                                                     weight="weight" if weighted else None))
    got = {(u, v): d for u, v, d in records(g.distance(full=g.Node), 2)}
    assert got.keys() == {(u, v) for u in lengths for v in lengths[u]}
    assert all(close(d, lengths[u][v]) for (u, v), d in got.items()), (got, lengths)


def check_shape(g, ref, nodes, directed):
    acyclic = nx.is_directed_acyclic_graph(ref) if directed else nx.is_forest(ref) if nodes else True
    assert records(g.is_acyclic(), 0) == [(acyclic,)]
    connected = bool(nodes) and (nx.is_weakly_connected(ref) if directed else nx.is_connected(ref))
    assert records(g.is_connected(), 0) == [(connected,)]
    hops = dict(nx.all_pairs_shortest_path_length(simple(ref, directed)))
    diameter = max((d for u in hops for d in hops[u].values()), default=0)
    low, high = g.diameter_range()
    assert records(low, 0) == [(diameter,)] and records(high, 0) == [(diameter,)]


def check_communities(g, ref, nodes):
    """Every community lies in one component, labels number communities by their first node."""
    h = undirected_simple(ref)
    component = {u: min(c) for c in nx.connected_components(h) for u in c}
    for method in (g.label_propagation, g.louvain, g.leiden, g.infomap):
        labels = dict(records(method(), 1))
        assert labels.keys() == set(nodes), method.__name__
        firsts = {}
        for u in nodes:
            firsts.setdefault(labels[u], u)
        assert list(firsts) == list(range(len(firsts))), (method.__name__, labels)
        for u in nodes:
            assert component[u] == component[firsts[labels[u]]], (method.__name__, u, labels)
            if not h[u]:
                assert firsts[labels[u]] == u, (method.__name__, "an isolated node stands alone", u)
        if method == g.leiden:
            for label, first in firsts.items():
                assert nx.is_connected(h.subgraph([u for u in nodes if labels[u] == label]))


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_graph_scores_give_the_answers_of_networkx(seed, keyless):
    rng = random.Random(seed * 53 + keyless + 7)
    key_type = rng.choice(["VARCHAR", "BIGINT"])
    nodes = [f"n{i}" if key_type == "VARCHAR" else i * 7 for i in range(rng.randint(1, 9))]
    directed, weighted = rng.random() < 0.5, rng.random() < 0.6
    aggregator = rng.choice([None, None, "sum", "max", "min"])
    edges = random_edges(rng, nodes, rng.randint(0, 16), weights=WEIGHTS)
    m, g = graph_model(keyless, nodes, directed, weighted, aggregator, key_type)
    try:
        write_edges(m, edges, keyless)
        ref = nx.relabel_nodes(oracle(nodes, edges, directed, weighted, aggregator), str)
        names = sorted(ref)
        check_neighbours_and_degrees(g, ref, names)
        check_triangles_and_clustering(g, ref, names)
        check_pair_scores(g, ref, names)
        check_centralities(g, ref, names, directed, weighted)
        check_distances(g, ref, weighted)
        check_shape(g, ref, names, directed)
        check_communities(g, ref, names)
    finally:
        m.close()
