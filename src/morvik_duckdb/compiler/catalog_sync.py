"""Catalog synchronisation: bringing the engine's catalog up to a model's declarations.

The engine keeps one semantic catalog per database, shared by every model and
connection on it. A model is in sync when it is not dirty and the epoch it
recorded at its last full resynchronisation is still that of the latest clear of
its database's catalog; every clear outside a resynchronisation draws a new one.

The locks and the epoch live in `sql.session`.
"""

import logging

from ..schema.catalog_batch import CatalogBatch, discard_cleared
from ..schema.concept_schema import identity_is_checked, registered_key_columns
from ..schema.tables import concept_key_facts_known
from ..schema.query_concepts import _identified_by_view
from ..sql.session import _SYNC_EPOCH, _bump_sync_epoch, _catalog_lock, _connection_lock, catalog_epoch  # noqa: F401
from ..sql.model_session import connection_of, declared_concepts, session_of
from ..dsl.property import ForeignKey
from ..dsl.relationship import JoinTable, Relationship, jt_mapping_string, resolve_bridge_qualification
from ..sql.model_session import session_of

_log = logging.getLogger(__name__)

# Stages a layer above adds to every full resync (the model registers the
# rules' registration at start-up); each returns False when it had errors.
# `sync_rules_to_cpp` runs them alone with `schema_unchanged=True`.
_RESYNC_STAGES = []


def add_resync_stage(stage):
    """Run `stage(model)` at the end of every full resynchronisation, once however often added."""
    if stage not in _RESYNC_STAGES:
        _RESYNC_STAGES.append(stage)


def _is_in_sync(model, force=False):
    """True when the catalog still holds this model's registrations."""
    if force:
        return False
    if session_of(model).schema.dirty:
        return False
    return session_of(model).schema.synced_epoch == catalog_epoch(model)


def _retry_recorded_fk_failures(model):
    """Ask again for foreign keys refused because parent rows were missing.

    Only refusals whose text says "does not reference" can be undone by data;
    any other refusal is structural and stays recorded without a statement.
    """
    record = session_of(model).schema.fk_registration_failures if hasattr(model, "__dict__") else None
    if not record:
        return
    con = connection_of(model)
    if con is None:
        return
    runner = getattr(con, "execute_catalog_neutral", None)
    if not runner:
        runner = getattr(con, "execute", None)
    if runner is None:
        return
    still_failing = []
    for entry in record:
        error = entry.get("error") or ""
        if "does not reference" not in error:
            still_failing.append(entry)
            continue
        params = list(entry.get("params") or ())
        try:
            runner("SELECT vesk_register_fk(?, ?, ?, ?);", params).fetchall()
        except Exception as exc:
            still_failing.append({"params": entry.get("params"), "error": str(exc)})
    session_of(model).schema.fk_registration_failures = still_failing or None


def _own_properties(concept):
    props = getattr(concept, "properties", None)
    return props if props else {}


def _parents(concept):
    return list(getattr(concept, "extends", None) or [])


def get_all_properties(concept):
    """Every property of the concept: deepest ancestors' names first, nearest object wins."""
    merged = {}
    for parent in _parents(concept):
        for name, prop in get_all_properties(parent).items():
            merged[name] = prop
    for name, prop in _own_properties(concept).items():
        merged[name] = prop
    return merged


def get_inherited_property_names(concept):
    """Names that the concept's ancestors declare."""
    names = set()
    for parent in _parents(concept):
        names.update(_own_properties(parent).keys())
        names.update(get_inherited_property_names(parent))
    return names


def _primary_key_text(concept):
    return ",".join(registered_key_columns(concept)) or "id"


def _mapping_string(model, concept_name, prop_name, prop):
    if hasattr(prop, "target_concept_name"):
        target_name = prop.target_concept_name
    else:
        target_name = prop.target_concept._concept_name
    mapped = getattr(prop, "mapped_to", None)
    if isinstance(mapped, ForeignKey):
        prefix = "FK:"
        if (
            isinstance(prop, Relationship)
            and not getattr(prop, "fk_on_source", False)
            and concept_name != target_name
        ):
            prefix = "FKT:"
        return target_name, prefix + str(mapped.column_name)
    if isinstance(mapped, JoinTable):
        bridge = prop.bridge_for(concept_name) if hasattr(prop, "bridge_for") else mapped
        source_name = getattr(prop, "source_concept_name", None) if hasattr(prop, "source_concept_name") else None
        if not hasattr(prop, "source_concept_name"):
            source_name = concept_name
        resolved = resolve_bridge_qualification(model, bridge, source_name, target_name)
        if resolved is not bridge:
            bridges = getattr(prop, "_concept_bridges", None)
            if bridges and concept_name in bridges:
                bridges[concept_name] = resolved
            if getattr(prop, "mapped_to", None) is bridge:
                prop.mapped_to = resolved
            bridge = resolved
        value_col = None
        if isinstance(prop, Relationship) and getattr(prop, "value_type", None) is not None:
            value_col = getattr(prop, "value_column_name", None) or "value"
        elif getattr(prop, "target_type", None) is not None:
            value_col = getattr(prop, "column_name", None) or prop_name
        return target_name, jt_mapping_string(bridge, value_col=value_col)
    return target_name, "FK:" + str(getattr(prop, "column_name", None))


