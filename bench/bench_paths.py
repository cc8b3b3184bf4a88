"""Regular path queries from one source: the engine's walk against a hand-written DuckDB recursive
CTE and against networkx, on the same generated graph.

A random directed graph of about m edges (duplicates dropped) over m/10 nodes (out-degree about 10, so that most nodes are
reached) is loaded as the relationship `next` of a concept Node. Two questions from node 0:
- REACHABLE over next*: every reachable node (the engine also gives its distance);
- ANY_SHORTEST over next*: one shortest path to every reachable node, as a list of nodes.
The engine side runs the SQL the library compiles for `model.rpq(0, rpq.star(Node.next), ...)`;
the CTE side is a breadth-first recursive CTE (UNION for reachability; USING KEY keeping the first
path found per node for shortest paths); both are timed inside DuckDB as
`SELECT count(*), sum(...) FROM (<query>)`, so that no rows cross into Python. networkx is timed on
a DiGraph built beforehand (single_source_shortest_path_length / single_source_shortest_path).
Each time is the median of `--repeat` runs, the three sides taking turns run by run (so that a
loaded machine slows them alike); the table shows the ratios engine / CTE and engine / networkx
(below 1: the engine is faster) and checks that the three agree on the counts.

Run: PYTHONPATH=src python bench/bench_paths.py [--sizes 100000,1000000] [--repeat 3]
"""

import argparse
import statistics
import time

REACHABLE_CTE = """
WITH RECURSIVE r(node) AS (
    SELECT 0
    UNION
    SELECT e.target_id FROM r JOIN rel_node_next_node AS e ON e.source_id = r.node
)
SELECT node AS dst FROM r
"""

SHORTEST_CTE = """
WITH RECURSIVE sp(node, length, nodes) USING KEY (node) AS (
    SELECT 0, 0, [0]
    UNION
    SELECT e.target_id, sp.length + 1, list_append(sp.nodes, e.target_id)
    FROM sp JOIN rel_node_next_node AS e ON e.source_id = sp.node
    WHERE NOT EXISTS (SELECT 1 FROM recurring.sp AS seen WHERE seen.node = e.target_id)
)
SELECT node AS dst, length, nodes FROM sp
"""


def build(size):
    import networkx as nx

    from morvik_duckdb import Integer, rpq
    from morvik_duckdb.model.model import Model

    model = Model("bench_paths")
    node = model.Concept("Node", identify_by={"nid": Integer})
    model.Relationship("{Concept:Node} leads to {Concept:Node:next}")
    nodes = max(10, size // 10)
    con = model.con
    con.execute("INSERT INTO node (nid) SELECT range FROM range(" + str(nodes) + ")")
    con.execute(
        "INSERT INTO rel_node_next_node (source_id, target_id) SELECT hash(range) % " + str(nodes)
        + ", hash(range + " + str(size) + ") % " + str(nodes) + " FROM range(" + str(size) + ") ON CONFLICT DO NOTHING"
    )
    graph = nx.DiGraph()
    graph.add_nodes_from(range(nodes))
    graph.add_edges_from(con.execute("SELECT source_id, target_id FROM rel_node_next_node").fetchall())
    queries = {}
    for selector in ("REACHABLE", "ANY_SHORTEST"):
        result = model.rpq(0, rpq.star(node.next), selector=selector).paths()
        queries[selector] = model.select(result.dst, result.length).to_sql()
    return model, graph, queries


def median_times(functions, repeat):
    """The median wall time of each function over `repeat` rounds, each round calling each once."""
    samples = [[] for _ in functions]
    for _ in range(repeat):
        for fn, times in zip(functions, samples):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return [statistics.median(times) for times in samples]


def count_sql(sql):
    return "SELECT count(*), sum(hash(dst)) FROM (" + sql + ")"


def run(size, repeat):
    import networkx as nx

    model, graph, queries = build(size)
    con = model.con
    rows = []
    for selector, cte, oracle in (
        ("REACHABLE", REACHABLE_CTE, nx.single_source_shortest_path_length),
        ("ANY_SHORTEST", SHORTEST_CTE, nx.single_source_shortest_path),
    ):
        engine_sql, cte_sql = count_sql(queries[selector]), count_sql(cte)
        engine_count = con.execute(engine_sql).fetchone()
        cte_count = con.execute(cte_sql).fetchone()
        nx_count = len(oracle(graph, 0))
        if engine_count != cte_count or engine_count[0] != nx_count:
            raise SystemExit(f"{selector} at {size} edges: engine {engine_count}, CTE {cte_count}, networkx {nx_count}")
        engine, sql, networkx = median_times(
            [lambda: con.execute(engine_sql).fetchall(), lambda: con.execute(cte_sql).fetchall(),
             lambda: oracle(graph, 0)],
            repeat,
        )
        rows.append((size, selector, engine_count[0], engine, sql, networkx))
    model.close()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print("| edges | selector | reached | engine s | CTE s | networkx s | engine / CTE | engine / networkx |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    for size in (int(s) for s in args.sizes.split(",")):
        for size_, selector, reached, engine, sql, networkx in run(size, args.repeat):
            print(
                f"| {size_:,} | {selector} | {reached:,} | {engine:.3f} | {sql:.3f} | {networkx:.3f} | "
                f"{engine / sql:.2f} | {engine / networkx:.2f} |",
                flush=True,
            )


if __name__ == "__main__":
    main()
