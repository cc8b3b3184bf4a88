"""The connection proxy: one locked pipeline for every statement.

``ConnectionProxy`` wraps the model's raw DuckDB connection.  Every statement
sent with ``execute`` settles pending rules, sends pending catalog
registrations, runs, and then keeps the column cache, the incremental-view
memo, the sync epoch and the dirty flags current, and carries writes into the
engine's incremental views (``write_propagation``).  Everything else is handed
through to the raw connection.

All decisions taken from statement text go through the quote-aware scanners
below, which never take the inside of a literal for SQL.
"""

from __future__ import annotations

import logging
import re
import struct
import sys
import threading
import weakref
from typing import Any, Callable, Iterator

import duckdb

from morvik_duckdb.sql import session as _session
from morvik_duckdb.sql.execution import ONE_ROW_FROM, listed_rows, parse_one_statement
from morvik_duckdb.sql.quoting import ReadsNoTable, TakesReport
from morvik_duckdb.sql.refusals import StateError
from morvik_duckdb.proxy import insert_ledger as _insert_ledger
from morvik_duckdb.proxy import relations as _relations
from morvik_duckdb.proxy import write_propagation as _write_propagation
from morvik_duckdb.proxy.statement_text import (  # noqa: F401  (read from here too)
    _DOLLAR_QUOTE_RE, _TRANSACTION_TYPE_NAME, _TYPES_MEMO_SIZE, _TYPES_MEMO_TEXT_LIMIT,
    _WRITE_STATEMENT_RE, _WRITE_TYPE_NAMES, _any_outside_literals, _has_comment_or_returning_outside_literals,
    _matches_outside_literals, _opens_comment, _positions_outside_literals, _scan_outside_literals,
    _skip_literal, _skip_simple_quote, _split_at_top_level, _split_sql_tuple,
    _split_statements, _split_top_level_commas, _split_top_level_where, _strip_leading_ctes,
    _unquote_sql_literal, _word_at, is_write_text, statement_types,
)
from morvik_duckdb.proxy import gated_cursor as _gated_cursor
from morvik_duckdb.proxy.statement_result import ResultSlot, StatementResult
from morvik_duckdb.proxy.caller_scope import entry_call, run_in_caller_scope
from morvik_duckdb.compiler import catalog_sync as _catalog_sync
from morvik_duckdb.query.query_run import notice_uncounted_writes
from morvik_duckdb.schema import catalog_batch as _catalog_batch
from morvik_duckdb.schema import column_cache as _column_cache
from morvik_duckdb.schema.concept_schema import TABLE_PROBE_SQL
from ..sql.model_session import session_of

_log = logging.getLogger(__name__)

__all__ = ["ConnectionProxy"]

_I = re.IGNORECASE

# ---------------------------------------------------------------------------
# Statement patterns
# ---------------------------------------------------------------------------

_INSERT_INTO_RE = r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into"
_EDGE_WRITE_WORD_RE = re.compile(r"\b(?:insert|update)\b", re.IGNORECASE)

# Two-column edge shapes.
_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)\s*values\s*\(\s*(.*?)\s*\)',
    _I,
)
_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*([^\s;]+)\s+where\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*(.*)',
    _I,
)
_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)\s*select\s+("?[a-zA-Z0-9_-]+"?)\s*,\s*("?[a-zA-Z0-9_-]+"?)\s+from\s+(.*)',
    _I,
)
_UPDATE_FROM_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*"?([a-zA-Z0-9_-]+)"?\s+from\s+([a-zA-Z0-9_-]+)\s+where\s+.*?\."?([a-zA-Z0-9_-]+)"?\s*=\s*.*?\."?([a-zA-Z0-9_-]+)"?',
    _I,
)


# Word guards.
_VESK_CLEAR_CATALOG_RE = re.compile(r"\bvesk_(?:clear|register)_catalog\b", _I)

# Incremental-view definition: the calls that change which views a table has
# (reads, propagations and catalog registrations leave the lists alone).
_FIVM_VIEW_REGISTRATION_RE = re.compile(
    r"vesk_create_incremental_view|vesk_add_incremental_view_rule|vesk_drop_incremental_view", _I
)


# DDL and schema context.
_IDENT = r'(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))'

_ALTER_ADD_COLUMN_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?" + _IDENT
    + r"\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?" + _IDENT + r"\s",
    _I,
)
_DDL_TABLE_RE = re.compile(
    r"^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+|global\s+|local\s+)?"
    r"(?:table|view)\s+(?:if\s+(?:not\s+)?exists\s+)?" + _IDENT + r"(?=[\s(;]|$)",
    _I,
)
_SCHEMA_CONTEXT_RE = re.compile(r"^\s*set\s+(schema|search_path)\b", _I)
_COLUMN_SAFE_LEADING_RE = re.compile(
    r"^\s*(select|with|insert|update|delete|pragma|set|reset|explain|describe|show|begin|start"
    r"|commit|checkpoint|install|load|analyze|vacuum)\b",
    _I,
)
_CREATE_TABLE_PLAIN_RE = re.compile(
    r"^\s*create\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+)?table\s+(?:if\s+not\s+exists\s+)?"
    + _IDENT + r"\s*\(",
    _I,
)


# ---------------------------------------------------------------------------
# Quote-aware literal scanning
# ---------------------------------------------------------------------------

# ---------------------------------------------------------------------------
# Writes reported to the engine
# ---------------------------------------------------------------------------
# The engine hands out what it keeps (a built graph) without reading the tables again only while
# no write was reported on their database since it last read them. A statement of the library's
# connections that may have changed rows or tables marks its database (by the engine's number
# for it: in-memory databases have no name of their own); the next statement of any of the
# library's connections to it that is not itself a row write reports the mark first, so a run of
# writes costs one report. Connections the library does not see are declared to the engine
# instead: a cursor handed out, a connection the user gave the model.
_UNREPORTED_DATABASES: set[int] = set()
_UNREPORTED_LOCK = threading.Lock()
# The engine's numbers of the databases some model opened such a road to, for every model on them:
# another model's cursor writes their tables past every proxy as much as one's own does.
_UNCOUNTED_ROAD_DATABASES: set[int] = set()
_REPORT_WRITES_SQL = "SELECT vesk_note_writes()"
# A filter that reports the database's marked writes to the engine and keeps the row.
_REPORTING_FILTER = " WHERE vesk_note_writes()"
# The library's own statements that are one SELECT of engine calls with no FROM or WHERE: a report
# owed before one of them goes into it as its filter, which DuckDB runs before the calls.
_REPORT_FOLDING_STATEMENTS = frozenset({
    "SELECT vesk_register_catalog(?::VARCHAR[], ?::VARCHAR[])",
    "SELECT vesk_replace_datalog_rules(?::VARCHAR[], ?::VARCHAR[])",
    "SELECT vesk_evaluate_datalog_rules(?::VARCHAR[], ?::VARCHAR[])",
    # The evaluations that ask which of the rules' tables are no tables as well
    # (reasoners.rules.datalog_compiler).
    "SELECT vesk_evaluate_datalog_rules(), vesk_tables_not_defined(?::VARCHAR[])",
    "SELECT vesk_evaluate_datalog_rules(?::VARCHAR[], ?::VARCHAR[]), vesk_tables_not_defined(?::VARCHAR[])",
})

_MARK_SQL = "SELECT txid_current(), current_query_id(), vesk_own_read_transactions(), vesk_own_read_statements()"
_MARK_SQL_WITHOUT_ENGINE = "SELECT txid_current(), current_query_id(), 0, 0"
# The connections open on the database on which a statement may run that no proxy of this process
# counts once it finished (a mark's further value, `ConnectionProxy.reporting_mark`), read from the
# one row of `_BESIDE_FROM` in the mark's own FROM: a scalar subquery costs about half a
# millisecond more.
_BESIDE_FROM = " FROM duckdb_connection_count() AS vesk_open"
_BESIDE_SQL = "vesk_connections_beside(CAST(vesk_open.count AS BIGINT))"
_BESIDE_SQL_WITHOUT_ENGINE = "CAST(vesk_open.count AS BIGINT) - 1"
# The engine's statements that may have written for the calling connection, read beside a mark.
_ENGINE_WRITES_SQL = "vesk_own_write_transactions(), vesk_own_write_statements()"
# DuckDB's numbers of a write read back with its rows (no engine function: the write must not fail
# where the engine does).
_RETURNING_MARK = " RETURNING *, current_query_id(), txid_current()"
# Fixed texts a connection keeps parsed (`ConnectionProxy.parsed`).
_PARSED_STATEMENTS_KEPT = 8
_UNTRACKED_WRITER_SQL = "SELECT vesk_note_untracked_writer()"
# Statement types that change neither rows nor tables.
_READ_ONLY_TYPE_NAMES = frozenset({"SELECT", "EXPLAIN"})



# The library's own statements that read DuckDB's catalog functions alone.
_ENGINE_FREE_STATEMENTS = frozenset({TABLE_PROBE_SQL})
# Words by which a CREATE TABLE (...) or an ADD COLUMN could evaluate an expression: a default
# (ADD COLUMN fills the table's rows with it; a new table has none), a check, a generated column,
# a query.
_EXPRESSION_WORD_RE = re.compile(r"\b(?:check|as|generated|select)\b", _I)
_DEFAULT_WORD_RE = re.compile(r"\bdefault\b", _I)


def _calls_no_engine_function(text: str) -> bool:
    """Whether the statement surely calls no function of the engine, so that the report of earlier
    writes can wait for the next statement that may (as it waits across row writes): one of the
    library's reads of DuckDB's catalog, a CREATE TABLE (...) of a new table or an ADD COLUMN
    evaluating no expression. Declaring a model's concepts and properties is a run of such
    statements."""
    if text in _ENGINE_FREE_STATEMENTS or isinstance(text, ReadsNoTable):
        return True
    # A replaced table's views are derived again right after the statement, by the engine.
    if not _writes_no_row(text.lstrip()) or _has_comment_or_returning_outside_literals(text):
        return False
    if ";" in text.rstrip().rstrip(";"):
        return False  # one statement only
    if next(_matches_outside_literals(_EXPRESSION_WORD_RE, text), None) is not None:
        return False
    return _CREATE_TABLE_PLAIN_RE.match(text) is not None or next(
        _matches_outside_literals(_DEFAULT_WORD_RE, text), None) is None


def _is_schema_only_ddl(query_str: str) -> bool:
    """True for the two build shapes that cannot observe the catalog: ADD COLUMN, CREATE TABLE (...)."""
    if _ALTER_ADD_COLUMN_RE.match(query_str):
        return True
    return _CREATE_TABLE_PLAIN_RE.match(query_str) is not None


# ---------------------------------------------------------------------------
# Two-column edge interception helpers
# ---------------------------------------------------------------------------

def _clean_edge_text(text: str) -> str:
    return text.strip().strip("'\"")


def _quote_ident(name: str) -> str:
    return '"' + str(name).replace('"', '""') + '"'


def _quote_text(value: str) -> str:
    return "'" + str(value).replace("'", "''") + "'"



# ---------------------------------------------------------------------------
# Tables a statement writes
# ---------------------------------------------------------------------------
# Every statement that can change a table through the model's connection is a write of that
# table; one whose tables cannot be told (an EXECUTE, a CALL, an ATTACH, a text DuckDB cannot
# parse) is a write of every table, None below.

_NAME = r'(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)'
# A table name, qualified by a schema and a catalog or not: the table is the last part.
_QUALIFIED = r"(" + _NAME + r"(?:\s*\.\s*" + _NAME + r"){0,2})"
_NAME_RE = re.compile(_NAME)
_LEADING_COMMENT_RE = re.compile(r"\s*(?:--[^\n]*(?:\n|$)|/\*.*?\*/)", re.DOTALL)