def _queue_property(model, batch, concept, prop_name, prop, inherited):
    concept_name = concept._concept_name
    is_c2c = getattr(prop, "is_concept_to_concept", False)
    column = getattr(prop, "column_name", None)
    if (
        not is_c2c
        and not getattr(prop, "is_primitive_valued", False)
        and prop_name in inherited
        and column
        and not prop._column_exists(concept.table_name, column)
    ):
        return
    bridge_mapping = getattr(prop, "primitive_bridge_mapping", None)
    if bridge_mapping is not None:
        mapping = bridge_mapping(concept_name)
        if mapping:
            batch.add("vesk_register_relationship", (concept_name, prop_name, "", mapping))
            return
    if not is_c2c:
        batch.add("vesk_register_property", (concept_name, prop_name, column))
        return
    target_name, mapping = _mapping_string(model, concept_name, prop_name, prop)
    batch.add("vesk_register_relationship", (concept_name, prop_name, target_name, mapping))
    for key in getattr(prop, "properties", None) or {}:
        batch.add("vesk_register_relationship_property", (prop_name, key))
    for entry in getattr(prop, "_algebraic_properties", None) or ():
        batch.add("vesk_register_relationship_property", (prop_name, entry))


def _clearing_internally(con, clear):
    """Run `clear(con)`, a statement that clears the engine's catalog, as the resynchronisation's own
    clear (the connection then leaves the sync epoch alone: the caller bumps it); its result."""
    try:
        con.__dict__["_vesk_internal_catalog_clear"] = True
    except Exception:
        pass
    try:
        return clear(con)
    finally:
        try:
            con.__dict__.pop("_vesk_internal_catalog_clear", None)
        except Exception:
            pass


def _clear_engine_catalog(con):
    def clear(con):
        try:
            con.execute("SELECT vesk_clear_catalog();").fetchall()
        except Exception:
            pass

    _clearing_internally(con, clear)


def _sync_catalog_to_cpp_locked(model, force=False):
    """Full resynchronisation, run under both locks.

    Clears the engine's catalog, registers the whole model again and, only
    when nothing failed, records the epoch that its own bump established.
    """
    if _is_in_sync(model, force):
        return
    had_errors = False
    batch = CatalogBatch()
    plan_cache = session_of(model).compiling.plan_cache
    if plan_cache is not None:
        plan_cache.clear()
    # The registration reads the primary keys again, and no plan compiled before it is kept. It
    # reads them on the engine's connections, which do not see this connection's temporary tables:
    # a key the model's check found missing where the registration found it is taken back.
    session_of(model).requirements.registered_keys_rested_on = set()
    unheld = session_of(model).requirements.primary_keys_unheld or ()
    # The clear below undoes what the model still has queued, and the loop registers it again.
    discard_cleared(model)
    con = session_of(model).database.con
    views = session_of(model).schema.views
    # Without views the clear goes with the registrations, in one statement (after the loop below).
    if views:
        _clear_engine_catalog(con)
        my_epoch = _bump_sync_epoch(model)
        for view_name, view_sql in list(views.items()):
            try:
                con.execute("SELECT vesk_register_view(?, ?)", [view_name, view_sql]).fetchall()
            except Exception as exc:
                # A view lives only in the engine's catalog: say so when it is lost.
                had_errors = True
                _log.warning("failed to register view " + str(view_name) + ": " + str(exc))

    for concept in declared_concepts(model):
        try:
            concept_name = concept._concept_name
            parents = _parents(concept)
            parents_text = ",".join(p._concept_name for p in parents) if parents else ""
            keys = _primary_key_text(concept)
            batch.add(
                "vesk_register_concept",
                (concept_name, concept.table_name, keys, parents_text),
                key_type=concept_key_facts_known(
                    model, concept.table_name, registered_key_columns(concept) or ["id"]
                ),
            )
            if getattr(concept, "_is_cte_backed", False) and not _identified_by_view(concept):
                batch.add("vesk_mark_concept_synthetic", (concept_name,))
            if identity_is_checked(concept):
                batch.add("vesk_mark_identity_checked", (concept_name,))
            if concept_name in unheld:
                batch.add("vesk_mark_primary_key_unheld", (concept_name,))
            all_props = get_all_properties(concept)
            inherited = get_inherited_property_names(concept)
            for prop_name, prop in all_props.items():
                try:
                    _queue_property(model, batch, concept, prop_name, prop, inherited)
                except Exception as exc:
                    had_errors = True
                    _log.warning(
                        "failed to register property " + str(prop_name)
                        + " on " + str(concept_name) + ": " + str(exc)
                    )
        except Exception as exc:
            had_errors = True
            _log.warning(
                "failed to register concept "
                + str(getattr(concept, "_concept_name", concept)) + ": " + str(exc)
            )

    for rows in list(session_of(model).schema.extra_rows or []):
        try:
            for fn, args in rows():
                batch.add(fn, args)
        except Exception as exc:
            had_errors = True
            _log.warning("failed to queue extra catalog registrations: " + str(exc))

    waits = not views and _catalog_may_wait(model)
    if waits:
        # The rules' evaluation about to run registers the catalog in its own call, first.
        session_of(model).schema.catalog_waiting = batch
        my_epoch = _bump_sync_epoch(model)
    elif not views:
        session_of(model).schema.catalog_waiting = None
        if not _clearing_internally(con, batch.replace_catalog):
            _clear_engine_catalog(con)
        my_epoch = _bump_sync_epoch(model)
    # With views the rows go in one statement where they can; without, the one statement above was
    # refused where rows are left, and they go function by function to learn each refusal.
    for fn, args, exc in () if waits else batch.flush(con, folded=bool(views)):
        had_errors = True
        _log.warning("failed to register " + fn + repr(tuple(args)) + ": " + str(exc))

    for extra in list(session_of(model).schema.extra_syncs or []):
        try:
            extra()
        except Exception as exc:
            had_errors = True
            _log.warning("failed to re-run extra catalog sync: " + str(exc))

    constraints = session_of(model).schema.constraints
    if constraints:
        for name, violation_sql in list(constraints.items()):
            try:
                con.execute(
                    "SELECT vesk_register_constraint(?, ?)", [name, violation_sql]
                ).fetchall()
            except Exception as exc:
                had_errors = True
                _log.warning("failed to re-register constraint " + str(name) + ": " + str(exc))

    for stage in _RESYNC_STAGES:
        if not stage(model):
            had_errors = True

    _retry_recorded_fk_failures(model)

    if not had_errors:
        session_of(model).schema.synced_epoch = my_epoch
        session_of(model).schema.dirty = False


