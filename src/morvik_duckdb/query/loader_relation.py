"""Relationship facts: `RelationshipFact`s and relationship calls such as `knows(a, b)`.

Each fact is one link, or one link per row of a data frame: a foreign-key
UPDATE or a bridge-table INSERT, followed by both directions of the link to
the engine's edge cache. A repeated fact is a no-op; an end that names no
entity is refused with the values it could not find.
"""

import pandas as pd

from ..dsl.concept_helpers import EntityCreation
from ..dsl.node_utils import get_pk_column
from ..dsl.expression import RelationshipCall
from ..dsl.property import ForeignKey, Property
from ..dsl.relationship import JoinTable, Relationship
from .loader_helpers import (
    bridge_insert_sql,
    concept_name_of,
    concept_of_end,
    frame_end_columns,
    frame_bridge_insert,
    literal_end_key,
    frame_lookup_subselect,
    is_lookup,
    lookup_fields_of,
    wrapper_view,
    quote_identifier,
    run_sql,
    sql_literal,
    sync_edge_cache,
)
from .data_inputs import data
from .loader_weighted import is_weighted, load_weighted_link
from .wrapper import DataColumnReference
from ..sql.refusals import LoadError

__all__ = ["MockFact", "_load_relationship_fact"]


class MockFact:
    """A relationship call read as a relationship fact (name, source end, target end)."""

    def __init__(self, call):
        args = list(call.args)
        self.relationship_name = call.rel.name
        self._source = args[0]
        self._target = args[1] if len(args) > 1 else None


def _created_fields(end):
    """The field values of an end that is an entity creation (None for any other end)."""
    return end._properties if isinstance(end, EntityCreation) else None


def _frame_value(end, pk_col):
    fields = lookup_fields_of(end)
    if fields:
        return next(iter(fields.values()))
    if isinstance(end, DataColumnReference):
        return end
    properties = _created_fields(end)
    if properties is not None and pk_col in properties:
        return properties[pk_col]
    return None


def _find_relationship(concept, name):
    rel = concept.properties.get(name)
    if rel:
        return rel
    for parent in getattr(concept, "extends", None) or ():
        rel = parent.properties.get(name)
        if rel:
            return rel
    return None


def _writes_source_table(rel):
    """Whether the foreign-key column lives on the source concept's table."""
    return isinstance(rel, Property) or bool(getattr(rel, "fk_on_source", False))


def _check_union_member(rel, target_concept):
    members = getattr(rel, "_union_members", None) or ()
    name = concept_name_of(target_concept)
    if name not in members:
        raise LoadError(
            repr(rel.name) + " is a union-typed relationship over " + str(sorted(members)) + " -- "
            + repr(name) + " is not one of its declared members"
        )


class _Ends:
    """The two ends of one fact: concepts, tables and key columns (quoted and bare)."""

    def __init__(self, fact):
        self.source, self.target = fact._source, fact._target
        self.src_concept = concept_of_end(self.source)
        self.tgt_concept = concept_of_end(self.target)
        self.src_pk = get_pk_column(self.src_concept)
        self.tgt_pk = get_pk_column(self.tgt_concept)
        self.S = quote_identifier(self.src_concept.table_name)
        self.G = quote_identifier(self.tgt_concept.table_name)
        self.SK = quote_identifier(self.src_pk)
        self.GK = quote_identifier(self.tgt_pk)


def _load_relationship_fact(model, rule, concept_df, concept_literal_rows):
    """Write one relationship fact (see the module's description)."""
    if isinstance(rule, RelationshipCall):
        if is_weighted(rule.rel) and len(rule.args) > 2:
            args = list(rule.args)
            load_weighted_link(model, rule.rel, args[0], args[1], args[2:])
            return
        rule = MockFact(rule)
    if rule._target is None:
        raise LoadError(
            "model.define(" + str(rule.relationship_name) + "(...)) was given one end; a relationship fact "
            "links two entities -- pass both, e.g. " + str(rule.relationship_name) + "(a, b)."
        )
    ends = _Ends(rule)
    src_val = _frame_value(ends.source, ends.src_pk)
    tgt_val = _frame_value(ends.target, ends.tgt_pk)
    df_wrapper, src_df_col, tgt_df_col = frame_end_columns(src_val, tgt_val)
    src_is_column = isinstance(src_val, (pd.Series, DataColumnReference))
    tgt_is_column = isinstance(tgt_val, (pd.Series, DataColumnReference))
    if src_is_column != tgt_is_column:
        raise LoadError(
            "model.define(" + str(rule.relationship_name) + "(...)) gives one end as a column and the other "
            "as a single value -- a column would be written as its text. Give both ends from the same data "
            "input (or as two Series of equal length)."
        )
    if isinstance(src_val, pd.Series) and isinstance(tgt_val, pd.Series):
        if src_df_col == tgt_df_col:
            src_df_col, tgt_df_col = "source_id", "target_id"
        df_wrapper = data(model, pd.DataFrame({src_df_col: src_val, tgt_df_col: tgt_val}))
    if df_wrapper and src_df_col and tgt_df_col:
        _write_frame_driven(model, rule, ends, df_wrapper, src_df_col, tgt_df_col)
    else:
        _write_value_driven(model, rule, ends)


def _relationship_and_mapping(rule, ends):
    rel = _find_relationship(ends.src_concept, rule.relationship_name)
    if rel is None:
        return None, None
    if isinstance(rel, Relationship):
        return rel, rel.bridge_for(ends.src_concept._concept_name)
    return rel, rel.mapped_to


