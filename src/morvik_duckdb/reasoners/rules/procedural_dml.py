"""The SQL behind procedure statements: how to rewrite a relation.

Where a relation lives is its physical descriptor (`dsl.member_storage`).
`extract_consequence` reduces a consequence such as `Iter(Iter + 1)`
to (relation, source variable, value). The builders turn an assign, an upsert
or an empty into an ordered list of complete SQL statements; an assign or an
upsert first freezes its row source into a fresh temporary table
("__wendel_src_<n>", columns c0, c1 and for weighted relations c2), so a
statement that reads the relation it writes sees the rows as they stood
before the list began.

Identifiers enter the statements only through `quote_identifier`; the only
literals written are FALSE and NULL, and string literals made by
`sql_string_literal` (the concept name of a bridge end that stores the
"<Concept>:<key>" form, the message of the one-value-per-row check). The builders
run no statement of the lists they return; the only SQL they run is the
constraint lookup of an upsert.
"""

import itertools

from ...dsl.concept import ConceptReference
from ...dsl.expression import (
    AliasedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ...dsl.relationship import bridge_endpoint_key_sql
from ...sql.quoting import quote_identifier, sql_string_literal
from ...compiler.datalog_helpers import bridge_rows_insert_sql, rule_written_bridges
from ...dsl.member_storage import COLUMN_KINDS, resolve_relation_physical
from ...dsl.node_utils import get_pk_column
from ...schema.tables import CONFLICT_KEY_SQL
from ...sql.refusals import NotSupportedError, RuleError
from ...sql.model_session import session_of

__all__ = [
    "build_assign_sql",
    "build_empty_sql",
    "build_source_select",
    "build_upsert_sql",
    "extract_consequence",
]


# One number per row-source table for the whole process. `next` on an
# itertools counter is a single C call, so threads never share a number.
_tmp_name_counter = itertools.count()

_TMP_PREFIX = "__wendel_src_"


# ---------------------------------------------------------------------------
# Consequences


def _is_weighted(relation, type_field):
    return bool(getattr(relation, "is_concept_to_concept", False)) and getattr(relation, type_field, None) is not None


def extract_consequence(cons):
    """(relation, source variable, value) of a consequence; a weighted value is (target, value)."""
    if isinstance(cons, PropertyReferenceCall):
        ref = cons.prop_ref
        if not isinstance(ref, PropertyReference):
            raise RuleError(
                "Bare (concept-less) Property calls must be declared inside a `with model.procedure(...) "
                "as p:` block, which auto-anchors them to a hidden singleton concept."
            )
        relation = ref.prop_obj
        target = cons.target
        if isinstance(target, tuple) and len(target) == 2 and _is_weighted(relation, "target_type"):
            return relation, ref.concept_ref, (target[0], target[1])
        return relation, ref.concept_ref, target
    if isinstance(cons, RelationshipCall):
        rel, args = cons.rel, cons.args
        if len(args) == 3 and _is_weighted(rel, "value_type"):
            return rel, args[0], (args[1], args[2])
        if len(args) != 2:
            name = getattr(rel, "name", None)
            shown = repr(str(name)) if name is not None else repr(rel)
            raise RuleError(
                "Unsupported arity " + str(len(args)) + " for relationship consequence " + shown
                + " in the procedural DML layer -- flag/scalar relations need an explicit value "
                "(e.g. `Frontier(node, True)`); a weighted-binary relation needs (source, target, "
                "value); higher-arity edge-properties are not yet supported."
            )
        return rel, args[0], args[1]
    raise RuleError("Unsupported consequence type for procedural DML: " + type(cons).__name__)


# ---------------------------------------------------------------------------
# Row sources


def _key_of(var):
    """The primary-key column of a concept variable, read through that variable."""
    return getattr(var, get_pk_column(var))


def _concept_name_of(var):
    concept = var.concept if isinstance(var, ConceptReference) else var
    return getattr(concept, "_concept_name", None)


def build_source_select(model, filters, cons):
    """(relation, descriptor, create statement, row-source table name) of an assign or upsert."""
    from ...query.query import Query

    relation, source_var, value = extract_consequence(cons)
    phys = resolve_relation_physical(relation, model)
    kind = phys["kind"]
    selected = [_key_of(source_var)]
    target_var = None
    if kind == "weighted_join_table":
        target_var, value_expr = value
        selected += [_key_of(target_var), value_expr]
    elif kind in ("fk_column", "join_table"):
        target_var = value
        selected.append(_key_of(target_var))
    else:
        selected.append(value)
    if phys.pop("src_qualified", False):
        phys["src_concept"] = _concept_name_of(source_var)
    if phys.pop("tgt_qualified", False) and target_var is not None:
        phys["tgt_concept"] = _concept_name_of(target_var)
    query = Query(model, list(filters))
    query.select(*[AliasedExpression(expr, "c" + str(i)) for i, expr in enumerate(selected)])
    query._allow_cross_join = True
    tmp_name = _TMP_PREFIX + str(next(_tmp_name_counter))
    # A relation is a set: a row the query yields twice (two join paths to
    # one pair) is one row, not a duplicate key for the bridge's insert.
    create_stmt = (
        "CREATE OR REPLACE TEMP TABLE " + quote_identifier(tmp_name) + " AS SELECT DISTINCT * FROM ("
        + query.to_sql() + ") AS __rows;"
    )
    return relation, phys, create_stmt, tmp_name


# ---------------------------------------------------------------------------
# Statement lists


def _clear_default_literal(phys):
    """FALSE for a Boolean flag column, NULL for every other column."""
    return "FALSE" if phys.get("is_boolean") else "NULL"


def _clear_column_sql(phys):
    return (
        "UPDATE " + quote_identifier(phys["table"]) + " SET " + quote_identifier(phys["value_col"])
        + " = " + _clear_default_literal(phys) + ";"
    )


def _row_key_and_value(phys):
    """The row-source columns that select the row and give its value, for a column kind."""
    return ("c1", "c0") if phys.get("keyed_by_target") else ("c0", "c1")


def _one_value_per_key_sql(phys, tmp_name):
    """A statement that fails when the row source gives one row (or one pair) two values.

    An UPDATE, or a merge's DO UPDATE, would keep one of them, chosen by
    nothing the user wrote.
    """
    if phys["kind"] == "weighted_join_table":
        keys, key_names, what = ["c0", "c1"], phys["src_col"] + ", " + phys["tgt_col"] + " are ", "pair"
    else:
        keys, key_names, what = [_row_key_and_value(phys)[0]], phys["pk_col"] + " is ", "row"
    message = (
        "a procedure statement gives more than one value for " + phys["table"] + "." + phys["value_col"]
        + " of the " + what + " whose " + key_names
    )
    shown = " || ', ' || ".join("CAST(" + key + " AS VARCHAR)" for key in keys)
    grouping = ", ".join(keys)
    return (
        "SELECT error(" + sql_string_literal(message) + " || " + shown + ") FROM " + quote_identifier(tmp_name)
        + " GROUP BY " + grouping + " HAVING COUNT(*) > 1;"
    )


def _fill_column_sql(phys, tmp_name):
    table = quote_identifier(phys["table"])
    row_key, stored = _row_key_and_value(phys)
    return (
        "UPDATE " + table + " SET " + quote_identifier(phys["value_col"]) + " = __src." + stored
        + " FROM " + quote_identifier(tmp_name) + " AS __src WHERE " + table + "."
        + quote_identifier(phys["pk_col"]) + " = __src." + row_key + ";"
    )


def _bridge_columns(phys):
    columns = [phys["src_col"], phys["tgt_col"]]
    if phys["kind"] == "weighted_join_table":
        columns.append(phys["value_col"])
    return ", ".join(quote_identifier(c) for c in columns)


def _bridge_values(phys):
    """The row source's columns as the bridge stores them (qualified ends prefixed)."""
    values = [
        bridge_endpoint_key_sql("__src.c0", phys.get("src_concept"), "src_concept" in phys),
        bridge_endpoint_key_sql("__src.c1", phys.get("tgt_concept"), "tgt_concept" in phys),
    ]
    if phys["kind"] == "weighted_join_table":
        values.append("__src.c2")
    return ", ".join(values)


def _bridge_insert_sql(phys, tmp_name):
    """The INSERT of every row-source row into the bridge, without its closing semicolon.

    The columns are read qualified: the connection's edge-cache inference
    reads a bare two-column INSERT ... SELECT, and its query over the text
    after FROM (an ON CONFLICT clause included) would fail inside the
    statement's transaction and abort it.
    """
    return (
        "INSERT INTO " + quote_identifier(phys["table"]) + " (" + _bridge_columns(phys) + ") SELECT "
        + _bridge_values(phys) + " FROM " + quote_identifier(tmp_name) + " AS __src"
    )


def build_empty_sql(phys, model):
    """The one statement that clears the relation: DELETE for a bridge, the clearing UPDATE for a column."""
    if phys["kind"] in COLUMN_KINDS:
        return [_clear_column_sql(phys)]
    return ["DELETE FROM " + quote_identifier(phys["table"]) + ";"]


def build_assign_sql(phys, create_stmt, tmp_name):
    """Freeze the row source, clear the relation, write the row source: three statements."""
    if phys["kind"] in COLUMN_KINDS:
        return [
            create_stmt,
            _one_value_per_key_sql(phys, tmp_name),
            _clear_column_sql(phys),
            _fill_column_sql(phys, tmp_name),
        ]
    checks = [_one_value_per_key_sql(phys, tmp_name)] if phys["kind"] == "weighted_join_table" else []
    return [
        create_stmt,
        *checks,
        "DELETE FROM " + quote_identifier(phys["table"]) + ";",
        _bridge_insert_sql(phys, tmp_name) + ";",
    ]


def build_upsert_sql(phys, create_stmt, tmp_name, arity, model):
    """Freeze the row source and merge it into the relation: two statements."""
    kind = phys["kind"]
    if kind in COLUMN_KINDS:
        return [create_stmt, _one_value_per_key_sql(phys, tmp_name), _fill_column_sql(phys, tmp_name)]
    keys = quote_identifier(phys["src_col"]) + ", " + quote_identifier(phys["tgt_col"])
    if kind == "weighted_join_table":
        if arity != 2:
            raise RuleError(
                "upsert on a weighted-binary relation (" + repr(phys["table"]) + ") must use "
                "with_arity(2) (keyed on its (src, tgt) pair) -- got arity " + str(arity) + "."
            )
        _validate_conflict_key(model, phys["table"], [phys["src_col"], phys["tgt_col"]])
        value = quote_identifier(phys["value_col"])
        merge = (
            _bridge_insert_sql(phys, tmp_name) + " ON CONFLICT (" + keys + ") DO UPDATE SET " + value
            + " = EXCLUDED." + value + " WHERE " + value + " IS DISTINCT FROM EXCLUDED." + value + ";"
        )
        return [create_stmt, _one_value_per_key_sql(phys, tmp_name), merge]
    if arity != 0:
        raise NotSupportedError(
            "Keyed (arity>0) upsert on a plain (unweighted) join table isn't supported -- declare the "
            "relation as a weighted-binary Property/Relationship (2 concepts + 1 value) instead if you "
            "need a keyed value merge."
        )
    if str(phys["table"]).lower() in rule_written_bridges(model):
        # The rules own this bridge and may have stored it without a key: stored rows are left out
        # set-based.
        columns = [quote_identifier(phys["src_col"]), quote_identifier(phys["tgt_col"])]
        rows = "SELECT " + _bridge_values(phys) + " FROM " + quote_identifier(tmp_name) + " AS __src"
        return [create_stmt, bridge_rows_insert_sql(model, phys["table"], columns, rows)]
    _validate_conflict_key(model, phys["table"], [phys["src_col"], phys["tgt_col"]])
    return [create_stmt, _bridge_insert_sql(phys, tmp_name) + " ON CONFLICT (" + keys + ") DO NOTHING;"]


def _validate_conflict_key(model, table, key_cols):
    """Refuse unless the table has a PRIMARY KEY or UNIQUE constraint on exactly `key_cols`, in order."""
    rows = session_of(model).database.con.execute(CONFLICT_KEY_SQL, (table,)).fetchall()
    for _constraint_type, columns in rows:
        if list(columns) == list(key_cols):
            return
    raise RuleError(
        "upsert(with_arity=" + str(len(key_cols)) + ") on " + repr(table) + " requires a UNIQUE/PRIMARY "
        "KEY constraint on exactly the columns " + repr(list(key_cols)) + "; none was found. Declare that "
        "constraint on the relation's backing table before upserting into it."
    )
