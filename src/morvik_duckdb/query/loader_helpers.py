"""What the fact loaders share: concept of a reference, id probe, lookup test, edge-cache sync,
and the batched insertion of pending concept rows.

The SQL text helpers (`quote_identifier`, `sql_literal`, ...) have their one
home in `sql/quoting.py`; they are re-exported here so the loader
modules take everything from one place.

Pending concept rows are two mappings that one `load_facts` call owns:
`concept_df` (concept -> the data input driving its rows) and
`concept_literal_rows` (concept -> list of rows, each column name -> cell).
"""

import contextlib
import decimal
import logging
import pandas as pd

from ..compiler.datalog_helpers import bridge_rows_insert_sql
from ..schema.tables import CONFLICT_KEY_SQL
from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference, EntityCreation
from ..dsl.node_utils import get_pk_column
from ..dsl.relationship import bridge_endpoint_key_sql
from ..sql.quoting import (
    RenderedSQL,
    _WRITABLE_SCALARS,
    as_python_scalar,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sql_string_literal,
    validate_sql_type_name,
)
from ..sql.model_session import session_of
from ..schema.column_cache import get_columns
from .wrapper import DataColumnReference, TableWrapper
from ..sql.refusals import LoadError

_log = logging.getLogger(__name__)

__all__ = [
    "entity_cells",
    "RenderedSQL",
    "_WRITABLE_SCALARS",
    "_execute_concept_insertions",
    "as_python_scalar",
    "bridge_insert_sql",
    "concept_name_of",
    "concept_of_end",
    "frame_end_columns",
    "frame_end_key",
    "frame_bridge_insert",
    "refusing_statements",
    "literal_end_key",
    "refuse_unfitting_values",
    "column_types",
    "DeferredLookupChecks",
    "frame_lookup_subselect",
    "frame_view",
    "frames_registered_for_load",
    "refuse_unknown_lookup_fields",
    "wrapper_view",
    "get_concept_class",
    "has_writable_id_column",
    "lookup_condition",
    "lookup_fields_of",
    "quote_identifier",
    "quote_table_name",
    "refuse_unmatched",
    "SHOWN_UNMATCHED",
    "run_sql",
    "sql_literal",
    "shown_values",
    "sql_string_literal",
    "sync_edge_cache",
    "validate_sql_type_name",
]

# How many unmatched values a refusal shows.
SHOWN_UNMATCHED = 5


def concept_of_end(end):
    """The concept an entity creation or a concept reference stands for; None for any other value."""
    if isinstance(end, EntityCreation):
        return end._concept
    if isinstance(end, ConceptReference):
        return end.concept
    return None


def get_concept_class(ref_or_concept):
    """The concept an entity creation, concept reference or concept stands for (anything else: itself)."""
    concept = concept_of_end(ref_or_concept)
    return ref_or_concept if concept is None else concept


def concept_name_of(value):
    """The name of a concept; None for anything else."""
    return value._concept_name if isinstance(value, Concept) else None


def lookup_fields_of(value):
    """The fields a concept reference looks its entity up by (None when it looks nothing up).

    Only references look up: a concept's attribute of that name is its member so named.
    """
    if isinstance(value, ConceptReference):
        return getattr(value, "lookup_fields", None)
    return None


def run_sql(model, sql, params=None):
    """Run one statement through the model's connection and fetch its rows.

    The result is always read to its end: DuckDB refuses other work on a
    connection (a frame registration) while a result is pending.
    """
    if params is None:
        return session_of(model).database.con.execute(sql).fetchall()
    return session_of(model).database.con.execute(sql, params).fetchall()


def has_writable_id_column(model, table_name):
    """Whether the table has a plain `id` column an INSERT may fill (not generated, no default)."""
    try:
        rows = run_sql(
            model,
            "SELECT column_default FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'",
            [table_name],
        )
    except Exception:
        return False
    if not rows:
        return False
    return rows[0][0] is None


def sync_edge_cache(model, sql, params):
    """Tell the engine's edge cache about written links; warn instead of failing.

    Inside a load the statement waits until the load's writes are committed
    (see `loader.load_facts`), so a refused load never leaves edges behind and
    a failing edge statement cannot abort the load's transaction. Where the engine reads the
    edges from their tables (`edges_read_from_tables` of the connection proxy) nothing is sent:
    the statement would read every written link again (10^6 links: two statements of 10^6 rows
    each, about a third of the load's time) to report what the engine does not keep.
    """
    edges_read = getattr(session_of(model).database.con, "edges_read_from_tables", None)
    if edges_read is not None and edges_read():
        return
    pending = session_of(model).loading.pending_edge_syncs
    if pending is not None:
        pending.append((sql, params))
        return
    try:
        run_sql(model, sql, list(params))
    except Exception as exc:
        _log.warning(
            "vesk_add_edge cache sync failed (" + str(exc)
            + "); graph cache may be stale for: " + sql
        )


def quote_table_name(name):
    """A user's table name, possibly "schema.table" or "catalog.schema.table", each part quoted."""
    return ".".join(quote_identifier(part) for part in str(name).split("."))


def frame_view(model, frame):
    """Register a DataFrame or Arrow table on the connection for the load under way (`load_facts`
    drops the registration when the load is done); the working view's name."""
    name = "temp_df_" + str(id(frame))
    session_of(model).database.con.register(name, frame)
    views = session_of(model).loading.frame_views
    if views is not None and name not in views:
        views.append(name)
    return name


def wrapper_view(model, wrapper):
    """The relation a load reads a data input's rows from.

    A data input of this model is read under its own name, from the table or
    view that holds its rows with the database's own column types (a copy made
    by `Model.Table` keeps HUGEINT, DATE and DECIMAL exactly, which its frame
    does not), or, while `Model.data` has not copied its frame, from the
    frame's registration under that name (made again: a rollback may have
    taken it back); any other wrapper's frame is registered for the load.
    """
    if wrapper.__dict__.get("_model") is model:
        uncopied = wrapper.__dict__.get("_uncopied_name")
        if uncopied:
            session_of(model).database.con.register(uncopied, wrapper.df)
            return quote_identifier(uncopied)
        if wrapper.__dict__.get("_wrapper_name"):
            return quote_identifier(wrapper.__dict__["_wrapper_name"])
    return frame_view(model, wrapper.df)


