"""vesk_graph_algorithm: the structure algorithms against networkx on generated graphs.

Each graph is stored as the library stores its default graph (a node table, an edge table with a
weight column, and one bridge table per edge end) and registered in the catalog; the algorithm is
read through the table function and compared with networkx on the same edges.
"""

import itertools
import math
import random

import duckdb
import networkx as nx
import pytest

# (directed, weighted, aggregator): the shapes a graph can be read in.
SHAPES = [
    (False, False, None),
    (True, False, None),
    (False, True, None),
    (True, True, None),
    (False, True, "sum"),
    (True, True, "min"),
    (False, False, "max"),
    (True, True, "mean"),
]
SHAPE_IDS = ["-".join([("dir" if d else "undir"), ("w" if w else "unw"), a or "multi"]) for d, w, a in SHAPES]


def generated_edges(seed, n=14, m=30):
    """Edges over n nodes, the last two isolated, with a self-loop and parallel edges."""
    rng = random.Random(seed)
    nodes = ["n%02d" % i for i in range(n)]
    linked = nodes[:-2]
    edges = [(rng.choice(linked), rng.choice(linked), float(rng.randint(1, 9))) for _ in range(m)]
    edges.append((edges[0][0], edges[0][1], 7.5))  # parallel to the first edge, another weight
    edges.append((edges[1][1], edges[1][0], 2.0))  # the reverse of the second edge
    edges.append((linked[1], linked[1], 3.0))  # a self-loop
    return nodes, edges


def oracle(nodes, edges, directed, weighted, aggregator):
    """The same graph in networkx: a multigraph, or parallel edges merged by the aggregator."""
    if aggregator is None:
        g = nx.MultiDiGraph() if directed else nx.MultiGraph()
        g.add_nodes_from(nodes)
        for u, v, w in edges:
            g.add_edge(u, v, weight=w if weighted else 1.0)
        return g
    merged = {}
    for u, v, w in edges:
        key = (u, v) if directed else tuple(sorted((u, v)))
        merged.setdefault(key, []).append(w)
    combine = {"sum": sum, "max": max, "min": min, "mean": lambda ws: sum(ws) / len(ws)}[aggregator]
    g = nx.DiGraph() if directed else nx.Graph()
    g.add_nodes_from(nodes)
    for (u, v), ws in merged.items():
        g.add_edge(u, v, weight=combine(ws) if weighted else 1.0)
    return g


def simple_undirected(g):
    """The underlying undirected simple graph without self-loops."""
    h = nx.Graph()
    h.add_nodes_from(g.nodes)
    h.add_edges_from((u, v) for u, v in g.edges() if u != v)
    return h


class GraphDb:
    def __init__(self, con, nodes, edges, directed, weighted, aggregator, hub=()):
        self.con = con
        self.options = {
            "node_concept": "Node", "edge_concept": "Edge", "src_concept": "Node", "dst_concept": "Node",
            "src_rel": "src", "dst_rel": "dst", "weight_rel": "weight" if weighted else "",
            "directed": "1" if directed else "0", "weighted": "1" if weighted else "0",
            "aggregator": aggregator or "",
        }
        con.execute("CREATE TABLE node (id VARCHAR PRIMARY KEY)")
        con.execute("CREATE TABLE hub (id VARCHAR PRIMARY KEY)")
        con.execute("CREATE TABLE edge (id VARCHAR PRIMARY KEY, weight DOUBLE)")
        con.execute("CREATE TABLE edge_src (source_id VARCHAR, target_id VARCHAR)")
        con.execute("CREATE TABLE edge_dst (source_id VARCHAR, target_id VARCHAR)")
        con.execute("INSERT INTO node SELECT unnest(?::VARCHAR[])", [list(nodes)])
        con.execute("INSERT INTO hub SELECT unnest(?::VARCHAR[])", [list(hub)])
        self.add_edges(edges)
        for name, table in [("Node", "node"), ("Hub", "hub"), ("Edge", "edge")]:
            con.execute("SELECT vesk_register_concept(?, ?, 'id', '')", [name, table]).fetchall()
        for rel, table in [("src", "edge_src"), ("dst", "edge_dst")]:
            con.execute(
                "SELECT vesk_register_relationship('Edge', ?, 'Node', ?)", [rel, "JT:" + table + ":source_id:target_id"]
            ).fetchall()
        con.execute("SELECT vesk_register_property('Edge', 'weight', 'weight')").fetchall()

    def add_edges(self, edges):
        start = self.con.execute("SELECT count(*) FROM edge").fetchone()[0]
        rows = [("e%d" % (start + i), u, v, w) for i, (u, v, w) in enumerate(edges)]
        if not rows:
            return
        self.con.executemany("INSERT INTO edge VALUES (?, ?)", [[e, w] for e, _, _, w in rows])
        self.con.executemany("INSERT INTO edge_src VALUES (?, ?)", [[e, u] for e, u, _, _ in rows])
        self.con.executemany("INSERT INTO edge_dst VALUES (?, ?)", [[e, v] for e, _, v, _ in rows])

    def run(self, algorithm, node_keys=(), **params):
        options = dict(self.options)
        options.update({"param_" + k: v for k, v in params.items()})
        flat = [x for kv in options.items() for x in kv]
        return self.con.execute(
            "SELECT * FROM vesk_graph_algorithm(?, ?, ?::VARCHAR[][])", [algorithm, flat, [list(k) for k in node_keys]]
        ).fetchall()


