"""vesk_graph_algorithm: label propagation, Louvain, Leiden and Infomap on planted-partition
graphs, against python-igraph's modularity and the planted partition."""

import random

import duckdb
import igraph as ig
import networkx as nx
import pytest
from sklearn.metrics import normalized_mutual_info_score
from test_graph_algorithms import GraphDb, as_map

# (groups, group size, p_in, p_out, seed): clear partitions first, then a fuzzier one.
PLANTED = [
    (4, 20, 0.5, 0.02, 1),
    (6, 15, 0.6, 0.03, 2),
    (3, 40, 0.3, 0.02, 3),
    (5, 25, 0.25, 0.04, 4),
]
PLANTED_IDS = ["%dx%d-%g-%g" % p[:4] for p in PLANTED]


def planted(groups, size, p_in, p_out, seed):
    g = nx.planted_partition_graph(groups, size, p_in, p_out, seed=seed)
    name = "v%03d".__mod__
    truth = {name(v): v // size for v in g.nodes}
    return [name(v) for v in g.nodes], [(name(u), name(v), 1.0) for u, v in g.edges], truth


def load(con, nodes, edges, directed=False):
    return GraphDb(con, nodes, edges, directed, False, None)


def modularity(nodes, edges, labels):
    g = nx.Graph()
    g.add_nodes_from(nodes)
    g.add_weighted_edges_from(edges)
    groups = {}
    for node, label in labels.items():
        groups.setdefault(label, set()).add(node)
    return nx.community.modularity(g, groups.values())


def igraph_modularity(nodes, edges, method):
    index = {v: i for i, v in enumerate(nodes)}
    g = ig.Graph(n=len(nodes), edges=[(index[u], index[v]) for u, v, _ in edges])
    if method == "louvain":
        return g.community_multilevel().modularity
    random.seed(0)  # igraph draws from Python's generator
    return g.modularity(g.community_leiden(objective_function="modularity", n_iterations=-1).membership)


def nmi(truth, labels):
    keys = sorted(truth)
    return normalized_mutual_info_score([truth[k] for k in keys], [labels[k] for k in keys])


ALGORITHMS = {
    "louvain": {"max_levels": "10"},
    "leiden": {},
    "label_propagation": {},
    "infomap": {"max_levels": "10"},
}


@pytest.mark.parametrize("spec", PLANTED, ids=PLANTED_IDS)
@pytest.mark.parametrize("algorithm", ["louvain", "leiden"])
def test_modularity_within_two_percent_of_igraph(con, spec, algorithm):
    nodes, edges, _ = planted(*spec)
    labels = as_map(load(con, nodes, edges).run(algorithm, **ALGORITHMS[algorithm]))
    assert modularity(nodes, edges, labels) >= 0.98 * igraph_modularity(nodes, edges, algorithm)


@pytest.mark.parametrize("spec", PLANTED[:3], ids=PLANTED_IDS[:3])
@pytest.mark.parametrize("algorithm", list(ALGORITHMS))
def test_clear_planted_partition_is_recovered(con, spec, algorithm):
    nodes, edges, truth = planted(*spec)
    labels = as_map(load(con, nodes, edges).run(algorithm, **ALGORITHMS[algorithm]))
    assert nmi(truth, labels) >= 0.95


@pytest.mark.parametrize("algorithm", list(ALGORITHMS))
def test_same_seed_same_labels(con, algorithm):
    nodes, edges, _ = planted(*PLANTED[3])
    db = load(con, nodes, edges)
    first = db.run(algorithm, **ALGORITHMS[algorithm])
    assert db.run(algorithm, **ALGORITHMS[algorithm]) == first
    # Labels are numbered in the order of each community's first node.
    seen = []
    for _, label in first:
        if label not in seen:
            seen.append(label)
    assert seen == list(range(len(seen)))


@pytest.mark.parametrize("algorithm", ["louvain", "label_propagation", "infomap", "leiden"])
def test_the_seed_drives_the_visit_order(con, algorithm):
    nodes, edges, _ = planted(*PLANTED[3])
    db = load(con, nodes, edges)
    runs = {tuple(db.run(algorithm, randomization_seed=str(s), **ALGORITHMS[algorithm])) for s in range(6)}
    assert len(runs) > 1


@pytest.mark.parametrize("n, m, seed", [(300, 1500, 1), (600, 3000, 2)])
def test_leiden_on_a_graph_without_planted_communities_matches_igraph(con, n, m, seed):
    """A random graph whose best partitions are shallow: a single multilevel pass falls short of
    igraph's Leiden by several hundredths; the refinement and the repeated runs close the gap."""
    rng = random.Random(seed)
    nodes = ["v%04d" % i for i in range(n)]
    pairs = {tuple(sorted(rng.sample(range(n), 2))) for _ in range(m)}
    edges = [(nodes[u], nodes[v], 1.0) for u, v in sorted(pairs)]
    labels = as_map(load(con, nodes, edges).run("leiden"))
    index = {v: i for i, v in enumerate(nodes)}
    g = ig.Graph(n=n, edges=[(index[u], index[v]) for u, v, _ in edges])
    peers = []
    for s in range(3):
        random.seed(s)
        peers.append(g.modularity(g.community_leiden(objective_function="modularity", n_iterations=-1).membership))
    assert modularity(nodes, edges, labels) >= sorted(peers)[1] - 0.01


def test_leiden_communities_are_connected(con):
    nodes, edges, _ = planted(5, 25, 0.25, 0.04, 4)
    labels = as_map(load(con, nodes, edges).run("leiden"))
    g = nx.Graph()
    g.add_nodes_from(nodes)
    g.add_edges_from((u, v) for u, v, _ in edges)
    groups = {}
    for node, label in labels.items():
        groups.setdefault(label, []).append(node)
    for members in groups.values():
        assert nx.is_connected(g.subgraph(members))


def test_leiden_resolution_and_node_set(con):
    nodes, edges, _ = planted(4, 20, 0.5, 0.02, 1)
    db = load(con, nodes, edges)
    count = {r: len(set(as_map(db.run("leiden", resolution=r)).values())) for r in ["0.05", "1.0", "4.0"]}
    assert count["0.05"] < count["1.0"] < count["4.0"]
    some = nodes[::7]
    assert as_map(db.run("leiden", node_keys=[["of", *some]])) == {
        k: v for k, v in as_map(db.run("leiden")).items() if k in some
    }


def test_infomap_follows_the_flow_of_a_directed_graph(con):
    # Two directed cycles a->b->c->a and d->e->f->d, one link c->d between them, g isolated.
    edges = [("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0), ("d", "e", 1.0), ("e", "f", 1.0), ("f", "d", 1.0),
             ("c", "d", 1.0)]
    labels = as_map(load(con, list("abcdefg"), edges, True).run("infomap"))
    assert labels["a"] == labels["b"] == labels["c"]
    assert labels["d"] == labels["e"] == labels["f"]
    assert len({labels["a"], labels["d"], labels["g"]}) == 3


@pytest.mark.parametrize("algorithm", ["louvain", "leiden", "label_propagation"])
def test_direction_is_ignored_and_isolated_nodes_stand_alone(con, algorithm):
    # Two triangles joined by one edge, and an isolated node.
    edges = [("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0), ("d", "e", 1.0), ("e", "f", 1.0), ("f", "d", 1.0),
             ("c", "d", 1.0)]
    nodes = list("abcdefg")
    for directed in (False, True):
        labels = as_map(load(con, nodes, edges, directed).run(algorithm, **ALGORITHMS[algorithm]))
        assert labels["a"] == labels["b"] == labels["c"]
        assert labels["d"] == labels["e"] == labels["f"]
        assert len({labels["a"], labels["d"], labels["g"]}) == 3
        con.execute("DROP TABLE node; DROP TABLE hub; DROP TABLE edge; DROP TABLE edge_src; DROP TABLE edge_dst")


@pytest.mark.parametrize(
    "algorithm, params, message",
    [
        ("louvain", {"max_levels": "0"}, "max_levels must be at least 1"),
        ("louvain", {"max_sweeps": "0"}, "max_sweeps must be at least 1"),
        ("label_propagation", {"sweep_tolerance": "-1"}, "sweep_tolerance must be a non-negative number"),
        ("leiden", {"resolution": "-0.5"}, "resolution must be a non-negative number"),
        ("louvain", {"randomization_seed": "x"}, "must be a number"),
        ("infomap", {"teleportation_rate": "1"}, "teleportation_rate must lie strictly between 0 and 1"),
        ("infomap", {"visit_rate_tolerance": "0"}, "visit_rate_tolerance must be a positive number"),
    ],
)
def test_parameter_refusals(con, algorithm, params, message):
    db = load(con, ["a", "b"], [("a", "b", 1.0)])
    with pytest.raises(duckdb.Error, match=message):
        db.run(algorithm, **params)


def test_negative_weights_are_refused(con):
    db = GraphDb(con, ["a", "b"], [("a", "b", -1.0)], False, True, None)
    with pytest.raises(duckdb.Error, match="non-negative edge weights"):
        db.run("louvain")
