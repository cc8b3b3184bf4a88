"""Random values through every scalar function and operator of the standard library, against an
oracle written in Python.

Rows of random values (edges included: zero, negative zero, NaN and the infinities, the ends of
BIGINT, halves, empty and white-space texts, texts outside ASCII, leap days, month ends, NULL) are
stored as the properties of one concept, on a table with a key constraint and on one without. Each
function is queried as `model.where(ids).select(f(...))` over the rows in its domain (the values
for which it is defined), and every row must equal the oracle: what the function means, computed
in Python. Where the meaning follows SQL (the sign of a remainder, rounding halves away from zero,
NULLs skipped by `least`/`greatest`/`concat`, NaN as the largest number and equal to itself,
`date_diff` counting crossed boundaries, `lpad` cutting a longer text) the oracle says so in its
own line. Truth-valued functions and comparisons are used as filters too, and a few values go
through aggregates.

More seeds: MORVIK_STD_FUZZ_SEEDS=200 (or 100-400).
"""

import datetime as _dt
import decimal
import hashlib
import math
import random
import re

import pandas as pd
import pytest

from fuzz_seeds import fuzz_seeds
from soundex_reference import soundex
from morvik_duckdb import Date, DateTime, Float, Integer, Model, Number, String
from morvik_duckdb.std import aggregates as agg
from morvik_duckdb.std import datetime as dt
from morvik_duckdb.std import list_module as lst
from morvik_duckdb.std import math as m_
from morvik_duckdb.std import numbers as num
from morvik_duckdb.std import regex as rx
from morvik_duckdb.std import strings as s

SEEDS = fuzz_seeds("MORVIK_STD_FUZZ_SEEDS", range(3))
ROWS_PER_SEED = 40
BIG = 2**63 - 1

NAN, INF = float("nan"), float("inf")
FLOATS = [None, 0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 1.0, -1.0, 0.125, 2.675, 1e300, -1e-300, NAN, INF, -INF]
INTS = [None, 0, 1, -1, 3, -3, 7, -7, 2**62, -(2**62), BIG, -BIG - 1]
# Python's full case mapping and DuckDB's simple one part on a few letters (the sharp s): those
# are left out of the alphabet and told apart in the report, not here.
ALPHABET = ["a", "b", "c", "X", "Y", "é", "Ж", "日", "🦆", " ", "\t", "\n", ",", "%", "_", "\u00a0", "\u3000", "0"]
STRINGS = [None, "", " ", "\t\n", " a ", "a,b,,c", "Ü", "日本", "🦆🦆", "\u00a0x\u3000", "abc", "2024-01-05T09:03:07+05:30"]
# Texts of numbers and near misses, for the parsers.
NUMBER_TEXTS = ["1.5", "-2.5", "1e5", " 12 ", "\t-7\n", "+3", "0x1F", "1_000", "007", "9223372036854775808",
                "-9223372036854775808", "1.0", "inf", "nan", "12a", "", " ", "1__0", "_1"]
DATES = [None, _dt.date(2024, 2, 29), _dt.date(2023, 1, 31), _dt.date(2000, 2, 29), _dt.date(1900, 3, 1),
         _dt.date(1970, 1, 1), _dt.date(1969, 12, 31), _dt.date(2023, 12, 31)]
STAMPS = [None, _dt.datetime(2024, 2, 29, 23, 59, 59), _dt.datetime(1970, 1, 1), _dt.datetime(1969, 12, 31, 23, 59, 58),
          _dt.datetime(2023, 12, 31, 12, 30, 15), _dt.datetime(2000, 1, 1, 0, 0, 1)]
AMOUNTS = [None, "0.005", "-2.345", "1.115", "2.500", "-0.500", "999999.999", "0.000", "-1.005"]


def _random_text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6)))


def _pick(rng, pool, fresh):
    return rng.choice(pool) if rng.random() < 0.6 else fresh()


def random_rows(seed):
    rng = random.Random(seed)
    rows = []
    for j in range(ROWS_PER_SEED):
        rows.append({
            "id": seed * 1000 + j,
            "a": _pick(rng, INTS, lambda: rng.randint(-1000, 1000)),
            "b": _pick(rng, INTS, lambda: rng.randint(-20, 20)),
            "k": rng.choice([None, 0, 1, 2, 3, 4, 5, 7, -1, -2, 20]),
            "x": _pick(rng, FLOATS, lambda: rng.uniform(-1000, 1000)),
            "y": _pick(rng, FLOATS, lambda: rng.choice([rng.uniform(-1, 1), float(rng.randint(-9, 9)) / 2])),
            "s": _pick(rng, STRINGS + NUMBER_TEXTS, lambda: _random_text(rng)),
            "t": _pick(rng, STRINGS, lambda: _random_text(rng)),
            "d": _pick(rng, DATES, lambda: _dt.date(1900, 1, 1) + _dt.timedelta(days=rng.randint(0, 73000))),
            "d2": _pick(rng, DATES, lambda: _dt.date(1990, 1, 1) + _dt.timedelta(days=rng.randint(0, 20000))),
            "ts": _pick(rng, STAMPS, lambda: _dt.datetime(1950, 1, 1) + _dt.timedelta(seconds=rng.randint(0, 3 * 10**9))),
            "amt": rng.choice(AMOUNTS),
        })
    return rows


COLUMNS = [("a", Integer, "BIGINT"), ("b", Integer, "BIGINT"), ("k", Integer, "BIGINT"), ("x", Float, "DOUBLE"),
           ("y", Float, "DOUBLE"), ("s", String, "VARCHAR"), ("t", String, "VARCHAR"), ("d", Date, "DATE"),
           ("d2", Date, "DATE"), ("ts", DateTime, "TIMESTAMP"), ("amt", Number.size(12, 3), "DECIMAL(12, 3)")]


@pytest.fixture(scope="module", params=["keyed", "keyless"])
def world(request):
    model = Model("std_fuzz_" + request.param)
    if request.param == "keyless":
        model.con.execute("CREATE TABLE val (id BIGINT, " + ", ".join(f"{n} {sql}" for n, _, sql in COLUMNS) + ")")
    Val = model.Concept("Val", identify_by={"id": Integer})
    for name, kind, _ in COLUMNS:
        model.Property(f"{Val} has {kind:{name}}")
    rows = [row for seed in SEEDS for row in random_rows(seed)]
    names = ["id"] + [n for n, _, _ in COLUMNS]
    model.con.executemany(
        f"INSERT INTO val ({', '.join(names)}) VALUES ({', '.join('?' for _ in names)})",
        [[row[n] for n in names] for row in rows],
    )
    for row in rows:
        row["amt"] = None if row["amt"] is None else decimal.Decimal(row["amt"])
    yield model, Val, rows
    model.close()