@pytest.fixture(params=list(enumerate(SHAPES)), ids=SHAPE_IDS)
def case(request, con):
    seed, (directed, weighted, aggregator) = request.param
    nodes, edges = generated_edges(seed)
    hub = nodes[::3]
    db = GraphDb(con, nodes, edges, directed, weighted, aggregator, hub=hub)
    return db, oracle(nodes, edges, directed, weighted, aggregator), hub


def as_map(rows):
    return {row[0]: row[1] for row in rows}


def test_counts_and_degrees(case):
    db, g, _ = case
    directed = g.is_directed()
    assert db.run("num_nodes") == [(g.number_of_nodes(),)]
    assert db.run("num_edges") == [(g.number_of_edges(),)]
    expected = {
        "degree": dict(g.degree()),
        "indegree": dict(g.in_degree()) if directed else dict(g.degree()),
        "outdegree": dict(g.out_degree()) if directed else dict(g.degree()),
        "weighted_degree": dict(g.degree(weight="weight")),
        "weighted_indegree": dict((g.in_degree if directed else g.degree)(weight="weight")),
        "weighted_outdegree": dict((g.out_degree if directed else g.degree)(weight="weight")),
        "degree_centrality": nx.degree_centrality(g),
    }
    for algorithm, values in expected.items():
        got = as_map(db.run(algorithm))
        assert got.keys() == values.keys(), algorithm
        for node, value in values.items():
            assert got[node] == pytest.approx(value), (algorithm, node)


def test_degree_of_a_node_set(case):
    db, g, hub = case
    assert as_map(db.run("degree", of="Hub")) == {n: d for n, d in g.degree() if n in hub}


def test_neighbours(case):
    db, g, _ = case
    if g.is_directed():
        succ = {(u, v) for u, v in g.edges()}
        pred = {(v, u) for u, v in g.edges()}
    else:
        succ = pred = {(u, v) for u, v in g.edges()} | {(v, u) for u, v in g.edges()}
    assert set(db.run("outneighbor")) == succ
    assert set(db.run("inneighbor")) == pred
    assert set(db.run("neighbor")) == succ | pred
    rows = db.run("neighbor")
    assert len(rows) == len(set(rows))


def test_reachable_and_distances(case):
    db, g, hub = case
    weighted = db.options["weighted"] == "1"
    lengths = dict(nx.shortest_path_length(g, weight="weight" if weighted else None))
    expected = {(u, v): d for u, row in lengths.items() for v, d in row.items()}
    got = {(u, v): d for u, v, d in db.run("distance", from_="Node")}
    assert got.keys() == expected.keys()
    for pair, d in expected.items():
        assert got[pair] == pytest.approx(d), pair
    assert set(db.run("reachable", full="Node")) == set(expected)
    # Node sets: sources only, targets only (searched backwards), and both.
    assert set(db.run("reachable", from_="Hub")) == {p for p in expected if p[0] in hub}
    assert set(db.run("reachable", to="Hub")) == {p for p in expected if p[1] in hub}
    assert {(u, v) for u, v, _ in db.run("distance", between="Hub")} == {
        p for p in expected if p[0] in hub and p[1] in hub
    }


def test_components_connectivity_acyclicity_and_diameter(case):
    db, g, _ = case
    rows = db.run("weakly_connected_component")
    groups = {}
    for node, component in rows:
        groups.setdefault(component, set()).add(node)
    components = nx.weakly_connected_components(g) if g.is_directed() else nx.connected_components(g)
    assert sorted(map(sorted, groups.values())) == sorted(map(sorted, components))
    connected = nx.is_weakly_connected(g) if g.is_directed() else nx.is_connected(g)
    assert db.run("is_connected") == [(connected,)]
    acyclic = nx.is_directed_acyclic_graph(g) if g.is_directed() else nx.is_forest(g)
    assert db.run("is_acyclic") == [(acyclic,)]
    hops = dict(nx.shortest_path_length(g))
    diameter = max(d for row in hops.values() for d in row.values())
    assert db.run("min_bound") == db.run("max_bound") == [(diameter,)]


