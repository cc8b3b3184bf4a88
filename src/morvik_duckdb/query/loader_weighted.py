"""Links that carry a value: a relationship or property between two concepts that ends with a value.

`uses = m.Relationship(f"{Part} uses {Part:child} {Float:qty}")` keeps one row
per link in its bridge: the two ends' keys, one column per index role of the
reading, and the value. Every spelling of such a fact is written here:
`uses(a, b, 2.0)`, `a.child(b, 2.0)` (and a weighted `Property`'s `a.qty(b, 2.0)`),
over plain values and lookups, or over the columns of one data input (or pandas
Series), one link per row. A link is its ends and its index values; a fact for a stored link sets
its value, as a property fact sets a property's.
"""

import pandas as pd

from ..dsl.node_utils import get_pk_column
from ..dsl.relationship import JoinTable, Relationship, bridge_endpoint_key_sql
from .loader_helpers import (
    as_python_scalar,
    column_types,
    concept_of_end,
    frame_end_key,
    is_lookup,
    literal_end_key,
    quote_identifier,
    refuse_unfitting_values,
    run_sql,
    sql_literal,
    sync_edge_cache,
    wrapper_view,
)
from .data_inputs import data
from .wrapper import DataColumnReference
from ..sql.refusals import LoadError

__all__ = ["is_weighted", "load_weighted_link", "refuse_link_without_value"]


def is_weighted(member):
    """Whether a member links two concepts and holds a value on each link."""
    return bool(getattr(member, "is_concept_to_concept", False)) and (
        getattr(member, "value_type", None) is not None or getattr(member, "target_type", None) is not None
    )


def _value_column(member):
    if isinstance(member, Relationship):
        return member.value_column_name or "value"
    return member.column_name or member.name


def _label(member):
    return "model.define(" + str(member.name) + "(...))"


def refuse_link_without_value(member):
    """Refuse a fact of a member with a value that states no value: the link would hold NULL unasked."""
    value = _value_column(member)
    raise LoadError(
        _label(member) + " states a link of " + repr(str(member.name)) + ", which holds a value ("
        + repr(str(value)) + ") on each link, but gives no value, so none would be stored. Nothing was "
        "written -- pass it after the target: source." + str(member.name) + "(target, value), or "
        + str(member.name) + "(source, target, value); pass None for a link whose value is unknown."
    )


def _column_of(operand):
    """The data-input column an operand reads (an end's first looked-up column), else None."""
    if isinstance(operand, DataColumnReference):
        return operand
    if is_lookup(operand):
        for value in operand.lookup_fields.values():
            if isinstance(value, DataColumnReference):
                return value
    return None


def _series_as_columns(model, operands):
    """The operands with each pandas Series read as a column of one frame of them all (aligned on
    their index, as pandas aligns them), or the operands unchanged when none is a Series."""
    series = []

    def column(value):
        if not isinstance(value, pd.Series):
            return value
        series.append(value)
        return len(series) - 1

    marked = []
    for operand in operands:
        if is_lookup(operand):
            marked.append((operand, {f: column(v) for f, v in operand.lookup_fields.items()}))
        else:
            marked.append((operand, column(operand)))
    if not series:
        return operands
    wrapper = data(model, pd.DataFrame({"__c" + str(i): s for i, s in enumerate(series)}))

    def read(value, original):
        return DataColumnReference(wrapper, "__c" + str(value)) if isinstance(original, pd.Series) else value

    rebuilt = []
    for operand, mark in marked:
        if isinstance(mark, dict):
            rebuilt.append(operand.concept.lookup(**{f: read(mark[f], v) for f, v in operand.lookup_fields.items()}))
        else:
            rebuilt.append(read(mark, operand))
    return rebuilt


