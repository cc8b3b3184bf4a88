"""The first query over a relation that rules derive, taken apart: where the time of its statement
goes, against the same pairs read other ways, into a DataFrame as `to_df()` reads them.

Per process: the model of `bench_rules_road.py` (closure over a random graph, or same generation
over a forest), its rules defined and their relation read once by `to_df()` (so the bridge is
filled and every statement below is warm), then these forms interleaved turn by turn (the order
reversed every other turn), each into a frame on the model's raw connection:
- scan: the table-name road's statement, `SELECT * FROM "vesk_query_<ast>"` (the engine compiles
  the AST in a replacement scan, then DuckDB plans and runs the SQL);
- compiled: the SQL text `to_sql()` gives (the stored pairs joined with the node table twice);
- plan only: `EXPLAIN` of the compiled text (parse, bind, optimise, no run);
- semi joins: the stored pairs kept where each end is a node (SEMI JOIN twice), same answer where
  the node keys are unique;
- no index scan: the compiled text with DuckDB's `index_scan_max_count` at 0 (restored after), so
  that a range filter the optimiser derives on the node table's key is not read through its ART
  index (the setting changed outside the timed part);
- bare: the stored pairs alone (the answer only where every end is a node and no key repeats), and
  its `EXPLAIN` (bare plan only).
Each process prints its medians; with --processes N the children run one after the other and the
table gives, per form, the range of their medians and the median of them.

Run: PYTHONPATH=src python bench/bench_derived_pairs_read.py [--sizes 1000,10000] [--programs closure]
     [--turns 30] [--processes 3]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_rules_road import build, dsl_road  # noqa: E402

BRIDGES = {"closure": "rel_node_reach_node", "samegen": "rel_node_samegen_node"}
FORMS = ("scan", "compiled", "plan only", "semi joins", "no index scan", "bare", "bare plan only")


def scan_statement(model, query):
    """The statement the table-name road runs for `query`, as DuckDB's query log shows it."""
    raw = model.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        query.to_df()
    finally:
        raw.execute("CALL disable_logging()")
    logged = raw.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog' AND message LIKE '%vesk_query_%'"
                         " ORDER BY timestamp").fetchall()
    return logged[-1][0] if logged else None


def one_process(program, size, turns):
    model, node, source = build(program, size, "4GB")
    raw = model.con._con
    dsl_road(model, node, program, source)
    a, b = node.ref(), node.ref()
    link = a.reach(b) if program == "closure" else a.samegen(b)
    query = model.where(link).select(a.id, b.id)
    compiled = query.to_sql()
    # A plan-cache hit runs the kept text, not the scan: the scan's statement is read off a run
    # of a query built anew on a cleared cache.
    model._plan_cache.clear()
    scan = scan_statement(model, model.where(link).select(a.id, b.id))
    bridge = BRIDGES[program]
    semi = (f'SELECT j.source_id AS "a", j.target_id AS "b" FROM {bridge} AS j SEMI JOIN node AS x '
            f'ON x.id = j.source_id SEMI JOIN node AS y ON y.id = j.target_id')
    bare = f'SELECT source_id AS "a", target_id AS "b" FROM {bridge}'

    runs = {
        "scan": (lambda: raw.execute(scan).df()) if scan else None,
        "compiled": lambda: raw.execute(compiled).df(),
        "plan only": lambda: raw.execute("EXPLAIN " + compiled).fetchall(),
        "semi joins": lambda: raw.execute(semi).df(),
        "no index scan": lambda: raw.execute(compiled).df(),
        "bare": lambda: raw.execute(bare).df(),
        "bare plan only": lambda: raw.execute("EXPLAIN " + bare).fetchall(),
    }
    # The setting is changed around its form's run, outside the timed part.
    around = {"no index scan": ("SET index_scan_max_count = 0", "RESET index_scan_max_count")}

    def timed(name):
        before, after = around.get(name, (None, None))
        if before:
            raw.execute(before)
        start = time.perf_counter()
        out = runs[name]()
        elapsed = time.perf_counter() - start
        if after:
            raw.execute(after)
        return out, elapsed

    rows = {name: len(timed(name)[0]) for name, run in runs.items() if run and "plan only" not in name}
    times = {name: [] for name in runs if runs[name]}
    order = [name for name in FORMS if runs[name]]
    for turn in range(turns):
        for name in (order if turn % 2 == 0 else order[::-1]):
            times[name].append(timed(name)[1] * 1000)
    model.close()
    return {"rows": rows, "ms": {name: statistics.median(values) for name, values in times.items()}}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--programs", default="closure")
    parser.add_argument("--turns", type=int, default=30)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--child", nargs=2, metavar=("PROGRAM", "EDGES"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(one_process(args.child[0], int(args.child[1]), args.turns)))
        return
    print(f"{'program':8s} {'edges':>8s} {'pairs':>9s}  " + "  ".join(f"{f:>22s}" for f in FORMS))
    for program in args.programs.split(","):
        for size in (int(s) for s in args.sizes.split(",")):
            results = []
            for _ in range(args.processes):
                done = subprocess.run([sys.executable, __file__, "--child", program, str(size), "--turns",
                                       str(args.turns)], capture_output=True, text=True, timeout=600)
                if done.returncode != 0:
                    print(done.stderr[-2000:])
                    continue
                results.append(json.loads(done.stdout.strip().splitlines()[-1]))
            if not results:
                continue
            cells = []
            for form in FORMS:
                values = sorted(r["ms"][form] for r in results if form in r["ms"])
                cells.append(f"{statistics.median(values):6.2f} ({values[0]:.2f}-{values[-1]:.2f})" if values
                             else "-")
            pairs = results[0]["rows"].get("compiled")
            print(f"{program:8s} {size:8,d} {pairs:9,d}  " + "  ".join(f"{c:>22s}" for c in cells))
            counts = {form: n for form, n in results[0]["rows"].items()}
            if len(set(counts.values())) != 1:
                print("   rows differ:", counts)


if __name__ == "__main__":
    main()
