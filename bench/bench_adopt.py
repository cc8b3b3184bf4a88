"""Adopting an existing TPC-H database: the model's first statement against plain SQL's first query.

A file database with the TPC-H tables and their primary keys is generated once
(the test fixture's generator) and kept under `--data-dir`. Then two fresh
processes open it under the same `memory_limit`: one runs TPC-H Q6 in plain
SQL; the other adopts the tables with the TPC-H model (every foreign key of
the schema declared as a concept-valued property) and runs Q6 through the
DSL, whose first statement registers the catalog and checks the foreign keys
against the data. The table shows each side's wall time from opening the
database to the answer and its peak resident memory, and the differences;
for the library also the time and peak memory of adopting alone (opening the
database and declaring the model, before the first query).

Goal: adopting costs at most 1 s and 0.3 GiB more than plain SQL at sf 10.
The generator builds whole tables in memory (sf 10 needs about 30 GB; sf 2
about 6 GB), so `--sf` defaults to 2 on small machines.

`--database` names a TPC-H file made elsewhere (such as DuckDB's own `dbgen`,
with or without key constraints) to open read-only instead.

Run: PYTHONPATH=src python bench/bench_adopt.py [--sf 2] [--memory-limit 4GB] [--threads 2]
     [--data-dir bench/data | --database tpch_sf10.duckdb]
"""

import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

_SIDE = r"""
import json, resource, sys, time
sys.path[:0] = [{tests!r}, {src!r}]
import duckdb
start = time.perf_counter()
con = duckdb.connect({path!r}, read_only={read_only!r}, config={config!r})
adopt = None
if {library!r}:
    from acceptance.tpch_model import q6, tpch_model
    tpch = tpch_model(con)
    adopt = (time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
    rows = len(q6(tpch).to_df())

else:
    from fixtures.tpch_sql import TPCH_QUERIES
    rows = len(con.execute(TPCH_QUERIES[6]).df())
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({{"seconds": seconds, "peak": peak, "rows": rows, "adopt": adopt}}))
"""


def database(sf, data_dir):
    path = os.path.join(data_dir, f"tpch_sf{sf:g}.duckdb")
    if os.path.exists(path):
        return path
    os.makedirs(data_dir, exist_ok=True)
    code = (
        "import sys, duckdb\n"
        f"sys.path[:0] = [{os.path.join(ROOT, 'tests')!r}, {os.path.join(ROOT, 'src')!r}]\n"
        "from fixtures.tpch_data import load_tpch\n"
        "from acceptance.tpch_model import add_primary_keys\n"
        f"con = duckdb.connect({path + '.tmp'!r})\n"
        f"load_tpch(con, sf={sf!r}); add_primary_keys(con); con.execute('CHECKPOINT'); con.close()\n"
    )
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    os.replace(path + ".tmp", path)
    print(f"generated {path} in {time.perf_counter() - start:.0f} s")
    return path


def side(path, limit, library, threads=None, read_only=False):
    config = {"allow_unsigned_extensions": "true", "memory_limit": limit}
    if threads is not None:
        config["threads"] = str(threads)
    code = _SIDE.format(tests=os.path.join(ROOT, "tests"), src=os.path.join(ROOT, "src"), path=path,
                        config=config, library=library, read_only=read_only)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=2.0)
    parser.add_argument("--memory-limit", default="4GB")
    parser.add_argument("--data-dir", default=os.path.join(ROOT, "bench", "data"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--database", default=None)
    args = parser.parse_args()
    path = args.database or database(args.sf, args.data_dir)
    name = os.path.basename(path) if args.database else f"TPC-H sf {args.sf:g}"
    print(f"{name}, memory_limit {args.memory_limit}, best of {args.repeat} fresh processes")
    print(f"{'side':>8} {'seconds':>9} {'peak MiB':>9}")
    results = {}
    for label, library in (("SQL", False), ("library", True)):
        runs = [side(path, args.memory_limit, library, args.threads, args.database is not None)
                for _ in range(args.repeat)]
        best = min(runs, key=lambda r: r["seconds"])
        results[label] = (best["seconds"], min(r["peak"] for r in runs))
        print(f"{label:>8} {results[label][0]:9.2f} {results[label][1] / 2**20:9.0f}")
        if library:
            adopt = min(r["adopt"][0] for r in runs), min(r["adopt"][1] for r in runs)
            print(f"{'adopting':>8} {adopt[0]:9.2f} {adopt[1] / 2**20:9.0f}")
    extra_s = results["library"][0] - results["SQL"][0]
    extra_gib = (results["library"][1] - results["SQL"][1]) / 2**30
    print(f"adoption adds {extra_s:.2f} s and {extra_gib:.2f} GiB (goal at sf 10: <= 1 s, <= 0.3 GiB)")


if __name__ == "__main__":
    main()
