"""Rows of a filter-less define, and the set-based statements that write them.

A write is described by its ends. An end is an entity (a concept or a
concept reference, possibly looked up by field values), whose identity parts
are read, or a value. The rows are one relation whose columns are named
e<i>_<j> (end i, identity part j; a value end has the one part e<i>_0):

- without lookup lists, the defining query compiled with the parts as its
  projections (the road `to_sql` takes; unrelated ends give their cross
  product), and constant values bound as parameters;
- when some lookup holds a list, tuple or Series of values, the lookup
  values read side by side (row k takes the k-th value of every list, a
  single value stands on every row), each looked-up end resolved to its
  entities through its concept's table on all of its lookup fields.

A looked-up end that matches no entity is refused, naming the values, before
anything is written. Each write is one statement over the whole relation:
an UPDATE ... FROM of a column, or an INSERT ... SELECT of the edges not yet
stored. Identifiers enter the text quoted, values as parameters, and a key
of several parts is the composite identity expression, so the keys written
are the ones the concept tables hold.
"""

import pandas as pd

from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference
from ..dsl.expression import AliasedExpression, BaseExpression
from ..sql.quoting import (
    as_python_scalar,
    quote_identifier,
    sql_string_literal,
    validate_sql_type_name,
)
from ..schema.composite_key import composite_key_sql
from ..schema.concept_schema import _resolve_concept_identity_sql_type
from ..dsl.node_utils import extract_variables
from ..sql.refusals import LoadError, NotSupportedError
from ..sql.model_session import session_of

__all__ = [
    "End",
    "Rows",
    "ensure_edge_table",
    "identity_columns",
    "insert_new_rows",
    "key_sql",
    "key_type",
    "refuse_non_entity",
    "select_rows",
    "storage_of",
    "update_from_rows",
]

_SEQUENCE_TYPES = (pd.Series, list, tuple)
_SHOWN_UNMATCHED = 5


def concept_of(node):
    """The concept an entity end stands for, or None for a value."""
    if isinstance(node, ConceptReference):
        return node.concept
    if isinstance(node, Concept):
        return node
    return None


def _column_of(concept, field):
    member = (concept.properties or {}).get(field)
    column = getattr(member, "column_name", None) if member is not None else None
    return column or field


def identity_columns(concept):
    """The columns of the concept's table that hold its identity, in identity order."""
    scheme = concept.get_identity_scheme()
    if not scheme:
        return ["id"]
    return [_column_of(concept, field) for field in scheme]


def storage_of(relation, concept_name):
    """Where the relation's rows live for the named concept: its own bridge for it, else its mapping."""
    bridge_for = getattr(relation, "bridge_for", None)
    if concept_name and bridge_for is not None:
        return bridge_for(concept_name)
    return getattr(relation, "mapped_to", None)


def refuse_non_entity(label, value):
    """Raise `ValueError`: a link written to something that is not an entity."""
    raise LoadError(
        label + ": the value " + repr(value) + " is not an entity -- link to a concept reference, "
        "or to one found with Concept.lookup(...)"
    )


def key_type(concept):
    """The SQL type of a column holding the concept's key (VARCHAR without a concept)."""
    if concept is None:
        return "VARCHAR"
    return validate_sql_type_name(
        _resolve_concept_identity_sql_type(concept), context="key type of " + str(concept._concept_name)
    )


def key_sql(part_sqls):
    """The key over its parts: the part itself, or the composite identity expression."""
    part_sqls = list(part_sqls)
    return part_sqls[0] if len(part_sqls) == 1 else composite_key_sql(part_sqls)


def _as_sequence(value):
    if isinstance(value, pd.Series):
        return value.tolist()
    return list(value)


class End:
    """One end of the rows written: an entity (with its identity parts) or a value."""

    def __init__(self, node):
        self.node = node
        self.concept = concept_of(node)
        # Only a reference looks up; a concept's attribute of that name is its member so named.
        lookup = getattr(node, "lookup_fields", None) if isinstance(node, ConceptReference) else None
        self.lookup = dict(lookup) if lookup else {}

    def part_exprs(self):
        """What the query projects for this end: the identity parts, or the value."""
        if self.concept is None:
            return [self.node]
        scheme = self.concept.get_identity_scheme()
        return [getattr(self.node, field) for field in (scheme or ["id"])]

    def is_bare_value(self):
        """A constant (not None): no entity, and nothing a query computes a key from."""
        return self.concept is None and self.node is not None and not isinstance(self.node, BaseExpression)

    def describe(self):
        if self.concept is None:
            return repr(self.node)
        return str(self.concept._concept_name)


class Rows:
    """A relation (SQL text with its parameters) whose columns are the ends' parts."""

    def __init__(self, sql, params, ends):
        self.sql, self.params, self.ends = sql, list(params), ends

    def part(self, i, j=0, alias="r"):
        return alias + "." + quote_identifier(_part_name(i, j))

    def parts(self, i, alias="r"):
        width = len(identity_columns(self.ends[i].concept)) if self.ends[i].concept is not None else 1
        return [self.part(i, j, alias) for j in range(width)]

    def key(self, i, alias="r"):
        """The key of end i: its one part or the composite identity of its parts."""
        return key_sql(self.parts(i, alias))


