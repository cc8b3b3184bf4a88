"""TPC-DS queries written in the DSL against the official SQL, through `to_df` of a query built anew.

The data is TPC-DS at sf 1 from DuckDB's own generator (bench/tpcds_data.py makes it once, in a
throw-away environment, and keeps it in ~/.cache/morvik_duckdb/tpcds). The tables are copied into
an in-memory database of the project's DuckDB (`--keys` gives them their primary keys, as a
production database has them; without it they are as Parquet or CSV gives them). Each query
runs `--repeat` times on each side after one warm-up, interleaved; the DSL side builds its query
object anew on every call, as an application does per request. The table shows the medians, their
ratio, the ratio of the text of `to_sql()` to the official text (the plan alone) and whether the
rows are those of the official text.

The official text runs through the model's connection (`model.con`), as an application that uses
the library runs its own statements, so a passed identity check still stands after it;
`--raw-connection` runs it on the raw DuckDB connection, which the library cannot see, so that every
DSL call checks the identities again.

Run: PYTHONPATH=src python bench/bench_tpcds.py [--sf 1] [--threads 2] [--repeat 7] [--keys] [--raw-connection]
"""

import argparse
import decimal
import math
import os
import statistics
import sys
import time

import duckdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tpcds_data import DEFAULT_DIR, ensure_data, load_queries  # noqa: E402
from tpcds_model import TPCDS_DSL_QUERIES, tpcds_model  # noqa: E402

TABLES = ("store_sales", "catalog_sales", "web_sales", "date_dim", "time_dim", "item", "store",
          "household_demographics", "customer", "customer_address")
PRIMARY_KEYS = {
    "store_sales": ("ss_item_sk", "ss_ticket_number"), "catalog_sales": ("cs_item_sk", "cs_order_number"),
    "web_sales": ("ws_item_sk", "ws_order_number"), "date_dim": ("d_date_sk",), "time_dim": ("t_time_sk",),
    "item": ("i_item_sk",), "store": ("s_store_sk",), "household_demographics": ("hd_demo_sk",),
    "customer": ("c_customer_sk",), "customer_address": ("ca_address_sk",),
}


def copy_tables(con, database, keys):
    con.execute("ATTACH ? AS tpcds_file (READ_ONLY)", [database])
    for table in TABLES:
        con.execute(f'CREATE TABLE "{table}" AS SELECT * FROM tpcds_file."{table}"')
        if keys:
            columns = ", ".join(f'"{c}"' for c in PRIMARY_KEYS[table])
            con.execute(f'ALTER TABLE "{table}" ADD PRIMARY KEY ({columns})')
    con.execute("DETACH tpcds_file")


def _cell(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()
    if isinstance(value, (decimal.Decimal, float)):
        return round(float(value), 6)
    return value


def _rows(frame):
    rows = [tuple(_cell(v) for v in r) for r in frame.itertuples(index=False)]
    return sorted(rows, key=lambda r: tuple((v is None, str(v)) for v in r))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--keys", action="store_true", help="give the tables their primary keys")
    parser.add_argument("--dir", default=DEFAULT_DIR)
    parser.add_argument("--only", type=int, nargs="*", help="query numbers to run")
    parser.add_argument("--raw-connection", action="store_true",
                        help="run the official text on the raw DuckDB connection, which the library cannot see")
    args = parser.parse_args()

    database, queries_file = ensure_data(args.sf, args.dir)
    official = load_queries(queries_file)
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"SET threads = {int(args.threads)}")
    start = time.perf_counter()
    copy_tables(con, database, args.keys)
    print(f"TPC-DS sf {args.sf:g} ({'with' if args.keys else 'without'} primary keys), copied in "
          f"{time.perf_counter() - start:.1f} s; DuckDB {duckdb.__version__}, threads {args.threads}")
    t = tpcds_model(con)
    run_on = con if args.raw_connection else t.model.con
    print("official text run on the " + ("raw connection" if args.raw_connection else "model's connection"))
    print(f"{'query':>6} {'SQL ms':>9} {'DSL ms':>9} {'ratio':>7} {'to_sql':>7} {'rows':>9}  same rows")
    ratios = []
    for number, build in sorted(TPCDS_DSL_QUERIES.items()):
        if args.only and number not in args.only:
            continue
        sql = official[number]
        try:
            expected = _rows(run_on.execute(sql).df())
            actual = _rows(build(t).to_df())
            text = build(t).to_sql()
            run_on.execute(text).df()
            sql_times, dsl_times, text_times = [], [], []
            for _ in range(args.repeat):  # interleaved, so that both sides meet the same machine
                begin = time.perf_counter()
                run_on.execute(sql).df()
                sql_times.append((time.perf_counter() - begin) * 1000.0)
                begin = time.perf_counter()
                build(t).to_df()
                dsl_times.append((time.perf_counter() - begin) * 1000.0)
                begin = time.perf_counter()
                run_on.execute(text).df()
                text_times.append((time.perf_counter() - begin) * 1000.0)
        except Exception as error:  # one failing query must not hide the others' numbers
            print(f"{'Q' + str(number):>6}  failed: {type(error).__name__}: {str(error).splitlines()[0][:160]}")
            continue
        sql_ms, dsl_ms = statistics.median(sql_times), statistics.median(dsl_times)
        text_ms = statistics.median(text_times)
        ratios.append(dsl_ms / sql_ms)
        print(f"{'Q' + str(number):>6} {sql_ms:9.1f} {dsl_ms:9.1f} {dsl_ms / sql_ms:7.2f} {text_ms / sql_ms:7.2f} "
              f"{len(actual):>4}/{len(expected):<4}  {'yes' if actual == expected else 'NO'}")
    if ratios:
        print(f"geometric mean of the ratios: {math.exp(statistics.mean(math.log(r) for r in ratios)):.2f}")
    t.model.close()
    con.close()


if __name__ == "__main__":
    main()
