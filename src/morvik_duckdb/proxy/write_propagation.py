"""Incremental write propagation: the hooks of the statement pipeline, not built yet.

The connection proxy's pipeline (`ConnectionProxy.execute` and the wrapped
passthroughs, proxy.py) calls the hooks below at fixed points of every
statement; the proxy binds them as its methods under the same names. Until
the write propagation to incremental views is built they do nothing: a
statement has no RETURNING target, no text is read for propagation and no
warning is given. The patterns that the propagation reads statements with
wait here beside them. The pipeline's own handling of the hooks' answers
(RETURNING rows, the per-statement split of a multi-statement text) is the
proxy's and tested there.
"""

import re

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


# ---------------------------------------------------------------------------
# Hooks, bound as methods of ConnectionProxy (`proxy` is the proxy itself).


def _fivm_returning_target(proxy, query_str):
    """(table, operation, views, schema, alias) of a write whose rows are read back, else None."""
    return None


def _fivm_any_statement_is_intercepted(proxy, parts):
    """Whether a statement of a multi-statement text must run on its own."""
    return False


def _fivm_rows_matching_update(proxy, stmt, tbl, args, schema=None, alias=None):
    """The rows an UPDATE is about to change, or None to decline."""
    return None


def _fivm_propagate_rows(proxy, tbl, op_type, rows, views):
    """Hand written rows to the views over `tbl`."""
    return None


def _fivm_intercept(proxy, query_str, params):
    """Propagate a write read from its text."""
    return None


def _fivm_weighted_intercept(proxy, query_str, params):
    """Propagate a write to weighted views."""
    return None


def _fivm_base_rule_reseed_intercept(proxy, query_str, params):
    """Reseed the base rules of views after an insert."""
    return None


def _warn_if_fivm_write_was_not_intercepted(proxy, query_str, intercepted):
    """Warn about a write to a table behind a view that nothing propagated."""
    return None


def _warn_if_fivm_view_created_over_populated_tables(proxy, query_str):
    """Warn about a view created over tables that already hold rows."""
    return None


def _invalidate_fivm_view_memo(proxy):
    """Forget the memoised incremental-view lists."""
    proxy.__dict__.pop("_fivm_views_memo", None)
    proxy.__dict__.pop("_fivm_all_views_memo", None)