# ---------------------------------------------------------------- oracles

def nn(*values):
    return all(v is not None for v in values)


def finite(*values):
    return all(v is not None and math.isfinite(v) for v in values)


def in_bigint(v):
    return -BIG - 1 <= v <= BIG


def half_away(x, places):
    """SQL's rounding of a DOUBLE: halves away from zero, of the value the DOUBLE holds (2.675
    is a little below 2.675, so it rounds to 2.67)."""
    with decimal.localcontext(decimal.Context(prec=400)):
        exact = decimal.Decimal(x).quantize(decimal.Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
    return math.copysign(float(exact), x)


def sql_remainder(a, b):
    """SQL's remainder: the sign of the dividend (Python's % takes the divisor's)."""
    if isinstance(a, int) and isinstance(b, int):
        return abs(a) % abs(b) * (1 if a >= 0 else -1)
    return math.fmod(a, b)


def sql_least(*values):
    present = [v for v in values if v is not None]
    return min(present) if present else None


def sql_greatest(*values):
    present = [v for v in values if v is not None]
    return max(present) if present else None


def clip(v, lo, hi):
    """A missing value stays missing; a missing bound does not bound."""
    if v is None:
        return None
    if lo is not None:
        v = max(v, lo)
    if hi is not None:
        v = min(v, hi)
    return v


def haversine(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    h = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    return 2 * 6371.0 * math.asin(math.sqrt(h))


def levenshtein(a, b):
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def like(text, pattern, flags=0):
    rx = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)
    return re.fullmatch(rx, text, re.S | flags) is not None


def glob(text, pattern):
    rx = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(rx, text, re.S) is not None


def split_part(text, delim, part):
    """The part counted from 1, from the end when negative; '' past either end."""
    pieces = text.split(delim) if delim else list(text)
    if part > 0 and part <= len(pieces):
        return pieces[part - 1]
    if part < 0 and -part <= len(pieces):
        return pieces[part]
    return ""


def substring(text, start, length=None):
    """Positions counted from 1; the positions before the first are cut off the length (SQL)."""
    if length is None:
        return text[max(start, 1) - 1:]
    end = start + length
    return text[max(start, 1) - 1:max(end - 1, 0)]


def pad(text, width, fill, left):
    """Filled up to `width`, and cut to `width` when longer (SQL's lpad and rpad)."""
    if len(text) >= width:
        return text[:width]
    filler = (fill * width)[:width - len(text)]
    return filler + text if left else text + filler


def right(text, count):
    return text[-count:] if count > 0 else text[-count:] if count < 0 else ""


def add_months(day, months):
    """A day of the month past the new month's end becomes its last day."""
    total = day.year * 12 + day.month - 1 + months
    year, month = divmod(total, 12)
    month += 1
    last = (_dt.date(year + month // 12, month % 12 + 1, 1) - _dt.timedelta(days=1)).day
    return _dt.datetime(year, month, min(day.day, last))


def stamp(value):
    """A date or timestamp as a timestamp, for a comparison across the two."""
    if isinstance(value, _dt.datetime):
        return value
    if isinstance(value, _dt.date):
        return _dt.datetime(value.year, value.month, value.day)
    return value


def date_diff(part, start, end):
    """Boundaries of `part` crossed from start to end (DuckDB's and SQL Server's date_diff)."""
    if part == "year":
        return end.year - start.year
    if part == "month":
        return (end.year - start.year) * 12 + end.month - start.month
    return (end - start).days


def epoch(value):
    return (stamp(value) - _dt.datetime(1970, 1, 1)).total_seconds()


def nan_total_compare(op, a, b):
    """Comparisons of DOUBLEs as DuckDB orders them: NaN above every number and equal to itself."""
    key = lambda v: (1, 0.0) if math.isnan(v) else (0, v)  # noqa: E731
    return op(key(a), key(b))


_PLAIN = {"a": 1, "b": 1, "k": 1, "x": 0.5, "y": 0.5, "s": "a", "t": "a", "d": _dt.date(2000, 1, 1),
          "d2": _dt.date(2000, 1, 1), "ts": _dt.datetime(2000, 1, 1), "amt": decimal.Decimal("1")}


def tame(*values):
    """Finite and small enough that exp, pow, sinh and gamma stay finite."""
    return finite(*values) and all(abs(v) < 100 for v in values)


# A function row: (id, expression over the reference r, oracle over the row, domain over the row).
# The oracle sees the row's values; the domain keeps the rows where the function is defined (a
# NULL argument is always in the domain and must give NULL, unless the oracle says otherwise).

def _null_or(f, *names, domain=None):
    """Oracle and domain of a function over the named columns: NULL in gives NULL out."""
    def oracle(row):
        values = [row[n] for n in names]
        return None if not nn(*values) else f(*values)

    def in_domain(row):
        # A NULL argument stands for a plain value of its column: the other arguments must still
        # be in the domain, since the database may refuse them before it sees the NULL.
        values = [_PLAIN[n] if row[n] is None else row[n] for n in names]
        return domain is None or domain(*values)

    return oracle, in_domain


def fn(name, build, f, *names, domain=None):
    oracle, in_domain = _null_or(f, *names, domain=domain)
    return (name, build, oracle, in_domain)


MATH = [
    fn("abs_float", lambda r: m_.abs(r.x), abs, "x"),
    fn("abs_int", lambda r: m_.abs(r.a), abs, "a", domain=lambda a: a != -BIG - 1),
    fn("floor", lambda r: m_.floor(r.x), lambda x: float(math.floor(x)) if math.isfinite(x) else x, "x"),
    fn("ceil", lambda r: m_.ceil(r.x), lambda x: float(math.ceil(x)) if math.isfinite(x) else x, "x"),
    fn("floor_int", lambda r: m_.floor(r.b), float, "b"),
    fn("sqrt", lambda r: m_.sqrt(r.x), math.sqrt, "x", domain=lambda x: finite(x) and x >= 0),
    fn("cbrt", lambda r: m_.cbrt(r.x), lambda x: math.copysign(abs(x) ** (1 / 3), x), "x", domain=finite),
    fn("pow", lambda r: m_.pow(r.y, r.k), lambda y, k: float(y) ** k, "y", "k", domain=lambda y, k: tame(y) and (y == 0 and k >= 0 or abs(y) > 1e-6)),
    fn("pow_int", lambda r: m_.pow(r.b, 2), lambda b: float(b * b), "b"),
    fn("exp", lambda r: m_.exp(r.y), math.exp, "y", domain=tame),
    fn("sin", lambda r: m_.sin(r.x), math.sin, "x", domain=finite),
    fn("cos", lambda r: m_.cos(r.x), math.cos, "x", domain=finite),
    fn("tan", lambda r: m_.tan(r.y), math.tan, "y", domain=finite),
    fn("cot", lambda r: m_.cot(r.y), lambda y: 1 / math.tan(y), "y", domain=lambda y: finite(y) and y != 0),
    fn("asin", lambda r: m_.asin(r.y), math.asin, "y", domain=lambda y: finite(y) and abs(y) <= 1),
    fn("acos", lambda r: m_.acos(r.y), math.acos, "y", domain=lambda y: finite(y) and abs(y) <= 1),
    fn("atan", lambda r: m_.atan(r.x), math.atan, "x"),
    fn("acot", lambda r: m_.acot(r.x), lambda x: math.pi / 2 - math.atan(x), "x"),
    fn("sinh", lambda r: m_.sinh(r.y), math.sinh, "y", domain=tame),
    fn("cosh", lambda r: m_.cosh(r.y), math.cosh, "y", domain=tame),
    fn("tanh", lambda r: m_.tanh(r.x), math.tanh, "x", domain=finite),
    fn("coth", lambda r: m_.coth(r.y), lambda y: 1 / math.tanh(y), "y", domain=lambda y: finite(y) and y != 0),
    fn("asinh", lambda r: m_.asinh(r.x), math.asinh, "x", domain=finite),
    fn("acosh", lambda r: m_.acosh(r.x), math.acosh, "x", domain=lambda x: finite(x) and x >= 1),
    fn("atanh", lambda r: m_.atanh(r.y), math.atanh, "y", domain=lambda y: finite(y) and abs(y) < 1),
    fn("acoth", lambda r: m_.acoth(r.x), lambda x: math.atanh(1 / x), "x", domain=lambda x: finite(x) and abs(x) > 1),
    fn("log_is_natural", lambda r: m_.log(r.x), math.log, "x", domain=lambda x: finite(x) and x > 0),
    fn("ln", lambda r: m_.ln(r.x), math.log, "x", domain=lambda x: finite(x) and x > 0),
    fn("log10", lambda r: m_.log10(r.x), math.log10, "x", domain=lambda x: finite(x) and x > 0),
    fn("log2", lambda r: m_.log2(r.x), math.log2, "x", domain=lambda x: finite(x) and x > 0),
    fn("degrees", lambda r: m_.degrees(r.x), math.degrees, "x", domain=finite),
    fn("radians", lambda r: m_.radians(r.x), math.radians, "x", domain=finite),
    fn("sign", lambda r: m_.sign(r.x), lambda x: (x > 0) - (x < 0), "x", domain=lambda x: not math.isnan(x)),
    fn("sign_int", lambda r: m_.sign(r.a), lambda a: (a > 0) - (a < 0), "a"),
    fn("factorial", lambda r: m_.factorial(r.k), math.factorial, "k", domain=lambda k: k >= 0),
    fn("gamma", lambda r: m_.gamma(r.y), math.gamma, "y", domain=lambda y: tame(y) and y > 0),
    fn("lgamma", lambda r: m_.lgamma(r.x), math.lgamma, "x", domain=lambda x: finite(x) and 0 < x < 1e300),
    fn("isnan", lambda r: m_.isnan(r.x), math.isnan, "x"),
    fn("isinf", lambda r: m_.isinf(r.x), math.isinf, "x"),
    # SQL rounds a DOUBLE's halves away from zero (Python's round goes to the even neighbour).
    fn("round", lambda r: m_.round(r.y, r.k), half_away, "y", "k", domain=lambda y, k: finite(y) and 0 <= k <= 7),
    fn("round_decimal", lambda r: m_.round(r.amt, 2),
       lambda v: v.quantize(decimal.Decimal("0.01"), rounding=decimal.ROUND_HALF_UP), "amt"),
    # The remainder takes the sign of the dividend, as SQL's % does.
    fn("modulo_int", lambda r: m_.modulo(r.a, r.b), sql_remainder, "a", "b", domain=lambda a, b: b != 0),
    fn("modulo_float", lambda r: m_.modulo(r.x, r.y), sql_remainder, "x", "y", domain=lambda x, y: finite(x, y) and y != 0),
    ("least", lambda r: m_.least(r.a, r.b, 0), lambda row: sql_least(row["a"], row["b"], 0), lambda row: True),
    ("greatest", lambda r: m_.greatest(r.a, r.b), lambda row: sql_greatest(row["a"], row["b"]), lambda row: True),
    ("minimum", lambda r: m_.minimum(r.a, r.b), lambda row: sql_least(row["a"], row["b"]), lambda row: True),
    ("maximum", lambda r: m_.maximum(r.a, r.b), lambda row: sql_greatest(row["a"], row["b"]), lambda row: True),
    ("coalesce", lambda r: m_.coalesce(r.a, r.b, -99),
     lambda row: next(v for v in (row["a"], row["b"], -99) if v is not None), lambda row: True),
    ("clip", lambda r: m_.clip(r.a, r.b, 10), lambda row: clip(row["a"], row["b"], 10), lambda row: True),
    ("clip_float", lambda r: m_.clip(r.y, -0.5, 0.5), lambda row: clip(row["y"], -0.5, 0.5),
     lambda row: row["y"] is None or not math.isnan(row["y"])),
    fn("isclose", lambda r: m_.isclose(r.y, 0.5, 0.25), lambda y: abs(y - 0.5) <= 0.25, "y", domain=finite),
    fn("haversine", lambda r: m_.haversine(r.y * 80, r.b, 38.72, -9.14), lambda y, b: haversine(y * 80, b, 38.72, -9.14),
       "y", "b", domain=lambda y, b: finite(y)),
    fn("bitwise_and", lambda r: m_.bitwise_and(r.a, r.b), lambda a, b: a & b, "a", "b"),
    fn("bitwise_or", lambda r: m_.bitwise_or(r.a, r.b), lambda a, b: a | b, "a", "b"),
    fn("bitwise_xor", lambda r: m_.bitwise_xor(r.a, r.b), lambda a, b: a ^ b, "a", "b"),
    fn("bitwise_not", lambda r: m_.bitwise_not(r.a), lambda a: ~a, "a"),
    fn("shift_left", lambda r: m_.bitwise_shift_left(r.a, r.k), lambda a, k: a << k, "a", "k",
       domain=lambda a, k: a >= 0 and 0 <= k < 63 and a << k <= BIG),
    fn("shift_right", lambda r: m_.bitwise_shift_right(r.a, r.k), lambda a, k: a >> k, "a", "k", domain=lambda a, k: 0 <= k < 64),
]

OPERATORS = [
    fn("add_int", lambda r: r.a + r.b, lambda a, b: a + b, "a", "b", domain=lambda a, b: in_bigint(a + b)),
    fn("sub_int", lambda r: r.a - r.b, lambda a, b: a - b, "a", "b", domain=lambda a, b: in_bigint(a - b)),
    fn("mul_int", lambda r: r.a * r.b, lambda a, b: a * b, "a", "b", domain=lambda a, b: in_bigint(a * b)),
    # Division is true division, also of two integers.
    fn("div_int", lambda r: r.a / r.b, lambda a, b: a / b, "a", "b", domain=lambda a, b: b != 0),
    fn("div_int_by_constant", lambda r: r.a / 2, lambda a: a / 2, "a"),
    fn("reflected_sub", lambda r: 10 - r.b, lambda b: 10 - b, "b", domain=lambda b: in_bigint(10 - b)),
    fn("reflected_div", lambda r: 1 / r.y, lambda y: 1 / y, "y", domain=lambda y: finite(y) and y != 0),
    fn("add_float", lambda r: r.x + r.y, lambda x, y: x + y, "x", "y", domain=lambda x, y: finite(x, y)),
    fn("mul_mixed", lambda r: r.x * r.b, lambda x, b: x * b, "x", "b", domain=lambda x, b: finite(x)),
    fn("div_float", lambda r: r.x / r.y, lambda x, y: x / y, "x", "y", domain=lambda x, y: finite(x, y) and y != 0),
    fn("decimal_times_int", lambda r: r.amt * r.b, lambda v, b: v * b, "amt", "b"),
    fn("decimal_plus_decimal", lambda r: r.amt + r.amt, lambda v: v + v, "amt"),
    fn("date_minus_date", lambda r: r.d - r.d2, lambda d, e: (d - e).days, "d", "d2"),
    fn("date_plus_days", lambda r: r.d + dt.days(r.b), lambda d, b: stamp(d) + _dt.timedelta(days=b), "d", "b",
       domain=lambda d, b: abs(b) < 10**5),
    fn("date_plus_months", lambda r: r.d + dt.months(r.k), lambda d, k: add_months(d, k), "d", "k"),
    fn("date_plus_years", lambda r: r.d + dt.years(r.k), lambda d, k: add_months(d, 12 * k), "d", "k"),
    fn("date_plus_weeks", lambda r: r.d + dt.weeks(r.k), lambda d, k: stamp(d) + _dt.timedelta(weeks=k), "d", "k"),
    fn("stamp_plus_hours", lambda r: r.ts + dt.hours(r.b), lambda t, b: t + _dt.timedelta(hours=b), "ts", "b",
       domain=lambda t, b: abs(b) < 10**6),
    fn("stamp_minus_seconds", lambda r: r.ts - dt.seconds(r.k), lambda t, k: t - _dt.timedelta(seconds=k), "ts", "k"),
    fn("stamp_plus_minutes", lambda r: r.ts + dt.minutes(r.k), lambda t, k: t + _dt.timedelta(minutes=k), "ts", "k"),
]

DATES_AND_TIMES = [
    fn("year", lambda r: dt.year(r.d), lambda d: d.year, "d"),
    fn("month", lambda r: dt.month(r.ts), lambda t: t.month, "ts"),
    fn("day", lambda r: dt.day(r.d), lambda d: d.day, "d"),
    fn("day_of_stamp", lambda r: dt.day(r.ts), lambda t: t.day, "ts"),
    fn("date_trunc_month", lambda r: dt.date_trunc("month", r.d), lambda d: _dt.datetime(d.year, d.month, 1), "d"),
    fn("date_trunc_year", lambda r: dt.date_trunc("year", r.ts), lambda t: _dt.datetime(t.year, 1, 1), "ts"),
    fn("date_trunc_day", lambda r: dt.date_trunc("day", r.ts), lambda t: _dt.datetime(t.year, t.month, t.day), "ts"),
    # date_diff counts the boundaries of its unit crossed between the two.
    fn("date_diff_day", lambda r: dt.date_diff("day", r.d, r.d2), lambda d, e: date_diff("day", d, e), "d", "d2"),
    fn("date_diff_month", lambda r: dt.date_diff("month", r.d, r.d2), lambda d, e: date_diff("month", d, e), "d", "d2"),
    fn("date_diff_year", lambda r: dt.date_diff("year", r.d, r.d2), lambda d, e: date_diff("year", d, e), "d", "d2"),
    fn("epoch", lambda r: dt.epoch(r.ts), epoch, "ts"),
    fn("epoch_of_date", lambda r: dt.epoch(r.d), epoch, "d"),
    fn("strftime", lambda r: dt.strftime(r.ts, "%Y-%m-%d %H:%M:%S %j"), lambda t: t.strftime("%Y-%m-%d %H:%M:%S %j"), "ts",
       domain=lambda t: t.year >= 1000),
    fn("strptime", lambda r: dt.strptime(dt.strftime(r.d, "%d/%m/%Y"), "%d/%m/%Y"), stamp, "d", domain=lambda d: d.year >= 1000),
]

STRINGS_ = [
    fn("length", lambda r: s.length(r.s), len, "s"),
    fn("lower", lambda r: s.lower(r.s), str.lower, "s"),
    fn("upper", lambda r: s.upper(r.s), str.upper, "s"),
    # White space is what Python's str.isspace calls so: tabs, line breaks, no-break spaces too.
    fn("strip", lambda r: s.strip(r.s), str.strip, "s"),
    fn("trim", lambda r: s.trim(r.s), str.strip, "s"),
    fn("ltrim", lambda r: s.ltrim(r.s), str.lstrip, "s"),
    fn("rtrim", lambda r: s.rtrim(r.s), str.rstrip, "s"),
    fn("trim_characters", lambda r: s.trim(r.s, " a日"), lambda v: v.strip(" a日"), "s"),
    fn("ltrim_characters", lambda r: s.ltrim(r.s, "\t,"), lambda v: v.lstrip("\t,"), "s"),
    fn("rtrim_characters", lambda r: s.rtrim(r.s, "🦆c"), lambda v: v.rstrip("🦆c"), "s"),
    # concat skips a NULL, as DuckDB's concat does.
    ("concat", lambda r: s.concat(r.s, r.t), lambda row: (row["s"] or "") + (row["t"] or ""), lambda row: True),
    fn("replace", lambda r: s.replace(r.s, r.t, "<>"), lambda v, t: v.replace(t, "<>"), "s", "t", domain=lambda v, t: t != ""),
    fn("like", lambda r: s.like(r.s, r.t), like, "s", "t"),
    fn("like_constant", lambda r: s.like(r.s, "%a_"), lambda v: like(v, "%a_"), "s"),
    fn("ilike", lambda r: s.ilike(r.s, "%A%"), lambda v: like(v, "%A%", re.I), "s"),
    fn("glob", lambda r: s.glob(r.s, "*b?"), lambda v: glob(v, "*b?"), "s"),
    fn("startswith", lambda r: s.startswith(r.s, r.t), str.startswith, "s", "t"),
    fn("endswith", lambda r: s.endswith(r.s, r.t), str.endswith, "s", "t"),
    fn("contains", lambda r: s.contains(r.s, r.t), lambda v, t: t in v, "s", "t"),
    fn("split_part", lambda r: s.split_part(r.s, ",", r.k), lambda v, k: split_part(v, ",", k), "s", "k"),
    fn("substring", lambda r: s.substring(r.s, r.k, 2), lambda v, k: substring(v, k, 2), "s", "k", domain=lambda v, k: k >= 0),
    fn("substring_to_end", lambda r: s.substring(r.s, r.k), substring, "s", "k", domain=lambda v, k: k >= 0),
    fn("levenshtein", lambda r: s.levenshtein(r.s, r.t), levenshtein, "s", "t"),
    fn("split", lambda r: s.split(r.s, ","), lambda v: v.split(","), "s"),
    fn("regex_match", lambda r: s.regex_match(r.s, "[a-c]+,"), lambda v: re.search("[a-c]+,", v) is not None, "s"),
    fn("instr", lambda r: s.instr(r.s, r.t), lambda v, t: v.find(t) + 1, "s", "t"),
    # left and right take a negative count as Python's slices do: all but that many.
    fn("left", lambda r: s.left(r.s, r.k), lambda v, k: v[:k], "s", "k"),
    fn("right", lambda r: s.right(r.s, r.k), right, "s", "k"),
    fn("lpad", lambda r: s.lpad(r.s, r.k, "*-"), lambda v, k: pad(v, k, "*-", True), "s", "k", domain=lambda v, k: k >= 0),
    fn("rpad", lambda r: s.rpad(r.s, r.k), lambda v, k: pad(v, k, " ", False), "s", "k", domain=lambda v, k: k >= 0),
    fn("md5", lambda r: s.md5(r.s), lambda v: hashlib.md5(v.encode()).hexdigest(), "s"),
    fn("sha256", lambda r: s.sha256(r.s), lambda v: hashlib.sha256(v.encode()).hexdigest(), "s"),
    fn("reverse", lambda r: s.reverse(r.s), lambda v: v[::-1], "s"),
    fn("repeat", lambda r: s.repeat(r.s, r.k), lambda v, k: v * k, "s", "k"),
    # The code of an empty text is 0, as in SQL.
    fn("ascii", lambda r: s.ascii(r.s), lambda v: ord(v[0]) if v else 0, "s"),
    fn("chr", lambda r: s.chr(r.a), chr, "a", domain=lambda a: 0 < a < 0x110000 and not 0xD800 <= a < 0xE000),
]

def parse_integer(text, bits):
    """Python's int() of the text (ASCII digits), NULL where it fails or leaves the range."""
    if not re.fullmatch(r"[ \t\n\r\f]*[+-]?[0-9](_?[0-9])*[ \t\n\r\f]*", text):
        return None
    value = int(text)
    return value if -(2 ** (bits - 1)) <= value < 2 ** (bits - 1) else None


def parse_float(text):
    """Python's float() of the text, white space around it ASCII's only (as DuckDB reads it)."""
    if text.strip(" \t\n\r\f\v") != text.strip():
        return None
    try:
        return float(text)
    except ValueError:
        return None


CONVERSIONS = [
    # parse_int64 and parse_int128 read an integer's text only, as Python's int() does.
    fn("parse_int64", lambda r: num.parse_int64(r.s), lambda v: parse_integer(v, 64), "s"),
    fn("parse_int128", lambda r: num.parse_int128(r.s), lambda v: parse_integer(v, 128), "s"),
    fn("parse_float", lambda r: num.parse_float(r.s), parse_float, "s"),
    fn("float", lambda r: num.float(r.a), float, "a"),
    fn("cast_to_text", lambda r: num.cast(r.a, "VARCHAR"), str, "a"),
    fn("try_cast_text_to_date", lambda r: num.try_cast(num.cast(r.d, "VARCHAR"), "DATE"), lambda d: d, "d"),
    # A DOUBLE becomes a DECIMAL as its shortest text does (2.675 gives 2.68), unlike round of
    # the DOUBLE itself, which rounds the value the DOUBLE holds (2.675 gives 2.67).
    fn("decimal", lambda r: num.decimal(r.y, 10, 2),
       lambda y: decimal.Decimal(repr(y)).quantize(decimal.Decimal("0.01"), rounding=decimal.ROUND_HALF_UP), "y", domain=tame),
    ("default_value", lambda r: r.a | 0, lambda row: 0 if row["a"] is None else row["a"], lambda row: True),
    ("default_text", lambda r: r.s | "none", lambda row: "none" if row["s"] is None else row["s"], lambda row: True),
]

# Patterns without \s, \w or \d, where RE2 (ASCII) and Python's re (Unicode) part; RE2's $ is
# the end of the text only (Python's \Z), never before a last line break.
PATTERN = "[a-c]+|,|日"

REGEX = [
    fn("match", lambda r: rx.match(r.s, PATTERN), lambda v: re.match(PATTERN, v) is not None, "s"),
    fn("search", lambda r: rx.search(r.s, "b,?"), lambda v: re.search("b,?", v) is not None, "s"),
    fn("fullmatch", lambda r: rx.fullmatch(r.s, "[^,]*"), lambda v: re.fullmatch("[^,]*", v) is not None, "s"),
    fn("findall", lambda r: rx.findall(r.s, PATTERN), lambda v: re.findall(PATTERN, v), "s"),
    fn("sub", lambda r: rx.sub(r.s, PATTERN, "<>"), lambda v: re.sub(PATTERN, "<>", v), "s"),
    fn("regexp_extract_group", lambda r: rx.regexp_extract(r.s, "([a-c])(,|$)", 1),
       lambda v: (lambda found: found.group(1) if found else "")(re.search(r"([a-c])(,|\Z)", v)), "s"),
    fn("regexp_split_to_array", lambda r: rx.regexp_split_to_array(r.s, ",+"), lambda v: re.split(",+", v), "s"),
    fn("soundex", lambda r: s.soundex(r.s), soundex, "s"),
    ("join", lambda r: s.join([r.s, r.t, "z"], "-"),
     lambda row: "-".join(v for v in (row["s"], row["t"], "z") if v is not None), lambda row: True),
]

FUNCTIONS = MATH + OPERATORS + DATES_AND_TIMES + STRINGS_ + CONVERSIONS + REGEX


def _close(got, want):
    if want is None or got is None:
        return got is None and want is None
    if isinstance(want, bool) or isinstance(got, bool):
        return bool(got) == want and isinstance(got, bool) == isinstance(want, bool)
    if isinstance(want, float) or isinstance(got, float):
        got, want = float(got), float(want)
        if math.isnan(want) or math.isnan(got):
            return math.isnan(want) and math.isnan(got)
        if math.isinf(want) or math.isinf(got):
            return got == want
        return math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-12)
    if isinstance(want, _dt.date) or isinstance(got, _dt.date):
        return stamp(got) == stamp(want)
    return got == want


def _ids(rows, keep):
    return [row["id"] for row in rows if keep(row)]


def _answers(model, Val, build, ids):
    r = Val.ref()
    query = model.where(r.id.isin(ids)).select(r.id.alias("id"), build(r).alias("v"))
    return dict(model.con.execute(query.to_sql()).fetchall())


@pytest.mark.parametrize("name, build, oracle, domain", [pytest.param(*f, id=f[0]) for f in FUNCTIONS])
def test_function_gives_the_oracles_value_on_random_rows(world, name, build, oracle, domain):
    model, Val, rows = world
    ids = _ids(rows, domain)
    got = _answers(model, Val, build, ids)
    assert sorted(got) == sorted(ids)
    wrong = [(row, got[row["id"]], oracle(row)) for row in rows if row["id"] in got
             and not _close(got[row["id"]], oracle(row))]
    assert not wrong, f"{name}: {len(wrong)} wrong rows, the first: {wrong[0]}"


def _frame_cell(value):
    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value)):
        return None
    return value.item() if hasattr(value, "item") else value


