"""``Catalog``: clear the extension's semantic catalog, read its constraints."""

from __future__ import annotations

import json
from contextlib import nullcontext
import warnings
from typing import Any

from ..sql.execution import first_row
from ..sql.model_session import session_of
from ..sql.refusals import StateError

__all__ = ["Catalog"]


class Catalog:
    """A handle on the ``vesk`` catalog of a model's database."""

    def __init__(self, model: Any) -> None:
        self.model = model

    def clear(self) -> None:
        """Clear the extension's catalog and make every model re-register at its next sync."""
        from morvik_duckdb.sql.session import _catalog_lock, _connection_lock
        from morvik_duckdb.sql.session import invalidate_sync_epoch

        failure = None
        # Under the database's catalog lock, so the clear never lands inside a query.
        try:
            with _connection_lock(self.model), _catalog_lock(self.model):
                try:
                    session_of(self.model).database.con.execute("SELECT vesk_clear_catalog();").fetchall()
                except Exception as exc:
                    failure = exc
                invalidate_sync_epoch(self.model)
        except StateError as exc:
            # A closed model's connection takes no lock and runs nothing; the other models on the
            # database still register again at their next sync.
            failure = exc
            invalidate_sync_epoch(self.model)
        if failure is not None:
            warnings.warn(
                "vesk: the extension's catalog could not be cleared: " + str(failure),
                RuntimeWarning,
                stacklevel=2,
            )

    def get_constraints(self) -> Any:
        """Registered constraints as {name: SQL condition}; {} when they cannot be read."""
        try:
            con = session_of(self.model).database.con
            lock = con.statement_lock() if hasattr(type(con), "statement_lock") else nullcontext()
            with lock:
                row = first_row(con.execute("SELECT vesk_get_constraints();"))
            return json.loads(row[0])
        except Exception:
            return {}
