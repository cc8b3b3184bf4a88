"""Entity creations (`Concept.new(...)` facts): pending rows, source copies and inline bridge rows.

A creation whose field reads a concept's table is written at once by one
INSERT ... SELECT over that table (the source-copy form). Every other creation
becomes one pending concept row (written by `_execute_concept_insertions`);
its bridge-backed fields are written here, one row each for a single literal
creation, or set-based from the driving DataFrame. Every check that can refuse
a creation runs before its first write.
"""

import uuid

import pandas as pd

from ..compiler.datalog_helpers import bridge_rows_insert_sql
from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference, EntityCreation
from ..dsl.expression import BaseExpression, PropertyReference
from ..dsl.node_utils import get_pk_column
from ..dsl.property import Property
from ..dsl.relationship import JoinTable, Relationship, bridge_endpoint_key_sql
from .loader_helpers import (
    concept_name_of,
    lookup_fields_of,
    run_sql,
    RenderedSQL,
    wrapper_view,
    has_writable_id_column,
    is_lookup,
    lookup_condition,
    quote_identifier,
    refuse_unmatched,
    sql_literal,
    sql_string_literal,
    sync_edge_cache,
    validate_sql_type_name,
)
from .wrapper import DataColumnReference
from ..dsl.types import resolve_sql_type
from ..sql.model_session import session_of
from ..sql.refusals import LoadError

__all__ = ["_load_entity_creation"]

# The values whose `name` is the frame column they read.
_NAMED_COLUMNS = (DataColumnReference, pd.Series, PropertyReference)

_SEPARATE_CALL = "populate the relationship via a separate model.define(ref.<name>(target)) call instead."


def _class_name(value):
    return type(value).__name__


def _define_prefix(concept):
    return "model.define(" + str(concept._concept_name) + ".new(...)) sets "


# ---------------------------------------------------------------------------
# Refusals


def _lookup_condition(field_name, field_val):
    """The WHERE condition of one keyword of `Concept.lookup(field=value)`."""
    return lookup_condition(quote_identifier(field_name), field_val)


def _refuse_unevaluatable_field(value, concept_name, field_name):
    """Refuse an expression node where a literal is written: its text would be stored, not its value."""
    if not isinstance(value, BaseExpression):
        return
    rendered = str(value)
    shown = "" if rendered.startswith("<") else " (" + rendered + ")"
    raise LoadError(
        str(concept_name) + ".new(" + str(field_name) + "=...) was given a " + _class_name(value) + shown
        + ", which is not supported as an entity-creation field value. It has to be evaluated against a "
        "query, but this write goes through the bulk literal loader, which would store the TEXT of the "
        "expression rather than its value. Supported field values are plain values (str/int/date/None), "
        "column references, arithmetic, function calls, aggregates, and concept references. Rather than "
        "write the wrong data silently, this refuses."
    )


def _refuse_inline_weighted_binary(concept, join_table_inserts):
    """Refuse an inline weighted-binary field: one field cannot carry both a target and a value."""
    for prop_obj, _value in join_table_inserts:
        has_target_concept = prop_obj.target_concept_name is not None
        has_value = prop_obj.target_type is not None or getattr(prop_obj, "value_type", None) is not None
        if has_target_concept and has_value:
            raise LoadError(
                _define_prefix(concept) + repr(prop_obj.name) + ", a weighted-binary (2 concepts + 1 value) "
                "relationship -- not supported inline in Concept.new(...) (it needs both a target reference "
                "and a value, and a single field can only carry one). Populate it via a separate "
                "model.define(ref." + str(prop_obj.name) + "(target, value)) call instead."
            )


