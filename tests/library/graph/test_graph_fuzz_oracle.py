"""Randomized differential test of the graph algorithms: random graphs of 0-40 nodes (and a few of
a few hundred, whose pair results come in several parts), read through the model's graph API and
compared with networkx over the same stored rows.

Each seed draws text or whole-number node keys (negative ones too), node and edge tables with or
without key constraints (the keyless copy holds a node row with a NULL key, edge rows and bridge
rows stored twice), a direction, weights (NULL, zero, tied and, on some seeds, negative ones), an
aggregator for parallel edges or none, and random edges: self-loops, parallel edges, an end that is
NULL, missing or no node, nodes without edges, several components. The oracle reads the stored rows
with plain SQL, as the graph's docs describe them (an edge is a row of the edge table with one
source and one destination that are both nodes; a row stored twice is one edge; a NULL weight
weighs 1), and asks networkx. Every algorithm is compared as a multiset (floats within a
tolerance), over the whole graph and over random node sets (`of`, `from_`, `to`). Then random
writes through `model.con` (edges and nodes inserted and deleted, an edge row deleted with its
bridge rows left behind, a weight changed) and everything is compared again; the same checks run
from several threads at once on the model, and under a small `memory_limit`.

`SEEDS` run in the suite; `MORVIK_GRAPH_FUZZ_SEEDS` set to a count (`300`) or a range (`100-400`)
hunts with more.
"""

import math
import random
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import networkx as nx
import pytest

import morvik_duckdb as md
from morvik_duckdb import QueryError
from fuzz_seeds import fuzz_seeds
from random_graphs import MERGE, close, graph_model, records

SEEDS = list(range(14))
LARGE_SEEDS = [1000, 1001]


# ---------------------------------------------------------------------------
# The stored graph
# ---------------------------------------------------------------------------