# The frame road (`to_df`) gives the same values as the statement's text, for a few kinds.
FRAME_ROWS = ["abs_int", "round", "modulo_int", "div_int", "clip", "strip", "substring", "date_plus_months", "concat"]


@pytest.mark.parametrize("name", FRAME_ROWS)
def test_the_frame_road_gives_the_same_values(world, name):
    model, Val, rows = world
    _, build, oracle, domain = next(f for f in FUNCTIONS if f[0] == name)
    r = Val.ref()
    ids = _ids(rows, domain)
    frame = model.where(r.id.isin(ids)).select(r.id.alias("id"), build(r).alias("v")).to_df()
    by_id = {row["id"]: row for row in rows}
    for key, value in zip(frame["id"], frame["v"]):
        want = oracle(by_id[int(key)])
        assert _close(_frame_cell(value), None if isinstance(want, float) and math.isnan(want) else want), (name, key)


# Truth-valued functions and comparisons as filters: the rows kept are those where the oracle holds.
import operator as _op  # noqa: E402

CONDITIONS = [
    fn("gt_int", lambda r: r.a > r.b, _op.gt, "a", "b"),
    fn("le_mixed", lambda r: r.a <= r.x, lambda a, x: nan_total_compare(_op.le, float(a), x), "a", "x"),
    # NaN is the largest DOUBLE and equal to itself, as DuckDB orders them.
    fn("eq_float", lambda r: r.x == r.y, lambda x, y: nan_total_compare(_op.eq, x, y), "x", "y"),
    fn("ne_float", lambda r: r.x != 0.5, lambda x: nan_total_compare(_op.ne, x, 0.5), "x"),
    fn("lt_text", lambda r: r.s < r.t, _op.lt, "s", "t"),
    fn("eq_text", lambda r: r.s == "", lambda v: v == "", "s"),
    fn("ge_date", lambda r: r.d >= r.d2, _op.ge, "d", "d2"),
    fn("lt_stamp_literal", lambda r: r.ts < dt.datetime(2000, 1, 1), lambda t: t < _dt.datetime(2000, 1, 1), "ts"),
    # A timestamp text with a zone offset is that instant (the stored timestamps are UTC's).
    fn("gt_stamp_with_offset", lambda r: r.ts > dt.datetime(2000, 1, 1, 5, 30, tz="+05:30"),
       lambda t: t > _dt.datetime(2000, 1, 1), "ts"),
    fn("le_stamp_with_negative_offset", lambda r: r.ts <= dt.datetime(1969, 12, 31, 15, 59, 58, tz="-08:00"),
       lambda t: t <= _dt.datetime(1969, 12, 31, 23, 59, 58), "ts"),
    fn("date_lt_stamp_with_offset", lambda r: r.d < dt.datetime(2000, 2, 29, 1, tz="+02:00"),
       lambda d: stamp(d) < _dt.datetime(2000, 2, 28, 23), "d"),
    fn("offset_text_beside_a_text", lambda r: r.s == dt.datetime(2024, 1, 5, 9, 3, 7, tz="+05:30"),
       lambda v: v == "2024-01-05T09:03:07+05:30", "s"),
    fn("decimal_gt_float", lambda r: r.amt > r.y, lambda v, y: nan_total_compare(_op.gt, float(v), y), "amt", "y"),
    fn("function_in_comparison", lambda r: s.length(r.s) >= 2, lambda v: len(v) >= 2, "s"),
    fn("modulo_in_comparison", lambda r: m_.modulo(r.a, 2) == -1, lambda a: sql_remainder(a, 2) == -1, "a"),
    fn("isnan_filter", lambda r: m_.isnan(r.x), math.isnan, "x"),
    fn("contains_filter", lambda r: s.contains(r.s, "a"), lambda v: "a" in v, "s"),
    fn("like_filter", lambda r: s.like(r.s, "%,%"), lambda v: like(v, "%,%"), "s"),
    fn("startswith_or_endswith", lambda r: s.startswith(r.s, "a") | s.endswith(r.s, "c"),
       lambda v: v.startswith("a") or v.endswith("c"), "s"),
    fn("isclose_filter", lambda r: m_.isclose(r.y, 0, 0.5), lambda y: abs(y) <= 0.5, "y", domain=finite),
    ("missing_value", lambda r: r.s == None, lambda row: row["s"] is None, lambda row: True),  # noqa: E711
    ("present_value", lambda r: r.s != None, lambda row: row["s"] is not None, lambda row: True),  # noqa: E711
]


