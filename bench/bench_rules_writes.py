"""One inserted edge and the next query after recursive rules, against recomputing them as DuckDB's
recursive CTE; and the first fill of the derived relation, with peak memory.

The programs and graphs of `bench_rules_road.py`: the closure reach(a, b) from edge(a, b) and
reach(a, b), edge(b, c) on a random graph (m edges between 2m nodes), and same generation over a
forest of binary trees (the written edge a parent link between random nodes). Sides, each in a
fresh process:
- "full": the rules, every write evaluated again in full (the road before evaluation from inserted
  rows; the library's call for it answers no);
- "inserts": the rules, a write of the links that only inserted evaluated from the inserted rows;
- "view": the rules kept by the incremental views (`enable_fivm_bridge`);
- "cte": the same program as one recursive CTE, computed again after each write.
"fill ms" is the rules' define and the first query (for the CTE, one run of it); "write ms" the
median over --writes of: one INSERT of an edge between random nodes, then the next query (the
count of the derived pairs, which settles the rules first). Peak memory is the process's peak
resident set size. DuckDB at 2 threads on every side. Cells are the median of --repeat
processes, the sides interleaved turn by turn.

With --before CHECKOUT, the view side of another checkout (its src/ and its engine build, e.g. the tree
before a change) is measured too, as the side "before", interleaved with the others in the same turns;
--sides picks the sides to run (the CTE always runs: the ratios are to it).

Run: PYTHONPATH=src python bench/bench_rules_writes.py [--programs closure,samegen] [--sizes 1000,10000,100000] [--repeat 3] [--writes 9] [--sides view] [--before CHECKOUT]
"""

import argparse
import json
import os
import random
import resource
import statistics
import sys
import time

from bench_datalog import CLOSURE_CTE
from bench_rules_road import SAMEGEN_CTE, build
from timing_support import child_result

SIDES = ("full", "inserts", "view", "cte")
# The view side of the checkout given by --before.
BEFORE = "before"
# Per program: the CTE counting the derived pairs, the derived table, the written table.
PROGRAMS = {
    "closure": ("SELECT count(*) FROM (" + CLOSURE_CTE + ")", "rel_node_reach_node", "rel_node_edge_node"),
    "samegen": ("SELECT count(*) FROM (" + SAMEGEN_CTE + ")", "rel_node_samegen_node", "rel_node_parent_node"),
}


def run_side(program, size, side, writes, memory_limit):
    if side == "full":
        from morvik_duckdb.reasoners.rules import datalog_compiler

        datalog_compiler._evaluate_inserts = lambda model, tables: False
    measure(program, 10, side, 2, memory_limit)  # imports and first-use set-up, not measured
    return measure(program, size, side, writes, memory_limit)


def define(model, node, program):
    if program == "closure":
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(a.edge(b)).define(a.reach(b))
        model.where(a.reach(b), b.edge(c)).define(a.reach(c))
    else:
        x, y, p, a, b = (node.ref() for _ in range(5))
        model.where(x.parent(p), y.parent(p)).define(x.samegen(y))
        model.where(x.parent(a), a.samegen(b), y.parent(b)).define(x.samegen(y))


def measure(program, size, side, writes, memory_limit):
    model, node, _ = build(program, size, memory_limit)
    if side == "view":
        model.enable_fivm_bridge = True
    con = model.con
    raw = con._con
    cte, derived, written = PROGRAMS[program]
    nodes = raw.execute("SELECT count(*) FROM node").fetchone()[0]

    def count():
        if side == "cte":
            return raw.execute(cte).fetchone()[0]
        return con.execute(f"SELECT count(*) FROM {derived}").fetchone()[0]

    start = time.perf_counter()
    if side != "cte":
        define(model, node, program)
    first = count()
    fill = time.perf_counter() - start
    rng = random.Random(7)
    times = []
    for _ in range(writes):
        s, t = rng.randrange(nodes), rng.randrange(nodes)
        start = time.perf_counter()
        (raw if side == "cte" else con).execute(f"INSERT INTO {written} VALUES ({s}, {t})")
        last = count()
        times.append(time.perf_counter() - start)
    model.close()
    return {"fill": fill, "write": statistics.median(times), "rows": [first, last],
            "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--programs", default="closure,samegen")
    parser.add_argument("--program", default="closure")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--writes", type=int, default=9)
    parser.add_argument("--memory-limit", default="4GB")
    parser.add_argument("--sides", default=",".join(SIDES), help="the sides to run besides the CTE")
    parser.add_argument("--before", metavar="CHECKOUT", help="also run the view side of this checkout")
    parser.add_argument("--side")
    parser.add_argument("--size", type=int)
    args = parser.parse_args()
    if args.side:
        print(json.dumps(run_side(args.program, args.size, args.side, args.writes, args.memory_limit)))
        return
    print(f"{'program':>8} {'edges':>8} {'side':>8} {'fill ms':>9} {'fill/CTE':>9} {'write ms':>9} {'write/CTE':>10} "
          f"{'MiB':>6} {'MiB/CTE':>8}  pairs")
    cells_of = [(program, int(size)) for program in args.programs.split(",") for size in args.sizes.split(",")]
    sides = tuple(side for side in SIDES if side in args.sides.split(",") or side == "cte")
    sides += (BEFORE,) if args.before else ()
    for program, size in cells_of:
        results = {side: [] for side in sides}
        for turn in range(args.repeat):
            order = sides if turn % 2 == 0 else tuple(reversed(sides))
            for side in order:
                command = [sys.executable, __file__, "--program", program, "--side", "view" if side == BEFORE else side,
                           "--size", str(size), "--writes", str(args.writes), "--memory-limit", args.memory_limit]
                env = None
                if side == BEFORE:
                    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(args.before), "src"))
                results[side].append(child_result(command, 900, env))
        cells = {}
        for side, runs in results.items():
            good = [r for r in runs if "error" not in r]
            if not good:
                cells[side] = {"error": runs[0].get("error")}
                continue
            cells[side] = {key: statistics.median(r[key] for r in good) for key in ("fill", "write", "peak")}
            cells[side]["rows"] = good[0]["rows"]
        cte = cells["cte"]
        for side in sides:
            cell = cells[side]
            if "error" in cell:
                print(f"{program:>8} {size:>8,} {side:>8} {cell['error']}")
                continue
            ok = "error" not in cte
            print(f"{program:>8} {size:>8,} {side:>8} {cell['fill'] * 1e3:>9.1f} "
                  f"{(cell['fill'] / cte['fill'] if ok else float('nan')):>8.2f}x {cell['write'] * 1e3:>9.1f} "
                  f"{(cell['write'] / cte['write'] if ok else float('nan')):>9.3f}x {cell['peak'] / 2**20:>6.0f} "
                  f"{(cell['peak'] / cte['peak'] if ok else float('nan')):>7.2f}x  {cell['rows']}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
