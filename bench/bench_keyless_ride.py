"""What the keyless check after a raw statement costs riding in the query's own statement, against
its statement of its own.

TPC-DS at sf 1 without primary keys (bench/tpcds_data.py), 2 threads. For each query, right after
the official text on the raw connection (a statement the library does not see, so the next query
must check its keyless identities again):

- `--statements` times three statements, interleaved round by round: the query's statement with its
  mark's LIMIT followed by the check's statement (the mark with the passes over the identities the
  plan rests on, as the check apart reads them), the query's statement carrying the passes in its
  LIMIT (`keyless_ride` in reasoners/rules/model_requirements.py), and the statement alone (the
  floor);
- else whole `to_df()` calls on the two roads alternating round by round in one process, each timed
  run after an untimed one of the same road: the check riding, and the check apart (`keyless_ride`
  made to decline); medians and ratios to the official SQL.

`--tpch` runs TPC-H at sf 1 without keys instead (tests/fixtures/tpch_data.py; default queries 2, 11
and 12). `--tables N --rows N` set the ride's caps (`KEYLESS_RIDE_TABLES`, `KEYLESS_RIDE_ROWS`), to
find where riding stops paying.

Run: PYTHONPATH=src python bench/bench_keyless_ride.py [--tpch] [--only 3 96] [--rounds 30] [--statements]
     [--threads 2] [--tables 4] [--rows 4000000]
"""

import argparse
import os
import statistics
import sys
import time

import duckdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_tpcds import copy_tables  # noqa: E402
from tpcds_data import DEFAULT_DIR, ensure_data, load_queries  # noqa: E402
from tpcds_model import TPCDS_DSL_QUERIES, tpcds_model  # noqa: E402

_MARK = (
    "SELECT txid_current(), current_query_id(), vesk_own_read_transactions(), vesk_own_read_statements(), "
    "vesk_note_writes(), vesk_connections_beside(CAST(vesk_open.count AS BIGINT)), "
    "(SELECT list(vesk_first) FROM ({}) AS vesk_first) FROM duckdb_connection_count() AS vesk_open"
)


def _median_ms(values):
    return statistics.median(values) * 1000.0


def statements(con, t, official, build, rounds):
    from morvik_duckdb.reasoners.rules import model_requirements, ordered_identity
    from morvik_duckdb.sql.execution import noting_mark
    from morvik_duckdb.sql.model_session import session_of

    requirements = session_of(t.model).requirements
    asked = requirements.passed_check.identities if requirements.passed_check is not None else None
    ride = model_requirements.keyless_ride(t.model, asked) if asked else None
    if ride is None:
        print("  the check of this query cannot ride in its statement")
        return
    sizes = requirements.table_sizes_seen
    candidates = [(str(c.table_name), keys) for c, keys in model_requirements._concepts_to_probe(t.model, asked)]
    check = _MARK.format(ordered_identity.first_statement_sql(candidates, [sizes[table.lower()] for table, _ in candidates]))
    text = build(t).to_sql()
    folded, ridden = noting_mark(text), noting_mark(text, False, ride.limit)
    forms = {
        "statement, then the check's (apart)": lambda: (con.execute(folded).df(), con.execute(check).fetchall()),
        "statement carrying the passes (riding)": lambda: con.execute(ridden).df(),
        "statement alone (the floor)": lambda: con.execute(folded).df(),
        "the check's statement alone": lambda: con.execute(check).fetchall(),
    }
    times = {name: [] for name in forms}
    for _ in range(rounds):
        for name, run in forms.items():
            con.execute(official).df()
            begin = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - begin)
    print(f"  tables {', '.join(table for table, _ in candidates)}; rows {sum(sizes[t.lower()] for t, _ in candidates)}")
    for name, values in times.items():
        print(f"  {name:42s} {_median_ms(values):7.2f} ms")


def roads(con, t, official, build, rounds):
    from morvik_duckdb.reasoners.rules import model_requirements

    carrying = model_requirements.keyless_ride
    times = {"sql": [], "riding": [], "apart": []}
    try:
        for _ in range(rounds):
            for road in ("riding", "apart"):
                model_requirements.keyless_ride = carrying if road == "riding" else (lambda model, identities: None)
                con.execute(official).df()
                build(t).to_df()
                begin = time.perf_counter()
                con.execute(official).df()
                times["sql"].append(time.perf_counter() - begin)
                begin = time.perf_counter()
                build(t).to_df()
                times[road].append(time.perf_counter() - begin)
    finally:
        model_requirements.keyless_ride = carrying
    sql = statistics.median(times["sql"])
    print(f"  sql {sql * 1000:6.2f} ms  riding {_median_ms(times['riding']):6.2f} ms "
          f"({statistics.median(times['riding']) / sql:.2f})  apart {_median_ms(times['apart']):6.2f} ms "
          f"({statistics.median(times['apart']) / sql:.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", type=int, nargs="*")
    parser.add_argument("--tpch", action="store_true", help="TPC-H at sf 1 in place of TPC-DS")
    parser.add_argument("--tables", type=int, help="the most tables whose passes ride")
    parser.add_argument("--rows", type=int, help="the most rows whose passes ride")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--statements", action="store_true", help="time the statements rather than to_df()")
    args = parser.parse_args()
    from morvik_duckdb.reasoners.rules import model_requirements

    if args.tables is not None:
        model_requirements.KEYLESS_RIDE_TABLES = args.tables
    if args.rows is not None:
        model_requirements.KEYLESS_RIDE_ROWS = args.rows
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"SET threads = {args.threads}")
    if args.tpch:
        import warnings

        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
        from acceptance.tpch_model import TPCH_DSL_QUERIES, tpch_model
        from fixtures.tpch_data import load_tpch
        from fixtures.tpch_sql import TPCH_QUERIES

        load_tpch(con, sf=1.0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t = tpch_model(con)
        queries, builds, default = TPCH_QUERIES, TPCH_DSL_QUERIES, [2, 11, 12]
    else:
        database, queries_file = ensure_data(1.0, DEFAULT_DIR)
        queries, builds, default = load_queries(queries_file), TPCDS_DSL_QUERIES, [3, 42, 52, 55, 6, 96]
        copy_tables(con, database, False)
        t = tpcds_model(con)
    for number in args.only or default:
        official, build = queries[number], builds[number]
        for _ in range(3):
            con.execute(official).df()
            build(t).to_df()
        print(f"Q{number}")
        (statements if args.statements else roads)(con, t, official, build, args.rounds)
    t.model.close()
    con.close()


if __name__ == "__main__":
    main()