@pytest.mark.parametrize("name, build, oracle, domain", [pytest.param(*f, id=f[0]) for f in CONDITIONS])
def test_condition_keeps_the_rows_where_the_oracle_holds(world, name, build, oracle, domain):
    model, Val, rows = world
    r = Val.ref()
    ids = _ids(rows, domain)
    query = model.where(r.id.isin(ids), build(r)).select(r.id.alias("id"))
    got = sorted(v for (v,) in model.con.execute(query.to_sql()).fetchall())
    assert got == sorted(row["id"] for row in rows if row["id"] in ids and oracle(row))


# Values of functions through aggregates: (id, aggregate over the reference r, Python over the values).
AGGREGATES = [
    ("sum_of_abs", lambda r: agg.sum(m_.abs(r.b)), lambda rows: sum(abs(v["b"]) for v in rows if v["b"] is not None and abs(v["b"]) < 2**40)),
    ("count_of_lengths", lambda r: agg.count(s.length(r.s)), lambda rows: sum(v["s"] is not None for v in rows)),
    ("max_of_length", lambda r: agg.max(s.length(s.strip(r.t))),
     lambda rows: max((len(v["t"].strip()) for v in rows if v["t"] is not None), default=None)),
    ("min_of_year", lambda r: agg.min(dt.year(r.d)), lambda rows: min((v["d"].year for v in rows if v["d"]), default=None)),
]


