"""One inserted edge and the next query after a closure rule, against recomputing it as DuckDB's
recursive CTE; and the first fill of the closure, with peak memory.

The closure reach(a, b) from edge(a, b) and reach(a, b), edge(b, c) on the random graph of
`bench_rules_road.py` (m edges between 2m nodes). Sides, each in a fresh process:
- "full": the rules, every write evaluated again in full (the road before evaluation from inserted
  rows; the library's call for it answers no);
- "inserts": the rules, a write of the links that only inserted evaluated from the inserted rows;
- "view": the rules kept by the incremental views (`enable_fivm_bridge`);
- "cte": the same program as one recursive CTE, computed again after each write.
"fill ms" is the rules' define and the first query (for the CTE, one run of it); "write ms" the
median over --writes of: one INSERT of an edge between random nodes, then the next query (the
count of the closure's pairs, which settles the rules first). Peak memory is the process's peak
resident set size. DuckDB at 2 threads on every side. Cells are the median of --repeat
processes, the sides interleaved turn by turn.

Run: PYTHONPATH=src python bench/bench_rules_writes.py [--sizes 1000,10000,100000] [--repeat 3] [--writes 9]
"""

import argparse
import json
import random
import resource
import statistics
import sys
import time

from bench_datalog import CLOSURE_CTE
from bench_rules_road import build
from timing_support import child_result

SIDES = ("full", "inserts", "view", "cte")
COUNT_CTE = "SELECT count(*) FROM (" + CLOSURE_CTE + ")"


def run_side(size, side, writes, memory_limit):
    if side == "full":
        from morvik_duckdb.reasoners.rules import datalog_compiler

        datalog_compiler._evaluate_inserts = lambda model, tables: False
    measure(10, side, 2, memory_limit)  # imports and first-use set-up, not measured
    return measure(size, side, writes, memory_limit)


def measure(size, side, writes, memory_limit):
    model, node, _ = build("closure", size, memory_limit)
    if side == "view":
        model.enable_fivm_bridge = True
    con = model.con
    raw = con._con

    def count():
        if side == "cte":
            return raw.execute(COUNT_CTE).fetchone()[0]
        return con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0]

    start = time.perf_counter()
    if side != "cte":
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(a.edge(b)).define(a.reach(b))
        model.where(a.reach(b), b.edge(c)).define(a.reach(c))
    first = count()
    fill = time.perf_counter() - start
    rng = random.Random(7)
    times = []
    for _ in range(writes):
        s, t = rng.randrange(2 * size), rng.randrange(2 * size)
        start = time.perf_counter()
        (raw if side == "cte" else con).execute(f"INSERT INTO rel_node_edge_node VALUES ({s}, {t})")
        last = count()
        times.append(time.perf_counter() - start)
    model.close()
    return {"fill": fill, "write": statistics.median(times), "rows": [first, last],
            "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--writes", type=int, default=9)
    parser.add_argument("--memory-limit", default="4GB")
    parser.add_argument("--side")
    parser.add_argument("--size", type=int)
    args = parser.parse_args()
    if args.side:
        print(json.dumps(run_side(args.size, args.side, args.writes, args.memory_limit)))
        return
    print(f"{'edges':>8} {'side':>8} {'fill ms':>9} {'fill/CTE':>9} {'write ms':>9} {'write/CTE':>10} "
          f"{'MiB':>6} {'MiB/CTE':>8}  pairs")
    for size in (int(s) for s in args.sizes.split(",")):
        results = {side: [] for side in SIDES}
        for turn in range(args.repeat):
            order = SIDES if turn % 2 == 0 else tuple(reversed(SIDES))
            for side in order:
                command = [sys.executable, __file__, "--side", side, "--size", str(size),
                           "--writes", str(args.writes), "--memory-limit", args.memory_limit]
                results[side].append(child_result(command, 900))
        cells = {}
        for side, runs in results.items():
            good = [r for r in runs if "error" not in r]
            if not good:
                cells[side] = {"error": runs[0].get("error")}
                continue
            cells[side] = {key: statistics.median(r[key] for r in good) for key in ("fill", "write", "peak")}
            cells[side]["rows"] = good[0]["rows"]
        cte = cells["cte"]
        for side in SIDES:
            cell = cells[side]
            if "error" in cell:
                print(f"{size:>8,} {side:>8} {cell['error']}")
                continue
            ok = "error" not in cte
            print(f"{size:>8,} {side:>8} {cell['fill'] * 1e3:>9.1f} "
                  f"{(cell['fill'] / cte['fill'] if ok else float('nan')):>8.2f}x {cell['write'] * 1e3:>9.1f} "
                  f"{(cell['write'] / cte['write'] if ok else float('nan')):>9.3f}x {cell['peak'] / 2**20:>6.0f} "
                  f"{(cell['peak'] / cte['peak'] if ok else float('nan')):>7.2f}x  {cell['rows']}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
