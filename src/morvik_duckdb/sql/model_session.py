"""The session a model hands to each layer: the state its layers share, in one typed object.

A layer reaches it as `session_of(model)` (or `model.session`) and reads or sets its fields,
rather than flags of its own on the model. It holds the rule state today; the plan cache, the
connection's locks and the other flags are to follow.
"""

from __future__ import annotations

import dataclasses
from typing import Any

__all__ = ["ModelSession", "RuleState", "SchemaState", "session_of"]


@dataclasses.dataclass
class RuleState:
    """Where the model's rules stand against its data.

    `dirty`: the rules (or what they read) changed since they were last evaluated. Setting it
    true drops the insert ledger (rows may have changed otherwise than by inserts, so the next
    evaluation is a full one; a write that only inserted puts the ledger back, see
    `proxy.insert_ledger`) and, unless the change is `marking_rule_only`, marks the data changed.
    `data_dirty`: the data the rules read changed (False: only rules were added).
    `marking_rule_only`: the change under way adds rules and touches no data.
    `evaluating`: an evaluation of the rules is running (its own writes mark nothing).
    `inserts`: the insert ledger, the tables (lower-cased) that only gained rows since the last
    full evaluation, or None. `inserts_pending`: the tables so written inside the open
    transaction, joining the ledger at its COMMIT, or None when something else was written there.
    `inputs_waiting`: the tables the rules read as worked out for a full evaluation under way,
    kept once its statement read which of them are views (`reasoners.rules.rule_inputs`), or None.
    """

    _dirty: bool = False
    data_dirty: bool = True
    marking_rule_only: bool = False
    evaluating: bool = False
    inserts: frozenset | None = None
    inserts_pending: frozenset | None = frozenset()
    inputs_waiting: tuple | None = None

    @property
    def dirty(self) -> bool:
        return self._dirty

    @dirty.setter
    def dirty(self, value: bool) -> None:
        self._dirty = value
        if value:
            self.inserts = None
            if not self.marking_rule_only:
                self.data_dirty = True


@dataclasses.dataclass
class SchemaState:
    """Where the model's declarations stand against the engine's catalog.

    `dirty`: something was declared, changed or taken back since the last full resynchronisation
    of the catalog (a model starts dirty); the next compile or solve resynchronises it in full.
    """

    dirty: bool = True


@dataclasses.dataclass
class ModelSession:
    """The state one model's layers share."""

    rules: RuleState = dataclasses.field(default_factory=RuleState)
    schema: SchemaState = dataclasses.field(default_factory=SchemaState)


def session_of(model: Any) -> ModelSession:
    """The session of a model; an object that has none (a stand-in for a model) is given one."""
    found = model.__dict__.get("session")
    if found is None:
        found = model.__dict__["session"] = ModelSession()
    return found
