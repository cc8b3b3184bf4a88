import duckdb
import pytest

from morvik_duckdb.schema import catalog_batch as cb
from morvik_duckdb.schema.catalog_batch import CatalogBatch
from morvik_duckdb.sql.model_session import session_of


class _Result:
    def __init__(self, rows=()):
        self._rows = list(rows)

    def fetchall(self):
        return self._rows


class Recorder:
    """A connection that records statements and refuses the ones ``fail`` says."""

    def __init__(self, fail=None):
        self.statements = []
        self.fail = fail or (lambda sql, params: None)

    def execute(self, sql, params=None):
        self.statements.append((sql, None if params is None else list(params)))
        exc = self.fail(sql, params)
        if exc is not None:
            raise exc
        return _Result()


class Model:
    pass


def _concept(i):
    return ("C%d" % i, "t%d" % i, "id", "")


def test_empty_batch_sends_nothing():
    con = Recorder()
    assert CatalogBatch().flush(con) == []
    assert con.statements == []
    assert len(CatalogBatch()) == 0


def _mixed_batch():
    b = CatalogBatch()
    b.add("vesk_register_fk", ("a", "b_id", "b", "id"))
    b.add("vesk_register_property", ["C", "p", "p_col"])
    b.add("vesk_register_property", ["C", "q", "q_col"])
    b.add("vesk_register_concept", ("C", "c", "id", ""))
    return b


def test_phase_order_and_statement_forms():
    b = _mixed_batch()
    con = Recorder()
    assert b.flush(con, folded=False) == []
    assert [s for s, _ in con.statements] == [
        "SELECT vesk_register_concept(?, ?, ?, ?);",
        "SELECT vesk_register_property(a0, a1, a2) FROM (VALUES (?, ?, ?), (?, ?, ?)) AS t(a0, a1, a2)",
        "SELECT vesk_register_fk(?, ?, ?, ?);",
    ]
    assert con.statements[1][1] == ["C", "p", "p_col", "C", "q", "q_col"]
    assert len(b) == 0


def test_rows_of_several_functions_go_in_one_statement_in_phase_order():
    b = _mixed_batch()
    con = Recorder()
    assert b.flush(con) == []
    assert con.statements == [(
        "SELECT vesk_register_rows(?::VARCHAR[], ?::VARCHAR[])",
        [["vesk_register_concept", "vesk_register_property", "vesk_register_property", "vesk_register_fk"],
         ["C", "c", "id", "", "C", "p", "p_col", "C", "q", "q_col", "a", "b_id", "b", "id"]],
    )]
    assert len(b) == 0


def test_a_refused_folded_statement_sends_each_function_and_learns_the_refusal():
    bad = RuntimeError("no column")

    def fail(sql, params):
        if "vesk_register_rows" in sql:
            return bad
        if "vesk_register_property" in sql and "q_col" in params:
            return bad
        return None

    b = _mixed_batch()
    con = Recorder(fail)
    failures = b.flush(con)
    # The property chunk was refused, so its rows went one by one: only the refused row fails.
    assert [(fn, row) for fn, row, _ in failures] == [("vesk_register_property", ("C", "q", "q_col"))]
    sent = [s for s, _ in con.statements]
    assert sent[0] == "SELECT vesk_register_rows(?::VARCHAR[], ?::VARCHAR[])"
    assert sent[1] == "SELECT vesk_register_concept(?, ?, ?, ?);" and sent[-1] == "SELECT vesk_register_fk(?, ?, ?, ?);"
    assert len(b) == 0