@pytest.mark.parametrize("build, oracle", [pytest.param(b, o, id=k) for k, b, o in AGGREGATES])
def test_aggregate_of_a_function_gives_pythons_value(world, build, oracle):
    model, Val, rows = world
    r = Val.ref()
    kept = [row for row in rows if row["b"] is None or abs(row["b"]) < 2**40]
    query = model.where(r.id.isin([row["id"] for row in kept])).select(build(r).alias("v"))
    assert model.con.execute(query.to_sql()).fetchone()[0] == oracle(kept)


# Shrunk cases of faults the random rows found, each on one row of its own values:
# (id, values of the row, expression over the reference r, the value it must give).
REGRESSIONS = [
    # trim, ltrim, rtrim and strip without characters removed the plain space only.
    ("strip_tab_and_line_break", {"s": "\t x \n"}, lambda r: s.strip(r.s), "x"),
    ("trim_unicode_spaces", {"s": "\u00a0x y\u3000\u2028"}, lambda r: s.trim(r.s), "x y"),
    ("ltrim_line_break", {"s": "\n\r x "}, lambda r: s.ltrim(r.s), "x "),
    ("rtrim_next_line_and_separators", {"s": " x\x85\x1c"}, lambda r: s.rtrim(r.s), " x"),
    ("trim_only_white_space", {"s": "\t\n\v\f"}, lambda r: s.trim(r.s), ""),
    ("trim_characters_stay_a_set", {"s": "\tab\t"}, lambda r: s.trim(r.s, "a"), "\tab\t"),
    # clip of a missing value gave a bound, since least and greatest skip NULLs.
    ("clip_missing_value", {"a": None}, lambda r: m_.clip(r.a, 0, 10), None),
    ("clip_missing_float", {"x": None}, lambda r: m_.clip(r.x, -0.5, 0.5), None),
    ("clip_missing_lower_bound", {"a": 5, "b": None}, lambda r: m_.clip(r.a, r.b, 3), 3),
    ("clip_missing_upper_bound", {"a": -1, "b": None}, lambda r: m_.clip(r.a, 0, r.b), 0),
    # A lambda's trim removes the same white space.
    ("trim_in_a_lambda", {"s": "\tx,\u00a0y\n"}, lambda r: lst.list_transform(s.split(r.s, ","), "v -> trim(v)"), ["x", "y"]),
    # An integer argument given as an integer keeps its value.
    ("round_to_a_column_precision", {"x": 2.675, "k": 1}, lambda r: m_.round(r.x, r.k), 2.7),
    ("round_decimal_to_a_constant", {"amt": "-1.005"}, lambda r: m_.round(r.amt, 2), decimal.Decimal("-1.01")),
    ("chr_of_a_sum", {"a": 64}, lambda r: s.chr(r.a + 1), "A"),
    # parse_int64 and parse_int128 read '1.5' as 2, '1e5' as 100000 and '0x1F' as 31.
    ("parse_int64_of_a_fraction", {"s": "1.5"}, lambda r: num.parse_int64(r.s), None),
    ("parse_int64_of_an_exponent", {"s": "1e5"}, lambda r: num.parse_int64(r.s), None),
    ("parse_int64_of_hex", {"s": "0x1F"}, lambda r: num.parse_int64(r.s), None),
    ("parse_int128_of_a_fraction", {"s": "-2.5"}, lambda r: num.parse_int128(r.s), None),
    ("parse_int64_around_white_space", {"s": "\t-12 "}, lambda r: num.parse_int64(r.s), -12),
    ("parse_int64_with_underscores", {"s": "1_000"}, lambda r: num.parse_int64(r.s), 1000),
    ("parse_int64_past_its_range", {"s": "9223372036854775808"}, lambda r: num.parse_int64(r.s), None),
    ("parse_int128_past_int64", {"s": "9223372036854775808"}, lambda r: num.parse_int128(r.s), 2**63),
    # A zone offset in a timestamp text was dropped: 03:33 UTC is 09:03 at +05:30, after 09:00 there.
    ("stamp_after_a_zoned_text", {"ts": _dt.datetime(2024, 1, 5, 3, 33, 7)},
     lambda r: r.ts > dt.datetime(2024, 1, 5, 9, 0, 0, tz="+05:30"), True),
    ("zoned_text_before_a_stamp", {"ts": _dt.datetime(2024, 1, 5, 3, 29)},
     lambda r: dt.datetime(2024, 1, 5, 9, 0, 0, tz="+05:30") < r.ts, False),
    ("stamp_equal_to_a_zoned_text", {"ts": _dt.datetime(2024, 1, 5, 17, 0)},
     lambda r: r.ts == dt.datetime(2024, 1, 5, 9, 0, 0, tz="-08:00"), True),
]


