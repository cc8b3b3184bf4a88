"""The sync epoch, the per-database resync locks and the database key."""

import threading
import types

import duckdb
import pytest

from morvik_duckdb.compiler import catalog_sync as cs
from morvik_duckdb.sql import session
from morvik_duckdb.sql.model_session import session_of


class CountingCon:
    def __init__(self, con):
        self._raw = con
        self.calls = 0

    def execute(self, sql, *args):
        self.calls += 1
        return self._raw.execute(sql, *args)


def test_concurrent_bumps_are_distinct_and_consecutive():
    start = cs._SYNC_EPOCH[0]
    got = []
    lock = threading.Lock()

    def bump():
        for _ in range(200):
            v = cs._bump_sync_epoch()
            with lock:
                got.append(v)

    threads = [threading.Thread(target=bump) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == list(range(start + 1, start + 1601))
    assert cs._SYNC_EPOCH[0] == start + 1600


def _clean(synced_epoch=None):
    """A stand-in for a model whose schema is clean, last synchronised at `synced_epoch`."""
    model = types.SimpleNamespace()
    session_of(model).schema.dirty = False
    session_of(model).schema.synced_epoch = synced_epoch
    return model


def test_invalidate_breaks_the_in_sync_test():
    model = _clean(cs._SYNC_EPOCH[0])
    assert cs._is_in_sync(model)
    assert not cs._is_in_sync(model, force=True)
    session.invalidate_sync_epoch()
    assert not cs._is_in_sync(model)
    assert not cs._is_in_sync(_clean())
    dirty = types.SimpleNamespace()
    session_of(dirty).schema.synced_epoch = cs._SYNC_EPOCH[0]
    assert not cs._is_in_sync(dirty)


@pytest.fixture
def models():
    """Factory: real models (closed at teardown)."""
    from morvik_duckdb.model.model import Model

    made = []

    def make(**options):
        made.append(Model("epoch_" + str(len(made)), **options))
        return made[-1]

    yield make
    for model in reversed(made):
        model.close()


def test_in_sync_model_runs_no_statement(models):
    model = models()
    cs.sync_catalog_to_cpp(model)
    con = CountingCon(model.con)
    session_of(model).database.con = con
    cs.sync_catalog_to_cpp(model)
    assert con.calls == 0


def test_database_key_and_locks(models, tmp_path):
    path = str(tmp_path / "db.duckdb")
    a = models(db_path=path)
    b = models(connection=a.con)
    session_of(a).database.con = CountingCon(a.con)
    assert session._database_key(a) and session._database_key(a) == session._database_key(b)
    assert session._catalog_lock(a) is session._catalog_lock(b)
    calls = a.con.calls
    session._database_key(a)
    assert a.con.calls == calls  # the key is probed once per connection

    # A model knows its key from construction on: a connection with another database attached
    # before the model was built has another key.
    raw = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    raw.execute(f"ATTACH '{tmp_path / 'other.duckdb'}' AS other")
    c = models(connection=raw)
    assert session._database_key(c) != session._database_key(a)
    assert session._catalog_lock(c) is not session._catalog_lock(a)
    raw.execute("SELECT vesk_release()").fetchall()


def test_model_without_connection_keeps_the_empty_key():
    model = types.SimpleNamespace()
    assert session._catalog_lock(model) is session._CATALOG_RESYNC_LOCK
    model.con = duckdb.connect()
    assert session._database_key(model) == ""
    with session._connection_lock(model):
        pass


def test_failed_resync_releases_both_locks(monkeypatch):
    model = types.SimpleNamespace(con=duckdb.connect())

    def boom(m, force):
        raise ValueError("refused")

    monkeypatch.setattr(cs, "_sync_catalog_to_cpp_locked", boom)
    with pytest.raises(ValueError):
        cs.sync_catalog_to_cpp(model, force=True)
    lock = session._catalog_lock(model)
    done = []
    t = threading.Thread(target=lambda: (lock.acquire(), done.append(1), lock.release()))
    t.start()
    t.join(5)
    assert done == [1]


def _shop(model, rows):
    from morvik_duckdb import Integer

    item = model.Concept("Item", identify_by={"id": Integer})
    model.Property(f"{item} has {Integer:amount}")
    model.con.execute("INSERT INTO " + str(item.table_name) + " VALUES " + rows)
    return model.where(item.amount > 5).select(item.id, item.amount)


def _full_resyncs(monkeypatch):
    counted = [0]
    real = cs._sync_catalog_to_cpp_locked

    def counting(model, force=False):
        counted[0] += 0 if cs._is_in_sync(model, force) else 1
        return real(model, force)

    monkeypatch.setattr(cs, "_sync_catalog_to_cpp_locked", counting)
    return counted


def test_models_on_other_databases_taking_turns_stay_in_sync(models, monkeypatch):
    """The engine keeps a catalog per database: a resync of one leaves the models of another in sync."""
    a, b = models(), models()
    qa, qb = _shop(a, "(1, 10), (2, 3)"), _shop(b, "(7, 70), (8, 80)")
    for query in (qa, qb, qa, qb):
        query.to_df()
    counted = _full_resyncs(monkeypatch)
    for _ in range(5):
        assert sorted(qa.to_df()["id"]) == [1]
        assert sorted(qb.to_df()["id"]) == [7, 8]
    assert counted[0] == 0


def test_models_sharing_a_database_still_register_again_after_each_other(models, tmp_path, monkeypatch):
    """Two models on one database share its catalog: one's resync clears the other's entries."""
    from morvik_duckdb import Integer

    a = models(db_path=str(tmp_path / "shared.duckdb"))
    b = models(connection=a.con)
    qa = _shop(a, "(1, 10), (2, 3)")
    order = b.Concept("Purchase", identify_by={"id": Integer})
    b.Property(f"{order} has {Integer:total}")
    b.con.execute("INSERT INTO " + str(order.table_name) + " VALUES (5, 50)")
    qb = b.where(order.total > 5).select(order.id, order.total)
    counted = _full_resyncs(monkeypatch)
    for _ in range(3):
        assert sorted(qa.to_df()["id"]) == [1]
        assert sorted(qb.to_df()["id"]) == [5]
        # A clear of the shared catalog through one model's connection sends both into a resync.
        session.invalidate_sync_epoch(a)
        assert not cs._is_in_sync(a) and not cs._is_in_sync(b)
    assert counted[0] >= 6
