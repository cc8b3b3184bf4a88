"""Batched registration calls for the extension's semantic catalog.

Declarations owe the ``vesk`` extension one call per concept, property,
relationship and foreign key.  Rather than sending each at once, they are
collected in a :class:`CatalogBatch` and sent later in dependency order: rows of
several functions in one statement, or function by function in multi-row
statements (one function's rows, or after the engine refused a row).  The
module-level functions keep one pending batch per model and send it at the right
time.

Every registration statement's result is drained with ``fetchall``: DuckDB
closes an unread result as a rollback when the next statement starts, which
would silently undo the registration.
"""

from __future__ import annotations

from typing import Any, Iterable

from ..sql.model_session import connection_of, session_of
from ..sql.quoting import TakesReport

__all__ = [
    "CatalogBatch", "discard_cleared", "forget_known_keys", "queue", "drain", "report_failures", "take_pending",
]

# function name -> (arity, key length), in flush order.
_BATCHABLE: dict[str, tuple[int, int]] = {
    "vesk_register_concept": (4, 1),
    "vesk_mark_concept_synthetic": (1, 1),
    "vesk_mark_identity_checked": (1, 1),
    "vesk_mark_primary_key_unheld": (1, 1),
    "vesk_register_property": (3, 2),
    "vesk_register_relationship": (4, 2),
    "vesk_register_relationship_property": (2, 2),
    "vesk_register_fk": (4, 2),
}

_PHASES: tuple[str, ...] = tuple(_BATCHABLE)

# The registrations a clear of the engine's catalog undoes (foreign keys outlive it).
_CLEARED_BY_CATALOG_CLEAR: tuple[str, ...] = tuple(fn for fn in _PHASES if fn != "vesk_register_fk")

_MAX_ROWS_PER_STATEMENT = 1000

# A foreign key whose schema the model made itself goes to the engine under this name in the
# one-statement form, which registers what the check would find without reading the database.
_FK = "vesk_register_fk"
_FK_KNOWN = "vesk_register_fk_known"
# Likewise a concept whose table the model made itself, with its key's type.
_CONCEPT = "vesk_register_concept"
_CONCEPT_KNOWN = "vesk_register_concept_known"

# Rows of several functions added to the catalog as it is, in flush order, in one statement.
_ADD_ROWS_SQL = TakesReport("SELECT vesk_register_rows(?::VARCHAR[], ?::VARCHAR[])")


def _call_one(con: Any, fn: str, arity: int, params: Iterable[Any]) -> None:
    """Send one registration in the single-row form and drain its result."""
    sql = "SELECT " + fn + "(" + ", ".join(["?"] * arity) + ");"
    con.execute(sql, list(params)).fetchall()


def _connection_accepts_statements(con: Any) -> bool:
    """True when ``con`` can still run a statement (not in an aborted transaction)."""
    try:
        con.execute("SELECT 1").fetchall()
    except Exception:
        return False
    return True


def _emit(con: Any, fn: str, arity: int, rows: list[tuple]) -> list[tuple]:
    """Send one chunk of rows of ``fn``; return the failure triples."""
    if len(rows) == 1:
        try:
            _call_one(con, fn, arity, rows[0])
        except Exception as exc:
            return [(fn, rows[0], exc)]
        return []
    cols = ", ".join("a%d" % i for i in range(arity))
    group = "(" + ", ".join(["?"] * arity) + ")"
    # The report of the writes owed before the registrations goes into their first statement.
    sql = TakesReport(
        "SELECT " + fn + "(" + cols + ") FROM (VALUES "
        + ", ".join([group] * len(rows))
        + ") AS t(" + cols + ")"
    )
    flat: list[Any] = []
    for row in rows:
        flat.extend(row)
    try:
        con.execute(sql, flat).fetchall()
        return []
    except Exception as batch_error:
        if not _connection_accepts_statements(con):
            return [(fn, row, batch_error) for row in rows]
    failures: list[tuple] = []
    for row in rows:
        try:
            _call_one(con, fn, arity, row)
        except Exception as exc:
            failures.append((fn, row, exc))
    return failures


