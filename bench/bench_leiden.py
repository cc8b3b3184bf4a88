"""Leiden in the engine against python-igraph's `community_leiden(objective_function="modularity")`,
iterated until stable (`n_iterations=-1`), on the same graphs: modularity of the partition each
finds (both scored by igraph on the undirected graph) and time.

Graphs: the random graph of bench_graph.py (m edges over m/5 nodes, read undirected) and a planted
partition of the same size (communities of 50 nodes, a fifth of each node's edges leaving its
community). igraph is run with five seeds of Python's generator (it draws from it); its median and
best are reported. Goal: the engine's modularity within 0.01 of igraph's median.

Run: PYTHONPATH=src python bench/bench_leiden.py [--edges 10000 100000] [--repeat 3]
"""

import argparse
import random
import statistics
import time

import igraph as ig
import numpy as np

import morvik_duckdb as md
from bench_graph import build, read_edges
from morvik_duckdb.reasoners.graph import Graph


def planted(m, seed=11):
    """A planted partition with about m edges over m/5 nodes, stored as the library stores its graph."""
    n = max(2, m // 5)
    rng = np.random.default_rng(seed)
    group = np.arange(n) // 50
    src = rng.integers(0, n, m)
    inside = rng.random(m) < 0.8
    other = rng.integers(0, n, m)
    same = group[src] * 50 + rng.integers(0, 50, m)
    dst = np.where(inside, np.minimum(same, n - 1), other)
    model = md.Model()
    g = Graph(model, directed=False, weighted=False)
    s, d = g.EdgeSrc.prop_obj.mapped_to, g.EdgeDst.prop_obj.mapped_to
    con = model.con
    con.execute(f"INSERT INTO node (id) SELECT 'n' || i FROM range({n}) t(i)")
    con.execute(f"INSERT INTO edge (id) SELECT 'e' || i FROM range({m}) t(i)")
    con.execute(f'INSERT INTO "{s.table_name}" ("{s.source_key}", "{s.target_key}") '
                "SELECT 'e' || i, 'n' || v FROM (SELECT unnest(?::BIGINT[]) AS v, "
                "generate_subscripts(?::BIGINT[], 1) - 1 AS i)", [src.tolist(), src.tolist()])
    con.execute(f'INSERT INTO "{d.table_name}" ("{d.source_key}", "{d.target_key}") '
                "SELECT 'e' || i, 'n' || v FROM (SELECT unnest(?::BIGINT[]) AS v, "
                "generate_subscripts(?::BIGINT[], 1) - 1 AS i)", [dst.tolist(), dst.tolist()])
    return model, g


def as_igraph(nodes, rows):
    at = {v: i for i, v in enumerate(nodes)}
    return ig.Graph(n=len(nodes), edges=[(at[u], at[v]) for u, v in rows], directed=False), at


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print("%-8s %-8s %9s %9s %9s %9s %10s %10s" % (
        "graph", "edges", "engine Q", "ig Q med", "ig Q best", "gap", "engine s", "igraph s"))
    for m in args.edges:
        for kind in ("random", "planted"):
            if kind == "random":
                model, g, _ = build(m)
            else:
                model, g = planted(m)
            nodes, rows = read_edges(model, g)
            graph, at = as_igraph(nodes, rows)
            times, frame = [], None
            for _ in range(args.repeat):
                model.con.execute("INSERT INTO node (id) VALUES (?)", ["zz%d" % len(times)])  # a cold run
                start = time.perf_counter()
                frame = g.leiden().to_df()
                times.append(time.perf_counter() - start)
            labels = dict(zip(frame.iloc[:, 0], frame.iloc[:, 1]))
            engine_q = graph.modularity([int(labels[v]) for v in nodes])
            qs, ig_times = [], []
            for seed in range(5):
                random.seed(seed)
                start = time.perf_counter()
                part = graph.community_leiden(objective_function="modularity", n_iterations=-1)
                ig_times.append(time.perf_counter() - start)
                qs.append(graph.modularity(part.membership))
            med = statistics.median(qs)
            print("%-8s %-8d %9.4f %9.4f %9.4f %9.4f %10.3f %10.3f" % (
                kind, m, engine_q, med, max(qs), engine_q - med, statistics.median(times),
                statistics.median(ig_times)), flush=True)
            model.close()


if __name__ == "__main__":
    main()