def _part_name(i, j):
    return "e" + str(i) + "_" + str(j)


# ---------------------------------------------------------------------------
# Reading the rows


def sequence_length(ends):
    """The length of the first lookup list among the ends, or None when no lookup holds one."""
    for end in ends:
        for value in end.lookup.values():
            if isinstance(value, _SEQUENCE_TYPES):
                return len(value)
    return None


def _check_lengths(ends, n, label):
    lengths = [
        (end.describe() + "." + str(field), len(value))
        for end in ends for field, value in end.lookup.items()
        if isinstance(value, _SEQUENCE_TYPES)
    ]
    if any(length != n for _, length in lengths):
        raise LoadError(
            label + ": the looked-up lists must have one length, row k pairing the k-th values -- got "
            + ", ".join(name + " with " + str(length) for name, length in lengths)
        )


def _lookup_list(value, n):
    values = _as_sequence(value) if isinstance(value, _SEQUENCE_TYPES) else [value] * n
    return [as_python_scalar(v) for v in values]


def _lookup_values_sql(end, n):
    """(SELECT of the end's lookup values as columns l0, l1, ..., parameters)."""
    names = ["l" + str(k) for k in range(len(end.lookup))]
    if n is None:
        params = [as_python_scalar(v) for v in end.lookup.values()]
        return "SELECT " + ", ".join("? AS " + quote_identifier(c) for c in names), params
    params = [_lookup_list(v, n) for v in end.lookup.values()]
    return "SELECT " + ", ".join("unnest(?) AS " + quote_identifier(c) for c in names), params


def _lookup_match(end, table_alias, values_alias, offset=0):
    """The end's entities matched with its lookup values, columns l<offset>, l<offset+1>, ..."""
    return " AND ".join(
        table_alias + "." + quote_identifier(_column_of(end.concept, field)) + " IS NOT DISTINCT FROM "
        + values_alias + "." + quote_identifier("l" + str(offset + k))
        for k, field in enumerate(end.lookup)
    )


def refuse_unmatched_lookups(con, ends, n, label):
    """Raise `ValueError` naming the looked-up values that match no entity of their concept."""
    for end in ends:
        if not end.lookup or any(isinstance(v, BaseExpression) for v in end.lookup.values()):
            continue  # no lookup, or one the query computes (a column of a data input, say)
        values_sql, params = _lookup_values_sql(end, n)
        names = [quote_identifier("l" + str(k)) for k in range(len(end.lookup))]
        sql = (
            "SELECT " + ", ".join("b." + c for c in names) + ", count(*) OVER () FROM (" + values_sql
            + ") AS b WHERE NOT EXISTS (SELECT 1 FROM " + quote_identifier(end.concept.table_name)
            + " AS t WHERE " + _lookup_match(end, "t", "b") + ") LIMIT " + str(_SHOWN_UNMATCHED)
        )
        missing = con.execute(sql, params).fetchall()
        if missing:
            fields = list(end.lookup)
            shown = "; ".join(
                ", ".join(f + "=" + repr(v) for f, v in zip(fields, row[:-1])) for row in missing
            )
            raise LoadError(
                label + ": " + str(missing[0][-1]) + " looked-up " + end.describe()
                + " value(s) match no " + end.describe() + " (" + shown
                + (", ..." if missing[0][-1] > len(missing) else "")
                + ") -- nothing was written; create those entities first, or look up existing ones."
            )


def _query_rows(query, ends):
    projections, constants = [], []
    for i, end in enumerate(ends):
        for j, expr in enumerate(end.part_exprs()):
            if isinstance(expr, BaseExpression):
                projections.append(AliasedExpression(expr, _part_name(i, j)))
            else:
                constants.append((_part_name(i, j), as_python_scalar(expr)))
    bound = ", ".join("? AS " + quote_identifier(name) for name, _ in constants)
    params = [value for _, value in constants]
    if not projections:
        return Rows("SELECT " + bound, params, ends)
    selection = type(query)(query.model, list(query.filters)).select(*projections)
    selection.cross_join()
    sql = selection.to_sql()
    return Rows("SELECT q.*" + (", " + bound if bound else "") + " FROM (" + sql + ") AS q", params, ends)


