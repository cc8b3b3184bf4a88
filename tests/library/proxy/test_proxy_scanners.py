import re

import pytest

from morvik_duckdb.proxy import proxy as px


@pytest.mark.parametrize(
    "sql,i,expected",
    [
        ("$$it's$$", 0, (8, True)),
        ("$1 + 2", 0, None),
        ("$a b$", 0, None),
        ("$a$x$A$y$a$", 0, (11, True)),
        ("$a$ x", 0, (5, False)),
        ("E'a\\'b' rest", 1, (7, True)),
        ("xE'a\\'b'", 2, (6, True)),
        ("x_E'x'", 3, (6, True)),
        ("(E'x')", 2, (5, True)),
        ("E'\\''", 1, (5, True)),
        ("'it''s'", 0, (7, True)),
        ('"a""b"', 0, (6, True)),
        ("E'it''s'", 1, (8, True)),
        ("E'abc\\", 1, (6, False)),
        ("'abc", 0, (4, False)),
        ("abc", 1, None),
        ("a$$b$$", 1, (6, True)),
    ],
)
def test_skip_literal(sql, i, expected):
    assert px._skip_literal(sql, i) == expected


def test_scan_outside_literals_depths_and_completeness():
    assert px._scan_outside_literals("a('b')") == ([(0, 0), (1, 1), (5, 0)], True)
    positions, complete = px._scan_outside_literals("f(x)) y")
    assert [d for _, d in positions] == [0, 1, 1, 0, -1, -1, -1] and complete
    assert px._scan_outside_literals("SELECT 'a'")[1] is True
    positions, complete = px._scan_outside_literals("UPDATE t SET x = 1 -- it's")
    assert complete is False and positions[-1][0] == len("UPDATE t SET x = 1 -- it") - 1
    assert px._positions_outside_literals("'x") is None


def test_matches_outside_literals():
    word = re.compile(r"\bfrom\b", re.I)
    stmt = "UPDATE t SET note='from me', x=1 WHERE id=1"
    assert list(px._matches_outside_literals(word, stmt)) == []
    unreadable = "UPDATE t SET note='from me, x=1 WHERE id=1"
    assert [m.group(0) for m in px._matches_outside_literals(word, unreadable)] == ["from"]
    assert [m.start() for m in px._matches_outside_literals(word, "SELECT 'from' FROM t")] == [14]


@pytest.mark.parametrize(
    "sql,pieces",
    [
        ("a; b", ["a", " b"]),
        ("a;", ["a", ""]),
        (";;", ["", "", ""]),
        ("", [""]),
        ("f(a;b); c", ["f(a;b)", " c"]),
        ("SELECT $$a;b$$; SELECT 2", ["SELECT $$a;b$$", " SELECT 2"]),
        ("SELECT 1); SELECT 2", ["SELECT 1); SELECT 2"]),
        ("SELECT 'x;", ["SELECT 'x;"]),
        ("INSERT INTO t VALUES ('a;b')", ["INSERT INTO t VALUES ('a;b')"]),
    ],
)
def test_split_statements(sql, pieces):
    assert px._split_statements(sql) == pieces


@pytest.mark.parametrize(
    "text,items",
    [
        ("'a,b', 10", ["'a,b'", " 10"]),
        ("list_value(1, 2), 3", ["list_value(1, 2)", " 3"]),
        ("", [""]),
        ("a,", ["a", ""]),
        ("'x,y", ["'x,y"]),
        ("$$a,b$$", ["$$a", "b$$"]),
    ],
)
def test_split_top_level_commas(text, items):
    assert px._split_top_level_commas(text) == items


@pytest.mark.parametrize(
    "text,items",
    [
        ("('c)d', 10) , (2)", ["'c)d'", " 10"]),
        ("(f(1,2), 'it''s')", ["f(1,2)", " 'it''s'"]),
        ("()", []),
        ("(  )", []),
        (" (1)", None),
        ("(1", None),
        ("('x)", None),
        ("", None),
    ],
)
def test_split_sql_tuple(text, items):
    assert px._split_sql_tuple(text) == items


