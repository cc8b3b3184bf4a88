"""Incremental write propagation: carrying plain writes into the engine's incremental views.

The connection proxy's pipeline (`ConnectionProxy.execute` and the wrapped
passthroughs, proxy.py) calls the hooks below at fixed points of every
statement; the proxy binds them as its methods under the same names.

- Views over a table are looked up in the engine once per table and memoised
  on the proxy (`_fivm_views_for`); the memo is dropped after any statement
  that creates or changes views, after a failed statement and after a rollback.
- Boolean views: a plain INSERT, DELETE or UPDATE of a table with Boolean views
  runs with RETURNING * appended (an UPDATE's old rows read first with its own
  WHERE), and every written row goes to every view (`_fivm_propagate_rows`).
  Writes that road cannot take are read off their text (`_fivm_intercept`):
  only the write statement itself, never text inside literals or comments, and
  only when the text fixes the row; anything else is declined.
- Weighted views that the bridge registered are fed from the same text reading,
  each row with its own weight (`_fivm_weighted_intercept`), and a concept row
  inserted with the identity a constant base rule names is seeded again
  (`_fivm_base_rule_reseed_intercept`).
- A propagation never changes the statement's result. A failed one, or a write
  to a table with views that could not be read, is recorded on the model's
  `fivm_propagation_failures` (at most 100 entries) and warned about once per
  view, table and kind of error.
- The engine's views are not transactional: a ROLLBACK does not take back what
  was propagated. After a rollback the proxy sees, every view is emptied and
  derived again from the tables as they stand (`_fivm_rederive_after_rollback`).

Nothing here runs back through the pipeline. Calls of the engine's views,
which read no table, run on a cursor of their own, so that an error there
never aborts the caller's transaction; statements that read the caller's
tables run on the raw connection, the user's pending result held first and
given back by `execute`.
"""

import re
import warnings

from morvik_duckdb.sql.quoting import quote_identifier
from morvik_duckdb.proxy import statement_text
from ..sql.model_session import session_of

_I = re.IGNORECASE
_S = re.DOTALL

# INSERT INTO, INSERT OR IGNORE INTO, INSERT OR REPLACE INTO (as the proxy's
# two-column edge patterns read it).
_INSERT_INTO = r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into"

# Text-path write shapes.
_FIVM_INSERT_PATTERN = re.compile(
    _INSERT_INTO
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*values\s*(\(.*)$',
    _I | _S,
)
_FIVM_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*(select\s+.+?)\s*;?\s*$',
    _I | _S,
)
_FIVM_DELETE_PATTERN = re.compile(
    r'delete\s+from\s+"?([a-zA-Z0-9_-]+)"?\s+where\s+(.+?)\s*;?\s*$', _I
)
_FIVM_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+((?:(?!\bfrom\b|\bwhere\b).)+?)\s+where\s+(.+?)\s*;?\s*$',
    _I,
)
_FIVM_EQUALITY_PATTERN = re.compile(r'^\s*"?([a-zA-Z0-9_-]+)"?\s*=\s*(.+?)\s*$')
_FIVM_AND_SPLIT = re.compile(r"\s+and\s+", _I)

# Write targets.
_FIVM_RETURNING_TARGET_RE = re.compile(
    r"^\s*(?:(" + _INSERT_INTO
    + r")|(delete\s+from))\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?",
    _I,
)
# A statement that empties one table, alone in its text: TRUNCATE [TABLE] [schema.]name.
_FIVM_TRUNCATE_RE = re.compile(
    r"^\s*truncate\s+(?:table\s+)?(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?\s*;?\s*$", _I)

_FIVM_ANY_WRITE_TARGET_RE = re.compile(
    r"\b(?:" + _INSERT_INTO
    + r")\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?"
    r"|\bupdate\s+(?!set\b)(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?\s"
    r"|\bdelete\s+from\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?",
    _I,
)
_FIVM_UPSERT_DO_UPDATE_RE = re.compile(
    r"\bon\s+conflict\b(?:(?!\bdo\s+nothing\b).)*\bdo\s+update\b|\binsert\s+or\s+replace\b",
    _I | _S,
)
_FIVM_UPDATE_TARGET_RE = re.compile(
    r"^\s*update\s+(?:\"?([a-zA-Z0-9_-]+)\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?"
    r"(?:\s+as\s+\"?([a-zA-Z0-9_-]+)\"?|\s+(?!set\b)\"?([a-zA-Z0-9_-]+)\"?)?\s+set\b",
    _I,
)


# Word guard of an UPDATE's own FROM clause.
_BARE_FROM_RE = re.compile(r"\bfrom\b", _I)

# Incremental-view creation.
_FIVM_CREATE_VIEW_RE = re.compile(r"vesk_create_incremental_view", _I)
_FIVM_CREATE_VIEW_NAME_RE = re.compile(
    r"vesk_create_incremental_view(?:_recursive)?\s*\(\s*'([^']+)'", _I
)

# Any write keyword at all: statements without one (most of them) are passed over unscanned.
_ANY_WRITE_WORD_RE = re.compile(r"\b(?:insert|update|delete)\b", _I)

# A statement that ends the open transaction without keeping it.
_ROLLBACK_STATEMENT_RE = re.compile(r"^\s*(?:rollback|abort)\b", _I)

# Simple values of statement text.
_NUMBER_RE = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")
_TRUTH_RE = re.compile(r"(?:true|false)", _I)
_NULL_RE = re.compile(r"null", _I)

_MAX_FAILURES = 100

_BOOLEAN_PROPAGATE = "SELECT vesk_fivm_propagate(?, ?, ?, ?, 'true', false)"
_WEIGHTED_PROPAGATE = "SELECT vesk_fivm_propagate(?, ?, ?, ?, ?, false)"
_SEED_PROPAGATE = "SELECT vesk_fivm_propagate(?, ?, 1, ?, ?)"

