"""Integrity conditions: Boolean combinators and registered uniqueness constraints.

`anyof`, `exclusive` and `oneof` only build an expression (at least one, at
most one, exactly one of the conditions holds) for the caller to place, for
example as a requirement's condition. `unique` declares at once that no two
entities of a concept share a combination of column values: it registers the
violation query with the engine and adds a requirement that the model's
requirement check runs before queries.
"""

from morvik_duckdb.dsl.member_storage import COLUMN_KINDS, resolve_relation_physical
from morvik_duckdb.dsl.relationship import NegatedExpression
from ..dsl.query_start import where_on
from ..sql.model_session import session_of
from ..sql.refusals import DeclarationError

_REGISTER = "SELECT vesk_register_constraint(?, ?)"


def anyof(*args):
    """Declares that at least one of the given concepts/expressions must be true."""
    if not args:
        raise DeclarationError("anyof() requires at least one argument")
    result = args[0]
    for arg in args[1:]:
        result = result | arg
    return result


def exclusive(*args):
    """Declares that the given concepts/expressions are mutually exclusive
    (at most one of them may be true)."""
    if len(args) < 2:
        raise DeclarationError("exclusive() requires at least two arguments")
    result = None
    for i in range(len(args)):
        for j in range(i + 1, len(args)):
            pair = NegatedExpression(args[i] & args[j])
            result = pair if result is None else result & pair
    return result


def oneof(*args):
    """Declares that exactly one of the given concepts/expressions must be
    true (combines anyof's "at least one" and exclusive's "at most one")."""
    return anyof(*args) & exclusive(*args)


def _column_of(ref, model):
    """The column of the concept's table that holds the referenced property.

    A property kept elsewhere (a bridge table, the other concept's table)
    has no such column: the violation query would fail at every check.
    """
    prop = getattr(ref, "prop_obj", None)
    if prop is None:
        return ref.name
    try:
        phys = resolve_relation_physical(prop, model)
    except (ValueError, KeyError):
        phys = None
    if phys is None or phys["kind"] not in COLUMN_KINDS or phys.get("keyed_by_target"):
        raise DeclarationError(
            "unique() property " + repr(str(ref.name)) + " is not stored in a column of its concept's "
            "table, so no two entities can be compared on it"
        )
    return phys["value_col"]


def _concept_of(ref):
    """The concept of a reference's `concept_ref`: a concept reference's concept, or the concept."""
    concept_ref = ref.concept_ref
    concept = getattr(concept_ref, "concept", None)
    return concept_ref if concept is None else concept


def unique(*props):
    """Declares a uniqueness constraint on one or more properties of the
    same concept -- no two entities may share the same combination of
    values for them."""
    from morvik_duckdb.sql.quoting import quote_identifier

    if not props:
        raise DeclarationError("unique() requires at least one property")
    for prop in props:
        if not (hasattr(prop, "concept_ref") and hasattr(prop, "name")):
            raise DeclarationError("unique() arguments must be property references")
    anchored = [p for p in props if p.concept_ref is not None]
    if not anchored:
        raise DeclarationError("unique() arguments must be property references")
    concept = _concept_of(anchored[0])
    for prop in anchored[1:]:
        other = _concept_of(prop)
        if other is not concept:
            # Their columns are not in one table: the query would read the
            # first concept's table for a column of another.
            raise DeclarationError(
                "unique() properties must belong to one concept: "
                + repr(getattr(concept, "_concept_name", concept)) + " and "
                + repr(getattr(other, "_concept_name", other))
            )
    model = concept.model
    columns = [quote_identifier(_column_of(p, model)) for p in props]
    keys = ", ".join(columns)
    not_null = " AND ".join(column + " IS NOT NULL" for column in columns)
    violation_sql = (
        "SELECT " + keys + " FROM " + quote_identifier(concept.table_name) + " WHERE " + not_null
        + " GROUP BY " + keys + " HAVING COUNT(*) > 1;"
    )
    session_of(model).compiling.unique_counter = session_of(model).compiling.unique_counter + 1
    name = "unique_" + str(id(model)) + "_" + str(session_of(model).compiling.unique_counter)
    try:
        session_of(model).database.con.execute(_REGISTER, (name, violation_sql)).fetchall()
    except Exception:
        pass  # kept in `constraints`: the next full catalog synchronisation registers it
    session_of(model).requirements.registered.append((name, None, where_on(model)))
    session_of(model).schema.constraints[name] = violation_sql
    return name
