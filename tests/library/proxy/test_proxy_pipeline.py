import threading

import duckdb
import pytest

from morvik_duckdb.sql.model_session import RuleHooks, session_of
from morvik_duckdb.compiler import catalog_sync
from morvik_duckdb.proxy.proxy import ConnectionProxy
from morvik_duckdb.schema import catalog_batch as cb
from morvik_duckdb.schema import column_cache


class _SettleThroughTheModel(RuleHooks):
    def settle(self, model):
        return model.flush_and_evaluate()


class Model:
    def __init__(self):
        self.settled = 0
        session_of(self).rules.hooks = _SettleThroughTheModel()

    def flush_and_evaluate(self):
        self.settled += 1


class RecordingRaw:
    """Wraps a real DuckDB connection and records what reaches it."""

    def __init__(self):
        self.real = duckdb.connect()
        self.statements = []

    def execute(self, sql, *args, **kwargs):
        self.statements.append(str(sql))
        return self.real.execute(sql, *args, **kwargs)

    def extract_statements(self, text):
        return self.real.extract_statements(text)

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.fixture
def setup():
    model = Model()
    session_of(model).rules.data_dirty = False  # nothing has marked the data yet
    raw = RecordingRaw()
    proxy = ConnectionProxy(raw, model)
    model.con = proxy
    yield model, raw, proxy
    raw.close()


def _queue_concept(model):
    cb.queue(model, "vesk_register_concept", ("C", "c", "id", ""))


def _registration_sent(raw):
    return any("vesk_register_concept" in s for s in raw.statements)


def test_construction_and_lock():
    raw = duckdb.connect()
    p = ConnectionProxy(raw, None)
    assert p._con is raw and p._model is None
    assert p.statement_lock() is p.statement_lock()
    with p.statement_lock():
        with p.statement_lock():
            assert p.execute("SELECT 1").fetchall() == [(1,)]
    p._flush_pending_registrations()
    p.execute("CREATE TABLE t (a INT)")
    p.execute("INSERT INTO t VALUES (1)")


def test_catalog_neutral_skips_flush_once(setup):
    model, raw, proxy = setup
    _queue_concept(model)
    proxy.execute_catalog_neutral("SELECT * FROM duckdb_columns()").fetchall()
    assert not _registration_sent(raw)
    assert "_suppress_registration_flush" not in proxy.__dict__
    proxy.execute("SELECT 2")
    assert _registration_sent(raw)
    assert raw.statements.index("SELECT 2") > 0
    assert session_of(model).schema.pending_batch is None


def test_schema_only_ddl_does_not_flush_but_tracks_columns(setup):
    model, raw, proxy = setup
    proxy.execute("CREATE TABLE t (a INT)")
    assert column_cache.get_columns(model, "t") == ["a"]
    _queue_concept(model)
    before = len(raw.statements)
    proxy.execute("ALTER TABLE t ADD COLUMN c INT")
    assert raw.statements[before:] == ["ALTER TABLE t ADD COLUMN c INT"]
    assert column_cache.get_columns(model, "t") == ["a", "c"]
    assert session_of(model).schema.pending_batch is not None
    proxy.execute("BEGIN")
    assert _registration_sent(raw)
    proxy.execute("ROLLBACK")


def test_flush_error_requeues_and_statement_runs(setup):
    model, raw, proxy = setup

    class Boom(cb.CatalogBatch):
        __slots__ = ()

        def flush(self, con):
            raise RuntimeError("broken")

    batch = Boom()
    batch.add("vesk_register_concept", ("C", "c", "id", ""))
    session_of(model).schema.pending_batch = batch
    assert proxy.execute("SELECT 3").fetchall() == [(3,)]
    assert session_of(model).schema.pending_batch is batch


