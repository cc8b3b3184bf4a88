"""Property definitions and property-reference facts.

`_load_property_definition` only fills the pending concept rows.
`_load_property_reference_call` takes a fact such as `Order.customer(Customer.lookup(id=7))`
apart into its source, target, property and storage mapping, and runs the
first write strategy that fits:

1. both ends literal lookups, bridge or foreign key: one statement;
2. one looked-up entity and a scalar: update its column, or insert the row;
3. (frame preparation) find the DataFrame that drives the fact, if any;
4. no frame, target looked up by a property of the source: one join;
5. a driving frame: one set-based statement over the registered frame.

A fact that fits none is dropped. A lookup that names no entity is refused
with the values it could not find, never written as NULL.
"""

import pandas as pd

from ..dsl.node_utils import get_pk_column
from ..dsl.expression import PropertyReference
from ..dsl.property import ForeignKey, Property
from ..dsl.relationship import JoinTable, Relationship
from .loader_helpers import (
    bridge_insert_sql,
    column_types,
    entity_cells,
    refuse_unfitting_values,
    concept_name_of,
    as_python_scalar as _as_python_scalar,
    frame_end_columns,
    frame_bridge_insert,
    frame_lookup_subselect,
    wrapper_view,
    get_concept_class,
    is_lookup,
    lookup_fields_of,
    quote_identifier,
    RenderedSQL,
    run_sql,
    sql_literal,
    sync_edge_cache,
    _WRITABLE_SCALARS,
)
from .data_inputs import data
from .loader_weighted import is_weighted, load_weighted_link, refuse_link_without_value
from .wrapper import DataColumnReference
from ..sql.refusals import LoadError

__all__ = ["_load_property_definition", "_load_property_reference_call"]


def _first_row(concept, concept_literal_rows):
    rows = concept_literal_rows.setdefault(concept, [])
    if not rows:
        rows.append({})
    return rows[0]


def _load_property_definition(model, rule, concept_df, concept_literal_rows):
    """Put a defined property value into the first pending row of its concept."""
    prop_ref = rule.prop_ref
    concept = get_concept_class(prop_ref.concept_ref)
    column = prop_ref.prop_obj.column_name
    value = rule.value
    if type(value) is tuple and not value:
        value = True
    if isinstance(value, DataColumnReference):
        concept_df[concept] = value.wrapper
        _first_row(concept, concept_literal_rows)[column] = value.name
    else:
        _first_row(concept, concept_literal_rows)[column] = RenderedSQL(sql_literal(value))


# ---------------------------------------------------------------------------
# Operands


def _literal_lookup(ref):
    """The (field, value) pairs of a lookup whose values are all writable scalars, else None."""
    fields = lookup_fields_of(ref)
    if not fields:
        return None
    pairs = [(name, _as_python_scalar(value)) for name, value in fields.items()]
    if any(not isinstance(value, _WRITABLE_SCALARS) for _name, value in pairs):
        return None
    return pairs


def _mapping_for(prop, source_ref):
    name = concept_name_of(get_concept_class(source_ref))
    if name and isinstance(prop, Relationship):
        return prop.bridge_for(name)
    return prop.mapped_to


def _describe_lookup(ref, pairs):
    fields = ", ".join(str(f) + "=" + repr(v) for f, v in pairs)
    return str(get_concept_class(ref)._concept_name) + ".lookup(" + fields + ")"


def _refuse_missing_entity(model, prop, ref, pairs):
    """Refuse a literal lookup that names no entity: the fact would be lost or store NULL."""
    concept = get_concept_class(ref)
    where = " AND ".join(quote_identifier(f) + " = ?" for f, _v in pairs)
    rows = run_sql(
        model,
        "SELECT 1 FROM " + quote_identifier(concept.table_name) + " WHERE " + where + " LIMIT 1",
        [v for _f, v in pairs],
    )
    if not rows:
        raise LoadError(
            "model.define(" + str(prop.name) + "(...)) names " + _describe_lookup(ref, pairs)
            + ", which matches no row. Nothing was written -- create the entity first, or correct the lookup."
        )


# ---------------------------------------------------------------------------
# 1. Lookup to lookup