def _write_frame_driven(model, rule, ends, df_wrapper, src_df_col, tgt_df_col):
    T = wrapper_view(model, df_wrapper)
    rel, mapping = _relationship_and_mapping(rule, ends)
    if rel is None:
        raise LoadError(
            "model.define(" + str(rule.relationship_name) + "(...)): " + str(ends.src_concept._concept_name)
            + " has no relationship " + repr(rule.relationship_name) + " (nor do its direct parents)."
        )
    SF, GF = quote_identifier(src_df_col), quote_identifier(tgt_df_col)
    what = "model.define(" + str(rule.relationship_name) + "(...)) reads"
    if isinstance(mapping, ForeignKey):
        C = quote_identifier(mapping.column_name)
        if getattr(rel, "_is_union_typed", None):
            _check_union_member(rel, ends.tgt_concept)
            run_sql(
                model,
                "UPDATE " + ends.S + " SET " + C + " = CAST(" + T + "." + GF + " AS VARCHAR) FROM " + T
                + " WHERE " + ends.S + "." + ends.SK + " = " + T + "." + SF + ";"
            )
            return
        if _writes_source_table(rel):
            if is_lookup(ends.target):
                V = frame_lookup_subselect(model, ends.target, T, what, tgt_df_col)
            else:
                V = T + "." + GF
            run_sql(
                model,
                "UPDATE " + ends.S + " SET " + C + " = " + V + " FROM " + T + " WHERE " + ends.S + "."
                + ends.SK + " = " + T + "." + SF + ";"
            )
        else:
            if is_lookup(ends.source):
                V = frame_lookup_subselect(model, ends.source, T, what, src_df_col)
            else:
                V = T + "." + SF
            run_sql(
                model,
                "UPDATE " + ends.G + " SET " + C + " = " + V + " FROM " + T + " WHERE " + ends.G + "."
                + ends.GK + " = " + T + "." + GF + ";"
            )
        _frame_edge(model, T, SF, GF, (ends.tgt_concept.table_name, mapping.column_name, ends.tgt_pk))
        _frame_edge(model, T, GF, SF, (ends.src_concept.table_name, mapping.column_name, ends.src_pk))
    elif isinstance(mapping, JoinTable):
        # Each end is the key of a stored entity, or the load is refused; the connection leaves the
        # edges to this loader, which sends them once the load is committed.
        frame_bridge_insert(model, mapping, ((ends.source, ends.src_concept, src_df_col),
                                             (ends.target, ends.tgt_concept, tgt_df_col)), T, df_wrapper, what)
        _frame_edge(model, T, GF, SF, (mapping.table_name, mapping.target_key, mapping.source_key))
        _frame_edge(model, T, SF, GF, (mapping.table_name, mapping.source_key, mapping.target_key))


def _frame_edge(model, T, first, second, params):
    sync_edge_cache(
        model,
        "SELECT vesk_add_edge(?, ?, ?, CAST(" + first + " AS VARCHAR), CAST(" + second + " AS VARCHAR)) FROM " + T,
        params,
    )


def _key_value(model, rule, end, concept, pk_col):
    """The key of the one entity an end names; a lookup is resolved in the database."""
    return literal_end_key(model, "model.define(" + str(rule.relationship_name) + "(...))", end, concept, pk_col)


def _write_value_driven(model, rule, ends):
    rel, mapping = _relationship_and_mapping(rule, ends)
    if rel is None:
        return
    source_key = _key_value(model, rule, ends.source, ends.src_concept, ends.src_pk)
    target_key = _key_value(model, rule, ends.target, ends.tgt_concept, ends.tgt_pk)
    if source_key is None or target_key is None:
        return
    s, g = sql_literal(source_key), sql_literal(target_key)
    if isinstance(mapping, ForeignKey):
        C = quote_identifier(mapping.column_name)
        if getattr(rel, "_is_union_typed", None):
            _check_union_member(rel, ends.tgt_concept)
            run_sql(
                model,
                "UPDATE " + ends.S + " SET " + C + " = CAST(" + g + " AS VARCHAR) WHERE " + ends.SK + " = " + s + ";"
            )
            return
        if _writes_source_table(rel):
            run_sql(model, "UPDATE " + ends.S + " SET " + C + " = " + g + " WHERE " + ends.SK + " = " + s + ";")
        else:
            run_sql(model, "UPDATE " + ends.G + " SET " + C + " = " + s + " WHERE " + ends.GK + " = " + g + ";")
        edges = (
            (ends.tgt_concept.table_name, mapping.column_name, ends.tgt_pk, source_key, target_key),
            (ends.src_concept.table_name, mapping.column_name, ends.src_pk, target_key, source_key),
        )
    elif isinstance(mapping, JoinTable):
        run_sql(model, bridge_insert_sql(model, mapping, s, ends.src_concept, g, ends.tgt_concept, ";"))
        edges = (
            (mapping.table_name, mapping.target_key, mapping.source_key, target_key, source_key),
            (mapping.table_name, mapping.source_key, mapping.target_key, source_key, target_key),
        )
    else:
        return
    for table, col_a, col_b, val_a, val_b in edges:
        sync_edge_cache(model, "SELECT vesk_add_edge(?, ?, ?, ?, ?)", (table, col_a, col_b, str(val_a), str(val_b)))
