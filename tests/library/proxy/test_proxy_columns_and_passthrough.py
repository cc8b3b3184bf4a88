import duckdb
import pytest

from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.proxy.proxy import ConnectionProxy
from morvik_duckdb.schema import catalog_batch as cb
from morvik_duckdb.schema import column_cache


class Model:
    pass


@pytest.fixture
def proxy():
    model = Model()
    session_of(model).rules.data_dirty = False  # nothing has marked the data yet
    raw = duckdb.connect()
    p = ConnectionProxy(raw, model)
    model.con = p
    raw.execute('CREATE TABLE "Person" (id INT, name VARCHAR)')
    raw.execute("CREATE TABLE t (c INT)")
    raw.execute("CREATE TABLE u (a INT)")
    yield p
    raw.close()


def _cached(p):
    return column_cache._cache(p)


def _prime(p, *tables):
    for t in tables:
        assert column_cache.get_columns(p._model, t) is not None


@pytest.mark.parametrize(
    "stmt,after",
    [
        ('ALTER TABLE "Person" ADD COLUMN "age" BIGINT', {"person": ["id", "name", "age"], "t": ["c"]}),
        ("ALTER TABLE t ADD COLUMN IF NOT EXISTS C INT", {"person": ["id", "name"], "t": ["c"]}),
        ("alter table if exists t add if not exists d int", {"person": ["id", "name"], "t": ["c", "d"]}),
        ("ALTER TABLE s.t ADD COLUMN c INT", {}),
        ("ALTER TABLE t ADD COLUMN c", {"person": ["id", "name"]}),
        ('ALTER TABLE t ADD COLUMN "c"INT', {"person": ["id", "name"]}),
        ("ALTER TABLE t DROP COLUMN c", {"person": ["id", "name"]}),
        ("CREATE TABLE t(a INT)", {"person": ["id", "name"]}),
        ("DROP VIEW IF EXISTS t", {"person": ["id", "name"]}),
        ("SET search_path = 'x'", {}),
        ("SET threads = 4", {"person": ["id", "name"], "t": ["c"]}),
        ("RESET search_path", {"person": ["id", "name"], "t": ["c"]}),
        ("SELECT 1; ATTACH 'other.db'; ALTER TABLE t ADD COLUMN e INT", {}),
        ("CREATE TABLE t (a INT); ALTER TABLE t ADD COLUMN b INT", {"person": ["id", "name"]}),
        ("INSERT INTO t VALUES ('a;b')", {"person": ["id", "name"], "t": ["c"]}),
        ("", {"person": ["id", "name"], "t": ["c"]}),
        (" ; ;", {"person": ["id", "name"], "t": ["c"]}),
        ("-- note\nSELECT 1", {}),
        ('CREATE TABLE "a""b" (x INT)', {}),
    ],
)
def test_track_column_schema(proxy, stmt, after):
    _prime(proxy, "Person", "t")
    proxy._track_column_schema(stmt)
    assert _cached(proxy) == after


def test_add_column_on_uncached_table_stays_uncached(proxy):
    proxy._track_column_schema('ALTER TABLE "Person" ADD COLUMN "age" BIGINT')
    assert _cached(proxy) == {}
    proxy._invalidate_column_cache()


def test_sql_passthrough_flushes_on_lookup_and_tracks(proxy):
    model = proxy._model
    cb.queue(model, "vesk_register_concept", ("C", "c", "id", ""))
    _prime(proxy, "t")
    sql = proxy.sql
    assert session_of(model).schema.pending_batch is None
    sql("CREATE TABLE t2 (a INT)")
    # A new empty table changes no rows; dropping one changes what every reader of it finds.
    assert session_of(model).rules.data_dirty is False
    sql("DROP TABLE t")
    assert "t" not in _cached(proxy)
    assert session_of(model).rules.dirty is True


