"""TPC-H queries 1, 3, 5, 6 and 10 through the DSL's `to_df` against the hand-written SQL.

The data comes from the test fixture's deterministic generator; the model adopts
its tables (tests/acceptance/tpch_model.py). Each query runs `--repeat` times on
each side after one warm-up run; the table shows the median times and their
ratio, the DSL's first (compiling) run apart from its cached runs.

The scale is chosen so that every SQL query takes at least 50 ms, so the ratio
measures the DSL's overhead against real work: with DuckDB on one thread
(`--threads 1`, the default) that takes sf 2 (Q6, a filtered scan, is the
shortest), whose data the generator makes in about a minute. More threads need a larger sf (Q6, a filtered scan, stays
under 50 ms on 8 threads up to about sf 4); the run says which queries fall short.

The queries written with navigation instead of equalities (`q3_navigated`,
`q5_navigated`) are timed against the same SQL.

Run: PYTHONPATH=src python bench/bench_tpch.py [--sf 2] [--threads 1] [--repeat 5]
"""

import argparse
import os
import statistics
import sys
import time

import duckdb

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "tests")]

from acceptance.tpch_model import TPCH_DSL_QUERIES, TPCH_DSL_VARIANTS, add_primary_keys, tpch_model  # noqa: E402
from fixtures.tpch_data import load_tpch  # noqa: E402
from fixtures.tpch_sql import TPCH_QUERIES  # noqa: E402

MIN_SQL_MS = 50.0


def timed(run, repeat):
    """Median wall time in ms of `repeat` calls of `run`, and the last result."""
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times), result


def engine_compiles(con):
    names = {r[0] for r in con.execute("SELECT function_name FROM duckdb_functions()").fetchall()}
    return "vesk_compile_ast" in names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=2.0)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"SET threads = {int(args.threads)}")
    start = time.perf_counter()
    counts = load_tpch(con, sf=args.sf)
    add_primary_keys(con)
    print(f"TPC-H sf {args.sf}: {counts['lineitem']} line items, generated in "
          f"{time.perf_counter() - start:.1f} s; DuckDB threads {args.threads}")
    tpch = tpch_model(con)
    compiles = engine_compiles(con)
    if not compiles:
        print("the engine has no vesk_compile_ast: only the SQL side is timed")

    forms = [(f"Q{number}", number, build) for number, build in sorted(TPCH_DSL_QUERIES.items())]
    forms += [(name, number, build) for name, (number, build) in TPCH_DSL_VARIANTS.items()]
    width = max(len(label) for label, _, _ in forms)
    print(f"{'query':>{width}} {'SQL ms':>9} {'DSL first ms':>13} {'DSL ms':>9} {'ratio':>7} {'rows':>11}")
    short = []
    sql_times = {}
    for label, number, build in forms:
        if number not in sql_times:
            sql = TPCH_QUERIES[number]
            con.execute(sql).df()
            sql_times[number] = timed(lambda: con.execute(sql).df(), args.repeat)
            if sql_times[number][0] < MIN_SQL_MS:
                short.append(number)
        sql_ms, expected = sql_times[number]
        if not compiles:
            print(f"{label:>{width}} {sql_ms:9.1f} {'-':>13} {'-':>9} {'-':>7} {len(expected):>11}")
            continue
        try:
            first_ms, _ = timed(lambda: build(tpch).to_df(), 1)
            dsl_ms, actual = timed(lambda: build(tpch).to_df(), args.repeat)
        except Exception as error:  # one failing query must not hide the others' numbers
            print(f"{label:>{width}} {sql_ms:9.1f}  DSL failed: {type(error).__name__}: "
                  f"{str(error).splitlines()[0][:150]}")
            continue
        rows = f"{len(actual)}/{len(expected)}"
        print(f"{label:>{width}} {sql_ms:9.1f} {first_ms:13.1f} {dsl_ms:9.1f} "
              f"{dsl_ms / sql_ms:7.2f} {rows:>11}")
    if short:
        print(f"note: SQL of {', '.join('Q' + str(n) for n in short)} took under {MIN_SQL_MS:.0f} ms; "
              "raise --sf or lower --threads for a meaningful ratio")
    tpch.model.close()
    con.close()


if __name__ == "__main__":
    main()