_UNREAD_WRITE_MESSAGE = (
    "vesk could not determine which rows this statement wrote, so the view was derived again from its "
    "tables as they stand (a full recomputation instead of an incremental step). "
    "Shapes this affects include INSERT ... ON CONFLICT DO UPDATE, INSERT OR REPLACE, UPDATE ... FROM, "
    "and several statements passed to one execute() together with parameters. Write them as separate "
    "plain INSERT/UPDATE/DELETE statements to keep the step incremental"
)
_NO_PAYLOAD_MESSAGE = (
    "this view uses a non-Boolean semiring, and a plain INSERT/UPDATE/DELETE carries no payload for "
    "one -- no count, weight or lineage -- so vesk cannot maintain it automatically and left it "
    "unchanged. Call vesk_fivm_propagate with the payload value, or re-seed the view with "
    "morvik_duckdb.fivm.fivm_bulk_load(con, view, table, payload_column=...)"
)
_UNREAD_STATEMENT_MESSAGE = (
    "vesk cannot read the rows that a statement other than a plain INSERT/UPDATE/DELETE wrote "
    "(COPY ... FROM, CREATE OR REPLACE TABLE, ALTER, a relation's update(), a statement whose "
    "tables cannot be told), so the view was derived again from its tables as they stand (a full "
    "recomputation instead of an incremental step). Write the rows with INSERT statements to keep "
    "the step incremental"
)
_UNREAD_WEIGHTED_WRITE_MESSAGE = (
    "vesk could not read the written row and its weight off this statement, so the weighted view was "
    "left unchanged. Only plain INSERT ... VALUES, DELETE and UPDATE statements whose WHERE clause "
    "fixes every column of the table are read; write the rows that way, or let the next rollback or "
    "a re-registration derive the view again"
)


_MISSING = object()


def _text(value):
    """The text a value is handed to the engine as: None stays None."""
    return None if value is None else str(value)


def _view_state(proxy, field):
    model = proxy.__dict__.get("_model")
    if model is None:
        return None
    return getattr(session_of(model).views, field)


# ---------------------------------------------------------------------------
# View lookup, column order, Boolean propagation and the failure record.


def _run(proxy, sql, params=None):
    """Run one statement on the raw connection, the user's pending result held first."""
    proxy._hold_user_result()
    if params is None:
        return proxy._con.execute(sql)
    return proxy._con.execute(sql, params)


def _engine_rows(proxy, sql, params=None, after_statement=True):
    """All rows of a call of the engine's views, which read no table: run on a cursor of its own.

    The engine's views are not transactional, so nothing is lost by leaving the
    caller's transaction: an error there (a view that refuses a row, an engine
    that is not loaded) does not abort it, and the user's pending result stays.
    A connection without cursors runs the call itself.
    """
    try:
        cursor = proxy._con.cursor()
    except Exception:
        cursor = None
    if cursor is None:
        if after_statement:
            proxy._hold_user_result()
        run = proxy._con.execute(sql) if params is None else proxy._con.execute(sql, params)
        return run.fetchall()
    try:
        run = cursor.execute(sql) if params is None else cursor.execute(sql, params)
        rows = run.fetchall()
        # A cursor runs in a transaction of its own: one of the library's reads of the database.
        ledger = proxy.__dict__.get("_ledger")
        if ledger is not None:
            ledger.count_selects(1)
        return rows
    finally:
        try:
            cursor.close()
        except Exception:
            pass


def _fivm_views_for(proxy, table_name, function_name, memo_key):
    """The views of `table_name` from the engine's lookup `function_name`, memoised per table."""
    return _views_for(proxy, table_name, function_name, memo_key, True)


def _no_views_created(proxy):
    """No incremental view was ever created on the proxy's database (the engine's count, read
    without a statement): every view list of a table is empty."""
    no_views = getattr(proxy, "no_views_created", None)
    return no_views is not None and no_views()


def _view_memos_current(proxy):
    """Forget the memoised view lists and columns once a view was defined, replaced, given a rule or
    dropped since they were read, on this connection or any other (the engine counts each change;
    the proxy's own definitions forget them as they run)."""
    read = getattr(proxy, "view_definitions_count", None)
    count = read() if read is not None else None
    if count is not None and proxy.__dict__.get("_view_memos_count") != count:
        _invalidate_fivm_view_memo(proxy)
        # Stamped before any lookup, so a change made while the lists are read moves it again.
        proxy.__dict__["_view_memos_count"] = count


def _views_for(proxy, table_name, function_name, memo_key, after_statement):
    # Before the statement runs there is no result of it to keep.
    _view_memos_current(proxy)
    memo = proxy.__dict__.get(memo_key)
    if memo is None:
        memo = {}
        proxy.__dict__[memo_key] = memo
    key = str(table_name).lower()
    hit = memo.get(key)
    if hit is not None:
        return hit
    if _no_views_created(proxy):
        # Nothing to memoise: the first view created makes the next lookup ask the engine.
        return []
    try:
        rows = _engine_rows(proxy, "SELECT " + function_name + "(?)", [table_name], after_statement)
    except Exception:
        return []
    row = rows[0] if rows else None
    views = list(row[0]) if row is not None and row[0] else []
    memo[key] = views
    return views


def _fivm_boolean_views_for(proxy, table_name):
    return _fivm_views_for(proxy, table_name, "vesk_fivm_boolean_views_for_table", "_fivm_views_memo")


def _fivm_all_views_for(proxy, table_name):
    return _fivm_views_for(proxy, table_name, "vesk_fivm_views_for_table", "_fivm_all_views_memo")


def _invalidate_fivm_view_memo(proxy):
    """Forget the memoised incremental-view lists."""
    proxy.__dict__.pop("_fivm_views_memo", None)
    proxy.__dict__.pop("_fivm_all_views_memo", None)
    proxy.__dict__.pop("_fivm_read_columns_memo", None)
    proxy.__dict__.pop("_fivm_view_columns_memo", None)


_ASSIGNED_COLUMN_RE = re.compile(r'^\s*"?([a-zA-Z0-9_-]+)"?\s*=')


def _assigned_columns(text):
    """The lower-cased columns an UPDATE's SET clause assigns, or None when it cannot be read."""
    m = _FIVM_UPDATE_TARGET_RE.match(text)
    if m is None:
        return None
    before, _predicate, _count = statement_text._split_top_level_where(text[m.end():])
    if before is None:
        return None
    cut = next(statement_text._matches_outside_literals(_BARE_FROM_RE, before), None)
    if cut is not None:
        before = before[:cut.start()]
    assigned = set()
    for piece in statement_text._split_top_level_commas(before):
        found = _ASSIGNED_COLUMN_RE.match(piece)
        if found is None:
            return None
        assigned.add(found.group(1).lower())
    return assigned