def test_triangles_and_clustering(case):
    db, g, hub = case
    h = simple_undirected(g)
    triangles = {tuple(sorted(c)) for c in nx.enumerate_all_cliques(h) if len(c) == 3}
    assert set(db.run("unique_triangle")) == triangles
    assert len(db.run("unique_triangle")) == len(triangles)
    assert sorted(db.run("triangle")) == sorted(p for t in triangles for p in itertools.permutations(t))
    assert {t for t in db.run("unique_triangle", full="Hub")} == {t for t in triangles if set(t) <= set(hub)}
    assert db.run("num_triangles") == [(len(triangles),)]
    assert as_map(db.run("triangle_count")) == nx.triangles(h)
    clustering = nx.clustering(h)
    got = as_map(db.run("local_clustering_coefficient"))
    assert got == pytest.approx(clustering)
    assert db.run("average_clustering_coefficient")[0][0] == pytest.approx(nx.average_clustering(h))


@pytest.mark.parametrize(
    "algorithm, score",
    [
        ("jaccard_similarity", lambda g, u, v: next(nx.jaccard_coefficient(g, [(u, v)]))[2]),
        ("adamic_adar", lambda g, u, v: next(nx.adamic_adar_index(g, [(u, v)]))[2]),
        ("preferential_attachment", lambda g, u, v: next(nx.preferential_attachment(g, [(u, v)]))[2]),
        (
            "cosine_similarity",
            lambda g, u, v: (len(nx.common_neighbors(g, u, v)) / math.sqrt(len(g[u]) * len(g[v])))
            if len(g[u]) and len(g[v]) else 0.0,
        ),
    ],
)
@pytest.mark.parametrize("aggregator", ["sum", "max"])
def test_pair_scores_on_simple_undirected_graphs(con, algorithm, score, aggregator):
    nodes, edges = generated_edges(7)
    db = GraphDb(con, nodes, edges, False, False, aggregator, hub=nodes[:4])
    g = oracle(nodes, edges, False, False, aggregator)
    got = {(u, v): s for u, v, s in db.run(algorithm, from_="Hub")}
    expected = {(u, v): score(g, u, v) for u in nodes[:4] for v in nodes if v != u}
    assert got.keys() == expected.keys()
    for pair, value in expected.items():
        assert got[pair] == pytest.approx(value), pair


def test_common_neighbours(case):
    db, g, hub = case
    h = nx.Graph(g.to_undirected()) if g.is_directed() else nx.Graph(g)
    expected = {
        (u, v, w) for u in hub for v in g.nodes if v != u for w in nx.common_neighbors(h, u, v)
    }
    rows = db.run("common_neighbor", from_="Hub")
    assert set(rows) == expected
    assert len(rows) == len(expected)


def test_node_sets_given_as_keys(con):
    nodes, edges = generated_edges(5)
    db = GraphDb(con, nodes, edges, True, False, None)
    g = oracle(nodes, edges, True, False, None)
    source = edges[0][0]
    got = {(u, v): d for u, v, d in db.run("distance", node_keys=[["from_", source, "nowhere"]], from_="Node")}
    assert got == {(source, v): d for v, d in nx.single_source_shortest_path_length(g, source).items()}
    # The keys stand for the set: a set given only as keys is enough, an unknown set name is ignored.
    assert db.run("degree", node_keys=[["of", source], ["colour", "x"]]) == [(source, g.degree(source))]


def test_results_follow_the_current_edges(con):
    nodes, edges = generated_edges(3)
    db = GraphDb(con, nodes, edges, True, False, None)
    before = db.run("num_edges")[0][0]
    db.add_edges([(nodes[-1], nodes[-2], 1.0)])
    assert db.run("num_edges") == [(before + 1,)]
    assert (nodes[-1], nodes[-2]) in set(db.run("reachable", from_="Node"))


def test_edges_whose_end_is_no_node_are_left_out(con):
    db = GraphDb(con, ["a", "b"], [("a", "b", 1.0), ("a", "zz", 1.0)], True, False, None)
    assert db.run("num_edges") == [(1,)]
    assert db.run("num_nodes") == [(2,)]


def test_weighted_distance_refuses_a_negative_weight(con):
    db = GraphDb(con, ["a", "b"], [("a", "b", -1.0)], True, True, None)
    with pytest.raises(duckdb.Error, match="non-negative"):
        db.run("distance", from_="Node")


