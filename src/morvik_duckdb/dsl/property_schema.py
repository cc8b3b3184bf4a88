"""The physical side of a property: its column, foreign key or bridge table,
its NOT NULL constraint, and its catalog registrations.

`sync_property_schema` brings one property up to date on one concept and on
every concept that already extends it. DDL runs through the model's
connection; registrations are queued on the model for the next flush.
"""

import difflib
import warnings

from ..schema.catalog_batch import queue
from ..schema.column_cache import invalidate
from ..schema.concept_schema import _resolve_concept_identity_sql_type
from ..schema.tables import add_column, add_column_or_raise, create_bridge_table, key_facts_known, quoted_columns
from ..sql.quoting import quote_identifier, validate_sql_type_name
from .bridges import (
    ForeignKey,
    JoinTable,
    bridge_key_sql_types,
    build_bridge_index_columns,
    jt_mapping_string,
    queue_bridge_foreign_keys,
    resolve_bridge_qualification,
)
from .expression import PropertyReference
from .node_utils import get_pk_column
from .types import resolve_sql_type
from ..sql.refusals import DeclarationError
from ..sql.model_session import session_of


def apply_required_not_null(prop, table_name, col_name):
    """Make the column of a required property NOT NULL, or explain why it cannot be."""
    if not getattr(prop, "required", False):
        return None
    sql = (
        "ALTER TABLE " + quote_identifier(table_name) + " ALTER COLUMN "
        + quote_identifier(col_name) + " SET NOT NULL;"
    )
    try:
        session_of(prop.model).database.con.execute(sql)
    except Exception as error:
        detail = str(error)
        hint = ""
        if "NOT NULL" in detail:
            hint = (
                " The usual cause is that the column already contains NULL rows -- declare the "
                "property before loading data, or fix the rows that have no value for it."
            )
        raise DeclarationError(
            str(table_name) + "." + str(col_name) + " was declared required=True, but it could "
            "not be made NOT NULL: " + detail + "." + hint
        ) from error
    return None


def _raise_if_phantom_identity_column(prop, identity_owner, table_owner, col_name):
    """Refuse to add an identity column to a table that existed before its concept."""
    if not getattr(table_owner, "_table_pre_existed", False):
        return None
    if prop.name not in identity_owner.get_identity_scheme():
        return None
    real_cols = []
    try:
        rows = session_of(prop.model).database.con.execute(
            "PRAGMA table_info(" + quote_identifier(table_owner.table_name) + ")"
        ).fetchall()
        real_cols = [row[1] for row in rows]
    except Exception:
        real_cols = []
    hint = ""
    matches = difflib.get_close_matches(col_name, real_cols, n=1)
    if matches:
        hint = " -- did you mean " + repr(matches[0]) + "?"
    raise DeclarationError(
        "identify_by key " + repr(prop.name) + " on concept " + repr(identity_owner._concept_name)
        + " has no matching column " + repr(col_name) + " on the existing table "
        + repr(table_owner.table_name) + hint
    )


def _raise_if_single_column_fk_targets_composite_identity(prop, target_concept, col_name):
    """Refuse a single foreign-key column named like one of a composite identity's columns."""
    identity_scheme = target_concept.get_identity_scheme()
    if len(identity_scheme) <= 1:
        return None
    wanted = str(col_name).lower()
    if not any(str(key).lower() == wanted for key in identity_scheme):
        return None
    target = repr(target_concept._concept_name)
    raise DeclarationError(
        "Property " + repr(prop.name) + " maps to column " + repr(col_name) + ", the same name as "
        "one of " + target + "'s OWN identity columns -- but " + target + "'s identity is composite ("
        + repr(list(identity_scheme)) + "), so a single column can't express a reference to it. "
        "Composite-key foreign key references aren't supported yet -- reference the target "
        "through a separately-named column instead."
    )


def _queue_foreign_key(model, table_name, col_name, target_concept):
    """Register with the engine that `table_name.col_name` refers to `target_concept`'s key."""
    target_pk = get_pk_column(target_concept)
    try:
        known = key_facts_known(model, table_name, col_name, target_concept.table_name, target_pk)
        queue(model, "vesk_register_fk", (table_name, col_name, target_concept.table_name, target_pk), known=known)
    except Exception:
        pass