def _catalog_may_wait(model):
    """True when a full resynchronisation may leave its catalog to the evaluation about to run
    (`take_waiting_catalog`): inside the evaluation driver's block, and where nothing the
    resynchronisation sends after the catalog needs it in place (no extra syncs, constraints or
    foreign keys to ask again; views go before the catalog and are never left waiting)."""
    schema = session_of(model).schema
    return bool(session_of(model).rules.waiting_for_evaluation and not schema.extra_syncs
                and not schema.constraints and not schema.fk_registration_failures)


def take_waiting_catalog(model):
    """(functions, arguments) of the whole catalog a resynchronisation left to the evaluation about
    to run, taken off the model, with the batch itself; None when none waits. The evaluation's call
    registers them first (clearing the catalog, as `vesk_register_catalog` does); should that call
    fail, `send_waiting_catalog(model, batch)` registers them as the resynchronisation would have."""
    schema = session_of(model).schema
    batch, schema.catalog_waiting = schema.catalog_waiting, None
    if batch is None:
        return None
    functions, arguments = batch._rows_in_order(known=True)
    return (functions, arguments), batch


def send_waiting_catalog(model, batch=None):
    """Register the whole catalog left waiting for an evaluation (or `batch`, as taken) with a
    statement of its own, as the resynchronisation that left it would have: where the engine
    refuses a row, function by function, each refusal logged and the model left out of sync.
    True when every row was taken (or none waited)."""
    schema = session_of(model).schema
    if batch is None:
        batch, schema.catalog_waiting = schema.catalog_waiting, None
        if batch is None:
            return True
    con = session_of(model).database.con
    if _clearing_internally(con, batch.replace_catalog):
        return True
    _clear_engine_catalog(con)
    refused = False
    for fn, args, exc in batch.flush(con, folded=False):
        refused = True
        _log.warning("failed to register " + fn + repr(tuple(args)) + ": " + str(exc))
    if refused:
        schema.dirty = True
    return not refused


def sync_catalog_to_cpp(model, force=False):
    """Bring the database's semantic catalog up to date with `model`."""
    with _connection_lock(model):
        with _catalog_lock(model):
            _sync_catalog_to_cpp_locked(model, force)


def sync_rules_to_cpp(model):
    """Give the engine the model's rules as they are now (`session_of(model).rules.registered`).

    When the engine's catalog holds the model's declarations (in sync, no
    foreign key waiting to be registered again), only the rules are replaced,
    with the texts written at the last full resynchronisation where the rules
    are the same; otherwise the catalog is resynchronised in full, which
    registers the rules as well. The rule texts are written here, below the
    compiler's package, as in a full resynchronisation: a property reference
    read there answers with its own fields.
    """
    with _connection_lock(model):
        with _catalog_lock(model):
            if not _is_in_sync(model) or session_of(model).schema.fk_registration_failures:
                _sync_catalog_to_cpp_locked(model, force=True)
                return
            plan_cache = session_of(model).compiling.plan_cache
            if plan_cache is not None:
                plan_cache.clear()
            for stage in _RESYNC_STAGES:
                stage(model, schema_unchanged=True)