@contextlib.contextmanager
def frames_registered_for_load(model):
    """The frames a load registers (`frame_view`) stay registered until the outermost load ends."""
    if session_of(model).loading.frame_views is not None:
        yield
        return
    views = session_of(model).loading.frame_views = []
    try:
        yield
    finally:
        session_of(model).loading.frame_views = None
        for name in views:
            # A registration a rollback took back already is dropped without a word.
            session_of(model).database.con.unregister(name)


def refuse_unmatched(model, probe_sql, what):
    """Raise naming the first few values `probe_sql` returns, and their count, if it returns any.

    `probe_sql` selects one row per unmatched value (a single column, or
    several that are shown together); `what` begins the message.
    """
    rows = run_sql(
        model,
        "SELECT *, count(*) OVER () FROM (" + probe_sql + ") AS __unmatched ORDER BY ALL LIMIT "
        + str(SHOWN_UNMATCHED),
    )
    if not rows:
        return
    raise LoadError(
        what + " matches no row for " + str(rows[0][-1]) + " value(s): " + shown_values(rows)
        + ". Nothing was written -- create the missing entities first, or correct the lookup."
    )


def shown_values(rows):
    """The first rows of a refusal as its message shows them: one value, or a tuple of several,
    per row, then how many more there are.

    Each row ends with the count of all rows (`count(*) OVER ()`), which is not shown; at most
    `SHOWN_UNMATCHED` rows are expected.
    """
    total = rows[0][-1]
    shown = ", ".join(repr(row[0]) if len(row) == 2 else repr(tuple(row[:-1])) for row in rows)
    return shown + ("" if total <= len(rows) else " and " + str(total - len(rows)) + " more")


def _lookup_conditions(ref, view, qualifier, first_column=None):
    """(conditions matching a row of the looked-up table, named by `qualifier`, to a frame row; the
    frame columns they read)."""
    conds, frame_cols = [], []
    for position, (field, value) in enumerate(ref.lookup_fields.items()):
        lhs = qualifier + "." + quote_identifier(field)
        if isinstance(value, (DataColumnReference, pd.Series)):
            name = first_column if position == 0 and isinstance(value, pd.Series) and first_column else value.name
            frame_col = view + "." + quote_identifier(name)
            frame_cols.append(frame_col)
            conds.append(lhs + " = " + frame_col)
        else:
            conds.append(lookup_condition(lhs, value))
    return conds, frame_cols


def _refuse_unmatched_lookup(model, ref, view, what, first_column=None):
    """Refuse the load when a frame row's lookup matches no row; the lookup's conditions over its table."""
    concept = ref.concept
    table = quote_identifier(concept.table_name)
    conds, frame_cols = _lookup_conditions(ref, view, table, first_column)
    if frame_cols:
        refuse_unmatched(
            model,
            "SELECT DISTINCT " + ", ".join(frame_cols) + " FROM " + view + " WHERE "
            + " AND ".join(c + " IS NOT NULL" for c in frame_cols)
            + " AND NOT EXISTS (SELECT 1 FROM " + table + " WHERE " + " AND ".join(conds) + ")",
            what + " " + str(concept._concept_name) + ".lookup(...), which",
        )
    return conds


def frame_lookup_subselect(model, ref, view, what, first_column=None):
    """The subselect resolving each frame row's lookup to a key; unmatched rows are refused.

    `first_column` names the frame column that holds the lookup's first value
    when that value is a Series put into a frame of its own (its name may be none).
    """
    concept = ref.concept
    table = quote_identifier(concept.table_name)
    where = " AND ".join(_refuse_unmatched_lookup(model, ref, view, what, first_column))
    return "(SELECT " + quote_identifier(get_pk_column(concept)) + " FROM " + table + " WHERE " + where + ")"


def frame_end_key(model, end, view, column, what, checks=None, alias=None):
    """(the SQL key of the entity each frame row names at one end of a link, the joins it reads).

    `end` is a lookup (`Concept.lookup(field=<column>, ...)`) or, for an end
    given as a column, anything else (`column` is the frame column holding
    its key, `concept_of_end(end)` its concept). A row whose end is NULL, or
    names no stored entity, would write a link to nothing: the load is
    refused before anything is written. Given `checks` (the list that
    `refusing_statements` yields) and `alias`, a lookup by a key its table
    enforces is joined under that alias and the key fails the statement on
    such a row instead (one pass over the frame); the checks that name the
    rows are queued on `checks`. `what` begins the messages ("model.define(...) reads").
    """
    if is_lookup(end):
        fields = list(end.lookup_fields.items())
        names = [column if position == 0 and isinstance(value, pd.Series) else value.name
                 for position, (_field, value) in enumerate(fields)
                 if isinstance(value, (DataColumnReference, pd.Series))]
        subject = what + " " + str(end.concept._concept_name) + ".lookup(...)"
        columns_only = all(not isinstance(value, pd.Series) for _field, value in fields)
        if checks is not None and alias is not None and names and columns_only:
            joined = frame_lookup_join(model, end, view, what, alias, checks)
            if joined is not None:
                checks.insert(0, lambda: _refuse_null_ends(model, view, names, subject))
                # A NULL end matches nothing either.
                matched = quote_identifier(alias) + "." + quote_identifier(next(iter(end.lookup_fields)))
                key = ("CASE WHEN " + matched + " IS NULL THEN error(" + sql_string_literal(_UNMATCHED_MARK)
                       + ") ELSE " + joined[0] + " END")
                return key, joined[2]
        _refuse_null_ends(model, view, names, subject)
        return frame_lookup_subselect(model, end, view, what, column), ""
    frame_col = view + "." + quote_identifier(column)
    concept = concept_of_end(end)
    if concept is None:
        return frame_col, ""
    shown = what + " " + str(concept._concept_name) + " keys from the column " + repr(str(column))
    _refuse_null_ends(model, view, [column], shown)
    table = quote_identifier(concept.table_name)
    refuse_unmatched(
        model,
        "SELECT DISTINCT " + frame_col + " FROM " + view + " WHERE " + frame_col + " IS NOT NULL AND NOT EXISTS "
        "(SELECT 1 FROM " + table + " WHERE " + table + "." + quote_identifier(get_pk_column(concept)) + " = "
        + frame_col + ")",
        shown + ", which",
    )
    return frame_col, ""


