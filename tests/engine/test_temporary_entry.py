"""vesk_temporary_entry(name): whether the caller's temporary catalog holds a table or a view of that
name, as the caller's own transaction sees it, against what DuckDB itself resolves the name to."""

import duckdb
import pytest


def _shadowed_by_duckdb(con, name):
    """Hand SQL: the temporary table or view of that name that DuckDB resolves the bare name to."""
    return bool(con.execute(
        "SELECT count(*) FROM (SELECT table_name AS n FROM duckdb_tables() WHERE temporary "
        "UNION ALL SELECT view_name FROM duckdb_views() WHERE temporary) WHERE lower(n) = lower(?)", [name]
    ).fetchall()[0][0])


# (statements run first, the name asked)
CASES = {
    "a main table only": ([], "t"),
    "a temporary table": (["CREATE TEMP TABLE t (a INTEGER)"], "t"),
    "a temporary view": (["CREATE TEMP VIEW t AS SELECT 1 AS a"], "t"),
    "another case": (["CREATE TEMP VIEW t AS SELECT 1 AS a"], "T"),
    "a quoted name": (['CREATE TEMP TABLE "we""ird" (a INTEGER)'], 'we"ird'),
    "another name": (["CREATE TEMP VIEW u AS SELECT 1 AS a"], "t"),
    "a view in the main schema": (["CREATE VIEW v AS SELECT 1 AS a"], "v"),
    "dropped again": (["CREATE TEMP TABLE t (a INTEGER)", "DROP TABLE temp.t"], "t"),
    "made in an open transaction": (["BEGIN", "CREATE TEMP VIEW t AS SELECT 1 AS a"], "t"),
    "dropped in an open transaction": (["CREATE TEMP TABLE t (a INTEGER)", "BEGIN", "DROP TABLE temp.t"], "t"),
    "made and rolled back": (["BEGIN", "CREATE TEMP TABLE t (a INTEGER)", "ROLLBACK"], "t"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_answer_is_what_the_name_resolves_to(connect, case):
    con = connect()
    con.execute("CREATE TABLE t (a INTEGER PRIMARY KEY)")
    statements, name = CASES[case]
    for statement in statements:
        con.execute(statement)
    assert con.execute("SELECT vesk_temporary_entry(?)", [name]).fetchall() == [(_shadowed_by_duckdb(con, name),)]
    # Every row of a statement gets the one answer.
    assert {row[0] for row in con.execute("SELECT vesk_temporary_entry(?) FROM range(5000)", [name]).fetchall()} == {
        _shadowed_by_duckdb(con, name)}


def test_another_connection_has_temporary_entries_of_its_own(connect, tmp_path):
    con = connect(tmp_path / "db.duckdb")
    con.execute("CREATE TABLE t (a INTEGER PRIMARY KEY)")
    con.execute("CREATE TEMP VIEW t AS SELECT 1 AS a")
    other = con.cursor()
    try:
        assert other.execute("SELECT vesk_temporary_entry('t')").fetchall() == [(False,)]
        assert con.execute("SELECT vesk_temporary_entry('t')").fetchall() == [(True,)]
    finally:
        other.close()


@pytest.mark.parametrize("call, problem", [
    ("vesk_temporary_entry(NULL)", "must not be NULL"),
    ("vesk_temporary_entry('')", "must have 1 to 1024 bytes"),
    ("vesk_temporary_entry(repeat('x', 1025))", "must have 1 to 1024 bytes"),
    ("vesk_temporary_entry(CAST(range AS VARCHAR)) FROM range(3)", "must be a constant"),
])
def test_a_name_that_is_no_constant_name_is_refused(connect, call, problem):
    con = connect()
    with pytest.raises(duckdb.BinderException, match="vesk_temporary_entry\\(name\\): .*" + problem):
        con.execute("SELECT " + call).fetchall()
