"""SQL text helpers: the one way identifiers and values enter SQL text.

Identifiers go through `quote_identifier`, text values through
`sql_string_literal`, scalar values of any type through `sql_literal`.
Values that are not spliced into the text travel as `?` parameters.
"""

import math
from datetime import date, datetime, time, timedelta, timezone
from decimal import Decimal

import pandas as pd
from .refusals import DeclarationError

__all__ = [
    "ReadsNoTable",
    "RenderedSQL",
    "TakesReport",
    "_WRITABLE_SCALARS",
    "as_python_scalar",
    "lookup_condition",
    "quote_identifier",
    "sql_literal",
    "sql_string_literal",
    "validate_sql_type_name",
]


class RenderedSQL(str):
    """SQL text already rendered by `sql_literal`; never a column name."""

    __slots__ = ()


class TakesReport(str):
    """The text of one of the library's own statements that is one SELECT of expressions with no
    WHERE or later clause, and no FROM but a list of literal rows, over tables the library keeps
    (its reads of their values): the connection's report of earlier writes owed before it may go
    into it as its filter (`proxy`), which DuckDB runs before the expressions."""

    __slots__ = ()


class ReadsNoTable(str):
    """The text of one of the library's own statements whose engine calls read no table (a check of
    a declaration's text, the rows a solve kept) and whose other reads are DuckDB's catalog
    functions or its own writes' rows: the connection's report of earlier writes, which tells the
    engine to look at the tables again, waits for the next statement that may read them (`proxy`)."""

    __slots__ = ()


# Value types the bulk fact loaders may write as a scalar column value
# (`date` also admits `datetime`).
_WRITABLE_SCALARS = (str, bool, int, float, date, time, timedelta, Decimal, bytes)

_TYPE_NAME_PUNCTUATION = frozenset(" (),_")


def sql_string_literal(value):
    """Return the text form of `value` as a single-quoted SQL string literal."""
    return "'" + str(value).replace("'", "''") + "'"


def quote_identifier(name):
    """Return the text form of `name` as one double-quoted SQL identifier."""
    return '"' + str(name).replace('"', '""') + '"'


def as_python_scalar(value):
    """Turn NumPy and pandas scalars into plain Python values; missing -> None."""
    if value is not None and not hasattr(value, "__len__"):
        try:
            if pd.isna(value):
                return None
        except (TypeError, ValueError):
            pass
    item = getattr(value, "item", None)
    dtype = getattr(value, "dtype", None)
    if dtype is None:
        return value
    # datetime64/timedelta64 finer than microseconds would turn into a raw
    # integer count through item(); keep them as they are.
    if getattr(dtype, "kind", None) in ("M", "m"):
        return value
    if item is None:
        return value
    if getattr(value, "ndim", None) == 0:
        try:
            return item()
        except Exception:
            return value
    return value


def _bytes_literal(value):
    # Every byte as a \xHH escape, so the text casts back to exactly these bytes.
    return "'" + "".join("\\x%02X" % b for b in bytes(value)) + "'::BLOB"


def sql_literal(value):
    """Render a scalar value as SQL literal text (a plain string)."""
    value = as_python_scalar(value)
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value == float("inf"):
            return "'inf'"
        if value == float("-inf"):
            return "'-inf'"
        if value == 0.0 and math.copysign(1.0, value) < 0:
            # Unquoted, -0.0 reads as the negation of the decimal 0.0, which is 0.0: the sign is lost.
            return "'-0.0'"
        return str(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return _bytes_literal(value)
    if isinstance(value, datetime) and value.tzinfo is not None:
        value = value.astimezone(timezone.utc).replace(tzinfo=None)
    return sql_string_literal(str(value))


def lookup_condition(lhs_sql, value):
    """One WHERE condition comparing already quoted `lhs_sql` with `value`."""
    if as_python_scalar(value) is None:
        return f"{lhs_sql} IS NULL"
    return f"{lhs_sql} = {sql_literal(value)}"


def validate_sql_type_name(sql_type, context="type"):
    """Return `sql_type` when it has the shape of a plain DuckDB type name."""
    if not isinstance(sql_type, str) or not sql_type:
        raise DeclarationError(
            f"invalid {context}: sql_type must be a non-empty string, got {sql_type!r}"
        )
    for ch in sql_type:
        if not (ch.isalnum() or ch in _TYPE_NAME_PUNCTUATION):
            raise DeclarationError(
                f'invalid {context} "{sql_type}": disallowed character {ch!r}'
            )
    p = sql_type.find("(")
    # A comma or closing parenthesis outside the parameter list would end the type inside the
    # DDL it is spliced into ("BIGINT, extra VARCHAR" adds a column).
    head = sql_type if p < 0 else sql_type[:p]
    if "," in head or ")" in head:
        raise DeclarationError(f'invalid {context} "{sql_type}"')
    if p >= 0:
        bad = DeclarationError(f'invalid {context} "{sql_type}"')
        if not sql_type.endswith(")"):
            raise bad
        if ")" in sql_type[:p]:
            raise bad
        for ch in sql_type[p + 1 : -1]:
            if not (ch.isdigit() or ch in " ,"):
                raise bad
    return sql_type