@pytest.mark.parametrize(
    "token,value",
    [("  'it''s' ", "it's"), ('"a""b"', 'a"b'), ("''", ""), ("'", "'"), ("10", "10"),
     ("NULL", "NULL"), ("E'x'", "E'x'")],
)
def test_unquote_sql_literal(token, value):
    assert px._unquote_sql_literal(token) == value


@pytest.mark.parametrize(
    "stmt,expected",
    [
        ("UPDATE t SET note='where x' WHERE id = ?", ("UPDATE t SET note='where x' ", " id = ?", 0)),
        ("UPDATE t SET a=(SELECT b FROM u WHERE c=?), d=? WHERE e=?",
         ("UPDATE t SET a=(SELECT b FROM u WHERE c=?), d=? ", " e=?", 2)),
        ("UPDATE t SET somewhere=1", ("UPDATE t SET somewhere=1", None, 0)),
        ("UPDATE t SET x=1 where_x=2", ("UPDATE t SET x=1 where_x=2", None, 0)),
        ("UPDATE t SET x=1)WHERE y=2", ("UPDATE t SET x=1)WHERE y=2", None, 0)),
        ("UPDATE t SET x='abc WHERE y=1", (None, None, 0)),
        ('UPDATE t SET "where"=1', ('UPDATE t SET "where"=1', None, 0)),
        ("UPDATE t SET x=1 WHERE", ("UPDATE t SET x=1 ", "", 0)),
    ],
)
def test_split_top_level_where(stmt, expected):
    assert px._split_top_level_where(stmt) == expected


@pytest.mark.parametrize(
    "stmt,i,word,expected",
    [
        ("RETURNING *", 0, "returning", True),
        ("ReTuRnInG *", 0, "returning", True),
        ("returning_id", 0, "returning", False),
        ("returnings", 0, "returning", False),
        ("xreturning", 1, "returning", False),
        ("a.returning", 2, "returning", True),
        ("(returning)", 1, "returning", True),
        ("return", 0, "returning", False),
        ("RETURNING", 0, "RETURNING", False),
    ],
)
def test_word_at(stmt, i, word, expected):
    assert px._word_at(stmt, i, word) is expected


@pytest.mark.parametrize(
    "stmt,expected",
    [
        ("WITH d AS (SELECT 1) DELETE FROM t WHERE id IN (SELECT * FROM d)",
         "DELETE FROM t WHERE id IN (SELECT * FROM d)"),
        ("  \n WITH d AS (SELECT 1) DELETE FROM t", "DELETE FROM t"),
        ("WITH RECURSIVE r AS (SELECT 1) Insert INTO t SELECT * FROM r", "Insert INTO t SELECT * FROM r"),
        ("WITH x AS (SELECT 1) SELECT * FROM x", None),
        ("WITH x AS (SELECT 'insert') SELECT 1", None),
        ("WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", None),
        ("WITH update_log AS (SELECT 1) UPDATE t SET a = 1", "UPDATE t SET a = 1"),
        ("WITH merge AS (SELECT 1) DELETE FROM t", "merge AS (SELECT 1) DELETE FROM t"),
        ("WITH x AS (SELECT 'a) DELETE FROM t", None),
        ("-- c\nWITH x AS (SELECT 1) DELETE FROM t", None),
    ],
)
def test_strip_leading_ctes(stmt, expected):
    assert px._strip_leading_ctes(stmt) == (stmt if expected is None else expected)


@pytest.mark.parametrize(
    "stmt,expected",
    [
        ("UPDATE t SET x = 1 WHERE note <> '--'", False),
        ("UPDATE t SET x = 1 WHERE note <> 'returning'", False),
        ('UPDATE t SET "returning" = 1', False),
        ("UPDATE t SET x = 1 -- reason", True),
        ("SELECT 2/*c*/", True),
        ("SELECT 1--1", True),
        ("INSERT INTO t VALUES (1) returning *", True),
        ("WITH x AS (DELETE FROM t RETURNING *) SELECT 1", True),
        ("UPDATE t SET returning_count = 1", False),
        ("UPDATE t SET x = 'a", True),
        ("SELECT $$--$$, E'/*\\''", False),
        ("", False),
    ],
)
def test_has_comment_or_returning(stmt, expected):
    assert px._has_comment_or_returning_outside_literals(stmt) is expected


