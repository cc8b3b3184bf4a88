"""The session: a connection's statement lock, each database's lock and its change counters.

Lock order: the connection's statement lock, then (for a map lookup only)
`_DB_LOCKS_GUARD`, then the database's resync lock, then (for an increment
only) `_SYNC_EPOCH_LOCK`.

A model is in sync with the engine's catalog when the epoch it recorded at its
last full resynchronisation is still that of the latest clear of its database's
catalog (`catalog_epoch`); every clear of a catalog outside a resynchronisation
draws a new epoch.
"""

import contextlib
import json
import threading

from .model_session import connection_of, session_of

# One shared cell; other modules keep the list and read its element. Every epoch is drawn from it.
_SYNC_EPOCH = [0]
_SYNC_EPOCH_LOCK = threading.Lock()
# The epoch of the latest clear of each database's catalog, by the engine's number for the database,
# and the epoch of the latest clear of every catalog at once.
_CLEARED_EPOCHS = {}
_EVERY_CLEARED = [0]


def _engine_database_of(owner):
    """The engine's number for the database of `owner` (a model or its connection), or None."""
    con = getattr(owner, "con", owner)
    return getattr(con, "__dict__", {}).get("_engine_database")


def catalog_epoch(model):
    """The epoch a model still in sync with its database's catalog recorded at its last full
    resynchronisation: that of the latest clear of that catalog (the latest of any catalog where
    the model's database is not known)."""
    key = _engine_database_of(model)
    if key is None:
        return _SYNC_EPOCH[0]
    return max(_CLEARED_EPOCHS.get(key, 0), _EVERY_CLEARED[0])


def _bump_sync_epoch(owner=None):
    """A new epoch for a clear of the catalog of `owner`'s database (of every catalog where it
    is not known); returns the value this very call established.

    The engine keeps one catalog per database: a clear of one leaves the models of the others
    in sync.
    """
    key = _engine_database_of(owner) if owner is not None else None
    with _SYNC_EPOCH_LOCK:
        _SYNC_EPOCH[0] += 1
        epoch = _SYNC_EPOCH[0]
        if key is None:
            _EVERY_CLEARED[0] = epoch
        else:
            _CLEARED_EPOCHS[key] = epoch
        return epoch


def invalidate_sync_epoch(owner=None):
    """Make every model on the database of `owner` (a model or its connection; every model where
    it is None or its database is not known) resynchronise in full at its next sync."""
    _bump_sync_epoch(owner)


_CATALOG_RESYNC_LOCK = threading.RLock()
_DB_LOCKS = {}
_DB_LOCKS_GUARD = threading.Lock()


def _connection_lock(model):
    """The model connection's statement lock, taken for statements (a result another caller still
    reads is detached first: see the proxy's `claiming_lock`), or a no-op guard."""
    con = connection_of(model)
    claiming = getattr(con, "claiming_lock", None) if con is not None else None
    if claiming is not None:
        return claiming()
    statement_lock = getattr(con, "statement_lock", None) if con is not None else None
    if statement_lock is None:
        return contextlib.nullcontext()
    return statement_lock()


# The attached databases, as `PRAGMA database_list` lists them (seq, name, file), as a SELECT: a
# PRAGMA may write for all the proxy knows, so it owed the engine a write report before the
# model's next statement.
_DATABASE_LIST_SQL = "SELECT database_oid, database_name, path FROM duckdb_databases() WHERE NOT internal"


def _key_from_database_list(rows):
    # (seq, name, file) rows -> text; a NULL file stays distinct from any name.
    pairs = sorted((str(row[1]), None if row[2] is None else str(row[2])) for row in rows)
    return json.dumps(pairs)


def _known_database_key(model):
    """The model's database key as found so far, or None before it was looked for (or for an object
    that keeps no session)."""
    if not hasattr(model, "__dict__"):
        return None
    return session_of(model).database.key


# The same list as one value (a list of [name, file] pairs) of a statement that reads others.
DATABASE_LIST_VALUE_SQL = "(SELECT list([database_name, path]) FROM duckdb_databases() WHERE NOT internal)"


def note_database_list(model, pairs):
    """Take the model's database key from `pairs`, the value of `DATABASE_LIST_VALUE_SQL` read in
    a statement of the model's connection, unless the key is known already."""
    if _known_database_key(model) is None and pairs is not None:
        session_of(model).database.key = _key_from_database_list([(None, name, path) for name, path in pairs])


