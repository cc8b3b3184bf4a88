"""The TPC-H queries through the DSL against their hand-written SQL, on tables with and without keys.

The data comes from the test fixture's deterministic generator, loaded twice: once with the
tables' PRIMARY KEY constraints, once bare, as Parquet or CSV files give them. A model adopts
each copy (tests/acceptance/tpch_model.py). For every query and copy, after one warm-up run
of each, the official SQL, the DSL's `to_df()` and the SQL text of its `to_sql()` run in turn
`--repeat` times (interleaved, every other turn in the reverse order, so that a busy machine slows
all three alike and none always runs right after the same one); the table shows the
medians, the ratio of `to_df()` to the SQL, the ratio of the `to_sql()` text to the SQL (the
plan alone, without the road's work before the query), and the ratio of `to_df()`'s CPU time to
the SQL's (the process's, DuckDB's threads included: on a loaded machine the wall times of one
statement swing far more than the work it does). `to_df()` warms up twice: its first run compiles,
its second is the plan cache's first hit, which settles the statement later hits run.

The SQL runs through the model's connection (`model.con`), as an application that uses the
library runs its own statements: a SELECT run there is one the library saw, so an identity or
requirement check that passed still stands after it. `--raw-connection` runs the SQL on the raw
DuckDB connection instead: the library cannot see those statements (any of them may have written),
so every `to_df()` checks the identities again, which on tables without key constraints means
grouping every concept's table by its identity.

The DSL forms written another way (`q3_navigated`, ...) are timed against the same SQL.

`--first-run` times each query's first run instead: the official SQL once, then `to_df()` of a
model declared afresh over the same tables (its first compile, and the identity checks its plan
rests on, which on tables without key constraints read the tables), one of each per query.

Under the benchmark guard every ratio of `to_df()` to the SQL is recorded (`record_ratio`).

The fixture's generator builds whole tables in memory (sf 10 needs about 30 GB). For larger scale
factors, `--database` (tables without key constraints) and `--keyed-database` (with them) open
existing TPC-H database files read-only instead, for instance the ones bench/tpch_data.py writes
with DuckDB's `dbgen` (`python bench/tpch_data.py --sf 10` prints the two files); only the copies
given are measured.

Run: PYTHONPATH=src python bench/bench_tpch.py [--sf 1] [--threads 2] [--memory-limit 4GB] [--repeat 5]
     [--only 3,7] [--no-variants] [--raw-connection] [--first-run] [--database FILE] [--keyed-database FILE]
     [--kinds keys,"no keys"]
"""

import argparse
import os
import sys
import time
import warnings

import duckdb

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "tests")]

from acceptance.tpch_model import TPCH_DSL_QUERIES, TPCH_DSL_VARIANTS, add_primary_keys, tpch_model  # noqa: E402
from fixtures.tpch_data import load_tpch  # noqa: E402
from fixtures.tpch_sql import TPCH_QUERIES  # noqa: E402
from timing_support import interleaved, record_ratio  # noqa: E402

KINDS = ("keys", "no keys")


def adopted(sf, threads, keyed, memory_limit):
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"SET threads = {int(threads)}")
    con.execute("SET memory_limit = ?", [memory_limit])
    counts = load_tpch(con, sf=sf)
    if keyed:
        add_primary_keys(con)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tpch_model(con), con, counts


def opened(path, threads, memory_limit):
    """A model over the TPC-H tables of an existing database file, opened read-only."""
    con = duckdb.connect(path, read_only=True, config={"allow_unsigned_extensions": "true"})
    con.execute(f"SET threads = {int(threads)}")
    con.execute("SET memory_limit = ?", [memory_limit])
    counts = {"lineitem": con.execute("SELECT count(*) FROM lineitem").fetchone()[0]}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tpch_model(con), con, counts


def measure(tpch, con, number, build, repeat):
    """(SQL ms, to_df ms, to_sql text ms, to_df CPU / SQL CPU, rows) of one form, or an error
    text; the SQL and the to_sql text run on `con`."""
    sql = TPCH_QUERIES[number]
    try:
        text = build(tpch).to_sql()
        runs = [lambda: con.execute(sql).df(), lambda: build(tpch).to_df(), lambda: con.execute(text).df()]
        for run in runs:
            run()  # warm-up, and the plan cache's first compile
        runs[1]()  # the plan cache's first hit
        (sql_ms, dsl_ms, text_ms), (sql_cpu, dsl_cpu, _), (expected, actual, _) = interleaved(runs, repeat)
        rows = f"{len(actual)}/{len(expected)}"
        cpu_ratio = dsl_cpu / sql_cpu if sql_cpu > 0 else float("nan")
    except Exception as error:  # one failing query must not hide the others' numbers
        return f"{type(error).__name__}: {str(error).splitlines()[0][:80]}"
    return sql_ms, dsl_ms, text_ms, cpu_ratio, rows