def _refuse_unresolvable_inline_targets(model, concept, join_table_inserts):
    """Refuse an inline looked-up target that matches no row, before anything is written."""
    for prop_obj, value in join_table_inserts:
        if not is_lookup(value):
            continue
        target = value.concept
        conds = [_lookup_condition(f, v) for f, v in value.lookup_fields.items()]
        rows = run_sql(
            model,
            "SELECT " + quote_identifier(get_pk_column(target)) + " FROM "
            + quote_identifier(target.table_name) + " WHERE " + " AND ".join(conds) + " LIMIT 1",
        )
        if not rows or rows[0][0] is None:
            fields = ", ".join(str(f) + "=" + repr(v) for f, v in value.lookup_fields.items())
            raise LoadError(
                _define_prefix(concept) + repr(prop_obj.name) + " to " + str(target._concept_name)
                + ".lookup(" + fields + "), which matches no row. Nothing was written -- an inline "
                "relationship field is refused before any of the entity's rows are created, so a "
                "partially-written entity cannot be left behind. Create the target first, or correct "
                "the lookup."
            )


# ---------------------------------------------------------------------------
# Bridge tables


def _bridge_mapping(prop_obj, concept):
    if isinstance(prop_obj, Relationship):
        return prop_obj.bridge_for(concept._concept_name)
    return prop_obj.mapped_to


def _key_type(concept, qualified, context):
    """The SQL type of a bridge column holding `concept`'s key (text when the end is qualified)."""
    from ..schema.concept_schema import _resolve_concept_identity_sql_type

    if qualified:
        return "VARCHAR"
    return validate_sql_type_name(_resolve_concept_identity_sql_type(concept), context)


class _Bridge:
    """One bridge-backed field of a creation: its mapping, ends and column types."""

    def __init__(self, model, concept, prop_obj):
        self.prop_obj = prop_obj
        mapping = _bridge_mapping(prop_obj, concept)
        self.tbl, self.src_key, self.tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
        self.q_tbl = quote_identifier(self.tbl)
        self.q_src_key = quote_identifier(self.src_key)
        self.q_tgt_key = quote_identifier(self.tgt_key)
        self.src_qualified = bool(mapping.source_qualified)
        self.tgt_qualified = bool(mapping.target_qualified)
        self.is_value_bridge = bool(getattr(prop_obj, "is_primitive_valued", False))
        context = str(self.tbl) + "."
        self.src_type = _key_type(concept, self.src_qualified, context + str(self.src_key))
        if self.is_value_bridge:
            self.target_concept = None
            self.tgt_type = validate_sql_type_name(
                resolve_sql_type(prop_obj.target_type), context + str(self.tgt_key)
            )
        else:
            self.target_concept = session_of(model).schema.concepts[prop_obj.target_concept_name]
            self.tgt_type = _key_type(self.target_concept, self.tgt_qualified, context + str(self.tgt_key))

    def create(self, model):
        run_sql(
            model,
            "CREATE TABLE IF NOT EXISTS " + self.q_tbl + " (" + self.q_src_key + " " + self.src_type + ", "
            + self.q_tgt_key + " " + self.tgt_type + ", PRIMARY KEY (" + self.q_src_key + ", "
            + self.q_tgt_key + "));"
        )

    def insert_sql(self, model, rows_sql):
        """The INSERT of the (source, target) rows of `rows_sql` that the bridge does not hold yet."""
        return bridge_rows_insert_sql(model, self.tbl, [self.q_src_key, self.q_tgt_key], rows_sql)

    def sync_edges(self, model, src_sql, tgt_sql, suffix=""):
        """Both directions of the written links, to the engine's edge cache."""
        if self.is_value_bridge:
            return
        for a, b, col_a, col_b in ((src_sql, tgt_sql, self.src_key, self.tgt_key),
                                   (tgt_sql, src_sql, self.tgt_key, self.src_key)):
            sync_edge_cache(
                model,
                "SELECT vesk_add_edge(?, ?, ?, CAST((" + a + ") AS VARCHAR), CAST((" + b + ") AS VARCHAR))" + suffix,
                (self.tbl, col_a, col_b),
            )


