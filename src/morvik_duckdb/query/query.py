"""Query objects and the road by which a query runs.

A `Query` is built with `where` and `select` and run with `to_df`, `to_dict`,
`inspect` or `to_sql`. A run holds the connection's statement lock and the
database's catalog lock, tries the shape rewrites, checks requirements,
evaluates pending rules, and then hands the wire AST to the engine in a
`vesk_query_` table name (through the plan cache), or compiles it to SQL
text; rows come back as a pandas DataFrame.

Which shape splits each road tries, and which pre-passes its compile runs,
is the table of `query_road`. What a warm run reads (the plan cache's
look-ups, the structural key, the query's memo) is imported with the module:
an import statement inside a function costs each call about two
microseconds, and a warm run passes a dozen. Everything else of the compile
side is imported inside the operation that needs it, when it runs, and so is
the writer of filter-less definitions (`query_define`) and the join-pattern
recommendations.
"""

import contextlib
import contextvars
import logging
import re
import threading
import time

from ..dsl.dsl_validation import (
    reject_constant_grouping,
    reject_multiple_top_filters,
    reject_non_conditions,
    reject_none,
    reject_sort_key_or_distinct,
    warn_crossed_traversals,
)
from ..sql.session import _catalog_lock, _connection_lock, catalog_epoch
from ..compiler.alias_canon import is_structural_key, note_on_memo, structural_plan_cache_key, unchanged_memo_notes
from ..compiler.main import open_plan_bracket, plan_cache_hit, query_holds_parameter
from ..dsl.expression import BaseExpression
from ..dsl.nodes import node_classes
from ..dsl.relationship import NegatedExpression
from ..dsl.upper_kinds import QueryColumnKind, QueryKind
from ..sql.execution import first_row, noting_mark, parse_one_statement
from ..std import aggregates as std_aggregates
from . import rule_hooks
from .model_membership import refuse_other_models
from .query_errors import reporting_query_errors
from .union_query import UnionQuery
from .query_postprocess import _CaseChain, _to_case_arm
from .query_run import (
    _MISSING_PARAMS_MESSAGE,
    _PARAMS_CHECKED,
    _check_params,
    _internal_columns,
    next_ref_number,
    notice_uncounted_writes,
    read_frame,
)
from ..dsl.ast_clone import clone_query
from ..sql.model_session import connection_of, session_of
from ..sql.refusals import CallOrderError, EvaluationError, NotSupportedError, QueryShapeError

_log = logging.getLogger(__name__)

_active_model_local = threading.local()
# Set while a run's `params` have been checked: the nested runs of the splits
# get a narrowed dict or an inner query's, and are not checked again.
_POSITIONAL_INDEX_MESSAGE = (
    "query results can't be indexed positionally (query[0]) -- give the column a name with "
    ".alias(...) where you select it and reference it by that name, or combine queries with "
    "union()/concat() first (whose own [i] indexing does work)."
)
_RULE_FAILURE_TAIL = (
    "Every concept these rules derive is empty, so any result below this is computed over "
    "underived data. Fix the rule, or set model.rule_evaluation_on_error = \"warn\" to proceed "
    "anyway."
)
_SET_OP_AGGREGATE_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection is "
    "only supported for a single count()/sum() over a raw primitive column (optionally with "
    ".per()) -- per-branch aggregates of any other shape cannot be soundly recombined across a "
    "set operation. Select raw primitive columns instead, or aggregate after materializing each "
    "branch separately."
)
class QueryColumnReference(BaseExpression, QueryColumnKind):
    """One projected column, by position, of a nested query."""

    def __init__(self, query, idx):
        self.query = query
        self.idx = idx

    def __hash__(self):
        return hash((id(self.query), self.idx))

    def __str__(self):
        return "QueryCol(" + str(self.query.alias) + ", " + str(self.idx) + ")"


# The flags of a table-name road entry when the query does not carry them.
_ENTRY_FLAG_DEFAULTS = {"is_contradiction": lambda: False, "_graph_ctes": dict, "is_unsolvable": lambda: False}


def _plan_cache_entry(query, cache_key, sql):
    """Record the table-name road's statement under the key; returns the entry.

    The engine compiles a `vesk_query_` table in a replacement scan, which never drops a join on an
    asserted key (it has no client context to read the session's settings from), so the plan rests
    on the query and the schema alone.
    """
    from ..compiler.main import close_plan_bracket, query_flags

    flags = query_flags(query, _ENTRY_FLAG_DEFAULTS)
    entry = close_plan_bracket(query.model, cache_key, "sql", sql, flags, False)
    if entry is None:
        entry = {"sql": sql}
        entry.update(flags)
    return entry


def get_active_model():
    """The calling thread's active `Model`."""
    model = getattr(_active_model_local, "model", None)
    if model is None:
        raise CallOrderError("No active Model defined. Initialize a Model first.")
    return model


def set_active_model(model):
    """Make `model` the calling thread's active model (None clears it)."""
    _active_model_local.model = model


