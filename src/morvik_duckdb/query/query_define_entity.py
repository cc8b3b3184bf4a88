"""Entities of a filter-less define: `Concept.new(...)` with fields read from the model.

The field values are evaluated as one query; each answer row is one entity.
The rows are kept in a temporary table, so that the entity insert and the
bridge inserts read the same snapshot (and the same generated ids), and the
writes are set-based:

- one INSERT ... SELECT of the entities whose key is not stored yet;
- per bridge field, one INSERT ... SELECT of the links not stored yet, from
  the key of each new entity (read back from the concept's table, so a
  composite identity is the one the table holds) to the field's value.

A concept without an identity and without an "id" field gets a fresh UUID
per row, so running the same definition again adds entities again.
"""

import logging
import uuid

from ..compiler.path_rewrite import resolve_edge_fields
from ..dsl.property import ForeignKey
from ..dsl.relationship import JoinTable, Relationship
from ..sql.quoting import quote_identifier
from .query_define_rows import (
    End,
    Rows,
    ensure_edge_table,
    identity_columns,
    insert_new_rows,
    key_sql,
    key_type,
    refuse_non_entity,
    select_rows,
    storage_of,
)
from .loader_helpers import column_types, entity_cells, refuse_unfitting_values
from ..sql.refusals import LoadError
from ..sql.model_session import session_of

_log = logging.getLogger(__name__)

__all__ = ["apply_entity_creation"]

_ID_COLUMN = "__id"


def _print_error_block(concept, sql, count, exc):
    _log.error(
        "\n".join([
            "",
            "--- ERROR IN DEFINITION ---",
            "Concept: " + str(concept._concept_name),
            "SQL: " + sql,
            "Tuples count: " + str(count),
            "Error: " + str(exc),
            "",
        ])
    )


def _is_bridge_member(concept, member):
    if isinstance(storage_of(member, concept._concept_name), JoinTable):
        return True
    return (
        type(member) is Relationship
        and bool(getattr(member, "is_concept_to_concept", False))
        and not isinstance(member.mapped_to, ForeignKey)
    )


def _column_of_member(member, field):
    if isinstance(getattr(member, "mapped_to", None), ForeignKey):
        return member.mapped_to.column_name
    return getattr(member, "column_name", None) or field


def _plan_fields(concept, fields, label):
    """(columns: [(column, field index)], bridges: [(member, field index)], fields to declare)."""
    columns, bridges, undeclared = [], [], []
    for index, field in enumerate(fields):
        member = (concept.properties or {}).get(field)
        if member is None:
            if field != "id":
                undeclared.append(field)
            columns.append((field, index))
        elif _is_bridge_member(concept, member):
            bridges.append((member, index))
        else:
            columns.append((_column_of_member(member, field), index))
    scheme = concept.get_identity_scheme()
    missing = [name for name in scheme if name not in fields]
    if missing:
        raise LoadError(
            label + ": a new " + str(concept._concept_name) + " needs its identity field(s) "
            + ", ".join(missing)
        )
    return columns, bridges, undeclared


def _refuse_links_to_values(concept, fields, ends, label):
    """A concept-valued field must be given an entity (or None), never a bare value."""
    for field, end in zip(fields, ends):
        member = (concept.properties or {}).get(field)
        if getattr(member, "is_concept_to_concept", False) and end.is_bare_value():
            refuse_non_entity(label + ", field " + repr(field), end.node)


def _declare_string_property(model, concept, field):
    model.Property("{Concept:" + str(concept._concept_name) + "} has {Primitive:String:" + str(field) + "}")


def _field_value_sql(rows, ends, index):
    return rows.key(index) if ends[index].concept is not None else rows.part(index)