def test_flush_interrupt_requeues_and_propagates(setup):
    model, raw, proxy = setup

    class Stop(cb.CatalogBatch):
        __slots__ = ()

        def flush(self, con):
            raise KeyboardInterrupt

    batch = Stop()
    batch.add("vesk_register_concept", ("C", "c", "id", ""))
    session_of(model).schema.pending_batch = batch
    with pytest.raises(KeyboardInterrupt):
        proxy.execute("SELECT 1")
    assert session_of(model).schema.pending_batch is batch


def test_rules_settle_before_each_statement_but_not_while_evaluating(setup):
    model, raw, proxy = setup
    proxy.execute("SELECT 1")
    assert model.settled == 1
    session_of(model).rules.evaluating = True
    proxy.execute("SELECT 1")
    assert model.settled == 1


def test_failing_rules_fail_the_statement(setup):
    model, raw, proxy = setup

    def bad():
        raise ValueError("rule r is broken")

    model.flush_and_evaluate = bad
    with pytest.raises(ValueError, match="^rule r is broken$"):
        proxy.execute("SELECT 5")
    assert "SELECT 5" not in raw.statements


def test_failing_rules_only_warn_when_the_model_says_so(setup, logged, caplog):
    model, raw, proxy = setup

    def bad():
        raise ValueError("rule r is broken")

    model.flush_and_evaluate = bad
    session_of(model).rules.on_error = "warn"
    assert proxy.execute("SELECT 5").fetchall() == [(5,)]
    (record,) = caplog.records
    assert isinstance(record.exc_info[1], ValueError)  # logged with its traceback
    assert "PROXY EXCEPTION: rule r is broken" in logged()


@pytest.mark.parametrize(
    "sql,data_dirty,dirty",
    [
        ("INSERT INTO t VALUES (1)", True, True),
        ("update t SET a = 2", True, True),
        ("DELETE FROM t", True, True),
        ("SELECT * FROM t", False, False),
        # DuckDB's parser decides: a write after a WITH list or a comment is a write,
        # one named inside a comment or under EXPLAIN is not.
        ("WITH x AS (SELECT 1) DELETE FROM t", True, True),
        ("/* note */ DELETE FROM t", True, True),
        ("SELECT 1 -- DELETE FROM t", False, False),
        ("EXPLAIN DELETE FROM t", False, False),
    ],
)
def test_dirty_marking(setup, sql, data_dirty, dirty):
    model, raw, proxy = setup
    proxy.execute("CREATE TABLE t (a INT)")
    proxy.execute(sql)
    assert session_of(model).rules.data_dirty is data_dirty
    assert session_of(model).rules.dirty is dirty


def test_solution_write_marks_data_only(setup):
    model, raw, proxy = setup
    proxy.execute("CREATE TABLE t (a INT)")
    session_of(model).prescriptive.writing_solution = True
    proxy.execute("INSERT INTO t VALUES (1)")
    assert session_of(model).rules.data_dirty is True
    assert session_of(model).rules.dirty is False


def test_failed_statement_drops_caches_and_reraises(setup):
    model, raw, proxy = setup
    proxy.execute("CREATE TABLE t (a INT)")
    assert column_cache.get_columns(model, "t") == ["a"]
    proxy._fivm_views_memo = {"t": []}
    with pytest.raises(duckdb.Error, match="nope"):
        proxy.execute("ALTER TABLE t ADD COLUMN b INT; SELECT * FROM nope")
    assert column_cache._cache(proxy) == {}
    assert "_fivm_views_memo" not in proxy.__dict__


@pytest.mark.parametrize(
    "sql,internal,bumped",
    [
        ("SELECT vesk_clear_catalog()", False, True),
        ("SELECT vesk_clear_catalog()", True, False),
        ("SELECT 'vesk_clear_catalog()'", False, False),
    ],
)
def test_sync_epoch_bump(setup, sql, internal, bumped):
    model, raw, proxy = setup
    proxy.execute("CREATE MACRO vesk_clear_catalog() AS 1")
    if internal:
        proxy.__dict__["_vesk_internal_catalog_clear"] = True
    before = catalog_sync._SYNC_EPOCH[0]
    proxy.execute(sql)
    assert (catalog_sync._SYNC_EPOCH[0] != before) is bumped
    assert "_vesk_internal_catalog_clear" not in proxy.__dict__