@contextlib.contextmanager
def refusing_statements(model, wrapper):
    """The checks list `frame_end_key` may queue on, or None; a statement failing within then raises
    `DeferredLookupChecks`, which the load runs once its transaction is rolled back.

    Only a load that owns its transaction queues them (a rollback must come
    before the checks can read again); elsewhere every check runs at once.
    """
    if not session_of(model).loading.owns_transaction:
        yield None
        return
    checks = []
    try:
        yield checks
    except DeferredLookupChecks:
        raise
    except Exception as exc:
        if not checks:
            raise
        # The rollback also takes back a frame's registration; the checks read it.
        reopen = [] if wrapper is None else [lambda: wrapper_view(model, wrapper)]
        raise DeferredLookupChecks(reopen + checks, exc) from exc


def literal_end_key(model, label, end, concept, pk_col):
    """The key of the one entity a literal end names (an entity created with its key, or a lookup
    resolved in the database); None for an end that names its entity by neither.

    A lookup that matches no row, or several, is refused: the link would name nothing, or an
    entity chosen by nothing.
    """
    properties = end._properties if isinstance(end, EntityCreation) else None
    if properties is not None and as_python_scalar(properties.get(pk_col)) is not None:
        return properties[pk_col]
    fields = lookup_fields_of(end)
    if not fields:
        return None
    conds = [lookup_condition(quote_identifier(f), v) for f, v in fields.items()]
    rows = run_sql(
        model,
        "SELECT " + quote_identifier(pk_col) + " FROM " + quote_identifier(concept.table_name) + " WHERE "
        + " AND ".join(conds) + " LIMIT 2"
    )
    shown = (str(concept._concept_name) + ".lookup("
             + ", ".join(str(f) + "=" + repr(as_python_scalar(v)) for f, v in fields.items()) + ")")
    if not rows or rows[0][0] is None:
        raise LoadError(
            label + " names " + shown + ", which matches no row. "
            "Nothing was written -- create the entity first, or correct the lookup."
        )
    if len(rows) > 1:
        raise LoadError(
            label + " names " + shown + ", which matches more than one row -- look the entity up by its identity."
        )
    return rows[0][0]


# Column types that hold whole numbers only, and value types that may hold a fraction.
_WHOLE_NUMBER_TYPES = frozenset({
    "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
    "UHUGEINT",
})
_FRACTION_HOLDING_TYPES = frozenset({"FLOAT", "REAL", "DOUBLE", "VARCHAR"})


def _may_hold_fraction(sql_type):
    sql_type = str(sql_type).upper()
    if sql_type.startswith("DECIMAL(") and sql_type.endswith(")"):
        return not sql_type[:-1].split(",")[-1].strip() in ("0", "")
    return sql_type in _FRACTION_HOLDING_TYPES


def refuse_unfitting_values(model, label, cells, source_from, table, misfits=True):
    """Refuse a value its column's type cannot hold as given, naming it; nothing is written.

    `cells` are (field as the message names it, SQL expression, column name,
    column type) of what one write into `table` stores, read from `source_from`
    (" FROM ..." or nothing). A fraction bound for a whole-number column would be
    stored rounded (7.6 as 8), and is refused; so, with `misfits`, is a value the
    type cannot hold at all. Only values whose own type differs from the column's
    are read.
    """
    checks = [cell for cell in cells if cell[3] and cell[1] != "NULL"]
    if not checks:
        return
    described = run_sql(model, "DESCRIBE SELECT " + ", ".join(cell[1] for cell in checks) + source_from)
    for (field, expr, column, sql_type), row in zip(checks, described):
        sql_type, own = str(sql_type).upper(), str(row[1]).upper()
        if own in (sql_type, "NULL", '"NULL"'):
            continue
        where = " in " + str(table) + "." + str(column) + ")"
        probe = "SELECT __x FROM (SELECT " + expr + " AS __x" + source_from + ") WHERE __x IS NOT NULL AND "
        if misfits:
            found = run_sql(model, probe + "TRY_CAST(__x AS " + sql_type + ") IS NULL ORDER BY ALL LIMIT 1")
            if found:
                raise LoadError(
                    label + ": the value " + _shown_value(found[0][0]) + " given for " + field + " does not fit "
                    "its type (" + sql_type + where + ", so nothing was written. Give a value of that type, or "
                    "declare the member with the type the data has."
                )
        if sql_type in _WHOLE_NUMBER_TYPES and _may_hold_fraction(own):
            found = run_sql(
                model,
                probe + "TRY_CAST(__x AS " + sql_type + ") IS NOT NULL AND TRY_CAST(__x AS DOUBLE) <> "
                "TRY_CAST(TRY_CAST(__x AS " + sql_type + ") AS DOUBLE) ORDER BY ALL LIMIT 1",
            )
            if found:
                rounded = run_sql(model, "SELECT TRY_CAST(? AS " + sql_type + ")", [found[0][0]])[0][0]
                raise LoadError(
                    label + ": the value " + _shown_value(found[0][0]) + " given for " + field + " does not fit "
                    "its type (" + sql_type + where + ": it is not a whole number, and would be stored "
                    "rounded, as " + str(rounded) + ". Nothing was written -- give whole numbers (round them "
                    "first, if that is meant), or declare the member as Float."
                )


def _shown_value(value):
    """A value as a message shows it: a number as written, anything else in its quoted form."""
    if isinstance(value, (int, float, decimal.Decimal)) and not isinstance(value, bool):
        return str(value)
    return repr(value)


def _refuse_null_ends(model, view, columns, what):
    """Refuse frame rows that give an end of a link no value: the link would name no entity."""
    if not columns:
        return
    missing = run_sql(
        model,
        "SELECT count(*) FROM " + view + " WHERE "
        + " OR ".join(view + "." + quote_identifier(column) + " IS NULL" for column in columns),
    )[0][0]
    if missing:
        raise LoadError(
            what + " from the data input, and " + str(missing) + " row(s) give it no value (NULL in "
            + ", ".join(repr(str(column)) for column in columns) + "): a link needs an entity at both ends. "
            "Nothing was written -- drop or fill those rows first (e.g. frame.dropna(subset=[...]))."
        )


