"""Reading statement texts as SQL: literals and comments skipped, clauses and lists split at their
top level, and the statement types DuckDB's parser gives a text.

Both the connection's pipeline (`proxy.py`) and its write propagation (`write_propagation.py`)
read statements with these; neither is needed here.
"""

from __future__ import annotations

import re
from typing import Any, Callable, Iterator

_I = re.IGNORECASE

# Literal scanning.
_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")

# Statement kind, for a connection that cannot parse (DuckDB's parser decides otherwise).
_WRITE_STATEMENT_RE = re.compile(r"^\s*(insert|update|delete)\b", _I)

# DuckDB's statement types of a write to table rows, and of a transaction statement.
_WRITE_TYPE_NAMES = frozenset({"INSERT", "UPDATE", "DELETE", "MERGE_INTO"})
_TRANSACTION_TYPE_NAME = "TRANSACTION"


def _is_word_char(ch: str) -> bool:
    return ch.isalnum() or ch == "_"


def _skip_literal(sql: str, i: int) -> tuple[int, bool] | None:
    """The literal that opens at ``i``: (end, terminated), or None when none opens there."""
    ch = sql[i]
    n = len(sql)
    if ch == "$":
        m = _DOLLAR_QUOTE_RE.match(sql, i)
        if m is None:
            return None
        tag = m.group(0)
        close = sql.find(tag, m.end())
        if close < 0:
            return (n, False)
        return (close + len(tag), True)
    if ch != "'" and ch != '"':
        return None
    escaped = (
        ch == "'"
        and i > 0
        and sql[i - 1] in "eE"
        and (i == 1 or not _is_word_char(sql[i - 2]))
    )
    j = i + 1
    while j < n:
        c = sql[j]
        if escaped and c == "\\":
            j += 2
        elif c == ch:
            if j + 1 < n and sql[j + 1] == ch:
                j += 2
            else:
                return (j + 1, True)
        else:
            j += 1
    return (n, False)


_LiteralSkipper = Callable[[str, int], "tuple[int, bool] | None"]


