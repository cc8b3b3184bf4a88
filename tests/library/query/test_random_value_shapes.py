"""Random value expressions against SQL written from the same random choices.

Sales with a date, a quantity, a price and a note, every one of them NULL in some rows, quantities
and prices of zero, empty notes and notes with quotes and non-ASCII letters. Each query projects
(or filters on, or aggregates, or rolls up) a few expressions drawn from a pool: arithmetic with
NULLs and division by zero, string functions, case chains (the value of the first arm that gives
one), date parts and date arithmetic. Its rows through `to_df()` and through the text of `to_sql()`
must be the hand SQL's, as a multiset, on a table with and without a key constraint.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import datetime
import os
import random

import pytest

import morvik_duckdb as md
from morvik_duckdb import Date, Float, Integer, String
from morvik_duckdb.std import aggregates as agg
from morvik_duckdb.std import datetime as dates
from morvik_duckdb.std import math as maths
from morvik_duckdb.std import strings
from random_people import assert_rows_of_hand_sql

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))

DAYS = [None, datetime.date(2024, 1, 31), datetime.date(2024, 2, 29), datetime.date(2023, 12, 31),
        datetime.date(2024, 3, 1)]
NOTES = [None, "", "Ab c", "xyz", "b'q", "ÄÖ b"]


def value_pool(rng, m, s):
    """(expression, SQL) pairs over the sale `s`, constants drawn from `rng`."""
    k = rng.choice([0, 1, 2])
    x = rng.choice([0.0, 2.5, 10.0])
    letter = rng.choice(["b", "c", "'"])
    day = rng.choice(DAYS[1:])
    return [
        (s.price / s.qty, "s.price / s.qty"),
        (s.qty / (s.qty - k), f"s.qty / (s.qty - {k})"),
        (s.qty * s.price - x, f"s.qty * s.price - {x}"),
        (s.price + s.qty * 2, "s.price + s.qty * 2"),
        (maths.modulo(s.qty, 2), "s.qty % 2"),
        (maths.coalesce(s.price, s.qty, -1), "coalesce(s.price, s.qty, -1)"),
        (maths.abs(s.qty - k), f"abs(s.qty - {k})"),
        (strings.upper(s.note), "upper(s.note)"),
        (strings.length(s.note), "length(s.note)"),
        (strings.replace(s.note, letter, "#"), f"replace(s.note, '{letter.replace(chr(39), chr(39) * 2)}', '#')"),
        (strings.substring(s.note, 2, 2), "substring(s.note, 2, 2)"),
        (strings.concat(s.note, "!"), "concat(s.note, '!')"),
        (strings.startswith(s.note, "A"), "starts_with(s.note, 'A')"),
        (dates.year(s.day), "year(s.day)"),
        (dates.month(s.day), "month(s.day)"),
        (s.day + dates.days(k), f"s.day + INTERVAL {k} DAY"),
        (s.day >= day, f"s.day >= DATE '{day.isoformat()}'"),
        (m.where(s.qty > k).select(s.price) | m.where(s.note == "xyz").select(x) | -1.0,
         f"coalesce(CASE WHEN s.qty > {k} THEN s.price END, CASE WHEN s.note = 'xyz' THEN {x} END, -1.0)"),
        (m.where(s.day == None).select(s.qty) | m.where(s.price > x).select(s.price * 2),
         f"coalesce(CASE WHEN s.day IS NULL THEN s.qty END, CASE WHEN s.price > {x} THEN s.price * 2 END)"),
        (s.price | x, f"coalesce(s.price, {x})"),
    ]


def condition_pool(rng, s):
    k = rng.choice([0, 1, 2])
    day = rng.choice(DAYS[1:])
    return [
        (s.qty > k, f"s.qty > {k}"),
        (s.price / s.qty > 1, "s.price / s.qty > 1"),
        (s.day < day, f"s.day < DATE '{day.isoformat()}'"),
        (dates.month(s.day) == day.month, f"month(s.day) = {day.month}"),
        (strings.contains(s.note, "b") | strings.like(s.note, "%c"), "(contains(s.note, 'b') OR s.note LIKE '%c')"),
        (s.note.isin(["xyz", ""]), "s.note IN ('xyz', '')"),
        (~(s.price > 2), "NOT (s.price > 2)"),
        (s.note == None, "s.note IS NULL"),
    ]


def projected_values(rng, m, sale):
    s = sale.ref()
    values = rng.sample(value_pool(rng, m, s), rng.randint(1, 3))
    conds = rng.sample(condition_pool(rng, s), rng.randint(0, 2))
    q = m.where(*[c for c, _ in conds]).select(s.sid.alias("k"), *[v.alias(f"v{i}") for i, (v, _) in enumerate(values)])
    where = " AND ".join(f"({t})" for _, t in conds) or "TRUE"
    return q, f"SELECT s.sid, {', '.join(t for _, t in values)} FROM sale s WHERE {where}"


def aggregated_values(rng, m, sale):
    s = sale.ref()
    numeric = [(v, t) for v, t in value_pool(rng, m, s)
               if not any(w in t for w in ("upper", "replace", "substring", "concat", "starts_with", ">=", "INTERVAL"))]
    values = rng.sample(numeric, rng.randint(1, 2))
    func = rng.choice(["sum", "max", "min", "avg"])
    keys = rng.sample([(s.note, "s.note"), (dates.year(s.day), "year(s.day)"), (strings.length(s.note), "length(s.note)")],
                      rng.randint(0, 1))
    conds = rng.sample(condition_pool(rng, s), rng.randint(0, 1))
    items = [k.alias(f"k{i}") for i, (k, _) in enumerate(keys)]
    items += [getattr(agg, func)(v).alias(f"a{i}") for i, (v, _) in enumerate(values)]
    q = m.where(*[c for c, _ in conds]).select(*items)
    where = " AND ".join(f"({t})" for _, t in conds) or "TRUE"
    sel = [t for _, t in keys] + [f"{func}({t})" for _, t in values]
    sql = f"SELECT {', '.join(sel)} FROM sale s WHERE {where}"
    if keys:
        if rng.random() < 0.5:
            q = q.rollup(*[k for k, _ in keys])
            sql += f" GROUP BY ROLLUP ({', '.join(t for _, t in keys)})"
        else:
            sql += f" GROUP BY {', '.join(t for _, t in keys)}"
    return q, sql


def sales_model(rng, keyless):
    m = md.Model()
    if keyless:
        m.con.execute("CREATE TABLE sale (sid BIGINT, day DATE, qty BIGINT, price DOUBLE, note VARCHAR)")
    sale = m.Concept("Sale", identify_by={"sid": Integer})
    m.Property(f"{sale} has {Date:day}")
    m.Property(f"{sale} has {Integer:qty}")
    m.Property(f"{sale} has {Float:price}")
    m.Property(f"{sale} has {String:note}")
    m.con.execute("SELECT 1").fetchall()
    for i in range(1, 31):
        m.con.execute("INSERT INTO sale (sid, day, qty, price, note) VALUES (?, ?, ?, ?, ?)",
                      [i, rng.choice(DAYS), rng.choice([None, 0, 1, 2, -3]), rng.choice([None, 0.0, 2.5, 10.0]),
                       rng.choice(NOTES)])
    return m, sale


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_value_expressions_give_the_rows_of_hand_sql(seed, keyless):
    rng = random.Random(seed + (9000 if keyless else 8000))
    m, sale = sales_model(rng, keyless)
    try:
        for _ in range(3):
            for shape in (projected_values, aggregated_values):
                q, sql = shape(rng, m, sale)
                assert_rows_of_hand_sql(m, q, sql, shape.__name__)
    finally:
        m.close()
