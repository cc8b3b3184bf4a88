"""SQL text helpers: quoting, literal rendering and type-name validation."""

import datetime as dt
import uuid
from decimal import Decimal

import duckdb
import numpy as np
import pandas as pd
import pytest

from morvik_duckdb.sql import session
from morvik_duckdb.sql.quoting import (
    _WRITABLE_SCALARS,
    RenderedSQL,
    as_python_scalar,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sql_string_literal,
    validate_sql_type_name,
)


@pytest.mark.parametrize(
    "name, expected",
    [
        ('we"ird', '"we""ird"'),
        ("", '""'),
        ("schema.table", '"schema.table"'),
        (5, '"5"'),
        ("a b", '"a b"'),
    ],
)
def test_quote_identifier(name, expected):
    assert quote_identifier(name) == expected


@pytest.mark.parametrize(
    "value, expected",
    [("O'Brien", "'O''Brien'"), ("", "''"), ("a\\b", "'a\\b'"), (12, "'12'")],
)
def test_sql_string_literal(value, expected):
    assert sql_string_literal(value) == expected


def test_hostile_identifier_and_literal_stay_inert():
    con = duckdb.connect()
    name = 'x"; DROP TABLE t; --'
    con.execute(f"CREATE TABLE {quote_identifier(name)} (v VARCHAR)")
    value = "'); DROP TABLE t; --"
    con.execute(f"INSERT INTO {quote_identifier(name)} VALUES ({sql_string_literal(value)})")
    assert con.execute(f"SELECT v FROM {quote_identifier(name)}").fetchall() == [(value,)]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "NULL"),
        (float("nan"), "NULL"),
        (np.nan, "NULL"),
        (pd.NA, "NULL"),
        (pd.NaT, "NULL"),
        (True, "TRUE"),
        (np.bool_(True), "TRUE"),
        (False, "FALSE"),
        (np.int64(5), "5"),
        (-7, "-7"),
        (float("inf"), "'inf'"),
        (float("-inf"), "'-inf'"),
        (0.1, "0.1"),
        (1e16, "1e+16"),
        (Decimal("1.5"), "'1.5'"),
        (dt.date(2020, 1, 2), "'2020-01-02'"),
        (dt.datetime(2020, 1, 2, 3, 4, 5), "'2020-01-02 03:04:05'"),
        ("it's", "'it''s'"),
        (RenderedSQL("x'"), "'x'''"),
        (uuid.UUID(int=1), "'00000000-0000-0000-0000-000000000001'"),
    ],
)
def test_sql_literal(value, expected):
    out = sql_literal(value)
    assert out == expected
    assert type(out) is str


