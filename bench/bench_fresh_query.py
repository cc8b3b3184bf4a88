"""Library work per call of `to_df()` for a query object built anew on every call.

Applications build their queries anew on each request, so a plan-cache hit must be cheap for a
new object too, not only for the same object run again. Over the TPC-H tables (sf 0.01 by
default, tiny on purpose: the rows are not what is measured) it times, per query shape:
- `build`: constructing the query object alone;
- `fresh`: `to_df()` of a query built anew each call, building included (a plan-cache hit);
- `raw`: running the query's own SQL text (`to_sql()`) straight on the connection with DuckDB's
  own `.df()`;
- `library`: fresh - raw, the library's own work per call. Goal: <= 1 ms for the 5-hop,
  7-aggregate report (`report_5hop_7agg`);
and two parts of `library`: `key`, the plan-cache key of the query (its structural key, or its
serialized text where it has none), and `checks`, the model's requirement and identity checks that
every run makes before it reads.

`--after-raw` times instead each shape's fresh `to_df()` right after its own SQL ran on the raw
connection (a statement the library cannot see, so the check after the statement reads the
database's marks): `after raw`, the fresh call, beside `raw`, the SQL just before it, and their
ratio (goal: <= 1.2 for the 5-hop report).

`--miss` times instead each shape's `to_df()` built anew with the plan cache emptied before each
call: a first compile of the shape (building, the parameter search, the serializations, the
engine's compile and the run), beside its SQL on the raw connection.

`--breakdown` shows where the 5-hop report's fresh call after a raw statement goes: the statements
one call runs (DuckDB's query log), then per call (medians of `--repeat` interleaved rounds) the
raw SQL with `.df()`, building the query, the whole `to_df()`, and inside it the query's own
statement, its DataFrame, the check's statement (the proxy's `reporting_mark`) and the rest.

Run: PYTHONPATH=src python bench/bench_fresh_query.py [--sf 0.01] [--repeat 200] [--profile] [--after-raw] [--miss] [--breakdown]
`--profile` prints the cProfile breakdown (cumulative) of the fresh loop of the 5-hop report.
"""

import argparse
import cProfile
import datetime
import pstats
import statistics
import sys
import time
from pathlib import Path

from timing_support import median_time, record_ratio