class CatalogBatch:
    """Queued registration calls: one row per function and key, last call wins."""

    __slots__ = ("_rows", "_known", "_key_types")

    def __init__(self) -> None:
        self._rows: dict[str, dict[tuple, tuple]] = {fn: {} for fn in _PHASES}
        # The foreign-key rows whose schema facts the model knows (`key_facts_known`).
        self._known: set[tuple] = set()
        # The concept rows whose tables' keys the model knows, with the key's type
        # (`concept_key_facts_known`).
        self._key_types: dict[tuple, str] = {}

    def add(self, fn: str, params: Iterable[Any], known: bool = False, key_type: str | None = None) -> None:
        """Queue one call of ``fn`` with ``params``; touches no database. ``known``: a foreign
        key whose schema the model made itself, sent without the engine's check where the
        rows go in one statement. ``key_type``: likewise for a concept whose table's primary key
        is its key columns, the one key column's type ("" for several), sent without the
        engine's read of the table."""
        arity, key_len = _BATCHABLE[fn]
        row = tuple(params)
        if len(row) != arity:
            raise ValueError(
                fn + " takes " + str(arity) + " arguments, got " + str(len(row))
            )
        self._rows[fn][row[:key_len]] = row
        if fn == _FK:
            if known:
                self._known.add(row)
            else:
                self._known.discard(row)
        elif fn == _CONCEPT:
            if key_type is not None:
                self._key_types[row] = key_type
            else:
                self._key_types.pop(row, None)

    def forget_known(self) -> None:
        """Every queued foreign key is checked, and every queued concept's table read, by the
        engine again: the schema may have changed."""
        self._known.clear()
        self._key_types.clear()

    def __len__(self) -> int:
        return sum(len(rows) for rows in self._rows.values())

    def flush(self, con: Any, folded: bool = True) -> list[tuple]:
        """Send everything queued through ``con``; return (fn, row, exc) failures.

        Rows of several functions go in one statement when ``folded``
        (``vesk_register_rows``, the catalog kept as it is); where the engine
        refuses one of them, or with a single function, each function's rows
        go in statements of their own, which learn every refusal. A row
        leaves the batch only once its chunk has been sent, so an interrupt
        leaves exactly the unsent rows queued.
        """
        if folded and self._add_in_one_statement(con):
            return []
        failures: list[tuple] = []
        for fn in _PHASES:
            rows_map = self._rows[fn]
            snapshot = list(rows_map.values())
            if not snapshot:
                continue
            arity, key_len = _BATCHABLE[fn]
            for start in range(0, len(snapshot), _MAX_ROWS_PER_STATEMENT):
                chunk = snapshot[start:start + _MAX_ROWS_PER_STATEMENT]
                failures.extend(_emit(con, fn, arity, chunk))
                for row in chunk:
                    rows_map.pop(row[:key_len], None)
        self._known.intersection_update(self._rows[_FK].values())
        self._key_types.clear()
        return failures

    def _rows_in_order(self, known: bool = False) -> tuple[list[str], list[Any]]:
        """The functions and the flat arguments of every queued row, in flush order; with
        ``known``, the concepts of known tables as ``vesk_register_concept_known`` rows in their
        place, and the foreign keys of known schema last, as ``vesk_register_fk_known`` rows."""
        functions: list[str] = []
        arguments: list[Any] = []
        vouched: list[tuple] = []
        for fn in _PHASES:
            for row in self._rows[fn].values():
                if known and fn == _FK and row in self._known:
                    vouched.append(row)
                    continue
                if known and fn == _CONCEPT and row in self._key_types:
                    functions.append(_CONCEPT_KNOWN)
                    arguments.extend(None if value is None else str(value) for value in row)
                    arguments.append(self._key_types[row])
                    continue
                functions.append(fn)
                arguments.extend(None if value is None else str(value) for value in row)
        for row in vouched:
            functions.append(_FK_KNOWN)
            arguments.extend(None if value is None else str(value) for value in row)
        return functions, arguments

    def _add_in_one_statement(self, con: Any) -> bool:
        """Send every queued row in one ``vesk_register_rows`` statement where the rows are of
        several functions and few enough for one statement; True when the engine took them all
        (the batch is then empty). False, with nothing taken off the batch, where the rows are of
        one function or too many, where the engine refused one (those before it stay registered,
        and registering a row again replaces it with itself) or where the connection cannot run
        statements."""
        if sum(1 for rows in self._rows.values() if rows) < 2 or len(self) > _MAX_ROWS_PER_STATEMENT:
            return False
        functions, arguments = self._rows_in_order(known=True)
        try:
            # The report of the writes owed before the registrations goes into the statement.
            con.execute(_ADD_ROWS_SQL, [functions, arguments]).fetchall()
        except Exception:
            return False
        for rows in self._rows.values():
            rows.clear()
        self._known.clear()
        self._key_types.clear()
        return True

    def replace_catalog(self, con: Any) -> bool:
        """Make everything queued the engine's whole catalog, in one statement.

        ``vesk_register_catalog`` clears the catalog and registers the rows in
        flush order. True when every row was taken (the batch is then empty);
        False when the engine refused one, with nothing taken off the batch:
        ``flush`` then sends the rows function by function and learns each
        refusal.
        """
        functions, arguments = self._rows_in_order(known=True)
        try:
            con.execute(
                "SELECT vesk_register_catalog(?::VARCHAR[], ?::VARCHAR[])", [functions, arguments]
            ).fetchall()
        except Exception:
            return False
        for rows in self._rows.values():
            rows.clear()
        self._known.clear()
        self._key_types.clear()
        return True

    def absorb_unissued(self, other: "CatalogBatch") -> None:
        """Take over rows of ``other`` for keys this batch does not hold yet."""
        for fn in _PHASES:
            mine = self._rows[fn]
            for key, row in other._rows[fn].items():
                if key not in mine:
                    mine[key] = row

    def __repr__(self) -> str:
        counts = {fn: len(rows) for fn, rows in self._rows.items() if rows}
        return "CatalogBatch(%r)" % (counts,)


