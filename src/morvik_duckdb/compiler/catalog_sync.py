"""Catalog synchronisation: entry, locks and the process-wide sync epoch.

The engine keeps one semantic catalog per database, shared by every model and
connection on it. A model is in sync when it is not dirty and the epoch it
recorded at its last full resynchronisation is still the current one; every
clear of the catalog outside a resynchronisation bumps the epoch.

Lock order: the connection's statement lock, then (for a map lookup only)
`_DB_LOCKS_GUARD`, then the database's resync lock, then (for an increment
only) `_SYNC_EPOCH_LOCK`.
"""

import contextlib
import json
import threading

# One shared cell; other modules keep the list and read its element.
_SYNC_EPOCH = [0]
_SYNC_EPOCH_LOCK = threading.Lock()
_CATALOG_RESYNC_LOCK = threading.RLock()
_DB_LOCKS = {}
_DB_LOCKS_GUARD = threading.Lock()


def _bump_sync_epoch():
    """Increment the epoch; return the value this very call established."""
    with _SYNC_EPOCH_LOCK:
        _SYNC_EPOCH[0] += 1
        return _SYNC_EPOCH[0]


def invalidate_sync_epoch():
    """Make every model's next sync resynchronise in full."""
    _bump_sync_epoch()


def _connection_lock(model):
    """The model connection's statement lock, or a no-op guard."""
    con = getattr(model, "con", None)
    statement_lock = getattr(con, "statement_lock", None) if con is not None else None
    if statement_lock is None:
        return contextlib.nullcontext()
    return statement_lock()


def _key_from_database_list(rows):
    # (seq, name, file) rows -> text; a NULL file stays distinct from any name.
    pairs = sorted((str(row[1]), None if row[2] is None else str(row[2])) for row in rows)
    return json.dumps(pairs)


def _database_key(model):
    """Text identifying the database list behind the model's connection ("" if none)."""
    cached = getattr(model, "_vesk_database_key", None)
    if cached is not None:
        return cached
    key = ""
    try:
        con = getattr(model, "con", None)
        runner = getattr(con, "execute_catalog_neutral", None) if con is not None else None
        if not runner:
            runner = getattr(con, "execute", None) if con is not None else None
        if runner is not None:
            rows = runner("PRAGMA database_list").fetchall()
            key = _key_from_database_list(rows)
    except Exception:
        key = ""
    try:
        model._vesk_database_key = key
    except Exception:
        pass
    return key


def _catalog_lock(model):
    """The reentrant resync lock of the model's database."""
    key = _database_key(model)
    if not key:
        return _CATALOG_RESYNC_LOCK
    with _DB_LOCKS_GUARD:
        lock = _DB_LOCKS.get(key)
        if lock is None:
            lock = threading.RLock()
            _DB_LOCKS[key] = lock
        return lock


def _is_in_sync(model, force=False):
    """True when the catalog still holds this model's registrations."""
    if force:
        return False
    if getattr(model, "_schema_dirty", True):
        return False
    return getattr(model, "_catalog_synced_epoch", -1) == _SYNC_EPOCH[0]


def _sync_catalog_to_cpp_locked(model, force=False):
    """Full resynchronisation, run under both locks."""
    if _is_in_sync(model, force):
        return
    raise NotImplementedError(
        "vesk: the full catalog resynchronisation is not available in this build"
    )


def sync_catalog_to_cpp(model, force=False):
    """Bring the database's semantic catalog up to date with `model`."""
    with _connection_lock(model):
        with _catalog_lock(model):
            _sync_catalog_to_cpp_locked(model, force)