def _columns_read(proxy, table, after_statement):
    """The lower-cased columns of `table` that any view over it reads, or None when unknown.

    A weighted view of the bridge reads its table's weight column as the payload.
    """
    _view_memos_current(proxy)
    memo = proxy.__dict__.setdefault("_fivm_read_columns_memo", {})
    key = str(table).lower()
    if key in memo:
        return memo[key]
    views = _views_for(proxy, table, "vesk_fivm_views_for_table", "_fivm_all_views_memo", after_statement)
    read = {str(r["weight_col"]).lower()
            for r in (_view_state(proxy, "weighted_meta") or {}).get(key) or ()
            if r["weight_col"] is not None}
    try:
        for view in views:
            read.update(_view_columns(proxy, view, table, after_statement))
    except Exception:
        read = None
    memo[key] = read
    return read


def _view_columns(proxy, view, table, after_statement=True):
    """The lower-cased columns of `table` that the engine's copy for `view` keeps (memoised)."""
    _view_memos_current(proxy)
    memo = proxy.__dict__.setdefault("_fivm_view_columns_memo", {})
    key = (str(view).lower(), str(table).lower())
    if key not in memo:
        row = _engine_rows(proxy, "SELECT vesk_fivm_view_columns(?, ?)", [view, table], after_statement)[0]
        memo[key] = frozenset(str(c).lower() for c in row[0] or ())
    return memo[key]


def _update_reaches_no_view(proxy, text, after_statement=True):
    """True for an UPDATE that assigns only columns no view over its table reads.

    Such a write changes no view (their copies keep only the columns they read),
    so nothing of it is propagated or reported.
    """
    stripped = statement_text._strip_leading_ctes(text).lstrip()
    assigned = _assigned_columns(stripped)
    if not assigned:
        return False
    read = _columns_read(proxy, _FIVM_UPDATE_TARGET_RE.match(stripped).group(2), after_statement)
    return read is not None and not (assigned & read)


class _RawOwner:
    """What the column cache reads a connection from: the raw one, so no lookup re-enters the pipeline."""

    def __init__(self, con):
        self.con = con


def _fivm_table_columns(proxy, table_name):
    """The table's column names in declared order, or None (no model, no such table)."""
    if proxy.__dict__.get("_model") is None:
        return None
    from morvik_duckdb.schema.column_cache import get_columns

    proxy._hold_user_result()
    tally = proxy.__dict__.get("_write_tally")
    if tally is None:
        return get_columns(_RawOwner(proxy._con), table_name)
    # Read after a counted write: the lookup's statements are the write's too, kept apart from
    # those a passed check is carried across (`WriteTally.lookups`).
    lookups = _LookupCount()
    try:
        return get_columns(_RawOwner(CountedConnection(proxy._con, lookups)), table_name)
    finally:
        tally.lookups += lookups.statements
        tally.broken = tally.broken or lookups.broken


class _LookupCount:
    """The statements of a lookup run on a `CountedConnection`, and whether one failed."""

    __slots__ = ("statements", "broken")

    def __init__(self):
        self.statements = 0
        self.broken = False


def _table_views(proxy):
    """The bridge's views kept in their relation's table (view name -> TableView)."""
    return _view_state(proxy, "table_views") or {}


def _propagate_to_table_views(proxy, table_name, op_type, rows, view_names):
    """Carry written rows into the views of `view_names` kept in tables; returns the other views.

    These run on the caller's connection, in its transaction: a rollback takes
    them back with the write, so they never ask for a rederivation after one.
    """
    kept = _table_views(proxy)
    rest = [v for v in view_names if v not in kept]
    if len(rest) == len(view_names) or not rows:
        return rest
    from morvik_duckdb.compiler.fivm_table_views import propagate_to_table_view

    tally = proxy.__dict__.get("_write_tally")
    con = proxy._con if tally is None else CountedConnection(proxy._con, tally)
    for view in view_names:
        if view not in kept:
            continue
        try:
            proxy._hold_user_result()
            propagate_to_table_view(con, kept[view], table_name, op_type, rows,
                                    proxy.__dict__.get("_write_transaction"))
        except Exception as exc:
            if tally is not None:
                tally.broken = True
            proxy._record_fivm_propagation_failure(view, table_name, exc)
            _rederive_bridge_view(proxy, view)
    return rest


# ---------------------------------------------------------------------------
# The statements of one write, counted for the model's checks.

# Statement types a write's maintenance may run and still be counted: reads and row writes.
_COUNTED_TYPES = frozenset({"SELECT", "INSERT", "DELETE", "UPDATE"})


class WriteTally:
    """What one write through the pipeline ran on the connection, for carrying a passed check across it.

    `before`: the database's change count before the write; `ledger` and `reads`: the connection's
    read ledger and the library's reads it counted then (`counted`: its reads and marks); `mark`:
    DuckDB's (transaction, statement) numbers of the write's own statement, read back with its rows
    (None when it wrote no row); `statements`: the library's statements that ran on the connection
    after it, each a read or a row write; `lookups`: the catalog reads after it, each in a
    transaction of its own, which the rules' standing counts and a passed check is not carried
    across. `broken` once anything ran that the count cannot vouch for: a statement that failed,
    one of another type, a view derived again.
    """

    __slots__ = ("before", "ledger", "reads", "counted", "mark", "statements", "lookups", "broken")

    def __init__(self, before, ledger):
        self.before = before
        self.ledger = ledger
        self.reads = ledger.reads
        self.counted = ledger.reads + ledger.marks
        self.mark = None
        self.statements = 0
        self.lookups = 0
        self.broken = False


class CountedConnection:
    """The raw connection for a view's maintenance statements, each counted on a `WriteTally`."""

    def __init__(self, con, tally):
        self._con = con
        self._tally = tally

    def execute(self, statement, *args, **kwargs):
        tally = self._tally
        if isinstance(statement, str):
            kinds = statement_text.statement_types(self._con, statement) or ("",)
        else:
            kinds = (getattr(getattr(statement, "type", None), "name", ""),)
        try:
            result = self._con.execute(statement, *args, **kwargs)
        except BaseException:
            tally.broken = True
            raise
        tally.statements += len(kinds)
        if len(kinds) != 1 or kinds[0] not in _COUNTED_TYPES:
            tally.broken = True
        return result

    def __getattr__(self, name):
        return getattr(self._con, name)