def _has_flush_point(model: Any) -> bool:
    """True when the model's connection will later send what ``queue`` defers."""
    con = connection_of(model)
    if con is None:
        return False
    return hasattr(con, "_flush_pending_registrations")


def queue(model: Any, fn: str, params: Iterable[Any], known: bool = False, key_type: str | None = None) -> None:
    """Queue a registration on the model, or send it at once without a flush point (``known``,
    ``key_type``: see `CatalogBatch.add`)."""
    if not _has_flush_point(model):
        con = connection_of(model)
        if con is not None:
            _call_one(con, fn, _BATCHABLE[fn][0], tuple(params))
            return
    schema = session_of(model).schema
    if schema.pending_batch is None:
        schema.pending_batch = CatalogBatch()
    schema.pending_batch.add(fn, params, known, key_type)


def forget_known_keys(model: Any) -> None:
    """Have the engine check every foreign key queued on the model: something other than the
    model's own declarations ran, or may run, before the queue is sent."""
    batch = session_of(model).schema.pending_batch
    if isinstance(batch, CatalogBatch):
        batch.forget_known()


def discard_cleared(model: Any) -> None:
    """Drop the model's pending registrations that a clear of the catalog about to run undoes.

    A full resynchronisation clears the catalog and registers the whole model again; sending
    such rows before it would only cost statements. Foreign keys stay queued.
    """
    batch = session_of(model).schema.pending_batch
    if batch is None:
        return
    for fn in _CLEARED_BY_CATALOG_CLEAR:
        batch._rows[fn].clear()


def take_pending(model: Any) -> CatalogBatch | None:
    """The model's pending registrations, taken off it (None when none wait)."""
    schema = session_of(model).schema
    batch, schema.pending_batch = schema.pending_batch, None
    return batch


def drain(model: Any, con: Any) -> None:
    """Send the model's pending registrations through ``con`` now.

    Never lets an ordinary error out; rows that were not sent go back on the
    model, also when an interrupt passes through.
    """
    batch = take_pending(model)
    if batch is None or len(batch) == 0:
        return
    try:
        try:
            failures = batch.flush(con)
            report_failures(failures, model)
        except Exception:
            pass
    finally:
        _requeue_unissued(model, batch)


def _requeue_unissued(model: Any, batch: CatalogBatch) -> None:
    """Put the rows a flush did not send back on the model; newer rows win."""
    if len(batch) == 0:
        return
    schema = session_of(model).schema
    newer = schema.pending_batch
    if newer is None:
        schema.pending_batch = batch
    else:
        newer.absorb_unissued(batch)


def report_failures(failures: list, model: Any = None) -> list:
    """Record refused foreign keys on the model; other failures leave no trace."""
    if model is None:
        return failures
    fk = [f for f in failures if f[0] == "vesk_register_fk"]
    if not fk:
        return failures
    schema = session_of(model).schema
    record = schema.fk_registration_failures
    if record is None:
        record = schema.fk_registration_failures = []
    seen = {tuple(entry["params"]) for entry in record}
    for _fn, params, exc in fk:
        key = tuple(params)
        if key in seen:
            continue
        seen.add(key)
        record.append({"params": key, "error": str(exc)})
    return failures