class Case:
    """One random graph: its settings and the model holding its rows."""

    def __init__(self, seed, large=False):
        rng = self.rng = random.Random(seed)
        self.key_type = rng.choice(["VARCHAR", "BIGINT"])
        self.keyless = rng.random() < 0.5
        self.directed = rng.random() < 0.5
        self.weighted = rng.random() < 0.6
        self.aggregator = rng.choice([None, None, "sum", "max", "min", "mean"])
        self.negative = self.weighted and rng.random() < 0.2
        count = rng.randint(180, 260) if large else rng.choice([0, 1, 2, 3, 6, 12, 20, 30, 40])
        self.weights = [None, 0.0, 0.5, 1.0, 1.0, 2.0, 3.5] + ([-1.5] if self.negative else [])
        nodes = [self.key(i) for i in range(count)]
        self.model, self.g = graph_model(self.keyless, nodes, self.directed, self.weighted, self.aggregator,
                                         self.key_type)
        if self.keyless:
            self.model.con.execute("INSERT INTO node (id) VALUES (NULL)")
        self.next_edge = 0
        density = rng.choice([0.5, 1.0, 2.0, 3.0]) if not large else rng.choice([1.2, 2.0])
        self.add_edges(int(density * count) + rng.randint(0, 3))

    def key(self, i):
        return f"n{i}" if self.key_type == "VARCHAR" else i * 7 - 20

    def stray(self):
        return "zz" if self.key_type == "VARCHAR" else 99999

    def nodes(self):
        return [r[0] for r in self.model.con.execute("SELECT DISTINCT id FROM node WHERE id IS NOT NULL").fetchall()]

    def add_edges(self, count):
        """Random edges: an end may be missing (no bridge row), NULL (on the keyless bridge) or no node."""
        rng, con = self.rng, self.model.con
        nodes = self.nodes()
        ends = nodes + [self.stray()]
        for _ in range(count):
            eid = f"e{self.next_edge}"
            self.next_edge += 1
            u, v = rng.choice(ends), rng.choice(ends)
            if rng.random() < 0.1:
                v = u
            if rng.random() < 0.06:
                v = rng.choice(["missing", "NULL"])
            if rng.random() < 0.03:
                u = "missing"
            if rng.random() < 0.15 and self.next_edge > 1:
                # a parallel edge of an earlier one
                row = con.execute("SELECT s.target_id, d.target_id FROM rel_edge_src_node s JOIN rel_edge_dst_node d "
                                  "USING (source_id) WHERE s.target_id IS NOT NULL AND d.target_id IS NOT NULL "
                                  "ORDER BY source_id LIMIT 1 OFFSET ?", [rng.randrange(self.next_edge)]).fetchall()
                if row:
                    u, v = row[0]
            w = rng.choice(self.weights)
            twice = self.keyless and rng.random() < 0.2
            for _ in range(2 if twice else 1):
                con.execute("INSERT INTO edge (id, weight) VALUES (?, ?)", [eid, w])
            for table, end in (("rel_edge_src_node", u), ("rel_edge_dst_node", v)):
                if end == "missing" or (end == "NULL" and not self.keyless):
                    continue
                copies = 2 if self.keyless and end != "NULL" and rng.random() < 0.2 else 1
                for _ in range(copies):
                    con.execute(f"INSERT INTO {table} (source_id, target_id) VALUES (?, ?)",
                                [eid, None if end == "NULL" else end])

    def write(self):
        """One random write through the model's connection; returns what it did."""
        rng, con = self.rng, self.model.con
        nodes = self.nodes()
        edges = [r[0] for r in con.execute("SELECT DISTINCT id FROM edge").fetchall()]
        roll = rng.random()
        if roll < 0.3 or not edges:
            self.add_edges(rng.randint(1, 4))
            return "insert edges"
        if roll < 0.5:
            for eid in rng.sample(edges, min(len(edges), rng.randint(1, 3))):
                con.execute("DELETE FROM edge WHERE id = ?", [eid])
                con.execute("DELETE FROM rel_edge_src_node WHERE source_id = ?", [eid])
                con.execute("DELETE FROM rel_edge_dst_node WHERE source_id = ?", [eid])
            return "delete edges"
        if roll < 0.6:
            # the edge row alone: its bridge rows name an edge that is no longer there
            con.execute("DELETE FROM edge WHERE id = ?", [rng.choice(edges)])
            return "delete an edge row"
        if roll < 0.75 and nodes:
            con.execute("DELETE FROM node WHERE id = ?", [rng.choice(nodes)])
            return "delete a node"
        if roll < 0.85:
            fresh = self.key(1000 + rng.randrange(1000))
            if fresh not in nodes:
                con.execute("INSERT INTO node (id) VALUES (?)", [fresh])
            return "insert a node"
        if self.weighted:
            con.execute("UPDATE edge SET weight = ? WHERE id = ?", [rng.choice(self.weights), rng.choice(edges)])
            return "change a weight"
        self.add_edges(1)
        return "insert an edge"

    def reference(self):
        """networkx's reading of the stored rows, node keys as text."""
        nodes = [str(n) for n in self.nodes()]
        rows = self.model.con.execute(
            "SELECT DISTINCT e.id, e.weight, s.target_id, d.target_id FROM edge e "
            "JOIN rel_edge_src_node s ON s.source_id = e.id JOIN rel_edge_dst_node d ON d.source_id = e.id "
            "WHERE s.target_id IN (SELECT id FROM node) AND d.target_id IN (SELECT id FROM node)").fetchall()
        ref = nx.MultiDiGraph() if self.directed else nx.MultiGraph()
        ref.add_nodes_from(nodes)
        merged = {}
        for _, w, u, v in rows:
            u, v = str(u), str(v)
            w = 1.0 if w is None or not self.weighted else w
            if self.aggregator is None:
                ref.add_edge(u, v, weight=w)
            else:
                merged.setdefault((u, v) if self.directed else tuple(sorted((u, v))), []).append(w)
        for (u, v), ws in merged.items():
            ref.add_edge(u, v, weight=MERGE[self.aggregator](ws) if self.weighted else 1.0)
        return ref


# ---------------------------------------------------------------------------
# networkx's answers
# ---------------------------------------------------------------------------

def simple(ref):
    """Parallel edges kept once at their smallest weight (what a shortest path takes)."""
    s = nx.DiGraph() if ref.is_directed() else nx.Graph()
    s.add_nodes_from(ref)
    for u, v, w in ref.edges(data="weight"):
        if not s.has_edge(u, v) or s[u][v]["weight"] > w:
            s.add_edge(u, v, weight=w)
    return s


def undirected_simple(ref):
    h = nx.Graph()
    h.add_nodes_from(ref)
    h.add_edges_from((u, v) for u, v in ref.edges() if u != v)
    return h


