"""Random values of the kinds test_random_value_shapes.py leaves out, against SQL written from the
same random choices: DECIMAL arithmetic and rounding (half-way cases, negative amounts, a DECIMAL
beside a DOUBLE and an INTEGER), DOUBLE columns holding NaN, infinities and negative zero (NaN
sorts above every number in DuckDB and equals itself), integers near the 64-bit edge (an overflow
must fail on both sides, never wrap), timestamps with intervals, truncation and extracted parts,
and comparisons where one side is NULL. Each query projects, filters on or aggregates a few of
them, grouped plainly or by a rollup; its rows through `to_df()` and through the text of
`to_sql()` must be the hand SQL's, as a multiset (or both must fail with DuckDB's overflow error),
on a table with and without a key constraint.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import datetime
import math
import os
import random

import duckdb
import pytest

import morvik_duckdb as md
from morvik_duckdb import DateTime, Float, Integer, Number, String
from morvik_duckdb.std import aggregates as agg
from morvik_duckdb.std import datetime as dates
from morvik_duckdb.std import math as maths
from random_people import rows

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))

AMOUNTS = [None, "0.005", "-2.345", "1.115", "2.5", "-0.5", "999.999", "0.000"]
DOUBLES = [None, float("nan"), float("inf"), float("-inf"), -0.0, 0.0, 1.5, -2.25, 2.5]
INTEGERS = [None, 0, 1, -1, 7, 9223372036854775807, -9223372036854775808, 3037000500]
STAMPS = [None, datetime.datetime(2024, 2, 29, 23, 59, 59), datetime.datetime(2023, 12, 31, 0, 0, 0),
          datetime.datetime(2024, 3, 31, 12, 30, 0), datetime.datetime(1999, 12, 31, 23, 0, 1)]
TAGS = [None, "a", "b", ""]


def value_pool(rng, r):
    """(expression, SQL) pairs over the reading `r`, constants drawn from `rng`."""
    d = rng.choice([0, 1, 2])
    k = rng.choice([0, 1, 3])
    return [
        (r.amt * 2, "r.amt * 2"),
        (r.amt + r.x, "r.amt + r.x"),
        (r.amt * r.n, "r.amt * r.n"),
        (r.amt / k, f"r.amt / {k}"),
        (maths.round(r.amt, d), f"round(r.amt, {d})"),
        (maths.floor(r.amt), "floor(r.amt)"),
        (maths.ceil(r.amt), "ceil(r.amt)"),
        (maths.abs(r.amt), "abs(r.amt)"),
        (r.x * 2, "r.x * 2"),
        (r.x - r.x, "r.x - r.x"),
        (maths.round(r.x, d), f"round(r.x, {d})"),
        (maths.isnan(r.x), "isnan(r.x)"),
        (maths.isinf(r.x), "isinf(r.x)"),
        (r.x / r.n, "r.x / r.n"),
        (r.n + 1, "r.n + 1"),
        (r.n * r.n, "r.n * r.n"),
        (r.n - k, f"r.n - {k}"),
        (maths.modulo(r.n, 3), "r.n % 3"),
        (r.n / 2, "r.n / 2"),
        (r.ts + dates.days(k), f"r.ts + INTERVAL {k} DAY"),
        (r.ts + dates.months(1), "r.ts + INTERVAL 1 MONTH"),
        (r.ts - dates.hours(k), f"r.ts - INTERVAL {k} HOUR"),
        (dates.year(r.ts), "year(r.ts)"),
        (dates.month(r.ts), "month(r.ts)"),
        (dates.day(r.ts), "day(r.ts)"),
        (dates.date_trunc("month", r.ts), "date_trunc('month', r.ts)"),
        (dates.date_diff("day", r.ts, r.ts + dates.days(k)), f"date_diff('day', r.ts, r.ts + INTERVAL {k} DAY)"),
        (dates.epoch(r.ts), "epoch(r.ts)"),
        (maths.coalesce(r.amt, r.x, r.n), "coalesce(r.amt, r.x, r.n)"),
    ]


def condition_pool(rng, r):
    x = rng.choice([0.0, 1.5, float("nan")])
    x_sql = "'NaN'::DOUBLE" if math.isnan(x) else repr(x)
    return [
        (r.x > x, f"r.x > {x_sql}"),
        (r.x == x, f"r.x = {x_sql}"),
        (r.x != x, f"r.x <> {x_sql}"),
        (~(r.x <= x), f"NOT (r.x <= {x_sql})"),
        (r.x == r.x, "r.x = r.x"),
        (r.amt > r.x, "r.amt > r.x"),
        (r.amt == 2.5, "r.amt = 2.5"),
        (r.amt >= 0, "r.amt >= 0"),
        (r.n > r.amt, "r.n > r.amt"),
        (r.n != 0, "r.n <> 0"),
        (r.tag == r.tag, "r.tag = r.tag"),
        (r.tag != "a", "r.tag <> 'a'"),
        (r.tag == None, "r.tag IS NULL"),
        # The language's negation of an equality holds where the value is missing.
        (~(r.tag == "b"), "(r.tag <> 'b' OR r.tag IS NULL)"),
        (~(r.x == x), f"(r.x <> {x_sql} OR r.x IS NULL)"),
        (r.ts < datetime.datetime(2024, 1, 1), "r.ts < TIMESTAMP '2024-01-01 00:00:00'"),
        (dates.month(r.ts) == 2, "month(r.ts) = 2"),
        ((r.n > 0) | (r.x > 0), "(r.n > 0 OR r.x > 0)"),
        (~((r.n > 0) & (r.tag == "a")), "NOT (r.n > 0 AND r.tag = 'a')"),
    ]


def projected(rng, m, reading):
    r = reading.ref()
    values = rng.sample(value_pool(rng, r), rng.randint(1, 3))
    conds = rng.sample(condition_pool(rng, r), rng.randint(0, 2))
    q = m.where(*[c for c, _ in conds]).select(r.rid.alias("k"), *[v.alias(f"v{i}") for i, (v, _) in enumerate(values)])
    where = " AND ".join(f"({t})" for _, t in conds) or "TRUE"
    return q, f"SELECT r.rid, {', '.join(t for _, t in values)} FROM reading r WHERE {where}"


def aggregated(rng, m, reading):
    r = reading.ref()
    numeric = [(r.amt, "r.amt"), (r.x, "r.x"), (r.n, "r.n"), (r.amt * r.n, "r.amt * r.n"), (r.x + r.amt, "r.x + r.amt")]
    value, value_sql = rng.choice(numeric)
    func = rng.choice(["sum", "max", "min", "avg", "count"])
    keys = rng.sample([(r.tag, "r.tag"), (dates.year(r.ts), "year(r.ts)"), (r.x, "r.x"),
                       (maths.round(r.amt, 1), "round(r.amt, 1)")], rng.randint(0, 2))
    conds = rng.sample(condition_pool(rng, r), rng.randint(0, 1))
    items = [key.alias(f"k{i}") for i, (key, _) in enumerate(keys)] + [getattr(agg, func)(value).alias("a")]
    q = m.where(*[c for c, _ in conds]).select(*items)
    where = " AND ".join(f"({t})" for _, t in conds) or "TRUE"
    sql = f"SELECT {', '.join([t for _, t in keys] + [f'{func}({value_sql})'])} FROM reading r WHERE {where}"
    if keys and rng.random() < 0.5:
        q = q.rollup(*[key for key, _ in keys])
        sql += f" GROUP BY ROLLUP ({', '.join(t for _, t in keys)})"
    elif keys:
        sql += f" GROUP BY {', '.join(t for _, t in keys)}"
    return q, sql


def reading_model(rng, keyless):
    m = md.Model()
    if keyless:
        m.con.execute("CREATE TABLE reading (rid BIGINT, amt DECIMAL(9, 3), x DOUBLE, n BIGINT, ts TIMESTAMP, "
                      "tag VARCHAR)")
    reading = m.Concept("Reading", identify_by={"rid": Integer})
    m.Property(f"{reading} has {Number.size(9, 3):amt}")
    m.Property(f"{reading} has {Float:x}")
    m.Property(f"{reading} has {Integer:n}")
    m.Property(f"{reading} has {DateTime:ts}")
    m.Property(f"{reading} has {String:tag}")
    m.con.execute("SELECT 1").fetchall()
    for i in range(1, 25):
        m.con.execute("INSERT INTO reading (rid, amt, x, n, ts, tag) VALUES (?, ?, ?, ?, ?, ?)",
                      [i, rng.choice(AMOUNTS), rng.choice(DOUBLES), rng.choice(INTEGERS), rng.choice(STAMPS),
                       rng.choice(TAGS)])
    return m, reading


def assert_same_rows_or_same_overflow(m, q, sql, context):
    """The rows of `to_df()` are those of the hand SQL's DataFrame (a sum of BIGINTs is a HUGEINT,
    which a DataFrame holds as a DOUBLE, and a NULL DOUBLE is NaN there), the rows of the text of
    `to_sql()` those of the hand SQL, as multisets; or all of them overflow."""
    try:
        expected = m.con.execute(sql).fetchall()
    except duckdb.OutOfRangeException:
        for road in (q.to_df, lambda: m.con.execute(q.to_sql()).fetchall()):
            with pytest.raises(Exception, match="Overflow"):
                road()
        return
    frame = m.con.execute(sql).df()
    assert rows(q.to_df().itertuples(index=False, name=None)) == rows(frame.itertuples(index=False, name=None)), (
        context, sql, q.to_sql())
    assert rows(m.con.execute(q.to_sql()).fetchall()) == rows(expected), (context, sql, q.to_sql())


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_numeric_and_time_values_give_the_rows_of_hand_sql(seed, keyless):
    rng = random.Random(seed + (13000 if keyless else 12000))
    m, reading = reading_model(rng, keyless)
    try:
        for _ in range(4):
            for shape in (projected, aggregated):
                q, sql = shape(rng, m, reading)
                assert_same_rows_or_same_overflow(m, q, sql, shape.__name__)
    finally:
        m.close()
