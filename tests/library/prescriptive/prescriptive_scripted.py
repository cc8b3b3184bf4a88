"""Scripted solver rows: the solver call answers with given rows instead of solving."""

import math
import re

_COLUMNS = (
    ("element_type", "VARCHAR"),
    ("name", "VARCHAR"),
    ("key", "VARCHAR"),
    ("value", "DOUBLE"),
    ("in_conflict", "INTEGER"),
    ("status", "VARCHAR"),
    ("reduced_cost", "DOUBLE"),
    ("basis_status", "VARCHAR"),
    ("sol_index", "INTEGER"),
)
_CALL = re.compile(r"vesk_solve_prescriptive\([^)]*\)")


def _literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    if isinstance(value, float) and not math.isfinite(value):
        return "'" + repr(value) + "'"
    return repr(value)


def rows_relation(rows):
    """A subquery with the solver's columns holding exactly `rows`."""
    names = ", ".join(name for name, _type in _COLUMNS)
    typed = ", ".join("CAST(" + name + " AS " + kind + ") AS " + name for name, kind in _COLUMNS)
    if not rows:
        return "(SELECT " + typed + " FROM (VALUES (" + ", ".join(["NULL"] * len(_COLUMNS)) + ")) t(" \
            + names + ") WHERE false)"
    values = ", ".join("(" + ", ".join(_literal(v) for v in row) + ")" for row in rows)
    return "(SELECT " + typed + " FROM (VALUES " + values + ") t(" + names + "))"


def scripted_statement(sql, rows):
    """The solver statement `sql` with its call replaced by `rows` (it then takes no parameters)."""
    return _CALL.sub(lambda _m: rows_relation(rows), sql)