def _outside_literals(
    text: str, skip_literal: _LiteralSkipper | None = None
) -> Iterator[tuple[int | None, int]]:
    """(position, parenthesis depth) of each character outside literals, in order.

    ``skip_literal(text, i)`` gives (end, terminated) of the literal that opens
    at ``i``, or None when none opens there; by default any SQL literal. The
    depth counts a parenthesis at its own position. An unterminated literal
    ends the positions with a last (None, depth).
    """
    if skip_literal is None:
        skip_literal = _skip_literal
    i = 0
    depth = 0
    n = len(text)
    while i < n:
        span = skip_literal(text, i)
        if span is not None:
            end, terminated = span
            if not terminated:
                yield None, depth
                return
            i = end
            continue
        ch = text[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        yield i, depth
        i += 1


def _scan_outside_literals(stmt: str) -> tuple[list[tuple[int, int]], bool]:
    """Every outside position with its parenthesis depth, and whether the text could be read."""
    positions: list[tuple[int, int]] = []
    for i, depth in _outside_literals(stmt):
        if i is None:
            return positions, False
        positions.append((i, depth))
    return positions, True


# The characters at which `_skip_literal` may find a literal opening: a text without any of them
# is outside literals throughout, and its scan can be skipped.
_LITERAL_OPENING_RE = re.compile(r"[$'\"]")


def _literals_terminated(stmt: str) -> bool:
    """Whether every literal of the text ends (`_scan_outside_literals` could read it), found by
    jumping from one possible opening to the next instead of visiting every character."""
    i = 0
    while True:
        m = _LITERAL_OPENING_RE.search(stmt, i)
        if m is None:
            return True
        span = _skip_literal(stmt, m.start())
        if span is None:
            i = m.start() + 1
        elif not span[1]:
            return False
        else:
            i = span[0]


def _positions_outside_literals(stmt: str) -> set[int] | None:
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return None
    return {p for p, _ in positions}


def _matches_outside_literals(pattern: re.Pattern, stmt: str) -> Iterator[re.Match]:
    """Matches of ``pattern`` that start outside literals (all of them when unreadable)."""
    if _LITERAL_OPENING_RE.search(stmt) is None:
        yield from pattern.finditer(stmt)
        return
    outside: Any = _MISSING
    for m in pattern.finditer(stmt):
        if outside is _MISSING:
            outside = _positions_outside_literals(stmt)
        if outside is None or m.start() in outside:
            yield m


_MISSING = object()


def _split_at_top_level(
    text: str, separator: str, skip_literal: _LiteralSkipper | None = None
) -> list[str]:
    """Pieces of ``text`` cut at every depth-0 ``separator`` outside literals.

    ``skip_literal`` is as for ``_outside_literals``; an unterminated literal
    runs to the end of the last piece.
    """
    pieces: list[str] = []
    start = 0
    for i, depth in _outside_literals(text, skip_literal):
        if i is not None and depth == 0 and text[i] == separator:
            pieces.append(text[start:i])
            start = i + 1
    pieces.append(text[start:])
    return pieces


def _split_statements(sql: str) -> list[str]:
    """Split a script on semicolons that are real statement boundaries."""
    if ";" not in sql:
        return [sql]
    if _LITERAL_OPENING_RE.search(sql) is None:
        # No literal to skip: the cuts are the semicolons outside parentheses.
        pieces, start, depth = [], 0, 0
        for m in _PARENTHESIS_OR_SEMICOLON_RE.finditer(sql):
            ch = m.group()
            if ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
            elif depth == 0:
                pieces.append(sql[start:m.start()])
                start = m.end()
        pieces.append(sql[start:])
        return pieces
    return _split_at_top_level(sql, ";")


_PARENTHESIS_OR_SEMICOLON_RE = re.compile(r"[();]")


# ---------------------------------------------------------------------------
# Value and clause splitters
# ---------------------------------------------------------------------------

def _skip_simple_quote(text: str, i: int) -> tuple[int, bool]:
    """From the quote at ``i``: position of its closing quote, and whether it closed."""
    q = text[i]
    n = len(text)
    j = i + 1
    while j < n:
        if text[j] == q:
            if j + 1 < n and text[j + 1] == q:
                j += 2
                continue
            return j, True
        j += 1
    return n, False


def _skip_plain_quote(text: str, i: int) -> tuple[int, bool] | None:
    """The single- or double-quoted text that opens at ``i``: (end, closed), or None."""
    if text[i] != "'" and text[i] != '"':
        return None
    close, closed = _skip_simple_quote(text, i)
    return close + 1, closed


def _split_top_level_commas(text: str) -> list[str]:
    """Items of a comma list, cut only at depth-0 commas outside quotes."""
    return _split_at_top_level(text, ",", _skip_plain_quote)


def _split_sql_tuple(text: str) -> list[str] | None:
    """Items of the tuple the text opens with; [] for an empty tuple; None if unreadable."""
    if not text or text[0] != "(":
        return None
    for i, depth in _outside_literals(text, _skip_plain_quote):
        if i is None:
            return None
        if depth == 0 and text[i] == ")":
            inner = text[1:i]
            if not inner.strip():
                return []
            return _split_top_level_commas(inner)
    return None


def _unquote_sql_literal(token: str) -> str:
    """The value of one VALUES item: a whole-token quote pair removed and unescaped."""
    t = token.strip()
    if len(t) >= 2 and t[0] == t[-1] and t[0] in ("'", '"'):
        q = t[0]
        return t[1:-1].replace(q + q, q)
    return t


def _split_top_level_where(stmt: str) -> tuple[str | None, str | None, int]:
    """(before WHERE, predicate, placeholders before it) at the first top-level WHERE."""
    placeholders = 0
    for i, depth in _outside_literals(stmt):
        if i is None:
            return (None, None, 0)
        ch = stmt[i]
        if ch == "?":
            placeholders += 1
        elif depth == 0 and ch in "wW" and _word_at(stmt, i, "where"):
            return (stmt[:i], stmt[i + len("where"):], placeholders)
    return (stmt, None, placeholders)


# ---------------------------------------------------------------------------
# Statement shape tests
# ---------------------------------------------------------------------------

_WRITE_KEYWORDS = ("insert", "delete", "update", "merge")


def _word_at(stmt: str, i: int, word: str) -> bool:
    """True when ``word`` (lower case) starts at ``i`` as a whole word, in any case."""
    end = i + len(word)
    if stmt[i:end].lower() != word:
        return False
    if i != 0 and _is_word_char(stmt[i - 1]):
        return False
    return end >= len(stmt) or not _is_word_char(stmt[end])


def _strip_leading_ctes(stmt: str) -> str:
    """The write after a leading WITH list, or ``stmt`` unchanged."""
    text = stmt.lstrip()
    if text[:4].lower() != "with":
        return stmt
    positions, complete = _scan_outside_literals(text)
    if not complete:
        return stmt
    for pos, depth in positions:
        if depth != 0:
            continue
        for kw in _WRITE_KEYWORDS:
            if _word_at(text, pos, kw):
                return text[pos:]
    return stmt


def _any_outside_literals(stmt: str, found: Callable[[int], bool]) -> bool:
    """True when ``found`` holds at some position outside literals, or the text is unreadable."""
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return True
    return any(found(i) for i, _depth in positions)


def _opens_comment(stmt: str, i: int) -> bool:
    return stmt[i:i + 2] in ("--", "/*")


def _has_comment_or_returning_outside_literals(stmt: str) -> bool:
    """True when the statement has a comment or RETURNING outside literals, or is unreadable."""
    if _COMMENT_OR_RETURNING_RE.search(stmt) is None:
        # Neither anywhere, so neither outside literals: only an unreadable text says True.
        return not _literals_terminated(stmt)
    return _any_outside_literals(
        stmt,
        lambda i: _opens_comment(stmt, i) or (stmt[i] in "rR" and _word_at(stmt, i, "returning")),
    )


_COMMENT_OR_RETURNING_RE = re.compile(r"--|/\*|returning", _I)


# Parsed statement types by text: the library sends the same texts again and again.
_TYPES_MEMO: dict[str, tuple[str, ...]] = {}
_TYPES_MEMO_SIZE = 1024
_TYPES_MEMO_TEXT_LIMIT = 4096  # a long text (a bulk INSERT) is parsed again rather than kept


def statement_types(con: Any, text: str) -> tuple[str, ...] | None:
    """DuckDB's statement type names of the statements in ``text``, in order; None if it cannot parse it.

    The database's own parser decides, so a write named inside a literal or a
    comment, or under EXPLAIN, is never taken for one.
    """
    types = _TYPES_MEMO.get(text)
    if types is not None:
        return types
    try:
        types = tuple(s.type.name for s in con.extract_statements(text))
    except Exception:
        return None
    if len(text) <= _TYPES_MEMO_TEXT_LIMIT:
        if len(_TYPES_MEMO) >= _TYPES_MEMO_SIZE:
            _TYPES_MEMO.clear()
        _TYPES_MEMO[text] = types
    return types


def is_write_text(con: Any, text: str) -> bool:
    """Whether ``text`` holds a statement that writes table rows (INSERT, UPDATE, DELETE, MERGE)."""
    types = statement_types(con, text)
    if types is None:
        return _WRITE_STATEMENT_RE.match(_strip_leading_ctes(text).lstrip()) is not None
    return any(t in _WRITE_TYPE_NAMES for t in types)

