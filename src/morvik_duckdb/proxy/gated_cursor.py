"""Cursors handed out by the connection proxy: their statements pass the connection's read gate.

A cursor of the model's connection (`ConnectionProxy.cursor`) is a DuckDB connection of its own
on the same database. Its statements run as DuckDB runs them, past the pipeline (the proxy
declares it a writer it does not count, so the rules stand on DuckDB's numbers after it), but
each statement first passes the read gate of the connection it came from
(`ConnectionProxy.read_gate`): a read through a cursor finds the rules settled, as any read does.
"""

from __future__ import annotations

from typing import Any

# The cursor's methods that run a statement, or make a relation over the database's tables.
_GATED = frozenset({"execute", "executemany", "from_query", "query", "read_csv", "read_json",
                    "read_parquet", "sql", "table", "view"})


class GatedCursor:
    """A DuckDB cursor whose statements pass `owner`'s read gate before they run."""

    __slots__ = ("_cursor", "_owner")

    def __init__(self, cursor: Any, owner: Any) -> None:
        self._cursor = cursor
        self._owner = owner

    def raw_cursor(self) -> Any:
        """The DuckDB cursor itself (its statements pass no gate)."""
        return self._cursor

    def __getattr__(self, name: str) -> Any:
        attr = getattr(self._cursor, name)
        if name not in _GATED or not callable(attr):
            return attr
        cursor, owner = self._cursor, self._owner

        def gated(*args: Any, **kwargs: Any) -> Any:
            statement = args[0] if args and isinstance(args[0], str) else None
            with owner.statement_lock():
                owner.read_gate(statement)
            result = attr(*args, **kwargs)
            # DuckDB's `execute` answers with the cursor itself: the caller keeps the gated one.
            return self if result is cursor else result

        gated.__name__ = name
        return gated

    def __enter__(self) -> "GatedCursor":
        self._cursor.__enter__()
        return self

    def __exit__(self, *exc: Any) -> Any:
        return self._cursor.__exit__(*exc)

    def __iter__(self) -> Any:
        return iter(self._cursor.fetchall())