def _listed_rows(ends, n, label):
    select, joins, select_params, lists = [], [], [], []
    for i, end in enumerate(ends):
        if end.concept is None:
            if isinstance(end.node, BaseExpression):
                raise NotSupportedError(
                    label + ": a computed value (" + str(end.node) + ") beside looked-up lists of "
                    "entities is not supported -- give the values as a list too, or look the "
                    "entities up one at a time"
                )
            select.append("? AS " + quote_identifier(_part_name(i, 0)))
            select_params.append(as_python_scalar(end.node))
            continue
        alias = quote_identifier("j" + str(i))
        table = quote_identifier(end.concept.table_name)
        if end.lookup:
            match = _lookup_match(end, alias, "b", offset=len(lists))
            lists.extend(_lookup_list(v, n) for v in end.lookup.values())
            joins.append(" JOIN " + table + " AS " + alias + " ON " + match)
        else:
            joins.append(" CROSS JOIN " + table + " AS " + alias)
        for j, column in enumerate(identity_columns(end.concept)):
            select.append(alias + "." + quote_identifier(column) + " AS " + quote_identifier(_part_name(i, j)))
    unnest = ", ".join("unnest(?) AS " + quote_identifier("l" + str(k)) for k in range(len(lists)))
    sql = "SELECT " + ", ".join(select) + " FROM (SELECT " + unnest + ") AS b" + "".join(joins)
    return Rows(sql, select_params + lists, ends)


def _refuse_listed_reads(ends, label):
    """A value that reads a reference looked up by a list: the query cannot spread the list."""
    for end in ends:
        if end.concept is not None or not isinstance(end.node, BaseExpression):
            continue
        variables = set()
        extract_variables(end.node, variables)
        if sequence_length([End(v) for v in variables]) is not None:
            raise NotSupportedError(
                label + ": the value " + str(end.node) + " reads an entity looked up by a list of "
                "values -- give the looked-up reference itself, or look the entities up one at a time"
            )


def select_rows(query, ends, label):
    """The rows of the write over `ends`, after refusing lookups that match nothing."""
    _refuse_listed_reads(ends, label)
    n = sequence_length(ends)
    if n is not None:
        _check_lengths(ends, n, label)
    refuse_unmatched_lookups(session_of(query.model).database.con, ends, n, label)
    if n is None:
        return _query_rows(query, ends)
    return _listed_rows(ends, n, label)


# ---------------------------------------------------------------------------
# Writing them


def update_from_rows(con, table, key_columns, key_parts, column, value_sql, rows, what):
    """Set `column` of `table`, on each row whose key columns match, to the value of its rows.

    `key_parts` are the row columns matched with `key_columns`, `value_sql`
    the value over the rows (alias r). An entity given two different values
    is refused with a message naming `what` and the entity.
    """
    keys = ["k" + str(j) for j in range(len(key_columns))]
    grouped = ", ".join(part + " AS " + quote_identifier(k) for part, k in zip(key_parts, keys))
    key_text = " || ', ' || ".join("CAST(" + quote_identifier(k) + " AS VARCHAR)" for k in keys)
    conflict = sql_string_literal(
        "define(...) with no .where(...) gives " + what + " more than one value for the entity "
    )
    q_table = quote_identifier(table)
    sql = (
        "UPDATE " + q_table + " SET " + quote_identifier(column) + " = s.v FROM (SELECT "
        + ", ".join(quote_identifier(k) for k in keys)
        + ", CASE WHEN count(DISTINCT v) > 1 THEN error(" + conflict + " || " + key_text
        + ") ELSE max(v) END AS v FROM (SELECT " + grouped + ", " + value_sql + " AS v FROM ("
        + rows.sql + ") AS r) AS g GROUP BY " + ", ".join(quote_identifier(k) for k in keys)
        + ") AS s WHERE "
        + " AND ".join(
            q_table + "." + quote_identifier(c) + " = s." + quote_identifier(k)
            for c, k in zip(key_columns, keys)
        )
    )
    con.execute(sql, rows.params)


def ensure_edge_table(con, table, columns, types):
    """Create the edge table when missing: the columns typed as given, all of them the key."""
    q_cols = [quote_identifier(c) for c in columns]
    defs = ", ".join(c + " " + validate_sql_type_name(t, context="column " + str(c)) for c, t in zip(q_cols, types))
    con.execute(
        "CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " (" + defs
        + ", PRIMARY KEY (" + ", ".join(q_cols) + "))"
    )


def insert_new_rows(con, table, columns, value_sqls, rows, key_count=None):
    """Add to `table` the distinct rows of the values (over alias r) whose key it does not hold yet.

    The key is the first `key_count` columns (all of them by default); a row
    with a NULL key is not written.
    """
    key_count = len(columns) if key_count is None else key_count
    names = [quote_identifier("n" + str(k)) for k in range(len(columns))]
    q_table = quote_identifier(table)
    q_cols = [quote_identifier(c) for c in columns]
    sql = (
        "INSERT INTO " + q_table + " (" + ", ".join(q_cols) + ") SELECT " + ", ".join("n." + n for n in names)
        + " FROM (SELECT DISTINCT " + ", ".join(v + " AS " + n for v, n in zip(value_sqls, names))
        + " FROM (" + rows.sql + ") AS r) AS n WHERE "
        + " AND ".join("n." + n + " IS NOT NULL" for n in names[:key_count])
        + " AND NOT EXISTS (SELECT 1 FROM " + q_table + " AS d WHERE "
        + " AND ".join("d." + c + " = n." + n for c, n in zip(q_cols[:key_count], names)) + ")"
    )
    con.execute(sql, rows.params)
