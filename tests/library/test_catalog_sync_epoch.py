"""The sync epoch, the per-database resync locks and the database key."""

import threading
import types

import duckdb
import pytest

from morvik_duckdb.compiler import catalog_sync as cs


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


def test_invalidate_breaks_the_in_sync_test():
    model = types.SimpleNamespace(_schema_dirty=False, _catalog_synced_epoch=cs._SYNC_EPOCH[0])
    assert cs._is_in_sync(model)
    assert not cs._is_in_sync(model, force=True)
    cs.invalidate_sync_epoch()
    assert not cs._is_in_sync(model)
    assert not cs._is_in_sync(types.SimpleNamespace(_schema_dirty=False))
    assert not cs._is_in_sync(types.SimpleNamespace(_catalog_synced_epoch=cs._SYNC_EPOCH[0]))


def test_in_sync_model_runs_no_statement():
    con = CountingCon(duckdb.connect())
    model = types.SimpleNamespace(con=con, _schema_dirty=False, _catalog_synced_epoch=cs._SYNC_EPOCH[0])
    cs.sync_catalog_to_cpp(model)
    calls = con.calls  # the one-off database-key probe
    cs.sync_catalog_to_cpp(model)
    assert con.calls == calls <= 1


def test_database_key_and_locks(tmp_path):
    path = str(tmp_path / "db.duckdb")
    a = types.SimpleNamespace(con=CountingCon(duckdb.connect(path)))
    b = types.SimpleNamespace(con=duckdb.connect(path))
    assert cs._database_key(a) and cs._database_key(a) == cs._database_key(b)
    assert cs._catalog_lock(a) is cs._catalog_lock(b)
    assert a.con.calls == 1
    cs._database_key(a)
    assert a.con.calls == 1

    c_con = duckdb.connect(path)
    c_con.execute(f"ATTACH '{tmp_path / 'other.duckdb'}' AS other")
    c = types.SimpleNamespace(con=c_con)
    assert cs._database_key(c) != cs._database_key(a)
    assert cs._catalog_lock(c) is not cs._catalog_lock(a)


def test_model_without_connection_keeps_the_empty_key():
    model = types.SimpleNamespace()
    assert cs._catalog_lock(model) is cs._CATALOG_RESYNC_LOCK
    model.con = duckdb.connect()
    assert cs._database_key(model) == ""
    with cs._connection_lock(model):
        pass


def test_failed_resync_releases_both_locks(monkeypatch):
    model = types.SimpleNamespace(con=duckdb.connect())

    def boom(m, force):
        raise ValueError("refused")

    monkeypatch.setattr(cs, "_sync_catalog_to_cpp_locked", boom)
    with pytest.raises(ValueError):
        cs.sync_catalog_to_cpp(model, force=True)
    lock = cs._catalog_lock(model)
    done = []
    t = threading.Thread(target=lambda: (lock.acquire(), done.append(1), lock.release()))
    t.start()
    t.join(5)
    assert done == [1]
