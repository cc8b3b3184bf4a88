"""The tables that only gained rows since the model's rules were last evaluated in full.

When every write of the rules' inputs since their last full evaluation inserted rows (a plain
INSERT through the model's connection), the rules are brought up to date from the inserted rows
alone (`vesk_evaluate_datalog_inserts`). The ledger, the rule state's `inserts`, is the set of tables
so written (lower-cased), or absent when anything else may have changed what the rules read: any
other marking of the rules as dirty clears it (the `dirty` setter of `sql.model_session.RuleState`), so a delete,
an update, an upsert, a write past the library, another model's write, a change of rules or
declarations and a rollback all leave the next evaluation to be a full one. Inserts inside a
transaction join the ledger at its COMMIT (the engine reads committed rows only).
"""

from __future__ import annotations

import re
from typing import Any, Callable, Iterator

from ..sql.model_session import session_of

__all__ = ["insert_only", "ledger_after_write", "ledger_at_commit", "restore"]

# Words that make an INSERT change rows it does not add.
_UPSERT_RE = re.compile(r"\bor\s+replace\b|\bon\s+conflict\b", re.IGNORECASE)


def insert_only(types: Any, text: str,
                outside_literals: Callable[[re.Pattern, str], Iterator[re.Match]]) -> bool:
    """Whether a statement (its parsed types) is one INSERT that only adds rows."""
    if not types or tuple(types) != ("INSERT",):
        return False
    return next(outside_literals(_UPSERT_RE, text), None) is None


def ledger_after_write(model: Any, tables: frozenset[str] | None, inserted: bool,
                       in_transaction: bool) -> tuple:
    """What the ledger becomes after a write of the rules' inputs: (ledger, pending), to `restore`
    once the write has marked the rules dirty."""
    rules = session_of(model).rules
    ledger = rules.inserts
    pending = rules.inserts_pending
    if not in_transaction:
        if not inserted or tables is None or ledger is None:
            return None, frozenset()
        return ledger | tables, frozenset()
    if not inserted or tables is None or pending is None:
        return ledger, None
    return ledger, pending | tables


def ledger_at_commit(model: Any) -> tuple:
    """The ledger after a COMMIT: the inserts of the transaction join it (nothing else was written
    there, or the pending set is gone)."""
    rules = session_of(model).rules
    ledger = rules.inserts
    pending = rules.inserts_pending
    if ledger is None or pending is None:
        return None, frozenset()
    return ledger | pending, frozenset()


def restore(model: Any, kept: tuple) -> None:
    """Put the ledger (None: absent) and the transaction's pending set (None: not inserts only) back."""
    ledger, pending = kept
    rules = session_of(model).rules
    rules.inserts = ledger
    rules.inserts_pending = pending
