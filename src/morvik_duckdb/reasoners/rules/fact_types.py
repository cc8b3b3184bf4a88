"""Naming the value of a fact that does not fit its property's type.

A fact load that writes a value the column's type cannot hold ('forty' into an
Integer) fails in the database with a conversion error over the loader's own
statement. `refused_misfit` finds the value, its property and its concept among
the facts and words the refusal for the `define` call; the load wrote nothing.
"""

from ...compiler.datalog_helpers import entity_field_column
from ...dsl.concept import Concept
from ...dsl.concept_helpers import ConceptReference, EntityCreation
from ...dsl.expression import PropertyReference, PropertyReferenceCall
from ...dsl.relationship import Relationship
from ...query.loader_helpers import lookup_fields_of
from ...query.wrapper import DataColumnReference
from ...sql.quoting import quote_identifier
from ...sql.refusals import LoadError
from ...sql.model_session import session_of

__all__ = ["refused_misfit"]


def _concept_of(ref):
    return ref.concept if isinstance(ref, ConceptReference) else ref


def _placed_values(fact):
    """(concept, field, member, value) for each value the fact writes into a concept's own column."""
    if isinstance(fact, EntityCreation):
        concept = fact._concept
        for field, value in fact._properties.items():
            yield concept, field, concept.properties.get(field), value
    elif isinstance(fact, PropertyReferenceCall) and isinstance(fact.prop_ref, PropertyReference):
        owner = fact.prop_ref.concept_ref
        prop = fact.prop_ref.prop_obj
        concept = _concept_of(owner)
        if isinstance(concept, Concept) and not isinstance(prop, Relationship):
            yield concept, str(fact.prop_ref.name), prop, fact.target
        for field, value in dict(lookup_fields_of(owner) or {}).items():
            yield concept, field, concept.properties.get(field), value


def _column_type(model, table, column):
    rows = session_of(model).database.con.execute(
        "SELECT data_type FROM duckdb_columns() WHERE database_name = current_database() AND "
        "schema_name = current_schema() AND lower(table_name) = lower(?) AND lower(column_name) = lower(?)",
        [str(table), str(column)],
    ).fetchall()
    return rows[0][0] if rows else None


def _first_misfit(model, value, sql_type):
    """The first value (as text) that `sql_type` cannot hold, or None."""
    if isinstance(value, DataColumnReference):
        owner = value.wrapper.__dict__
        relation = owner.get("_uncopied_name") or owner.get("_wrapper_name")
        if not relation:
            return None
        column = quote_identifier(str(value.name))
        rows = session_of(model).database.con.execute(
            "SELECT CAST(" + column + " AS VARCHAR) FROM " + quote_identifier(str(relation)) + " WHERE " + column
            + " IS NOT NULL AND TRY_CAST(" + column + " AS " + sql_type + ") IS NULL LIMIT 1"
        ).fetchall()
        return rows[0][0] if rows else None
    if value is None or not isinstance(value, (str, int, float, bool, bytes)):
        return None
    fits = session_of(model).database.con.execute("SELECT TRY_CAST(? AS " + sql_type + ") IS NOT NULL", [value]).fetchone()[0]
    return None if fits else str(value)


def _call_label(fact, concept):
    name = str(getattr(concept, "_concept_name", concept))
    if isinstance(fact, EntityCreation):
        return "model.define(" + name + ".new(...))"
    return "model.define(" + name + ".lookup(...)." + str(fact.prop_ref.name) + "(...))"


def refused_misfit(model, facts):
    """The refusal (`ValueError`) naming the value of `facts` that its column's type cannot hold,
    or None when none of them is found to be it."""
    for fact in facts:
        for concept, field, member, value in _placed_values(fact):
            column = entity_field_column(field, member)
            if column is None or not isinstance(concept, Concept):
                continue
            sql_type = _column_type(model, concept.table_name, column)
            if sql_type is None:
                continue
            try:
                misfit = _first_misfit(model, value, sql_type)
            except Exception:
                continue
            if misfit is None:
                continue
            return LoadError(
                _call_label(fact, concept) + ": the value " + repr(misfit) + " given for " + str(concept._concept_name) + "." + str(field)
                + " does not fit its type (" + sql_type + " in " + str(concept.table_name) + "." + str(column)
                + "), so nothing was written. Give a value of that type"
                + (" (convert the column first, e.g. with pandas.to_numeric or astype)"
                   if isinstance(value, DataColumnReference) else "")
                + ", or declare the property with the type the data has."
            )
    return None