def _ensure_own_column(prop, concept, col_name, sql_type):
    """Add the property's column to `concept`'s table when it is missing; then apply required.

    A column this call added is dropped again when it cannot be made NOT NULL,
    so the refused declaration leaves the table as it found it.
    """
    added = False
    if not prop._column_exists(concept.table_name, col_name):
        _raise_if_phantom_identity_column(prop, concept, concept, col_name)
        validate_sql_type_name(sql_type, context=str(concept.table_name) + "." + str(col_name))
        add_column_or_raise(prop, concept.table_name, col_name, sql_type)
        added = True
    try:
        apply_required_not_null(prop, concept.table_name, col_name)
    except ValueError:
        if added:
            _drop_added_column(prop, concept.table_name, col_name)
        raise


def _drop_added_column(prop, table_name, col_name):
    try:
        session_of(prop.model).database.con.execute(
            "ALTER TABLE " + quote_identifier(table_name) + " DROP COLUMN " + quote_identifier(col_name) + ";"
        ).fetchall()
    except Exception:
        pass  # the refusal that follows is the error to report
    invalidate(prop.model, table_name)


def _extend_column_to_subtype(prop, source_concept, descendant, col_name, sql_type):
    """Add the property's column to a subtype's table when missing; whether the column is usable.

    A failed addition is warned about (from the caller of the schema sync), not raised.
    """
    if prop._column_exists(descendant.table_name, col_name):
        return True
    _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
    validate_sql_type_name(sql_type, context=str(descendant.table_name) + "." + str(col_name))
    error = add_column(prop, descendant.table_name, col_name, sql_type)
    column_ok = prop._column_exists(descendant.table_name, col_name) or error is None
    _warn_subtype_column_failed(prop, descendant, col_name, error, column_ok, stacklevel=5)
    return column_ok


def sync_property_schema(prop, source_concept):
    """Give one property its storage and registrations on a concept and its subtypes."""
    if not getattr(source_concept, "_synced", True):
        return None
    model = prop.model
    pk_type = None
    sql_type = None
    target_concept = None

    if prop.is_concept_to_concept:
        target_concept = session_of(model).schema.concepts.get(prop.target_concept_name)
        if target_concept is None:
            return None
        has_value = getattr(prop, "target_type", None) is not None
        if not (prop._custom_mapping and prop.mapped_to is not None):
            if has_value:
                raise DeclarationError(
                    "Property " + repr(prop.name) + " (source " + repr(prop.source_concept_name)
                    + ", target " + repr(prop.target_concept_name) + ") is a weighted-binary "
                    "property (2 concepts + 1 value) and needs an explicit "
                    "mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming isn't safe "
                    "here since multiple weighted properties often share the same value-role name."
                )
            prop.mapped_to = ForeignKey(prop.column_name)
        if isinstance(prop.mapped_to, ForeignKey):
            col_name = prop.mapped_to.column_name
            _raise_if_single_column_fk_targets_composite_identity(prop, target_concept, col_name)
            pk_type = _resolve_concept_identity_sql_type(target_concept)
            _ensure_own_column(prop, source_concept, col_name, pk_type)
            _queue_foreign_key(model, source_concept.table_name, col_name, target_concept)
        elif isinstance(prop.mapped_to, JoinTable):
            _sync_property_bridge(prop, source_concept, target_concept, has_value)
        else:
            raise DeclarationError(
                "Property " + repr(prop.name) + " (source " + repr(prop.source_concept_name)
                + ", target " + repr(prop.target_concept_name) + ") has an unrecognized mapped_to ("
                + type(prop.mapped_to).__name__ + ": " + repr(prop.mapped_to) + ") -- expected a "
                "ForeignKey or JoinTable instance."
            )
    else:
        col_name = prop.column_name
        sql_type = resolve_sql_type(getattr(prop, "target_type", None))
        _ensure_own_column(prop, source_concept, col_name, sql_type)

    try:
        if prop.is_concept_to_concept:
            mapping_text = None
            if isinstance(prop.mapped_to, ForeignKey):
                mapping_text = "FK:" + str(prop.mapped_to.column_name)
            elif isinstance(prop.mapped_to, JoinTable):
                value_col = None
                if getattr(prop, "target_type", None) is not None:
                    value_col = prop.column_name or prop.name
                mapping_text = jt_mapping_string(prop.mapped_to, value_col=value_col)
            if mapping_text is not None:
                queue(
                    model,
                    "vesk_register_relationship",
                    (source_concept._concept_name, prop.name, prop.target_concept_name, mapping_text),
                )
        else:
            queue(
                model,
                "vesk_register_property",
                (source_concept._concept_name, prop.name, prop.column_name),
            )
    except Exception:
        pass

    def get_descendants(concept):
        descendants = []
        for other_concept in list(session_of(concept.model).schema.concepts.values()):
            if other_concept is concept:
                continue
            pending = list(other_concept.extends)
            visited = set()
            is_descendant = False
            while pending:
                curr = pending.pop(0)
                if curr is concept or (
                    hasattr(curr, "_concept_name") and curr._concept_name == concept._concept_name
                ):
                    is_descendant = True
                    break
                if id(curr) not in visited:
                    visited.add(id(curr))
                    pending.extend(curr.extends)
            if is_descendant:
                descendants.append(other_concept)
        return descendants

    for descendant in get_descendants(source_concept):
        column_ok = True
        is_fk = prop.is_concept_to_concept and isinstance(prop.mapped_to, ForeignKey)
        is_bridge = prop.is_concept_to_concept and isinstance(prop.mapped_to, JoinTable)
        if is_fk:
            col_name = prop.mapped_to.column_name
            column_ok = _extend_column_to_subtype(prop, source_concept, descendant, col_name, pk_type)
            if column_ok:
                apply_required_not_null(prop, descendant.table_name, col_name)
                target = session_of(model).schema.concepts.get(prop.target_concept_name)
                if target is not None:
                    _queue_foreign_key(model, descendant.table_name, col_name, target)
        elif is_bridge:
            pass
        elif not prop.is_concept_to_concept:
            col_name = prop.column_name
            column_ok = _extend_column_to_subtype(prop, source_concept, descendant, col_name, sql_type)
            apply_required_not_null(prop, descendant.table_name, col_name)
        if not column_ok:
            continue
        if prop.name not in descendant.properties:
            descendant.properties[prop.name] = prop
            setattr(descendant, prop.name, PropertyReference(descendant, prop.name, prop))
        try:
            if is_fk:
                queue(
                    model,
                    "vesk_register_relationship",
                    (
                        descendant._concept_name,
                        prop.name,
                        prop.target_concept_name,
                        "FK:" + str(prop.mapped_to.column_name),
                    ),
                )
            elif not prop.is_concept_to_concept:
                queue(
                    model,
                    "vesk_register_property",
                    (descendant._concept_name, prop.name, prop.column_name),
                )
        except Exception:
            pass
    return True


