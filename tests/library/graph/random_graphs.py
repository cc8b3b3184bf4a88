"""Random graphs stored in tables made before the model, with or without key constraints, and
networkx's reading of them: the shared part of the random graph tests."""

import math

import networkx as nx

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph

WEIGHTS = (None, 0.5, 1.0, 2.0, 3.5)


def add_edge_rows(model, g, pairs):
    """Edges e0, e1, ... of the graph's default edge concept, one per (source, destination) key pair."""
    src, dst = g.EdgeSrc.prop_obj.mapped_to, g.EdgeDst.prop_obj.mapped_to
    for i, (u, v) in enumerate(pairs):
        model.con.execute("INSERT INTO edge (id) VALUES (?)", ["e%d" % i])
        model.con.execute(f'INSERT INTO "{src.table_name}" VALUES (?, ?)', ["e%d" % i, u])
        model.con.execute(f'INSERT INTO "{dst.table_name}" VALUES (?, ?)', ["e%d" % i, v])


def random_edges(rng, nodes, count, start=0, weights=WEIGHTS):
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
        w = rng.choice(weights)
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