def _road_epoch(model):
    """What a query's road facts rest on beside the query: a clean schema at one sync epoch."""
    if session_of(model).schema.dirty:
        return None
    return (catalog_epoch(model), session_of(model).schema.synced_epoch)


def _plain_road_key(query):
    """The plan key of a query that last ran the plain table-name road and is unchanged since.

    Such a query holds no parameter and no shape split applies to it, so its
    run goes straight to the plan cache with the key its memo vouches for.
    """
    if not session_of(query.model).compiling.use_cpp_compiler:
        return None
    notes = unchanged_memo_notes(query)
    plain = notes.get("plain_road") if notes else None
    if plain is None or plain[1] is None or plain[1] != _road_epoch(query.model):
        return None
    return plain[0]


def _known_plain_structural_key(query):
    """The structural key of a query built anew whose plan-cache entry ran the plain road.

    The structural key holds every field of the query, so whatever decided
    that no parameter and no shape split concerned the query that stored the
    entry holds for this one too, at the same road epoch.
    """
    model = query.model
    cache = session_of(model).compiling.plan_cache
    if not cache or not session_of(model).compiling.use_cpp_compiler:
        return None
    epoch = _road_epoch(model)
    if epoch is None:
        return None
    key = structural_plan_cache_key(query)
    entry = cache.get(key) if key is not None else None
    if entry is None or "sql" not in entry or entry.get("plain_road") != epoch:
        return None
    return key


def _note_plain_road(query, key):
    epoch = _road_epoch(query.model)
    if is_structural_key(key):
        cache = session_of(query.model).compiling.plan_cache
        entry = cache.get(key) if cache is not None else None
        if entry is not None and epoch is not None:
            entry["plain_road"] = epoch
        return
    note_on_memo(query, plain_road=(key, epoch))


_QUERY_TABLE_STATEMENT_HEAD = 'SELECT * FROM "vesk_query_'


def _scan_sql_of_hit(model, key, entry):
    """What a hit of the plan-cache entry `entry` (under `key`) runs: the SQL its `vesk_query_`
    table compiles to, else its statement.

    The engine gives that SQL (`vesk_scan_sql`) at an entry's first hit, and
    the entry keeps it, so later hits skip the engine's reading and compiling
    of the wire text. A query run once never pays for it. Should the engine
    not give it, the statement itself runs.
    """
    cache = session_of(model).compiling.plan_cache
    statement = entry["sql"]
    direct = entry.get("scan_sql")
    if direct is not None:
        return direct
    if not (statement.startswith(_QUERY_TABLE_STATEMENT_HEAD) and statement.endswith('"')):
        return statement
    ast = statement[len(_QUERY_TABLE_STATEMENT_HEAD):-1].replace('""', '"')
    try:
        row = first_row(session_of(model).database.con.execute("SELECT vesk_scan_sql(?)", [ast]))
    except Exception:
        return statement
    if row is None or not isinstance(row[0], str) or not row[0]:
        return statement
    entry["scan_sql"] = row[0]
    # Stored again: the cache charges an entry at its filled size.
    cache[key] = entry
    return row[0]


def _parsed_scan_statement(model, key, entry, statement):
    """What a hit of the plan-cache entry `entry` (under `key`) runs, parsed once: the entry keeps
    the statement DuckDB parsed from the text it runs, so later hits skip parsing it; the text
    itself where it cannot be kept."""
    cache = session_of(model).compiling.plan_cache
    kept = entry.get("scan_parsed")
    if kept is not None and kept[0] == statement:
        return kept[1]
    parsed = parse_one_statement(session_of(model).database.con, statement)
    if parsed is statement:
        return statement
    # Stored with its text: the cache charges an entry by the text it holds.
    entry["scan_parsed"] = (statement, parsed)
    cache[key] = entry
    return parsed


def _leave_out_internal_columns(model, key, entry, statement, df):
    """`df` without its internal "__" columns; a plan-cache hit's statement that gave them is
    stored asking DuckDB to leave them out, so later hits never convert them to pandas. `entry`:
    the key's plan-cache entry, or None. A statement found without them is noted on the entry
    (by its text's hash), and its later rows are not searched again."""
    if entry is not None and entry.get("bare") == hash(statement):
        return df
    internal = _internal_columns(df)
    if not internal:
        if entry is not None:
            entry["bare"] = hash(statement)
        return df
    if entry is not None and entry.get("scan_sql") == statement:
        from ..sql.quoting import quote_identifier

        entry["scan_sql"] = (
            "SELECT * EXCLUDE (" + ", ".join(quote_identifier(str(c)) for c in internal) + ") FROM (\n"
            + statement + "\n)"
        )
        session_of(model).compiling.plan_cache[key] = entry
    return df.drop(columns=internal)


# A plan-cache hit whose last result had at most this many rows notes the database's counters
# (the requirement check's mark) in its own statement (`noting_mark`) instead of reading them in a
# statement of their own.
_FOLD_MAX_ROWS = 10_000
# Runs in a row whose mark did not stand, after which an entry reads its mark apart again.
_FOLD_MAX_MISSES = 2


