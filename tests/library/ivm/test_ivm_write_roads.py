"""Every road a write takes through the model's connection keeps a Boolean view equal to its table.

The view V copies the table t (a VARCHAR, b INTEGER). Statements that merely
mention a write (inside a literal, a comment, an EXPLAIN) must not reach it.
"""

import warnings

import pytest

from morvik_duckdb import fivm_bulk_load

START = [("p", 1), ("q", 2)]


def rows(con, sql):
    return sorted(set(tuple(r) for r in con._con.execute(sql).fetchall()))


def view_rows(con, view="V"):
    return rows(con, "SELECT a, b FROM vesk_fivm_view('" + view + "')")


def create_view(con, name="V", table="t"):
    con.execute(
        "SELECT vesk_create_incremental_view(?, ?, ?, 'boolean')",
        [name, '"a" VARCHAR, "b" INTEGER', 'SELECT x."a", x."b" FROM "' + table + '" AS x'],
    ).fetchall()


@pytest.fixture
def db():
    from morvik_duckdb import Model

    model = Model()
    con = model.con
    con.execute("CREATE TABLE t (a VARCHAR, b INTEGER)")
    con.execute("CREATE TABLE audit (note VARCHAR)")
    create_view(con)
    for a, b in START:
        con.execute("INSERT INTO t VALUES (?, ?)", [a, b])
    yield model
    model.close()


@pytest.mark.parametrize("sql, params", [
    # Read back with RETURNING.
    ("INSERT INTO t VALUES ('x', 1)", None),
    ("INSERT INTO t (b, a) VALUES (?, ?)", [2, "y"]),
    ("INSERT INTO t VALUES ('x', 1), ('y', 2)", None),
    ("INSERT INTO t SELECT 'z', 3", None),
    ("INSERT INTO main.t VALUES ('s', 1)", None),
    ("DELETE FROM t WHERE a = 'p'", None),
    ("DELETE FROM t", None),
    ("UPDATE t SET b = 9 WHERE a = ?", ["p"]),
    ("UPDATE t AS x SET b = b + 1 WHERE x.b > 1", None),
    ("UPDATE t SET a = 'where from'", None),
    ("WITH s AS (SELECT 'q' AS a) DELETE FROM t WHERE a IN (SELECT a FROM s)", None),
    ("INSERT INTO t VALUES ('it''s -- no comment /* either */', 4)", None),
    ("INSERT INTO t VALUES ('x', 1); DELETE FROM t WHERE a = 'p'", None),
    # Read off the text: a comment or a RETURNING of its own keeps the database from reporting the rows.
    ("INSERT INTO t VALUES ('c', 5) -- insert into t values ('no', 0)", None),
    ("INSERT INTO t VALUES ('c', 5) /* , ('no', 0) */", None),
    ("/* first */ INSERT INTO t VALUES (?, ?)", ["d", 6]),
    ("DELETE FROM t WHERE a = 'p' AND b = 1 -- delete from t where a = 'q' and b = 2", None),
    ("UPDATE t SET a = 'r' WHERE a = 'q' AND b = 2 -- moved", None),
    ("INSERT INTO t VALUES ('e', 7) RETURNING a", None),
])
def test_a_write_reaches_the_view(db, sql, params):
    con = db.con
    con.execute(sql, params) if params is not None else con.execute(sql)
    assert view_rows(con) == rows(con, "SELECT a, b FROM t")
    assert getattr(db, "fivm_propagation_failures", None) in (None, [])


@pytest.mark.parametrize("sql", [
    "SELECT 'insert into t values (''x'', 1)'",
    "SELECT 1 -- insert into t values ('x', 1)",
    "SELECT 1 /* delete from t where a = 'p' and b = 1 */",
    "INSERT INTO audit VALUES ('please update t set a = ''z'' where a = ''p'' and b = 1')",
    "INSERT INTO audit VALUES ('x') -- insert into t values ('x', 1)",
    "EXPLAIN INSERT INTO t VALUES ('x', 1)",
    "SELECT $$delete from t where a = 'q' and b = 2$$",
])
def test_a_write_named_inside_a_literal_or_a_comment_does_not_reach_the_view(db, sql):
    con = db.con
    before = view_rows(con)
    con.execute(sql)
    assert view_rows(con) == before == rows(con, "SELECT a, b FROM t")


@pytest.mark.parametrize("call", [
    lambda con: con.executemany("INSERT INTO t VALUES (?, ?)", [("m", 1), ("n", 2)]),
    lambda con: con.executemany("DELETE FROM t WHERE a = ?", [["p"], ["q"]]),
    lambda con: con.executemany("UPDATE t SET b = ? WHERE a = ?", [[5, "p"], [6, "q"]]),
    lambda con: con.sql("INSERT INTO t VALUES ('s', 8)"),
    lambda con: con.sql("DELETE FROM t WHERE a = 'q' AND b = 2"),
])
def test_passthrough_writes_reach_the_view(db, call):
    call(db.con)
    assert view_rows(db.con) == rows(db.con, "SELECT a, b FROM t")