def _fivm_propagate_boolean(proxy, table_name, op_type, values, view_names):
    """Hand one row to each Boolean view of `view_names`; a failure is recorded, never raised."""
    view_names = _propagate_to_table_views(proxy, table_name, op_type, [values], view_names)
    for view in view_names:
        try:
            _engine_rows(proxy, _BOOLEAN_PROPAGATE, [view, table_name, op_type, values])
            proxy.__dict__["_fivm_propagated"] = True
        except Exception as exc:
            proxy._record_fivm_propagation_failure(view, table_name, exc)
            _rederive_bridge_view(proxy, view)


def _rederive_bridge_view(proxy, view):
    """A view the rules' bridge keeps that missed a row is derived again at the next evaluation.

    The engine undid the refused row, so the view lacks a row its table holds:
    copied as it stands it would drop rows from the relation.
    """
    model = proxy.__dict__.get("_model")
    registered = session_of(model).views.registered if model is not None else None
    if registered is not None and view in registered:
        _rederive_views(proxy, [view], "a write reached its table but not the view")


def _record_fivm_propagation_failure(proxy, view_name, table_name, exc):
    """Record one view left out of step with a write on the model, and warn once per kind."""
    detail = type(exc).__name__ + ": " + str(exc)
    try:
        model = proxy.__dict__.get("_model")
        if model is not None:
            failures = session_of(model).views.propagation_failures
            if failures is None:
                failures = []
                session_of(model).views.propagation_failures = failures
            if len(failures) < _MAX_FAILURES:
                failures.append({"view": view_name, "table": table_name, "error": detail})
    except Exception:
        pass
    warned = proxy.__dict__.get("_fivm_warned")
    if warned is None:
        warned = set()
        proxy.__dict__["_fivm_warned"] = warned
    key = (view_name, table_name, type(exc).__name__)
    if key in warned:
        return
    warned.add(key)
    warnings.warn(
        "vesk: F-IVM view " + repr(view_name) + " was not maintained for a write to " + repr(table_name)
        + " and is now out of step with it (" + detail + "). Further failures for this view/table are "
        "recorded in model.fivm_propagation_failures rather than warned again.",
        RuntimeWarning,
        stacklevel=2,
    )


# ---------------------------------------------------------------------------
# The RETURNING path.


def _fivm_returning_target(proxy, query_str):
    """(table, operation, views, schema, alias) of a write whose rows are read back, else None.

    The operation is 1 for INSERT, -1 for DELETE and 0 for UPDATE (old rows out,
    new rows in). Statements with a comment or their own RETURNING, and upserts,
    are left to the text path.
    """
    if not _ANY_WRITE_WORD_RE.search(query_str):
        return None
    _look_up_written_tables(proxy, query_str)
    if statement_text._has_comment_or_returning_outside_literals(query_str):
        return None
    text = statement_text._strip_leading_ctes(query_str)
    m = _FIVM_RETURNING_TARGET_RE.match(text)
    if m is not None:
        if _FIVM_UPSERT_DO_UPDATE_RE.search(text):
            return None
        table = m.group(3)
        return (table, 1 if m.group(1) else -1, _views_before_statement(proxy, table), None, None)
    m = _FIVM_UPDATE_TARGET_RE.match(text)
    if m is None:
        return None
    table = m.group(2)
    views = _views_before_statement(proxy, table)
    if views and _update_reaches_no_view(proxy, text, after_statement=False):
        views = []
    return (table, 0, views, m.group(1), m.group(3) or m.group(4))


def _look_up_written_tables(proxy, query_str):
    """Memoise, before the statement runs, the views of every table it may write.

    The steps after the statement then find them without a statement of
    their own, and the user's result stays the connection's pending one
    unless a view is there to be maintained.
    """
    for m in _FIVM_ANY_WRITE_TARGET_RE.finditer(query_str):
        table = m.group(1) or m.group(2) or m.group(3)
        if table:
            _both_views_for(proxy, table)


# The two lookups of a written table's views, each with its memo: asked together in one statement.
_BOTH_LOOKUPS = (("vesk_fivm_boolean_views_for_table", "_fivm_views_memo"),
                 ("vesk_fivm_views_for_table", "_fivm_all_views_memo"))


def _both_views_for(proxy, table):
    """Memoise both view lists of `table` (Boolean views, all views) before a statement runs.

    Where neither is memoised yet, one statement on one cursor asks the engine for both (each
    lookup is otherwise a cursor and a statement of its own); when that fails, each is asked
    alone, as `_views_for` asks it.
    """
    key = str(table).lower()
    _view_memos_current(proxy)
    memos = [proxy.__dict__.setdefault(memo_key, {}) for _function, memo_key in _BOTH_LOOKUPS]
    if _no_views_created(proxy):
        return
    if all(key not in memo for memo in memos):
        try:
            rows = _engine_rows(proxy, "SELECT " + ", ".join(f + "(?)" for f, _m in _BOTH_LOOKUPS),
                                [table, table], False)
        except Exception:
            rows = None
        if rows:
            for memo, value in zip(memos, rows[0]):
                memo[key] = list(value) if value else []
            return
    for function_name, memo_key in _BOTH_LOOKUPS:
        _views_for(proxy, table, function_name, memo_key, False)


def _views_before_statement(proxy, table):
    """The Boolean views of the table, then the weighted views of the bridge over it."""
    views = _views_for(proxy, table, "vesk_fivm_boolean_views_for_table", "_fivm_views_memo", False)
    weighted = _weighted_records(proxy, table)
    if not weighted:
        return views
    known = {str(v).lower() for v in views}
    return list(views) + [r["fivm_name"] for r in weighted if str(r["fivm_name"]).lower() not in known]


def _weighted_records(proxy, table):
    return (_view_state(proxy, "weighted_meta") or {}).get(str(table).lower()) or []


