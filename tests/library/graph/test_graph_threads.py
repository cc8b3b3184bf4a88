"""A graph read under any `threads` setting gives networkx's answers.

The engine looks the ends of a graph's edges up in its node index chunk by chunk, the chunks spread
over as many threads as DuckDB's `threads` setting allows when the call runs. A graph of 40,000
edges (about twenty chunks of rows, more than one thread's share) is read cold under each setting,
and again after a setting changed between two calls, with text and whole-number node keys; its
components, degrees and distances from one node are compared with networkx's.
"""

import networkx as nx
import pytest

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph

EDGES = 40_000
NODES = EDGES // 4


def build(key_type):
    """A model holding a random directed graph; its rows as (node keys, edge pairs)."""
    m = md.Model()
    m.con.execute(f"CREATE TABLE node (id {key_type} PRIMARY KEY)")
    key = "'n' || i" if key_type == "VARCHAR" else "i * 3"
    m.con.execute(f"INSERT INTO node SELECT {key} FROM range({NODES}) t(i)")
    if key_type != "VARCHAR":
        m.Concept("Node", identify_by={"id": md.Integer})
    g = Graph(m, directed=True, weighted=False)
    m.con.execute(f"INSERT INTO edge (id) SELECT 'e' || i FROM range({EDGES}) t(i)")
    # Some ends are no node (left out of the graph); a few edges repeat an earlier one.
    end = "'n' || (hash(i * 2 + {k}) % {m})" if key_type == "VARCHAR" else "(hash(i * 2 + {k}) % {m}) * 3"
    for table, k in (("rel_edge_src_node", 0), ("rel_edge_dst_node", 1)):
        m.con.execute(
            f"INSERT INTO {table} (source_id, target_id) SELECT 'e' || i, "
            + end.format(k=k, m=NODES + NODES // 50) + f" FROM range({EDGES}) t(i)"
        )
    nodes = [r[0] for r in m.con.execute("SELECT id FROM node").fetchall()]
    pairs = m.con.execute(
        "SELECT s.target_id, d.target_id FROM rel_edge_src_node s JOIN rel_edge_dst_node d USING (source_id)"
    ).fetchall()
    return m, g, nodes, pairs


def answers(g, source):
    """Components (as a partition), out-degrees and hop counts from `source`, node keys as text."""
    parts = {}
    for node, label in g.weakly_connected_component().to_df().itertuples(index=False, name=None):
        parts.setdefault(label, set()).add(str(node))
    degrees = {str(n): d for n, d in g.outdegree().to_df().itertuples(index=False, name=None)}
    s, t, h = g.Node.ref("s"), g.Node.ref("t"), g.Node.ref("h")
    d = md.Float.ref("d")
    hops = g.model.select(s.id, t.id, d).where(g.distance(from_=h)(s, t, d), h.id == source).to_df()
    return (sorted(map(sorted, parts.values())), degrees,
            {str(v): dist for _, v, dist in hops.itertuples(index=False, name=None)})


def oracle(nodes, pairs, source):
    ref = nx.MultiDiGraph()
    ref.add_nodes_from(nodes)
    ref.add_edges_from((u, v) for u, v in pairs if u in ref and v in ref)
    ref = nx.relabel_nodes(ref, str)
    return (sorted(map(sorted, nx.weakly_connected_components(ref))),
            dict(ref.out_degree()),
            {v: float(n) for v, n in nx.single_source_shortest_path_length(ref, str(source)).items()})


@pytest.mark.parametrize("key_type", ["VARCHAR", "BIGINT"])
def test_a_graph_read_under_each_threads_setting_gives_the_answers_of_networkx(key_type):
    m, g, nodes, pairs = build(key_type)
    try:
        source = nodes[0]
        default = m.con.execute("SELECT current_setting('threads')").fetchall()[0][0]
        for threads in (1, 2, 3, 16, default):
            m.con.execute(f"SET threads = {threads}")
            # A node of its own: a write, so the next call reads the graph anew under this setting.
            nodes.append(f"zz{threads}" if key_type == "VARCHAR" else -threads)
            m.con.execute("INSERT INTO node (id) VALUES (?)", [nodes[-1]])
            assert answers(g, source) == oracle(nodes, pairs, source), threads
    finally:
        m.close()
