"""Graph algorithms on random graphs against networkx, the graph read from tables made before the
model without key constraints (or with them): parallel edges, self-loops, edges with an end that is
NULL, missing or no node (left out of the graph), edges without a weight (weight 1), repeated
bridge rows and edge rows stored twice on the keyless copy (one edge each). Degrees, weighted degrees, components, reachability, distances,
pagerank and the edge count; again after edges are written between two runs (the graph cache must
see them), and from several threads at once.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import math
import os
import random
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import networkx as nx
import pytest

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))


def random_edges(rng, nodes, count, start=0):
    """(edge id, source, destination, weight) rows; an end may be None (no bridge row), "NULL" (a
    bridge row with a NULL end) or a key that is no node."""
    ends = nodes + ["zz" if isinstance(nodes[0], str) else 999]
    edges = []
    for i in range(start, start + count):
        u, v = rng.choice(ends), rng.choice(ends)
        if rng.random() < 0.15:
            v = u  # a self-loop
        if rng.random() < 0.08:
            v = rng.choice([None, "NULL"])
        if rng.random() < 0.04:
            u = None
        w = rng.choice([None, 0.5, 1.0, 2.0, 3.5])
        edges.append((f"e{i}", u, v, w))
        if rng.random() < 0.2 and u and v and v != "NULL":
            edges.append((f"e{i}p", u, v, rng.choice([1.0, 4.0])))  # a parallel edge
    return edges


def write_edges(m, edges, keyless):
    """The rows of `edges`; on the keyless copy some bridge rows and some edge rows twice (a NULL
    end needs it: the keyed bridge's key columns are NOT NULL, and there such an end has no row)."""
    for eid, u, v, w in edges:
        copies = 2 if keyless and int(eid[1:].rstrip("p")) % 4 == 1 else 1
        for _ in range(copies):
            m.con.execute("INSERT INTO edge (id, weight) VALUES (?, ?)", [eid, w])
        for table, end in (("rel_edge_src_node", u), ("rel_edge_dst_node", v)):
            if end is None or (end == "NULL" and not keyless):
                continue
            rows = 2 if keyless and end != "NULL" and int(eid[1:].rstrip("p")) % 3 == 0 else 1
            for _ in range(rows):
                m.con.execute(f"INSERT INTO {table} (source_id, target_id) VALUES (?, ?)",
                              [eid, None if end == "NULL" else end])


def graph_model(keyless, nodes, directed, weighted, aggregator, key_type):
    m = md.Model()
    key = "" if keyless else " PRIMARY KEY"
    m.con.execute(f"CREATE TABLE node (id {key_type}{key})")
    m.con.execute(f"CREATE TABLE edge (id VARCHAR{key}, weight DOUBLE)")
    for table in ("rel_edge_src_node", "rel_edge_dst_node"):
        pk = "" if keyless else ", PRIMARY KEY (source_id, target_id)"
        m.con.execute(f"CREATE TABLE {table} (source_id VARCHAR, target_id {key_type}{pk})")
    for n in nodes:
        m.con.execute("INSERT INTO node (id) VALUES (?)", [n])
    if key_type != "VARCHAR":
        m.Concept("Node", identify_by={"id": md.Integer})
    g = Graph(m, directed=directed, weighted=weighted, aggregator=aggregator)
    return m, g


MERGE = {"sum": sum, "max": max, "min": min, "mean": lambda ws: sum(ws) / len(ws)}


def oracle(nodes, edges, directed, weighted, aggregator):
    """networkx's graph of the edges whose ends are both nodes; parallel edges merged by the
    aggregator (per ordered pair, or unordered when undirected), an unweighted merged edge weighing 1."""
    g = nx.MultiDiGraph() if directed else nx.MultiGraph()
    g.add_nodes_from(nodes)
    merged = {}
    for _, u, v, w in edges:
        if u in g and v in g:
            w = 1.0 if w is None or not weighted else w
            if aggregator is None:
                g.add_edge(u, v, weight=w)
            else:
                merged.setdefault((u, v) if directed else tuple(sorted((u, v), key=str)), []).append(w)
    for (u, v), ws in merged.items():
        g.add_edge(u, v, weight=MERGE[aggregator](ws) if weighted else 1.0)
    return g


def simple(g, directed):
    """The multigraph with parallel edges kept once, at their smallest weight (for distances)."""
    s = nx.DiGraph() if directed else nx.Graph()
    s.add_nodes_from(g)
    for u, v, w in g.edges(data="weight"):
        if not s.has_edge(u, v) or s[u][v]["weight"] > w:
            s.add_edge(u, v, weight=w)
    return s


def records(relationship, keys):
    """The rows of an algorithm relationship, its first `keys` (node) columns as text."""
    return [tuple(str(c) for c in r[:keys]) + tuple(r[keys:])
            for r in relationship.to_df().itertuples(index=False, name=None)]


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-4, abs_tol=1e-6)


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
