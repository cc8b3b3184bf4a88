"""Every scalar function of the standard library, run end to end through a model query.

Each row builds an expression with the library's function over a small fixture of
three items and gives the plain SQL that a person would write for the same value;
the query's column must equal DuckDB's own answer to that SQL, row for row. Further
tables: conditions built from functions, arguments that must keep their places,
and calls the engine refuses.
"""

import datetime as _dt
import math as _math

import numpy as np
import pandas as pd
import pytest

from soundex_reference import soundex as _soundex
from morvik_duckdb import Date, DateTime, Float, Integer, Model, String, not_
from morvik_duckdb.dsl.expression import FunctionCallExpression
from morvik_duckdb.std import (
    bitstring_module as bits,
    blob_module as blob,
    datetime as dt,
    enum_module as enums,
    json_module as js,
    list_module as lst,
    map_module as mp,
    math as m_,
    numbers as num,
    regex as rx,
    strings as s,
    struct_module as st,
    system_module as sysm,
    union_module as un,
)

ROWS = [
    # id, name, x, n, d, ts, js, tag, code, bits
    (1, "Alice Smith", 2.5, 5, "2024-01-15", "2024-01-15 10:30:00", '{"a": 1, "b": [1, 2]}', "a,b,c", "42", "0101"),
    (2, "bob", -1.25, 12, "1996-01-03", "1996-01-03 00:00:05", "[1, 2, 3]", "x", "-7.25", "1100"),
    (3, "O'Neil", 0.5, 0, "2000-02-29", "2000-02-29 23:59:59", '"text"', "", "n/a", "0000"),
]


@pytest.fixture(scope="module")
def world():
    model = Model("std_functions")
    Item = model.Concept("Item", identify_by={"id": Integer})
    model.Property(f"{Item} has {String:name}")
    model.Property(f"{Item} has {Float:x}")
    model.Property(f"{Item} has {Integer:n}")
    model.Property(f"{Item} has {Date:d}")
    model.Property(f"{Item} has {DateTime:ts}")
    model.Property(f"{Item} has {String:js}")
    model.Property(f"{Item} has {String:tag}")
    model.Property(f"{Item} has {String:code}")
    model.Property(f"{Item} has {String:bits}")
    con = model.con
    for row in ROWS:
        con.execute(
            "INSERT INTO item (id, name, x, n, d, ts, js, tag, code, bits) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            list(row),
        )
    con.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    yield model, Item
    model.close()


