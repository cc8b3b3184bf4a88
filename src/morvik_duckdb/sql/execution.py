"""Raw SQL execution with JSON results.

Rows are turned into JSON inside the database: the statement is wrapped as a
subquery, numbered in delivery order and aggregated into one ordered list.
Statements that cannot stand as a subquery (DDL, PRAGMA, SET, several
statements) fall back to fetching rows and serialising them in Python; the
semicolons that end a single statement are left out of the wrapped form, so
such a statement keeps the database's own JSON of every type. A statement
that fails on both paths raises: a failure never comes back as "[]".
"""

import json
import re
from datetime import date, datetime, time
from decimal import Decimal
from uuid import UUID

from .model_session import session_of
from .session import _connection_lock
from .refusals import EvaluationError

__all__ = [
    "begin_unless_open", "default_serializer", "exec_sql", "first_row", "parse_one_statement", "transaction_is_open",
]

_WRAP_HEAD = (
    "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') "
    "FROM (SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM ("
)
_WRAP_TAIL = ") sub) __exec_sql_numbered"

# The semicolons and blanks that end a statement.
_TERMINATOR_RE = re.compile(r"[\s;]+\Z")

# Statements that may carry credentials are never echoed into error output.
_SECRET_RE = re.compile(r"\bSECRET\b", re.IGNORECASE)


def first_row(result):
    """The first row of `result` (None when it has none), read to its end.

    A result left unread keeps its connection busy: DuckDB then refuses
    `register` and other calls on it with "unfinished result".
    """
    rows = result.fetchall()
    return rows[0] if rows else None


# A LIMIT bound that is always NULL (no limit) and has the engine note the mark of the statement it
# stands in: its transaction and statement numbers and the engine's reads for the connection (read
# back through the connection proxy's `statement_mark_reader`). The numbers go as DuckDB gives them
# (UBIGINT), and the engine's function is the bound itself: every cast or CASE around it costs the
# statement about as much as one more function call.
NOTED_MARK_LIMIT = "vesk_statement_mark_limit(txid_current(), current_query_id())"


# Text that keeps a statement from taking the mark's LIMIT at its own end: a LIMIT or OFFSET of its
# own may be there (or the word in a name or a literal: it is never told apart), a sample clause, or
# a comment or a semicolon that would leave the LIMIT out of the statement.
_NOT_AT_END = ("limit", "offset", "fetch", "sample", "--", "/*", ";")


def _takes_limit_at_end(sql):
    """Whether the LIMIT may end the query `sql` itself: a SELECT (a WITH's too) whose text holds
    none of `_NOT_AT_END`. Its LIMIT then bounds its outermost result, whatever ends it (an ORDER
    BY, a set operation), as a LIMIT over it as a subquery would."""
    lowered = sql.lower()
    if not lowered.lstrip().startswith(("select", "with")):
        return False
    return not any(text in lowered for text in _NOT_AT_END)


def noting_mark(sql, at_end=False, limit=NOTED_MARK_LIMIT):
    """The statement `sql` with the same rows in the same order, having the engine note its mark.

    The call stands in a LIMIT that is always NULL (no limit): DuckDB evaluates a LIMIT's
    expression once per statement, where a filter would call the engine once per row (a tenth
    of the statement's time for 10^4 ordered rows). With `at_end`, a query that can take the
    LIMIT at its own end (`_takes_limit_at_end`) gets it there, which spares DuckDB the subquery
    around it; any other gets it over itself as a subquery. `limit`: another expression of the
    LIMIT that notes the mark (the keyed check a query's statement carries).
    """
    if at_end and _takes_limit_at_end(sql):
        return sql + "\nLIMIT " + limit
    return "SELECT * FROM (\n" + sql + "\n) LIMIT " + limit


# The FROM of a mark's statement that lists rows beside the mark but reads nothing else.
ONE_ROW_FROM = " FROM (SELECT 1) AS vesk_one"


def listed_rows(result, head):
    """The values of a mark's statement that also lists rows (``rows`` of the connection proxy's
    `statement_mark`: its columns, then a LEFT JOIN clause over the statement's one row, ``ON`` the
    condition that picks them), from its rows `result`: the ``head`` values of the statement's own,
    then the tuple of the listed rows' columns, in DuckDB's order. The rows are joined to the mark's one row,
    not gathered by a scalar subquery, which costs about a millisecond more; where none is listed
    the one row comes back with NULLs, so a listed row's first column must never be NULL."""
    first = result[0]
    listed = tuple(tuple(row[head:]) for row in result if row[head] is not None)
    return tuple(first[:head]) + (listed,)


