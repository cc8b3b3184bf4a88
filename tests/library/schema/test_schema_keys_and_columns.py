import duckdb
import pytest

from morvik_duckdb.proxy.proxy import ConnectionProxy
from morvik_duckdb.schema import column_cache as cc
from morvik_duckdb.schema.composite_key import composite_key_sql, escaped_key_part_sql
from morvik_duckdb.sql.model_session import session_of


def test_escaped_part_text():
    assert escaped_key_part_sql('"a"') == "replace(replace(CAST(\"a\" AS VARCHAR), '\\', '\\\\'), '_', '\\_')"
    assert composite_key_sql(['"a"', 't."b"']) == (
        "CONCAT_WS('_', " + escaped_key_part_sql('"a"') + ", " + escaped_key_part_sql('t."b"') + ")"
    )
    assert composite_key_sql(iter(['"a"'])) == "CONCAT_WS('_', " + escaped_key_part_sql('"a"') + ")"


@pytest.mark.parametrize(
    "parts,text",
    [
        (["x_y", "z"], "x\\_y_z"),
        (["x", "y_z"], "x_y\\_z"),
        (["x\\", "y"], "x\\\\_y"),
        (["plain", "1"], "plain_1"),
    ],
)
def test_identity_text_in_duckdb(parts, text):
    con = duckdb.connect()
    con.execute("CREATE TABLE k (a VARCHAR, b VARCHAR)")
    con.execute("INSERT INTO k VALUES (?, ?)", parts)
    assert con.execute("SELECT " + composite_key_sql(['"a"', '"b"']) + " FROM k").fetchone()[0] == text


def test_integer_and_text_parts_render_alike():
    con = duckdb.connect()
    got = con.execute("SELECT " + composite_key_sql(["1", "'1'"])).fetchone()[0]
    assert got == "1_1"


# -- column cache --------------------------------------------------------------

class Model:
    pass


class CountingRaw:
    def __init__(self):
        self.real = duckdb.connect()
        self.count = 0

    def execute(self, sql, *args, **kwargs):
        if "duckdb_columns" in sql:
            self.count += 1
        return self.real.execute(sql, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.fixture
def model():
    m = Model()
    raw = CountingRaw()
    m.con = ConnectionProxy(raw, m)
    return m


def test_hit_is_same_object_and_case_insensitive(model):
    model.con._con.real.execute("CREATE TABLE Foo (a INT, b INT)")
    first = cc.get_columns(model, "Foo")
    assert first == ["a", "b"]
    assert cc.get_columns(model, "foo") is first
    assert model.con._con.count == 1
    assert cc.get_columns(model.con, "FOO") is first


def test_quote_in_table_name(model):
    model.con._con.real.execute('CREATE TABLE "we""ird" (x INT)')
    assert cc.get_columns(model, 'we"ird') == ["x"]


def test_missing_table_not_cached(model):
    assert cc.get_columns(model, "later") is None
    assert cc.get_columns(model, "later") is None
    assert model.con._con.count == 2
    model.con.execute("CREATE TABLE later (z INT)")
    assert cc.get_columns(model, "later") == ["z"]
    assert cc.get_columns(model, "") is None
    assert not cc.column_exists(model, "later", "")


@pytest.mark.parametrize("schema,expected", [("main", ["a", "b"]), ("s3", ["a", "b"]), ("s2", ["zzz"])])
def test_same_named_tables_never_merge(schema, expected):
    m = Model()
    raw = duckdb.connect()
    m.con = ConnectionProxy(raw, m)
    raw.execute("CREATE SCHEMA s2; CREATE SCHEMA s3")
    raw.execute("CREATE TABLE main.t (a INT, b INT)")
    raw.execute("CREATE TABLE s2.t (zzz INT)")
    raw.execute("SET schema = '%s'" % schema)
    assert cc.get_columns(m, "t") == expected


def test_column_exists_and_note_added(model):
    model.con._con.real.execute("CREATE TABLE t (name INT)")
    assert cc.column_exists(model, "t", "NAME")
    cols = cc.get_columns(model, "t")
    cc.note_column_added(model, "t", "Name")
    assert cols == ["name"]
    cc.note_column_added(model, "t", "age")
    assert cols == ["name", "age"]
    cc.note_column_added(model, "never_seen", "x")
    assert "never_seen" not in cc._cache(model)


def test_miss_through_proxy_yields_none(model):
    model.con._con.real.execute("CREATE TABLE t (a INT)")
    assert cc.get_columns(model.con, "t") is None
    cc.get_columns(model, "t")
    assert cc.get_columns(model.con, "t") == ["a"]


def test_invalidate_is_quiet():
    m = Model()
    m.con = None
    cc.invalidate(m, "x")
    cc.invalidate_all(m)
    cc.invalidate_all(None)
    assert cc.get_columns(m, "x") is None


def test_resolution_never_flushes(model):
    from morvik_duckdb.schema import catalog_batch as cb

    cb.queue(model, "vesk_register_concept", ("C", "c", "id", ""))
    cc.invalidate_all(model.con)
    cc.note_column_added(model.con, "t", "a")
    assert session_of(model).schema.pending_batch is not None