@pytest.mark.parametrize(
    "sql,dropped",
    [
        ("SELECT 'vesk_create_incremental_view'", True),
        ("SELECT 'VESK_ADD_INCREMENTAL_VIEW_RULE'", True),
        ("DROP TABLE IF EXISTS t", True),
        ("CREATE TABLE t2 (a INT)", True),
        ("SET search_path = 'main'", True),
        # Reads and propagations of views, and catalog registrations, keep the lists.
        ("SELECT 'vesk_register_concept'", False),
        ("SELECT 'vesk_fivm_propagate', 'vesk_fivm_view'", False),
        ("SELECT 1", False),
    ],
)
def test_view_memo_dropped_on_view_definitions_and_ddl(setup, sql, dropped):
    model, raw, proxy = setup
    proxy._fivm_views_memo = {"t": ["v"]}
    proxy._fivm_all_views_memo = {"t": ["v"]}
    proxy.execute(sql)
    assert ("_fivm_views_memo" not in proxy.__dict__) is dropped
    assert ("_fivm_all_views_memo" not in proxy.__dict__) is dropped


def test_multi_statement_text_runs_as_one_call_without_intercepted_write(setup):
    model, raw, proxy = setup
    before = len(raw.statements)
    proxy.execute("CREATE TABLE a (x INT); CREATE TABLE b (y INT)")
    assert len(raw.statements) - before == 1


def test_multi_statement_split_when_a_write_is_intercepted(setup, monkeypatch):
    model, raw, proxy = setup
    proxy.execute("CREATE TABLE t (a INT); CREATE TABLE u (a INT)")
    monkeypatch.setattr(ConnectionProxy, "_fivm_any_statement_is_intercepted", lambda self, parts: True)
    res = proxy.execute("INSERT INTO t VALUES (1); INSERT INTO u VALUES (2) RETURNING a")
    assert res.fetchall() == [(2,)]
    # View and column lookups run on the same connection; the user's statements are the writes.
    written = [s.strip().rstrip(";") for s in raw.statements if s.strip().startswith("INSERT")]
    assert written[-2:] == ["INSERT INTO t VALUES (1)", "INSERT INTO u VALUES (2) RETURNING a"]
    # With a parameter list the text is never split.
    before = len([s for s in raw.statements if s.strip().startswith("INSERT")])
    proxy.execute("INSERT INTO t VALUES (?)", [3])
    assert len([s for s in raw.statements if s.strip().startswith("INSERT")]) - before == 1


def test_returning_path_appends_returning_and_propagates(setup, monkeypatch):
    model, raw, proxy = setup
    proxy.execute("CREATE TABLE t (a INT)")
    seen = {}
    monkeypatch.setattr(ConnectionProxy, "_fivm_returning_target", lambda self, q: ("t", 1, ["v"], None, None))
    monkeypatch.setattr(ConnectionProxy, "_fivm_propagate_rows",
                        lambda self, tbl, op, rows, views: seen.setdefault("calls", []).append((tbl, op, rows, views)))
    monkeypatch.setattr(ConnectionProxy, "_fivm_intercept", lambda self, q, p: seen.setdefault("text", True))
    monkeypatch.setattr(ConnectionProxy, "_warn_if_fivm_write_was_not_intercepted",
                        lambda self, q, intercepted: seen.setdefault("intercepted", intercepted))
    res = proxy.execute("INSERT INTO t VALUES (?);  ", [7])
    # The rows come back with the write's transaction number, which the views' statements compare theirs with.
    assert "INSERT INTO t VALUES (?) RETURNING *, txid_current()" in raw.statements
    # The caller gets the write's own answer, its row count.
    assert res.fetchall() == [(1,)]
    assert seen["calls"] == [("t", 1, [(7,)], ["v"])]
    assert "text" not in seen and seen["intercepted"] is True