def load_weighted_link(model, member, source, target, values):
    """Write the link(s) `source` -> `target` of `member` with `values` (its index values, then the value)."""
    label = _label(member)
    operands = _series_as_columns(model, [source, target] + list(values))
    source, target, values = operands[0], operands[1], operands[2:]
    ends = [concept_of_end(source), concept_of_end(target)]
    for end, concept in zip((source, target), ends):
        if concept is None:
            raise LoadError(
                label + " was given " + repr(end) + " as an end; the ends of a link are entities. Nothing "
                "was written -- pass Concept.lookup(key=...) (a value or a column of a data input)."
            )
    mapping = member.bridge_for(ends[0]._concept_name) if isinstance(member, Relationship) else member.mapped_to
    if not isinstance(mapping, JoinTable):
        raise LoadError(label + ": " + repr(str(member.name)) + " keeps its links in no bridge table, so "
                        "nothing was written.")
    index_keys = list(getattr(mapping, "index_keys", None) or [])
    if len(values) != len(index_keys) + 1:
        raise LoadError(
            label + " takes " + str(len(index_keys) + 1) + " value(s) after its two ends ("
            + ", ".join(index_keys + [_value_column(member)]) + "); " + str(len(values)) + " were given. "
            "Nothing was written."
        )
    wrappers = []
    for operand in operands:
        column = _column_of(operand)
        if column is not None and all(column.wrapper is not w for w in wrappers):
            wrappers.append(column.wrapper)
    if len(wrappers) > 1:
        raise LoadError(
            label + " reads columns of " + str(len(wrappers)) + " data inputs; a link's ends and values "
            "come from the rows of one. Nothing was written -- join the frames first."
        )
    view = wrapper_view(model, wrappers[0]) if wrappers else None
    what = label + " reads"
    keys = []
    for end, concept, qualified in ((source, ends[0], mapping.source_qualified),
                                    (target, ends[1], mapping.target_qualified)):
        column = _column_of(end)
        if column is None:
            found = literal_end_key(model, label, end, concept, get_pk_column(concept))
            if found is None:
                raise LoadError(
                    label + " names a " + str(concept._concept_name) + " by neither its key nor a lookup, so the "
                    "link would name no entity. Nothing was written -- pass " + str(concept._concept_name)
                    + ".lookup(...), or create the entity with its key."
                )
            key = sql_literal(found)
        else:
            key = frame_end_key(model, end, view, column.name, what)[0]
        keys.append(bridge_endpoint_key_sql(key, concept._concept_name, qualified or False))
    cells = [view + "." + quote_identifier(v.name) if isinstance(v, DataColumnReference)
             else sql_literal(as_python_scalar(v)) for v in values]
    table = mapping.table_name
    columns = [mapping.source_key, mapping.target_key] + index_keys + [_value_column(member)]
    types = column_types(model, table)
    source_from = "" if view is None else " FROM " + view
    names = ["__s", "__t"] + ["__i" + str(i) for i in range(len(index_keys))] + ["__v"]
    fields = [str(member.name) + "." + str(column) for column in columns[2:]]
    refuse_unfitting_values(
        model, label, [(field, cell, column, types.get(str(column).lower()))
                       for field, cell, column in zip(fields, cells, columns[2:])], source_from, table,
    )
    typed = [_cast(expr, types.get(str(column).lower())) + " AS " + name
             for expr, column, name in zip(keys + cells, columns, names)]
    rows = "(SELECT DISTINCT " + ", ".join(typed) + source_from + ")"
    _refuse_missing_values(model, label, table, rows, names[2:], columns[2:], index_keys)
    _refuse_two_values(model, label, rows, names, columns)
    _write(model, table, columns, names, rows)
    _send_edges(model, mapping, rows, view)


def _cast(expr, sql_type):
    return "CAST(" + expr + " AS " + sql_type + ")" if sql_type else expr


def _refuse_missing_values(model, label, table, rows, names, columns, index_keys):
    """Refuse links that leave a column the bridge requires (an index value, a required value) NULL."""
    required = {str(c).lower() for (c,) in run_sql(
        model,
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND NOT is_nullable AND (database_name = "
        "'temp' OR (database_name = current_database() AND schema_name = current_schema()))",
        [table],
    )}
    checked = [(name, column) for name, column in zip(names, columns) if str(column).lower() in required]
    if not checked:
        return
    counts = run_sql(
        model, "SELECT " + ", ".join("count(*) FILTER (WHERE " + name + " IS NULL)" for name, _c in checked)
        + " FROM " + rows + " AS __n",
    )[0]
    for (_name, column), missing in zip(checked, counts):
        if missing:
            role = "an index of each link" if column in index_keys else "required on each link"
            raise LoadError(
                label + " gives no value for " + str(column) + " (" + role + ") in " + str(missing) + " link(s). "
                "Nothing was written -- give every link its " + str(column) + "."
            )


def _refuse_two_values(model, label, rows, names, columns):
    """Refuse rows that give one link two values: which one would be stored is chosen by nothing."""
    link = names[:-1]
    found = run_sql(
        model,
        "SELECT " + ", ".join(link) + ", count(*) OVER () FROM " + rows + " AS __n GROUP BY ALL "
        "HAVING count(*) > 1 ORDER BY ALL LIMIT 1",
    )
    if found:
        shown = ", ".join(str(column) + "=" + repr(value) for column, value in zip(columns, found[0][:-1]))
        raise LoadError(
            label + " gives the link (" + shown + ") two or more values (" + str(found[0][-1]) + " link(s) of "
            "the load have more than one). Nothing was written -- give each link one value."
        )


def _write(model, table, columns, names, rows):
    """Set the value of the stored links, then add the links not stored."""
    B = quote_identifier(table)
    quoted = [quote_identifier(column) for column in columns]
    match = " AND ".join(
        B + "." + column + (" = " if i < 2 else " IS NOT DISTINCT FROM ") + "__n." + name
        for i, (column, name) in enumerate(zip(quoted[:-1], names[:-1]))
    )
    run_sql(
        model,
        "UPDATE " + B + " SET " + quoted[-1] + " = __n.__v FROM " + rows + " AS __n WHERE " + match + " AND "
        + B + "." + quoted[-1] + " IS DISTINCT FROM __n.__v",
    )
    run_sql(
        model,
        "INSERT INTO " + B + " (" + ", ".join(quoted) + ") SELECT " + ", ".join("__n." + n for n in names)
        + " FROM " + rows + " AS __n WHERE NOT EXISTS (SELECT 1 FROM " + B + " WHERE " + match + ")",
    )


def _send_edges(model, mapping, rows, view):
    for first, second, col_a, col_b in (("__t", "__s", mapping.target_key, mapping.source_key),
                                        ("__s", "__t", mapping.source_key, mapping.target_key)):
        sync_edge_cache(
            model,
            "SELECT vesk_add_edge(?, ?, ?, CAST(" + first + " AS VARCHAR), CAST(" + second + " AS VARCHAR)) FROM "
            + rows + " AS __n",
            (mapping.table_name, col_a, col_b),
        )
