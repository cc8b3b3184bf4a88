"""Graph algorithms in the engine against python-igraph (or, where igraph is not installed,
SciPy's compiled sparse-graph routines, for the first three algorithms only) and NetworkX on the
same graph.

A random directed graph over m/5 nodes with m edges is stored as the library stores its default
graph (node table, edge table, one bridge table per edge end). Five algorithms run through
`to_df` -- weakly connected components, degree, single-source distance, PageRank and Louvain (ten
levels; the graph read undirected) -- and each time
counts everything from the query to the DataFrame. The engine is timed cold (its kept graph
dropped by a write before each run, so the edges are read out of DuckDB and the adjacency built)
and warm (the kept graph reused: only the check that the stored rows are unchanged reads them).
The peers get the edges already read out of DuckDB as arrays; the compiled peer is timed three
ways: the algorithm alone, with building its graph from the arrays, and with reading the edges
out of DuckDB too (what a user exporting to it pays); NetworkX with its graph build.

Goal: igraph's speed or better (the engine's time including the read against igraph's time
including its graph build), and at least 30x NetworkX. Ratios are peer time / engine time.
A warm run is also timed against the statement it sends run by hand on the raw connection
("road ms": what the library adds to the engine's work; goal <= 1 ms for a component or
distance call). The two alternate in blocks (`--road-blocks` blocks of five warm calls, then five
runs by hand; the first warm call after a block by hand is left out, since the statements run by
hand are someone else's to the library and make its next check probe), and the figure is the
difference of their medians. "alone ms" is the graph function's call of that statement read alone
by hand (`SELECT * FROM vesk_graph_algorithm(...)`, to a DataFrame, in the same blocks), and "over
ms" what a warm call adds to it (goal <= 1 ms). "check ms" is the engine's check of its kept graph
(the count of open connections, one statement, which a warm call runs unless it follows the last
trusted call with nothing begun between them) run alone on the raw connection, beside "select1
ms", a `SELECT 1` there: DuckDB's cost of any statement on the same machine at that moment.

Run: PYTHONPATH=src python bench/bench_graph.py [--edges 100000 1000000] [--repeat 3]
     [--networkx-max 1000000] [--road-blocks 10]
"""

import argparse
import statistics
import time

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph
from timing_support import record_ratio