@pytest.fixture(scope="module")
def regression_world():
    model = Model("std_fuzz_regressions")
    Val = model.Concept("Val", identify_by={"id": Integer})
    for name, kind, _ in COLUMNS:
        model.Property(f"{Val} has {kind:{name}}")
    for number, (_, values, _, _) in enumerate(REGRESSIONS + REFUSED_ARGUMENTS):
        names = ["id", *values]
        model.con.execute(f"INSERT INTO val ({', '.join(names)}) VALUES ({', '.join('?' for _ in names)})",
                          [number, *values.values()])
    yield model, Val
    model.close()


@pytest.mark.parametrize("number, build, want", [
    pytest.param(number, build, want, id=name) for number, (name, _, build, want) in enumerate(REGRESSIONS)])
def test_regression_case_gives_its_value(regression_world, number, build, want):
    model, Val = regression_world
    assert _answers(model, Val, build, [number]) == {number: want}


# An argument the database takes as INTEGER only was cast, so 2.5 became 3 (factorial(2.5) gave
# 6): a value of another type is refused, naming the function, the argument and its type.
REFUSED_ARGUMENTS = [
    ("factorial_of_a_float", {"x": 2.5}, lambda r: m_.factorial(r.x), "factorial takes an integer as its argument 1, not a DOUBLE"),
    ("factorial_of_a_text", {"s": "5"}, lambda r: m_.factorial(r.s), "factorial takes an integer as its argument 1, not a VARCHAR"),
    ("round_to_a_float_precision", {"x": 2.5, "y": 1.5}, lambda r: m_.round(r.x, r.y), "round takes an integer as its argument 2"),
    ("chr_of_a_decimal", {"amt": "65.000"}, lambda r: s.chr(r.amt), "chr takes an integer as its argument 1, not a DECIMAL(12,3)"),
    ("lpad_to_a_float_width", {"s": "a", "x": 3.0}, lambda r: s.lpad(r.s, r.x), "lpad takes an integer as its argument 2, not a DOUBLE"),
]


