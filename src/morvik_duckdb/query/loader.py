"""The fact-loading driver: `load_facts` and `_reset_traversal_cache`.

`load_facts` writes literal facts in two passes: entity creations and property
definitions gather rows per concept (written together, once, between the
passes), then relationship facts and property-reference calls write their
links, so they can look up the entities of the first pass.

A load is all or nothing. It runs in one transaction of its own (or in the
caller's, when one is open), so a refused or failing fact leaves the database
as it was; edge-cache statements wait until the writes are committed, because
a failing statement inside the transaction would abort it, and edges of rows
that were rolled back must not reach the cache.
"""

from ..sql.session import database_write_lock, rules_waiting
from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference, EntityCreation, PropertyFact, RelationshipFact
from ..dsl.expression import PropertyReferenceCall, RelationshipCall
from ..dsl.property import PropertyDefinition
from ..sql.execution import begin_unless_open, raise_if_aborted
from .loader_entity import _load_entity_creation
from .loader_helpers import (
    DeferredLookupChecks,
    _execute_concept_insertions,
    frames_registered_for_load,
    get_concept_class,
    refuse_unknown_lookup_fields,
    sync_edge_cache,
)
from .loader_property import _load_property_definition, _load_property_reference_call
from .loader_relation import _load_relationship_fact
from .wrapper import DataColumnReference
from ..sql.model_session import session_of

__all__ = ["_reset_traversal_cache", "get_concept_class", "load_facts"]


_ABORTED_LOAD = (
    "a load's transaction was aborted by a failure caught inside it; none of its rows were written"
)


def load_facts(model, rules):
    """Write the literal facts `rules` (entity creations, property and relationship facts).

    The load holds the connection's statement lock and its database's lock
    throughout: no other thread's statement lands inside its transaction.
    """
    with database_write_lock(model):
        with frames_registered_for_load(model):
            _load_facts_locked(model, rules)


def _load_facts_locked(model, rules):
    if session_of(model).loading.pending_edge_syncs is not None:
        # Entered again from a statement of the load around it: same transaction, same edges.
        _load_in_passes(model, rules)
        return
    con = session_of(model).database.con
    refuse_unknown_lookup_fields(model, rules)
    # The first statement settles pending rules and catalog work, outside the load's transaction.
    owns_transaction = begin_unless_open(con)
    session_of(model).loading.pending_edge_syncs = []
    session_of(model).loading.owns_transaction = owns_transaction
    # Nothing settles between the load's own statements: what its writes leave to evaluate waits
    # for the first statement after it.
    with rules_waiting(model):
        try:
            _load_in_passes(model, rules)
            if owns_transaction:
                raise_if_aborted(con, _ABORTED_LOAD)
                con.execute("COMMIT").fetchall()
        except BaseException as exc:
            session_of(model).loading.pending_edge_syncs = None
            if owns_transaction:
                _rollback(model)
            if isinstance(exc, DeferredLookupChecks):
                exc.run()
            raise
        finally:
            session_of(model).loading.owns_transaction = False
        edges, session_of(model).loading.pending_edge_syncs = session_of(model).loading.pending_edge_syncs, None
        for sql, params in edges:
            sync_edge_cache(model, sql, params)


def _rollback(model):
    try:
        session_of(model).database.con.rollback()
    except Exception:
        pass
    # Derived rows evaluated inside the transaction went back with it.
    session_of(model).rules.dirty = True


def _load_in_passes(model, rules):
    concept_df = {}
    concept_literal_rows = {}
    bridge_writes = []
    outer = session_of(model).loading.pending_bridge_writes
    session_of(model).loading.pending_bridge_writes = bridge_writes
    try:
        for rule in rules:
            if isinstance(rule, EntityCreation):
                _load_entity_creation(model, rule, concept_df, concept_literal_rows)
            elif isinstance(rule, PropertyDefinition):
                _load_property_definition(model, rule, concept_df, concept_literal_rows)
            elif isinstance(rule, PropertyFact):
                value = rule.value
                if isinstance(value, DataColumnReference):
                    concept_df[rule.entity_creation._concept] = value.wrapper
    finally:
        session_of(model).loading.pending_bridge_writes = outer
    _execute_concept_insertions(model, concept_df, concept_literal_rows)
    # Bridge rows of inline fields, after the entity rows so they may link entities of this load.
    for write in bridge_writes:
        write()
    for rule in rules:
        if isinstance(rule, (RelationshipFact, RelationshipCall)):
            _load_relationship_fact(model, rule, concept_df, concept_literal_rows)
        elif isinstance(rule, PropertyReferenceCall):
            _load_property_reference_call(model, rule, concept_df, concept_literal_rows)
            _reset_traversal_cache(rule.prop_ref)


def _reset_traversal_cache(prop_ref):
    """Forget the target that calling `prop_ref` stashed for chained traversal.

    A later query that navigates off the same member then gets a fresh
    reference instead of this fact's target (and its data frame).
    """
    concept_ref = getattr(prop_ref, "concept_ref", None)
    name = getattr(prop_ref, "_name", None)
    if isinstance(concept_ref, (Concept, ConceptReference)) and name is not None:
        targets = getattr(concept_ref, "_traversed_targets", None)
        if isinstance(targets, dict):
            targets[name] = None
    fields = getattr(prop_ref, "__dict__", None)
    if isinstance(fields, dict) and fields.get("active_target") is not None:
        fields["active_target"] = None
