"""A written table's incremental views are looked up only once the database has any view.

The engine counts the views ever created on a database; while the count is 0 the proxy asks
for no table's view list (a statement per written table otherwise) and remembers nothing, so a
view created later, on any connection, is found at the next write."""

import pytest

from morvik_duckdb import Model
from morvik_duckdb.proxy import write_propagation


@pytest.fixture
def con():
    """The connection of a fresh model, with the table the view reads."""
    model = Model()
    model.con.execute("CREATE TABLE t (a VARCHAR, b INTEGER)")
    yield model.con
    model.close()


@pytest.fixture
def lookups(monkeypatch):
    """The view-list statements the proxy sends to the engine."""
    sent = []
    real = write_propagation._engine_rows

    def counted(proxy, sql, *args, **kwargs):
        if "views_for_table" in sql:
            sent.append(sql)
        return real(proxy, sql, *args, **kwargs)

    monkeypatch.setattr(write_propagation, "_engine_rows", counted)
    return sent


def _view_rows(con):
    return sorted(con._con.execute("SELECT a, b FROM vesk_fivm_view('V')").fetchall())


@pytest.mark.parametrize("create_on", ["model", "cursor"])
def test_views_are_looked_up_once_one_exists(con, lookups, create_on):
    con.execute("INSERT INTO t VALUES ('gone', 0)")
    con.execute("UPDATE t SET b = 1")
    con.execute("DELETE FROM t")
    assert con.no_views_created() and lookups == []
    # Created beside the model (a cursor of its connection) or through it, over the empty table.
    creator = con._con.cursor() if create_on == "cursor" else con
    creator.execute(
        "SELECT vesk_create_incremental_view('V', '\"a\" VARCHAR, \"b\" INTEGER', "
        "'SELECT x.\"a\", x.\"b\" FROM \"t\" AS x', 'boolean')").fetchall()
    assert not con.no_views_created()
    con.execute("INSERT INTO t VALUES ('p', 1), ('q', 2)")
    con.execute("DELETE FROM t WHERE a = 'q'")
    assert lookups
    # The oracle: the table's own rows.
    assert _view_rows(con) == sorted(con._con.execute("SELECT a, b FROM t").fetchall()) == [("p", 1)]


def test_a_view_dropped_again_keeps_the_lookups(con, lookups):
    # The count never goes down: a dropped view leaves the lookups as they were (they find nothing).
    con.execute("SELECT vesk_create_incremental_view('V', '\"a\" VARCHAR, \"b\" INTEGER', "
                "'SELECT x.\"a\", x.\"b\" FROM \"t\" AS x', 'boolean')").fetchall()
    con.execute("SELECT vesk_drop_incremental_view('V')").fetchall()
    con.execute("INSERT INTO t VALUES ('p', 1)")
    assert not con.no_views_created() and lookups
    assert con._con.execute("SELECT a, b FROM t").fetchall() == [("p", 1)]


def _define(creator, name, table):
    creator.execute(f"SELECT vesk_create_incremental_view('{name}', '\"a\" VARCHAR, \"b\" INTEGER', "
                    f"'SELECT x.\"a\", x.\"b\" FROM \"{table}\" AS x', 'boolean')").fetchall()


# A change to the views' definitions made beside the model, after its lists of t's and u's views
# were remembered: the view it names, and the SQL of the rows that view must hold after the writes.
CHANGES_BESIDE = {
    "another view": ("SELECT vesk_create_incremental_view('W', '\"a\" VARCHAR, \"b\" INTEGER', "
                     "'SELECT x.\"a\", x.\"b\" FROM \"t\" AS x', 'boolean')", "W", "SELECT a, b FROM t"),
    "a rule over another table": ("SELECT vesk_add_incremental_view_rule('V', 'SELECT y.\"a\", y.\"b\" FROM \"u\" AS y')",
                                  "V", "SELECT a, b FROM t UNION SELECT a, b FROM u"),
    "the view replaced": ("SELECT vesk_create_incremental_view('V', '\"a\" VARCHAR, \"b\" INTEGER', "
                          "'SELECT y.\"a\", y.\"b\" FROM \"u\" AS y', 'boolean')", "V", "SELECT a, b FROM u"),
    "the view dropped": ("SELECT vesk_drop_incremental_view('V')", None, None),
}


@pytest.mark.parametrize("change", list(CHANGES_BESIDE))
def test_views_changed_beside_the_model_are_followed_at_the_next_write(change):
    sql, view, expected = CHANGES_BESIDE[change]
    model = Model()
    con = model.con
    try:
        con.execute("CREATE TABLE t (a VARCHAR, b INTEGER)")
        con.execute("CREATE TABLE u (a VARCHAR, b INTEGER)")
        _define(con, "V", "t")
        # Both tables written once, so the model remembers their views (V; none).
        con.execute("INSERT INTO t VALUES ('gone', 0)")
        con.execute("INSERT INTO u VALUES ('gone', 0)")
        con.execute("DELETE FROM t")
        con.execute("DELETE FROM u")
        con._con.cursor().execute(sql).fetchall()
        con.execute("INSERT INTO t VALUES ('p', 1), ('q', 2)")
        con.execute("INSERT INTO u VALUES ('r', 3)")
        con.execute("DELETE FROM t WHERE a = 'q'")
        con.execute("UPDATE u SET b = 4")
        assert not model.fivm_propagation_failures
        if view is not None:
            held = sorted(con._con.execute(f"SELECT a, b FROM vesk_fivm_view('{view}')").fetchall())
            assert held == sorted(con._con.execute(expected).fetchall())
    finally:
        model.close()