def _write_lookup_to_lookup(model, prop, source_ref, target_ref, mapping, src_keys, tgt_keys):
    _refuse_missing_entity(model, prop, source_ref, src_keys)
    _refuse_missing_entity(model, prop, target_ref, tgt_keys)
    src_concept = get_concept_class(source_ref)
    tgt_concept = get_concept_class(target_ref)
    src_tbl = quote_identifier(src_concept.table_name)
    tgt_tbl = quote_identifier(tgt_concept.table_name)
    src_pk = quote_identifier(get_pk_column(src_concept))
    tgt_pk = quote_identifier(get_pk_column(tgt_concept))
    tgt_where = " AND ".join("__t." + quote_identifier(f) + " = ?" for f, _v in tgt_keys)
    src_values = [v for _f, v in src_keys]
    tgt_values = [v for _f, v in tgt_keys]
    if isinstance(mapping, JoinTable):
        src_where = " AND ".join("__s." + quote_identifier(f) + " = ?" for f, _v in src_keys)
        run_sql(
            model,
            bridge_insert_sql(model, mapping, "__s." + src_pk, src_concept, "__t." + tgt_pk, tgt_concept,
                              " FROM " + src_tbl + " AS __s, " + tgt_tbl + " AS __t WHERE "
                              + src_where + " AND " + tgt_where),
            src_values + tgt_values,
        )
        return
    src_where = " AND ".join(quote_identifier(f) + " = ?" for f, _v in src_keys)
    run_sql(
        model,
        "UPDATE " + src_tbl + " SET " + quote_identifier(mapping.column_name) + " = (SELECT __t." + tgt_pk
        + " FROM " + tgt_tbl + " AS __t WHERE " + tgt_where + ") WHERE " + src_where,
        tgt_values + src_values,
    )


# ---------------------------------------------------------------------------
# 2. Scalar upsert


def _member_label(concept, prop):
    return "model.define(" + str(concept._concept_name) + ".lookup(...)." + str(prop.name) + "(...))"


def _is_scalar_target(target):
    return (target is None or isinstance(target, _WRITABLE_SCALARS)) and not isinstance(target, pd.Series)


def _upsert_scalar(model, source_ref, target, prop):
    concept = get_concept_class(source_ref)
    table = quote_identifier(concept.table_name)
    col = quote_identifier(prop.column_name)
    keys = list(source_ref.lookup_fields.items())
    where = " AND ".join(quote_identifier(f) + " = ?" for f, _v in keys)
    key_vals = [_as_python_scalar(v) for _f, v in keys]
    types = column_types(model, concept.table_name)
    refuse_unfitting_values(
        model, _member_label(concept, prop),
        entity_cells(concept, [f for f, _v in keys] + [prop.column_name],
                     [sql_literal(v) for v in key_vals + [target]], types),
        "", concept.table_name, misfits=False,
    )
    existing = run_sql(model, "SELECT count(*) FROM " + table + " WHERE " + where, key_vals)[0][0]
    if existing:
        run_sql(model, "UPDATE " + table + " SET " + col + " = ? WHERE " + where, [target] + key_vals)
        return
    if set(source_ref.lookup_fields) >= set(concept.get_identity_scheme()):
        cols = [quote_identifier(f) for f, _v in keys] + [col]
        run_sql(
            model,
            "INSERT INTO " + table + " (" + ", ".join(cols) + ") VALUES (" + ", ".join("?" for _c in cols) + ")",
            key_vals + [target],
        )


# ---------------------------------------------------------------------------
# 3. Frame preparation


def _operand_value(ref):
    fields = lookup_fields_of(ref)
    if fields:
        return next(iter(fields.values()))
    if isinstance(ref, DataColumnReference):
        return ref
    return None


