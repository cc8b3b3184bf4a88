"""Integer ranges as real, joinable tables (`Model.range`).

One to three bounds mean what they mean to Python's `range`. Numeric bounds
give a fixed table with the one column `range`. Bounds that read one concept
give a table per row of that concept: its identity columns, then `range`,
generated from that row's bounds.

Table names are "vesk_range_" and a number from the model's `_range_counter`.
Several models may work on one database and each numbers its own tables, so
a name is only taken when no table or view of that name exists in the
database (the database's catalog is the register of names in use); a name in
use is skipped, never dropped or replaced. The table is made with a plain
CREATE TABLE, so a name taken meanwhile by another connection fails loudly
instead of being overwritten.
"""

from ..dsl.node_utils import extract_variables
from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference
from ..schema.concept_schema import _statement_lock
from ..sql.names import claim_name
from ..sql.quoting import quote_identifier
from ..sql.refusals import QueryShapeError

__all__ = ["create_range_table", "range_"]

_ARITY_MESSAGE = "range() takes 1 to 3 integer arguments: (stop) / (start, stop) / (start, stop, step)"
_PREFIX = "vesk_range_"
_KEY_COLUMN = "__vesk_key_"
_BOUND_COLUMN = "__vesk_bound"


def range_(model, *bounds):
    """A `DataFrameWrapper` over a new range table (see the module's text)."""
    from ..query.wrapper import DataFrameWrapper

    name, frame = create_range_table(model, *bounds)
    return DataFrameWrapper(frame, name=name, model=model)


def create_range_table(model, *bounds):
    """Make the range table of these bounds; returns its name and its rows as a DataFrame.

    A per-row table is also registered on the connection under its name.
    """
    if not 1 <= len(bounds) <= 3:
        raise QueryShapeError(_ARITY_MESSAGE)
    concept = _sole_concept_in(bounds)
    if concept is None:
        body = "SELECT * FROM range(" + ", ".join(str(int(bound)) for bound in bounds) + ")"
    else:
        body = _relational_range_select(model, concept, bounds)
    with _statement_lock(model.con):
        name = claim_name(model, _PREFIX, "_range_counter")
        quoted = quote_identifier(name)
        model.con.execute("CREATE TABLE " + quoted + " AS " + body).fetchall()
        frame = model.con.execute("SELECT * FROM " + quoted).df()
        if concept is not None:
            model.con.register(name, frame)
    return name, frame


def _sole_concept_in(args):
    """The one concept the bounds read, None when they read none; two or more are refused."""
    found = []
    for arg in args:
        if isinstance(arg, (int, float)):
            continue
        variables = set()
        extract_variables(arg, variables)
        for variable in variables:
            concept = variable.concept if isinstance(variable, ConceptReference) else variable
            if isinstance(concept, Concept) and not any(concept is seen for seen in found):
                found.append(concept)
    if not found:
        return None
    if len(found) > 1:
        raise QueryShapeError(
            "range() bounds reference more than one concept ("
            + ", ".join(_concept_name(c) for c in found)
            + "), so there is no single row set to generate a range per. Use bounds from one "
            "concept, or build the combination explicitly with model.data()."
        )
    return found[0]


def _concept_name(concept):
    name = concept.__dict__.get("_concept_name")
    return name if name is not None else str(concept)


def _relational_range_select(model, concept, bounds):
    """The SELECT of a per-row range: identity columns and `range`, one row per row and value.

    Each non-numeric bound is compiled as a query of its own, with the
    identity columns of the variable it reads, and joined back to the
    concept's table on them; so a bound may be any expression (a chained
    read, a reference of the concept, a computed value) and is evaluated on
    the row that produced it.
    """
    keys = list(concept.get_identity_scheme())
    if not keys:
        raise QueryShapeError(
            "range() needs " + _concept_name(concept) + " to have an identity so the generated rows "
            "can be joined back to the row that produced them."
        )
    joins = []
    bound_sql = []
    for position, bound in enumerate(bounds):
        if isinstance(bound, (int, float)):
            bound_sql.append(str(int(bound)))
            continue
        source = "__b" + str(position)
        joins.append(
            " JOIN (" + _bound_query_sql(model, concept, keys, bound) + ") AS " + source + " ON "
            + " AND ".join(
                source + "." + quote_identifier(_KEY_COLUMN + str(i)) + " = __t." + quote_identifier(key)
                for i, key in enumerate(keys)
            )
        )
        bound_sql.append(source + "." + quote_identifier(_BOUND_COLUMN))
    return (
        "SELECT " + ", ".join("__t." + quote_identifier(key) for key in keys)
        + ', __r.range AS "range" FROM ' + quote_identifier(concept.table_name) + " AS __t"
        + "".join(joins) + ", range(" + ", ".join(bound_sql) + ") AS __r(range)"
    )


def _bound_query_sql(model, concept, keys, bound):
    """SQL of a query giving, per row of the concept, its identity and the bound's value."""
    from ..compiler.main import compile_query
    from .semantic_helpers import alias

    variables = set()
    extract_variables(bound, variables)
    rows = [
        v for v in variables
        if v is concept or (isinstance(v, ConceptReference) and v.concept is concept)
    ]
    if len(rows) != 1:
        raise QueryShapeError(
            "range() bound " + repr(bound) + " reads " + _concept_name(concept) + " through "
            + str(len(rows)) + " different variables; a bound must read one row of it."
        )
    row = rows[0]
    projections = [alias(getattr(row, key), _KEY_COLUMN + str(i)) for i, key in enumerate(keys)]
    projections.append(alias(bound, _BOUND_COLUMN))
    return compile_query(model.select(*projections))