def _cell(value):
    """One answer cell in a form that compares equal across the two roads."""
    if isinstance(value, np.ndarray):
        return [_cell(v) for v in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [_cell(v) for v in value]
    if isinstance(value, dict):
        return {k: _cell(v) for k, v in value.items()}
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()
    if value is None or value is pd.NaT:
        return None
    if isinstance(value, float):
        if _math.isnan(value):
            return None
        return round(value, 9)
    if isinstance(value, bytearray):
        return bytes(value)
    return value


def _answer(world, build, where=()):
    model, Item = world
    i = Item.ref()
    query = model.where(*where(i)) if where else model
    df = query.select(i.id.alias("id"), build(i).alias("v")).to_df()
    df = df.sort_values("id")
    return [(_cell(a), _cell(b)) for a, b in zip(df["id"], df["v"])]


def _expected(world, sql, where="TRUE"):
    model, _ = world
    df = model.con.execute(
        "SELECT id, " + sql + " AS v FROM item WHERE " + where + " ORDER BY id"
    ).df()
    return [(_cell(a), _cell(b)) for a, b in zip(df["id"], df["v"])]


D2025 = "CAST('2025-01-01' AS DATE)"
UUID = "123e4567-e89b-12d3-a456-426614174000"

# (test id, expression over the item reference i, hand-written SQL over the table item)
SCALARS = [
    # math
    ("clip", lambda i: m_.clip(i.x, 0, 1), "least(greatest(x, 0), 1)"),
    ("round", lambda i: m_.round(i.x, 1), "round(x, 1)"),
    ("floor", lambda i: m_.floor(i.x), "floor(x)"),
    ("ceil", lambda i: m_.ceil(i.x), "ceil(x)"),
    ("abs", lambda i: m_.abs(i.x), "abs(x)"),
    ("sqrt", lambda i: m_.sqrt(m_.abs(i.x)), "sqrt(abs(x))"),
    ("pow", lambda i: m_.pow(i.n, 2), "pow(n, 2)"),
    ("exp", lambda i: m_.exp(i.x), "exp(x)"),
    ("sin", lambda i: m_.sin(i.x), "sin(x)"),
    ("cos", lambda i: m_.cos(i.x), "cos(x)"),
    ("tan", lambda i: m_.tan(i.x), "tan(x)"),
    ("asin", lambda i: m_.asin(i.x / 10), "asin(x / 10)"),
    ("acos", lambda i: m_.acos(i.x / 10), "acos(x / 10)"),
    ("atan", lambda i: m_.atan(i.x), "atan(x)"),
    ("sinh", lambda i: m_.sinh(i.x), "sinh(x)"),
    ("cosh", lambda i: m_.cosh(i.x), "cosh(x)"),
    ("tanh", lambda i: m_.tanh(i.x), "tanh(x)"),
    ("factorial", lambda i: m_.factorial(i.n), "factorial(CAST(n AS INTEGER))"),
    ("round_to_a_column", lambda i: m_.round(i.x, i.n), "round(x, CAST(n AS INTEGER))"),
    ("isnan", lambda i: m_.isnan(i.x), "isnan(x)"),
    ("isinf", lambda i: m_.isinf(i.x), "isinf(x)"),
    ("log_is_natural", lambda i: m_.log(i.n + 1), "ln(n + 1)"),
    ("maximum", lambda i: m_.maximum(i.x, i.n), "greatest(x, n)"),
    ("minimum", lambda i: m_.minimum(i.x, i.n), "least(x, n)"),
    ("modulo", lambda i: m_.modulo(i.n, 5), "n % 5"),
    ("coalesce", lambda i: m_.coalesce(i.name, "z"), "coalesce(name, 'z')"),
    ("coalesce_compound", lambda i: m_.coalesce(i.x * i.n, 0), "coalesce(x * n, 0)"),
    (
        "haversine",
        lambda i: m_.haversine(38.72, -9.14, i.x, i.n),
        "2 * 6371 * asin(sqrt(pow(sin(radians(x - 38.72) / 2), 2) + cos(radians(38.72)) * cos(radians(x))"
        " * pow(sin(radians(n - (-9.14)) / 2), 2)))",
    ),
    ("isclose", lambda i: m_.isclose(i.x, 2.5, 0.01), "abs(x - 2.5) <= 0.01"),
    ("isclose_default_tolerance", lambda i: m_.isclose(i.x, 2.5), "abs(x - 2.5) <= 1e-09"),
    ("ln", lambda i: m_.ln(i.n + 1), "ln(n + 1)"),
    ("log10", lambda i: m_.log10(i.n + 1), "log10(n + 1)"),
    ("log2", lambda i: m_.log2(i.n + 1), "log2(n + 1)"),
    ("radians", lambda i: m_.radians(i.x), "radians(x)"),
    ("degrees", lambda i: m_.degrees(i.x), "degrees(x)"),
    ("pi", lambda i: m_.pi(), "pi()"),
    ("sign", lambda i: m_.sign(i.x), "sign(x)"),
    ("acosh", lambda i: m_.acosh(i.n + 1), "acosh(n + 1)"),
    ("asinh", lambda i: m_.asinh(i.x), "asinh(x)"),
    ("atanh", lambda i: m_.atanh(i.x / 10), "atanh(x / 10)"),
    ("cbrt", lambda i: m_.cbrt(i.x), "cbrt(x)"),
    ("cot", lambda i: m_.cot(i.x), "cot(x)"),
    ("acot", lambda i: m_.acot(i.x), "pi() / 2 - atan(x)"),
    ("coth", lambda i: m_.coth(i.x), "1 / tanh(x)"),
    ("acoth", lambda i: m_.acoth(i.n + 2), "atanh(1 / (n + 2))"),
    ("acoth_of_a_number", lambda i: m_.acoth(2), "atanh(0.5)"),
    ("gamma", lambda i: m_.gamma(i.x), "gamma(x)"),
    ("lgamma", lambda i: m_.lgamma(i.x), "lgamma(x)"),
    ("bitwise_and", lambda i: m_.bitwise_and(i.n, 6), "n & 6"),
    ("bitwise_or", lambda i: m_.bitwise_or(i.n, 6), "n | 6"),
    ("bitwise_xor", lambda i: m_.bitwise_xor(i.n, 6), "xor(n, 6)"),
    ("bitwise_not", lambda i: m_.bitwise_not(i.n), "~n"),
    ("bitwise_shift_left", lambda i: m_.bitwise_shift_left(i.n, 2), "n << 2"),
    ("bitwise_shift_right", lambda i: m_.bitwise_shift_right(i.n, 1), "n >> 1"),
    ("least", lambda i: m_.least(i.x, i.n, 1), "least(x, n, 1)"),
    ("greatest", lambda i: m_.greatest(i.x, i.n, 1), "greatest(x, n, 1)"),
    # dates and times
    ("date_text", lambda i: dt.date_diff("day", num.cast(dt.date(2000, 1, 1), "DATE"), i.d),
     "date_diff('day', DATE '2000-01-01', d)"),
    ("datetime_text", lambda i: dt.date_diff("second", num.cast(dt.datetime(2000, 1, 1, 6, tz=""), "TIMESTAMP"), i.ts),
     "date_diff('second', TIMESTAMP '2000-01-01 06:00:00', ts)"),
    ("year", lambda i: dt.year(i.d), "year(d)"),
    ("month", lambda i: dt.month(i.ts), "month(ts)"),
    ("day", lambda i: dt.day(i.d), "day(d)"),
    ("days", lambda i: i.d + dt.days(i.n), "d + to_days(n)"),
    ("hours", lambda i: i.ts + dt.hours(i.n), "ts + to_hours(n)"),
    ("minutes", lambda i: i.ts + dt.minutes(i.n), "ts + to_minutes(n)"),
    ("seconds", lambda i: i.ts + dt.seconds(i.n), "ts + to_seconds(n)"),
    ("milliseconds", lambda i: i.ts + dt.milliseconds(i.n), "ts + to_milliseconds(n)"),
    ("microseconds", lambda i: i.ts + dt.microseconds(i.n), "ts + to_microseconds(n)"),
    ("weeks", lambda i: i.d + dt.weeks(i.n), "d + to_weeks(n)"),
    ("months", lambda i: i.d + dt.months(i.n), "d + to_months(n)"),
    ("years", lambda i: i.d + dt.years(i.n), "d + to_years(n)"),
    ("current_date", lambda i: dt.current_date(), "current_date"),
    ("date_trunc", lambda i: dt.date_trunc("month", i.ts), "date_trunc('month', ts)"),
    ("date_diff", lambda i: dt.date_diff("day", i.d, num.cast("2025-01-01", "DATE")), f"date_diff('day', d, {D2025})"),
    ("age", lambda i: dt.age(num.cast("2025-01-01", "TIMESTAMP"), i.ts), "age(TIMESTAMP '2025-01-01', ts)"),
    ("epoch", lambda i: dt.epoch(i.ts), "epoch(ts)"),
    ("strftime", lambda i: dt.strftime(i.ts, "%Y/%m/%d %H"), "strftime(ts, '%Y/%m/%d %H')"),
    ("strptime", lambda i: dt.strptime(s.concat(s.left(i.tag, 0), "2024-03-01"), "%Y-%m-%d"),
     "strptime(concat(left(tag, 0), '2024-03-01'), '%Y-%m-%d')"),
    # lists
    ("list_value", lambda i: lst.list_value(i.n, 3, 1), "list_value(n, 3, 1)"),
    ("list_value_empty", lambda i: mp.cardinality(lst.list_value()), "cardinality(list_value())"),
    ("list_append", lambda i: lst.list_append(lst.list_value(i.n), 7), "list_append([n], 7)"),
    ("list_prepend", lambda i: lst.list_prepend(7, lst.list_value(i.n)), "list_prepend(7, [n])"),
    ("list_concat", lambda i: lst.list_concat(lst.list_value(i.n), [9, 8]), "list_concat([n], [9, 8])"),
    ("list_slice", lambda i: lst.list_slice(lst.list_value(1, 2, 3, i.n), 2, 3), "list_slice([1, 2, 3, n], 2, 3)"),
    ("list_sort", lambda i: lst.list_sort(lst.list_value(3, i.n, 1)), "list_sort([3, n, 1])"),
    ("list_distinct", lambda i: lst.list_sort(lst.list_distinct(lst.list_value(1, 1, i.n))),
     "list_sort(list_distinct([1, 1, n]))"),
    ("list_filter", lambda i: lst.list_filter(lst.list_value(1, i.n, 7), "x -> x > 4"),
     "list_filter([1, n, 7], lambda x: x > 4)"),
    ("list_filter_lambda_keyword", lambda i: lst.list_filter(lst.list_value(1, i.n, 7), "lambda v: v % 2 = 1 and v <> 7"),
     "list_filter([1, n, 7], lambda v: v % 2 = 1 AND v <> 7)"),
    ("list_contains", lambda i: lst.list_contains(lst.list_value(1, i.n), 5), "list_contains([1, n], 5)"),
    ("list_position_keeps_order", lambda i: lst.list_position([30, 10, 20, i.n], 10), "list_position([30, 10, 20, n], 10)"),
    ("list_position_plain_list", lambda i: lst.list_position([30, 10, 20], 10), "list_position([30, 10, 20], 10)"),
    ("list_reverse", lambda i: lst.list_reverse(lst.list_value(1, i.n)), "list_reverse([1, n])"),
    ("list_transform", lambda i: lst.list_transform(lst.list_value(i.n, 2), "lambda x: x * 10 + abs(-1)"),
     "list_transform([n, 2], lambda x: x * 10 + abs(-1))"),
    ("list_transform_text", lambda i: lst.list_transform(s.split(i.tag, ","), "t -> upper(t) || '!'"),
     "list_transform(string_split(tag, ','), lambda t: upper(t) || '!')"),
    ("list_reduce", lambda i: lst.list_reduce(lst.list_value(i.n, 2, 3), "(acc, x) -> acc + x"),
     "list_reduce([n, 2, 3], lambda acc, x: acc + x)"),
    ("list_dot_product", lambda i: lst.list_dot_product(lst.list_value(i.x, 1.0), [2.0, 3.0]),
     "list_dot_product([x, 1.0], [2.0, 3.0])"),
    ("list_inner_product", lambda i: lst.list_inner_product(lst.list_value(i.x, 1.0), [2.0, 3.0]),
     "list_inner_product([x, 1.0], [2.0, 3.0])"),
    ("list_cosine_similarity", lambda i: lst.list_cosine_similarity(lst.list_value(i.x, 1.0), [2.0, 3.0]),
     "list_cosine_similarity([x, 1.0], [2.0, 3.0])"),
    ("list_distance", lambda i: lst.list_distance(lst.list_value(i.x, 1.0), [2.0, 3.0]),
     "list_distance([x, 1.0], [2.0, 3.0])"),
    # maps
    ("map_keeps_pairs", lambda i: mp.map(["b", "a"], lst.list_value(1, i.n)), "map(['b', 'a'], [1, n])"),
    ("map_keys", lambda i: mp.map_keys(mp.map(["b", "a"], lst.list_value(1, i.n))), "map_keys(map(['b', 'a'], [1, n]))"),
    ("map_values", lambda i: mp.map_values(mp.map(["b", "a"], lst.list_value(1, i.n))),
     "map_values(map(['b', 'a'], [1, n]))"),
    ("map_from_entries", lambda i: mp.map_from_entries(lst.list_value(st.struct_pack(k="a", v=i.n))),
     "map_from_entries([{'k': 'a', 'v': n}])"),
    ("map_entries", lambda i: mp.map_entries(mp.map(["b", "a"], lst.list_value(1, i.n))),
     "map_entries(map(['b', 'a'], [1, n]))"),
    ("element_at", lambda i: mp.element_at(mp.map(["b", "a"], lst.list_value(1, i.n)), "a"),
     "map(['b', 'a'], [1, n])['a']"),
    ("cardinality_of_a_list", lambda i: mp.cardinality(s.split(i.tag, ",")), "cardinality(string_split(tag, ','))"),
    ("cardinality_of_a_map", lambda i: mp.cardinality(mp.map(["b", "a"], lst.list_value(1, i.n))),
     "cardinality(map(['b', 'a'], [1, n]))"),
    # JSON
    ("json_extract", lambda i: js.json_extract(i.js, "$[0]"), "json_extract(js, '$[0]')"),
    ("json_extract_string", lambda i: js.json_extract_string(i.js, "$.a"), "json_extract_string(js, '$.a')"),
    ("json_array", lambda i: js.json_array(i.n, "x", 2.5), "json_array(n, 'x', 2.5)"),
    ("json_object", lambda i: js.json_object(b=i.n, a="x"), "json_object('b', n, 'a', 'x')"),
    ("json_object_empty", lambda i: js.json_object(), "json_object()"),
    ("json_valid", lambda i: js.json_valid(i.name), "json_valid(name)"),
    ("json_type", lambda i: js.json_type(i.js), "json_type(js)"),
    ("json_structure", lambda i: js.json_structure(i.js), "json_structure(js)"),
    ("json_keys", lambda i: js.json_keys(i.js), "json_keys(js)"),
    # enumerations
    ("enum_range", lambda i: enums.enum_range(num.cast("ok", "mood")), "enum_range(CAST('ok' AS mood))"),
    ("enum_first", lambda i: enums.enum_first(num.cast("ok", "mood")), "enum_first(CAST('ok' AS mood))"),
    ("enum_last", lambda i: enums.enum_last(num.cast("ok", "mood")), "enum_last(CAST('ok' AS mood))"),
    ("enum_code", lambda i: enums.enum_code(num.cast("happy", "mood")), "enum_code(CAST('happy' AS mood))"),
    # bit strings
    ("bit_count", lambda i: bits.bit_count(i.n), "bit_count(n)"),
    ("bit_position", lambda i: bits.bit_position(num.cast("1", "BIT"), num.cast(i.bits, "BIT")),
     "bit_position(CAST('1' AS BIT), CAST(bits AS BIT))"),
    ("get_bit", lambda i: bits.get_bit(num.cast(i.bits, "BIT"), 1), "get_bit(CAST(bits AS BIT), 1)"),
    ("get_bit_at_a_column", lambda i: bits.get_bit(num.cast(i.bits, "BIT"), m_.modulo(i.n, 4)),
     "get_bit(CAST(bits AS BIT), CAST((n % 4) AS INTEGER))"),
    ("set_bit", lambda i: num.cast(bits.set_bit(num.cast(i.bits, "BIT"), 0, 1), "VARCHAR"),
     "CAST(set_bit(CAST(bits AS BIT), 0, 1) AS VARCHAR)"),
    # blobs
    ("encode", lambda i: blob.encode(i.name), "encode(name)"),
    ("decode", lambda i: blob.decode(blob.encode(i.name)), "decode(encode(name))"),
    ("base64", lambda i: blob.base64(blob.encode(i.name)), "to_base64(encode(name))"),
    ("from_base64", lambda i: blob.from_base64(blob.base64(blob.encode(i.name))), "from_base64(to_base64(encode(name)))"),
    ("hex", lambda i: blob.hex(blob.encode(i.name)), "hex(encode(name))"),
    ("unhex", lambda i: blob.unhex(blob.hex(blob.encode(i.name))), "unhex(hex(encode(name)))"),
    # numbers, casts and parsers
    ("hash", lambda i: num.hash(i.n), "hash(n)"),
    ("cast", lambda i: num.cast(i.x, "INTEGER"), "CAST(x AS INTEGER)"),
    ("cast_decimal_type", lambda i: num.cast(i.x, "DECIMAL(6, 3)"), "CAST(x AS DECIMAL(6, 3))"),
    ("try_cast", lambda i: num.try_cast(i.code, "INTEGER"), "TRY_CAST(code AS INTEGER)"),
    ("parse_uuid", lambda i: num.uuid_to_string(num.parse_uuid(s.concat(s.left(i.tag, 0), UUID))),
     f"CAST(TRY_CAST(concat(left(tag, 0), '{UUID}') AS UUID) AS VARCHAR)"),
    ("parse_uuid_fails_to_null", lambda i: num.uuid_to_string(num.parse_uuid(i.code)), "CAST(TRY_CAST(code AS UUID) AS VARCHAR)"),
    ("float", lambda i: num.float(i.n) / 8, "CAST(n AS DOUBLE) / 8"),
    ("parse_float", lambda i: num.parse_float(i.code), "TRY_CAST(code AS DOUBLE)"),
    # an integer's text only: '-7.25' is none, where DuckDB's cast alone would round it
    ("parse_int64", lambda i: num.parse_int64(i.code), "TRY_CAST(CASE WHEN code NOT LIKE '%.%' THEN code END AS BIGINT)"),
    ("parse_int128", lambda i: num.cast(num.parse_int128(i.code), "VARCHAR"),
     "CAST(TRY_CAST(CASE WHEN code NOT LIKE '%.%' THEN code END AS HUGEINT) AS VARCHAR)"),
    ("decimal", lambda i: num.cast(num.decimal(i.x, 10, 2), "VARCHAR"), "CAST(CAST(x AS DECIMAL(10, 2)) AS VARCHAR)"),
    ("parse_decimal", lambda i: num.cast(num.parse_decimal(i.code, 10, 2), "VARCHAR"),
     "CAST(TRY_CAST(code AS DECIMAL(10, 2)) AS VARCHAR)"),
    ("raw_source", lambda i: num.raw_source("SQL", "40 + length('ab')") + i.n, "(40 + length('ab')) + n"),
    # strings
    ("length", lambda i: s.length(i.name), "length(name)"),
    ("lower", lambda i: s.lower(i.name), "lower(name)"),
    ("upper", lambda i: s.upper(i.name), "upper(name)"),
    ("strip", lambda i: s.strip(s.concat("  ", i.name)), "trim(concat('  ', name))"),
    ("concat", lambda i: s.concat(i.name, "!"), "concat(name, '!')"),
    ("join_list", lambda i: s.join([i.name, "x", i.code], "-"), "concat_ws('-', name, 'x', code)"),
    ("join_one_element", lambda i: s.join([i.name], "-"), "concat_ws('-', name)"),
    ("join_empty_list", lambda i: s.join([], "-"), "''"),
    ("join_list_value", lambda i: s.join(s.split(i.tag, ","), "+"), "array_to_string(string_split(tag, ','), '+')"),
    ("join_tuple_keeps_order", lambda i: s.join(("b", "a"), "-"), "array_to_string(['b', 'a'], '-')"),
    ("replace", lambda i: s.replace(i.name, "o", "0"), "replace(name, 'o', '0')"),
    ("like", lambda i: s.like(i.name, "%o%"), "name LIKE '%o%'"),
    ("like_on_a_date", lambda i: s.like(i.d, "1996-01%"), "CAST(d AS VARCHAR) LIKE '1996-01%'"),
    ("like_on_a_timestamp", lambda i: s.like(i.ts, "% 10:%"), "CAST(ts AS VARCHAR) LIKE '% 10:%'"),
    ("startswith", lambda i: s.startswith(i.name, "Al"), "starts_with(name, 'Al')"),
    ("endswith", lambda i: s.endswith(i.name, "b"), "ends_with(name, 'b')"),
    ("split_part", lambda i: s.split_part(i.tag, ",", 2), "split_part(tag, ',', 2)"),
    ("contains", lambda i: s.contains(i.name, "li"), "contains(name, 'li')"),
    ("substring", lambda i: s.substring(i.name, 2, 3), "substring(name, 2, 3)"),
    ("substring_to_the_end", lambda i: s.substring(i.name, 2), "substring(name, 2)"),
    ("levenshtein", lambda i: s.levenshtein(i.name, "bob"), "levenshtein(name, 'bob')"),
    ("split", lambda i: s.split(i.tag, ","), "string_split(tag, ',')"),
    ("regex_match", lambda i: s.regex_match(i.name, "[A-Z]"), "regexp_matches(name, '[A-Z]')"),
    ("instr", lambda i: s.instr(i.name, "i"), "instr(name, 'i')"),
    ("left", lambda i: s.left(i.name, 3), "left(name, 3)"),
    ("right", lambda i: s.right(i.name, 3), "right(name, 3)"),
    ("lpad", lambda i: s.lpad(i.name, 12, "*"), "lpad(name, 12, '*')"),
    ("lpad_to_a_column", lambda i: s.lpad(i.name, i.n, "*"), "lpad(name, CAST(n AS INTEGER), '*')"),
    ("lpad_default", lambda i: s.lpad(i.name, 12), "lpad(name, 12, ' ')"),
    ("rpad", lambda i: s.rpad(i.name, 12, "*"), "rpad(name, 12, '*')"),
    ("trim", lambda i: s.trim(s.concat("  ", i.name)), "trim(concat('  ', name))"),
    ("trim_characters", lambda i: s.trim(s.concat("xyx", i.name), "xy"), "trim(concat('xyx', name), 'xy')"),
    ("ltrim", lambda i: s.ltrim(s.concat("xx", i.name), "x"), "ltrim(concat('xx', name), 'x')"),
    ("rtrim", lambda i: s.rtrim(s.concat(i.name, "  ")), "rtrim(concat(name, '  '))"),
    ("md5", lambda i: s.md5(i.name), "md5(name)"),
    ("sha256", lambda i: s.sha256(i.name), "sha256(name)"),
    ("reverse", lambda i: s.reverse(i.name), "reverse(name)"),
    ("repeat", lambda i: s.repeat(i.name, 2), "repeat(name, 2)"),
    ("ascii", lambda i: s.ascii(i.name), "ascii(name)"),
    ("chr", lambda i: s.chr(i.n + 65), "chr(CAST(n + 65 AS INTEGER))"),
    ("ilike", lambda i: s.ilike(i.name, "BOB"), "name ILIKE 'BOB'"),
    ("glob", lambda i: s.glob(i.name, "*o*"), "name GLOB '*o*'"),
    # regular expressions
    ("match_is_anchored", lambda i: rx.match(i.name, "[a-z]"), "regexp_matches(name, '^[a-z]')"),
    ("match_alternatives_anchored", lambda i: rx.match(i.name, "x|b"), "regexp_matches(name, '^(?:x|b)')"),
    ("search", lambda i: rx.search(i.name, "[a-z]"), "regexp_matches(name, '[a-z]')"),
    ("fullmatch", lambda i: rx.fullmatch(i.name, "[a-z]+"), "regexp_full_match(name, '[a-z]+')"),
    ("findall", lambda i: rx.findall(i.name, "[aeiou]"), "regexp_extract_all(name, '[aeiou]')"),
    ("sub", lambda i: rx.sub(i.name, "[aeiou]", "_"), "regexp_replace(name, '[aeiou]', '_', 'g')"),
    ("regexp_extract", lambda i: rx.regexp_extract(i.name, "([A-Za-z])([a-z]+)", 2),
     "regexp_extract(name, '([A-Za-z])([a-z]+)', 2)"),
    ("regexp_extract_whole_match", lambda i: rx.regexp_extract(i.name, "[a-z]+"), "regexp_extract(name, '[a-z]+', 0)"),
    ("regexp_escape", lambda i: rx.regexp_escape(s.concat(i.name, ".*")), "regexp_escape(concat(name, '.*'))"),
    ("regexp_split_to_array", lambda i: rx.regexp_split_to_array(i.tag, "[,]"), "regexp_split_to_array(tag, '[,]')"),
    # structs, unions and the session
    ("struct_pack", lambda i: st.struct_pack(b=i.n, **{"a c": i.name}), "struct_pack(b := n, \"a c\" := name)"),
    ("struct_pack_quote_in_a_name", lambda i: st.struct_pack(**{'say "hi"': i.n}), "struct_pack(\"say \"\"hi\"\"\" := n)"),
    ("struct_extract", lambda i: st.struct_extract(st.struct_pack(a=i.n), "a"), "struct_extract({'a': n}, 'a')"),
    ("union_value", lambda i: un.union_extract(un.union_value(num=i.n), "num"),
     "union_extract(union_value(num := n), 'num')"),
    ("union_tag", lambda i: num.cast(un.union_tag(un.union_value(num=i.n)), "VARCHAR"),
     "CAST(union_tag(union_value(num := n)) AS VARCHAR)"),
    ("current_schema", lambda i: sysm.current_schema(), "current_schema()"),
    ("current_user", lambda i: sysm.current_user(), "current_user"),
    ("version", lambda i: sysm.version(), "version()"),
]


@pytest.mark.parametrize("build, sql", [pytest.param(b, q, id=k) for k, b, q in SCALARS])
def test_function_gives_duckdbs_answer(world, build, sql):
    assert _answer(world, build) == _expected(world, sql)


@pytest.mark.parametrize("text, code", [
    ("Robert", "R163"), ("Rupert", "R163"), ("Ashcraft", "A261"), ("Tymczak", "T522"),
    ("Pfister", "P236"), ("Honeyman", "H555"), ("Lee", "L000"), ("", ""), ("1-2", ""),
])
def test_reference_soundex_gives_the_known_codes(text, code):
    assert _soundex(text) == code


def test_soundex_matches_the_reference(world):
    # DuckDB has no soundex of its own: the engine's is compared with the reference above.
    assert _answer(world, lambda i: s.soundex(i.name)) == [(row[0], _soundex(row[1])) for row in ROWS]


# Functions whose value changes between two statements: checked for their kind of value.
VOLATILE = [
    ("random", lambda i: m_.random(), lambda v: 0.0 <= v < 1.0),
    ("urand", lambda i: m_.urand(), lambda v: 0.0 <= v < 1.0),
    ("now", lambda i: dt.now(), lambda v: isinstance(v, (pd.Timestamp, _dt.datetime))),
    ("current_time", lambda i: dt.current_time(), lambda v: isinstance(v, _dt.time)),
    ("age_from_now", lambda i: dt.age(i.ts), lambda v: v is not None),
    ("current_query", lambda i: sysm.current_query(), lambda v: "SELECT" in v.upper()),
    ("txid_current", lambda i: sysm.txid_current(), lambda v: isinstance(v, int)),
]


@pytest.mark.parametrize("build, check", [pytest.param(b, c, id=k) for k, b, c in VOLATILE])
def test_volatile_function_gives_a_value_of_its_kind(world, build, check):
    answers = _answer(world, build)
    assert [a for a, _ in answers] == [1, 2, 3]
    assert all(check(v) for _, v in answers)


# Conditions built from functions: (id, filters over i, hand-written WHERE clause).
CONDITIONS = [
    ("like", lambda i: [s.like(i.name, "%o%")], "name LIKE '%o%'"),
    ("like_or_like", lambda i: [s.like(i.name, "A%") | s.like(i.name, "b%")], "name LIKE 'A%' OR name LIKE 'b%'"),
    ("not_like", lambda i: [not_(s.like(i.name, "%o%"))], "NOT (name LIKE '%o%')"),
    ("year", lambda i: [dt.year(i.d) == 1996], "year(d) = 1996"),
    ("month_range", lambda i: [dt.month(i.ts) >= 2], "month(ts) >= 2"),
    ("regex_search", lambda i: [rx.search(i.name, "^[A-Z]")], "regexp_matches(name, '^[A-Z]')"),
    ("list_contains", lambda i: [lst.list_contains(s.split(i.tag, ","), "b")], "list_contains(string_split(tag, ','), 'b')"),
    ("isclose", lambda i: [m_.isclose(i.x, 0.5, 0.001)], "abs(x - 0.5) <= 0.001"),
    ("startswith_or_endswith", lambda i: [s.startswith(i.name, "O") | s.endswith(i.name, "b")],
     "starts_with(name, 'O') OR ends_with(name, 'b')"),
    ("substring_equals", lambda i: [s.substring(i.name, 1, 1) == "b"], "substring(name, 1, 1) = 'b'"),
]


@pytest.mark.parametrize("where, sql", [pytest.param(w, q, id=k) for k, w, q in CONDITIONS])
def test_condition_selects_duckdbs_rows(world, where, sql):
    assert _answer(world, lambda i: i.name, where=where) == _expected(world, "name", where=sql)


def test_a_truth_valued_disjunction_in_a_projection_is_an_or(world):
    build = lambda i: s.like(i.name, "A%") | s.like(i.name, "b%")  # noqa: E731
    assert _answer(world, build) == _expected(world, "name LIKE 'A%' OR name LIKE 'b%'")


# A None argument stands in its own place as NULL; plain lists keep their order.
PLACES = [
    ("none_in_list_value", lambda i: lst.list_value(1, None, i.n), "list_value(1, NULL, n)"),
    ("none_in_a_plain_list", lambda i: lst.list_position([1, None, i.n], i.n), "list_position([1, NULL, n], n)"),
    ("none_as_pad_text", lambda i: s.lpad(i.name, 8, None), "lpad(name, 8, NULL)"),
    ("none_as_slice_bound", lambda i: lst.list_slice(lst.list_value(1, 2, 3), None, 2), "list_slice([1, 2, 3], NULL, 2)"),
    ("none_as_json_value", lambda i: js.json_object(a=None, b=i.n), "json_object('a', NULL, 'b', n)"),
    ("none_in_joined_texts", lambda i: s.join([i.name, None, "z"], "-"), "concat_ws('-', name, NULL, 'z')"),
    ("set_is_sorted", lambda i: lst.list_position({30, 10, 20}, 30), "list_position([10, 20, 30], 30)"),
    ("nested_lists_keep_order", lambda i: lst.list_value([3, 1], [2]), "list_value([3, 1], [2])"),
]


@pytest.mark.parametrize("build, sql", [pytest.param(b, q, id=k) for k, b, q in PLACES])
def test_arguments_keep_their_places(world, build, sql):
    assert _answer(world, build) == _expected(world, sql)


# Calls the engine refuses, with a part of the message that says why.
REFUSED = [
    ("unknown_function", lambda i: FunctionCallExpression("no_such_function", [i.n]), "unknown function"),
    ("wrong_argument_count", lambda i: FunctionCallExpression("abs", [i.n, 2]), "called with 2 arguments"),
    ("least_of_nothing", lambda i: m_.least(), "called with 0 arguments"),
    ("cast_to_no_type", lambda i: num.cast(i.n, "INTEGER); DROP TABLE item; --"), "is not a SQL type name"),
    ("cast_type_from_a_column", lambda i: num.cast(i.n, i.name), "must be a text constant"),
    ("decimal_precision_from_a_column", lambda i: num.decimal(i.x, i.n, 2), "precision from 1 to 38"),
    ("decimal_scale_above_precision", lambda i: num.decimal(i.x, 4, 6), "precision from 1 to 38"),
    ("decode_other_encoding", lambda i: blob.decode(blob.encode(i.name), "latin-1"), "UTF-8 only"),
    ("struct_field_name_from_a_column", lambda i: FunctionCallExpression("struct_pack", [i.name, 1]),
     "must be a text constant"),
    ("struct_field_without_a_value", lambda i: FunctionCallExpression("struct_pack", ["a"]), "each followed by its value"),
    ("raw_source_with_a_second_statement", lambda i: num.raw_source("sql", "1); DROP TABLE item; --"), "raw_source"),
    ("lambda_as_an_expression", lambda i: lst.list_filter(lst.list_value(1), i.name), "must be a text constant"),
    ("lambda_without_parameters", lambda i: lst.list_filter(lst.list_value(1), "x > 1"), "lambda"),
    ("lambda_unknown_name", lambda i: lst.list_filter(lst.list_value(1), "x -> y > 1"), "none of its parameters"),
    ("lambda_subquery", lambda i: lst.list_filter(lst.list_value(1), "x -> x IN (SELECT 1)"), "lambda"),
    ("lambda_closes_the_call", lambda i: lst.list_filter(lst.list_value(1), "x -> x) FROM item; --"), "lambda"),
    ("lambda_statement_separator", lambda i: lst.list_filter(lst.list_value(1), "x -> x; DROP TABLE item"), "lambda"),
    ("lambda_unknown_function", lambda i: lst.list_transform(lst.list_value(1), "x -> read_csv(x)"),
     "no function it may call"),
    ("lambda_form_function", lambda i: lst.list_transform(lst.list_value(1), "x -> cast(x)"), "no function it may call"),
    ("lambda_unclosed_text", lambda i: lst.list_transform(lst.list_value(1), "x -> 'abc"), "unclosed text"),
    ("reduce_with_one_parameter", lambda i: lst.list_reduce(lst.list_value(1), "x -> x"), "takes 2 parameters"),
    ("lambda_too_deep", lambda i: lst.list_transform(lst.list_value(1), "x -> " + "(" * 200 + "x" + ")" * 200),
     "nested too deeply"),
]


@pytest.mark.parametrize("build, message", [pytest.param(b, msg, id=k) for k, b, msg in REFUSED])
def test_engine_refuses_the_call(world, build, message):
    with pytest.raises(Exception) as caught:
        _answer(world, build)
    assert message in str(caught.value)
    model, _ = world
    assert model.con.execute("SELECT count(*) FROM item").fetchone()[0] == len(ROWS)