# The engine's graph algorithm numbers the reads it runs inside a statement, and the mark that
# statement notes leaves them for the next mark to count; the compiler names its rows
# "__vesk_graph_<n>". Any other engine function in a statement keeps its mark apart.
_GRAPH_CALL_TEXT = re.compile(r'vesk_graph_algorithm\(|"__vesk_graph_\d+"')
# The statement's own numbers as the compiled graph call passes them; the engine notes the calling
# statement's mark with them when the call starts (as `NOTED_MARK_LIMIT` would).
_GRAPH_CALL_NUMBERS = "transaction := txid_current(), statement := current_query_id())"


def _foldable(entry):
    """Whether a plan-cache hit of `entry` (None: no entry) may note its mark in its own statement:
    the entry holds the direct SQL of an earlier hit, whose result had few rows but some or that
    calls a graph algorithm (whose run outweighs a second read of its rows should the mark not
    stand), that calls no other engine function (the engine's reads inside the statement would be
    counted before the mark is noted), and whose mark did not fail to stand twice in a row.

    A statement that returns no row notes no mark (DuckDB evaluates the LIMIT only over a row):
    after a statement the library did not see its check could not vouch for it, and it ran again
    (TPC-H's Q11 at sf 5 twice after every raw statement). Checked first, it runs once, in as many
    statements as its fold took where its check stands."""
    if entry is None:
        return False
    rows = entry.get("rows")
    if rows is None or entry.get("fold_misses", 0) >= _FOLD_MAX_MISSES:
        return False
    calls = _entry_engine_calls(entry)
    return 0 < rows <= _FOLD_MAX_ROWS if calls == "none" else calls == "graph"


def _entry_engine_calls(entry):
    """`_engine_calls` of the direct SQL a plan-cache entry holds (worked out once per text), None
    while it holds none."""
    sql = entry.get("scan_sql")
    if sql is None:
        return None
    kept = entry.get("engine_calls")
    if kept is None or kept[0] is not sql:
        kept = (sql, _engine_calls(sql))
        entry["engine_calls"] = kept
    return kept[1]


def _stored_plan(model, key):
    """The plan-cache entry under `key` as the run finds it before settling, or None."""
    cache = session_of(model).compiling.plan_cache
    return cache.get(key) if cache is not None and key is not None else None


def _unchecked_plan(model, entry):
    """Whether a run of the plan stored in `entry` (the plan-cache entry of its key, or None) has
    nothing to check (the check's `nothing_to_check`): its plan rests on no identity, and its
    direct SQL calls no engine function, whose reads would rest on what a check reports to the
    engine of writes it did not see."""
    if entry is None or "sql" not in entry:
        return False
    identities = entry.get("identities")
    if identities is None or identities or _entry_engine_calls(entry) != "none":
        return False
    return session_of(model).requirements.checker.nothing_to_check(model, identities)


def lost_primary_keys(model):
    """How many times the model's checks found gone a primary key that a plan had rested on: a check
    that moves it has sent the model into a new registration, and what it vouched for is compiled
    again."""
    return session_of(model).requirements.lost_primary_keys


def _engine_calls(sql):
    """"none" when `sql` calls no engine function, "graph" when it calls graph algorithms alone,
    else "other"."""
    lowered = sql.lower()
    if "vesk_" not in lowered:
        return "none"
    return "other" if "vesk_" in _GRAPH_CALL_TEXT.sub("", lowered) else "graph"


def _folded_statement(model, key, entry):
    """(a plan-cache hit's statement that also notes its mark, parsed once; the reader
    of the mark), or None where `entry`, the key's, is not `_foldable` or the mark cannot be read
    back."""
    if not _foldable(entry):
        return None
    sql = entry["scan_sql"]
    reader_of = getattr(session_of(model).database.con, "statement_mark_reader", None)
    reader = reader_of() if reader_of is not None else None
    if reader is None:
        return None
    kept = entry.get("folded")
    if kept is not None and kept[0] == sql:
        return kept[1], reader
    calls = entry["engine_calls"][1]
    if calls == "graph" and _GRAPH_CALL_NUMBERS in sql:
        # The graph call is given its statement's numbers and notes the statement's mark with them
        # itself, before it reads anything: the statement runs as it is.
        parsed = parse_one_statement(session_of(model).database.con, sql)
    else:
        # Any other statement that calls graph algorithms keeps its mark over it: when the engine's
        # reads inside it run, beside the mark, is the subquery form's.
        at_end = calls == "none"
        text = noting_mark(sql, at_end)
        parsed = parse_one_statement(session_of(model).database.con, text)
        if parsed is text and at_end:
            parsed = parse_one_statement(session_of(model).database.con, noting_mark(sql))
    # Kept beside the text it was made from; the cache charges an entry by the text it holds.
    entry["folded"] = (sql, parsed)
    session_of(model).compiling.plan_cache[key] = entry
    return parsed, reader