@pytest.mark.parametrize(
    "algorithm, params, message",
    [
        ("distance", {}, "only for a node set"),
        ("jaccard_similarity", {}, "only for a node set"),
        ("degree", {"of": "Nowhere"}, "neither a concept nor a variable of the query"),
        ("infomap", {"teleportation_rate": "0"}, "teleportation_rate must lie strictly between 0 and 1"),
        ("louvain", {"max_levels": "0"}, "max_levels must be at least 1"),
        ("no_such_algorithm", {}, "unknown graph algorithm"),
    ],
)
def test_refusals(con, algorithm, params, message):
    db = GraphDb(con, ["a"], [], False, False, None)
    with pytest.raises(duckdb.Error, match=message):
        db.run(algorithm, **params)


def test_unknown_parameters_are_ignored_and_text_is_not_spliced(con):
    db = GraphDb(con, ["a", "b"], [("a", "b", 1.0)], True, False, None)
    assert db.run("num_edges", use_cache="1", whatever="x'); DROP TABLE node; --") == [(1,)]
    with pytest.raises(duckdb.Error, match="neither a concept"):
        db.run("degree", of="node'; DROP TABLE node; --")
    assert con.execute("SELECT count(*) FROM node").fetchone() == (2,)


def test_aggregator_text_is_checked(con):
    db = GraphDb(con, ["a"], [], False, False, None)
    db.options["aggregator"] = "median"
    with pytest.raises(duckdb.Error, match="unknown graph aggregator"):
        db.run("num_edges")


def integer_keyed_graph(con, node_type, end_type, nodes, edges):
    """The default graph's storage with whole-number keys: node ids of `node_type`, bridge
    targets of `end_type`."""
    con.execute(f"CREATE TABLE node (id {node_type} PRIMARY KEY)")
    con.execute("CREATE TABLE edge (id INTEGER PRIMARY KEY)")
    con.execute(f"CREATE TABLE edge_src (source_id INTEGER, target_id {end_type})")
    con.execute(f"CREATE TABLE edge_dst (source_id INTEGER, target_id {end_type})")
    con.execute("INSERT INTO node SELECT unnest(?::BIGINT[])", [list(nodes)])
    for i, (u, v) in enumerate(edges):
        con.execute("INSERT INTO edge VALUES (?)", [i])
        con.execute("INSERT INTO edge_src VALUES (?, ?)", [i, u])
        con.execute("INSERT INTO edge_dst VALUES (?, ?)", [i, v])
    for name, table in [("Node", "node"), ("Edge", "edge")]:
        con.execute("SELECT vesk_register_concept(?, ?, 'id', '')", [name, table]).fetchall()
    for rel, table in [("src", "edge_src"), ("dst", "edge_dst")]:
        con.execute(
            "SELECT vesk_register_relationship('Edge', ?, 'Node', ?)", [rel, "JT:" + table + ":source_id:target_id"]
        ).fetchall()
    db = GraphDb.__new__(GraphDb)
    db.con = con
    db.options = {
        "node_concept": "Node", "edge_concept": "Edge", "src_rel": "src", "dst_rel": "dst", "weight_rel": "",
        "directed": "1", "weighted": "0", "aggregator": "",
    }
    return db


# Keys -7 .. 11 and one past the 32-bit range; 99 is an edge end that is no node.
INTEGER_NODES = list(range(-7, 12)) + [5_000_000_000]
INTEGER_EDGES = [(1, 2), (2, 10), (10, 1), (-7, 3), (3, 3), (11, 5_000_000_000), (4, 99), (1, 2)]


def within_32_bits(n):
    return abs(n) < 2**31


def small_and_not_negative(n):
    return 0 <= n < 2**15


