"""Recursive rules through the DSL (`where(...).define(...)`, then a query) against a hand-written recursive CTE.

Two programs over a sparse random graph of m edges (weights in [1, 10)):
- transitive closure: reach(a, b) from edge(a, b) and reach(a, b), edge(b, c); n = 2m nodes;
- single-source shortest paths under the tropical semiring from the node with the most out-edges:
  dist(s) = 0, dist(b) = min(dist(a) + w) over roads a -> b; n = m / 2 nodes.
The DSL side times the first `to_df()` of a query over the derived relation after the rules are
defined (the settle registers and evaluates the rules, then the query runs); the SQL side times the
recursive CTE (closure with UNION; shortest paths with USING KEY, keeping improved distances) and
the same read. Row counts must agree. Each size runs in a fresh process.

Run: PYTHONPATH=src python bench/bench_datalog.py [sizes, default 10000 100000]
"""

import json
import subprocess
import sys
import time

BUSIEST = "SELECT src_id FROM road GROUP BY src_id ORDER BY count(*) DESC, src_id LIMIT 1"
CLOSURE_CTE = (
    "WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t) SELECT count(*) FROM c"
)
SHORTEST_CTE = (
    "WITH RECURSIVE d(id, dist) USING KEY (id) AS (SELECT ?::BIGINT, 0.0::DOUBLE UNION "
    "SELECT r.dst_id, d.dist + r.w FROM d JOIN road r ON r.src_id = d.id "
    "LEFT JOIN recurring.d AS best ON best.id = r.dst_id "
    "WHERE best.dist IS NULL OR d.dist + r.w < best.dist) SELECT count(*) FROM d"
)


def build(program, size):
    from morvik_duckdb import Float, Integer, Model

    model = Model("bench_datalog")
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property(f"{node} has {Float:dist}")
    model.Relationship(f"{node} links {node:edge}")
    model.Relationship(f"{node} reaches {node:reach}")
    road = model.Concept("Road", identify_by={"id": Integer})
    model.Property(f"{road} has {node:src}")
    model.Property(f"{road} has {node:dst}")
    model.Property(f"{road} has {Float:w}")
    con = model.con
    nodes = 2 * size if program == "closure" else size // 2
    con.execute(f"INSERT INTO node (id) SELECT i FROM range({nodes}) t(i)")
    con.execute("SELECT setseed(0.42)")
    if program == "closure":
        con.execute(
            f"INSERT INTO rel_node_edge_node SELECT DISTINCT floor(random() * {nodes})::BIGINT, "
            f"floor(random() * {nodes})::BIGINT FROM range({size})"
        )
    else:
        con.execute(
            f"INSERT INTO road (id, src_id, dst_id, w) SELECT i, floor(random() * {nodes})::BIGINT, "
            f"floor(random() * {nodes})::BIGINT, 1 + floor(random() * 9) FROM range({size}) t(i)"
        )
    return model, node, road


def run_side(program, size, side):
    from morvik_duckdb.std import aggregates as agg

    model, node, road = build(program, size)
    raw = model.con._con
    start = time.perf_counter()
    if side == "sql":
        if program == "closure":
            (rows,) = raw.execute(CLOSURE_CTE).fetchone()
        else:
            (source,) = raw.execute(BUSIEST).fetchone()
            (rows,) = raw.execute(SHORTEST_CTE, [source]).fetchone()
    elif program == "closure":
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(a.edge(b)).define(a.reach(b))
        model.where(a.reach(b), b.edge(c)).define(a.reach(c))
        a, b = node.ref(), node.ref()
        rows = len(model.where(a.reach(b)).select(a.id, b.id).to_df())
    else:
        (source,) = raw.execute(BUSIEST).fetchone()
        n, p, q, r = node.ref(), node.ref(), node.ref(), road.ref()
        model.where(n.id == int(source)).define(n.dist(0.0))
        model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
        n = node.ref()
        rows = len(model.where(n.dist >= 0).select(n.id, n.dist).to_df())
    elapsed = time.perf_counter() - start
    model.close()
    return {"seconds": elapsed, "rows": int(rows)}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--side":
        print(json.dumps(run_side(sys.argv[2], int(sys.argv[3]), sys.argv[4])))
        return
    sizes = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]
    print(f"{'program':<10} {'edges':>9} {'DSL s':>9} {'CTE s':>9} {'ratio':>7} {'rows DSL':>10} {'rows CTE':>10}")
    for program in ("closure", "shortest"):
        for size in sizes:
            out = {}
            for side in ("dsl", "sql"):
                done = subprocess.run([sys.executable, __file__, "--side", program, str(size), side],
                                      capture_output=True, text=True, check=True)
                out[side] = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"{program:<10} {size:>9,} {out['dsl']['seconds']:>9.3f} {out['sql']['seconds']:>9.3f} "
                  f"{out['dsl']['seconds'] / out['sql']['seconds']:>6.1f}x {out['dsl']['rows']:>10,} "
                  f"{out['sql']['rows']:>10,}")


if __name__ == "__main__":
    main()