@pytest.mark.parametrize("number, build, message", [
    pytest.param(len(REGRESSIONS) + number, build, message, id=name)
    for number, (name, _, build, message) in enumerate(REFUSED_ARGUMENTS)])
def test_an_argument_of_the_wrong_type_is_refused_naming_the_function(regression_world, number, build, message):
    model, Val = regression_world
    r = Val.ref()
    with pytest.raises(Exception) as caught:
        model.where(r.id == number).select(build(r).alias("v")).to_df()
    assert message in str(caught.value)


# A call whose argument types the database's function does not take: the refusal names the
# library's function (DuckDB's names its own, `string_split` for `split`) and what it takes.
WRONG_TYPES = [
    ("split_of_an_integer", lambda r: s.split(r.a, ","), ["the library's `split`", "string_split(string VARCHAR"]),
    ("days_of_a_text", lambda r: dt.days(r.s), ["the library's `days`", "to_days(\"integer\" BIGINT)"]),
    ("strip_of_an_integer", lambda r: s.strip(r.a), ["the library's `strip`", "\"trim\"(string VARCHAR"]),
    ("log_of_a_text", lambda r: m_.log(r.s), ["the library's `log`", "ln(x DOUBLE)"]),
    ("startswith_of_a_date", lambda r: s.startswith(r.d, "2"), ["the library's `startswith`", "starts_with(string VARCHAR"]),
    ("sqrt_of_a_text", lambda r: m_.sqrt(r.s), ["'sqrt(VARCHAR)'", "sqrt(x DOUBLE)"]),
]


