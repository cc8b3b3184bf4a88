"""Peak memory of the engine's quadratic workloads against DuckDB's own recursive CTE on the same data.

Workloads, each on a chain 0 -> 1 -> ... -> n-1 (the worst case of a closure: n^2 / 2 pairs):
- graph: `reachable` over all pairs (`full`) of the chain's nodes through `vesk_graph_algorithm`,
  counted, against a recursive CTE (UNION) listing the same pairs;
- datalog: the closure reach(a, b) :- edge(a, b); reach(a, c) :- reach(a, b), edge(b, c) evaluated by
  `vesk_evaluate_datalog_rules` into its bridge table, unpinned (every source) and pinned (the base
  rule keeps source 1 only), against the recursive CTE of the same rows;
- view: the same closure as the engine's own Boolean incremental view, every link handed to
  `vesk_fivm_propagate` by one statement (its state lives in the engine's memory, beside DuckDB's),
  against the recursive CTE; also of chains of 10 links closed into cycles (10 pairs a link).
Each cell runs in a fresh process under the same DuckDB memory_limit; peak memory is the process's
peak resident set size (DuckDB, the engine and Python included). A side that needs more than the
limit fails ("out of memory"); one that takes longer than --timeout seconds is stopped. Seconds are
wall time and the process's CPU time (the steadier figure on a shared machine).

Run: PYTHONPATH=src python bench/bench_engine_memory.py [--limit 1GB] [--timeout 180]
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
VESK = REPO / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"
# The chains and rules of the engine's memory tests, so that the bench measures the same workloads.
sys.path.insert(0, str(REPO / "tests" / "engine"))
from test_engine_memory import DATALOG_SETUP, GRAPH_SETUP, VIEW_SETUP  # noqa: E402

PRELUDE = textwrap.dedent(
    """
    import json, sys, tempfile, time, duckdb
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    # What DuckDB spills under the memory limit goes to a scratch folder, not the working directory.
    con.execute("SET temp_directory = '" + tempfile.mkdtemp(prefix="vesk_memory_") + "'")
    con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
    con.execute("SET enable_progress_bar = false")
    """
)

GRAPH = GRAPH_SETUP + """
start, cpu_start = time.time(), time.process_time()
if "{side}" == "engine":
    rows = con.execute("SELECT count(*) FROM vesk_graph_algorithm('reachable', ?, []::VARCHAR[][])", [options]).fetchone()[0]
else:
    rows = con.execute("WITH RECURSIVE r(a, b) AS (SELECT id, id FROM node UNION SELECT r.a, e.dst FROM r JOIN edge e "
                       "ON e.src = r.b) SELECT count(*) FROM r").fetchone()[0]
"""

DATALOG = DATALOG_SETUP + """
start, cpu_start = time.time(), time.process_time()
if "{side}" == "engine":
    evaluate(con)
    rows = con.execute("SELECT count(*) FROM reach").fetchone()[0]
else:
    where = "WHERE src = 1" if pinned else ""
    rows = con.execute(f"WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM edge {{where}} UNION SELECT r.a, e.dst "
                       "FROM r JOIN edge e ON e.src = r.b) SELECT count(*) FROM r").fetchone()[0]
"""

VIEW = VIEW_SETUP + """
start, cpu_start = time.time(), time.process_time()
if "{side}" == "engine":
    con.execute("SELECT count(vesk_fivm_propagate('reach', 'edge', 1, [src::VARCHAR, dst::VARCHAR], 'true')) "
                "FROM edge").fetchall()
    rows = con.execute("SELECT count(*) FROM vesk_fivm_view('reach')").fetchone()[0]
else:
    rows = con.execute("WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM edge UNION SELECT r.a, e.dst "
                       "FROM r JOIN edge e ON e.src = r.b) SELECT count(*) FROM r").fetchone()[0]
"""

FINISH = """
seconds, cpu = time.time() - start, time.process_time() - cpu_start
peak = [int(line.split()[1]) // 1024 for line in open("/proc/self/status") if line.startswith("VmHWM:")]
print(json.dumps({"rows": rows, "seconds": seconds, "cpu": cpu, "peak_mib": peak[0]}))
"""


def run_cell(code, timeout, extension=VESK):
    try:
        proc = subprocess.run(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(code) + FINISH, str(extension), str(REPO / "tests" / "engine")],
            capture_output=True, text=True, timeout=timeout, env=dict(os.environ),
        )
    except subprocess.TimeoutExpired:
        return {"failed": f"over {timeout} s"}
    if proc.returncode != 0:
        if "out of memory" in proc.stderr.lower():
            return {"failed": "out of memory"}
        lines = [line for line in proc.stderr.strip().splitlines() if "Error" in line]
        return {"failed": (lines[-1] if lines else f"exit {proc.returncode}")[:60]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", default="1GB")
    parser.add_argument("--timeout", type=int, default=180)
    parser.add_argument("--only", default="", help="run the cells whose workload name contains this text")
    parser.add_argument("--sizes", default="", help="run the cells of these sizes only (comma-separated)")
    parser.add_argument("--extension", default=str(VESK), help="the engine's loadable file to measure")
    args = parser.parse_args()
    cells = [
        ("graph reachable", 3_000, GRAPH, {}),
        ("graph reachable", 30_000, GRAPH, {}),
        ("datalog closure", 10_000, DATALOG, {"pinned": False}),
        ("datalog pinned", 10_000, DATALOG, {"pinned": True}),
        ("datalog pinned", 100_000, DATALOG, {"pinned": True}),
        ("view closure", 447, VIEW, {"table_rows": 0, "cycle": 0}),
        ("view closure", 1_000, VIEW, {"table_rows": 0, "cycle": 0}),
        ("view closure", 1_414, VIEW, {"table_rows": 0, "cycle": 0}),
        ("view closure", 3_000, VIEW, {"table_rows": 0, "cycle": 0}),
        ("view cycles of 10", 100_000, VIEW, {"table_rows": 0, "cycle": 10}),
        ("view cycles of 10", 1_000_000, VIEW, {"table_rows": 0, "cycle": 10}),
    ]
    print(f"memory_limit {args.limit} on both sides; peak resident memory of the process")
    print(f"{'workload':16} {'n':>8} {'rows':>12} {'engine s':>9} {'cpu s':>7} {'engine MiB':>10} {'CTE s':>9} "
          f"{'cpu s':>7} {'CTE MiB':>9} {'MiB ratio':>9}")
    sizes = {int(size) for size in args.sizes.split(",") if size}
    for name, n, template, extra in cells:
        if args.only not in name or (sizes and n not in sizes):
            continue
        results = {}
        for side in ("engine", "cte"):
            results[side] = run_cell(template.format(n=n, limit=args.limit, side=side, **extra), args.timeout,
                                     args.extension)
        engine, cte = results["engine"], results["cte"]

        def show(r, key, fmt):
            return format(r[key], fmt) if key in r else r["failed"]

        ratio = f"{engine['peak_mib'] / cte['peak_mib']:.2f}" if "peak_mib" in engine and "peak_mib" in cte else "-"
        rows = engine.get("rows", cte.get("rows", "-"))
        print(f"{name:16} {n:>8} {rows:>12} {show(engine, 'seconds', '.2f'):>9} {show(engine, 'cpu', '.2f'):>7} "
              f"{show(engine, 'peak_mib', 'd'):>10} {show(cte, 'seconds', '.2f'):>9} {show(cte, 'cpu', '.2f'):>7} "
              f"{show(cte, 'peak_mib', 'd'):>9} {ratio:>9}", flush=True)


if __name__ == "__main__":
    main()