def frame_lookup_join(model, ref, view, what, alias, checks=None):
    """(the key expression, the same refusing unmatched rows, the LEFT JOIN giving it) of a frame
    row's lookup, or None.

    The join form of `frame_lookup_subselect`, for a lookup whose fields hold
    every column of a key the looked-up table enforces (PRIMARY KEY or UNIQUE),
    each compared with a frame column or a value other than NULL: a frame row
    then matches at most one row, so the join keeps the rows and gives the key
    the subselect gives, at a lower cost. Unmatched rows are refused alike:
    at once, or, given `checks` (a list), by the second expression, which
    fails the statement on an unmatched row; the check that names the
    unmatched values is then appended to `checks`, for `DeferredLookupChecks`.
    """
    fields = {str(field).lower() for field in ref.lookup_fields}
    if any(
        not isinstance(value, (DataColumnReference, pd.Series)) and as_python_scalar(value) is None
        for value in ref.lookup_fields.values()
    ):
        return None
    keys = run_sql(model, CONFLICT_KEY_SQL, [ref.concept.table_name])
    if not any({str(column).lower() for column in columns} <= fields for _kind, columns in keys):
        return None
    quoted = quote_identifier(alias)
    conds, frame_cols = _lookup_conditions(ref, view, quoted)
    key = quoted + "." + quote_identifier(get_pk_column(ref.concept))
    refusing = key
    if checks is None or not frame_cols:
        _refuse_unmatched_lookup(model, ref, view, what)
    else:
        checks.append(lambda: _refuse_unmatched_lookup(model, ref, view, what))
        # A matched row holds the frame's value in the looked-up field.
        matched = quoted + "." + quote_identifier(next(iter(ref.lookup_fields)))
        refusing = (
            "CASE WHEN " + " AND ".join(c + " IS NOT NULL" for c in frame_cols) + " AND " + matched
            + " IS NULL THEN error(" + sql_string_literal(_UNMATCHED_MARK) + ") ELSE " + key + " END"
        )
    join = " LEFT JOIN " + quote_identifier(ref.concept.table_name) + " AS " + quoted + " ON " + " AND ".join(conds)
    return key, refusing, join


# What a load's statement fails with on a frame row whose lookup matched nothing.
_UNMATCHED_MARK = "vesk: a frame row's lookup matches no row"


class DeferredLookupChecks(Exception):
    """A load's statement failed where lookups it checked itself may have matched nothing.

    Raised in the load's own transaction; once that is rolled back, `run`
    runs the checks (each raises the refusal naming the unmatched values, as
    a check run before the statement would have) and otherwise raises the
    statement's own failure.
    """

    def __init__(self, checks, failure):
        super().__init__(str(failure))
        self.checks = checks
        self.failure = failure

    def run(self):
        for check in self.checks:
            check()
        raise self.failure


# ---------------------------------------------------------------------------
# Concept row insertion


def is_lookup(value):
    """Whether `value` is a plain concept reference that finds its entity by looked-up fields."""
    return type(value) is ConceptReference and bool(getattr(value, "lookup_fields", None))


def refuse_unknown_lookup_fields(model, facts):
    """Refuse a lookup by a field its concept's table does not have, naming the field and the fields.

    Checked for every lookup the facts hold before anything is written, so a
    misspelt field is named as such rather than as the database's error about
    the statement it ended up in.
    """
    for ref in _lookups_of(facts):
        concept = ref.concept
        table = concept.table_name
        columns = get_columns(model, table) if table else None
        if not columns:
            continue
        known = {str(column).lower() for column in columns}
        for field in ref.lookup_fields:
            if str(field).lower() in known:
                continue
            shown = ", ".join(str(f) + "=..." for f in ref.lookup_fields)
            raise LoadError(
                "model.define(...) looks up " + str(concept._concept_name) + ".lookup(" + shown + "), but "
                + repr(field) + " is no field of " + str(concept._concept_name) + " (its fields: "
                + ", ".join(str(column) for column in columns) + "). Nothing was written -- correct the "
                "field name."
            )


def _lookups_of(facts):
    """Every lookup reference the literal facts hold, reached through their fields and ends."""
    todo = list(facts)
    while todo:
        item = todo.pop()
        if is_lookup(item):
            yield item
            continue
        fields = getattr(item, "__dict__", None)
        if not fields:
            if isinstance(item, (list, tuple)):
                todo.extend(item)
            continue
        for name in ("_properties", "prop_ref", "concept_ref", "target", "args", "_source", "_target",
                     "value", "entity_creation"):
            value = fields.get(name)
            if isinstance(value, dict):
                todo.extend(value.values())
            elif isinstance(value, (list, tuple)):
                todo.extend(value)
            elif value is not None and value is not item:
                todo.append(value)


def _literal_lookup_key(model, concept, column, value, keys):
    """The key of the one entity a literal lookup names, as SQL literal text.

    Each distinct lookup is probed once (`keys` remembers it); one that names
    no entity, or several, is refused: the row would hold NULL or an arbitrary one.
    """
    target = value.concept
    conditions = [lookup_condition(quote_identifier(f), v) for f, v in value.lookup_fields.items()]
    probe = (
        "SELECT " + quote_identifier(get_pk_column(target)) + " FROM " + quote_identifier(target.table_name)
        + " WHERE " + " AND ".join(conditions) + " LIMIT 2"
    )
    if probe not in keys:
        found = run_sql(model, probe)
        if len(found) != 1 or found[0][0] is None:
            fields = ", ".join(str(f) + "=" + repr(as_python_scalar(v)) for f, v in value.lookup_fields.items())
            raise LoadError(
                "model.define(" + str(concept._concept_name) + ".new(...)) sets " + repr(column) + " to "
                + str(target._concept_name) + ".lookup(" + fields + "), which matches "
                + ("no row" if not found or found[0][0] is None else "more than one row")
                + ". Nothing was written -- create the target first, or look it up by its identity."
            )
        keys[probe] = sql_literal(found[0][0])
    return keys[probe]