def _ridden_statement(model, entry, ride):
    """(a plan-cache hit's statement whose LIMIT carries the keyed check `ride` and notes the mark,
    parsed once per check; the reader of the mark), or None where the hit's statement cannot note
    its mark (`_folded_statement`)."""
    if not _foldable(entry) or _entry_engine_calls(entry) != "none":
        return None
    reader_of = getattr(session_of(model).database.con, "statement_mark_reader", None)
    reader = reader_of() if reader_of is not None else None
    if reader is None:
        return None
    sql = entry["scan_sql"]
    kept = entry.get("ridden")
    if kept is not None and kept[0] == sql and kept[1] == ride.limit:
        return kept[2], reader
    text = noting_mark(sql, True, ride.limit)
    parsed = parse_one_statement(session_of(model).database.con, text)
    if parsed is text:
        parsed = parse_one_statement(session_of(model).database.con, noting_mark(sql, False, ride.limit))
    entry["ridden"] = (sql, ride.limit, parsed)
    return parsed, reader


def _note_fold(entry, stood):
    if entry is not None:
        entry["fold_misses"] = 0 if stood else entry.get("fold_misses", 0) + 1


def _plan_identities(model, key):
    """The names of the concepts whose checked identity the table-name road's plan under `key`
    rests on, or None when no such plan is stored."""
    cache = session_of(model).compiling.plan_cache
    entry = cache.get(key) if cache is not None and key is not None else None
    if entry is None or "sql" not in entry:
        return None
    return entry.get("identities")


def _sync_before_check(model):
    """Bring the engine's catalog up to date before the check of a run that may compile: its
    statements then come before the check's mark, and a check of the compiled plan's identities
    after the run's statement can still find nothing else ran since (see `_run_table_name_road`)."""
    from ..compiler.catalog_sync import sync_catalog_to_cpp

    # The rules settle first, at the connection's read gate, as before any statement on it: their
    # evaluation brings the catalog up to date itself, which the sync then finds in place (settled
    # inside the sync's first statement, they would have it registered twice).
    gate = getattr(session_of(model).database.con, "read_gate", None)
    if gate is not None:
        gate()
    sync_catalog_to_cpp(model)


def _note_rows(entry, df):
    if entry is not None:
        entry["rows"] = len(df)


# Whether a query run is under way on this thread: the outermost run's time is the one a check's
# cost is compared with (`note_run_cost`).
_RUN_TIMED = contextvars.ContextVar("run_timed", default=False)


def in_timed_run():
    """Whether a query run's `to_df()` is under way on this thread (its time is compared with the
    checks' that ran within it)."""
    return _RUN_TIMED.get()


@contextlib.contextmanager
def _query_window(model):
    """One query run on the model's connection: its read window closes when the outermost run ends.

    Inside, a requirement check that found the connection in autocommit mode
    opens the window, and the library's reads are counted as its own
    transactions (see `ReadLedger` of the connection proxy).
    """
    ledger_of = getattr(connection_of(model), "read_ledger", None)
    if ledger_of is None:
        yield
        return
    ledger = ledger_of()
    marked = ledger.bracket == 0 and notice_uncounted_writes(model)
    ledger.bracket += 1
    if marked:
        # The rules' mark counts every statement of the library since the last one: the run's
        # reads are counted from here, as after a check's mark that found autocommit mode (one
        # taken inside a transaction begun outside can only make the next mark disagree).
        ledger.window = True
    try:
        yield
    finally:
        ledger.bracket -= 1
        if ledger.bracket == 0:
            ledger.window = False