def _warn_subtype_column_failed(prop, descendant, col_name, error, column_ok, stacklevel=4):
    if column_ok or error is None:
        return
    warnings.warn(
        "Property " + repr(prop.name) + " was not extended to the subtype "
        + repr(getattr(descendant, "_concept_name", None)) + ": adding the column "
        + repr(col_name) + " to table " + repr(descendant.table_name) + " failed: " + str(error),
        RuntimeWarning,
        stacklevel=stacklevel,
    )


def _sync_property_bridge(prop, source_concept, target_concept, has_value):
    """The bridge table of a concept-valued property mapped to a JoinTable."""
    model = prop.model
    prop.mapped_to = resolve_bridge_qualification(
        model, prop.mapped_to, prop.source_concept_name, prop.target_concept_name
    )
    mapping = prop.mapped_to
    tbl, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
    src_qualified = bool(getattr(mapping, "source_qualified", False))
    tgt_qualified = bool(getattr(mapping, "target_qualified", False))
    src_pk_type, tgt_pk_type = bridge_key_sql_types(mapping, source_concept, target_concept)
    value_name = (prop.column_name or prop.name) if has_value else None
    index_cols = build_bridge_index_columns(prop, tbl, mapping, reserved=(src_key, tgt_key, value_name))
    value_column = None
    if has_value:
        value_sql_type = resolve_sql_type(prop.target_type)
        validate_sql_type_name(value_sql_type, context=str(tbl) + "." + str(value_name))
        value_column = (quote_identifier(value_name), value_sql_type)
    keys = quoted_columns(((src_key, src_pk_type), (tgt_key, tgt_pk_type)))
    create_bridge_table(prop, tbl, src_key, keys, quoted_columns(index_cols), value_column)
    if has_value and prop._column_exists(tbl, value_name):
        apply_required_not_null(prop, tbl, value_name)
    queue_bridge_foreign_keys(
        model, tbl, ((src_key, src_qualified, source_concept), (tgt_key, tgt_qualified, target_concept))
    )
