"""Graph algorithms on random graphs against networkx, the graph read from tables made before the
model without key constraints (or with them): parallel edges, self-loops, edges with an end that is
NULL, missing or no node (left out of the graph), edges without a weight (weight 1), repeated
bridge rows and edge rows stored twice on the keyless copy (one edge each). Degrees, weighted degrees, components, reachability, distances,
pagerank and the edge count; again after edges are written between two runs (the graph cache must
see them), and from several threads at once.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import networkx as nx
import pytest

from random_graphs import close, graph_model, oracle, random_edges, records, simple, write_edges

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))


def check(g, ref, directed, weighted):
    """Every algorithm's rows against networkx's answer on `ref`, node keys compared as text."""
    ref = nx.relabel_nodes(ref, str)
    nodes = sorted(ref)
    deg = ref.out_degree if directed else ref.degree
    assert Counter(records(g.outdegree(), 1)) == Counter((n, deg(n)) for n in nodes)
    if directed:
        assert Counter(records(g.indegree(), 1)) == Counter((n, ref.in_degree(n)) for n in nodes)
    got = dict(records(g.weighted_outdegree(), 1))
    assert got.keys() == set(nodes)
    for n in nodes:
        assert close(got[n], deg(n, weight="weight")), (n, got[n])
    assert g.num_edges().to_dict() == [{"var_0": ref.number_of_edges()}]
    # Components, as partitions of the nodes.
    comp = {}
    for n, label in records(g.weakly_connected_component(), 1):
        comp.setdefault(label, set()).add(n)
    want = nx.weakly_connected_components(ref) if directed else nx.connected_components(ref)
    assert sorted(map(sorted, comp.values())) == sorted(map(sorted, want))
    # Reachability and distances from every node.
    s = simple(ref, directed)
    reach = {(u, v) for u in nodes for v in nx.descendants(s, u) | {u}} if directed else \
        {(u, v) for u in nodes for v in nx.node_connected_component(s, u)}
    assert set(records(g.reachable(full=g.Node), 2)) == reach
    lengths = dict(nx.all_pairs_dijkstra_path_length(s, weight="weight" if weighted else None))
    got = {(u, v): d for u, v, d in records(g.distance(full=g.Node), 2)}
    assert got.keys() == {(u, v) for u in lengths for v in lengths[u]}
    for (u, v), d in got.items():
        assert close(d, lengths[u][v]), (u, v, d, lengths[u][v])
    # PageRank as networkx computes it (parallel weights add up, dangling nodes spread uniformly).
    if ref.number_of_nodes():
        pr = nx.pagerank(ref if directed else nx.MultiDiGraph(ref.to_directed()), weight="weight",
                         tol=1e-10, max_iter=1000)
        got = dict(records(g.pagerank(tolerance=1e-10, max_iter=1000), 1))
        assert got.keys() == set(nodes)
        for n in nodes:
            assert abs(got[n] - pr[n]) < 1e-5, (n, got[n], pr[n])


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_graphs_give_the_answers_of_networkx(seed, keyless):
    rng = random.Random(seed * 31 + keyless)
    key_type = rng.choice(["VARCHAR", "BIGINT"])
    nodes = [f"n{i}" if key_type == "VARCHAR" else i * 7 for i in range(rng.randint(1, 9))]
    directed, weighted = rng.random() < 0.5, rng.random() < 0.6
    aggregator = rng.choice([None, None, "sum", "max", "min", "mean"])
    edges = random_edges(rng, nodes, rng.randint(0, 14))
    m, g = graph_model(keyless, nodes, directed, weighted, aggregator, key_type)
    try:
        write_edges(m, edges, keyless)
        check(g, oracle(nodes, edges, directed, weighted, aggregator), directed, weighted)
        # Edges written after a first run, then runs from several threads at once.
        more = random_edges(rng, nodes, rng.randint(1, 5), start=100)
        write_edges(m, more, keyless)
        ref = oracle(nodes, edges + more, directed, weighted, aggregator)
        check(g, ref, directed, weighted)
        with ThreadPoolExecutor(2) as pool:
            for run in [pool.submit(check, g, ref, directed, weighted) for _ in range(2)]:
                run.result()
    finally:
        m.close()