# ---------------------------------------------------------------------------
# Single-row bridge path


def _inline_bridge_source_id_sql(model, concept, rule, row):
    """The new entity's key as SQL literal text, and the id invented for it (or None)."""
    identify_by = getattr(concept, "identify_by", None)
    if not identify_by and "id" not in rule._properties:
        generated = str(uuid.uuid4())
        return sql_string_literal(generated), generated
    name = str(concept._concept_name)
    if identify_by and len(identify_by) > 1:
        raise LoadError(
            "model.define(" + name + ".new(...)) sets a bridge-backed relationship, but '" + name
            + "' has a composite identity (" + ", ".join(str(f) for f in identify_by)
            + ") -- there is no single column to key the join-table row by. Populate the relationship via a "
            "separate model.define(ref.<name>(target)) call instead."
        )
    column = get_pk_column(concept) if identify_by else "id"
    if column not in row:
        raise LoadError(
            "model.define(" + name + ".new(...)) sets a bridge-backed relationship, but no value for the "
            "identity column '" + str(column) + "' was passed to .new(...) -- there is no id to correlate "
            "the join-table row against. Pass " + str(column) + "=... as well, or " + _SEPARATE_CALL
        )
    entry = row[column]
    if not isinstance(entry, RenderedSQL):
        raise LoadError(
            "model.define(" + name + ".new(...)) sets a bridge-backed relationship, but the identity column '"
            + str(column) + "' is not a literal value -- there is no id to correlate the join-table row "
            "against. Pass a literal identity, or " + _SEPARATE_CALL
        )
    return str(entry), None


def _inline_bridge_target_sql(model, concept, prop_obj, val, is_value_bridge):
    """The SQL text of the bridge row's target column for one inline field value."""
    prefix = _define_prefix(concept) + repr(prop_obj.name)
    separate = " populate the relationship via a separate model.define(ref." + str(prop_obj.name) + "(target)) call instead."
    if is_lookup(val):
        target = val.concept
        conds = [_lookup_condition(f, v) for f, v in val.lookup_fields.items()]
        return (
            "(SELECT " + quote_identifier(get_pk_column(target)) + " FROM " + quote_identifier(target.table_name)
            + " WHERE " + " AND ".join(conds) + ")"
        )
    if is_value_bridge:
        _refuse_unevaluatable_field(val, concept._concept_name, prop_obj.name)
        return sql_literal(val)
    if isinstance(val, EntityCreation):
        target = val._concept
        target_name = str(target._concept_name)
        identify_by = getattr(target, "identify_by", None)
        if identify_by and len(identify_by) > 1:
            raise LoadError(
                prefix + " to a " + target_name + ".new(...) with a composite identity -- there is no single "
                "column to write into the join table. Populate the relationship via a separate "
                "model.define(ref." + str(prop_obj.name) + "(target)) call instead."
            )
        column = get_pk_column(target) if identify_by else "id"
        identity = val._properties.get(column)
        if identity is None or isinstance(identity, DataColumnReference):
            raise LoadError(
                prefix + " to a " + target_name + ".new(...) with no literal '" + str(column) + "' -- there is "
                "no id to write into the join table. Pass an explicit identity to that .new(...), or" + separate
            )
        _refuse_unevaluatable_field(identity, concept._concept_name, prop_obj.name)
        return sql_literal(identity)
    if val is None or isinstance(val, (str, int, float, bool)):
        return sql_literal(val)
    raise LoadError(
        prefix + ", a bridge-backed relationship, to a " + _class_name(val) + " -- not a value this can write "
        "into the join table. Use " + str(prop_obj.name) + "=Target.lookup(...), a literal identity, or"
        + separate
    )


def _target_concept_name(bridge, val):
    name = concept_name_of(val.concept) if isinstance(val, ConceptReference) else None
    return name if name else bridge.target_concept._concept_name