def first_run(tpch, con, number, build):
    """(SQL ms, to_df ms, rows) of the first run of the official SQL and of `to_df()` on a model
    declared afresh over `con`'s tables, or an error text."""
    sql = TPCH_QUERIES[number]
    try:
        start = time.perf_counter()
        expected = con.execute(sql).df()
        sql_ms = (time.perf_counter() - start) * 1000.0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fresh = tpch_model(con, name="first_run_" + str(number))
        try:
            start = time.perf_counter()
            actual = build(fresh).to_df()
            dsl_ms = (time.perf_counter() - start) * 1000.0
        finally:
            fresh.model.close()
    except Exception as error:
        return f"{type(error).__name__}: {str(error).splitlines()[0][:80]}"
    return sql_ms, dsl_ms, f"{len(actual)}/{len(expected)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--memory-limit", default="4GB")
    parser.add_argument("--only", default="", help="comma-separated query numbers")
    parser.add_argument("--no-variants", action="store_true", help="only the main form of each query")
    parser.add_argument("--raw-connection", action="store_true",
                        help="run the SQL on the raw DuckDB connection, which the library cannot see")
    parser.add_argument("--first-run", action="store_true",
                        help="time each query's first run on a model declared afresh, beside the SQL's")
    parser.add_argument("--kinds", default=",".join(KINDS), help="the copies to measure: keys, no keys")
    parser.add_argument("--database", help="an existing database file of the tables without key constraints")
    parser.add_argument("--keyed-database", help="an existing database file of the tables with their keys")
    args = parser.parse_args()
    only = {int(n) for n in args.only.split(",") if n.strip()}

    files = {"keys": args.keyed_database, "no keys": args.database}
    chosen = [kind.strip() for kind in args.kinds.split(",") if kind.strip() in KINDS]
    kinds = [kind for kind in KINDS if files[kind]] if any(files.values()) else chosen
    copies = {}
    for kind in kinds:
        start = time.perf_counter()
        if files[kind]:
            copies[kind] = opened(files[kind], args.threads, args.memory_limit)
        else:
            copies[kind] = adopted(args.sf, args.threads, kind == "keys", args.memory_limit)
        source = os.path.basename(files[kind]) if files[kind] else f"TPC-H sf {args.sf}"
        print(f"{source} ({kind}): {copies[kind][2]['lineitem']} line items, loaded in "
              f"{time.perf_counter() - start:.1f} s; DuckDB threads {args.threads}", flush=True)
    print("SQL run on the " + ("raw connection" if args.raw_connection else "model's connection"), flush=True)
    scale = f"sf{args.sf:g}"
    if args.first_run:
        print(f"{'query':>6} | " + " | ".join(f"{kind + ': SQL ms':>16} {'to_df ms':>9} {'ratio':>6} {'rows':>9}"
                                               for kind in kinds), flush=True)
        for number, build in sorted(TPCH_DSL_QUERIES.items()):
            if only and number not in only:
                continue
            cells = []
            for kind in kinds:
                tpch, con, _ = copies[kind]
                result = first_run(tpch, con, number, build)
                if isinstance(result, str):
                    cells.append(f"{result:<42}"[:42])
                    continue
                sql_ms, dsl_ms, rows = result
                record_ratio(f"tpch {scale} {kind} first run Q{number} to_df / SQL", dsl_ms / sql_ms)
                cells.append(f"{sql_ms:16.1f} {dsl_ms:9.1f} {dsl_ms / sql_ms:6.2f} {rows:>9}")
            print(f"{'Q' + str(number):>6} | " + " | ".join(cells), flush=True)
        for tpch, con, _ in copies.values():
            tpch.model.close()
            con.close()
        return

    forms = [(f"Q{number}", number, build) for number, build in sorted(TPCH_DSL_QUERIES.items())]
    if not args.no_variants:
        forms += [(name, number, build) for name, (number, build) in TPCH_DSL_VARIANTS.items()]
    forms = [f for f in forms if not only or f[1] in only]
    width = max(len(label) for label, _, _ in forms)
    header = " | ".join(f"{'SQL ms':>8} {'to_df ms':>9} {'ratio':>6} {'to_sql':>6} {'cpu':>5} {'rows':>11}" for _ in kinds)
    print(f"{'':>{width}}   " + " | ".join(f"{kind:^50}" for kind in kinds))
    print(f"{'query':>{width}} | {header}", flush=True)
    for label, number, build in forms:
        cells = []
        for kind in kinds:
            tpch, con, _ = copies[kind]
            result = measure(tpch, con if args.raw_connection else tpch.model.con, number, build, args.repeat)
            if isinstance(result, str):
                cells.append(f"{result:<50}"[:50])
                continue
            sql_ms, dsl_ms, text_ms, cpu_ratio, rows = result
            road = "after raw SQL" if args.raw_connection else "beside SQL"
            record_ratio(f"tpch {scale} {kind} {road} {label} to_df / SQL", dsl_ms / sql_ms)
            cells.append(
                f"{sql_ms:8.1f} {dsl_ms:9.1f} {dsl_ms / sql_ms:6.2f} {text_ms / sql_ms:6.2f} {cpu_ratio:5.2f} {rows:>11}"
            )
        print(f"{label:>{width}} | " + " | ".join(cells), flush=True)
    for tpch, con, _ in copies.values():
        tpch.model.close()
        con.close()


if __name__ == "__main__":
    main()
