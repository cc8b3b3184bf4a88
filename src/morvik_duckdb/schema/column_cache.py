"""Per-connection cache of table column names.

Every owner (a ``Model``, a ``ConnectionProxy`` or a raw DuckDB connection)
resolves to the same raw connection, so all three share one table map.  The
map is kept current by the connection proxy after DDL; a miss reads
``duckdb_columns()`` once.
"""

from __future__ import annotations

import weakref
from typing import Any

from ..sql.execution import first_row
from ..sql.model_session import ModelSession, connection_of, session_of

__all__ = [
    "get_columns",
    "column_exists",
    "note_column_added",
    "note_table_created",
    "invalidate",
    "invalidate_all",
]

_CACHES: "weakref.WeakKeyDictionary[Any, dict[str, list[str]]]" = weakref.WeakKeyDictionary()

_CACHE_ATTR = "_table_columns_cache"

_COLUMNS_SQL = (
    "SELECT database_name, schema_name, column_name FROM duckdb_columns() "
    "WHERE lower(table_name) = lower(?) AND NOT internal ORDER BY column_index"
)


def _instance_dict(obj: Any) -> dict:
    try:
        d = object.__getattribute__(obj, "__dict__")
    except (AttributeError, TypeError):
        return {}
    return d if isinstance(d, dict) else {}


def _resolve_connection(owner: Any) -> Any:
    """The raw connection behind a model, proxy or connection; never flushes."""
    if owner is None:
        return None
    fields = _instance_dict(owner)
    session = fields.get("session")
    con = session_of(owner).database.con if isinstance(session, ModelSession) else fields.get("con", owner)
    if con is None:
        return None
    return _instance_dict(con).get("_con", con)


def _cache(owner: Any) -> dict:
    """The owner's table map, or a throwaway map when there is nothing to key on."""
    con = _resolve_connection(owner)
    if con is None:
        return {}
    try:
        table_map = _CACHES.get(con)
        if table_map is None:
            table_map = {}
            _CACHES[con] = table_map
    except TypeError:
        return {}
    try:
        if getattr(con, _CACHE_ATTR, None) is not table_map:
            setattr(con, _CACHE_ATTR, table_map)
    except Exception:
        pass
    return table_map


def _pick_owning_table(run: Any, groups: dict) -> list[str] | None:
    """Choose one table's columns among same-named tables, as the search path would."""
    row = None
    try:
        row = first_row(run("SELECT current_database(), current_schema()"))
    except Exception:
        row = None
    if row:
        cur_db, cur_schema = row[0], row[1]
        if (cur_db, cur_schema) in groups:
            return groups[(cur_db, cur_schema)]
        same_schema = [k for k in groups if k[1] == cur_schema]
        if len(same_schema) == 1:
            return groups[same_schema[0]]
    first = min(groups, key=lambda k: (str(k[0]), str(k[1])))
    return groups[first]


def get_columns(model: Any, table_name: str | None) -> list[str] | None:
    """Column names of a table in ordinal order, or None when it cannot be read."""
    if not table_name:
        return None
    cache = _cache(model)
    key = table_name.lower()
    hit = cache.get(key)
    if hit is not None:
        return hit
    con = connection_of(model)
    run = getattr(con, "execute_catalog_neutral", None) if con is not None else None
    if run is None and con is not None:
        run = getattr(con, "execute", None)
    if run is None:
        return None
    try:
        rows = run(_COLUMNS_SQL, [table_name]).fetchall()
    except Exception:
        return None
    if not rows:
        return None
    groups: dict[tuple, list[str]] = {}
    for db, schema, col in rows:
        groups.setdefault((db, schema), []).append(col)
    if len(groups) == 1:
        answer = next(iter(groups.values()))
    else:
        answer = _pick_owning_table(run, groups)
        if answer is None:
            return None
    cache[key] = answer
    return answer


def column_exists(model: Any, table_name: str | None, column_name: str | None) -> bool:
    """Whether the table has the column, compared case-insensitively."""
    if not column_name:
        return False
    cols = get_columns(model, table_name)
    if not cols:
        return False
    wanted = column_name.lower()
    return any(c.lower() == wanted for c in cols)


def note_column_added(owner: Any, table_name: str | None, column_name: str | None) -> None:
    """Extend a cached table's list after ALTER TABLE ... ADD COLUMN."""
    if not table_name or not column_name:
        return
    cols = _cache(owner).get(table_name.lower())
    if cols is None:
        return
    wanted = column_name.lower()
    if not any(c.lower() == wanted for c in cols):
        cols.append(column_name)


def note_table_created(owner: Any, table_name: str, columns: list[str]) -> None:
    """Record the columns of a table the caller has just created with exactly these columns."""
    _cache(owner)[table_name.lower()] = list(columns)


def invalidate(owner: Any, table_name: str | None) -> None:
    """Forget one table."""
    if not table_name:
        return
    _cache(owner).pop(table_name.lower(), None)


def invalidate_all(owner: Any) -> None:
    """Forget every table of the owner's connection."""
    _cache(owner).clear()