def apply_entity_creation(self, cons):
    """Insert the entities one `Concept.new(...)` consequence describes, and their links; returns None."""
    model = self.model
    con = session_of(model).database.con
    concept = cons._concept
    fields = list(cons._properties)
    label = "define(" + str(concept._concept_name) + ".new(...)) with no .where(...)"
    columns, bridges, undeclared = _plan_fields(concept, fields, label)
    ends = [End(cons._properties[field]) for field in fields]
    _refuse_links_to_values(concept, fields, ends, label)
    rows = select_rows(self, ends, label)
    for field in undeclared:
        _declare_string_property(model, concept, field)
    generate_id = not concept.get_identity_scheme() and "id" not in fields
    temp = "vesk_define_rows_" + uuid.uuid4().hex
    q_temp = quote_identifier(temp)
    generated = "CAST(uuid() AS VARCHAR) AS " + quote_identifier(_ID_COLUMN) + ", " if generate_id else ""
    con.execute("CREATE TEMP TABLE " + q_temp + " AS SELECT " + generated + "r.* FROM (" + rows.sql + ") AS r", rows.params)
    # The define runs in a transaction: a failure below rolls the snapshot table back with the rest.
    snapshot = Rows("SELECT * FROM " + q_temp, [], ends)
    # A fraction bound for a whole-number column would be stored rounded: refused, naming it.
    refuse_unfitting_values(
        model, "model." + label,
        entity_cells(concept, [quote_identifier(column) for column, _ in columns],
                     [_field_value_sql(snapshot, ends, index) for _, index in columns],
                     column_types(model, concept.table_name)),
        " FROM " + q_temp + " AS r", concept.table_name, misfits=False,
    )
    _insert_entities(con, concept, snapshot, ends, columns, generate_id, q_temp)
    if bridges:
        _write_bridges(model, concept, snapshot, ends, bridges, generate_id, fields)
    con.execute("DROP TABLE " + q_temp)
    return None


def _insert_entities(con, concept, snapshot, ends, columns, generate_id, q_temp):
    """Insert the entities whose identity the table does not hold yet, the identity columns first."""
    insert_cols = [column for column, _ in columns]
    values = [_field_value_sql(snapshot, ends, index) for _, index in columns]
    if generate_id:
        insert_cols.insert(0, "id")
        values.insert(0, "r." + quote_identifier(_ID_COLUMN))
    if not insert_cols:
        return  # every field is a link: there is no row of the concept's own to write
    key_columns = identity_columns(concept)
    order = [insert_cols.index(c) for c in key_columns if c in insert_cols]
    key_count = len(order)
    if key_count != len(key_columns):
        order, key_count = [], len(insert_cols)  # the identity is not written here: whole rows count
    order += [k for k in range(len(insert_cols)) if k not in order]
    ordered_cols = [insert_cols[k] for k in order]
    count = con.execute("SELECT count(*) FROM " + q_temp).fetchone()[0]
    try:
        insert_new_rows(con, concept.table_name, ordered_cols, [values[k] for k in order], snapshot, key_count)
    except Exception as exc:
        _print_error_block(
            concept,
            "INSERT INTO " + quote_identifier(concept.table_name) + " ("
            + ", ".join(quote_identifier(c) for c in ordered_cols) + ")",
            count, exc,
        )
        raise


def _write_bridges(model, concept, snapshot, ends, bridges, generate_id, fields):
    """Link each new entity to the value of each bridge field."""
    q_table = quote_identifier(concept.table_name)
    if generate_id:
        source = "r." + quote_identifier(_ID_COLUMN)
        joined = Rows(snapshot.sql, [], ends)
    else:
        scheme = list(concept.get_identity_scheme()) or ["id"]
        key_columns = identity_columns(concept)
        match = " AND ".join(
            "t." + quote_identifier(column) + " = " + _field_value_sql(snapshot, ends, fields.index(field))
            for column, field in zip(key_columns, scheme)
        )
        source = key_sql("t." + quote_identifier(c) for c in key_columns)
        joined = Rows(
            "SELECT r.*, " + source + " AS " + quote_identifier(_ID_COLUMN) + " FROM (" + snapshot.sql
            + ") AS r JOIN " + q_table + " AS t ON " + match,
            [], ends,
        )
        source = "r." + quote_identifier(_ID_COLUMN)
    for member, index in bridges:
        table, src_col, dst_col = resolve_edge_fields(member, model, concept._concept_name)
        target_concept = ends[index].concept
        if target_concept is None:
            target_concept = session_of(model).schema.concepts.get(getattr(member, "target_concept_name", None) or "")
        if dst_col is None:
            ensure_edge_table(session_of(model).database.con, table, [src_col], [key_type(concept)])
            insert_new_rows(session_of(model).database.con, table, [src_col], [source], joined)
        else:
            ensure_edge_table(session_of(model).database.con, table, [src_col, dst_col], [key_type(concept), key_type(target_concept)])
            insert_new_rows(session_of(model).database.con, table, [src_col, dst_col], [source, _field_value_sql(joined, ends, index)], joined)