def _frame_operands(model, concept_df, source_ref, target_ref):
    """(df_wrapper, src_df_col, tgt_df_col, source_concept, target_concept) of a fact."""
    src_val = _operand_value(source_ref)
    tgt_val = _operand_value(target_ref)
    df_wrapper, src_df_col, tgt_df_col = frame_end_columns(src_val, tgt_val)
    if isinstance(src_val, pd.Series) and isinstance(tgt_val, pd.Series):
        if src_df_col == tgt_df_col:
            src_df_col, tgt_df_col = "source_id", "target_id"
        df_wrapper = data(model, pd.DataFrame({src_df_col: src_val, tgt_df_col: tgt_val}))
    source_concept = get_concept_class(source_ref)
    target_concept = None if target_ref is None else get_concept_class(target_ref)
    for concept in (source_concept, target_concept):
        if df_wrapper is not None or concept is None:
            break
        name = concept_name_of(concept)
        for c, wrapper in concept_df.items():
            if concept_name_of(c) == name:
                df_wrapper = wrapper
                break
    if df_wrapper is not None:
        if src_df_col is None:
            src_df_col = get_pk_column(source_concept)
        if target_concept is not None and tgt_df_col is None:
            tgt_df_col = get_pk_column(target_concept)
    return df_wrapper, src_df_col, tgt_df_col, source_concept, target_concept


# ---------------------------------------------------------------------------
# 4. Reference-driven write


def _write_reference_driven(model, prop, mapping, target_ref, source_concept, target_concept):
    if target_concept is None or not lookup_fields_of(target_ref):
        return
    lookup_field, lookup_val = next(iter(target_ref.lookup_fields.items()))
    if not isinstance(lookup_val, PropertyReference):
        return
    if get_concept_class(lookup_val.concept_ref) is not source_concept:
        return
    # The two ends are aliased (the written table excepted), so a link between two
    # entities of one concept joins the table with itself.
    src_table = quote_identifier(source_concept.table_name)
    tgt_table = quote_identifier(target_concept.table_name)
    src_pk = quote_identifier(get_pk_column(source_concept))
    tgt_pk = quote_identifier(get_pk_column(target_concept))
    field = quote_identifier(lookup_field)
    lookup_val_col = quote_identifier(lookup_val.prop_obj.column_name)
    if isinstance(mapping, JoinTable):
        run_sql(
            model,
            bridge_insert_sql(model, mapping, "__s." + src_pk, source_concept, "__t." + tgt_pk, target_concept,
                              " FROM " + src_table + " AS __s JOIN " + tgt_table + " AS __t ON __t."
                              + field + " = __s." + lookup_val_col + ";")
        )
    elif isinstance(mapping, ForeignKey):
        mapping_col = quote_identifier(mapping.column_name)
        if isinstance(prop, Property):
            sql = ("UPDATE " + src_table + " SET " + mapping_col + " = __t." + tgt_pk + " FROM " + tgt_table
                   + " AS __t WHERE __t." + field + " = " + src_table + "." + lookup_val_col + ";")
        else:
            sql = ("UPDATE " + tgt_table + " SET " + mapping_col + " = __s." + src_pk + " FROM " + src_table
                   + " AS __s WHERE " + tgt_table + "." + field + " = __s." + lookup_val_col + ";")
        run_sql(model, sql)


# ---------------------------------------------------------------------------
# 5. Frame-driven writes


def _frame_edges(model, view, q_first, q_second, table, col_a, col_b):
    for a, b, ca, cb in ((q_first, q_second, col_a, col_b), (q_second, q_first, col_b, col_a)):
        sync_edge_cache(
            model,
            "SELECT vesk_add_edge(?, ?, ?, CAST(" + a + " AS VARCHAR), CAST(" + b + " AS VARCHAR)) FROM " + view,
            (table, ca, cb),
        )