_COUNTED_WRITES = [
    ("insert", lambda con: con.execute("INSERT INTO t VALUES ('x', 1), ('y', 2)"), 2),
    ("delete", lambda con: con.execute("DELETE FROM t WHERE b > 1"), 1),
    ("update", lambda con: con.execute("UPDATE t SET b = b + 10"), 2),
    ("delete after a comment", lambda con: con.execute("/* a note */ DELETE FROM t WHERE b > 1"), 1),
    ("sql delete by range", lambda con: con.sql("DELETE FROM t WHERE b > 1"), 1),
    ("sql insert select", lambda con: con.sql("INSERT INTO t SELECT 'r' || i, i FROM range(3) AS r(i)"), 3),
    ("query update with a parameter", lambda con: con.query("UPDATE t SET a = upper(a) WHERE b < ?", params=[5]), 2),
    ("sql update from, unread", lambda con: con.sql("UPDATE t SET b = 0 FROM audit WHERE t.a = 'p'"), 1),
]


@pytest.mark.parametrize("call, count", [c[1:] for c in _COUNTED_WRITES], ids=[c[0] for c in _COUNTED_WRITES])
def test_a_write_answers_its_row_count_and_reaches_the_view(db, call, count):
    import pandas as pd

    con = db.con
    db.con.execute("INSERT INTO audit VALUES ('n')")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an unread write is warned about; its record is checked below
        result = call(con)
    assert result.fetchall() == [(count,)]
    assert view_rows(con) == rows(con, "SELECT a, b FROM t")
    # Nothing the pipeline ran is left unfinished on the connection.
    con.register("frame", pd.DataFrame({"k": [1]}))


def test_an_unread_write_is_recorded_and_its_view_derived_again(db):
    con = db.con
    con.execute("INSERT INTO audit VALUES ('n')")
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        con.execute("UPDATE t SET b = 0 FROM audit WHERE t.a = 'p'")
    assert view_rows(con) == rows(con, "SELECT a, b FROM t") == [("p", 0), ("q", 2)]


def test_an_unread_write_is_recorded_and_warned_once(db):
    con = db.con
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        con.execute("UPDATE t SET b = 0 FROM audit WHERE t.a = 'p'")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        con.execute("UPDATE t SET b = 1 FROM audit WHERE t.a = 'q'")
    failures = db.fivm_propagation_failures
    assert [(f["view"], f["table"]) for f in failures] == [("V", "t"), ("V", "t")]
    assert all(f["error"].startswith("RuntimeError: vesk could not determine") for f in failures)


def test_a_failing_view_is_recorded_per_row_and_the_other_view_still_gets_every_row(db):
    con = db.con
    # The engine read t's two columns for V; a third column makes every row of t the wrong width for it.
    con.execute("ALTER TABLE t ADD COLUMN c INTEGER")
    with pytest.warns(RuntimeWarning, match="created over base tables that already hold rows"):
        con.execute(
            "SELECT vesk_create_incremental_view('W', ?, ?, 'boolean')",
            ['"a" VARCHAR, "c" INTEGER', 'SELECT x."a", x."c" FROM "t" AS x'],
        ).fetchall()
    with pytest.warns(RuntimeWarning) as caught:
        con.execute("INSERT INTO t SELECT 'r' || i, i, i FROM range(5) AS r(i)")
    assert len([w for w in caught if "'V'" in str(w.message)]) == 1
    failures = db.fivm_propagation_failures
    assert len(failures) == 5 and {f["view"] for f in failures} == {"V"}
    assert rows(con, "SELECT a, c FROM vesk_fivm_view('W')") == [("r" + str(i), i) for i in range(5)]


def test_the_failure_record_stops_at_one_hundred_entries(db):
    con = db.con
    db.fivm_propagation_failures = None
    for i in range(105):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            con.execute("UPDATE t SET b = ? FROM audit WHERE t.a = 'u'", [i])
    assert len(db.fivm_propagation_failures) == 100


@pytest.mark.parametrize("rollback", [
    lambda con: con.execute("ROLLBACK"),
    lambda con: con.rollback(),
])
def test_a_rollback_derives_the_view_again_from_the_table(db, rollback):
    con = db.con
    con.execute("BEGIN TRANSACTION")
    con.execute("INSERT INTO t VALUES ('gone', 0)")
    con.execute("DELETE FROM t WHERE a = 'p'")
    assert ("gone", 0) in view_rows(con)
    rollback(con)
    assert view_rows(con) == rows(con, "SELECT a, b FROM t") == START


def test_a_view_over_filled_tables_is_warned_about_and_bulk_loaded(db):
    con = db.con
    con.execute("CREATE TABLE u (a VARCHAR, b INTEGER)")
    con.execute("INSERT INTO u VALUES ('k', 1), ('l', 2)")
    with pytest.warns(RuntimeWarning, match=r"view\(s\) \['late'\].*u \(2 rows\).*fivm_bulk_load\(con, 'late', 'u'\)"):
        con.execute("SELECT vesk_create_incremental_view('Late', '\"a\" VARCHAR, \"b\" INTEGER', "
                    "'SELECT x.\"a\", x.\"b\" FROM \"u\" AS x', 'boolean')")
    assert view_rows(con, "Late") == []
    assert fivm_bulk_load(con, "Late", "u") == 2
    assert view_rows(con, "Late") == rows(con, "SELECT a, b FROM u")