def _write_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql):
    """One bridge row per inline field; every target is rendered (and may refuse) before the first write."""
    planned = []
    for prop_obj, val in join_table_inserts:
        bridge = _Bridge(model, concept, prop_obj)
        target_sql = _inline_bridge_target_sql(model, concept, prop_obj, val, bridge.is_value_bridge)
        src = bridge_endpoint_key_sql(source_id_sql, concept._concept_name, bridge.src_qualified)
        if bridge.is_value_bridge:
            tgt = target_sql
        else:
            tgt = bridge_endpoint_key_sql(target_sql, _target_concept_name(bridge, val), bridge.tgt_qualified)
        planned.append((bridge, src, tgt))
    for bridge, src, tgt in planned:
        bridge.create(model)
        run_sql(model, bridge.insert_sql(model, "VALUES (" + src + ", " + tgt + ")"))
        bridge.sync_edges(model, src, tgt, ";")


# ---------------------------------------------------------------------------
# Frame-driven bridge path


def _frame_target_column(value):
    if is_lookup(value):
        first = next(iter(value.lookup_fields.values()))
        return first.name if isinstance(first, _NAMED_COLUMNS) else str(first)
    if isinstance(value, DataColumnReference):
        return value.name
    return str(value)


def _write_frame_bridge_rows(model, concept, rule, df_wrapper, join_table_inserts):
    """The bridge rows of every bridge field for the whole driving frame; all checks first."""
    view = wrapper_view(model, df_wrapper)
    pk = get_pk_column(concept)
    source_value = rule._properties.get(pk)
    src_col = source_value.name if isinstance(source_value, _NAMED_COLUMNS) else pk
    q_src = quote_identifier(src_col)
    planned = []
    for prop_obj, value in join_table_inserts:
        bridge = _Bridge(model, concept, prop_obj)
        tgt_col = _frame_target_column(value)
        q_tgt = quote_identifier(tgt_col)
        if not bridge.is_value_bridge:
            target = bridge.target_concept
            tgt_pk = get_pk_column(target)
            lookup_fields = list(lookup_fields_of(value) or {})
            if lookup_fields and tgt_pk not in lookup_fields:
                name = str(target._concept_name)
                raise LoadError(
                    _define_prefix(concept) + repr(prop_obj.name) + " from " + name + ".lookup("
                    + str(lookup_fields[0]) + "=...), but " + name + " is identified by " + repr(tgt_pk)
                    + ". A bulk relationship load resolves the target by its identity column, so the lookup "
                    "has to name it -- use " + name + ".lookup(" + str(tgt_pk) + "=...), or look the rows up "
                    "yourself and pass the identity values."
                )
            refuse_unmatched(
                model,
                "SELECT DISTINCT t." + q_tgt + " FROM " + view + " AS t WHERE t." + q_tgt + " IS NOT NULL "
                "AND NOT EXISTS (SELECT 1 FROM " + quote_identifier(target.table_name) + " AS x WHERE x."
                + quote_identifier(tgt_pk) + " = t." + q_tgt + ")",
                _define_prefix(concept) + repr(prop_obj.name) + " from column " + repr(tgt_col)
                + ", whose " + str(target._concept_name) + " key",
            )
            tgt = bridge_endpoint_key_sql(view + "." + q_tgt, target._concept_name, bridge.tgt_qualified)
        else:
            tgt = view + "." + q_tgt
        # Ends read as view columns: the connection then leaves the edges to this loader.
        src = bridge_endpoint_key_sql(view + "." + q_src, concept._concept_name, bridge.src_qualified)
        planned.append((bridge, src, tgt, q_tgt))
    for bridge, src, tgt, q_tgt in planned:
        bridge.create(model)
        where = " WHERE " + q_tgt + " IS NOT NULL"
        run_sql(model, bridge.insert_sql(model, "SELECT " + src + ", " + tgt + " FROM " + view + where))
        bridge.sync_edges(model, src, tgt, " FROM " + view + where)