def test_sql_literal_timezone_becomes_naive_utc():
    aware = dt.datetime(2020, 1, 2, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    assert sql_literal(aware) == "'2020-01-02 10:00:00'"
    assert sql_literal(dt.datetime(2020, 1, 2, 12, 0)) == "'2020-01-02 12:00:00'"


@pytest.mark.parametrize(
    "value, sql_type",
    [
        (dt.date(2020, 1, 2), "DATE"),
        (dt.datetime(2020, 1, 2, 3, 4, 5, 6), "TIMESTAMP"),
        (Decimal("123.4500"), "DECIMAL(10, 4)"),
        (uuid.UUID(int=7), "UUID"),
        (b"\x00a'\\\xff", "BLOB"),
        (b"", "BLOB"),
        (float("inf"), "DOUBLE"),
        (np.int64(-3), "BIGINT"),
        ("multi\nline 'q'", "VARCHAR"),
    ],
)
def test_sql_literal_round_trips_through_duckdb(value, sql_type):
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t (v {sql_type})")
    con.execute(f"INSERT INTO t VALUES ({sql_literal(value)})")
    expected = as_python_scalar(value)
    assert con.execute("SELECT v FROM t").fetchone()[0] == expected
    assert con.execute(f"SELECT count(*) FROM t WHERE {lookup_condition('v', value)}").fetchone()[0] == 1


def test_as_python_scalar_conversions():
    ns = np.datetime64("2020-01-01T00:00:00.000000001", "ns")
    assert as_python_scalar(ns) is ns
    arr = np.array([1, 2])
    assert as_python_scalar(arr) is arr
    zero_d = as_python_scalar(np.array(3))
    assert zero_d == 3 and type(zero_d) is int
    assert type(as_python_scalar(np.float32(1.5))) is float
    assert as_python_scalar("x") == "x"
    assert int in _WRITABLE_SCALARS and type(None) not in _WRITABLE_SCALARS


@pytest.mark.parametrize("value", [None, float("nan"), np.nan, pd.NaT])
def test_lookup_condition_missing_is_null_test(value):
    assert lookup_condition('"t"."c"', value) == '"t"."c" IS NULL'


def test_lookup_condition_value():
    assert lookup_condition('"c"', "O'Brien") == "\"c\" = 'O''Brien'"
    assert lookup_condition('"c"', np.int64(4)) == '"c" = 4'


@pytest.mark.parametrize(
    "sql_type",
    ["VARCHAR", "DECIMAL(38, 4)", "DECIMAL()", "TIMESTAMP WITH TIME ZONE", "DOUBLE PRECISION"],
)
def test_validate_sql_type_name_accepts(sql_type):
    assert validate_sql_type_name(sql_type) is sql_type


@pytest.mark.parametrize(
    "sql_type, message",
    [
        ("", "invalid type: sql_type must be a non-empty string, got ''"),
        (None, "invalid type: sql_type must be a non-empty string, got None"),
        ("INTEGER[]", 'invalid type "INTEGER[]": disallowed character \'[\''),
        ("INT; DROP TABLE x", 'invalid type "INT; DROP TABLE x": disallowed character \';\''),
        ("DECIMAL(38, 4", 'invalid type "DECIMAL(38, 4"'),
        ("A)B(1)", 'invalid type "A)B(1)"'),
        ("LIST(INTEGER)", 'invalid type "LIST(INTEGER)"'),
        # A comma or parenthesis outside the parameters would end the type inside its DDL.
        ("BIGINT, extra VARCHAR", 'invalid type "BIGINT, extra VARCHAR"'),
        ("A,B", 'invalid type "A,B"'),
        ("A)B", 'invalid type "A)B"'),
        ("INT) , x (1)", 'invalid type "INT) , x (1)"'),
    ],
)
def test_validate_sql_type_name_refuses(sql_type, message):
    with pytest.raises(ValueError) as info:
        validate_sql_type_name(sql_type)
    assert str(info.value) == message


def test_validate_sql_type_name_context_in_message():
    with pytest.raises(ValueError, match=r'^invalid column type "X;": '):
        validate_sql_type_name("X;", "column type")


def test_rendered_sql_is_a_marked_string():
    r = RenderedSQL("0")
    assert r == "0" and hash(r) == hash("0")
    assert type(r + "x") is str and type("x" + r) is str
    assert isinstance(r, RenderedSQL) and not isinstance("0", RenderedSQL)


@pytest.mark.parametrize("attached", [[], ["other"], ["file:a.db", "x y"]], ids=["alone", "memory", "files"])
def test_the_database_key_lists_what_the_pragma_lists(tmp_path, attached):
    con = duckdb.connect(str(tmp_path / "main.db"))
    try:
        for name in attached:
            if name.startswith("file:"):
                con.execute("ATTACH ? AS " + quote_identifier(name[5:]), [str(tmp_path / name[5:])])
            else:
                con.execute("ATTACH ':memory:' AS " + quote_identifier(name))
        con.execute("CREATE TEMP TABLE t (a INTEGER)")
        expected = session._key_from_database_list(con.execute("PRAGMA database_list").fetchall())
        assert session._key_from_database_list(con.execute(session._DATABASE_LIST_SQL).fetchall()) == expected
        assert len(con.execute(session._DATABASE_LIST_SQL).fetchall()) == 1 + len(attached)
    finally:
        con.close()