def refuse_conflicting_keys(model, concept, target_cols, exprs, source_from=None, frame_columns=None, types=None):
    """Refuse rows of one load that give one key two different rows; nothing is written.

    Returns the key columns (quoted names, one list per PRIMARY KEY or UNIQUE
    constraint) when the load fills every key and no key repeats among its rows,
    so that skipping the rows whose key is stored already is all a conflict
    could do; None otherwise (a key repeats, or the load leaves one to a default).

    The rows are those an INSERT OR IGNORE would write: `exprs` (in the order of
    `target_cols`, quoted names) selected from `source_from`, or, without a
    source, `exprs` as the rows of a VALUES list. The insert would keep one of
    two such rows, chosen by nothing; rows that repeat exactly are one entity and
    pass. Only a key whose columns the load fills itself can repeat. Over a
    source, the key columns alone are looked at first, so a load without repeated
    keys pays for one grouping of its keys: in pandas when `frame_columns` (the
    pandas DataFrame and, by position, the frame column an expression reads)
    covers the key, else in the database.
    """
    names = ["c" + str(i) for i in range(len(target_cols))]
    # Rows are compared as the table will hold them: the text '01' and the number 1 are one key of a
    # whole-number column, and two rows that differ only before the cast are one row after it.
    if types is None:
        types = column_types(model, concept.table_name)
    cast = [_as_column_type(name, types.get(_bare_name(column).lower())) for name, column in zip(names, target_cols)]
    if source_from is None:
        rows_sql = "VALUES " + ", ".join(exprs)
    else:
        rows_sql = "SELECT " + ", ".join(exprs) + " FROM " + source_from
    distinct_keys = []
    for _constraint_type, key_columns in run_sql(model, CONFLICT_KEY_SQL, [concept.table_name]):
        quoted_keys = [quote_identifier(column) for column in key_columns]
        if not all(key in target_cols for key in quoted_keys):
            distinct_keys = None
            continue
        key_positions = [target_cols.index(key) for key in quoted_keys]
        key_types = [types.get(_bare_name(target_cols[i]).lower()) for i in key_positions]
        if source_from is not None and not _keys_may_repeat(
            model, exprs, key_positions, source_from, frame_columns, key_types
        ):
            if distinct_keys is not None:
                distinct_keys.append(quoted_keys)
            continue
        distinct_keys = None
        keys = ", ".join(names[i] for i in key_positions)
        distinct = (
            "(SELECT DISTINCT " + ", ".join(c + " AS " + n for c, n in zip(cast, names)) + " FROM (" + rows_sql
            + ") AS __rows(" + ", ".join(names) + "))"
        )
        rows = run_sql(
            model,
            "SELECT * FROM " + distinct + " AS __load WHERE (" + keys + ") IN (SELECT (" + keys + ") FROM "
            + distinct + " AS __keys GROUP BY ALL HAVING count(*) > 1 ORDER BY ALL LIMIT 1) ORDER BY ALL LIMIT 2",
        )
        if not rows:
            continue
        first, second = rows
        key_text = ", ".join(str(key_columns[n]) + "=" + repr(first[i]) for n, i in enumerate(key_positions))
        differing = [i for i in range(len(target_cols)) if first[i] != second[i]]

        def shown(row):
            return ", ".join(_bare_name(target_cols[i]) + "=" + repr(row[i]) for i in differing)

        raise LoadError(
            "model.define(" + str(concept._concept_name) + ".new(...)) gives the key " + key_text
            + " two different rows in one load: " + shown(first) + " and " + shown(second)
            + ". Nothing was written -- keep one row per key in the input (or make the repeated rows agree)."
        )
    return distinct_keys


def _keys_may_repeat(model, exprs, key_positions, source_from, frame_columns, key_types):
    """Whether a key of the source's rows repeats (a repeat may still be the same row), as the key
    columns of `key_types` hold it."""
    if frame_columns is not None:
        frame, by_position = frame_columns
        columns = [by_position.get(i) for i in key_positions]
        if all(column is not None for column in columns) and _cast_keeps_values_apart(frame, columns, key_types):
            if isinstance(frame, pd.DataFrame):
                if len(columns) == 1 and _strictly_increasing(frame[columns[0]]):
                    return False
                return bool(frame.duplicated(subset=columns).any())
            if _is_arrow_table(frame):
                return _arrow_keys_repeat(frame, columns)
    keys = [_as_column_type(exprs[i], column_type) for i, column_type in zip(key_positions, key_types)]
    return bool(run_sql(
        model,
        "SELECT __keys.* FROM (SELECT " + ", ".join(keys) + " FROM " + source_from
        + ") AS __keys GROUP BY ALL HAVING count(*) > 1 LIMIT 1",
    ))


_WHOLE_NUMBER_TYPES = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                                 "UINTEGER", "UBIGINT", "UHUGEINT"})


def _cast_keeps_values_apart(frame, columns, key_types):
    """Whether frame values that differ stay different in the key columns: whole numbers into a
    whole-number column, texts into a text column. Texts or fractions into a whole-number column do
    not ('01' and '1', 1.0 and 1.2 are one key there), nor numbers into a text column."""
    for column, column_type in zip(columns, key_types):
        if isinstance(frame, pd.DataFrame):
            dtype = frame[column].dtype
            whole = dtype.kind in "iu"
            text = isinstance(dtype, pd.StringDtype) or (
                dtype == object and pd.api.types.infer_dtype(frame[column], skipna=False) == "string"
            )
        else:
            import pyarrow as pa

            arrow_type = frame.schema.field(column).type
            whole = pa.types.is_integer(arrow_type)
            text = pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type)
        if not ((whole and column_type in _WHOLE_NUMBER_TYPES) or (text and column_type == "VARCHAR")):
            return False
    return True


def _is_arrow_table(frame):
    return type(frame).__module__.startswith("pyarrow") and hasattr(frame, "group_by")


def _arrow_keys_repeat(table, columns):
    """Whether two rows of an Arrow table hold the same values in `columns` (NULLs equal, as in a grouping)."""
    import pyarrow as pa

    if len(columns) == 1:
        column = table.column(columns[0])
        if pa.types.is_integer(column.type) and column.null_count == 0:
            # Pandas' hash of the values is several times faster than Arrow's distinct count.
            values = pd.Series(column.to_numpy())
            return not _strictly_increasing(values) and bool(values.duplicated().any())
        import pyarrow.compute as pc

        return len(pc.unique(column)) < table.num_rows
    return table.select(columns).group_by(columns).aggregate([]).num_rows < table.num_rows


def _strictly_increasing(values):
    """Whether a column's values rise from row to row (no NULL, no repeat): a generated id column's
    shape, which rules out a repeat in one pass instead of hashing every value."""
    if values.dtype.kind not in "iu":
        return False
    array = values.to_numpy()
    return bool((array[1:] > array[:-1]).all())