def build(m, seed=7):
    n = max(2, m // 5)
    model = md.Model()
    g = Graph(model, directed=True, weighted=False)
    src = g.EdgeSrc.prop_obj.mapped_to
    dst = g.EdgeDst.prop_obj.mapped_to
    con = model.con
    con.execute(f"INSERT INTO node (id) SELECT 'n' || i FROM range({n}) t(i)")
    con.execute(f"INSERT INTO edge (id) SELECT 'e' || i FROM range({m}) t(i)")
    con.execute(
        f'INSERT INTO "{src.table_name}" ("{src.source_key}", "{src.target_key}") '
        f"SELECT 'e' || i, 'n' || (hash(i * 2 + {seed}) % {n}) FROM range({m}) t(i)"
    )
    con.execute(
        f'INSERT INTO "{dst.table_name}" ("{dst.source_key}", "{dst.target_key}") '
        f"SELECT 'e' || i, 'n' || (hash(i * 2 + 1 + {seed}) % {n}) FROM range({m}) t(i)"
    )
    return model, g, n


def read_edges(model, g):
    src = g.EdgeSrc.prop_obj.mapped_to
    dst = g.EdgeDst.prop_obj.mapped_to
    nodes = [r[0] for r in model.con.execute("SELECT id FROM node ORDER BY id").fetchall()]
    rows = model.con.execute(
        f'SELECT s."{src.target_key}", d."{dst.target_key}" FROM edge e '
        f'JOIN "{src.table_name}" s ON s."{src.source_key}" = e.id '
        f'JOIN "{dst.table_name}" d ON d."{dst.source_key}" = e.id'
    ).fetchall()
    return nodes, rows


def timed(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def engine_runs(model, g):
    def distance():
        h = g.Node.ref("h")
        s, t = g.Node.ref("s"), g.Node.ref("t")
        d = md.Float.ref("d")
        return model.select(s.id, t.id, d).where(g.distance(from_=h)(s, t, d), h.id == "n0").to_df()

    return {
        "wcc": lambda: g.weakly_connected_component().to_df(),
        "degree": lambda: g.degree().to_df(),
        "distance": distance,
        "pagerank": lambda: g.pagerank().to_df(),
        "louvain": lambda: g.louvain(10).to_df(),
    }


def sent_statement(model, run):
    """Run `run` once; the statement it sent to the database."""
    sent = []
    proxy = model.con
    read = proxy.run_read

    def spy(statement, params=None):
        sent.append(statement)
        return read(statement, params)

    proxy.run_read = spy
    try:
        run()
    finally:
        del proxy.run_read
    return sent[-1]


# What the engine runs to check its kept graph on a warm call (DatabaseState::WriteCount).
KEPT_GRAPH_CHECK = ("SELECT CAST(count AS VARCHAR), CAST(txid_current() AS VARCHAR) "
                    "FROM duckdb_connection_count()")


def road_times(run, by_hand, blocks, size=5):
    """Median ms of warm calls of `run` and of each of the functions `by_hand`, alternating in
    blocks of `size` (the first warm call after each block by hand left out)."""
    warm, hand = [], [[] for _ in by_hand]
    for _ in range(blocks):
        for i in range(size + 1):
            start = time.perf_counter()
            run()
            if i:
                warm.append((time.perf_counter() - start) * 1e3)
        for times, fn in zip(hand, by_hand):
            for _ in range(size):
                start = time.perf_counter()
                fn()
                times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(warm), [statistics.median(t) for t in hand]


def algorithm_alone(statement):
    """The graph function's call of a compiled statement, read alone: `SELECT * FROM <call>`."""
    statement = getattr(statement, "query", statement)
    head = "vesk_graph_algorithm("
    start = statement.index(head)
    depth, at, quoted = 0, start + len(head) - 1, False
    while True:
        ch = statement[at]
        if ch == "'":
            quoted = not quoted
        elif not quoted and ch == "(":
            depth += 1
        elif not quoted and ch == ")":
            depth -= 1
            if depth == 0:
                return "SELECT * FROM " + statement[start:at + 1]
        at += 1


def statement_ms(con, texts, repeat=200):
    """Median ms of each statement of `texts`, parsed once and run in turn on `con`."""
    parsed = [con.extract_statements(text)[0] for text in texts]
    times = [[] for _ in parsed]
    for _ in range(repeat):
        for i, statement in enumerate(parsed):
            start = time.perf_counter()
            con.execute(statement).fetchall()
            times[i].append((time.perf_counter() - start) * 1e3)
    return [statistics.median(t) for t in times]


def compiled_peer():
    try:
        import igraph  # noqa: F401

        return "igraph"
    except ImportError:
        return "scipy"


def scipy_runs(model, g, nodes, rows):
    """SciPy's csgraph in igraph's place: compiled code over a CSR matrix built from the arrays."""
    import numpy as np
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import breadth_first_order, connected_components

    index = {name: i for i, name in enumerate(nodes)}
    src = np.fromiter((index[u] for u, _ in rows), dtype=np.int32, count=len(rows))
    dst = np.fromiter((index[v] for _, v in rows), dtype=np.int32, count=len(rows))
    n = len(nodes)

    def make(s=src, d=dst, size=n):
        return csr_matrix((np.ones(len(s), dtype=np.int8), (s, d)), shape=(size, size))

    def distances(m, source):
        order, pred = breadth_first_order(m, source, directed=True, return_predecessors=True)
        hops = np.full(m.shape[0], -1)
        hops[source] = 0
        for v in order[1:]:
            hops[v] = hops[pred[v]] + 1
        return hops

    algorithms = {
        "wcc": lambda m: connected_components(m, directed=True, connection="weak")[1],
        "degree": lambda m: np.diff(m.indptr) + np.bincount(m.indices, minlength=m.shape[0]),
        "distance": lambda m: distances(m, index["n0"]),
    }

    def read_and_make():
        read_nodes, read_rows = read_edges(model, g)
        at = {name: i for i, name in enumerate(read_nodes)}
        s = np.fromiter((at[u] for u, _ in read_rows), dtype=np.int32, count=len(read_rows))
        d = np.fromiter((at[v] for _, v in read_rows), dtype=np.int32, count=len(read_rows))
        return make(s, d, len(read_nodes))

    graph = make()
    alone = {name: (lambda fn=fn: fn(graph)) for name, fn in algorithms.items()}
    built = {name: (lambda fn=fn: fn(make())) for name, fn in algorithms.items()}
    read = {name: (lambda fn=fn: fn(read_and_make())) for name, fn in algorithms.items()}
    return alone, built, read


def igraph_runs(model, g, nodes, rows):
    import igraph

    index = {name: i for i, name in enumerate(nodes)}
    pairs = [(index[u], index[v]) for u, v in rows]

    def make():
        return igraph.Graph(n=len(nodes), edges=pairs, directed=True)

    graph = make()
    algorithms = {
        "wcc": lambda gr: gr.connected_components(mode="weak").membership,
        "degree": lambda gr: gr.degree(),
        "distance": lambda gr: gr.distances(source=[index["n0"]], mode="out"),
        "pagerank": lambda gr: gr.pagerank(damping=0.85),
        # Louvain reads the graph undirected, as the engine does.
        "louvain": lambda gr: gr.as_undirected(mode="each").community_multilevel().membership,
    }
    def read_and_make():
        read_nodes, read_rows = read_edges(model, g)
        at = {name: i for i, name in enumerate(read_nodes)}
        return igraph.Graph(n=len(read_nodes), edges=[(at[u], at[v]) for u, v in read_rows], directed=True)

    alone = {name: (lambda fn=fn: fn(graph)) for name, fn in algorithms.items()}
    built = {name: (lambda fn=fn: fn(make())) for name, fn in algorithms.items()}
    read = {name: (lambda fn=fn: fn(read_and_make())) for name, fn in algorithms.items()}
    return alone, built, read


def networkx_runs(nodes, rows):
    import networkx as nx

    def make():
        graph = nx.MultiDiGraph()
        graph.add_nodes_from(nodes)
        graph.add_edges_from(rows)
        return graph

    return {
        "wcc": lambda: list(nx.weakly_connected_components(make())),
        "degree": lambda: dict(make().degree()),
        "distance": lambda: nx.single_source_shortest_path_length(make(), "n0"),
        "pagerank": lambda: nx.pagerank(make()),
        "louvain": lambda: nx.community.louvain_communities(make().to_undirected(), seed=1),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--networkx-max", type=int, default=1_000_000)
    parser.add_argument("--algorithms", nargs="+", default=None, help="only these (default: all)")
    parser.add_argument("--road-blocks", type=int, default=10)
    args = parser.parse_args()
    peer = compiled_peer()
    tag = "ig" if peer == "igraph" else "sp"
    print("compiled peer: %s" % peer)
    header = "%-9s %-9s %6s %10s %10s %12s %12s %12s %9s %9s %9s %9s %9s %9s %9s %9s" % (
        "edges", "algorithm", "engine", "engine s", f"{tag} s", f"{tag}+b s", f"{tag}+r s", "networkx s",
        f"vs {tag}+b", f"vs {tag}+r", "vs nx", "road ms", "over ms", "alone ms", "check ms", "select1 ms")
    print(header)
    for m in args.edges:
        model, g, _ = build(m)
        nodes, rows = read_edges(model, g)
        runs = igraph_runs if peer == "igraph" else scipy_runs
        ig_alone, ig_built, ig_read = runs(model, g, nodes, rows)
        nx_runs = networkx_runs(nodes, rows) if m <= args.networkx_max else {}
        extra = [0]

        def invalidate():
            # An isolated node more: a write to the node table, so the next run builds anew.
            extra[0] += 1
            model.con.execute("INSERT INTO node (id) VALUES (?)", ["zz%d" % extra[0]])

        for name, run in engine_runs(model, g).items():
            if args.algorithms and name not in args.algorithms or name not in ig_alone:
                continue
            cold = []
            for _ in range(args.repeat):
                invalidate()
                cold.append(timed(run, 1)[0])
            statement = sent_statement(model, run)
            raw = model.con._con
            alone_sql = algorithm_alone(statement)
            warm_ms, (hand_ms, alone_ms) = road_times(
                run, [lambda: raw.execute(statement).df(), lambda: raw.execute(alone_sql).df()], args.road_blocks)
            warm = warm_ms / 1e3
            check_ms, select_ms = statement_ms(raw, [KEPT_GRAPH_CHECK, "SELECT 1"])
            alone, _ = timed(ig_alone[name], args.repeat)
            built, _ = timed(ig_built[name], args.repeat)
            read, _ = timed(ig_read[name], args.repeat)
            nxt = timed(nx_runs[name], 1)[0] if name in nx_runs else float("nan")
            for state, engine in (("cold", statistics.median(cold)), ("warm", warm)):
                road = ("%9.2f %9.2f %9.2f %9.2f %9.2f" % (warm_ms - hand_ms, warm_ms - alone_ms, alone_ms, check_ms,
                                                           select_ms) if state == "warm"
                        else "%9s %9s %9s %9s %9s" % ("-", "-", "-", "-", "-"))
                print("%-9d %-9s %6s %10.3f %10.3f %12.3f %12.3f %12.3f %9.2f %9.2f %9.1f %s" % (
                    m, name, state, engine, alone, built, read, nxt, built / engine, read / engine, nxt / engine,
                    road), flush=True)
                record_ratio(f"graph {m} {name} {state} / {tag} with its build", engine / built)
            record_ratio(f"graph {m} {name} warm / {tag} on its graph", warm / alone)
        model.close()


if __name__ == "__main__":
    main()
