"""Datalog evaluation in the engine against a hand-written DuckDB recursive CTE on the same data.

Two programs over generated graphs:
- transitive closure: reach(a, b) :- edge(a, b); reach(a, c) :- reach(a, b), edge(b, c);
- single-source shortest paths (tropical semiring, MIN / +) from a source node s (node 0 on a
  chain; the node with the most out-edges on a random graph): dist(s) = 0; dist(b) = dist(a) + w
  for edge(a, b, w).
Graphs: "random" (sparse: m edges between random nodes, weights in [1, 10); n = 2m nodes for the
closure, whose size stays near linear then, and n = m/2 for shortest paths, so that most nodes are
reached), and
"chain" (0 -> 1 -> ... -> m-1 with a back edge every 100 nodes, which closes a cycle; round by
round a chain needs about m rounds, and so does the CTE). Each measurement runs in a fresh process:
the engine side registers the rules and times `vesk_evaluate_datalog_rules()` (which writes the
derived rows into the model's tables; with --rounds, under `SET vesk_datalog_graph_road = false`,
so that both programs run round by round instead of on the graph); the SQL side times
`CREATE TABLE ... AS` the recursive CTE (closure with UNION; shortest paths with USING KEY, keeping
improved distances only). The table shows both
wall times, their ratio, the peak resident memory of each process and the derived row counts
(which must agree); with --both, the graph road and the rounds side by side in one run. DuckDB runs
at 2 threads under memory_limit 2GB on both sides.

Run: PYTHONPATH=src python bench/bench_datalog_engine.py [--sizes 10000,100000] [--chain-sizes 1000,10000] [--rounds | --both]
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
EXTENSION = os.path.join(ROOT, "build", "release", "extension", "vesk", "vesk.duckdb_extension")

_SIDE = r"""
import json, resource, sys, time
sys.path[:0] = [{tests!r}]
import duckdb
from test_datalog_engine_evaluation import TC_BASE, TC_STEP, TROPICAL, body, col, const, edge, op, prim, rule, \
    set_value, var

kind, size, program, side, rounds = {kind!r}, {size!r}, {program!r}, {side!r}, {rounds!r}
con = duckdb.connect(config={{"allow_unsigned_extensions": "true"}})
con.execute("LOAD '{extension}'")
con.execute("SET threads = 2")
con.execute("SET memory_limit = '2GB'")
con.execute("CREATE TABLE node (id BIGINT PRIMARY KEY, dist DOUBLE)")
con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, w DOUBLE)")
con.execute("CREATE TABLE reach (src BIGINT, dst BIGINT)")
if kind == "random":
    nodes = 2 * size if program == "closure" else size // 2
    con.execute(f"INSERT INTO node SELECT i, NULL FROM range({{nodes}}) t(i)")
    con.execute(f"SELECT setseed(0.42)")
    con.execute(f"INSERT INTO edge SELECT DISTINCT floor(random() * {{nodes}})::BIGINT, "
                f"floor(random() * {{nodes}})::BIGINT, 1 + floor(random() * 9) FROM range({{size}})")
    source = con.execute("SELECT src FROM edge GROUP BY src ORDER BY count(*) DESC, src LIMIT 1").fetchone()[0]
else:
    nodes = size
    con.execute(f"INSERT INTO node SELECT i, NULL FROM range({{nodes}}) t(i)")
    con.execute(f"INSERT INTO edge SELECT i, i + 1, 1 + i % 7 FROM range({{nodes - 1}}) t(i)")
    con.execute(f"INSERT INTO edge SELECT i, i - 50, 1.0 FROM range(100, {{nodes}}, 100) t(i)")
    source = 0
if side == "engine":
    for fn, *args in [("vesk_register_concept", "Node", "node", "id", ""),
                      ("vesk_register_property", "Node", "dist", "dist"),
                      ("vesk_register_relationship", "Node", "edge", "Node", "JT:edge:src:dst#w"),
                      ("vesk_register_relationship", "Node", "reach", "Node", "JT:reach:src:dst")]:
        con.execute(f"SELECT {{fn}}({{', '.join('?' * len(args))}})", args).fetchall()
    if program == "closure":
        rules = [TC_BASE, TC_STEP]
    else:
        rules = [
            rule("d0", set_value("dist", "n", const(0)), body([var("n")], op("=", col("id", "n"), const(source))), TROPICAL),
            rule("d1", set_value("dist", "b", op("+", col("dist", "a"), prim("w"))),
                 body([var("a"), var("b")], edge("a", "b")), TROPICAL),
        ]
    for text in rules:
        con.execute("SELECT vesk_register_datalog_rule(?, ?)", [text[4:text.index(",,")], text]).fetchall()
    if rounds:
        con.execute("SET vesk_datalog_graph_road = false")
    start = time.perf_counter()
    con.execute("SELECT vesk_evaluate_datalog_rules(1000000)").fetchall()
    seconds = time.perf_counter() - start
    if program == "closure":
        rows = con.execute("SELECT count(*) FROM reach").fetchone()[0]
    else:
        rows = con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL").fetchone()[0]