def new_rows_insert_sql(table, target_cols, exprs, source_from, distinct_keys, column_types):
    """The INSERT of a load's rows over `source_from`, leaving out rows whose key is stored already.

    With `distinct_keys` (see `refuse_conflicting_keys`) no row of the load can
    conflict with another, so the rows whose key a stored row holds are left out
    by an anti-join and the rest go in by a plain INSERT, DuckDB's bulk path;
    otherwise INSERT OR IGNORE skips the conflicts row by row. Either way the
    same rows are written. Key values are cast to their column's type, as the
    insert casts them.
    """
    columns = " (" + ", ".join(target_cols) + ") "
    select = "SELECT " + ", ".join(exprs) + " FROM " + source_from
    if distinct_keys is None:
        return "INSERT OR IGNORE INTO " + table + columns + select
    absent = []
    for keys in distinct_keys:
        matches = []
        for key in keys:
            value = exprs[target_cols.index(key)]
            column_type = column_types.get(_bare_name(key).lower())
            if column_type:
                value = "CAST(" + value + " AS " + column_type + ")"
            matches.append("__stored." + key + " = " + value)
        absent.append("NOT EXISTS (SELECT 1 FROM " + table + " AS __stored WHERE " + " AND ".join(matches) + ")")
    return "INSERT INTO " + table + columns + select + (" WHERE " + " AND ".join(absent) if absent else "")


# The anti-join reads every stored key once, where INSERT OR IGNORE probes the key index once per
# loaded row at a far higher cost per row: it pays while the table holds at most this many rows
# per loaded row.
_STORED_ROWS_PER_LOADED_ROW = 10


def _is_empty(model, table):
    """Whether the table (quoted name) holds no row, as this transaction sees it."""
    return bool(run_sql(model, "SELECT NOT EXISTS (SELECT 1 FROM " + table + ")")[0][0])


def _anti_join_pays(model, table_name, wrapper):
    """Whether leaving out stored keys by an anti-join beats INSERT OR IGNORE for this load.

    Decided by the table's estimated row count against the load's (a frame's
    length; a table source's is not looked up, so only an empty table counts).
    """
    rows = run_sql(
        model,
        "SELECT estimated_size FROM duckdb_tables() WHERE table_name = ? AND (database_name = 'temp' "
        "OR (database_name = current_database() AND schema_name = current_schema()))",
        [table_name],
    )
    stored = rows[0][0] if rows and rows[0][0] is not None else None
    if stored is None:
        return False
    frame = getattr(wrapper, "__dict__", {}).get("df")
    loaded = None
    if isinstance(frame, pd.DataFrame):
        loaded = len(frame)
    elif _is_arrow_table(frame):
        loaded = frame.num_rows
    return stored == 0 or (loaded is not None and stored <= _STORED_ROWS_PER_LOADED_ROW * loaded)