# ---------------------------------------------------------------------------
# The loader


def _property_object(model, concept, field):
    prop_obj = concept.properties.get(field)
    if prop_obj is None:
        prop_obj = Property(model, "{Concept:" + str(concept._concept_name) + "} has {Primitive:String:" + field + "}")
    return prop_obj


def _column_name(prop_obj, field):
    column = getattr(prop_obj, "column_name", None)
    return field if column is None else column


def _copy_source(fields):
    for value in fields.values():
        if type(value) is Concept:
            return value
        if isinstance(value, PropertyReference):
            concept_ref = getattr(value, "concept_ref", None)
            if type(concept_ref) is Concept:
                return concept_ref
    return None


def _load_source_copy(model, concept, rule, source):
    """One INSERT OR IGNORE ... SELECT over the source concept's table."""
    source_table = quote_identifier(source.table_name)
    target_cols, select_exprs = [], []
    for field, value in rule._properties.items():
        prop_obj = _property_object(model, concept, field)
        target_cols.append(quote_identifier(_column_name(prop_obj, field)))
        if type(value) is Concept:
            key = quote_identifier(get_pk_column(value))
            if value.table_name != source.table_name:
                # A subselect over a whole other table has no row to pair with: refuse it.
                raise LoadError(
                    str(concept._concept_name) + ".new(" + str(field) + "=" + str(value._concept_name)
                    + ") copies from " + str(source._concept_name) + " but reads every row of "
                    + str(value._concept_name) + " for one value, with nothing to pair them. Relate the "
                    "two in a query: model.where(...).define(" + str(concept._concept_name) + ".new(...))."
                )
            select_exprs.append(source_table + "." + key)
        elif (
            isinstance(value, PropertyReference)
            and type(getattr(value, "concept_ref", None)) is Concept
            and value.concept_ref.table_name == source.table_name
        ):
            column = getattr(value.prop_obj, "column_name", None) or value.name
            select_exprs.append(source_table + "." + quote_identifier(column))
        elif value is None:
            select_exprs.append("NULL")
        elif isinstance(value, str):
            select_exprs.append(sql_string_literal(value))
        else:
            _refuse_unevaluatable_field(value, concept._concept_name, field)
            select_exprs.append(sql_literal(value))
    if has_writable_id_column(model, concept.table_name) and quote_identifier("id") not in target_cols:
        target_cols.append(quote_identifier("id"))
        select_exprs.append("uuid()")
    run_sql(
        model,
        "INSERT OR IGNORE INTO " + quote_identifier(concept.table_name) + " (" + ", ".join(target_cols)
        + ") SELECT " + ", ".join(select_exprs) + " FROM " + source_table + ";"
    )