def _fivm_any_statement_is_intercepted(proxy, parts):
    """Whether a statement of a multi-statement text must run on its own."""
    for part in parts:
        target = proxy._fivm_returning_target(part)
        if target is not None and target[2]:
            return True
    return False


def _fivm_rows_matching_update(proxy, stmt, tbl, args, schema=None, alias=None):
    """The rows an UPDATE is about to change, or None to decline."""
    before, predicate, placeholders = statement_text._split_top_level_where(stmt)
    if before is None:
        return None
    if next(statement_text._matches_outside_literals(_BARE_FROM_RE, before), None) is not None:
        return None
    params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args
    params = list(params)
    ref = quote_identifier(tbl)
    if schema:
        ref = quote_identifier(schema) + "." + ref
    if alias:
        ref += " AS " + quote_identifier(alias)
    sql = "SELECT * FROM " + ref
    query_params = None
    if predicate is not None:
        sql += " WHERE " + predicate
        if params:
            if len(params) < placeholders:
                return None
            query_params = params[placeholders:]
    try:
        if query_params:
            return proxy._con.execute(sql, query_params).fetchall()
        return proxy._con.execute(sql).fetchall()
    except Exception:
        return None


def _fivm_propagate_rows(proxy, tbl, op_type, rows, views):
    """Hand written rows (tuples in table column order) to the views over `tbl`.

    The bridge's weighted views among `views` get each row with its weight;
    the weighted text path then leaves this statement alone.
    """
    proxy.__dict__["_fivm_rows_sent"] = str(tbl).lower()
    if not rows:
        return
    columns = proxy._fivm_table_columns(tbl)
    if columns is None:
        return
    names = {str(v) for v in views}
    weighted = [r for r in _weighted_records(proxy, tbl) if r["fivm_name"] in names]
    taken = {r["fivm_name"] for r in weighted}
    boolean = [v for v in views if v not in taken]
    if boolean:
        boolean = _propagate_to_table_views(
            proxy, tbl, op_type, [row for row in rows if len(row) == len(columns)], boolean)
    tally = proxy.__dict__.get("_write_tally")
    if tally is not None and (boolean or weighted):
        # The engine's own views are fed on other connections, which the tally does not count.
        tally.broken = True
    for row in rows:
        if len(row) != len(columns):
            return
        values = [_text(v) for v in row]
        if boolean:
            proxy._fivm_propagate_boolean(tbl, op_type, values, boolean)
        if weighted:
            proxy._fivm_propagate_weighted(tbl, op_type, values, columns, weighted)


# ---------------------------------------------------------------------------
# The text path.


def _strip_comments(stmt):
    """The statement with every comment outside literals replaced by one blank; None if unreadable."""
    out = []
    i = 0
    n = len(stmt)
    while i < n:
        span = statement_text._skip_literal(stmt, i)
        if span is not None:
            end, terminated = span
            if not terminated:
                return None
            out.append(stmt[i:end])
            i = end
            continue
        two = stmt[i:i + 2]
        if two == "--":
            end = stmt.find("\n", i)
            i = n if end < 0 else end
            out.append(" ")
            continue
        if two == "/*":
            end = stmt.find("*/", i + 2)
            if end < 0:
                return None
            i = end + 2
            out.append(" ")
            continue
        out.append(stmt[i])
        i += 1
    return "".join(out)


def _write_text(proxy, query_str):
    """The statement as the text paths read it: comments out, and only when it is a write; else None.

    Whether it is a write is DuckDB's parser's answer; the text paths then
    read only a statement that starts with its write (after a WITH list).
    """
    if not _ANY_WRITE_WORD_RE.search(query_str):
        return None
    if not statement_text.is_write_text(proxy._con, query_str):
        return None
    text = _strip_comments(query_str)
    if text is None:
        return None
    text = text.strip()
    if not statement_text._WRITE_STATEMENT_RE.match(statement_text._strip_leading_ctes(text).lstrip()):
        return None
    return text


def _first_match(pattern, text):
    return next(statement_text._matches_outside_literals(pattern, text), None)


class _Params:
    """The statement's positional parameters, taken by its `?` markers from the left."""

    def __init__(self, params, start=0):
        self.values = list(params) if params is not None else []
        self.index = start

    def take(self):
        if self.index >= len(self.values):
            raise _Decline()
        value = self.values[self.index]
        self.index += 1
        return value


class _Decline(Exception):
    """The text does not fix the written row."""


def _simple_value(text, params, in_equality=False):
    """The value of one simple value of statement text (a marker takes the next parameter)."""
    t = text.strip()
    if t == "?":
        value = params.take()
        if value is None and in_equality:
            raise _Decline()
        return _text(value)
    if _NULL_RE.fullmatch(t):
        if in_equality:
            raise _Decline()
        return None
    if len(t) >= 2 and t[0] == "'" and t[-1] == "'" and "'" not in t[1:-1].replace("''", ""):
        return statement_text._unquote_sql_literal(t)
    if _NUMBER_RE.fullmatch(t) or _TRUTH_RE.fullmatch(t):
        return t
    raise _Decline()


def _fivm_parse_equalities(proxy, conjuncts, params, start_idx):
    """({column: value}, next parameter index) of a list of `column = value` texts, or None."""
    taken = _Params(params, start_idx)
    found = {}
    try:
        for conjunct in conjuncts:
            m = _FIVM_EQUALITY_PATTERN.match(conjunct)
            if m is None:
                return None
            column = m.group(1).lower()
            if column in found:
                return None
            found[column] = _simple_value(m.group(2), taken, in_equality=True)
    except _Decline:
        return None
    return found, taken.index


def _values_row(proxy, m, params):
    """(table, row in column order, columns) of an INSERT ... VALUES match; raises _Decline."""
    items = statement_text._split_sql_tuple(m.group(3))
    if items is None:
        raise _Decline()
    taken = _Params(params)
    entries = [_simple_value(item, taken) for item in items]
    table = m.group(1)
    columns = proxy._fivm_table_columns(table)
    if columns is None:
        raise _Decline()
    lowered = [c.lower() for c in columns]
    if m.group(2):
        given = [name.strip().strip('"').lower() for name in m.group(2).split(",")]
        if len(given) != len(entries) or set(given) != set(lowered) or len(set(given)) != len(given):
            raise _Decline()
        by_name = dict(zip(given, entries))
        return table, [by_name[c] for c in lowered], columns
    if len(entries) != len(columns):
        raise _Decline()
    return table, entries, columns