def column_types(model, table_name):
    """Each column of the table (lower-case name) and its SQL type, as DuckDB names it."""
    return {
        str(name).lower(): str(data_type)
        for name, data_type in run_sql(
            model,
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? AND (database_name = 'temp' "
            "OR (database_name = current_database() AND schema_name = current_schema()))",
            [table_name],
        )
    }


def _bare_name(quoted):
    return quoted[1:-1].replace('""', '"') if quoted.startswith('"') else quoted


def _with_id_default(has_id_col, target_cols, exprs, model, concept, labels=None):
    quoted_id = quote_identifier("id")
    if has_id_col and quoted_id not in target_cols:
        _refuse_ungeneratable_id(model, concept, labels)
        target_cols.append(quoted_id)
        exprs.append("uuid()")


# Column types a generated UUID fits into.
_UUID_HOLDING_TYPES = frozenset({"VARCHAR", "UUID"})


def _refuse_ungeneratable_id(model, concept, labels):
    """Refuse an entity without its `id` when the column cannot hold the UUID that would be made up."""
    rows = run_sql(
        model,
        "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'",
        [concept.table_name],
    )
    if not rows or str(rows[0][0]).upper() in _UUID_HOLDING_TYPES:
        return
    source = "" if labels is None else "; the data input's columns are " + ", ".join(sorted(map(str, labels)))
    raise LoadError(
        "model.define(" + str(concept._concept_name) + ".new(...)) gives no 'id', the key of "
        + str(concept._concept_name) + ", and its " + str(rows[0][0]) + " column cannot hold the UUID that "
        "would be made up for it. Nothing was written -- pass id=... (a value, or a column of the data "
        "input" + source + ")."
    )


def _execute_concept_insertions(model, concept_df, concept_literal_rows):
    """Write the pending concept rows: one INSERT ... SELECT per row over a driving
    input, or one multi-row INSERT ... VALUES per distinct column list."""
    from .wrapper import TableWrapper, column_labels

    for concept, rows in concept_literal_rows.items():
        wrapper = concept_df.get(concept)
        table = quote_identifier(concept.table_name)
        if wrapper:
            if isinstance(wrapper, TableWrapper):
                source_from = quote_table_name(wrapper.name)
                labels = None
            else:
                source_from = wrapper_view(model, wrapper)
                labels = set(column_labels(wrapper.df))
            has_id_col = has_writable_id_column(model, concept.table_name)
            view = source_from
            for row in rows:
                target_cols, select_exprs, by_position, joins = [], [], {}, []
                # Lookup checks the insert makes itself, in a load that can roll back its own transaction.
                checks = [] if session_of(model).loading.owns_transaction else None
                refusing = {}
                for column, value in row.items():
                    target_cols.append(quote_identifier(column))
                    if is_lookup(value):
                        what = "model.define(" + str(concept._concept_name) + ".new(...)) sets " + repr(column) + " from"
                        joined = frame_lookup_join(model, value, view, what, "__lookup_" + str(len(joins)), checks)
                        if joined is None:
                            select_exprs.append(frame_lookup_subselect(model, value, view, what))
                        else:
                            refusing[len(select_exprs)] = joined[1]
                            select_exprs.append(joined[0])
                            joins.append(joined[2])
                        continue
                    if isinstance(value, DataColumnReference):
                        col_name = value.name
                    else:
                        col_name = value
                    if (
                        isinstance(col_name, str)
                        and not isinstance(col_name, RenderedSQL)
                        and (labels is None or col_name in labels)
                    ):
                        if labels is not None:
                            by_position[len(select_exprs)] = col_name
                        select_exprs.append(view + "." + quote_identifier(col_name))
                    else:
                        select_exprs.append(str(value))
                source_from = view + "".join(joins)
                types = column_types(model, concept.table_name)
                refuse_unfitting_values(
                    model, _creation_label(concept), entity_cells(concept, target_cols, select_exprs, types),
                    " FROM " + source_from, concept.table_name, misfits=False,
                )
                refuse_missing_required(model, concept, target_cols, select_exprs, " FROM " + source_from, True)
                _with_id_default(has_id_col, target_cols, select_exprs, model, concept, labels)
                frame_columns = None if labels is None else (wrapper.df, by_position)
                try:
                    distinct_keys = refuse_conflicting_keys(
                        model, concept, target_cols, select_exprs, source_from, frame_columns, types
                    )
                except ValueError:
                    # An unmatched lookup is refused first, as when it was checked before.
                    for check in checks or ():
                        check()
                    raise
                rows_sql = "SELECT " + ", ".join(select_exprs) + " FROM " + source_from
                if distinct_keys and _is_empty(model, table):
                    # No stored key to leave out: DuckDB's plain bulk insert writes the same rows.
                    distinct_keys = []
                elif distinct_keys and not _anti_join_pays(model, concept.table_name, wrapper):
                    distinct_keys = None
                inserted = [refusing.get(i, expr) for i, expr in enumerate(select_exprs)]
                insert_sql = new_rows_insert_sql(table, target_cols, inserted, source_from, distinct_keys, types)
                try:
                    written = run_sql(model, insert_sql)
                except Exception as exc:
                    if not checks:
                        raise
                    # The rollback also takes back the frame's registration; the checks read it.
                    reopen = [] if isinstance(wrapper, TableWrapper) else [lambda w=wrapper: wrapper_view(model, w)]
                    raise DeferredLookupChecks(reopen + checks, exc) from exc
                if labels is not None and _count(written) < len(wrapper.df):
                    warn_kept_stored_rows(model, concept, target_cols, rows_sql)
            continue
        has_id_col = has_writable_id_column(model, concept.table_name)
        # Without a key constraint nothing can conflict, and DuckDB refuses OR IGNORE there.
        insert = "INSERT OR IGNORE INTO " if run_sql(model, CONFLICT_KEY_SQL, [concept.table_name]) else "INSERT INTO "
        groups = {}
        # Read outside the INSERT, a VALUES list takes one type per column from its literals, and
        # 'inf' beside 1.5 has none: the checks read each cell as its column's type.
        types = column_types(model, concept.table_name)
        for row in rows:
            target_cols, cells = [], []
            for column, value in row.items():
                target_cols.append(quote_identifier(column))
                cells.append((column, value) if is_lookup(value) else str(value))
            _with_id_default(has_id_col, target_cols, cells, model, concept)
            groups.setdefault(tuple(target_cols), []).append(cells)
        for columns, group_rows in groups.items():
            # A group's lookups are resolved when it is written, so they see the groups before it.
            keys = {}
            row_cells = [
                [cell if isinstance(cell, str) else _literal_lookup_key(model, concept, *cell, keys) for cell in cells]
                for cells in group_rows
            ]
            value_tuples = ["(" + ", ".join(cells) + ")" for cells in row_cells]
            column_type = [types.get(_bare_name(column).lower()) for column in columns]
            typed_tuples = [
                "(" + ", ".join(_as_column_type(cell, t) for cell, t in zip(cells, column_type)) + ")"
                for cells in row_cells
            ]
            # A VALUES list takes one type per column from its literals, and 'inf' beside 1.5 has
            # none: the checks read each cell as a number where the column holds whole numbers (a
            # fraction shows), else as text.
            names = ["c" + str(i) for i in range(len(columns))]
            cell_exprs = ["__v." + name for name in names]

            def checked(cast_as):
                tuples = [
                    "(" + ", ".join("TRY_CAST(" + cell + " AS " + cast_as(t) + ")" for cell, t in zip(cells, column_type))
                    + ")" for cells in row_cells
                ]
                return " FROM (VALUES " + ", ".join(tuples) + ") AS __v(" + ", ".join(names) + ")"

            refuse_unfitting_values(
                model, _creation_label(concept), entity_cells(concept, list(columns), cell_exprs, types),
                checked(lambda t: "DOUBLE" if str(t).upper() in _WHOLE_NUMBER_TYPES else "VARCHAR"),
                concept.table_name, misfits=False,
            )
            refuse_missing_required(model, concept, list(columns), cell_exprs, checked(lambda t: "VARCHAR"), False)
            if len(value_tuples) > 1:
                refuse_conflicting_keys(model, concept, list(columns), typed_tuples, types=types)
            written = run_sql(
                model, insert + table + " (" + ", ".join(columns) + ") VALUES " + ", ".join(value_tuples) + ";"
            )
            if _count(written) < len(value_tuples):
                warn_kept_stored_rows(model, concept, list(columns), "VALUES " + ", ".join(typed_tuples))


def refuse_missing_required(model, concept, target_cols, exprs, source_from, from_frame):
    """Refuse entities that leave a column their table requires (an identity part, a required member)
    without a value; nothing is written.

    `target_cols` (quoted) and `exprs` are what the insert fills, read from
    `source_from` (" FROM ..."); a required column it does not fill and that
    has no default is refused as left out. `from_frame` words the message for
    the rows of a data input.
    """
    required = run_sql(
        model,
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND NOT is_nullable AND column_default "
        "IS NULL AND (database_name = 'temp' OR (database_name = current_database() AND schema_name = "
        "current_schema())) ORDER BY column_index",
        [concept.table_name],
    )
    if not required:
        return
    name = str(concept._concept_name)
    identity = {str(field).lower() for field in (concept.get_identity_scheme() or {})}
    filled = {_bare_name(column).lower(): expr for column, expr in zip(target_cols, exprs)}

    def role(column):
        return ("the identity of " if column.lower() in identity else "which is required of ") + name

    for (column,) in required:
        if column.lower() not in filled and column.lower() != "id":
            raise LoadError(
                _creation_label(concept) + " gives no " + str(column) + ", " + role(column) + ", so the "
                "entity cannot be stored. Nothing was written -- pass " + str(column) + "=... (a value, or a "
                "column of the data input)."
            )
    given = [column for (column,) in required if column.lower() in filled]
    if not given:
        return
    counts = run_sql(
        model,
        "SELECT " + ", ".join("count(*) FILTER (WHERE (" + filled[c.lower()] + ") IS NULL)" for c in given)
        + ", count(*)" + source_from,
    )[0]
    for column, missing in zip(given, counts):
        if missing:
            rows = (" in " + str(missing) + " of " + str(counts[-1]) + " row(s) of the data input"
                    if from_frame else "")
            raise LoadError(
                _creation_label(concept) + " gives no value for " + str(column) + rows + ", " + role(column)
                + ", so the entity cannot be stored. Nothing was written -- give every entity its "
                + str(column) + (" (drop or fill those rows first, e.g. frame.dropna(subset=[...]))"
                                 if from_frame else "") + "."
            )


def _creation_label(concept):
    return "model.define(" + str(concept._concept_name) + ".new(...))"


def entity_cells(concept, target_cols, exprs, types):
    """(field, expression, column type) of each column an entity insert fills, for `refuse_unfitting_values`."""
    return [
        (str(concept._concept_name) + "." + _bare_name(column), expr, _bare_name(column),
         types.get(_bare_name(column).lower()))
        for column, expr in zip(target_cols, exprs)
    ]


def _as_column_type(value, column_type):
    """`value` cast to a column's type, NULL where it has no such value (never an error)."""
    return "TRY_CAST(" + value + " AS " + column_type + ")" if column_type else value


def _count(result):
    """The row count an INSERT reports (its one value), or none counted when it reports nothing."""
    return result[0][0] if result and result[0] and isinstance(result[0][0], int) else 0


def warn_kept_stored_rows(model, concept, target_cols, rows_sql):
    """Say when a load named a stored entity with other values: INSERT OR IGNORE kept the stored row.

    Run only when the insert wrote fewer rows than it was given. The probe is
    a courtesy, and inside the load's transaction it must not fail: each loaded
    value is compared as the column's type holds it.
    """
    names = ["c" + str(i) for i in range(len(target_cols))]
    table = quote_identifier(concept.table_name)
    types = column_types(model, concept.table_name)
    for _constraint_type, key_columns in run_sql(model, CONFLICT_KEY_SQL, [concept.table_name]):
        quoted_keys = [quote_identifier(column) for column in key_columns]
        if not all(key in target_cols for key in quoted_keys):
            continue
        keys = [target_cols.index(key) for key in quoted_keys]
        others = [i for i in range(len(target_cols)) if i not in keys]
        if not others:
            continue
        # Each loaded value as the insert would have stored it: compared as it is, a value of
        # another type (a number for a text column) failed the probe, and the failure aborted the
        # load's transaction, whose COMMIT then wrote nothing.
        typed = [_as_column_type("__load." + names[i], types.get(_bare_name(target_cols[i]).lower()))
                 for i in range(len(target_cols))]
        rows = run_sql(
            model,
            "SELECT " + ", ".join(typed[i] for i in keys + others) + ", "
            + ", ".join("__stored." + target_cols[i] for i in others) + " FROM (" + rows_sql + ") AS __load("
            + ", ".join(names) + ") JOIN " + table + " AS __stored ON "
            + " AND ".join(typed[i] + " = __stored." + target_cols[i] for i in keys) + " WHERE "
            + " OR ".join(typed[i] + " IS DISTINCT FROM __stored." + target_cols[i] for i in others)
            + " ORDER BY ALL LIMIT 1",
        )
        if not rows:
            continue
        row = rows[0]
        loaded, stored = row[len(keys):len(keys) + len(others)], row[len(keys) + len(others):]
        differing = [n for n in range(len(others)) if loaded[n] != stored[n]]
        name = str(concept._concept_name)
        key_text = ", ".join(str(key_columns[n]) + "=" + repr(row[n]) for n in range(len(keys)))

        def shown(values):
            return ", ".join(_bare_name(target_cols[others[n]]) + "=" + repr(values[n]) for n in differing)

        import warnings

        warnings.warn(
            "model.define(" + name + ".new(...)): " + name + " " + key_text + " is stored already, so the load "
            "left it as it is: " + shown(stored) + " stays, " + shown(loaded) + " was not written. A load never "
            "changes a stored entity -- write the member instead, e.g. " + name + ".lookup(" + key_text + ")."
            + _bare_name(target_cols[others[differing[0]]]) + "(...).",
            stacklevel=2,
        )
        return


def frame_end_columns(src_val, tgt_val):
    """(data input, source column, target column) of a fact whose ends may be columns.

    An end given as a pandas Series is read from the column of its name
    ("source_id" or "target_id" when it has none); an end given as a column of
    a data input is read from that input. Other ends give no column.
    """
    df_wrapper = src_col = tgt_col = None
    if isinstance(src_val, pd.Series):
        src_col = src_val.name or "source_id"
    elif isinstance(src_val, DataColumnReference):
        df_wrapper, src_col = src_val.wrapper, src_val.name
    if isinstance(tgt_val, pd.Series):
        tgt_col = tgt_val.name or "target_id"
    elif isinstance(tgt_val, DataColumnReference):
        df_wrapper, tgt_col = tgt_val.wrapper, tgt_val.name
    return df_wrapper, src_col, tgt_col


def frame_bridge_insert(model, mapping, ends, view, wrapper, what):
    """Insert one bridge row per frame row; `ends` are (end, its concept, its frame column) of the
    source and the target. An end naming no stored entity refuses the load (`frame_end_key`)."""
    with refusing_statements(model, None if isinstance(wrapper, TableWrapper) else wrapper) as checks:
        (source, source_concept, source_col), (target, target_concept, target_col) = ends
        source_key, source_join = frame_end_key(model, source, view, source_col, what, checks, "__end_s")
        target_key, target_join = frame_end_key(model, target, view, target_col, what, checks, "__end_t")
        run_sql(
            model,
            bridge_insert_sql(model, mapping, source_key, source_concept, target_key, target_concept,
                              " FROM " + view + source_join + target_join + ";")
        )


def bridge_insert_sql(model, mapping, source_sql, source_concept, target_sql, target_concept, rest=""):
    """The INSERT of the bridge rows whose ends are `source_sql` and `target_sql`, leaving out stored rows.

    The ends are SQL expressions of the two entities' keys (written as the
    bridge stores them: qualified by the concept's name where the mapping says
    so); `rest` is what follows the SELECT list (a FROM clause, or nothing for
    one row of values).
    """
    source = bridge_endpoint_key_sql(source_sql, source_concept._concept_name,
                                     mapping.source_qualified or False)
    target = bridge_endpoint_key_sql(target_sql, target_concept._concept_name,
                                     mapping.target_qualified or False)
    columns = [quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)]
    return bridge_rows_insert_sql(model, mapping.table_name, columns, "SELECT " + source + ", " + target + rest)