def _database_key(model):
    """Text identifying the database list behind the model's connection ("" if none)."""
    cached = _known_database_key(model)
    if cached is not None:
        return cached
    key = ""
    try:
        con = connection_of(model)
        runner = getattr(con, "execute_catalog_neutral", None) if con is not None else None
        if not runner:
            runner = getattr(con, "execute", None) if con is not None else None
        if runner is not None:
            rows = runner(_DATABASE_LIST_SQL).fetchall()
            key = _key_from_database_list(rows)
    except Exception:
        key = ""
    if hasattr(model, "__dict__"):
        session_of(model).database.key = key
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


@contextlib.contextmanager
def database_write_lock(model):
    """Hold the connection's statement lock, then its database's lock, across a write of several statements.

    Every write the library makes of more than one statement (a procedure
    block, a define, a load) holds both: on one connection no other thread's
    statement lands between its statements or inside its transaction, and
    models on other connections of the same database queue behind it instead
    of meeting it in a write conflict. The database's lock is the reentrant
    resync lock, so the lock order stays the one above.
    """
    with _connection_lock(model):
        with _catalog_lock(model):
            yield


# Committed-write counters per database (same keys as the resync locks): a
# model whose derived relations were settled at an older count settles them
# again, whichever model or connection of this process wrote.
_WRITE_COUNTS = {}
# The same counts by the engine's number for the database: in-memory databases share one key above,
# and each has a number of its own.
_ENGINE_WRITE_COUNTS = {}


@contextlib.contextmanager
def rules_waiting(model):
    """Hold the settling of the model's rules back while the block's statements run (a load, a
    procedure's list): settled between them, they would be evaluated again and again over
    tables the block has not finished writing. What the block's writes left to evaluate waits
    for the first statement after it."""
    already = session_of(model).rules.deferring
    session_of(model).rules.deferring = True
    try:
        yield
    finally:
        session_of(model).rules.deferring = already


def note_database_write(model):
    """Count a write to the model's database: every model on it settles its rules again.

    Only a model whose database key is known (a model computes it when it is
    built) counts: finding the key runs a statement, and this is called from
    inside the statement pipeline.
    """
    key = _known_database_key(model)
    if key is None:
        return
    database = _engine_database_of(model)
    with _DB_LOCKS_GUARD:
        _WRITE_COUNTS[key] = _WRITE_COUNTS.get(key, 0) + 1
        _CHANGE_COUNTS[key] = _CHANGE_COUNTS.get(key, 0) + 1
        if database is not None:
            _ENGINE_WRITE_COUNTS[database] = _ENGINE_WRITE_COUNTS.get(database, 0) + 1
        # Taken with the database's counts, so that they read together tell the model's own
        # writes from everyone else's (`database_write_counts`).
        session_of(model).database.own_writes += 1


def database_write_counts(model):
    """The writes counted so far on the model's database, read together: (the count of its key,
    the engine's number for it, the count of that number (both None while the number is not
    known), the model's own part of them); (0, None, None, 0) while the key is unknown.

    Between two readings, the count grown by more than the model's own part is the writes of other
    models and connections of this process (`writes_of_others_between`)."""
    key = _known_database_key(model)
    if key is None:
        return 0, None, None, 0
    database = _engine_database_of(model)
    with _DB_LOCKS_GUARD:
        on_it = None if database is None else _ENGINE_WRITE_COUNTS.get(database, 0)
        return _WRITE_COUNTS.get(key, 0), database, on_it, session_of(model).database.own_writes


def writes_of_others_between(before, after):
    """Whether other models or connections wrote the database between two `database_write_counts`:
    by the count of the engine's number where both readings know the same one, by the key's count
    (which other in-memory databases share) otherwise."""
    if after[1] is not None and after[1] == before[1]:
        grown = after[2] - before[2]
    else:
        grown = after[0] - before[0]
    return grown > after[3] - before[3]


# Change counters per database (same keys as the resync locks): bumped after
# every statement a connection proxy of this process ran that may have changed
# data or schema (anything but the library's own compiled reads), after every
# commit and rollback, and with every counted write. Checks that read the data
# (identities, requirements) stand as long as the count they ran at is current.
_CHANGE_COUNTS = {}


def note_database_change(model):
    """Count a statement that may have changed the model's database (a no-op while its key is unknown).

    Called after the statement finished: a check that reads the count while
    the statement runs sees the count before it, so it runs again next time.
    """
    key = _known_database_key(model)
    if key is None:
        return
    with _DB_LOCKS_GUARD:
        _CHANGE_COUNTS[key] = _CHANGE_COUNTS.get(key, 0) + 1


def database_change_count(model):
    """(database key, changes counted on it so far); None while the key is unknown.

    A model whose key is unknown ("" when it could not be found) has no
    count: whoever relies on the count must then assume a change.
    """
    key = _known_database_key(model)
    if not key:
        return None
    with _DB_LOCKS_GUARD:
        return key, _CHANGE_COUNTS.get(key, 0)