def test_update_returning_path_retracts_then_adds(setup, monkeypatch):
    model, raw, proxy = setup
    proxy.execute("CREATE TABLE t (a INT)")
    proxy.execute("INSERT INTO t VALUES (1)")
    calls = []
    monkeypatch.setattr(ConnectionProxy, "_fivm_returning_target", lambda self, q: ("t", 0, ["v"], None, None))
    monkeypatch.setattr(ConnectionProxy, "_fivm_rows_matching_update", lambda self, *a: [(1,)])
    monkeypatch.setattr(ConnectionProxy, "_fivm_propagate_rows",
                        lambda self, tbl, op, rows, views: calls.append((op, rows)))
    proxy.execute("UPDATE t SET a = 2 WHERE a = 1")
    assert calls == [(-1, [(1,)]), (1, [(2,)])]


def test_update_without_pre_image_takes_text_path(setup, monkeypatch):
    model, raw, proxy = setup
    proxy.execute("CREATE TABLE t (a INT)")
    seen = {}
    monkeypatch.setattr(ConnectionProxy, "_fivm_returning_target", lambda self, q: ("t", 0, ["v"], None, None))
    monkeypatch.setattr(ConnectionProxy, "_fivm_rows_matching_update", lambda self, *a: None)
    monkeypatch.setattr(ConnectionProxy, "_fivm_intercept", lambda self, q, p: seen.setdefault("text", (q, p)))
    proxy.execute("UPDATE t SET a = ? WHERE a = 1 ", [2])
    assert "RETURNING" not in raw.statements[-1]
    assert seen["text"] == ("UPDATE t SET a = ? WHERE a = 1", [2])


@pytest.mark.parametrize(
    "args,expected",
    [(([1, 2],), [1, 2]), ((1, 2), (1, 2)), ((), ())],
)
def test_params_seen_by_bookkeeping(setup, monkeypatch, args, expected):
    model, raw, proxy = setup
    seen = []
    monkeypatch.setattr(ConnectionProxy, "_fivm_weighted_intercept", lambda self, q, p: seen.append(p))
    monkeypatch.setattr(raw, "execute", lambda sql, *a, **k: None)
    proxy.execute("SELECT 1", *args)
    assert seen == [expected]


def test_raising_hook_does_not_fail_statement(setup, monkeypatch):
    model, raw, proxy = setup
    later = []

    def boom(self, q):
        raise RuntimeError("hook")

    monkeypatch.setattr(ConnectionProxy, "_warn_if_fivm_view_created_over_populated_tables", boom)
    monkeypatch.setattr(ConnectionProxy, "_track_column_schema", lambda self, q: later.append(q))
    assert proxy.execute("SELECT 9").fetchall() == [(9,)]
    assert later == ["SELECT 9"]


def test_threads_holding_the_lock_read_their_own_results():
    raw = duckdb.connect()
    proxy = ConnectionProxy(raw, None)
    errors = []

    def work(n):
        for _ in range(50):
            with proxy.statement_lock():
                got = proxy.execute("SELECT ?", [n]).fetchall()
            if got != [(n,)]:
                errors.append((n, got))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_a_library_read_settles_and_flushes_first_and_marks_nothing(setup):
    model, raw, proxy = setup
    _queue_concept(model)
    model.datalog_dirty = False
    assert proxy.run_read("SELECT 41 + 1").fetchall() == [(42,)]
    assert model.settled >= 1 and _registration_sent(raw)
    assert raw.statements[-1] == "SELECT 41 + 1"
    settled = model.settled
    assert proxy.run_read("SELECT $x * 2", {"x": 4}).fetchall() == [(8,)]
    assert model.settled == settled + 1 and model.datalog_dirty is False
    with pytest.raises(duckdb.Error):
        proxy.run_read("SELECT * FROM missing_table")
    # The connection stays usable after a failed read.
    assert proxy.execute("SELECT 1").fetchall() == [(1,)]