@pytest.mark.parametrize(
    "stmt",
    [
        "ALTER TABLE t ADD COLUMN c INT",
        "alter table t add c int",
        "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INT",
        'ALTER TABLE "T" ADD COLUMN "c" INT',
        "CREATE TABLE t(a INT)",
        "create or replace temp table if not exists t (a int)",
        'CREATE TABLE IF NOT EXISTS "My T" (a INT)',
        "  \n CREATE TABLE t (a INT)",
        "ALTER TABLE t ADD PRIMARY KEY (id)",
        "ALTER TABLE t ADD CONSTRAINT x UNIQUE (a)",
        "CREATE TABLE t (a int); SELECT vesk_register_concept('a')",
    ],
)
def test_schema_only_ddl_true(stmt):
    assert px._is_schema_only_ddl(stmt) is True


@pytest.mark.parametrize(
    "stmt",
    [
        "BEGIN",
        "ALTER TABLE main.t ADD COLUMN c INT",
        "CREATE TABLE t AS SELECT 1",
        "CREATE GLOBAL TEMP TABLE t (a INT)",
        "CREATE VIEW v AS SELECT 1",
        "ALTER TABLE t ALTER COLUMN c SET NOT NULL",
        'CREATE TABLE "a""b" (x INT)',
        "-- c\nCREATE TABLE t (a INT)",
        "CREATE TABLE 1t (a int)",
    ],
)
def test_schema_only_ddl_false(stmt):
    assert px._is_schema_only_ddl(stmt) is False


@pytest.mark.parametrize("text, waits", [
    ('CREATE TABLE IF NOT EXISTS "t" ("id" VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY ("id"));', True),
    ('ALTER TABLE "t" ADD COLUMN "x" DECIMAL(18, 3);', True),
    ("  alter table t add column x varchar[]", True),
    # an expression the statement evaluates, may call the engine
    ("ALTER TABLE t ADD COLUMN x INTEGER DEFAULT vesk_database_id()", False),
    ("CREATE TABLE t (x INTEGER CHECK (x > 0))", False),
    ("CREATE TABLE t (x INTEGER, y INTEGER GENERATED ALWAYS AS (x + 1))", False),
    ("CREATE TABLE t AS SELECT 1 AS x", False),
    # a replaced table's views are derived again after it
    ("CREATE OR REPLACE TABLE t (x INTEGER)", False),
    ("CREATE TABLE t (x INTEGER); SELECT vesk_database_id()", False),
    ("CREATE TABLE t (x INTEGER) -- note", False),
    ("SELECT 1", False),
    ("INSERT INTO t VALUES (1)", False),
    ("CREATE TABLE t (x VARCHAR DEFAULT 'check as select')", True),
])
def test_statements_that_call_no_engine_function(text, waits):
    assert px._calls_no_engine_function(text) is waits


def test_the_table_probe_calls_no_engine_function():
    assert px._calls_no_engine_function(px.TABLE_PROBE_SQL)


@pytest.mark.parametrize("text", [
    "", "SELECT 1", "SELECT 1;", "a;b;(c;d);e", ")a;b(", "CREATE TABLE t (x INT); ALTER TABLE t ADD COLUMN y INT;",
    "SELECT ';' AS s; SELECT 2", "SELECT $x$;$x$; SELECT 3", 'SELECT ";"; SELECT 4', "SELECT 'open;",
])
def test_statement_split_without_literals_cuts_as_the_literal_scan(text):
    # Texts without quotes or $ take a quicker road; both must cut where the full scan cuts.
    assert px._split_statements(text) == px._split_at_top_level(text, ";")


@pytest.mark.parametrize("text", [
    "SELECT 1", "SELECT 1 -- c", "INSERT INTO t VALUES (1) RETURNING *", "SELECT 'returning'",
    "SELECT '--'", "SELECT 'open", "SELECT \"x", "SELECT $a$ /* $a$", "SELECT e'\\' returning'",
])
def test_comment_or_returning_as_the_full_scan_finds_it(text):
    found = px._any_outside_literals(
        text, lambda i: px._opens_comment(text, i) or (text[i] in "rR" and px._word_at(text, i, "returning")))
    assert px._has_comment_or_returning_outside_literals(text) is found
