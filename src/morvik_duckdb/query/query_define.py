"""`define` on a query without filters: the consequences written at once, once.

`run_raw_define` first runs the guardrail over every consequence, then hands
each one, in order, to the writer of its shape. What is written is a
snapshot: nothing re-derives it. The writes leave the rules that read their
tables to evaluate again, as any write through the model's connection does.

All the writes of one call run in one transaction (unless the caller has
one open, which then covers them), so a define refused or failing part-way
leaves the tables as they were.
"""

import logging
from ..sql.session import database_write_lock, rules_waiting
from ..dsl.concept_helpers import EntityCreation
from ..dsl.expression import PropertyReferenceCall, RelationshipCall
from ..sql.execution import begin_unless_open, raise_if_aborted
from .query_define_entity import apply_entity_creation
from .query_define_guardrail import check_no_conflicting_rule
from .query_define_property import apply_property_or_primitive_relationship
from .query_define_relationship import apply_relationship_call
from ..sql.model_session import session_of

_log = logging.getLogger(__name__)

_ABORTED_DEFINE = (
    "define(...) with no .where(...): a statement of its writes failed and aborted the "
    "transaction (the failure was caught on the way): nothing was written"
)

__all__ = ["run_raw_define"]


def _is_relationship_call(cons):
    # The exact class: a node derived from it under another name is not one.
    return type(cons) is RelationshipCall


def _writer_of(cons):
    """The writer for the consequence's shape, or None for a shape with none."""
    is_prop_call = isinstance(cons, PropertyReferenceCall)
    concept_to_concept = getattr(cons.rel, "is_concept_to_concept", True) if _is_relationship_call(cons) else None
    if is_prop_call or concept_to_concept is False:
        return apply_property_or_primitive_relationship
    if isinstance(cons, EntityCreation):
        return apply_entity_creation
    if concept_to_concept:
        return apply_relationship_call
    return None


def _skip_warning(cons):
    _log.warning(
        "run_raw_define() got an unrecognized consequence type '" + type(cons).__name__
        + "'; skipping it (no insert/update applied for this consequence)."
    )


def _rollback(con):
    # Straight to the connection: a statement run through the pipeline would
    # first settle rules, which fails inside the aborted transaction.
    try:
        con.rollback()
    except Exception:
        pass  # the error that brought us here is the one to report


def run_raw_define(self, *consequences):
    """Write the consequences of a filter-less `define` at once; returns the model.

    The writes hold the connection's statement lock and its database's lock.
    """
    with database_write_lock(self.model):
        return _run_raw_define_locked(self, consequences)


def _run_raw_define_locked(self, consequences):
    model = self.model
    for cons in consequences:
        check_no_conflicting_rule(model, cons)
    writers = [(_writer_of(cons), cons) for cons in consequences]
    if any(writer is not None for writer, _ in writers):
        owned = begin_unless_open(session_of(model).database.con)
        try:
            # Nothing settles between the writes: what they leave to evaluate waits for the
            # first statement after them.
            with rules_waiting(model):
                for writer, cons in writers:
                    if writer is None:
                        _skip_warning(cons)
                    else:
                        writer(self, cons)
                if owned:
                    # A COMMIT of an aborted transaction is a silent ROLLBACK in DuckDB.
                    raise_if_aborted(session_of(model).database.con, _ABORTED_DEFINE)
        except BaseException:
            if owned:
                _rollback(session_of(model).database.con)
                # Rules settled inside the transaction lost their rows with it: derive them again.
                session_of(model).rules.dirty = True
            raise
        if owned:
            session_of(model).database.con.commit()
    else:
        for _, cons in writers:
            _skip_warning(cons)
    return model