def _write_frame_driven(model, prop, mapping, source_ref, target_ref, df_wrapper, src_df_col, tgt_df_col,
                        source_concept, target_concept):
    view = wrapper_view(model, df_wrapper)
    q_src, q_tgt = quote_identifier(src_df_col), quote_identifier(tgt_df_col)
    what = "model.define(" + str(prop.name) + "(...)) reads"
    if isinstance(mapping, ForeignKey):
        column = mapping.column_name
        if isinstance(prop, Property):
            concept = get_concept_class(source_ref)
            pk = get_pk_column(concept)
            if is_lookup(target_ref):
                val_expr = frame_lookup_subselect(model, target_ref, view, what, tgt_df_col)
            else:
                val_expr = view + "." + q_tgt
            key_col = q_src
            edge_cols = (pk, column)
        else:
            concept = get_concept_class(target_ref)
            pk = get_pk_column(concept)
            if is_lookup(source_ref):
                val_expr = frame_lookup_subselect(model, source_ref, view, what, src_df_col)
            else:
                val_expr = view + "." + q_src
            key_col = q_tgt
            edge_cols = (column, pk)
        table = quote_identifier(concept.table_name)
        run_sql(
            model,
            "UPDATE " + table + " SET " + quote_identifier(column) + " = " + val_expr + " FROM " + view
            + " WHERE " + table + "." + quote_identifier(pk) + " = " + view + "." + key_col + ";"
        )
        _frame_edges(model, view, q_src, q_tgt, concept.table_name, *edge_cols)
        return
    if isinstance(mapping, JoinTable):
        # Each end is the key of a stored entity, or the load is refused; the edges follow the load.
        frame_bridge_insert(model, mapping, ((source_ref, source_concept, src_df_col),
                                             (target_ref, target_concept, tgt_df_col)), view, df_wrapper, what)
        _frame_edges(model, view, q_src, q_tgt, mapping.table_name, mapping.source_key, mapping.target_key)
        return
    concept = get_concept_class(source_ref)
    fields = lookup_fields_of(source_ref)
    lookup_col = next(iter(fields)) if fields else get_pk_column(concept)
    table = quote_identifier(concept.table_name)
    refuse_unfitting_values(
        model, _member_label(concept, prop),
        entity_cells(concept, [prop.column_name], [view + "." + q_tgt], column_types(model, concept.table_name)),
        " FROM " + view, concept.table_name, misfits=False,
    )
    run_sql(
        model,
        "UPDATE " + table + " SET " + quote_identifier(prop.column_name) + " = " + view + "." + q_tgt
        + " FROM " + view + " WHERE " + table + "." + quote_identifier(lookup_col) + " = " + view + "." + q_src + ";"
    )


# ---------------------------------------------------------------------------
# The loader


def _load_property_reference_call(model, rule, concept_df, concept_literal_rows):
    """Write one property-reference fact by the first strategy that fits (see the module's description)."""
    prop_ref = rule.prop_ref
    source_ref = prop_ref.concept_ref
    target_ref = rule.target
    prop = prop_ref.prop_obj
    if is_weighted(prop):
        # A weighted property's call holds (target, value, index values...).
        if not isinstance(target_ref, tuple) or len(target_ref) < 2:
            refuse_link_without_value(prop)
        load_weighted_link(model, prop, source_ref, target_ref[0], tuple(target_ref[2:]) + (target_ref[1],))
        return
    if isinstance(target_ref, tuple) and len(target_ref) == 2:
        source_ref, target_ref = target_ref
    mapping = _mapping_for(prop, source_ref)
    src_keys = _literal_lookup(source_ref)
    tgt_keys = None if target_ref is None else _literal_lookup(target_ref)
    if src_keys and tgt_keys and isinstance(mapping, (JoinTable, ForeignKey)):
        _write_lookup_to_lookup(model, prop, source_ref, target_ref, mapping, src_keys, tgt_keys)
        return
    target_ref = _as_python_scalar(target_ref)
    if (
        mapping is None
        and lookup_fields_of(source_ref)
        and _is_scalar_target(target_ref)
        and all(isinstance(_as_python_scalar(v), _WRITABLE_SCALARS) for v in source_ref.lookup_fields.values())
    ):
        _upsert_scalar(model, source_ref, target_ref, prop)
        return
    df_wrapper, src_df_col, tgt_df_col, source_concept, target_concept = _frame_operands(
        model, concept_df, source_ref, target_ref
    )
    if df_wrapper is None:
        _write_reference_driven(model, prop, mapping, target_ref, source_concept, target_concept)
        return
    if df_wrapper and src_df_col and tgt_df_col:
        _write_frame_driven(model, prop, mapping, source_ref, target_ref, df_wrapper, src_df_col, tgt_df_col,
                            source_concept, target_concept)