def pair_rows(g, method, node_set, keys, case, width):
    """The rows of a pair algorithm with its node set given as a reference pinned to `keys`."""
    h = g.Node.ref("h")
    s, t = g.Node.ref("s"), g.Node.ref("t")
    values = [md.Float.ref("d")] if width == 3 else []
    query = case.model.select(s.id, t.id, *values).where(
        getattr(g, method)(**{node_set: h})(s, t, *values), h.id.isin(keys))
    return [tuple(str(c) for c in r[:2]) + tuple(r[2:]) for r in query.to_df().itertuples(index=False, name=None)]


def per_node_rows(g, method, keys, width):
    h = g.Node.ref("h")
    value = [md.Float.ref("v")] if width == 2 else [g.Node.ref("w")]
    column = value[0] if width == 2 else value[0].id
    query = g.model.select(h.id, column).where(getattr(g, method)(of=h)(h, *value), h.id.isin(keys))
    return [tuple(str(c) for c in r) if width == 3 else (str(r[0]), r[1])
            for r in query.to_df().itertuples(index=False, name=None)]


def check(case, ref, picks):
    """Every algorithm's rows against networkx's answer on `ref`; `picks` are the node sets."""
    g, directed, weighted = case.g, case.directed, case.weighted
    nodes = sorted(ref)
    negative = any(w < 0 for _, _, w in ref.edges(data="weight"))
    zero = any(w == 0 for _, _, w in ref.edges(data="weight"))
    deg = ref.out_degree if directed else ref.degree
    assert records(g.num_nodes(), 0) == [(len(nodes),)]
    assert records(g.num_edges(), 0) == [(ref.number_of_edges(),)]
    assert Counter(records(g.degree(), 1)) == Counter((n, ref.degree(n)) for n in nodes)
    assert Counter(records(g.outdegree(), 1)) == Counter((n, deg(n)) for n in nodes)
    indeg = ref.in_degree if directed else ref.degree
    assert Counter(records(g.indegree(), 1)) == Counter((n, indeg(n)) for n in nodes)
    for method, degree in ((g.weighted_degree, ref.degree), (g.weighted_outdegree, deg), (g.weighted_indegree, indeg)):
        got = records(method(), 1)
        assert Counter(n for n, _ in got) == Counter(nodes), method.__name__
        for n, value in got:
            assert close(value, degree(n, weight="weight")), (method.__name__, n, value)
    succ = {n: set(ref.successors(n)) if directed else set(ref[n]) for n in nodes}
    pred = {n: set(ref.predecessors(n)) if directed else set(ref[n]) for n in nodes}
    for method, near in ((g.outneighbor, succ), (g.inneighbor, pred),
                         (g.neighbor, {n: succ[n] | pred[n] for n in nodes})):
        assert Counter(records(method(), 2)) == Counter((u, v) for u in nodes for v in near[u]), method.__name__
    comp = {}
    for n, label in records(g.weakly_connected_component(), 1):
        comp.setdefault(label, []).append(n)
    want = nx.weakly_connected_components(ref) if directed else nx.connected_components(ref)
    assert sorted(map(sorted, comp.values())) == sorted(map(sorted, want))
    assert records(g.is_connected(), 0) == [(bool(nodes) and len(comp) == 1,)]
    acyclic = (nx.is_directed_acyclic_graph(ref) if directed else nx.is_forest(ref)) if nodes else True
    assert records(g.is_acyclic(), 0) == [(acyclic,)]
    s = simple(ref)
    reach = {u: (nx.descendants(s, u) if directed else nx.node_connected_component(s, u)) | {u} for u in nodes}
    assert Counter(records(g.reachable(full=g.Node), 2)) == Counter((u, v) for u in nodes for v in reach[u])
    hops = dict(nx.all_pairs_shortest_path_length(s))
    diameter = max((d for u in hops for d in hops[u].values()), default=0)
    low, high = g.diameter_range()
    assert records(low, 0) == [(diameter,)] and records(high, 0) == [(diameter,)]
    if negative:
        with pytest.raises(QueryError, match="negative"):
            records(g.distance(full=g.Node), 2)
    else:
        lengths = dict(nx.all_pairs_dijkstra_path_length(s, weight="weight" if weighted else None))
        got = records(g.distance(full=g.Node), 2)
        assert Counter((u, v) for u, v, _ in got) == Counter((u, v) for u in lengths for v in lengths[u])
        for u, v, d in got:
            assert close(d, lengths[u][v]), (u, v, d, lengths[u][v])
    # Node sets: a reference pinned to random keys (some of them no node).
    for keys in picks:
        members = {str(k) for k in keys} & set(nodes)
        got = pair_rows(g, "reachable", "from_", keys, case, 2)
        assert Counter(got) == Counter((u, v) for u in members for v in reach[u]), keys
        got = pair_rows(g, "reachable", "to", keys, case, 2)
        assert Counter(got) == Counter((u, v) for u in nodes for v in reach[u] if v in members), keys
        if not negative:
            for node_set in ("from_", "to"):
                got = pair_rows(g, "distance", node_set, keys, case, 3)
                want = {(u, v): lengths[u][v] for u in lengths for v in lengths[u]
                        if (u if node_set == "from_" else v) in members}
                assert Counter((u, v) for u, v, _ in got) == Counter(want.keys()), (node_set, keys)
                assert all(close(d, want[u, v]) for u, v, d in got), (node_set, keys, got)
        got = per_node_rows(g, "degree", keys, 2)
        assert Counter(got) == Counter((n, ref.degree(n)) for n in members), keys
        got = per_node_rows(g, "neighbor", keys, 3)
        assert Counter(got) == Counter((u, v) for u in members for v in succ[u] | pred[u]), keys
        # Pair scores between the set's nodes, as networkx scores them: neighbours ignore direction
        # (a self-loop makes a node its own neighbour), the common ones leave u and v out, degrees
        # count parallel edges.
        near = {n: succ[n] | pred[n] for n in nodes}
        for method, score in (
                ("jaccard_similarity", lambda u, v: len(near[u] & near[v] - {u, v}) / len(near[u] | near[v])
                 if near[u] | near[v] else 0.0),
                ("preferential_attachment", lambda u, v: ref.degree(u) * ref.degree(v))):
            got = pair_rows(g, method, "between", keys, case, 3)
            want = {(u, v): score(u, v) for u in members for v in members if u != v}
            assert Counter((u, v) for u, v, _ in got) == Counter(want.keys()), (method, keys)
            assert all(close(x, want[u, v]) for u, v, x in got), (method, keys, got)
    # Triangles and clustering read the underlying undirected simple graph.
    h = undirected_simple(ref)
    triangles = nx.triangles(h)
    assert records(g.num_triangles(), 0) == [(sum(triangles.values()) // 3,)]
    assert Counter(records(g.triangle_count(), 1)) == Counter(triangles.items())
    want = nx.clustering(h)
    got = records(g.local_clustering_coefficient(), 1)
    assert Counter(n for n, _ in got) == Counter(nodes)
    assert all(close(c, want[n]) for n, c in got), got
    if not nodes or negative:
        return
    if not zero:
        pr = nx.pagerank(ref if directed else nx.MultiDiGraph(ref.to_directed()), weight="weight",
                         tol=1e-11, max_iter=2000)
        got = records(g.pagerank(tolerance=1e-11, max_iter=2000), 1)
        assert Counter(n for n, _ in got) == Counter(nodes)
        assert all(abs(p - pr[n]) < 1e-6 for n, p in got), (got, pr)
        b = s.copy()
        b.remove_edges_from(list(nx.selfloop_edges(b)))
        want = nx.betweenness_centrality(b, weight="weight" if weighted else None)
        got = records(g.betweenness_centrality(), 1)
        assert Counter(n for n, _ in got) == Counter(nodes)
        assert all(close(c, want[n]) for n, c in got), (got, want)


def node_picks(case):
    nodes = case.nodes()
    picks = [[case.stray()]]
    if nodes:
        picks.append(case.rng.sample(nodes, min(len(nodes), case.rng.randint(1, 4))) + [case.stray()])
    return picks


def run_seed(case):
    m = case.model
    try:
        check(case, case.reference(), node_picks(case))
        for _ in range(case.rng.randint(1, 3)):
            done = case.write()
            ref = case.reference()
            try:
                check(case, ref, node_picks(case))
            except AssertionError as fault:
                raise AssertionError(f"after '{done}': {fault}") from fault
        # The same questions from several threads at once on the model, then under a small memory_limit.
        picks = node_picks(case)
        with ThreadPoolExecutor(3) as pool:
            for run in [pool.submit(check, case, ref, picks) for _ in range(3)]:
                run.result()
        m.con.execute("SET memory_limit = '24MB'")
        case.write()
        check(case, case.reference(), node_picks(case))
    finally:
        m.close()


@pytest.mark.parametrize("seed", fuzz_seeds("MORVIK_GRAPH_FUZZ_SEEDS", SEEDS))
def test_random_graphs_against_networkx(seed):
    run_seed(Case(seed))


@pytest.mark.parametrize("seed", fuzz_seeds("MORVIK_GRAPH_FUZZ_SEEDS", LARGE_SEEDS))
def test_random_graphs_of_a_few_hundred_nodes_against_networkx(seed):
    """Pair results of tens of thousands of rows, which the engine hands out in parts."""
    case = Case(seed, large=True)
    m = case.model
    try:
        ref = case.reference()
        s = simple(ref)
        nodes = sorted(ref)
        want = Counter((u, v) for u in nodes
                       for v in (nx.descendants(s, u) if case.directed else nx.node_connected_component(s, u)) | {u})
        assert Counter(records(case.g.reachable(full=case.g.Node), 2)) == want
        if not any(w < 0 for _, _, w in ref.edges(data="weight")):
            lengths = dict(nx.all_pairs_dijkstra_path_length(s, weight="weight" if case.weighted else None))
            got = records(case.g.distance(full=case.g.Node), 2)
            assert len(got) == sum(len(x) for x in lengths.values())
            assert all(math.isclose(d, lengths[u][v], abs_tol=1e-9) for u, v, d in got)
        m.con.execute("SET memory_limit = '16MB'")
        assert Counter(records(case.g.reachable(full=case.g.Node), 2)) == want
    finally:
        m.close()


@pytest.mark.parametrize("seed", fuzz_seeds("MORVIK_GRAPH_FUZZ_SEEDS", range(6)))
def test_communities_of_disjoint_cliques_are_the_cliques(seed):
    """A graph whose components are cliques of three or more nodes (every edge once, no self-loop:
    either can make a split of a clique the better partition), isolated nodes beside, has one best
    partition: each clique a
    community of its own, an isolated node alone, whatever the method (louvain and infomap given
    levels enough to get there); labels count up in the order of each community's first node."""
    rng = random.Random(seed)
    key_type = rng.choice(["VARCHAR", "BIGINT"])
    keyless = rng.random() < 0.5
    key = (lambda i: f"n{i:03d}") if key_type == "VARCHAR" else (lambda i: i * 5)
    sizes = [rng.randint(3, 7) for _ in range(rng.randint(1, 5))]
    order = list(range(sum(sizes) + rng.randint(0, 3)))
    rng.shuffle(order)
    groups, at = [], 0
    for size in sizes:
        groups.append(order[at:at + size])
        at += size
    alone = order[at:]
    directed = rng.random() < 0.5
    m, g = graph_model(keyless, [key(i) for i in range(len(order))], directed, False,
                       rng.choice([None, "sum"]), key_type)
    try:
        edges = [(key(a), key(b)) for group in groups for a in group for b in group if a < b]
        for i, (u, v) in enumerate(edges):
            m.con.execute("INSERT INTO edge (id) VALUES (?)", [f"e{i}"])
            m.con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [f"e{i}", u])
            m.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [f"e{i}", v])
        want = sorted(sorted(str(key(i)) for i in group) for group in groups) + sorted([str(key(i))] for i in alone)
        want.sort()
        # infomap follows a directed graph's edges, and a directed clique's flow need not stay together
        for method in (g.label_propagation, g.louvain, g.leiden) + (() if directed else (g.infomap,)):
            labels = records(method(**({"max_levels": 10} if method in (g.louvain, g.infomap) else {})), 1)
            parts = {}
            for node, label in labels:
                parts.setdefault(label, []).append(node)
            assert sorted(sorted(p) for p in parts.values()) == want, method.__name__
            # numbered in the order of each community's first node, nodes ordered by key text
            firsts = [min(parts[label]) for label in sorted(parts)]
            assert firsts == sorted(firsts), method.__name__
    finally:
        m.close()