class Query(QueryKind):
    """A question over one model: filters, projections, an alias and a few flags."""

    def _empty_query(self):
        return type(self)(self.model)

    def _as_set_operation(self, set_op="UNION"):
        return UnionQuery([self], set_op=set_op)

    def __init__(self, model, filters=None):
        self.model = model
        if filters:
            reject_none(filters, "where")
            reject_non_conditions(filters, "where")
            reject_sort_key_or_distinct(filters)
            reject_multiple_top_filters(filters)
        self.filters = list(filters) if filters else []
        self.projections = []
        self.alias = "query_" + str(next_ref_number(model))

    def __getitem__(self, idx):
        raise QueryShapeError(_POSITIONAL_INDEX_MESSAGE)

    def recommend_views(self):
        """The plain-text report of join-pattern advice for this query."""
        from .recommendation_engine import recommend

        return recommend(self)

    def where(self, *filters):
        """Add filter conditions; returns the query."""
        reject_none(filters, "where")
        reject_non_conditions(filters, "where")
        reject_sort_key_or_distinct(filters)
        refuse_other_models(self.model, "where", *filters)
        self.filters.extend(filters)
        reject_multiple_top_filters(self.filters)
        return self

    def select(self, *projections):
        """Add projections; returns the query."""
        reject_none(projections, "select")
        refuse_other_models(self.model, "select", *projections)
        self.projections.extend(projections)
        warn_crossed_traversals(self.projections, "select", self.model)
        return self

    def cross_join(self):
        """Allow concepts that no condition relates (their full cross product)."""
        self._allow_cross_join = True
        return self

    def pivot(self, index, columns, values, column_values, agg_func="sum"):
        """One output column per static value of `columns`, aggregating `values`."""
        index_columns = list(index) if isinstance(index, (list, tuple)) else [index]
        aggregate = _aggregate_function(agg_func)
        if isinstance(column_values, dict):
            pairs = list(column_values.items())
        else:
            pairs = [(value, str(value)) for value in column_values]
        projections = list(index_columns)
        for value, name in pairs:
            condition = columns == value
            projections.append(aggregate(values).where(condition).alias(name))
        return self.select(*projections)

    def rollup(self, *dims):
        """Group by `dims` with subtotal rows down to the grand total."""
        reject_constant_grouping(dims, "rollup")
        self.grouping = list(dims)
        self._is_rollup = True
        return self

    def __or__(self, other):
        return _CaseChain([_to_case_arm(self), _to_case_arm(other)])

    def __ror__(self, other):
        return _CaseChain([_to_case_arm(other), _to_case_arm(self)])

    def define(self, *consequences):
        """State that the consequences hold wherever the filters hold; returns the model."""
        refuse_other_models(self.model, "define", *self.filters, *consequences)
        if not self.filters:
            return self._run_raw_define(*consequences)
        rule = rule_hooks.new_rule(consequences, self)
        model = self.model
        session_of(model).rules.registered.append(rule)
        with session_of(model).rules.rule_only_change():
            session_of(model).rules.dirty = True
        return model

    def _run_raw_define(self, *consequences):
        from .query_define import run_raw_define

        return run_raw_define(self, *consequences)

    def require(self, *conditions, name=None):
        """Register, per condition, a requirement over the rows the filters admit."""
        reject_none(conditions, "require")
        reject_non_conditions(conditions, "require")
        refuse_other_models(self.model, "require", *self.filters, *conditions)
        wrappers = []
        for i, condition in enumerate(conditions):
            if name is None:
                req_name = "requirement_" + str(id(self)) + "_" + str(i)
            elif len(conditions) > 1:
                req_name = str(name) + "_" + str(i)
            else:
                req_name = name
            violation = Query(self.model, self.filters)
            violation.where(NegatedExpression(condition))
            violation._original_condition = condition
            wrappers.append(session_of(self.model).requirements.checker.require(self.model, req_name, violation))
        if len(wrappers) == 1:
            return wrappers[0]
        return wrappers

    def _to_df_union_filter_recombination(self, uq, params):
        """Run the recombined set operation for `to_df`."""
        from ..compiler.main import _contains_aggregate_or_window
        from ..sql.quoting import quote_identifier

        kind, arguments = _flat_aggregate_shape(self.projections)
        if kind is None:
            if any(_contains_aggregate_or_window(p) for p in self.projections):
                raise NotSupportedError(_SET_OP_AGGREGATE_MESSAGE)
            return uq.to_df(params)
        for branch in uq.queries:
            branch.projections = list(arguments)
        with reporting_query_errors(self):
            inner = uq.to_sql()
        if kind == "count":
            statement = "SELECT count(*) AS count_val FROM (" + inner + ") AS sub"
        else:
            summed = quote_identifier(arguments[-1].var_name)
            groups = ", ".join(quote_identifier(a.var_name) for a in arguments[:-1])
            if groups:
                statement = (
                    "SELECT " + groups + ", sum(" + summed + ") AS " + summed
                    + " FROM (" + inner + ") AS sub GROUP BY " + groups
                )
            else:
                statement = "SELECT sum(" + summed + ") AS " + summed + " FROM (" + inner + ") AS sub"
        with reporting_query_errors(self):
            if params is not None:
                return session_of(self.model).database.con.execute(statement, params).df()
            return session_of(self.model).database.con.execute(statement).df()

    def to_df(self, params=None):
        """Run the query; returns its rows as a pandas DataFrame.

        Args:
            params: values of the query's `Parameter`s, by name (e.g. {"min_age": 40}).
        """
        with _connection_lock(self.model):
            with _catalog_lock(self.model):
                with _query_window(self.model):
                    outermost = not _RUN_TIMED.get()
                    token = _RUN_TIMED.set(True)
                    began = time.perf_counter()
                    try:
                        frame = self._to_df_locked(params)
                    finally:
                        _RUN_TIMED.reset(token)
                    if outermost:
                        session_of(self.model).requirements.checker.note_run_cost(
                            self.model, time.perf_counter() - began)
                    return frame

    def _to_df_locked(self, params=None):
        if params is not None:
            if _PARAMS_CHECKED.get():
                return self._to_df_with_params(params)
            _check_params(self, params)
            token = _PARAMS_CHECKED.set(True)
            try:
                return self._to_df_with_params(params)
            finally:
                _PARAMS_CHECKED.reset(token)
        model = self.model
        known_key = _plain_road_key(self)
        if known_key is None:
            known_key = _known_plain_structural_key(self)
        if known_key is None:
            if query_holds_parameter(self):
                raise QueryShapeError(_MISSING_PARAMS_MESSAGE)
            rewritten = self._try_splits("to_df", None)
            if rewritten is not None:
                return rewritten
        with rule_hooks.evaluation_scope(model, self):
            stored = _stored_plan(model, known_key)
            unchecked = _unchecked_plan(model, stored)
            if stored is not None and not unchecked:
                folded = self._run_folded(known_key, stored)
                if folded is not None:
                    return folded
            if not session_of(model).compiling.use_cpp_compiler:
                from ..compiler.main import compile_query

                self._check_requirements()
                self._evaluate_rules()
                with reporting_query_errors(self):
                    sql = compile_query(self)
                return self._frame_of(sql)
            # The identities a stored plan rests on are checked first; a plan compiled now has its
            # own checked once it is known (`_run_table_name_road`).
            checked = _plan_identities(model, known_key)
            if checked is None:
                checked = frozenset()
                _sync_before_check(model)
            if unchecked:
                # Only a plan still stored once the rules settled runs unchecked: a compile waits
                # for the check, which reports writes the engine did not see before it compiles.
                self._evaluate_rules()
                unchecked = plan_cache_hit(self, model, "sql", known_key) is not None
            if not unchecked:
                self._check_requirements(checked)
                self._evaluate_rules()
            return self._run_table_name_road(known_key, checked)

    # -- the run, step by step ---------------------------------------------

    def _try_splits(self, road, params):
        """The answer of the first split of the named road that applies, else None.

        A DataFrame for the `to_df` roads, SQL text for the `to_sql` road and
        for the splits that answer the parameterised road with SQL text (see
        `query_road`). When none applies, a `top_distinct()` or
        `bottom_distinct()` filter left on the query is refused. Before any
        split rewrites it, a nested query that reads a variable of a query it
        stands in is refused (the compile's pre-passes check it again).
        """
        from ..compiler.query_prepasses import reject_correlated_nested_queries
        from .query_road import FRAME, RECOMBINE, RUN, STATEMENT, TEXT, roads
        from .query_topk_distinct_limit_split import raise_if_unrewritten_topk_distinct_limit

        reject_correlated_nested_queries(self)
        for split, answer in roads()[road].splits:
            result = split(self, params) if answer is FRAME else split(self)
            if result is None:
                continue
            if answer is FRAME or answer is TEXT:
                return result
            if answer is STATEMENT:
                return self._run_split_statement(result)
            if answer is RUN:
                return result.to_df(params)
            if answer is RECOMBINE:
                return self._to_df_union_filter_recombination(result, params)
            return result.to_sql()
        raise_if_unrewritten_topk_distinct_limit(self)
        return None

    def _run_split_statement(self, sql):
        """The rows of one statement that a split wrote for the run without parameters.

        The statement stands in for the query, so the run's requirement checks and rule
        evaluation come first, as on the compiled road.
        """
        with rule_hooks.evaluation_scope(self.model, self):
            self._check_requirements()
            self._evaluate_rules()
            return self._frame_of(sql)

    def _check_requirements(self, identities=None):
        """The place where the model's requirement checks run before a query.

        `identities`: the names of the concepts whose identity the query's plan
        rests on, the only ones checked; None checks every concept's.
        """
        model = self.model
        if identities is not None and session_of(model).requirements.checker.check_for(model, identities):
            return
        session_of(model).requirements.checker.check_all(model)

    def _evaluate_rules(self):
        """The place where the model's Datalog rules are brought up to date before a query."""
        model = self.model
        try:
            rule_hooks.evaluate_rules(model, self)
        except Exception as exc:
            if session_of(model).rules.on_error == "warn":
                _log.warning("datalog rule evaluation failed: " + str(exc))
                return
            raise EvaluationError(
                "datalog rule evaluation failed: " + str(exc) + "\n" + _RULE_FAILURE_TAIL
            ) from exc

    def _run_folded(self, known_key, entry):
        """The rows of a plan-cache hit whose statement also reads the check's mark, or None.

        Where a passed check may still stand, the hit's statement runs first,
        under a filter that has the engine note the database's counters as the
        statement sees them; when they show that nothing but the library's own
        reads ran since the check, the rows stand and no statement of the check's
        own is sent. Otherwise the check runs
        after the statement as it would have before it: when it stands the rows
        stand too, and when it probes (and passes) the statement runs again.
        None when the run cannot read its mark so (the caller checks first).
        `entry`: the key's plan-cache entry as the run found it before settling.
        """
        model = self.model
        checker = session_of(model).requirements.checker
        identities = entry.get("identities") if "sql" in entry else None
        if identities is None or not _foldable(entry):
            return None
        fold = checker.begin_folded_check(model, identities)
        if fold is None:
            return None
        self._evaluate_rules()
        # Settling may have changed the schema (and so emptied the cache): the entry is looked up again.
        entry = plan_cache_hit(self, model, "sql", known_key)
        # After a run whose mark did not stand (a statement of the user's between two queries), the
        # statement carries the check itself where it can (the keys it rests on, or the passes over
        # its keyless identities): one statement, not the query's and then the check's.
        ride = None
        if entry is not None and entry.get("after_raw"):
            ride = checker.keyed_ride(model, identities) or checker.keyless_ride(model, identities)
        folded = _ridden_statement(model, entry, ride) if ride is not None else None
        if folded is None:
            ride = None
            folded = _folded_statement(model, known_key, entry)
        if folded is None:
            return None
        parsed, read_mark = folded
        before = read_mark()
        reads = fold.ledger.reads
        keyless = getattr(ride, "keyless", False)
        try:
            df = read_frame(self, parsed, keep_internal=True)
        except Exception:
            if not keyless:
                raise
            # A pass the statement carried could not run where the query can (a view in a table's
            # place has no row ids): the check runs apart, as before, then the plan, which reports
            # its own error if it has one.
            checker.check_after_read(model, identities)
            _note_fold(entry, False)
            return self._run_table_name_road(known_key)
        # A statement that returned no row may have noted nothing: the slot then holds an older mark.
        mark = read_mark()
        mark = mark if mark != before else None
        if ride is not None:
            if mark is None:
                # The keys were not those read last, or a pass proved nothing (the LIMIT was 0), or no
                # row was read: the rows are not taken; the check runs (and refuses what it finds
                # broken), then the plan.
                checker.check_after_read(model, identities)
                _note_fold(entry, False)
                return self._run_table_name_road(known_key)
            if checker.finish_folded_check(model, fold, mark, reads):
                # Nothing ran since the last check: the next run folds its mark alone.
                entry["after_raw"] = False
                _note_fold(entry, True)
                return self._kept_folded_rows(model, known_key, entry, df)
            finish = checker.finish_keyless_ride if keyless else checker.finish_keyed_ride
            if finish(model, fold, ride, mark):
                return self._kept_folded_rows(model, known_key, entry, df)
        # A check after the statement vouches for its rows where it saw the data the statement read:
        # a statement past the library before this one (a read of the user's own) costs the check,
        # never a second run of the statement. Not so for a statement that calls the engine: what the
        # engine keeps (a built graph) is checked against its tables only once the check has
        # reported the possible write, after the statement read it.
        plain = _entry_engine_calls(entry) == "none"
        read_at = (mark, fold.ledger.reads) if mark is not None and plain else None
        folded_stood = checker.finish_folded_check(model, fold, mark, reads)
        # A statement ran between the last check and this one's: the next run carries its check.
        entry["after_raw"] = not folded_stood
        stood = folded_stood or checker.check_after_read(model, identities, read_at)
        _note_fold(entry, mark is not None and stood)
        if not stood:
            return self._run_table_name_road(known_key)
        return self._kept_folded_rows(model, known_key, entry, df)

    def _kept_folded_rows(self, model, known_key, entry, df):
        """The rows of a folded run that stood, its internal columns left out."""
        df = _leave_out_internal_columns(model, known_key, entry, entry.get("scan_sql"), df)
        _note_rows(entry, df)
        return df

    def _run_table_name_road(self, known_key=None, checked=None):
        """The rows of the query's plan, from the plan cache or compiled now.

        `checked`: the names of the concepts whose identity the check before
        this run covered (None: it covered every concept's). When the plan rests
        on an identity outside them, that identity is checked once the rows are
        read; the rows are returned when the check found the data unchanged
        since they were read, else the plan runs again.
        """
        model = self.model
        if known_key is not None and session_of(model).compiling.plan_cache is not None:
            # A key the plan cache knew when the run began: there is no key to make.
            key, entry = known_key, plan_cache_hit(self, model, "sql", known_key)
        else:
            key, statement = open_plan_bracket(self, model, "sql", known_key=known_key)
            entry = session_of(model).compiling.plan_cache.get(key) if statement is not None else None
        if entry is not None:
            statement = _scan_sql_of_hit(model, key, entry)
            parsed = _parsed_scan_statement(model, key, entry, statement)
            df = _leave_out_internal_columns(model, key, entry, statement, read_frame(self, parsed, keep_internal=True))
            _note_rows(entry, df)
            rests_on = entry.get("identities")
        else:
            statement = self._compile_table_name_statement()
            reader_of = getattr(session_of(model).database.con, "compile_outcome_reader", None)
            reader = reader_of() if reader_of is not None else None
            before = reader.count() if reader is not None else None
            df = self._frame_of(statement)
            outcome = reader.outcome_since(before) if reader is not None else None
            rests_on = self._after_compile(key, statement, outcome)
        if known_key is None:
            _note_plain_road(self, key)
        if checked is not None and (rests_on is None or not checked.issuperset(rests_on)):
            if not session_of(model).requirements.checker.check_after_read(model, rests_on):
                return self._run_table_name_road(known_key)
        return df

    def _frame_of(self, statement, params=None):
        """The statement's rows as a DataFrame, internal "__" columns dropped (`read_frame`)."""
        return read_frame(self, statement, params)

    def _compile_table_name_statement(self):
        """Clone, pre-passes, catalog sync, serialization: the `vesk_query_` statement."""
        from ..compiler.alias_canon import stable_reference_aliases
        from ..compiler.ast_serializer_query import serialize_query
        from ..compiler.catalog_sync import sync_catalog_to_cpp
        from ..sql.quoting import quote_identifier
        from ..compiler.prepass_roads import run_prepasses

        clone = clone_query(self)
        run_prepasses(clone, "to_df")
        sync_catalog_to_cpp(self.model)
        with stable_reference_aliases(clone):
            ast = serialize_query(clone)
        return "SELECT * FROM " + quote_identifier("vesk_query_" + ast)

    def _after_compile(self, key, statement, outcome=None):
        """Contradiction probe and plan-cache entry of a run that compiled its statement; returns
        the names of the concepts whose checked identity the compiled plan rests on.

        The engine compiled the table name while the statement ran; `outcome` is what that compile
        found as the engine's slot for the thread gave it, or None: one statement then reads it.
        No asserted-key count is read around it: the scan's compile never drops a join on an
        asserted key (`_plan_cache_entry`).
        """
        from ..compiler.main import last_compile_outcome, rested_identities

        contradiction, names = outcome if outcome is not None else last_compile_outcome(session_of(self.model).database.con)
        identities = rested_identities(self.model, names)
        if contradiction:
            self.is_contradiction = True
        entry = _plan_cache_entry(self, key, statement)
        entry["identities"] = identities
        return identities

    def _to_df_with_params(self, params):
        """The parameterised road: compiled SQL text executed with `params`."""
        answer = self._try_splits("to_df_params", params)
        if answer is not None and not isinstance(answer, str):
            return answer
        model = self.model
        with rule_hooks.evaluation_scope(model, self):
            # As on the road without parameters: the rules' relations are brought up to date, and
            # the identities the text rests on are checked (every one where that is not known).
            self._evaluate_rules()
            for _ in range(2):
                sql, identities = self._compile_with_params() if answer is None else (answer, None)
                lost = lost_primary_keys(model)
                self._check_requirements(identities)
                if lost_primary_keys(model) == lost:
                    break
            return self._frame_of(sql, params)

    def _compile_with_params(self):
        """(the parameterised road's compiled text, the identities it rests on or None)."""
        from ..compiler.main import compile_query_resting

        with reporting_query_errors(self):
            return compile_query_resting(self)

    def inspect(self):
        """Prints the query results as a formatted table to stdout."""
        df = self.to_df()
        print(df.to_string(index=False))
        return self

    def to_dict(self, params=None):
        """Materializes the query as a list of dictionaries."""
        return self.to_df(params).convert_dtypes().to_dict(orient="records")

    def to_sql(self):
        """The SQL text the engine compiles for this query (parameters as `?` markers)."""
        with _connection_lock(self.model):
            return self._to_sql_locked()

    def _to_sql_locked(self):
        """Returns the compiled SQL query string."""
        sql = self._try_splits("to_sql", None)
        if sql is not None:
            return sql
        from ..compiler.main import compile_query

        with reporting_query_errors(self):
            return compile_query(self, for_sql_text=True)