def parse_one_statement(con, text):
    """The one statement of `text` parsed by `con` (a DuckDB statement object that runs without
    being parsed again), or `text` itself where it holds more or fewer than one, or cannot be parsed.

    Parsing takes no transaction or statement number of the database's.
    """
    try:
        statements = con.extract_statements(text)
    except Exception:
        return text
    return statements[0] if len(statements) == 1 else text


def transaction_is_open(con):
    """Whether the caller has a transaction open on `con`.

    Asked, not tried: a BEGIN inside a transaction fails and so aborts the
    caller's transaction. Two statements outside a transaction run in two
    transactions of their own, while inside one they share its id.
    """
    first = con.execute("SELECT txid_current()").fetchall()[0][0]
    second = con.execute("SELECT txid_current()").fetchall()[0][0]
    return first == second


def begin_unless_open(con, caller_open=None):
    """Open a transaction on `con`; False when the caller already has one open (it covers the writes).
    `caller_open`: whether it has, when the caller knows (else asked)."""
    if transaction_is_open(con) if caller_open is None else caller_open:
        return False
    con.execute("BEGIN TRANSACTION").fetchall()
    return True


def raise_if_aborted(con, message):
    """Raise `RuntimeError(message)` when the open transaction on `con` was aborted by a failed
    statement (one the caller caught): DuckDB would turn its COMMIT into a silent ROLLBACK."""
    try:
        con.execute("SELECT 1").fetchall()
    except Exception as exc:
        raise EvaluationError(message) from exc


_ABORTED_WORK = (
    "a statement of these writes failed and aborted their transaction (the failure was caught on "
    "the way): nothing was written"
)


def in_one_transaction(con, work, caller_open=None):
    """Call `work()` in the caller's open transaction on `con`, or in one of its own (undone on failure).

    A transaction of its own is committed only when it is still alive: DuckDB turns the COMMIT
    of a transaction that a failed (and caught) statement aborted into a silent ROLLBACK.
    `caller_open`, when the caller knows it, says whether it has a transaction open (else asked).
    """
    opened = begin_unless_open(con, caller_open)
    try:
        work()
        if opened:
            raise_if_aborted(con, _ABORTED_WORK)
            con.execute("COMMIT")
    except BaseException:
        if opened:
            try:
                con.execute("ROLLBACK")
            except Exception:
                pass  # a COMMIT that failed ended the transaction: its error is the one to report
        raise


def default_serializer(value):
    """JSON handler for values the standard writer does not know."""
    if isinstance(value, Decimal):
        return float(value)
    if isinstance(value, (datetime, date, time)):
        return value.isoformat()
    if isinstance(value, UUID):
        return str(value)
    raise TypeError("Object of type " + type(value).__name__ + " is not JSON serializable")


def _fallback(model, query):
    result = session_of(model).database.con.execute(query)
    description = result.description
    if description:
        names = [entry[0] for entry in description]
        rows = [dict(zip(names, row)) for row in result.fetchall()]
    else:
        rows = result.fetchall()
    return json.dumps(rows, default=default_serializer)


def exec_sql(model, query, raise_on_error=False):
    """Run one statement on the model's connection; return its rows as JSON text."""
    with _statement_lock(model):
        return _exec_sql_locked(model, query, raise_on_error)


def _statement_lock(model):
    """The connection's statement lock, held across each statement and its fetch."""
    return _connection_lock(model)


def _exec_sql_locked(model, query, raise_on_error):
    try:
        wrapped = _WRAP_HEAD + _without_terminator(str(query)) + _WRAP_TAIL
        return first_row(session_of(model).database.con.execute(wrapped))[0]
    except Exception:
        pass
    try:
        return _fallback(model, query)
    except Exception as exc:
        if raise_on_error:
            raise
        failure, cause = _failure(query, exc), exc
    # Outside the handler: a statement that may hold a secret gets no cause or context to print.
    raise failure from (None if _SECRET_RE.search(str(query)) else cause)


def _without_terminator(text):
    """The statement without the semicolons (and blanks) that end it, so it can stand as a subquery."""
    return _TERMINATOR_RE.sub("", text)


def _failure(query, exc):
    """The error of a statement that failed on both paths; a failure is never answered with rows."""
    if _SECRET_RE.search(str(query)):
        # The database's message may quote the statement back.
        cause = type(exc).__name__ + " (message withheld: the statement may hold a secret)"
    else:
        cause = type(exc).__name__ + ": " + str(exc)
    return EvaluationError(
        "Model.exec_sql(): the statement failed and returned no rows -- " + cause
        + " -- correct the statement; raise_on_error=True raises the database's own exception instead."
    )