def _where_row(proxy, table, where_text, params, start=0):
    """(row, columns) of a WHERE clause that fixes every column; raises _Decline."""
    parsed = proxy._fivm_parse_equalities(_FIVM_AND_SPLIT.split(where_text), params, start)
    if parsed is None:
        raise _Decline()
    columns = proxy._fivm_table_columns(table)
    if columns is None:
        raise _Decline()
    lowered = [c.lower() for c in columns]
    if set(lowered) != set(parsed[0]):
        raise _Decline()
    return [parsed[0][c] for c in lowered], columns


def _update_rows(proxy, m, params):
    """(old row, new row, columns) of an UPDATE match whose WHERE fixes every column; raises _Decline."""
    table = m.group(1)
    parsed = proxy._fivm_parse_equalities(statement_text._split_top_level_commas(m.group(2)), params, 0)
    if parsed is None:
        raise _Decline()
    assigned, next_index = parsed
    old, columns = _where_row(proxy, table, m.group(3), params, next_index)
    lowered = [c.lower() for c in columns]
    if not set(assigned) <= set(lowered):
        raise _Decline()
    new = [assigned[c] if c in assigned else old[i] for i, c in enumerate(lowered)]
    return old, new, columns


def _read_write(proxy, text, params, with_select):
    """The shape of a write read off its text, and the rows it wrote.

    Returns (table, [(op, row), ...], columns, source) or None when nothing
    matches; `source` is the INSERT ... SELECT text to run again (its rows are
    not read here). Raises _Decline when a shape matches but the text does
    not fix the rows.
    """
    m = _first_match(_FIVM_INSERT_PATTERN, text)
    if m is not None:
        if _first_match(_FIVM_UPSERT_DO_UPDATE_RE, text) is not None:
            raise _Decline()
        table, row, columns = _values_row(proxy, m, params)
        return table, [(1, row)], columns, None
    if with_select:
        m = _first_match(_FIVM_INSERT_SELECT_PATTERN, text)
        if m is not None:
            if _first_match(_FIVM_UPSERT_DO_UPDATE_RE, text) is not None:
                raise _Decline()
            return m.group(1), [], None, m
    m = _first_match(_FIVM_DELETE_PATTERN, text)
    if m is not None:
        row, columns = _where_row(proxy, m.group(1), m.group(2), params)
        return m.group(1), [(-1, row)], columns, None
    m = _first_match(_FIVM_UPDATE_PATTERN, text)
    if m is not None:
        old, new, columns = _update_rows(proxy, m, params)
        return m.group(1), [(-1, old), (1, new)], columns, None
    return None


def _written_table(text):
    """The table a write's text names as written (the first outside literals), or None."""
    m = _first_match(_FIVM_ANY_WRITE_TARGET_RE, text)
    if m is None:
        return None
    return m.group(1) or m.group(2) or m.group(3)


def _fivm_intercept(proxy, query_str, params):
    """Propagate to the Boolean views of its table a write read from its text."""
    text = _write_text(proxy, query_str)
    if text is None:
        return
    target = _written_table(text)
    if target is None or not proxy._fivm_boolean_views_for(target) or _update_reaches_no_view(proxy, text):
        return
    try:
        read = _read_write(proxy, text, params, with_select=True)
    except _Decline:
        return
    if read is None:
        return
    table, rows, _columns, select = read
    if select is not None:
        _propagate_insert_select(proxy, select, params)
        return
    views = proxy._fivm_boolean_views_for(table)
    if not views:
        return
    for op_type, row in rows:
        proxy._fivm_propagate_boolean(table, op_type, row, views)


def _propagate_insert_select(proxy, m, params):
    table, column_list, select_sql = m.group(1), m.group(2), m.group(3)
    views = proxy._fivm_boolean_views_for(table)
    if not views:
        return
    columns = proxy._fivm_table_columns(table)
    if columns is None:
        return
    try:
        fetched = _run(proxy, select_sql, list(params) if params else None).fetchall()
    except Exception:
        return
    lowered = [c.lower() for c in columns]
    order = lowered
    if column_list:
        order = [name.strip().strip('"').lower() for name in column_list.split(",")]
        if len(order) != len(lowered) or set(order) != set(lowered):
            return
    for values in fetched:
        by_name = dict(zip(order, values))
        proxy._fivm_propagate_boolean(table, 1, [_text(by_name.get(c)) for c in lowered], views)


# ---------------------------------------------------------------------------
# Weighted views and constant base rules.


def _fivm_weighted_intercept(proxy, query_str, params):
    """Propagate a write to a bridge table into its weighted views, each row with its weight."""
    returned = proxy.__dict__.pop("_fivm_rows_sent", None)
    meta = _view_state(proxy, "weighted_meta")
    if not meta:
        return
    text = _write_text(proxy, query_str)
    if text is None:
        return
    # Which table is written decides whether anything is read at all.
    target = _written_table(text)
    if target is None:
        return
    records = meta.get(target.lower())
    if not records or returned == target.lower() or _update_reaches_no_view(proxy, text):
        return
    try:
        read = _read_write(proxy, text, params, with_select=False)
        if read is None:
            raise _Decline()
    except _Decline:
        for record in records:
            proxy._record_fivm_propagation_failure(
                record["fivm_name"], target, RuntimeError(_UNREAD_WEIGHTED_WRITE_MESSAGE))
        return
    table, rows, columns, _select = read
    for op_type, row in rows:
        proxy._fivm_propagate_weighted(table, op_type, row, columns, records)