@pytest.mark.parametrize("build, parts", [pytest.param(b, p, id=k) for k, b, p in WRONG_TYPES])
def test_a_call_of_wrong_argument_types_is_refused_naming_the_library_function(regression_world, build, parts):
    model, Val = regression_world
    r = Val.ref()
    with pytest.raises(Exception) as caught:
        model.select(build(r).alias("v")).to_df()
    for part in parts:
        assert part in str(caught.value)


def _median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def _stddev_samp(values):
    if len(values) < 2:
        return None
    mean = sum(values) / len(values)
    return math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))


def _product(values):
    out = 1.0
    for v in values:
        out *= v
    return out


# Aggregates per group of k, over the present values of one column (an empty group of values gives
# NULL, a count 0): (id, aggregate over r, column, Python over the values, rows kept).
GROUPED = [
    ("sum", lambda r: agg.sum(r.b), "b", lambda vs: sum(vs) if vs else None, lambda row: row["b"] is None or abs(row["b"]) < 2**40),
    ("avg", lambda r: agg.avg(r.y), "y", lambda vs: sum(vs) / len(vs) if vs else None, lambda row: row["y"] is None or tame(row["y"])),
    ("min_text", lambda r: agg.min(r.s), "s", lambda vs: min(vs) if vs else None, lambda row: True),
    ("max_date", lambda r: agg.max(r.d), "d", lambda vs: max(vs) if vs else None, lambda row: True),
    ("count", lambda r: agg.count(r.s), "s", len, lambda row: True),
    ("median", lambda r: agg.median(r.y), "y", lambda vs: _median(vs) if vs else None, lambda row: row["y"] is None or tame(row["y"])),
    ("stddev_samp", lambda r: agg.stddev_samp(r.y), "y", _stddev_samp, lambda row: row["y"] is None or tame(row["y"])),
    ("product", lambda r: agg.product(r.y), "y", lambda vs: _product(vs) if vs else None, lambda row: row["y"] is None or tame(row["y"])),
    ("sum_of_a_function", lambda r: agg.sum(m_.modulo(r.a, 3)), "a", lambda vs: sum(sql_remainder(v, 3) for v in vs) if vs else None,
     lambda row: True),
]


@pytest.mark.parametrize("build, column, oracle, keep", [pytest.param(b, c, o, k, id=n) for n, b, c, o, k in GROUPED])
def test_aggregate_per_group_gives_pythons_value(world, build, column, oracle, keep):
    model, Val, rows = world
    r = Val.ref()
    kept = [row for row in rows if keep(row)]
    query = model.where(r.id.isin([row["id"] for row in kept])).select(r.k.alias("k"), build(r).alias("v"))
    got = dict(model.con.execute(query.to_sql()).fetchall())
    groups = {}
    for row in kept:
        groups.setdefault(row["k"], []).append(row[column])
    assert sorted(got, key=repr) == sorted(groups, key=repr)
    for key, values in groups.items():
        want = oracle([v for v in values if v is not None])
        assert _close(got[key], want), (key, got[key], want)