ROOT = Path(__file__).resolve().parents[1]
# PYTHONPATH comes first, so that this bench can time another checkout's package
# (`cd OTHER && PYTHONPATH=OTHER/src python3 THIS/bench/bench_fresh_query.py`).
sys.path.append(str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests"))


def report_5hop_7agg(t):
    """Revenue per region and supplier nation: five navigation hops, seven aggregates."""
    from morvik_duckdb.std.aggregates import avg, count, max, min, order_by, sum

    line = t.LineItem.ref()
    region = line.order.customer.nation.region
    supplier_nation = line.supplier.nation
    keys = (region.name, supplier_nation.name)
    revenue = line.extendedprice * (1 - line.discount)
    return t.model.where(
        line.order.orderdate >= datetime.date(1994, 1, 1),
        order_by(region.name, supplier_nation.name),
    ).select(
        region.name.alias("region"),
        supplier_nation.name.alias("supplier_nation"),
        sum(line.quantity).per(*keys).alias("qty"),
        sum(revenue).per(*keys).alias("revenue"),
        avg(line.discount).per(*keys).alias("avg_disc"),
        min(line.shipdate).per(*keys).alias("first_ship"),
        max(line.shipdate).per(*keys).alias("last_ship"),
        count(line).per(*keys).alias("lines"),
        avg(line.extendedprice).per(*keys).alias("avg_price"),
    )


def plan_key(query):
    """The plan-cache key the run road computes for `query` (before its lookup)."""
    from morvik_duckdb.compiler import alias_canon

    structural = getattr(alias_canon, "structural_plan_cache_key", None)  # absent in older trees
    key = structural(query) if structural is not None else None
    if key is not None:
        return key
    from morvik_duckdb.compiler.alias_canon import memoized_plan_cache_key
    from morvik_duckdb.compiler.ast_serializer_query import serialize_query
    from morvik_duckdb.compiler.traversal_canon import canonicalize_traversal_vars

    return memoized_plan_cache_key(query, serialize_query, canonicalize_traversal_vars)


def check_requirements(model):
    from morvik_duckdb.reasoners.rules.model_requirements import check_requirements as check

    return check(model)


def shapes():
    from acceptance.tpch_model import q1, q3, q5_navigated, q10

    return {
        "report_5hop_7agg": report_5hop_7agg,
        "tpch_q1": q1,
        "tpch_q3": q3,
        "tpch_q5_navigated": q5_navigated,
        "tpch_q10": q10,
    }


def after_raw(t, con, repeat):
    """Per shape: the median of a fresh `to_df()` run right after the shape's SQL on the raw
    connection, and of that SQL; every model call follows a raw statement."""
    print(f"{'query':20} {'after raw ms':>13} {'raw ms':>8} {'ratio':>6}")
    for name, builder in shapes().items():
        sql = builder(t).to_sql()
        builder(t).to_df()  # the first compile fills the plan cache
        fresh, raw = [], []
        for _ in range(repeat):
            start = time.perf_counter()
            con.execute(sql).df()
            raw.append(time.perf_counter() - start)
            start = time.perf_counter()
            builder(t).to_df()
            fresh.append(time.perf_counter() - start)
        ratio = statistics.median(fresh) / statistics.median(raw)
        print(f"{name:20} {statistics.median(fresh) * 1e3:13.3f} {statistics.median(raw) * 1e3:8.3f} {ratio:6.2f}")
        record_ratio("fresh " + name + " after raw SQL", ratio)


def misses(t, con, repeat):
    """Per shape: the median of `to_df()` of the shape built anew on an emptied plan cache, and of
    its SQL on the raw connection."""
    from morvik_duckdb.sql.model_session import session_of

    print(f"{'query':20} {'miss ms':>9} {'raw ms':>8} {'ratio':>6}")
    cache = session_of(t.model).compiling
    for name, builder in shapes().items():
        sql = builder(t).to_sql()
        builder(t).to_df()
        missed, raw = [], []
        for _ in range(repeat):
            start = time.perf_counter()
            con.execute(sql).df()
            raw.append(time.perf_counter() - start)
            cache.plan_cache.clear()
            query = builder(t)
            start = time.perf_counter()
            query.to_df()
            missed.append(time.perf_counter() - start)
        ratio = statistics.median(missed) / statistics.median(raw)
        print(f"{name:20} {statistics.median(missed) * 1e3:9.3f} {statistics.median(raw) * 1e3:8.3f} {ratio:6.2f}")


def breakdown(t, con, repeat):
    """The 5-hop report built anew after its SQL on the raw connection: the statements of one call,
    then the median ms of each part of a call."""
    import collections

    from morvik_duckdb.proxy.proxy import ConnectionProxy
    from morvik_duckdb.proxy.statement_result import StatementResult

    sql = report_5hop_7agg(t).to_sql()
    for _ in range(20):
        con.execute(sql).df()
        report_5hop_7agg(t).to_df()
    con.execute(sql).df()
    con.execute("CALL enable_logging('QueryLog')")
    report_5hop_7agg(t).to_df()
    con.execute("CALL disable_logging()")
    texts = [r[0] for r in con.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
    print("statements of one to_df() after a raw statement:")
    for text in texts[:-1]:
        print("  " + " ".join(text.split())[:160] + (" ..." if len(text) > 160 else ""))
    spent = collections.defaultdict(list)
    timed = [(ConnectionProxy, "run_read", "query's statement"), (StatementResult, "df", "its DataFrame"),
             (ConnectionProxy, "reporting_mark", "check's statement")]
    originals = [(owner, name, getattr(owner, name)) for owner, name, _ in timed]

    def timer(function, label):
        def timed_call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                spent[label][-1] += time.perf_counter() - start
        return timed_call

    for (owner, name, label), (_, _, function) in zip(timed, originals):
        setattr(owner, name, timer(function, label))
    try:
        for _ in range(repeat):
            for label in ("raw SQL .df()", "build", "to_df()") + tuple(label for _, _, label in timed):
                spent[label].append(0.0)
            start = time.perf_counter()
            con.execute(sql).df()
            spent["raw SQL .df()"][-1] = time.perf_counter() - start
            start = time.perf_counter()
            query = report_5hop_7agg(t)
            spent["build"][-1] = time.perf_counter() - start
            start = time.perf_counter()
            query.to_df()
            spent["to_df()"][-1] = time.perf_counter() - start
    finally:
        for owner, name, function in originals:
            setattr(owner, name, function)
    rest = [whole - sum(spent[label][i] for _, _, label in timed) for i, whole in enumerate(spent["to_df()"])]
    for label, values in list(spent.items()) + [("the rest of to_df()", rest)]:
        print(f"{label:22} {statistics.median(values) * 1e3:8.3f} ms")
    fresh = [b + f for b, f in zip(spent["build"], spent["to_df()"])]
    print(f"{'ratio':22} {statistics.median(fresh) / statistics.median(spent['raw SQL .df()']):8.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sf", type=float, default=0.01)
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--after-raw", action="store_true", help="each fresh call after its SQL on the raw connection")
    parser.add_argument("--miss", action="store_true", help="each fresh call on an emptied plan cache")
    parser.add_argument("--breakdown", action="store_true",
                        help="the statements and the parts of the 5-hop report's fresh call after a raw statement")
    args = parser.parse_args()

    import duckdb
    from acceptance.tpch_model import add_primary_keys, tpch_model
    from fixtures.tpch_data import load_tpch

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    load_tpch(con, sf=args.sf)
    add_primary_keys(con)
    t = tpch_model(con)

    if args.after_raw:
        after_raw(t, con, args.repeat)
        return
    if args.miss:
        misses(t, con, args.repeat)
        return
    if args.breakdown:
        breakdown(t, con, args.repeat)
        return
    print(
        f"{'query':20} {'build ms':>9} {'fresh ms':>9} {'raw ms':>8} {'library ms':>11}"
        f" {'key ms':>7} {'checks ms':>10}"
    )
    for name, builder in shapes().items():
        sql = builder(t).to_sql()
        builder(t).to_df()  # the first compile fills the plan cache
        build = median_time(lambda: builder(t), args.repeat)
        fresh = median_time(lambda: builder(t).to_df(), args.repeat)
        raw = median_time(lambda: con.execute(sql).df(), args.repeat)
        key = median_time(lambda: plan_key(builder(t)), args.repeat) - build
        checks = median_time(lambda: check_requirements(t.model), args.repeat)
        print(
            f"{name:20} {build * 1e3:9.3f} {fresh * 1e3:9.3f} {raw * 1e3:8.3f} "
            f"{(fresh - raw) * 1e3:11.3f} {key * 1e3:7.3f} {checks * 1e3:10.3f}"
        )

    if args.profile:
        profiler = cProfile.Profile()
        profiler.enable()
        for _ in range(args.repeat):
            report_5hop_7agg(t).to_df()
        profiler.disable()
        pstats.Stats(profiler).sort_stats("cumulative").print_stats(40)


if __name__ == "__main__":
    main()