else:
    if program == "closure":
        sql = '''CREATE TABLE derived AS WITH RECURSIVE r(a, b) AS (
                     SELECT src, dst FROM edge
                     UNION
                     SELECT r.a, e.dst FROM r JOIN edge e ON e.src = r.b)
                 SELECT * FROM r'''
    else:
        sql = f'''CREATE TABLE derived AS WITH RECURSIVE d(node, dist) USING KEY (node) AS (
                     SELECT {{source}}::BIGINT, 0.0::DOUBLE
                     UNION
                     SELECT e.dst, min(d.dist + e.w) FROM d JOIN edge e ON e.src = d.node
                     LEFT JOIN recurring.d AS r ON r.node = e.dst
                     GROUP BY e.dst HAVING min(d.dist + e.w) < coalesce(min(r.dist), 'Infinity'::DOUBLE))
                 SELECT * FROM d'''
    start = time.perf_counter()
    con.execute(sql)
    seconds = time.perf_counter() - start
    rows = con.execute("SELECT count(*) FROM derived").fetchone()[0]
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({{"seconds": seconds, "peak": peak, "rows": rows}}))
"""


def measure(kind, size, program, side, timeout, rounds):
    code = _SIDE.format(
        tests=os.path.join(ROOT, "tests", "engine"),
        extension=EXTENSION,
        kind=kind,
        size=size,
        program=program,
        side=side,
        rounds=rounds,
    )
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        raise RuntimeError(f"{kind}/{size}/{program}/{side} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10000,100000", help="edge counts of the random graphs")
    parser.add_argument("--chain-sizes", default="1000,10000", help="edge counts of the chains")
    parser.add_argument("--timeout", type=float, default=900, help="seconds per measurement")
    parser.add_argument("--rounds", action="store_true", help="evaluate round by round, not on the graph")
    parser.add_argument("--both", action="store_true", help="the graph road and the rounds side by side")
    args = parser.parse_args()
    if args.both:
        return main_both(args)
    cases = [("random", int(s)) for s in args.sizes.split(",") if s]
    cases += [("chain", int(s)) for s in args.chain_sizes.split(",") if s]
    header = f"{'graph':<8}{'edges':>9} {'program':<9}{'engine s':>10}{'CTE s':>9}{'ratio':>8}" \
             f"{'engine MiB':>12}{'CTE MiB':>9}{'rows':>11}"
    print(header)
    print("-" * len(header))
    for kind, size in cases:
        for program in ("closure", "shortest"):
            if kind == "chain" and program == "closure" and size > 2000:
                continue  # the closure of a long chain has about m^2 / 2 rows
            engine = measure(kind, size, program, "engine", args.timeout, args.rounds)
            cte = measure(kind, size, program, "sql", args.timeout, args.rounds)
            if engine is None or cte is None:
                print(f"{kind:<8}{size:>9} {program:<9} timed out after {args.timeout:g} s")
                continue
            if engine["rows"] != cte["rows"]:
                raise SystemExit(f"row counts differ: engine {engine['rows']}, CTE {cte['rows']}")
            ratio = engine["seconds"] / cte["seconds"] if cte["seconds"] else float("inf")
            print(f"{kind:<8}{size:>9} {program:<9}{engine['seconds']:>10.3f}{cte['seconds']:>9.3f}{ratio:>8.1f}"
                  f"{engine['peak'] / 2**20:>12.0f}{cte['peak'] / 2**20:>9.0f}{engine['rows']:>11}", flush=True)


def main_both(args):
    cases = [("random", int(s)) for s in args.sizes.split(",") if s]
    cases += [("chain", int(s)) for s in args.chain_sizes.split(",") if s]
    header = (f"{'graph':<8}{'edges':>9} {'program':<9}{'graph s':>9}{'rounds s':>10}{'CTE s':>9}"
              f"{'graph/CTE':>10}{'rounds/CTE':>11}{'rows':>11}")
    print(header)
    print("-" * len(header))
    for kind, size in cases:
        for program in ("closure", "shortest"):
            if kind == "chain" and program == "closure" and size > 2000:
                continue
            cells = [measure(kind, size, program, side, args.timeout, rounds)
                     for side, rounds in (("engine", False), ("engine", True), ("sql", False))]
            counts = {c["rows"] for c in cells if c is not None}
            if len(counts) > 1:
                raise SystemExit(f"row counts differ: {counts}")
            cte = cells[2]
            shown = [f"{c['seconds']:.3f}" if c else "timeout" for c in cells]
            ratios = [f"{c['seconds'] / cte['seconds']:.2f}x" if c and cte and cte["seconds"] else "-" for c in cells[:2]]
            print(f"{kind:<8}{size:>9} {program:<9}{shown[0]:>9}{shown[1]:>10}{shown[2]:>9}{ratios[0]:>10}"
                  f"{ratios[1]:>11}{counts.pop() if counts else '-':>11}", flush=True)


if __name__ == "__main__":
    main()