def _fivm_propagate_weighted(proxy, table_name, op_type, values, table_cols, views):
    """Send one row to every weighted view record of its table, its weight column as payload.

    A record without a weight column (the concept table, whose rows the rule joins as entities)
    sends its rows with no payload, which the engine reads as the semiring's one.
    """
    lowered = [c.lower() for c in table_cols]
    for record in views:
        payload = None
        if record["weight_col"] is not None:
            weight_col = str(record["weight_col"]).lower()
            if weight_col not in lowered:
                continue
            payload = values[lowered.index(weight_col)]
            if payload is None:
                # A row without a weight derives nothing (as `p.d + NULL` gives the rules no value);
                # the engine would read it as the semiring's one.
                continue
        try:
            _engine_rows(proxy, _WEIGHTED_PROPAGATE, [record["fivm_name"], table_name, op_type, values, payload])
            proxy.__dict__["_fivm_propagated"] = True
        except Exception as exc:
            proxy._record_fivm_propagation_failure(record["fivm_name"], table_name, exc)


def _fivm_base_rule_reseed_intercept(proxy, query_str, params):
    """Seed the constant of each base rule whose literal an inserted concept row carries."""
    meta = _view_state(proxy, "reseed_meta")
    if not meta:
        return
    text = _write_text(proxy, query_str)
    if text is None:
        return
    m = _first_match(_FIVM_INSERT_PATTERN, text)
    if m is None:
        return
    table = m.group(1)
    entries = meta.get(table.lower())
    if not entries:
        return
    items = statement_text._split_sql_tuple(m.group(3))
    if items is None:
        return
    values = [statement_text._unquote_sql_literal(item) for item in items]
    taken = list(params) if params else []
    index = 0
    for i, item in enumerate(items):
        if item.strip() == "?" and index < len(taken):
            values[i] = _text(taken[index])
            index += 1
    if m.group(2):
        names = [name.strip().strip('"').lower() for name in m.group(2).split(",")]
    else:
        columns = proxy._fivm_table_columns(table)
        if columns is None:
            return
        names = [c.lower() for c in columns]
    if len(names) != len(values):
        return
    col_to_val = dict(zip(names, values))
    for record in entries:
        key = str(record["pk_col"]).lower()
        if key not in col_to_val or col_to_val[key] != str(record["filter_literal"]):
            continue
        try:
            _engine_rows(proxy, _SEED_PROPAGATE,
                         [record["fivm_name"], record["fivm_name"], [col_to_val[key]], str(record["payload"])])
            proxy.__dict__["_fivm_propagated"] = True
            # The bridge's next pass finds this key seeded already.
            seeded = _view_state(proxy, "seeded_keys")
            if seeded is not None:
                seeded.setdefault(record["fivm_name"], {})[col_to_val[key]] = str(record["payload"])
        except Exception as exc:
            proxy._record_fivm_propagation_failure(record["fivm_name"], table, exc)


# ---------------------------------------------------------------------------
# Warnings.


def _weighted_view_names(proxy, table):
    records = (_view_state(proxy, "weighted_meta") or {}).get(str(table).lower()) or ()
    return {str(r["fivm_name"]).lower() for r in records}


def _text_path_table(proxy, query_str):
    """The lower-cased table whose written rows the text path reads off this statement, else None."""
    text = _write_text(proxy, query_str.strip())
    if text is None:
        return None
    try:
        read = _read_write(proxy, text, proxy.__dict__.get("_fivm_statement_params") or (), with_select=True)
    except _Decline:
        return None
    return None if read is None else str(read[0]).lower()


def _warn_if_fivm_write_was_not_intercepted(proxy, query_str, intercepted):
    """Record each view of a written table that this write did not reach."""
    if _no_views_created(proxy):
        return  # no view to reach: the text is not read
    if not statement_text.is_write_text(proxy._con, query_str):
        return
    if _update_reaches_no_view(proxy, query_str):
        return
    tables = set()
    # A write named in a comment writes nothing; unreadable text counts as it stands.
    readable = _strip_comments(query_str)
    truncated = _FIVM_TRUNCATE_RE.match(query_str if readable is None else readable)
    if truncated and not intercepted:
        # No row to read, and none needed: the views over an emptied table are derived again from
        # the tables as they stand.
        views = proxy._fivm_all_views_for(truncated.group(1))
        if views:
            _rederive_views(proxy, views, "its table was truncated")
        return
    for m in statement_text._matches_outside_literals(_FIVM_ANY_WRITE_TARGET_RE, query_str if readable is None else readable):
        name = m.group(1) or m.group(2) or m.group(3)
        if name:
            tables.add(name)
    if not tables and not intercepted:
        # A write whose table the text does not name plainly: every view may be behind.
        _rederive_unread_write(proxy, None, _all_view_names(proxy))
        return
    read_by_text = _MISSING
    for table in tables:
        boolean = proxy._fivm_boolean_views_for(table)
        every = proxy._fivm_all_views_for(table)
        if boolean and not intercepted and read_by_text is _MISSING:
            read_by_text = _text_path_table(proxy, query_str)
        if not intercepted and str(table).lower() != read_by_text and boolean:
            _rederive_unread_write(proxy, table, boolean)
        boolean_names = {str(v).lower() for v in boolean}
        # The bridge's weighted views over this table are the weighted path's to maintain.
        maintained = _weighted_view_names(proxy, table)
        for view in every:
            lowered = str(view).lower()
            if lowered not in boolean_names and lowered not in maintained:
                proxy._record_fivm_propagation_failure(view, table, RuntimeError(_NO_PAYLOAD_MESSAGE))


def _rederive_views_of_unread_statement(proxy, query_str, written):
    """Derive again the views over the tables that a statement other than a row write changed.

    COPY ... FROM, CREATE OR REPLACE TABLE, ALTER and the relational API's writes carry no
    rows any road reads: each view over such a table is recorded (warned about once) and derived
    again from its tables as they stand; a statement whose tables cannot be told does so for
    every view.
    """
    if written is not None and not written:
        return  # `written` is what `tables_written` found: no table at all
    if _no_views_created(proxy):
        return  # no view to derive: the text is not parsed
    tables = proxy.tables_written_unread_by(query_str)
    if tables is None or tables:
        _rederive_views_of_tables(proxy, tables)


def _rederive_views_of_tables(proxy, tables):
    """`_rederive_views_of_unread_statement` for the tables a write changed (None: any table)."""
    if tables is None:
        views = _all_view_names(proxy)
        if views:
            _rederive_unread_rows(proxy, None, views)
        return
    for table in sorted(tables):
        views = proxy._fivm_all_views_for(table)
        if views:
            _rederive_unread_rows(proxy, table, views)