@pytest.mark.parametrize("n,sizes", [(2500, [1000, 1000, 500]), (1001, [1000, 1]), (1000, [1000])])
def test_chunks_of_at_most_1000_rows(n, sizes):
    b = CatalogBatch()
    for i in range(n):
        b.add("vesk_register_concept", _concept(i))
    con = Recorder()
    b.flush(con)
    assert [len(p) // 4 for _, p in con.statements] == sizes
    assert con.statements[-1][0].endswith(";") == (sizes[-1] == 1)


def test_last_call_wins_and_keeps_position():
    b = CatalogBatch()
    b.add("vesk_register_concept", ("C", "t1", "id", ""))
    b.add("vesk_register_concept", ("D", "d", "id", ""))
    b.add("vesk_register_concept", ("C", "t2", "id", ""))
    assert len(b) == 2
    assert list(b._rows["vesk_register_concept"].values()) == [("C", "t2", "id", ""), ("D", "d", "id", "")]
    b.add("vesk_register_fk", ("a", "k", "b", "id"))
    b.add("vesk_register_fk", ("a", "k", "z", "id"))
    b.add("vesk_mark_concept_synthetic", ["C"])
    assert b._rows["vesk_register_fk"] == {("a", "k"): ("a", "k", "z", "id")}
    assert b._rows["vesk_mark_concept_synthetic"] == {("C",): ("C",)}


def test_add_errors_leave_batch_unchanged():
    b = CatalogBatch()
    with pytest.raises(ValueError, match="^vesk_register_property takes 3 arguments, got 2$"):
        b.add("vesk_register_property", ("C", "p"))
    with pytest.raises(KeyError):
        b.add("vesk_register_view", ("v",))
    assert len(b) == 0
    with pytest.raises(AttributeError):
        b.other = 1


def test_failed_chunk_probe_succeeds_retries_rows():
    bad = RuntimeError("row 2 refused")

    def fail(sql, params):
        if "FROM (VALUES" in sql:
            return RuntimeError("batch refused")
        if params and params[0] == "C2":
            return bad
        return None

    b = CatalogBatch()
    for i in (1, 2, 3):
        b.add("vesk_register_concept", _concept(i))
    con = Recorder(fail)
    failures = b.flush(con)
    assert failures == [("vesk_register_concept", _concept(2), bad)]
    assert [s for s, _ in con.statements][1] == "SELECT 1"
    assert len(con.statements) == 5
    assert len(b) == 0


def test_failed_chunk_probe_fails_reports_every_row():
    batch_error = RuntimeError("transaction aborted")
    con = Recorder(lambda sql, params: batch_error)
    b = CatalogBatch()
    for i in (1, 2, 3):
        b.add("vesk_register_concept", _concept(i))
    failures = b.flush(con)
    assert [f[1] for f in failures] == [_concept(1), _concept(2), _concept(3)]
    assert all(f[2] is batch_error for f in failures)
    assert len(con.statements) == 2


@pytest.mark.parametrize("in_transaction", [False, True])
def test_failed_chunk_real_duckdb(in_transaction):
    # A stand-in registration function that refuses one row.  Outside a
    # transaction only that row fails; inside one the failure aborts the
    # transaction, the probe fails and every row carries the batch error.
    raw = duckdb.connect()
    raw.execute(
        "CREATE MACRO vesk_register_concept(a, b, c, d) AS "
        "CASE WHEN a = 'C2' THEN error('refused ' || a) ELSE a END"
    )
    if in_transaction:
        raw.execute("BEGIN")
    b = CatalogBatch()
    for i in (1, 2, 3):
        b.add("vesk_register_concept", _concept(i))
    failures = b.flush(raw)
    if in_transaction:
        assert [f[1][0] for f in failures] == ["C1", "C2", "C3"]
        assert len({id(f[2]) for f in failures}) == 1
        raw.execute("ROLLBACK")
    else:
        assert [f[1][0] for f in failures] == ["C2"]
    assert len(b) == 0


def test_interrupt_mid_flush_keeps_unsent_rows():
    calls = []

    def fail(sql, params):
        calls.append(sql)
        if len(calls) == 2:
            return KeyboardInterrupt()
        return None

    b = CatalogBatch()
    for i in range(2500):
        b.add("vesk_register_concept", _concept(i))
    b.add("vesk_register_property", ("C", "p", "p"))
    with pytest.raises(KeyboardInterrupt):
        b.flush(Recorder(fail))
    assert len(b) == 1000 + 500 + 1


def test_absorb_unissued_is_set_if_absent():
    newer, older = CatalogBatch(), CatalogBatch()
    newer.add("vesk_register_concept", ("K", "p2", "id", ""))
    older.add("vesk_register_concept", ("K", "p1", "id", ""))
    older.add("vesk_register_concept", ("L", "q", "id", ""))
    newer.absorb_unissued(older)
    assert list(newer._rows["vesk_register_concept"].values()) == [("K", "p2", "id", ""), ("L", "q", "id", "")]
    assert len(older) == 2


# -- the deferred queue ------------------------------------------------------

class FlushPointCon(Recorder):
    def _flush_pending_registrations(self):
        pass


def test_queue_sends_at_once_on_raw_connection():
    m = Model()
    m.con = Recorder()
    cb.queue(m, "vesk_register_concept", ["C", "c", "id", ""])
    assert m.con.statements == [("SELECT vesk_register_concept(?, ?, ?, ?);", ["C", "c", "id", ""])]
    assert session_of(m).schema.pending_batch is None


@pytest.mark.parametrize("con", [None, FlushPointCon()])
def test_queue_defers_without_connection_or_with_flush_point(con):
    m = Model()
    m.con = con
    cb.queue(m, "vesk_register_concept", ["C", "c1", "id", ""])
    cb.queue(m, "vesk_register_concept", ["C", "c2", "id", ""])
    batch = session_of(m).schema.pending_batch
    assert list(batch._rows["vesk_register_concept"].values()) == [("C", "c2", "id", "")]
    if con is not None:
        assert con.statements == []


def test_drain_sends_and_leaves_nothing():
    m = Model()
    m.con = None
    cb.queue(m, "vesk_register_concept", ["C", "c", "id", ""])
    con = Recorder()
    cb.drain(m, con)
    assert len(con.statements) == 1
    assert session_of(m).schema.pending_batch is None
    cb.drain(m, con)
    assert len(con.statements) == 1


def test_drain_empty_batch_is_discarded():
    m = Model()
    m._pending_catalog_batch = CatalogBatch()
    con = Recorder()
    cb.drain(m, con)
    assert con.statements == [] and session_of(m).schema.pending_batch is None


def test_drain_interrupted_requeues_unsent_and_merges_newer():
    m = Model()
    m.con = None
    for i in range(1500):
        cb.queue(m, "vesk_register_concept", _concept(i))
    cb.queue(m, "vesk_register_fk", ("a", "k", "b", "id"))

    sent = []

    def fail(sql, params):
        # While the first chunk is out, a newer registration arrives; the
        # second chunk is interrupted.
        sent.append(sql)
        if len(sent) == 1:
            cb.queue(m, "vesk_register_fk", ("a", "k", "newer", "id"))
            return None
        return KeyboardInterrupt()

    with pytest.raises(KeyboardInterrupt):
        cb.drain(m, Recorder(fail))
    batch = session_of(m).schema.pending_batch
    assert len(batch._rows["vesk_register_concept"]) == 500
    assert batch._rows["vesk_register_fk"] == {("a", "k"): ("a", "k", "newer", "id")}


def test_drain_swallows_ordinary_errors_and_records_fk():
    m = Model()
    m.con = None
    cb.queue(m, "vesk_register_fk", ["a", "k", "b", "id"])
    cb.drain(m, Recorder(lambda sql, p: RuntimeError("does not reference a key")))
    assert session_of(m).schema.fk_registration_failures == [{"params": ("a", "k", "b", "id"), "error": "does not reference a key"}]
    assert session_of(m).schema.pending_batch is None


def test_report_failures_records_only_fk_once():
    m = Model()
    fails = [("vesk_register_concept", ("C", "c", "id", ""), RuntimeError("x"))]
    assert cb.report_failures(fails, m) is fails
    assert session_of(m).schema.fk_registration_failures is None
    cb.report_failures([("vesk_register_fk", ["a", "k", "b", "id"], RuntimeError("first"))], m)
    cb.report_failures([("vesk_register_fk", ("a", "k", "b", "id"), RuntimeError("second"))], m)
    assert session_of(m).schema.fk_registration_failures == [{"params": ("a", "k", "b", "id"), "error": "first"}]
    assert cb.report_failures(fails) is fails