def _flat_aggregate_shape(projections):
    """("count"|"sum", argument list) when a set-operation filter can be aggregated flat.

    An aggregate grouped with `.per(...)` is not of this shape: the flat
    statements group only by leading arguments, so a `.per()` grouping would
    silently become an ungrouped total.
    """
    if len(projections) != 1:
        return None, None
    projection = projections[0]
    c = node_classes()
    if type(projection) is not c.AggregateExpression:
        return None, None
    kind = (projection.func or "").lower()
    if kind not in ("count", "sum"):
        return None, None
    if getattr(projection, "_per", None):
        return None, None
    arguments = list(getattr(projection, "_over", None) or [])
    if projection.arg is not None:
        arguments.append(projection.arg)
    if not arguments or any(type(a) is not c.PrimitiveReference for a in arguments):
        return None, None
    return kind, arguments


def _aggregate_function(agg_func):
    """The aggregate builder named `agg_func`, from the package's aggregate vocabulary."""
    function = None
    if isinstance(agg_func, str) and agg_func in std_aggregates.PUBLIC_NAMES:
        function = getattr(std_aggregates, agg_func, None)
    if function is None:
        raise QueryShapeError("Unknown aggregate function " + str(agg_func))
    return function


def where_query(model, *filters):
    """A new query on `model` with conditions (the model's `where`); `.select(...)` names its columns."""
    refuse_other_models(model, "where", *filters)
    return Query(model, filters)


def select_query(model, *projections):
    """A new query on `model` with its columns (the model's `select`); `.where(...)` adds conditions."""
    refuse_other_models(model, "select", *projections)
    return Query(model).select(*projections)