def _rederive_unread_rows(proxy, table, views):
    for view in views:
        proxy._record_fivm_propagation_failure(view, table or "", RuntimeError(_UNREAD_STATEMENT_MESSAGE))
    _rederive_views(proxy, views, "a statement whose rows could not be read changed its tables")


def _warn_if_fivm_view_created_over_populated_tables(proxy, query_str):
    """Warn about a view created over tables that already hold rows, naming the seeding calls."""
    if not _FIVM_CREATE_VIEW_RE.search(query_str):
        return
    names = _FIVM_CREATE_VIEW_NAME_RE.findall(query_str)
    if not names:
        return
    created = {n.lower() for n in names}
    listed = _run(proxy, "SELECT table_name FROM information_schema.tables "
                         "WHERE table_schema = current_schema()").fetchall()
    populated = []
    for (table,) in listed:
        if str(table).lower() in created:
            continue
        try:
            row = _engine_rows(proxy, "SELECT vesk_fivm_views_for_table(?)", [table])[0]
        except Exception:
            continue
        if row is None or not row[0]:
            continue
        if not {str(v).lower() for v in row[0]} & created:
            continue
        try:
            count = proxy._con.execute("SELECT count(*) FROM " + quote_identifier(table)).fetchone()[0]
        except Exception:
            continue
        if count:
            populated.append((table, count))
    if not populated:
        return
    views = sorted(created)
    detail = ", ".join(t + " (" + str(c) + " rows)" for t, c in sorted(populated))
    calls = "; ".join(
        "fivm_bulk_load(con, " + repr(views[0]) + ", " + repr(t) + ")" for t in sorted(t for t, _ in populated))
    warnings.warn(
        "vesk: F-IVM view(s) " + repr(views) + " were created over base tables that already hold rows -- "
        + detail + ". F-IVM is incremental, so those rows were never propagated and the view starts EMPTY "
        "rather than matching its own query. Seed it with morvik_duckdb.fivm.fivm_bulk_load, once per base "
        "table: " + calls + " (pass payload_column= for a non-Boolean semiring). This warning is what "
        "distinguishes a view that was never seeded from one that has diverged.",
        RuntimeWarning,
        stacklevel=2,
    )


# ---------------------------------------------------------------------------
# Rollback.


def _fivm_statement_is_rollback(proxy, query_str):
    return _ROLLBACK_STATEMENT_RE.match(query_str) is not None


def _all_view_names(proxy):
    try:
        return _engine_rows(proxy, "SELECT vesk_fivm_view_names()")[0][0] or []
    except Exception:
        return []


def _rederive_unread_write(proxy, table, views):
    """The fallback for a write whose rows no road could read: derive its table's views again.

    Each view is recorded (and warned about once) with the unread-write
    message, then derived again from its tables as they stand after the write.
    """
    for view in views:
        proxy._record_fivm_propagation_failure(view, table or "", RuntimeError(_UNREAD_WRITE_MESSAGE))
    _rederive_views(proxy, views, "a write whose rows could not be read reached its tables")


def _forget_table_views(proxy):
    """Each bridge view kept in its relation's table is registered and filled again at the next
    evaluation; returns the bridge's set of registered views (None without a bridge)."""
    model = proxy.__dict__.get("_model")
    registered = session_of(model).views.registered if model is not None else None
    if registered is not None:
        for view in list(_table_views(proxy)):
            if view in registered:
                registered.discard(view)
                session_of(model).rules.dirty = True
    return registered


def _fivm_rederive_after_rollback(proxy):
    """Derive every view again from the tables as they stand after a rollback.

    The engine keeps what was propagated whatever happens to the transaction.
    A view kept in its relation's table went back with the transaction, but it
    may have been filled inside it: it is filled again at the next evaluation.
    """
    _forget_table_views(proxy)
    if not proxy.__dict__.pop("_fivm_propagated", False):
        return
    proxy._invalidate_fivm_view_memo()
    _rederive_views(proxy, _all_view_names(proxy), "a rollback took back writes that had reached this view")


def fivm_rederive_bridge_views(proxy):
    """Derive every view of the rules' bridge again at the next evaluation, from the tables as they
    stand: writes the proxy did not see (a cursor, the raw connection) never reached them."""
    registered = _forget_table_views(proxy)
    if registered:
        proxy._invalidate_fivm_view_memo()
        _rederive_views(proxy, sorted(registered), "the rules are derived afresh")


def _rederive_views(proxy, names, reason):
    """Empty each view and derive it again from its tables as they stand.

    A view the bridge registered is registered again at the next evaluation
    of the model's rules (seeds and rows included); any other Boolean view
    gets every row of its base tables again. A view of another semiring
    cannot be derived from its tables: it is recorded as out of step.
    """
    model = proxy.__dict__.get("_model")
    registered = session_of(model).views.registered if model is not None else None
    for view in names:
        try:
            boolean = _is_boolean_view(proxy, view)
            if registered is not None and view in registered:
                _engine_rows(proxy, "SELECT vesk_fivm_reset(?)", [view])
                registered.discard(view)
                session_of(model).rules.dirty = True
                continue
            if not boolean:
                proxy._record_fivm_propagation_failure(view, "", RuntimeError(
                    reason + "; a view of a non-Boolean semiring "
                    "cannot be derived again from its tables, so it was left as it was. Re-seed it with "
                    "morvik_duckdb.fivm.fivm_bulk_load(con, view, table, payload_column=...)"))
                continue
            tables = _engine_rows(proxy, "SELECT vesk_fivm_reset(?)", [view])[0][0] or []
            from morvik_duckdb.fivm import fivm_bulk_load

            proxy._hold_user_result()
            for table in tables:
                fivm_bulk_load(proxy._con, view, table)
        except Exception as exc:
            proxy._record_fivm_propagation_failure(view, "", exc)


def _is_boolean_view(proxy, view):
    """Whether the view is Boolean: its payload column is typed BOOLEAN."""
    cursor = proxy._con.cursor()
    try:
        description = cursor.execute("SELECT payload FROM vesk_fivm_view(?) LIMIT 0", [view]).description
    finally:
        cursor.close()
    return bool(description) and str(description[0][1]).upper() == "BOOLEAN"