def test_bulk_load_refuses_a_payload_column_the_table_lacks_and_passes_the_engine_error_on(db):
    import duckdb

    with pytest.raises(ValueError, match="fivm_bulk_load: payload_column 'weight' is not a column of 't'"):
        fivm_bulk_load(db.con, "V", "t", payload_column="weight")
    with pytest.raises(duckdb.Error, match="no incremental view named 'nothing'"):
        fivm_bulk_load(db.con, "nothing", "t")


def test_a_weighted_view_over_filled_tables_is_warned_about_too(db):
    con = db.con
    con.execute("CREATE TABLE road (src BIGINT, dst BIGINT, w DOUBLE)")
    con.execute("INSERT INTO road VALUES (1, 2, 1.5)")
    with pytest.warns(RuntimeWarning, match=r"road \(1 rows\).*fivm_bulk_load\(con, 'dist', 'road'\)"):
        con.execute("SELECT vesk_create_incremental_view_recursive('dist', '\"id\" BIGINT', "
                    "'SELECT e.\"dst\" FROM \"dist\" AS p1 JOIN \"road\" AS e ON e.\"src\" = p1.\"id\"', 'tropical')")


def test_a_failing_view_does_not_abort_the_callers_transaction(db):
    con = db.con
    con.execute("ALTER TABLE t ADD COLUMN c INTEGER")  # V now fails for every row of t
    con.execute("BEGIN TRANSACTION")
    with pytest.warns(RuntimeWarning, match="'V' was not maintained"):
        con.execute("INSERT INTO t VALUES ('kept', 3, 3)")
    con.execute("INSERT INTO audit VALUES ('after')")
    con.execute("COMMIT")
    assert rows(con, "SELECT a FROM t WHERE b = 3") == [("kept",)]
    assert rows(con, "SELECT note FROM audit") == [("after",)]


def _new_view_over_a_known_table(con):
    # t's list ("V") is in the memo; a second view over t must join it.
    create_view(con, "W", "t")
    fivm_bulk_load(con, "W", "t")
    return "W"


def _first_view_over_a_table_known_to_have_none(con):
    # u was written while it had no view, so the memo holds its empty list.
    con.execute("INSERT INTO u VALUES ('p', 1)")
    con.execute("DELETE FROM u")
    create_view(con, "W", "u")
    return "W"


def _view_added_after_a_rollback(con):
    con.execute("BEGIN TRANSACTION")
    con.execute("INSERT INTO u VALUES ('gone', 0)")
    con.rollback()
    create_view(con, "W", "u")
    return "W"


def _table_replaced_with_its_columns_swapped(con):
    # The view keeps reading (a, b) by name; the row arrives in the new declared order.
    con.execute("INSERT INTO u VALUES ('p', 1)")
    con.execute("DELETE FROM u")
    create_view(con, "W", "u")
    con.execute("DROP TABLE u")
    con.execute("CREATE TABLE u (b INTEGER, a VARCHAR)")
    return "W"


@pytest.mark.parametrize("make_view", [
    _new_view_over_a_known_table,
    _first_view_over_a_table_known_to_have_none,
    _view_added_after_a_rollback,
    _table_replaced_with_its_columns_swapped,
])
def test_views_defined_after_the_table_was_looked_up_receive_the_next_writes(db, make_view):
    con = db.con
    con.execute("CREATE TABLE u (a VARCHAR, b INTEGER)")
    # Look the tables up once, so their view lists are remembered.
    con.execute("INSERT INTO t VALUES ('seen', 0)")
    view = make_view(con)
    table = "t" if view_rows(con, view) else "u"
    con.execute("INSERT INTO " + table + " (a, b) VALUES ('late', 9)")
    con.execute("DELETE FROM " + table + " WHERE a = 'seen'")
    assert view_rows(con, view) == rows(con, "SELECT a, b FROM " + table)
    assert ("late", 9) in view_rows(con, view)
    assert getattr(db, "fivm_propagation_failures", None) in (None, [])


@pytest.mark.parametrize("with_view", [False, True], ids=["no view on the database", "a view"])
def test_a_write_whose_tables_the_text_hides_asks_for_views_only_once_one_exists(with_view):
    from morvik_duckdb import Model

    model = Model()
    try:
        con = model.con
        con.execute("CREATE TABLE t (a VARCHAR, b INTEGER)")
        if with_view:
            create_view(con)
        con.execute("PREPARE ins AS INSERT INTO t VALUES ($1, $2)")
        raw = con._con
        raw.execute("CALL enable_logging('QueryLog')")
        con.execute("EXECUTE ins('x', 1)")
        asked = raw.execute("SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' "
                            "AND message LIKE '%vesk_fivm_view%'").fetchone()[0]
        raw.execute("CALL disable_logging()")
        assert rows(con, "SELECT a, b FROM t") == [("x", 1)]
        if with_view:
            assert view_rows(con) == [("x", 1)]
        else:
            assert asked == 0
    finally:
        model.close()
