"""Cursors handed out by the connection proxy: their statements pass the connection's read gate.

A cursor of the model's connection (`ConnectionProxy.cursor`) is a DuckDB connection of its own
on the same database. Its statements run as DuckDB runs them, past the pipeline (the proxy
declares it a writer it does not count, so the rules stand on DuckDB's numbers after it), but
each statement first passes the read gate of the connection it came from
(`ConnectionProxy.read_gate`): a read through a cursor finds the rules settled, as any read does.

The cursor stays a `duckdb.DuckDBPyConnection`, of a subclass: every function taking a
connection takes it as it takes any.
"""

from __future__ import annotations

import weakref
from typing import Any

from duckdb import DuckDBPyConnection

# The proxy each handed-out cursor came from.
_OWNERS: "weakref.WeakKeyDictionary[DuckDBPyConnection, Any]" = weakref.WeakKeyDictionary()

# The cursor's methods that run a statement, or make a relation over the database's tables.
_GATED = frozenset({"execute", "executemany", "from_query", "query", "sql", "table", "view"})


def gate(cursor: Any, proxy: Any) -> Any:
    """``cursor`` as a `GatedCursor` of ``proxy`` when it is a DuckDB connection, else unchanged."""
    if type(cursor) is DuckDBPyConnection:
        cursor.__class__ = GatedCursor
        _OWNERS[cursor] = proxy
    return cursor


class GatedCursor(DuckDBPyConnection):
    """A DuckDB cursor whose statements pass its proxy's read gate before they run."""

    __slots__ = ()

    def __getattribute__(self, name: str) -> Any:
        attr = super().__getattribute__(name)
        if name not in _GATED:
            return attr
        owner = _OWNERS.get(self)
        if owner is None:
            return attr

        def gated(*args: Any, **kwargs: Any) -> Any:
            statement = args[0] if args and isinstance(args[0], str) else None
            with owner.statement_lock():
                owner.read_gate(statement)
            return attr(*args, **kwargs)

        gated.__name__ = name
        return gated
