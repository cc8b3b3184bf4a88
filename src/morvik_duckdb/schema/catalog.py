"""``Catalog``: clear the extension's semantic catalog, read its constraints."""

from __future__ import annotations

import json
from contextlib import nullcontext
import warnings
from typing import Any

__all__ = ["Catalog"]


class Catalog:
    """A handle on the ``vesk`` catalog of a model's database."""

    def __init__(self, model: Any) -> None:
        self.model = model

    def clear(self) -> None:
        """Clear the extension's catalog and make every model re-register at its next sync."""
        failure = None
        try:
            self.model.con.execute("SELECT vesk_clear_catalog();")
        except Exception as exc:
            failure = exc
        try:
            from morvik_duckdb.compiler.catalog_sync import invalidate_sync_epoch

            invalidate_sync_epoch()
        except Exception:
            pass
        if failure is not None:
            warnings.warn(
                "vesk: the extension's catalog could not be cleared: " + str(failure),
                RuntimeWarning,
                stacklevel=2,
            )

    def get_constraints(self) -> Any:
        """Registered constraints as {name: SQL condition}; {} when they cannot be read."""
        try:
            con = self.model.con
            lock = con.statement_lock() if hasattr(type(con), "statement_lock") else nullcontext()
            with lock:
                row = con.execute("SELECT vesk_get_constraints();").fetchone()
            return json.loads(row[0])
        except Exception:
            return {}