# Statement type -> patterns matched at the statement's start (after a leading WITH list), each
# naming a written table in group 1; the first that matches decides. A type whose statements write
# no table maps to an empty tuple; a type missing from the table writes every table.
_TARGET_PATTERNS: dict[str, tuple[re.Pattern, ...]] = {
    "INSERT": (re.compile(r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into\s+" + _QUALIFIED, _I),),
    "UPDATE": (re.compile(r"update\s+" + _QUALIFIED, _I),),
    "DELETE": (re.compile(r"delete\s+from\s+" + _QUALIFIED, _I),
               re.compile(r"truncate\s+(?:table\s+)?" + _QUALIFIED, _I)),
    "MERGE_INTO": (re.compile(r"merge\s+into\s+" + _QUALIFIED, _I),),
    "COPY": (re.compile(r"copy\s+" + _QUALIFIED + r"\s*(?:\([^)]*\)\s*)?from\b", _I),),
    "CREATE": (re.compile(
        r"create\s+(?:or\s+replace\s+)?(?:(?:temp|temporary|global|local|persistent)\s+)?"
        r"(?:table|view|materialized\s+view)\s+(?:if\s+not\s+exists\s+)?" + _QUALIFIED, _I),),
    "DROP": (re.compile(r"drop\s+(?:table|view)\s+(?:if\s+exists\s+)?" + _QUALIFIED, _I),),
    "ALTER": (re.compile(r"alter\s+(?:table|view)\s+(?:if\s+exists\s+)?" + _QUALIFIED, _I),),
    "SELECT": (), "EXPLAIN": (), "PRAGMA": (), "SET": (), "VARIABLE_SET": (), "PREPARE": (),
    "TRANSACTION": (), "LOAD": (), "VACUUM": (), "ANALYZE": (), "EXPORT": (), "CREATE_FUNC": (),
}
# Statements of a writing type that change no table: COPY ... TO, CREATE INDEX/SEQUENCE/SCHEMA/...,
# DROP INDEX/SEQUENCE/..., COMMENT ON.
_WRITES_NO_TABLE_RE = {
    "COPY": re.compile(r"copy\s+(?:\(|" + _QUALIFIED + r"\s*(?:\([^)]*\)\s*)?to\b)", _I),
    "CREATE": re.compile(r"create\s+(?:or\s+replace\s+)?(?:(?:temp|temporary|persistent)\s+)?"
                         r"(?:unique\s+index|index|sequence|schema|macro|function|type|secret)\b", _I),
    "DROP": re.compile(r"drop\s+(?:index|sequence|macro|function|type|secret)\b", _I),
    "ALTER": re.compile(r"comment\s+on\b", _I),
}
_RENAMED_TO_RE = re.compile(r"\brename\s+to\s+(" + _NAME + r")", _I)
# Statements of a reading type that may write all the same.
_SELECT_WRITE_WORD_RE = re.compile(r"\b(?:insert|update|delete|merge)\b", _I)
_EXPLAIN_ANALYZE_RE = re.compile(r"explain\s+(?:\(\s*)?analy[sz]e\b\s*\)?", _I)
_IMPORT_PRAGMA_RE = re.compile(r"(?:pragma\s+import_database|import\s+database)\b", _I)
_SCHEMA_SETTING_RE = re.compile(r"(?:(?:set|reset)\s+(?:(?:session|local|global)\s+)?(?:schema|search_path)\b|use\b)", _I)
_READ_CALL_RE = re.compile(r"(?:call\s+(?:pragma_|duckdb_)|(?:call\s+)?(?:force_)?checkpoint\b)", _I)
_REPLACING_RE = re.compile(r"create\s+or\s+replace\b", _I)
_TRANSACTION_WORD_RE = re.compile(r"(begin|start|commit|end|rollback|abort)\b", _I)

_WRITTEN_MEMO: dict[str, frozenset[str] | None] = {}


def _table_part(qualified: str) -> str:
    """The lower-cased table of a possibly qualified, possibly quoted name."""
    last = _NAME_RE.findall(qualified)[-1]
    if last.startswith('"'):
        last = last[1:-1].replace('""', '"')
    return last.lower()


def _statement_body(text: str) -> str:
    """The statement without leading comments and blanks, after a leading WITH list of a write."""
    while True:
        m = _LEADING_COMMENT_RE.match(text)
        if m is None or not m.group(0):
            break
        text = text[m.end():]
    return _strip_leading_ctes(text.lstrip()).lstrip()


def _tables_of_statement(con: Any, kind: str, text: str) -> frozenset[str] | None:
    """The tables one parsed statement of type ``kind`` writes: empty for none, None for any."""
    body = _statement_body(text)
    if kind == "SELECT":
        readable = _write_propagation._strip_comments(body)
        if readable is not None:
            body = readable
        if next(_matches_outside_literals(_SELECT_WRITE_WORD_RE, body), None) is None:
            return frozenset()
        # A writing WITH list: the tables it names plainly, else any.
        found = {(m.group(1) or m.group(2) or m.group(3)).lower()
                 for m in _matches_outside_literals(_write_propagation._FIVM_ANY_WRITE_TARGET_RE, body)
                 if m.group(1) or m.group(2) or m.group(3)}
        return frozenset(found) or None
    if kind == "EXPLAIN":
        m = _EXPLAIN_ANALYZE_RE.match(body)
        return frozenset() if m is None else _tables_written_uncached(con, body[m.end():])
    if kind == "PRAGMA":
        return None if _IMPORT_PRAGMA_RE.match(body) else frozenset()
    if kind == "SET":
        return None if _SCHEMA_SETTING_RE.match(body) else frozenset()
    if kind == "CALL" and _READ_CALL_RE.match(body):
        return frozenset()
    if kind not in _TARGET_PATTERNS:
        return None
    for pattern in _TARGET_PATTERNS[kind]:
        m = pattern.match(body)
        if m is not None:
            tables = {_table_part(m.group(1))}
            if kind == "ALTER":
                renamed = next(_matches_outside_literals(_RENAMED_TO_RE, body), None)
                if renamed is not None:
                    tables.add(_table_part(renamed.group(1)))
            return frozenset(tables)
    none = _WRITES_NO_TABLE_RE.get(kind)
    if not _TARGET_PATTERNS[kind] or (none is not None and none.match(body)):
        return frozenset()
    return None


def _tables_written_uncached(con: Any, text: str, rows_unread: bool = False) -> frozenset[str] | None:
    """`tables_written`; with ``rows_unread``, of the statements whose written rows no road of the
    views reads (`tables_written_unread`). A new table's declaration or an added column changes
    no row of any table."""
    try:
        statements = [(s.type.name, s.query) for s in con.extract_statements(text)]
    except Exception:
        return None
    written: set[str] = set()
    for kind, query in statements:
        if _writes_no_row(_statement_body(query)) or (rows_unread and kind in _ROWS_READ_TYPES):
            continue
        tables = _tables_of_statement(con, kind, query)
        if tables is None:
            return None
        written |= tables
    return frozenset(written)


def tables_written(con: Any, text: str) -> frozenset[str] | None:
    """The lower-cased tables the statements of ``text`` may change; None when any table may change.

    A write names its target (INSERT, UPDATE, DELETE, TRUNCATE, MERGE, COPY ... FROM, CREATE
    OR REPLACE TABLE/VIEW, CREATE TABLE ... AS, DROP and ALTER of a table or view but the
    addition of a column, a WITH list that writes); a
    statement whose tables cannot be told (EXECUTE, CALL, ATTACH, DETACH, a change of the
    default schema, an import, a text the parser cannot read) may change any table. Reads,
    settings and transaction statements change none.
    """
    if text in _WRITTEN_MEMO:
        return _WRITTEN_MEMO[text]
    tables = _tables_written_uncached(con, text)
    if len(text) <= _TYPES_MEMO_TEXT_LIMIT:
        if len(_WRITTEN_MEMO) >= _TYPES_MEMO_SIZE:
            _WRITTEN_MEMO.clear()
        _WRITTEN_MEMO[text] = tables
    return tables


# Statement types whose rows reach the views by a road of their own (row writes), or that leave
# no table to derive the views from (DROP: a table created again under the name starts empty).
_ROWS_READ_TYPES = _WRITE_TYPE_NAMES | {"DROP"}


def _writes_no_row(body: str) -> bool:
    """A new table's declaration or an added column: DDL that leaves every row as it was."""
    return _is_schema_only_ddl(body) and _REPLACING_RE.match(body) is None


def tables_written_unread(con: Any, text: str) -> frozenset[str] | None:
    """The tables of `tables_written` that statements other than row writes change (COPY ... FROM,
    CREATE OR REPLACE TABLE, ALTER, a statement whose tables cannot be told; not DROP): the rows they
    wrote reach the incremental views by no road. A new empty table or an added column writes no
    row. None when any table may have changed."""
    return _tables_written_uncached(con, text, rows_unread=True)


def transaction_words(con: Any, text: str) -> tuple[str, ...]:
    """The leading words, lower-cased, of the transaction statements of ``text`` (begin, commit, ...)."""
    try:
        statements = [s.query for s in con.extract_statements(text) if s.type.name == _TRANSACTION_TYPE_NAME]
    except Exception:
        return ()
    words = []
    for query in statements:
        m = _TRANSACTION_WORD_RE.match(_statement_body(query))
        if m is not None:
            words.append(m.group(1).lower())
    return tuple(words)


def _first_name(args: tuple, kwargs: dict, keyword: str) -> frozenset[str] | None:
    """The lower-cased table a connection method names first (its table or view name), None when
    it names none plainly."""
    name = args[0] if args else kwargs.get(keyword)
    if not isinstance(name, str) or not name.strip():
        return None
    return frozenset({_table_part(name)}) if _NAME_RE.search(name) else None


# Methods of a DuckDB connection that write a table they name without a statement text: the
# table they write, from their arguments.
_NAMED_WRITERS: dict[str, Callable[[tuple, dict], frozenset[str] | None]] = {
    "append": lambda args, kwargs: _first_name(args, kwargs, "table_name"),
}


def _statement_params(args: tuple) -> Any:
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        return args[0]
    return tuple(args)


# ---------------------------------------------------------------------------
# The proxy
# ---------------------------------------------------------------------------

# One statement lock per raw connection, shared by every proxy (and so every
# model) over it: a result belongs to the connection, not to the proxy.
_CONNECTION_LOCKS: "weakref.WeakKeyDictionary[Any, threading.RLock]" = weakref.WeakKeyDictionary()
_CONNECTION_LOCKS_GUARD = threading.Lock()


def _statement_lock_of(con: Any) -> "threading.RLock":
    """The statement lock of the connection under ``con``, created on first use.

    A proxy over another proxy shares that proxy's lock. A connection that can
    be neither hashed nor weakly referenced gets a lock of its own.
    """
    if isinstance(con, ConnectionProxy):
        return con.statement_lock()
    return _kept_for_connection(_CONNECTION_LOCKS, con, threading.RLock)


def _kept_for_connection(registry: Any, con: Any, make: Callable[[], Any]) -> Any:
    """The object `registry` keeps for the connection ``con``, made on first use.

    A connection that can be neither hashed nor weakly referenced gets a new
    object each time.
    """
    with _CONNECTION_LOCKS_GUARD:
        try:
            kept = registry.get(con)
            if kept is None:
                kept = make()
                registry[con] = kept
            return kept
        except TypeError:
            return make()


class ReadLedger:
    """The library's own reads on one connection, for telling its transactions from everyone else's.

    DuckDB numbers every transaction of a database from one counter
    (`txid_current()`) and every statement from another (`current_query_id()`),
    reads and writes alike, whichever connection runs them. Between two marks
    taken in autocommit mode, the numbers used are then exactly those of the
    reads the library ran inside query windows (`window` is open from a mark
    that found autocommit to the end of the outermost query run, `bracket`
    counts the runs in progress) unless someone else ran a statement or
    started a transaction. A read outside a window is not counted: it may run
    inside a transaction someone else began, where it takes no transaction
    number, and counting it could hide that transaction's writes.
    """

    __slots__ = ("reads", "marks", "window", "bracket", "__weakref__")

    def __init__(self) -> None:
        self.reads = 0
        # The library's statements that read the counters themselves (`statement_mark`,
        # `reporting_mark`), each a read in a transaction of its own in autocommit mode. The checks
        # add only their own mark; the rules' settledness spans the checks' marks too.
        self.marks = 0
        self.window = False
        self.bracket = 0

    def count_read(self) -> None:
        if self.window:
            self.reads += 1

    def count_selects(self, count: int) -> None:
        """Count the caller's own SELECT statements run through the library's connection.

        Counted whatever the window: a passed check stands only while the model's change count
        stands, and every BEGIN through the library's connection moves that count, so while a
        check can stand they ran in autocommit mode, each in a transaction of its own. Inside a
        transaction begun another way the BEGIN took a statement number nobody counted, and the
        check runs again all the same.
        """
        self.reads += count


_READ_LEDGERS: "weakref.WeakKeyDictionary[Any, ReadLedger]" = weakref.WeakKeyDictionary()
_RESULT_SLOTS: "weakref.WeakKeyDictionary[Any, ResultSlot]" = weakref.WeakKeyDictionary()


def _result_slot_of(con: Any) -> ResultSlot:
    """The live-result slot of the connection under ``con`` (shared like its statement lock)."""
    if isinstance(con, ConnectionProxy):
        return con.result_slot()
    return _kept_for_connection(_RESULT_SLOTS, con, ResultSlot)


class _ClaimingLock:
    """The statement lock, taken for statements: entering it detaches the connection's live result
    (`ResultSlot.claim`), whose rows another statement is about to replace.

    On a connection the caller gave the model (`keep_pending_result`), the caller may have left a
    result of a statement of their own unread on it, past the proxy: the outermost entry reads
    its rows, and the outermost exit makes them the connection's pending result again, for as
    long as the caller leaves some unread. A pending result is taken for a new one of the
    caller's when its columns are not those the connection's pending result had at the last exit
    (DuckDB tells a result by nothing else without a statement)."""

    __slots__ = ("_lock", "_slot", "_ledger", "_con", "_depth", "_held", "_left", "_given_back")

    def __init__(self, lock: Any, slot: ResultSlot, ledger: "ReadLedger") -> None:
        self._lock = lock
        self._slot = slot
        self._ledger = ledger
        self._con = None
        self._depth = 0
        self._held = None
        self._left = None
        self._given_back = False

    def keep_pending_result(self, con: Any) -> None:
        """Keep the caller's unread result on `con` across the statements run under this lock."""
        self._con = con

    def __enter__(self) -> "_ClaimingLock":
        self._lock.acquire()
        try:
            self._slot.claim()
            self._depth += 1
            if self._depth == 1 and self._con is not None:
                self._hold_pending_result()
        except BaseException:
            self._lock.release()
            raise
        return self

    def __exit__(self, *exc: Any) -> None:
        try:
            self._depth -= 1
            if self._depth == 0 and self._con is not None:
                if self._held is not None:
                    self._give_back_pending_result()
                self._left = self._pending_columns()
        finally:
            self._lock.release()

    def _pending_columns(self) -> Any:
        try:
            return self._con.description
        except Exception:
            return None

    def _hold_pending_result(self) -> None:
        """The rows of a statement past the proxy left unread on the connection, kept when there are
        any. Read as rows: DuckDB's Arrow export of a result runs a statement of its own, which no
        count would cover."""
        con = self._con
        description = self._pending_columns()
        given_back, self._given_back = self._given_back, False
        if description is None or (description == self._left and not given_back) or _is_write_count(description):
            return
        try:
            first = con.fetchone()
            if first is None:
                return
            self._held = (description, [first] + con.fetchall())
        except Exception:
            return

    def _give_back_pending_result(self) -> None:
        """Make the held rows the connection's pending result again, each column cast back to its
        type, in one statement with the rows as its parameters (registering them as a table would
        take transactions of DuckDB's own, which no count would cover)."""
        (description, rows), self._held = self._held, None
        width = len(description)
        names = [_quote_ident(str(column[0])) for column in description]
        values = " FROM (VALUES " + ", ".join(["(" + ", ".join(["?"] * width) + ")"] * len(rows)) + ") AS held(" \
            + ", ".join("c" + str(i) for i in range(width)) + ")"
        typed = ", ".join("CAST(c" + str(i) + " AS " + str(column[1]) + ") AS " + name
                          for i, (column, name) in enumerate(zip(description, names)))
        plain = ", ".join("c" + str(i) + " AS " + name for i, name in enumerate(names))
        params = [value for row in rows for value in row]
        # The last statement's own result keeps its rows, read before the caller's come back.
        self._slot.claim()
        for columns in (typed, plain):
            try:
                self._con.execute("SELECT " + columns + values, params)
            except Exception:
                continue
            # One of the library's reads: a check that stood before it stands after it.
            self._ledger.count_read()
            # The caller's still: what they leave of it unread is kept again at the next entry.
            self._given_back = True
            return


def _is_write_count(description: Any) -> bool:
    """Whether a result's columns are the count DuckDB answers a write with: not kept for the
    caller (kept, a write's count no one reads would be given back before every later statement)."""
    return len(description) == 1 and description[0][0] == "Count" and str(description[0][1]) == "BIGINT"


def _read_ledger_of(con: Any) -> ReadLedger:
    """The read ledger of the connection under ``con`` (shared like its statement lock)."""
    if isinstance(con, ConnectionProxy):
        return con.read_ledger()
    return _kept_for_connection(_READ_LEDGERS, con, ReadLedger)


# The mark slot's four 64-bit integers, in the machine's order.
_MARK_SLOT = struct.Struct("=4q")


def _mark_reader_at(address: int) -> Callable[[], tuple]:
    """The reader of the mark slot at `address` (`ConnectionProxy.statement_mark_reader`).

    The slot is unpacked in one call: a tuple of a ctypes array reads its items one by one, six
    times slower, and a warm query reads its mark twice.
    """
    import ctypes

    slot = (ctypes.c_char * _MARK_SLOT.size).from_address(address)
    unpack = _MARK_SLOT.unpack_from
    return lambda: unpack(slot)


class CompileOutcomeReader:
    """What the engine's last compile of the replacement scan on one thread found, read from the
    engine's slot for that thread (six 64-bit integers: the address of the database's count of
    recorded compiles, the number of the thread's last one, its contradiction flag, and the count,
    length and address of its checked identities' names, each ended by a NUL byte).

    `count()` before a statement, `outcome_since(count)` after it: the statement's own compile
    outcome when the thread's last compile was recorded during it and no compile of any thread or
    connection was recorded after it (the outcome the engine's probes would report); else None,
    and the caller asks the probes.
    """

    __slots__ = ("_slot", "_count")

    def __init__(self, address: int) -> None:
        import ctypes

        self._slot = (ctypes.c_int64 * 6).from_address(address)
        self._count = ctypes.c_int64.from_address(self._slot[0])

    def count(self) -> int:
        return self._count.value

    def outcome_since(self, before: int) -> tuple[bool, frozenset] | None:
        import ctypes

        slot = self._slot
        number = slot[1]
        if number <= before or number != self._count.value:
            return None
        contradiction, names, length, address = slot[2], slot[3], slot[4], slot[5]
        try:
            found = ctypes.string_at(address, length).split(b"\0")[:-1] if length else []
        except Exception:
            # The interpreter refuses the read (an audit hook, as in an isolated child): the
            # caller asks the probes.
            return None
        if len(found) != names or slot[1] != number:
            return None
        return bool(contradiction), frozenset(name.decode("utf-8") for name in found)


def _holds_rules(model: Any) -> bool:
    """Whether the model has rules, pending or registered, that a statement may settle first."""
    if model is None:
        return False
    try:
        rules = session_of(model).rules
    except AttributeError:
        return True
    return bool(rules.pending) or bool(rules.registered)


# A setting that changes no table and no name's meaning: threads and memory (a SET of the schema or
# the search path, or USE, changes which table a name reads).
_PLAIN_SETTING_RE = re.compile(
    r"\s*(SET|RESET)\s+((GLOBAL|SESSION|LOCAL)\s+)?(threads|worker_threads|memory_limit|max_memory)\s*(=|TO|;|$)",
    re.IGNORECASE,
)


# The library's registration of catalog entries, whose engine calls only read the database.
_REGISTRATION_RE = re.compile(r"\s*SELECT vesk_register_[a-z_]+\(")


def _only_writes_rows(con: Any, model: Any, query: Any, args: tuple, kwargs: dict) -> bool:
    """Whether `query` makes, drops and alters no table, so that the model's knowledge of its tables
    stands after it: every statement of its text a SELECT, INSERT, UPDATE or DELETE as DuckDB parses
    it, or the whole text one setting of threads or memory, with no call of the engine in it (the
    engine's calls run statements of their own, except a registration of catalog entries, which
    only reads), and no rule to settle nor incremental view to keep
    before or after it (both run the engine). With rules held, the library's own reads that carry
    the write report (a `TakesReport` without an engine call, such as a rule check's ranges read
    while its rules settle) stand too when they are SELECTs only: a settle before one runs its
    evaluation through this pipeline, which forgets the tables itself."""
    if model is None or not isinstance(query, str):
        return False
    rules_held = _holds_rules(model)
    if rules_held and not (isinstance(query, TakesReport) and "vesk_" not in query.lower()):
        return False
    try:
        views = session_of(model).views
    except AttributeError:
        return False
    if views.enabled and (views.registered or views.table_views or views.weighted_meta):
        return False
    lowered = query.lower()
    if "vesk_" in lowered and not (_REGISTRATION_RE.match(query) and lowered.count("vesk_") == 1):
        return False
    types = statement_types(con, query.strip())
    if rules_held:
        return bool(types) and all(t == "SELECT" for t in types)
    if types == ("SET",):
        return _PLAIN_SETTING_RE.match(query) is not None
    return bool(types) and all(t in ("SELECT", "INSERT", "UPDATE", "DELETE") for t in types)


def _connection_is_closed(con: Any) -> bool:
    """Whether the DuckDB connection `con` was closed, asked without running a statement (a
    closed connection refuses even a look-up of its registered filesystems)."""
    probe = getattr(con, "filesystem_is_registered", None)
    if probe is None:
        return False
    try:
        probe("")
    except duckdb.ConnectionException:
        return True
    except Exception:
        return False
    return False


class ConnectionProxy:
    """The model's connection: every statement passes one locked pipeline."""

    def __init__(self, con: Any, model: Any) -> None:
        self._con = con
        self._model = model
        self._lock = _statement_lock_of(con)
        self._ledger = _read_ledger_of(con)
        self._results = _result_slot_of(con)
        self._claiming = _ClaimingLock(self._lock, self._results, self._ledger)
        self._closed = False

    def mark_closed(self) -> None:
        """From now on every statement through the proxy is refused: its connection was closed."""
        self._closed = True

    def refuse_if_closed(self, call: str | None = None) -> None:
        """Raise `StateError` naming `call` (by default the package's function the user called)
        when the connection is closed: by `Model.close()`, the proxy's `close()`, or the caller's
        own close of a connection the model was given; else nothing."""
        if not self.__dict__.get("_closed"):
            if not _connection_is_closed(self.__dict__.get("_con")):
                return
            self._closed = True
        model = self.__dict__.get("_model")
        name = getattr(model, "name", None)
        call = call or entry_call()
        raise StateError(
            ((call + "(): ") if call else "")
            + "the model " + ("" if name is None else repr(name) + " ")
            + "is closed: its connection was closed (by Model.close(), or by a close of the "
            "connection itself), so it runs no more statements. Make a new Model "
            "(Model(db_path=...) on the same file reads its data again) and declare the concepts on it."
        )

    def read_ledger(self) -> ReadLedger:
        """The ledger of the library's reads on the wrapped connection (`ReadLedger`)."""
        return self._ledger

    def result_slot(self) -> ResultSlot:
        """The wrapped connection's live-result slot (`statement_result`), shared like the lock."""
        return self._results

    def claiming_lock(self) -> _ClaimingLock:
        """The statement lock, held for statements of one caller: entering it detaches the result a
        caller still reads (its rows stay its own), so that the statements that follow may run."""
        self.refuse_if_closed()
        return self._claiming

    def _bound(self, res: Any) -> Any:
        """The result of the statement that just ran on the wrapped connection, tied to it; anything
        else (a wrapped proxy's result, a fake connection's cursor) as it is."""
        if res is not self._con:
            return res
        return self._results.bind(self._con, self._lock, self)

    def statement_mark(self, *more: str, rows: "tuple[tuple[str, ...], str] | None" = None) -> tuple:
        """(transaction number, statement number, engine read transactions, engine read statements),
        then one value per fixed expression of ``more`` read in the same statement, then with
        ``rows`` the rows it lists (`listed_rows` of sql.execution).

        DuckDB numbers the transactions of a database from one counter
        (`txid_current()`) and its statements from another (`current_query_id()`),
        whichever connection runs them: every statement takes a statement
        number, BEGIN and COMMIT included, and every transaction a transaction
        number; a statement inside an explicit transaction takes that
        transaction's number. The engine's reads are the transactions and
        statements its own connections ran so far for this connection's
        statements, changing nothing (0 without the engine).
        """
        sql = _MARK_SQL if self.__dict__.get("_engine_database") is not None else _MARK_SQL_WITHOUT_ENGINE
        sql += "".join(", " + expression for expression in more)
        if rows is not None:
            sql += "".join(", " + column for column in rows[0]) + ONE_ROW_FROM + rows[1]
        with self._claiming:
            result = self._con.execute(self.parsed(sql)).fetchall()
            # Counted once it ran: a statement that failed may have taken no number.
            self._ledger.marks += 1
        return listed_rows(result, 4 + len(more)) if rows is not None else tuple(result[0])

    def rules_mark(self) -> tuple | None:
        """(the mark the model's derived relations stand on, the connections open beside), or None
        without the engine. The mark is `statement_mark`'s four values with the engine's statements
        that may have written for this connection (a Datalog evaluation's) added to its reads; the
        count is that of `reporting_mark`'s: where it is not 0, a statement may be running that
        took its numbers before the mark and commits after an evaluation read the tables."""
        if self.__dict__.get("_engine_database") is None:
            return None
        sql = _MARK_SQL + ", " + _ENGINE_WRITES_SQL + ", " + _BESIDE_SQL + _BESIDE_FROM
        with self._claiming:
            row = tuple(self._con.execute(self.parsed(sql)).fetchall()[0])
            # One of the library's reads, for the checks as for the rules: a check that passed
            # before it still stands after it.
            self._ledger.count_selects(1)
        return (row[0], row[1], row[2] + row[4], row[3] + row[5]), row[6]

    def statement_mark_reader(self) -> Any:
        """A function giving the mark that the connection's last statement with the filter
        `NOTED_MARK_LIMIT` (sql.execution) read (the four values of `statement_mark`), without a statement; None
        without the engine or where its memory cannot be read from here (no ctypes).

        The engine keeps the mark in a slot of the connection, at one address while the
        database is open; the address is asked once per connection (one of the library's reads).
        """
        own = self.__dict__
        if "_mark_reader" in own:
            return own["_mark_reader"]
        reader = own["_mark_reader"] = self._slot_reader("vesk_statement_mark_address()", _mark_reader_at)
        return reader

    def compile_outcome_reader(self) -> "CompileOutcomeReader | None":
        """The reader of what the engine's compiles of the replacement scan on the calling thread
        find (`CompileOutcomeReader`), without a statement; None without the engine or where its
        memory cannot be read from here (no ctypes).

        The engine keeps the outcome in a slot of the binding thread, which is the thread that runs
        the statement; the slot's address is asked once per connection and thread (one of the
        library's reads).
        """
        own = self.__dict__
        readers = own.get("_outcome_readers")
        if readers is None:
            readers = own["_outcome_readers"] = {}
        thread = threading.get_ident()
        if thread in readers:
            return readers[thread]
        reader = readers[thread] = self._slot_reader("vesk_compile_outcome_address()", CompileOutcomeReader)
        return reader

    def _slot_reader(self, address_call: str, reader_at: Callable[[int], Any]) -> Any:
        """`reader_at` of the address of an engine slot that `address_call` gives (one of the
        library's reads), or None without the engine or where its memory cannot be read from here."""
        if self.__dict__.get("_engine_database") is None or sys.platform == "emscripten":
            return None
        try:
            with self._claiming:
                address = self._con.execute("SELECT " + address_call).fetchall()[0][0]
                self._ledger.count_read()
            return reader_at(address)
        except Exception:
            return None

    def reporting_mark(self, *more: str, rows: "tuple[tuple[str, ...], str] | None" = None) -> tuple:
        """`statement_mark` in a statement that also reports a possible write to the engine (its
        kept results then check their tables, as after `_mark_unreported`) and reads the fixed
        expressions ``more``: the mark's four values, how many connections are open on the
        database besides this one, the engine's own, and those a model of this process opened and
        handed to no one (every statement there passes a proxy, which counts it once it
        finished), then one value per expression, then with ``rows`` the rows it lists
        (`listed_rows` of sql.execution). On any other connection (a cursor, a second connection, one the user
        gave a model) a statement may be running that took its numbers before the mark and
        commits after it without taking another.
        """
        number = self.__dict__.get("_engine_database")
        if number is not None:
            sql = _MARK_SQL + ", vesk_note_writes(), " + _BESIDE_SQL
        else:
            sql = _MARK_SQL_WITHOUT_ENGINE + ", NULL, " + _BESIDE_SQL_WITHOUT_ENGINE
        sql += "".join(", " + expression for expression in more)
        if rows is not None:
            sql += "".join(", " + column for column in rows[0]) + _BESIDE_FROM + rows[1]
        else:
            sql += _BESIDE_FROM
        with self._claiming:
            # Writes marked unreported are reported by this statement.
            with _UNREPORTED_LOCK:
                unreported = number in _UNREPORTED_DATABASES
                _UNREPORTED_DATABASES.discard(number)
            try:
                result = self._con.execute(self.parsed(sql)).fetchall()
            except Exception:
                if unreported:
                    with _UNREPORTED_LOCK:
                        _UNREPORTED_DATABASES.add(number)
                raise
            self._ledger.marks += 1
        if rows is None:
            row = tuple(result[0])
            return row[:4] + row[5:]
        listed = listed_rows(result, 6 + len(more))
        return listed[:4] + listed[5:]

    def parsed(self, text: str) -> Any:
        """The one statement of ``text`` as DuckDB parsed it, kept per text, for running again
        without parsing it again; ``text`` itself where it is not one statement or cannot be parsed.

        At most a few texts are kept (the library's fixed statements); callers with many texts
        keep their own (`parse_one_statement`).
        """
        kept = self.__dict__.setdefault("_parsed_statements", {})
        statement = kept.get(text)
        if statement is None:
            statement = parse_one_statement(self._con, text)
            if len(kept) < _PARSED_STATEMENTS_KEPT:
                kept[text] = statement
        return statement

    def statement_lock(self) -> "threading.RLock":
        """The connection's reentrant statement lock; hold it across an execute and its fetch.

        Every proxy over the same raw connection hands out the same lock.
        """
        return self._lock

    _SQL_PASSTHROUGHS = frozenset(
        {"begin", "commit", "cursor", "execute_many", "executemany",
         "from_query", "query", "rollback", "sql"}
    )
    _WRITE_CAPABLE_PASSTHROUGHS = frozenset(
        {"execute_many", "executemany", "from_query", "query", "sql"}
    )

    def close(self) -> None:
        """Release the engine's own connections, then close the wrapped connection.

        Without the release the engine's connections keep the database open, and
        re-opening the same file in this process would wait on the old instance.
        """
        from morvik_duckdb.sql.connections import close_managed_connection

        with self._claiming:
            close_managed_connection(self._con)
            self.mark_closed()

    # -- attribute passthrough ---------------------------------------------

    def __getattr__(self, name: str) -> Any:
        # Only reached for names the proxy does not hold itself.  Fields read
        # before construction finished must not recurse into the passthrough.
        if name in ("_con", "_model", "_lock", "_ledger", "_results", "_claiming", "_closed"):
            raise AttributeError(name)
        self.refuse_if_closed("ConnectionProxy." + name)
        if name in ConnectionProxy._RESULT_READS:
            return self._read_of_last_result(name)
        # Any other method of the connection may make a table or a view (`register`, a relation's
        # `create_view`, a cursor's statements): the model no longer knows its database's tables.
        self.forget_known_tables()
        if name in ConnectionProxy._SQL_PASSTHROUGHS:
            try:
                self._flush_pending_registrations()
            except Exception:
                pass
        attr = getattr(self._con, name)
        if name in ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS and callable(attr):
            return self._wrap_write_capable(name, attr)
        if name == "rollback" and callable(attr):
            return self._wrap_rollback(attr)
        if name in ("commit", "begin") and callable(attr):
            return self._wrap_commit(attr, name)
        if name == "cursor" and callable(attr):
            return self._wrap_cursor(attr)
        if not callable(attr):
            return attr
        if name not in ConnectionProxy._READ_ONLY_PASSTHROUGHS:
            return self._counting_changes(attr)
        return self._locked(attr)

    # The reads of a statement's result: called on the proxy after `execute`, they read the result
    # of the calling thread's last statement.
    _RESULT_READS = frozenset(
        {"description", "df", "fetch_df", "fetch_df_chunk", "fetchall", "fetchdf", "fetchmany",
         "fetchnumpy", "fetchone", "to_arrow_reader", "to_arrow_table", "torch", "tf"}
    )

    def _read_of_last_result(self, name: str) -> Any:
        """``name`` of the result of the calling thread's last statement through this connection,
        while its holder keeps it; else of the connection's pending result, under the lock."""
        last = self._results.last_of_thread()
        if last is not None:
            return getattr(last, name)
        if name == "description":
            with self._lock:
                return self._con.description
        return self._locked(getattr(self._con, name))

    def _locked(self, attr: Any) -> Any:
        """A call of the wrapped connection, under the statement lock: DuckDB refuses a call on a
        connection that another thread is using."""
        lock = self._lock

        def locked(*args: Any, **kwargs: Any) -> Any:
            with lock:
                return attr(*args, **kwargs)

        locked.__name__ = getattr(attr, "__name__", "locked")
        return locked

    # Methods of the wrapped connection that change neither data nor schema;
    # every other method called through the proxy (``append``, ``register``,
    # ``begin``, ...) counts as a possible change of the database.
    _READ_ONLY_PASSTHROUGHS = frozenset(
        {"description", "df", "extract_statements", "fetch_arrow_table", "fetch_df",
         "fetch_df_chunk", "fetch_record_batch", "fetchall", "fetchdf", "fetchmany",
         "fetchnumpy", "fetchone", "arrow", "pl", "torch", "tf", "rowcount", "get_table_names"}
    )

    def _counting_changes(self, attr: Any) -> Any:
        name = getattr(attr, "__name__", "counted")
        written = _NAMED_WRITERS.get(name)

        def counted(*args: Any, **kwargs: Any) -> Any:
            with self._claiming:
                if written is None:
                    try:
                        return _relations.adopt(self._bound(attr(*args, **kwargs)), self)
                    finally:
                        self._note_write()
                result = attr(*args, **kwargs)
                # A write by a method of the connection (`append`, `register`, ...): no road reads its rows.
                self._after_unread_write(written(args, kwargs))
                return _relations.adopt(self._bound(result), self)

        counted.__name__ = name
        return counted

    def raw_connection(self) -> Any:
        """The DuckDB connection under the proxy (its statements pass no pipeline)."""
        self.forget_known_tables()
        return self._con

    def forget_known_tables(self, statement_pending: bool = False) -> None:
        """From now on the model's declarations probe the database for their tables: something
        other than their own statements ran, or may run, on this connection (`known_tables` of
        the model's schema state), and the engine checks every foreign key queued on them.
        `statement_pending`: the statement about to run through `execute`, which sends the queued
        registrations before it runs and drops what is known of the keys after that."""
        model = self.__dict__.get("_model")
        if model is None:
            return
        try:
            session_of(model).schema.known_tables = None
            if not statement_pending:
                _catalog_batch.forget_known_keys(model)
        except AttributeError:
            pass

    def execute_declaration(self, query: Any) -> Any:
        """``execute`` of a declaration's own statement (a concept's CREATE TABLE, a member's
        ALTER TABLE ... ADD COLUMN), which leaves the model's knowledge of its tables standing
        where no rule could run beside it; the declaration records what the statement made."""
        with self._lock:
            self.__dict__["_declaration_statement"] = True
            return self.execute(query)

    def tables_written_by(self, text: str) -> frozenset[str] | None:
        """`tables_written` for a statement text on this connection."""
        return tables_written(self._con, text)

    def tables_written_unread_by(self, text: str) -> frozenset[str] | None:
        """`tables_written_unread` for a statement text on this connection."""
        return tables_written_unread(self._con, text)

    def after_relation_write(self, tables: frozenset[str] | None) -> None:
        """The pipeline's bookkeeping after a write a relation ran itself (`relations.PipelineRelation`)."""
        self._after_unread_write(tables)

    def _note_change(self) -> None:
        """Count a finished statement or call that may have changed the database."""
        model = self.__dict__.get("_model")
        if model is not None:
            try:
                _session.note_database_change(model)
            except Exception:
                pass

    def _note_write(self) -> None:
        """A finished call that may have written: counted for the model's checks
        (`_note_change`) and marked for the engine's kept results (`_mark_unreported`)."""
        self._note_change()
        self._mark_unreported()

    def _wrap_cursor(self, attr: Any) -> Any:
        def cursor(*args: Any, **kwargs: Any) -> Any:
            # The cursor's statements bypass the pipeline: the engine must check its tables itself.
            # They pass the read gate all the same.
            self.declare_untracked_writer()
            self._note_change()
            with self._lock:
                return _gated_cursor.gate(attr(*args, **kwargs), self)

        return cursor

    def own_cursor(self) -> Any:
        """A cursor for the library's own statements. No user holds it, so unlike one handed out
        (`cursor`) it opens no road past the proxy and declares no uncounted writer."""
        self.forget_known_tables()
        return self._con.cursor()

    def declare_untracked_writer(self) -> None:
        """Tell the engine, and every model on this database, that a connection the library does
        not see may write it."""
        own = self.__dict__
        own["_uncounted_writer"] = True
        if own.get("_engine_database") is None or own.get("_untracked_writer_declared"):
            return
        with _UNREPORTED_LOCK:
            _UNCOUNTED_ROAD_DATABASES.add(own["_engine_database"])
        with self._claiming:
            try:
                self._con.execute(_UNTRACKED_WRITER_SQL).fetchall()
                own["_untracked_writer_declared"] = True
            except Exception:
                pass

    def keep_callers_pending_result(self) -> None:
        """The connection is the caller's (given to the model): a result the caller left unread on
        it keeps its rows across the model's statements (`_ClaimingLock`)."""
        self._claiming.keep_pending_result(self._con)

    def may_write_uncounted(self) -> bool:
        """Whether something this proxy does not see may write the database: a cursor handed out,
        or a connection the user gave the model (and may write through directly), by this model
        or by another on the same database."""
        own = self.__dict__
        return bool(own.get("_uncounted_writer")) or own.get("_engine_database") in _UNCOUNTED_ROAD_DATABASES

    def set_engine_database(self, number: int, mark_address: int | None = None,
                            outcome_address: int | None = None, views_address: int | None = None) -> None:
        """The engine's number for the connection's database, which write reports are keyed by;
        with the addresses of the connection's mark slot, of the calling thread's compile outcome
        slot and of the database's count of changes to its incremental views' definitions when they
        were read with it (`statement_mark_reader`, `compile_outcome_reader`, `no_views_created`)."""
        own = self.__dict__
        own["_engine_database"] = number
        if sys.platform == "emscripten":
            return
        if mark_address is not None:
            own["_mark_reader"] = _mark_reader_at(mark_address)
        if outcome_address is not None:
            own.setdefault("_outcome_readers", {})[threading.get_ident()] = CompileOutcomeReader(outcome_address)
        if views_address is not None:
            import ctypes

            own["_views_created"] = ctypes.c_uint64.from_address(views_address)

    def no_views_created(self) -> bool:
        """True when no incremental view was ever created on the database, read from the engine's
        count without a statement: a written table then has no view to look up. False where the
        count is not known here (no engine, or its memory not readable)."""
        return self.view_definitions_count() == 0

    def view_definitions_count(self) -> int | None:
        """The engine's count of changes to the database's view definitions (a view created,
        replaced, given a rule or dropped, on any connection), read without a statement; None where
        it is not known here."""
        count = self.__dict__.get("_views_created")
        return None if count is None else count.value

    def _mark_unreported(self, text: str | None = None) -> None:
        """Mark the database written, unless `text` is known to change neither rows nor tables."""
        number = self.__dict__.get("_engine_database")
        if number is None:
            return
        if text is not None:
            types = statement_types(self._con, text)
            if types and all(t in _READ_ONLY_TYPE_NAMES for t in types):
                return
        with _UNREPORTED_LOCK:
            _UNREPORTED_DATABASES.add(number)

    def _report_writes(self, text: str | None = None, fold: bool = False) -> str | None:
        """Report the database's marked writes to the engine before a statement that may read them.

        A row write or a transaction statement is let through unreported: it
        marks the database again. With `fold`, a statement of
        `_REPORT_FOLDING_STATEMENTS` (or a `TakesReport`) takes the report as its filter instead of
        a statement of its own, unless queued registrations go first (they are
        to follow the report): the text to run is returned (None otherwise),
        and the caller marks the database again when it fails.
        """
        number = self.__dict__.get("_engine_database")
        if number is None or number not in _UNREPORTED_DATABASES:
            return None
        if (fold and (text in _REPORT_FOLDING_STATEMENTS or isinstance(text, TakesReport))
                and not self._registrations_pending()):
            with _UNREPORTED_LOCK:
                _UNREPORTED_DATABASES.discard(number)
            return text + _REPORTING_FILTER
        if text:
            if _calls_no_engine_function(text):
                return None
            types = statement_types(self._con, text)
            if types and all(t in _WRITE_TYPE_NAMES or t == _TRANSACTION_TYPE_NAME for t in types):
                return None
        with _UNREPORTED_LOCK:
            _UNREPORTED_DATABASES.discard(number)
        try:
            self._con.execute(_REPORT_WRITES_SQL).fetchall()
        except Exception:
            with _UNREPORTED_LOCK:
                _UNREPORTED_DATABASES.add(number)
        else:
            # The library's own statement: it takes a transaction number and changes no data.
            self._ledger.count_read()
        return None

    def _wrap_commit(self, attr: Any, name: str) -> Any:
        """``commit`` or ``begin`` of the raw connection, followed by the pipeline's bookkeeping of
        the transaction statement."""
        def commit(*args: Any, **kwargs: Any) -> Any:
            with self._claiming:
                try:
                    result = attr(*args, **kwargs)
                finally:
                    self._note_write()
                model = self.__dict__.get("_model")
                if model is not None:
                    self._mark_transaction_end(model, (name,))
                return result

        commit.__name__ = name
        return commit

    def _wrap_write_capable(self, name: str, attr: Any) -> Any:
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            with self._claiming:
                return self._bound(self._wrapped_locked(name, attr, *args, **kwargs))

        wrapper.__name__ = name
        return wrapper

    def _wrapped_locked(self, name: str, attr: Any, *args: Any, **kwargs: Any) -> Any:
        stmt = args[0] if args and isinstance(args[0], str) else ""
        self.read_gate(stmt or None)
        self._report_writes(stmt)
        is_write = bool(stmt) and is_write_text(self._con, stmt)
        if is_write:
            try:
                target = self._fivm_returning_target(stmt)
            except Exception:
                target = None
            if target is not None and target[2]:
                # The written rows are read back, as for ``execute``: one statement per parameter set.
                if name in ("executemany", "execute_many") and len(args) >= 2:
                    last = None
                    for param_set in args[1]:
                        last = self.execute(stmt, param_set)
                    return last
                if name in ("sql", "query") and len(args) == 1 and set(kwargs) <= {"params"}:
                    params = kwargs.get("params")
                    return self._relation_of_write(stmt, () if params is None else (params,))
        try:
            result = _relations.adopt(attr(*args, **kwargs), self)
        finally:
            self._note_change()
        if stmt:
            self._mark_unreported(stmt)
            try:
                self._track_column_schema(stmt)
            except Exception:
                pass
            try:
                if _FIVM_VIEW_REGISTRATION_RE.search(stmt):
                    self._invalidate_fivm_view_memo()
            except Exception:
                pass
        written = tables_written(self._con, stmt) if stmt else frozenset()
        if is_write:
            if name in ("executemany", "execute_many") and len(args) >= 2:
                # One parameter set per written row: the text path reads each
                # set on its own, never the whole sequence as one row.
                try:
                    param_sets = list(args[1])
                except Exception:
                    param_sets = []
                for param_set in param_sets:
                    self._after_external_write(stmt, (stmt, param_set), written)
            else:
                self._after_external_write(stmt, args, written)
        elif written is None or written:
            self._after_unread_write(written, stmt)
        if stmt:
            self._after_transaction_statements(stmt)
        return result

    def _relation_of_write(self, stmt: str, params: tuple) -> Any:
        """Run a write given to ``sql``/``query`` through the pipeline; its row count as a relation.

        DuckDB answers such a write with a relation of its count; the pipeline
        reads the written rows back for the views over the table.
        """
        count = self.execute(stmt, *params).fetchall()
        value = count[0][0] if count and count[0] and isinstance(count[0][0], int) else 0
        return _relations.adopt(self._con.sql("SELECT CAST(" + str(int(value)) + ' AS BIGINT) AS "Count"'), self)

    def _wrap_rollback(self, attr: Any) -> Any:
        def rollback(*args: Any, **kwargs: Any) -> Any:
            with self._claiming:
                try:
                    result = attr(*args, **kwargs)
                finally:
                    self._note_write()
                model = self.__dict__.get("_model")
                if model is not None:
                    self._mark_transaction_end(model, ("rollback",))
                try:
                    self._invalidate_column_cache()
                    self._invalidate_fivm_view_memo()
                except Exception:
                    pass
                try:
                    self._fivm_rederive_after_rollback()
                except Exception:
                    pass
                finally:
                    self._restore_user_result()
                return result

        return rollback

    def _after_external_write(self, stmt: str, args: tuple, tables: frozenset[str] | None = None) -> None:
        """Dirty marking and text-path propagation for a row write of ``tables`` (None: of any
        table) that bypassed ``execute``."""
        model = self.__dict__.get("_model")
        if model is not None:
            try:
                self._mark_write(model, tables)
            except Exception:
                pass
        params: Any = ()
        if len(args) >= 2 and isinstance(args[1], (list, tuple)):
            params = args[1]
        try:
            for hook in (self._fivm_intercept, self._fivm_weighted_intercept,
                         self._fivm_base_rule_reseed_intercept):
                try:
                    hook(stmt.strip(), params)
                except Exception:
                    pass
            try:
                # A write the text path could not read: its views are derived again, as for ``execute``.
                self.__dict__["_fivm_statement_params"] = params
                self._warn_if_fivm_write_was_not_intercepted(stmt, False)
            except Exception:
                pass
            finally:
                self.__dict__.pop("_fivm_statement_params", None)
        finally:
            self._restore_user_result()

    def _after_unread_write(self, tables: frozenset[str] | None, stmt: str | None = None) -> None:
        """Bookkeeping after a write the pipeline did not run and whose rows no road reads (a
        statement other than a row write given to ``sql``, a relation's write): the rules that read
        ``tables`` (None: any table) evaluate again and the views over them are derived again."""
        model = self.__dict__.get("_model")
        with self._lock:
            self._note_change()
            self._mark_unreported()
            if model is not None:
                try:
                    self._mark_write(model, tables)
                except Exception:
                    pass
            try:
                if stmt is not None:
                    self._rederive_views_of_unread_statement(stmt, tables)
                else:
                    self._rederive_views_of_tables(tables)
            except Exception:
                pass
            finally:
                self._restore_user_result()

    def _after_transaction_statements(self, stmt: str) -> None:
        """`_mark_transaction_end` for the transaction statements of a text the pipeline did not run."""
        model = self.__dict__.get("_model")
        if model is None:
            return
        types = statement_types(self._con, stmt)
        if types and _TRANSACTION_TYPE_NAME in types:
            try:
                self._mark_transaction_end(model, transaction_words(self._con, stmt))
            except Exception:
                pass

    @staticmethod
    def _mark_write(model: Any, tables: frozenset[str] | None = None, inserted: bool = False) -> None:
        """A finished write of ``tables`` (None: of any table) through the model's connection;
        ``inserted``: a plain INSERT, which only added rows (`insert_ledger`).

        Only a write of a table the model's rules read leaves them to evaluate again; every write
        is counted for the other models on the database. A write of a rules' input inside a
        transaction is remembered until its end: an evaluation inside the transaction reads the
        committed tables, so the COMMIT leaves the rules to evaluate again.
        """
        relevant = session_of(model).rules.hooks.may_read(model, tables)
        if relevant:
            session_of(model).rules.data_dirty = True
        if not _writing_derived_rows(model):
            if relevant:
                in_transaction = bool(session_of(model).rules.transaction_begun)
                kept = _insert_ledger.ledger_after_write(model, tables, inserted, in_transaction)
                session_of(model).rules.dirty = True
                _insert_ledger.restore(model, kept)
                if in_transaction:
                    session_of(model).rules.input_written_in_transaction = True
            _note_database_write(model)

    @staticmethod
    def _mark_transaction_end(model: Any, words: tuple[str, ...]) -> None:
        """Transaction statements that ran (`transaction_words`): a COMMIT of writes of the rules'
        inputs, and any ROLLBACK, leave the rules to evaluate again (rows they derived inside the
        transaction may have gone back with it)."""
        if _writing_derived_rows(model):
            return
        rules = session_of(model).rules
        for word in words:
            written, rules.input_written_in_transaction = rules.input_written_in_transaction, False
            rules.transaction_begun = word in ("begin", "start")
            kept = _insert_ledger.ledger_at_commit(model) if word in ("commit", "end") else None
            if (word in ("commit", "end") and written) or word in ("rollback", "abort"):
                if session_of(model).rules.registered:
                    session_of(model).rules.dirty = True
            if kept is not None and written:
                _insert_ledger.restore(model, kept)
            else:
                # A transaction begins, or ends without writes of the rules' inputs to carry over.
                _insert_ledger.restore(model, (session_of(model).rules.inserts, frozenset()))
        if words and words[-1] not in ("begin", "start"):
            # Rows written inside a transaction become visible to other models at its end.
            _note_database_write(model)

    # -- the statement pipeline --------------------------------------------

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        """Run one statement through the pipeline; returns its result (`StatementResult`), whose
        fetches read this statement's rows whatever runs on the connection after it."""
        self.refuse_if_closed()
        with self._claiming:
            return self._bound(self._execute_locked(query, args, kwargs))

    def _execute_locked(self, query: Any, args: tuple, kwargs: dict) -> Any:
        """`execute` holding the statement lock, the live result detached; the raw result."""
        own = self.__dict__
        catalog_neutral = bool(own.pop("_suppress_registration_flush", False))
        model = own.get("_model")
        # Only a declaration's own statement, with no rule to settle before it (an evaluation may
        # make tables), leaves the model's knowledge of its tables standing.
        if not own.pop("_declaration_statement", False):
            if model is not None and session_of(model).schema.known_tables is None:
                pass  # nothing known to keep: the statement's text need not be read
            elif not _only_writes_rows(self._con, model, query, args, kwargs):
                # This statement has not run yet: the flush before it still finds the declarations'
                # tables as they made them (the keys queued on them are dropped after it).
                self.forget_known_tables(statement_pending=True)
        elif _holds_rules(model):
            self.forget_known_tables()

        self.read_gate(query)
        if model is not None and session_of(model).schema.catalog_waiting is not None:
            # A catalog left for an evaluation goes to the engine before anything else reads it.
            _catalog_sync.send_waiting_catalog(model)
        folded = self._report_writes(query if isinstance(query, str) else str(query), fold=True)
        if folded is None:
            return self._execute_reported(query, args, kwargs, own, catalog_neutral, model)
        try:
            return self._execute_reported(folded, args, kwargs, own, catalog_neutral, model)
        except BaseException:
            # The report may not have run: the next statement that reads sends it.
            self._mark_unreported()
            raise

    def _execute_reported(self, query: Any, args: tuple, kwargs: dict, own: dict, catalog_neutral: bool,
                          model: Any) -> Any:
        """``execute`` once the rules are settled and the engine has heard of the writes (or hears of
        them in `query` itself); the caller holds the statement lock."""
        if not catalog_neutral and not _is_schema_only_ddl(str(query)):
            self._flush_pending_registrations()
        if model is not None and session_of(model).schema.known_tables is None:
            # The statement may change the tables: keys still queued are checked by the engine.
            _catalog_batch.forget_known_keys(model)

        if not args and not kwargs:
            # Only a text of several statements is split: the parse of its types, kept per text
            # and read again below, says how many there are without a parse of its own.
            count = statement_types(self._con, str(query).strip())
            parts = self._extract_statement_texts(str(query)) if count is None or len(count) > 1 else None
            if parts and len(parts) > 1 and self._fivm_any_statement_is_intercepted(parts):
                last = None
                for part in parts:
                    if catalog_neutral:
                        own["_suppress_registration_flush"] = True
                    last = self.execute(part)
                return last

        try:
            fivm_returning = self._fivm_returning_target(str(query))
        except Exception:
            fivm_returning = None
        fivm_old_rows: list = []
        if fivm_returning is not None and fivm_returning[1] == 0 and fivm_returning[2]:
            stmt = _strip_leading_ctes(str(query).rstrip().rstrip(";"))
            old = self._fivm_rows_matching_update(
                stmt, fivm_returning[0], args, fivm_returning[3], fivm_returning[4]
            )
            if old is None:
                fivm_returning = None
                fivm_old_rows = []
            else:
                fivm_old_rows = old

        intercepted = fivm_returning is not None and bool(fivm_returning[2])
        # A text of SELECT statements alone changes nothing: it is one more read of the
        # connection, and the checks that passed still stand after it.
        # The text as the bookkeeping after the statement reads it: one parse serves both.
        types = statement_types(self._con, str(query).strip())
        selects = len(types) if types and all(t == "SELECT" for t in types) else 0
        tally = self._write_tally(model, types) if intercepted else None
        # Counted when this method returns, after the statement and what follows it.
        try:
            result = self._execute_counted(query, args, kwargs, model, fivm_returning,
                                           intercepted, fivm_old_rows)
            if selects:
                self._ledger.count_selects(selects)
            return result
        finally:
            if not selects:
                self._note_change()
            if tally is not None:
                own.pop("_write_tally", None)
                self._carry_checks(model, tally)

    def _write_tally(self, model: Any, types: Any) -> Any:
        """A `WriteTally` for a plain row write whose rows the views read back, kept on the proxy
        while it runs; None where no passed check could be carried across it (no check passed,
        no engine to number the engine's reads, rows derived by the model itself)."""
        if (model is None or types is None or len(types) != 1 or types[0] not in _WRITE_TYPE_NAMES
                or self.__dict__.get("_engine_database") is None or _writing_derived_rows(model)):
            return None
        if session_of(model).requirements.passed_check is None:
            return None
        before = _session.database_change_count(model)
        if before is None:
            return None
        tally = _write_propagation.WriteTally(before, self._ledger)
        self.__dict__["_write_tally"] = tally
        return tally

    def _carry_checks(self, model: Any, tally: Any) -> None:
        """Hand a finished write's tally to the model, whose passed check and rules' standing may
        stand across it."""
        if tally.broken or tally.mark is None:
            return
        session = session_of(model)
        for carry, concern, slot in ((session.requirements.checker.carry_across_write, "requirements", "passed_check"),
                                     (session.rules.hooks.carry_across_write, "rules", "standing")):
            try:
                carry(model, tally)
            except Exception:
                setattr(getattr(session, concern), slot, None)

    def _execute_counted(self, query: Any, args: tuple, kwargs: dict, model: Any, fivm_returning: Any,
                         intercepted: bool, fivm_old_rows: list) -> Any:
        """The statement of ``execute`` and its bookkeeping, once the pipeline's preparation is done."""
        own = self.__dict__
        fivm_rows: list = []
        own.pop("_write_transaction", None)
        try:
            if intercepted:
                stmt = str(query).rstrip().rstrip(";")
                # The write's transaction number comes last: the views' statements tell by it
                # whether they share the caller's transaction (see write_transaction).
                tally = own.get("_write_tally")
                # With a tally, the statement number comes before the transaction number.
                marked = tally is not None
                res = run_in_caller_scope(
                    self._con.execute, stmt + (_RETURNING_MARK if marked else " RETURNING *, txid_current()"),
                    *args, **kwargs)
                fivm_rows = res.fetchall()
                if marked:
                    tally.mark = (fivm_rows[0][-1], fivm_rows[0][-2]) if fivm_rows else None
                    fivm_rows = [row[:-2] + row[-1:] for row in fivm_rows]
                own["_write_transaction"] = fivm_rows[0][-1] if fivm_rows else None
                fivm_rows = [row[:-1] for row in fivm_rows]
                # The caller gets the write's own answer, its row count, not the rows read back.
                own["_held_result"] = ((("Count", "BIGINT", None, None, None, None, None),),
                                       [(len(fivm_rows),)])
            else:
                res = run_in_caller_scope(self._con.execute, query, *args, **kwargs)
        except Exception:
            self._invalidate_column_cache()
            self._invalidate_fivm_view_memo()
            raise

        try:
            self._after_statement(query, args, model, fivm_returning, intercepted,
                                  fivm_old_rows, fivm_rows)
        finally:
            own.pop("_write_transaction", None)
            held = own.get("_held_result") if intercepted and own.get("_write_tally") is None else None
            if held is not None:
                # The write's count is in hand: it is given back as rows, with no statement to make it
                # the connection's pending result again; the write's report waits for the next
                # statement that may read it (`_report_writes`). A write whose tally carries a passed
                # check across it reports within its own statements, which the tally counts.
                own.pop("_held_result")
                res = self._results.bind_rows(self._con, self._lock, self, *held)
            else:
                self._restore_user_result()
        return res

    def edges_read_from_tables(self) -> bool:
        """Whether the database has the vesk engine, which reads a graph's edges from their tables
        and keeps no reported edge: a report of written edges (`vesk_add_edge`) changes nothing."""
        return _edges_read_from_tables(self)

    def run_read(self, statement: str, params: Any = None) -> Any:
        """Run one read-only statement that the library compiled itself.

        Pending rules settle and pending registrations are sent first, as for
        any statement; a read changes no data and no schema, so none of the
        bookkeeping that follows a write runs after it.
        """
        with self._claiming:
            own = self.__dict__
            catalog_neutral = bool(own.pop("_suppress_registration_flush", False))
            self.read_gate()
            self._report_writes()
            if not catalog_neutral:
                self._flush_pending_registrations()
            try:
                if params is None:
                    return self._bound(self._con.execute(statement))
                return self._bound(self._con.execute(statement, params))
            except Exception:
                self._invalidate_column_cache()
                self._invalidate_fivm_view_memo()
                raise
            finally:
                self._ledger.count_read()

    def read_gate(self, statement: Any = None) -> None:
        """The one gate of every statement that may read what the model's rules derive, whatever
        road it takes: `execute`, `sql`, `query`, `from_query`, `executemany`, a relation's reads
        (`relations.PipelineRelation`), a cursor's statements and the library's own reads
        (`run_read`). `statement`: its text, when known.

        Writes that no proxy counted (a cursor, the connection the model adopted) are noticed
        first, outside a query run that noticed them already (`notice_uncounted_writes`), and
        then the rules settle (`_settle_rules`). A
        rollback passes: it reads nothing the rules derive, and a settle that fails before it
        would leave the caller's transaction open with no way out.
        """
        model = self.__dict__.get("_model")
        if model is None:
            return
        if statement is not None and _write_propagation._fivm_statement_is_rollback(self, str(statement)):
            return
        rules = session_of(model).rules
        if (rules.registered and self._ledger.bracket == 0 and self.may_write_uncounted()
                and not _writes_rows_reading_nothing_derived(self._con, model, statement)):
            notice_uncounted_writes(model)
        self._settle_rules(model, statement)

    def _settle_rules(self, model: Any, statement: Any = None) -> None:
        """Settle the model's pending rules before a statement (`statement`, its text, when known).

        A rule that fails to settle fails the statement with its error: the
        statement would otherwise read rows the rules never derived. The
        model's `rule_evaluation_on_error` set to "warn" prints the error and
        runs the statement anyway.

        While the rules stand failed on the rows (every rule kept), a statement
        that reads nothing they derive runs unsettled: it may be the write that
        mends the rows. The rows of pending defines go in first, so that it
        reads them; the rules are evaluated by the next statement that reads
        what they derive, which raises while the rows still fail them. A
        settle that finds the rows failing the rules does not fail such a
        statement either.
        """
        if model is None:
            return
        rules = session_of(model).rules
        if rules.evaluating:
            return
        needs_no_rules = None
        if statement is not None and rules.failed_on_data is not None and rules.on_error != "warn":
            needs_no_rules = _reads_nothing_derived(self._con, model, str(statement))
            if needs_no_rules:
                if rules.pending:
                    rules.hooks.load_pending(model)
                return
        try:
            rules.hooks.settle(model)
        except Exception as exc:
            if (statement is not None and needs_no_rules is None and rules.failed_on_data is not None
                    and rules.on_error != "warn" and _reads_nothing_derived(self._con, model, str(statement))):
                return  # the rows fail the rules: the next read of what they derive raises
            if rules.on_error != "warn":
                raise
            _log.error("PROXY EXCEPTION: " + str(exc), exc_info=exc)

    def _extract_statement_texts(self, text: str) -> list[str] | None:
        try:
            return [s.query for s in self._con.extract_statements(text)]
        except Exception:
            return None

    def _after_statement(self, query: Any, args: tuple, model: Any, fivm_returning: Any,
                         intercepted: bool, fivm_old_rows: list, fivm_rows: list) -> None:
        """Bookkeeping after a successful statement; never fails it."""
        text = str(query)
        try:
            self._mark_unreported(text.strip())
        except Exception:
            pass
        try:
            if _FIVM_VIEW_REGISTRATION_RE.search(text):
                self._invalidate_fivm_view_memo()
        except Exception:
            pass
        try:
            internal = self.__dict__.pop("_vesk_internal_catalog_clear", False)
            if internal is not True:
                if next(_matches_outside_literals(_VESK_CLEAR_CATALOG_RE, text), None) is not None:
                    _session.invalidate_sync_epoch(self)
        except Exception:
            pass
        try:
            self._warn_if_fivm_view_created_over_populated_tables(text)
        except Exception:
            pass
        try:
            # The check asks whether the text path can read the write, which needs its parameters.
            self.__dict__["_fivm_statement_params"] = _statement_params(args)
            self._warn_if_fivm_write_was_not_intercepted(text, intercepted)
        except Exception:
            pass
        finally:
            self.__dict__.pop("_fivm_statement_params", None)
        try:
            self._track_column_schema(text)
        except Exception:
            pass
        try:
            if _write_propagation._fivm_statement_is_rollback(self, text):
                self._fivm_rederive_after_rollback()
        except Exception:
            pass
        try:
            params = _statement_params(args)
            query_str = text.strip()
            written = tables_written(self._con, query_str)
            if model is not None:
                types = statement_types(self._con, query_str)
                if written is None or written:
                    self._mark_write(model, written,
                                     _insert_ledger.insert_only(types, query_str, _matches_outside_literals))
                if types and _TRANSACTION_TYPE_NAME in types:
                    self._mark_transaction_end(model, transaction_words(self._con, query_str))
            try:
                self._rederive_views_of_unread_statement(query_str, written)
            except Exception:
                pass
            try:
                if intercepted and fivm_returning[1] == 0:
                    self._fivm_propagate_rows(fivm_returning[0], -1, fivm_old_rows, fivm_returning[2])
                    self._fivm_propagate_rows(fivm_returning[0], 1, fivm_rows, fivm_returning[2])
                elif intercepted:
                    self._fivm_propagate_rows(fivm_returning[0], fivm_returning[1], fivm_rows,
                                              fivm_returning[2])
                elif fivm_returning is None:
                    self._fivm_intercept(query_str, params)
            except Exception:
                pass
            try:
                self._fivm_weighted_intercept(query_str, params)
            except Exception:
                pass
            try:
                self._fivm_base_rule_reseed_intercept(query_str, params)
            except Exception:
                pass
            self._intercept_two_column_edges(query_str, params)
        except Exception:
            pass

    # -- incremental write propagation (write_propagation.py) ----------------

    _fivm_views_for = _write_propagation._fivm_views_for
    _fivm_boolean_views_for = _write_propagation._fivm_boolean_views_for
    _fivm_all_views_for = _write_propagation._fivm_all_views_for
    _fivm_table_columns = _write_propagation._fivm_table_columns
    _fivm_propagate_boolean = _write_propagation._fivm_propagate_boolean
    _record_fivm_propagation_failure = _write_propagation._record_fivm_propagation_failure
    _fivm_parse_equalities = _write_propagation._fivm_parse_equalities
    _fivm_propagate_weighted = _write_propagation._fivm_propagate_weighted
    _fivm_rederive_after_rollback = _write_propagation._fivm_rederive_after_rollback
    fivm_rederive_bridge_views = _write_propagation.fivm_rederive_bridge_views
    _fivm_returning_target = _write_propagation._fivm_returning_target
    _fivm_any_statement_is_intercepted = _write_propagation._fivm_any_statement_is_intercepted
    _fivm_rows_matching_update = _write_propagation._fivm_rows_matching_update
    _fivm_propagate_rows = _write_propagation._fivm_propagate_rows
    _fivm_intercept = _write_propagation._fivm_intercept
    _fivm_weighted_intercept = _write_propagation._fivm_weighted_intercept
    _fivm_base_rule_reseed_intercept = _write_propagation._fivm_base_rule_reseed_intercept
    _warn_if_fivm_write_was_not_intercepted = _write_propagation._warn_if_fivm_write_was_not_intercepted
    _rederive_views_of_unread_statement = _write_propagation._rederive_views_of_unread_statement
    _rederive_views_of_tables = _write_propagation._rederive_views_of_tables
    _warn_if_fivm_view_created_over_populated_tables = _write_propagation._warn_if_fivm_view_created_over_populated_tables
    _invalidate_fivm_view_memo = _write_propagation._invalidate_fivm_view_memo

    # -- registration flush point -------------------------------------------

    def execute_catalog_neutral(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        """``execute`` without flushing pending registrations first."""
        with self._lock:
            self.__dict__["_suppress_registration_flush"] = True
            return self.execute(query, *args, **kwargs)

    def _registrations_pending(self) -> bool:
        """Whether the model holds registrations that the next statement would send first."""
        model = self.__dict__.get("_model")
        try:
            batch = session_of(model).schema.pending_batch
        except AttributeError:
            return False
        return batch is not None and len(batch) > 0

    def _flush_pending_registrations(self) -> None:
        """Send the model's queued registrations through this proxy."""
        with self._lock:
            model = self.__dict__.get("_model")
            if model is None:
                return
            try:
                batch = _catalog_batch.take_pending(model)
            except AttributeError:
                return
            if batch is None or len(batch) == 0:
                return
            try:
                try:
                    failures = batch.flush(self)
                    _catalog_batch.report_failures(failures, model)
                except Exception:
                    pass
            finally:
                _catalog_batch._requeue_unissued(model, batch)

    # -- column-schema tracking ---------------------------------------------

    def _invalidate_column_cache(self) -> None:
        try:
            _column_cache.invalidate_all(self)
        except Exception:
            pass

    def _track_column_schema(self, query_str: str) -> None:
        """Bring the column cache into step with DDL that just ran."""
        for piece in _split_statements(query_str):
            if not piece.strip():
                continue
            m = _ALTER_ADD_COLUMN_RE.match(piece)
            # "ADD COLUMN c" with nothing readable after the name backtracks to
            # the keyword COLUMN taken as the name: not a readable addition.
            if m and m.group(4) is not None and m.group(4).lower() == "column":
                m = None
            if m:
                table = m.group(1) if m.group(1) is not None else m.group(2)
                column = m.group(3) if m.group(3) is not None else m.group(4)
                _column_cache.note_column_added(self, table, column)
                continue
            m = _DDL_TABLE_RE.match(piece)
            if m:
                _column_cache.invalidate(self, m.group(1) if m.group(1) is not None else m.group(2))
                # The view memo holds the columns each view reads of a table.
                self._invalidate_fivm_view_memo()
                continue
            if _SCHEMA_CONTEXT_RE.match(piece) or not _COLUMN_SAFE_LEADING_RE.match(piece):
                _column_cache.invalidate_all(self)
                self._invalidate_fivm_view_memo()
                return

    # -- two-column edge interception ---------------------------------------

    def _intercept_two_column_edges(self, query_str: str, params: Any) -> None:
        """Report value pairs written into a pair of columns to the extension's edge graph.

        Only a single statement without comments is read, its shape must start
        the statement (after a leading WITH list) and lie outside literals;
        names are quoted and values bound, so nothing inside a literal of the
        statement ever becomes SQL.

        With the vesk engine loaded nothing is reported: it keeps no reported
        edge (its graphs are read from the tables and trusted only while the
        database's write count stands), so a report would only cost a statement.
        """
        if _edges_read_from_tables(self):
            return
        if _EDGE_WRITE_WORD_RE.search(query_str) is None:
            return  # every edge shape writes with INSERT or UPDATE
        statements = [p for p in _split_statements(query_str) if p.strip()]
        if len(statements) != 1:
            return
        body = _strip_leading_ctes(statements[0].strip()).lstrip()
        if _has_comment_outside_literals(body):
            return
        inside = _string_literal_positions(body)
        if inside is None:
            return

        m = _INSERT_PATTERN.match(body)
        if m is not None:
            open_at = body.rfind("(", 0, m.start(4))
            if not _span_outside(inside, 0, open_at + 1):
                return
            items = _split_sql_tuple(body[open_at:])
            if items is None or len(items) != 2:
                return
            first, second = (_edge_literal_value(i) for i in items)
            first, second = _resolve_edge_placeholders(first, second, params)
            if first is None or second is None:
                return
            self._send_edge_pair(m.group(1), m.group(2), m.group(3), first, second)
            return
        m = _UPDATE_PATTERN.match(body)
        if m is not None:
            if not (_span_outside(inside, 0, m.start(3))
                    and _span_outside(inside, m.end(3), m.start(5))):
                return
            rest = m.group(5).strip().rstrip(";").strip()
            first = _edge_literal_value(m.group(3))
            second = _edge_literal_value(rest)
            first, second = _resolve_edge_placeholders(first, second, params)
            if first is None or second is None:
                return
            self._send_edge_pair(m.group(1), m.group(2), m.group(4), first, second)
            return
        m = _INSERT_SELECT_PATTERN.match(body)
        if m is not None:
            if not _span_outside(inside, 0, m.start(6)):
                return
            # The source runs to the end of the statement, across lines.
            from_text = body[m.start(6):].rstrip().rstrip(";").rstrip()
            if "?" in from_text or not from_text:
                return
            src_a = _clean_edge_text(m.group(4))
            src_b = _clean_edge_text(m.group(5))
            self._send_edge_set(m.group(1), m.group(2), m.group(3), src_a, src_b, from_text)
            self._send_edge_set(m.group(1), m.group(3), m.group(2), src_b, src_a, from_text)
            return
        m = _UPDATE_FROM_PATTERN.match(body)
        if m is not None:
            _before, predicate, _count = _split_top_level_where(body)
            if predicate is None or not _span_outside(inside, 0, len(body) - len(predicate)):
                return
            predicate = predicate.strip().rstrip(";").strip()
            if not predicate or "?" in predicate:
                return
            table, assigned, assigned_src, from_table, key, key_src = m.groups()
            # Only rows of the FROM table that met a row of the target yield a pair.
            from_text = (
                _quote_ident(from_table) + " WHERE EXISTS (SELECT 1 FROM "
                + _quote_ident(table) + " WHERE " + predicate + ")"
            )
            self._send_edge_set(table, key, assigned, key_src, assigned_src, from_text)
            self._send_edge_set(table, assigned, key, assigned_src, key_src, from_text)

    def _hold_user_result(self) -> None:
        """Read the user's pending result before edge statements on its connection replace it.

        A set of edges is read by a query over the user's own tables, so it runs on the
        user's connection, in the user's transaction.
        """
        own = self.__dict__
        if "_held_result" in own:
            return
        try:
            description = self._con.description
            rows = self._con.fetchall() if description else []
        except Exception:
            description, rows = None, []
        own["_held_result"] = (description, rows)

    def _restore_user_result(self) -> None:
        """Make the held result the connection's pending result again.

        A write's result is one row of simply typed columns (its count), so it
        is given back by one SELECT of those values, bound as parameters.
        """
        held = self.__dict__.pop("_held_result", None)
        if held is None:
            return
        description, rows = held
        if not description or len(rows) != 1:
            return
        types = [str(column[1]) for column in description]
        if not all(_SIMPLE_TYPE_RE.match(t) for t in types):
            return
        values = list(rows[0])
        if not all(v is None or (isinstance(v, int) and not isinstance(v, bool)) for v in values):
            return
        columns = ", ".join(
            "CAST(" + ("NULL" if v is None else str(int(v))) + " AS " + t + ") AS "
            + _quote_ident(str(column[0]))
            for v, column, t in zip(values, description, types)
        )
        # The last statement of a write: it reports the write to the engine too (`_report_writes`),
        # where the next statement would have sent a report of its own.
        number = self.__dict__.get("_engine_database")
        with _UNREPORTED_LOCK:
            report = number is not None and number in _UNREPORTED_DATABASES
            _UNREPORTED_DATABASES.discard(number)
        # A table function's result is complete when it returns: unlike a pending SELECT
        # it leaves the connection free for register() and the like.
        tally = self.__dict__.get("_write_tally")
        try:
            self._con.execute("CALL query(" + _quote_text("SELECT " + columns + (_REPORTING_FILTER if report else ""))
                              + ")")
        except Exception:
            if tally is not None:
                tally.broken = True
            if not report:
                return
            with _UNREPORTED_LOCK:
                _UNREPORTED_DATABASES.add(number)
            # The report failed (an engine released, say): the result is given back all the same.
            try:
                self._con.execute("CALL query(" + _quote_text("SELECT " + columns) + ")")
            except Exception:
                pass
        else:
            if tally is not None:
                tally.statements += 1

    def _send_edge_pair(self, table: str, col_a: str, col_b: str, val_a: str, val_b: str) -> None:
        # The pair's values are in hand and the edge call reads no table, so it runs on a
        # connection of its own and the user's result stays the pending one (closed at once:
        # an open one would keep the database alive after the user closes theirs).
        try:
            runner = self._con.cursor()
        except Exception:
            runner = None
        if runner is None:
            self._hold_user_result()
        try:
            # Both directions in one statement.
            try:
                (runner or self._con).execute(
                    "SELECT vesk_add_edge(?, ?, ?, ?, ?), vesk_add_edge(?, ?, ?, ?, ?)",
                    [table, col_a, col_b, val_a, val_b, table, col_b, col_a, val_b, val_a]).fetchall()
            except Exception:
                pass
        finally:
            if runner is not None:
                try:
                    runner.close()
                except Exception:
                    pass

    def _send_edge_set(self, table: str, col_a: str, col_b: str, src_a: str, src_b: str,
                       from_text: str) -> None:
        self._hold_user_result()
        sql = (
            "SELECT vesk_add_edge(" + _quote_text(table) + ", " + _quote_text(col_a) + ", "
            + _quote_text(col_b) + ", CAST(" + _quote_ident(src_a) + " AS VARCHAR), CAST("
            + _quote_ident(src_b) + " AS VARCHAR)) FROM " + from_text
        )
        try:
            self._con.execute(sql).fetchall()
        except Exception:
            pass


def _edges_read_from_tables(proxy: ConnectionProxy) -> bool:
    """Whether the connection's database has the vesk engine, which reads edges from their tables."""
    return proxy.__dict__.get("_engine_database") is not None


# Statement types whose tables a text names (a transaction statement names none): anything else
# (a CALL, an EXECUTE, a PRAGMA) may read what the rules derive by a road the text does not show.
_NAMING_TYPES = frozenset({"SELECT", "INSERT", "UPDATE", "DELETE", "TRANSACTION"})


def _derived_tables(model: Any) -> set[str] | None:
    """The lower-cased tables the model's rules write rows or values into, with the tables of the
    concepts their heads belong to (and those concepts' parents); None when a head's table cannot
    be told."""
    concepts = session_of(model).schema.concepts or {}
    tables: set[str] = set()

    def concept_tables(concept: Any, into: set, seen: set) -> None:
        if concept is None or id(concept) in seen:
            return
        seen.add(id(concept))
        name = getattr(concept, "table_name", None)
        if isinstance(name, str):
            into.add(name.lower())
        for parent in getattr(concept, "extends", None) or ():
            concept_tables(parent, into, seen)

    for rule in session_of(model).rules.registered:
        for head in getattr(rule, "head_properties", ()):
            of_head: set[str] = set()
            # Its own table or mapping, and the bridges it keeps per concept or per value type.
            mappings = [getattr(head, "mapped_to", None)]
            for registry in (getattr(head, "_concept_bridges", None), getattr(head, "_primitive_bridges", None)):
                if isinstance(registry, dict):
                    mappings.extend(registry.values())
            for name in [getattr(head, "table_name", None)] + [getattr(m, "table_name", None) for m in mappings]:
                if isinstance(name, str):
                    of_head.add(name.lower())
            for concept_name, _role in getattr(head, "concepts_and_roles", ()) or ():
                concept_tables(concepts.get(concept_name), of_head, set())
            concept_tables(concepts.get(getattr(head, "source_concept_name", None)), of_head, set())
            if not of_head:
                return None
            tables |= of_head
        for consequence in getattr(rule, "consequences", ()) or ():
            concept_tables(getattr(consequence, "_concept", None), tables, set())
    return tables


# The user's views and macros: a statement naming one may read a derived table the text does not name.
_INDIRECT_READERS_SQL = (
    "SELECT view_name FROM duckdb_views() WHERE NOT internal UNION ALL "
    "SELECT function_name FROM duckdb_functions() WHERE NOT internal AND function_type IN ('macro', 'table_macro')"
)
# DuckDB's table functions that read a table or a query named by a value the text may compute.
_READS_BY_VALUE_RE = re.compile(r"(?<![\w$])query(?:_table)?\s*\(", _I)


def _reads_nothing_derived(con: Any, model: Any, text: str) -> bool:
    """Whether the statements of `text` are reads and row writes that name no table the rules write,
    no view and no macro (either may read one), read no table by a name computed as a value
    (`query_table(...)`, `query(...)`), and call no engine function: such a text needs the rules
    not settled. A name inside a literal or a comment counts as read, so the answer errs toward
    settling."""
    types = statement_types(con, text.strip())
    if not types or any(t not in _NAMING_TYPES for t in types) or "vesk_" in text.lower():
        return False
    if _READS_BY_VALUE_RE.search(text) is not None:
        return False
    names = _derived_tables(model)
    if names is None:
        return False
    try:
        names |= {str(name).lower() for (name,) in con.execute(_INDIRECT_READERS_SQL).fetchall()}
    except Exception:
        return False
    lowered = text.lower()
    return not any(re.search(r"(?<![\w$])" + re.escape(name) + r"(?![\w$])", lowered) for name in names if name)


# Words by which a row write may read another table: a subquery, a FROM (but a DELETE's own), a
# USING list, a TABLE reference.
_READING_WORD_RE = re.compile(r"\b(?:select|using|from|table)\b", _I)
_DELETE_FROM_RE = re.compile(r"\s*delete\s+from\b", _I)


def _writes_rows_reading_nothing_derived(con: Any, model: Any, statement: Any) -> bool:
    """Whether `statement` is a row write that reads no other table (no subquery, no FROM but a
    DELETE's own, no USING list) and names no table the rules derive: it needs no look for writes past the proxy before it
    runs (the next read looks), so a run of such writes costs no mark each."""
    if not isinstance(statement, str):
        return False
    types = statement_types(con, statement.strip())
    if not types or any(t not in _WRITE_TYPE_NAMES for t in types):
        return False
    own = _DELETE_FROM_RE.match(statement)
    body = statement if own is None else statement[own.end():]
    if next(_matches_outside_literals(_READING_WORD_RE, body), None) is not None:
        return False
    names = _derived_tables(model)
    if names is None:
        return False
    lowered = statement.lower()
    return not any(re.search(r"(?<![\w$])" + re.escape(name) + r"(?![\w$])", lowered) for name in names if name)


def _writing_derived_rows(model: Any) -> bool:
    """Whether the model is writing rows its rules or its solver derived (not new input to them)."""
    return bool(session_of(model).rules.evaluating or session_of(model).prescriptive.writing_solution)


def _note_database_write(model: Any) -> None:
    try:
        _session.note_database_write(model)
    except Exception:
        pass


# A column type the result of a write can have, as DuckDB names it.
_SIMPLE_TYPE_RE = re.compile(r"[A-Z]+\Z")


def _has_comment_outside_literals(stmt: str) -> bool:
    return _any_outside_literals(stmt, lambda i: _opens_comment(stmt, i))


def _string_literal_positions(stmt: str) -> set[int] | None:
    """Positions inside string literals (quoted identifiers excluded); None if unreadable."""
    inside: set[int] = set()
    i = 0
    n = len(stmt)
    while i < n:
        span = _skip_literal(stmt, i)
        if span is None:
            i += 1
            continue
        end, terminated = span
        if not terminated:
            return None
        if stmt[i] != '"':
            inside.update(range(i, end))
        i = end
    return inside


def _span_outside(inside: set[int], start: int, end: int) -> bool:
    """True when no position in [start, end) lies inside a string literal."""
    return not any(p in inside for p in range(start, end))


_NUMBER_RE = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")


def _edge_literal_value(token: str) -> str | None:
    """The text of one plain value (string literal, number or ``?``), else None."""
    t = token.strip()
    if t == "?" or _NUMBER_RE.fullmatch(t):
        return t
    if len(t) >= 2 and t[0] == "'":
        end, closed = _skip_simple_quote(t, 0)
        if closed and end == len(t) - 1:
            return _unquote_sql_literal(t)
    return None


def _resolve_edge_placeholders(first: Any, second: Any, params: Any) -> tuple[Any, Any]:
    """Bind ``?`` values from params; (None, None) when a value is unusable or unbound."""
    if first is None or second is None:
        return None, None
    params = list(params) if params is not None else []
    if first == "?" and second == "?":
        if len(params) < 2:
            return None, None
        return str(params[0]), str(params[1])
    if first == "?":
        if not params:
            return None, None
        return str(params[0]), second
    if second == "?":
        if not params:
            return None, None
        return first, str(params[0])
    return first, second