@pytest.mark.parametrize(
    "node_type, end_type, keep",
    [
        ("BIGINT", "BIGINT", None),
        ("INTEGER", "BIGINT", within_32_bits),
        ("BIGINT", "SMALLINT", small_and_not_negative),
        ("UINTEGER", "INTEGER", small_and_not_negative),
        ("BIGINT", "VARCHAR", None),
        ("VARCHAR", "BIGINT", None),
        ("HUGEINT", "BIGINT", None),
    ],
)
def test_integer_keys_give_the_results_of_their_text(con, node_type, end_type, keep):
    keep = keep or (lambda n: True)
    nodes = [n for n in INTEGER_NODES if keep(n)]
    edges = [(u, v) for u, v in INTEGER_EDGES if keep(u) and keep(v)]
    db = integer_keyed_graph(con, node_type, end_type, nodes, edges)
    text = [str(n) for n in nodes]
    g = nx.MultiDiGraph()
    g.add_nodes_from(text)
    g.add_edges_from((str(u), str(v)) for u, v in edges if str(u) in g and str(v) in g)
    assert db.run("num_edges") == [(g.number_of_edges(),)]
    assert as_map(db.run("degree")) == dict(g.degree())
    # Nodes are ordered by key text ("-1" < "-7" < "0" < "1" < "10" < "11" < "2"), whatever the
    # key's type: a component is named by the position of its first node in that order.
    order = sorted(text)
    expected = {n: min(order.index(m) for m in c) for c in nx.weakly_connected_components(g) for n in c}
    assert as_map(db.run("weakly_connected_component")) == expected
    source = "1"
    got = {(u, v): d for u, v, d in db.run("distance", node_keys=[["from_", source]])}
    assert got == {(source, v): d for v, d in nx.single_source_shortest_path_length(g, source).items()}
    # A key is found by its canonical text only, as a text comparison would.
    assert db.run("degree", node_keys=[["of", "01", "+1", " 1", "1.0"]]) == []
    assert db.run("degree", node_keys=[["of", "10"]]) == [("10", g.degree("10"))]


def test_integer_keyed_graph_follows_writes(con):
    db = integer_keyed_graph(con, "BIGINT", "BIGINT", [1, 2, 3], [(1, 2)])
    assert db.run("num_edges") == [(1,)]
    con.execute("INSERT INTO edge VALUES (7)")
    con.execute("INSERT INTO edge_src VALUES (7, 2)")
    con.execute("INSERT INTO edge_dst VALUES (7, 3)")
    assert db.run("num_edges") == [(2,)]
    con.execute("UPDATE edge_dst SET target_id = 1 WHERE source_id = 7")
    assert set(db.run("outneighbor")) == {("1", "2"), ("2", "1")}
    con.execute("UPDATE node SET id = 4 WHERE id = 3")
    assert sorted(db.run("degree")) == [("1", 2), ("2", 2), ("4", 0)]


# Node keys around the length DuckDB keeps inside a string value (12 bytes) and past it, multibyte
# text and the empty key: the streamed pair rows write short keys in place and copy long ones.
KEY_SHAPES = {
    "short": lambda i: "k%d" % i,
    "twelve-and-thirteen": lambda i: ("%012d" % i) if i % 2 else ("%013d" % i),
    "long": lambda i: "node-with-a-long-key-%06d" % i,
    "multibyte-and-empty": lambda i: "" if i == 0 else "ñø%dé" % i,
}


@pytest.mark.parametrize("shape", list(KEY_SHAPES), ids=list(KEY_SHAPES))
def test_streamed_pair_rows_of_a_long_chain_match_the_oracle_and_join_as_keys(con, shape):
    """A 320-node chain with shortcuts has about 50,000 reachable pairs: more than one part of the
    stream and many output chunks. Rows must be the oracle's, and every key written must equal
    the stored key (a join and a group by on it find every row)."""
    n = 320
    key = KEY_SHAPES[shape]
    nodes = [key(i) for i in range(n)]
    edges = [(nodes[i], nodes[i + 1], 1.0) for i in range(n - 1)]
    edges += [(nodes[i], nodes[i + 7], 1.0) for i in range(0, n - 7, 11)]
    db = GraphDb(con, nodes, edges, True, False, None)
    g = oracle(nodes, edges, True, False, None)
    lengths = dict(nx.shortest_path_length(g))
    expected = {(u, v): d for u, row in lengths.items() for v, d in row.items()}
    assert len(expected) > 40_000
    got = {(u, v): d for u, v, d in db.run("distance", full="Node")}
    assert got == expected
    assert sorted(db.run("reachable", full="Node")) == sorted(expected)
    flat = [x for kv in dict(db.options, param_full="Node").items() for x in kv]
    joined = con.execute(
        "SELECT count(*), count(DISTINCT r.node_u) FROM vesk_graph_algorithm('reachable', ?, []::VARCHAR[][]) r "
        "JOIN node a ON a.id = r.node_u JOIN node b ON b.id = r.node_v", [flat]).fetchone()
    assert joined == (len(expected), n)
    jaccard = con.execute(
        "SELECT count(*) FROM vesk_graph_algorithm('jaccard_similarity', ?, []::VARCHAR[][]) r "
        "JOIN node a ON a.id = r.node_u JOIN node b ON b.id = r.node_v", [flat]).fetchone()[0]
    assert jaccard == n * (n - 1)