@pytest.mark.parametrize("flag", [None, "_evaluating_datalog", "_writing_solution"])
def test_sql_passthrough_write_marks_dirty(proxy, monkeypatch, flag):
    model = proxy._model
    if flag == "_evaluating_datalog":
        session_of(model).rules.evaluating = True
    elif flag:
        session_of(model).prescriptive.writing_solution = True
    seen = []
    monkeypatch.setattr(ConnectionProxy, "_fivm_intercept", lambda self, q, p: seen.append((q, p)))
    proxy.sql(" INSERT INTO t VALUES (1) ")
    assert session_of(model).rules.data_dirty is True
    assert session_of(model).rules.dirty is (flag is None)
    assert seen == [("INSERT INTO t VALUES (1)", ())]


def test_executemany_per_row_when_views_exist(proxy, monkeypatch):
    monkeypatch.setattr(ConnectionProxy, "_fivm_returning_target", lambda self, q: ("t", 1, ["v"], None, None))
    rows = []
    monkeypatch.setattr(ConnectionProxy, "_fivm_propagate_rows", lambda self, tbl, op, r, v: rows.extend(r))
    res = proxy.executemany("INSERT INTO t VALUES (?)", [[1], [2]])
    assert rows == [(1,), (2,)]
    assert res is not None
    assert proxy.executemany("INSERT INTO t VALUES (?)", []) is None
    assert proxy._con.execute("SELECT count(*) FROM t").fetchone() == (2,)


def test_executemany_without_views_calls_raw_once(proxy, monkeypatch):
    seen = []
    monkeypatch.setattr(ConnectionProxy, "_fivm_intercept", lambda self, q, p: seen.append(p))
    proxy.executemany("INSERT INTO t VALUES (?)", [[1], [2]])
    assert proxy._con.execute("SELECT count(*) FROM t").fetchone() == (2,)
    assert seen == [[1], [2]]
    assert session_of(proxy._model).rules.data_dirty is True


def test_plain_attributes_are_not_wrapped_and_do_not_flush(proxy):
    model = proxy._model
    cb.queue(model, "vesk_register_concept", ("C", "c", "id", ""))
    assert proxy.description is None or proxy.description is not None
    # A fetch on the connection reads the connection's pending result (under the statement lock).
    proxy._con.execute("SELECT 7")
    assert proxy.fetchall() == [(7,)]
    assert session_of(model).schema.pending_batch is not None
    cursor = proxy.cursor()
    assert session_of(model).schema.pending_batch is None
    assert isinstance(cursor, duckdb.DuckDBPyConnection)
    with pytest.raises(AttributeError):
        proxy.no_such_attribute


def test_rollback_drops_caches(proxy):
    _prime(proxy, "t")
    proxy.execute("BEGIN")
    proxy.execute("ALTER TABLE t ADD COLUMN z INT")
    assert column_cache.get_columns(proxy._model, "t") == ["c", "z"]
    proxy._fivm_views_memo = {}
    proxy.rollback()
    assert _cached(proxy) == {}
    assert "_fivm_views_memo" not in proxy.__dict__
    assert column_cache.get_columns(proxy._model, "t") == ["c"]


def test_failing_rollback_leaves_caches(proxy):
    _prime(proxy, "t")
    with pytest.raises(duckdb.Error):
        proxy.rollback()  # no transaction open
    assert "t" in _cached(proxy)


def test_keyword_only_sql_is_not_seen(proxy, monkeypatch):
    seen = []
    monkeypatch.setattr(ConnectionProxy, "_track_column_schema", lambda self, q: seen.append(q))
    proxy.sql(query="INSERT INTO t VALUES (1)")
    assert seen == [] and session_of(proxy._model).rules.data_dirty is False


def test_after_external_write_without_model(monkeypatch):
    p = ConnectionProxy(duckdb.connect(), None)
    seen = []
    monkeypatch.setattr(ConnectionProxy, "_fivm_intercept", lambda self, q, params: seen.append((q, params)))
    p._after_external_write(" DELETE FROM t ", ("DELETE FROM t", (1,)))
    assert seen == [("DELETE FROM t", (1,))]


def test_has_flush_point():
    model = Model()
    model.con = ConnectionProxy(duckdb.connect(), model)
    assert cb._has_flush_point(model)
    model.con = duckdb.connect()
    assert not cb._has_flush_point(model)