def _load_entity_creation(model, rule, concept_df, concept_literal_rows):
    """Write or gather one `Concept.new(...)` fact (see the module's description)."""
    concept = rule._concept
    source = _copy_source(rule._properties)
    if source is not None:
        _load_source_copy(model, concept, rule, source)
        return
    row = {}
    df_wrapper = None
    join_table_inserts = []
    for field, value in rule._properties.items():
        prop_obj = _property_object(model, concept, field)
        if isinstance(getattr(prop_obj, "mapped_to", None), JoinTable):
            join_table_inserts.append((prop_obj, value))
            continue
        column = _column_name(prop_obj, field)
        if type(value) is tuple and not value:
            value = True
        if is_lookup(value):
            row[column] = value
            first = next(iter(value.lookup_fields.values()))
            if isinstance(first, DataColumnReference):
                df_wrapper = first.wrapper
        elif isinstance(value, DataColumnReference):
            df_wrapper = value.wrapper
            row[column] = value.name
        else:
            _refuse_unevaluatable_field(value, concept._concept_name, column)
            row[column] = RenderedSQL(sql_literal(value))
    _refuse_column_lookup_of_one_entity(concept, rule._properties, df_wrapper)
    is_bulk = df_wrapper is not None or any(_reads_frame(v) for _p, v in join_table_inserts)
    if join_table_inserts and not getattr(concept, "identify_by", None) and "id" not in rule._properties and is_bulk:
        names = sorted(str(p.name) for p, _v in join_table_inserts)
        name = str(concept._concept_name)
        raise LoadError(
            "model.define(" + name + ".new(...)) sets '" + ", ".join(names) + "', a many-to-many "
            "(JoinTable-mapped) relationship, but '" + name + "' has no identify_by and no explicit id was "
            "passed to .new(...) -- there's no stable id to correlate the join-table row against on this "
            "build for a bulk (DataFrame-driven) load. Either give the concept an identify_by (and pass "
            "matching values to .new(...)), pass an explicit id=... column yourself, or populate the "
            "relationship via a separate model.define(ref." + names[0] + "(target)) call instead."
        )
    if is_bulk and df_wrapper is None:
        # Only a bridge field names a data input: the entity itself would be one row while its
        # links come from every row of the frame. Refuse rather than drop those links.
        names = sorted(str(p.name) for p, v in join_table_inserts if _reads_frame(v))
        raise LoadError(
            _define_prefix(concept) + repr(names[0]) + " from a data-input column, but no other field of the "
            ".new(...) comes from that input, so there is one entity and no row to pair each link with. Give "
            "the identity from the same input (e.g. id=frame.id), or populate the relationship via a separate "
            "model.define(ref." + names[0] + "(target)) call instead."
        )
    if join_table_inserts and not is_bulk:
        _refuse_inline_weighted_binary(concept, join_table_inserts)
        source_id_sql, generated_id = _inline_bridge_source_id_sql(model, concept, rule, row)
        if generated_id is not None:
            row["id"] = sql_string_literal(generated_id)

        def write_single_row_bridges():
            _refuse_unresolvable_inline_targets(model, concept, join_table_inserts)
            _write_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql)

        _after_entity_rows(model, write_single_row_bridges)
    if df_wrapper:
        concept_df[concept] = df_wrapper
        if join_table_inserts:
            _after_entity_rows(
                model, lambda: _write_frame_bridge_rows(model, concept, rule, df_wrapper, join_table_inserts)
            )
    concept_literal_rows.setdefault(concept, []).append(row)


def _reads_frame(value):
    """Whether a field value reads a data-input column: the column itself, or a lookup by one."""
    if isinstance(value, DataColumnReference):
        return True
    return is_lookup(value) and any(
        isinstance(v, (DataColumnReference, pd.Series)) for v in value.lookup_fields.values()
    )


def _refuse_column_lookup_of_one_entity(concept, fields, df_wrapper):
    """Refuse a lookup by a column of values (a pandas Series) in a creation no input drives.

    The entity is one row, while the lookup names a value per element; written
    as one literal, the Series would only reach the database as its text.
    """
    if df_wrapper is not None:
        return
    for column, value in fields.items():
        if is_lookup(value) and any(isinstance(v, pd.Series) for v in value.lookup_fields.values()):
            raise LoadError(
                _define_prefix(concept) + repr(column) + " to " + str(value.concept._concept_name)
                + ".lookup(...) by a pandas Series, a column of values, but the .new(...) makes one entity. "
                "Nothing was written -- bring the values in with w = model.data(frame) and give the "
                "identity from the same input (e.g. id=w.id, " + str(column) + "=...lookup(...=w.col)), or "
                "look the target up by one value."
            )


def _after_entity_rows(model, write):
    """Run `write` once the load's entity rows are in their tables (at once outside a load).

    Bridge rows and their checks wait for the entity rows of the same load, so
    a link may name an entity created by the same `define`; the load's
    transaction still makes a refusal leave nothing behind.
    """
    pending = session_of(model).loading.pending_bridge_writes
    if pending is None:
        write()
    else:
        pending.append(write)
