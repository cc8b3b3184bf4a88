"""Scripted solver rows: the solver call answers with given rows instead of solving.

The solve keeps its variable and constraint rows under a token and answers with the outcome rows
and the number of solutions; the write-back then reads one element's rows at a time. The scripted
form answers both kinds of statement from the same list of rows."""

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
_ROWS_CALL = re.compile(r"vesk_solve_rows\(\?, '(\w+)', \?(, last_of_key => true)?\)")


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


def outcome_rows(rows):
    """What a solve that keeps its rows answers: the rows other than variable and constraint
    rows, then the number of solutions, carrying the status of the last row (no rows: none)."""
    if not rows:
        return []
    kept = [row for row in rows if row[0] not in ("variable", "constraint")]
    solutions = len({row[8] for row in rows if row[0] == "variable"})
    status = rows[-1][5]
    return kept + [("solutions", None, None, float(solutions), None, status, None, None, None)]


def kept_rows_relation(rows, element_type, name, last_of_key=False):
    """The rows the engine keeps for one element, with their positions, as a subquery (with
    `last_of_key`, only the last row of each key, in row order)."""
    picked = [(row, position) for position, row in enumerate(rows) if row[0] == element_type and row[1] == name]
    if last_of_key:
        last = {row[2]: position for row, position in picked}
        picked = [(row, position) for row, position in picked if last[row[2]] == position]
    typed = ("CAST(sol_index AS INTEGER) AS sol_index, CAST(key AS VARCHAR) AS key, CAST(value AS DOUBLE) AS value, "
             "CAST(in_conflict AS INTEGER) AS in_conflict, CAST(status AS VARCHAR) AS status, "
             "CAST(reduced_cost AS DOUBLE) AS reduced_cost, CAST(basis_status AS VARCHAR) AS basis_status, "
             "CAST(position AS BIGINT) AS position")
    names = "sol_index, key, value, in_conflict, status, reduced_cost, basis_status, position"
    if not picked:
        return "(SELECT " + typed + " FROM (VALUES (" + ", ".join(["NULL"] * 8) + ")) t(" + names + ") WHERE false)"
    values = ", ".join(
        "(" + ", ".join(_literal(v) for v in (row[8], row[2], row[3], row[4], row[5], row[6], row[7], position)) + ")"
        for row, position in picked
    )
    return "(SELECT " + typed + " FROM (VALUES " + values + ") t(" + names + "))"


_VALUE_CALL = "vesk_solve_value(?, ?, "


def _value_lookups(sql, rows, name):
    """`sql` with each call of vesk_solve_value replaced by a lookup of its key in the first
    solution's rows of variable `name` (the key compared by its text, the last row of a key
    standing)."""
    out = []
    at = 0
    while True:
        start = sql.find(_VALUE_CALL, at)
        if start < 0:
            out.append(sql[at:])
            return "".join(out)
        depth, end = 1, start + len(_VALUE_CALL)
        while depth:
            depth += {"(": 1, ")": -1}.get(sql[end], 0)
            end += 1
        key = sql[start + len(_VALUE_CALL):end - 1]
        relation = kept_rows_relation(rows, "variable", name)
        out.append(sql[at:start])
        out.append("(SELECT v.value FROM " + relation + " v WHERE v.sol_index = 0 AND v.key = CAST(" + key
                   + " AS VARCHAR) ORDER BY v.position DESC LIMIT 1)")
        at = end


def scripted_execute(real, rows, calls=None):
    """An `execute` for the model's connection that answers the solver's statements from `rows`
    (a list, read at each call) and runs every other statement for real; the solve statements
    and their parameters are appended to `calls` when given."""

    def execute(sql, *args):
        if "vesk_solve_prescriptive" in sql:
            if calls is not None:
                calls.append((sql, list(args[0])))
            return real(scripted_statement(sql, outcome_rows(rows)))
        if "vesk_solve_rows" in sql:
            _token, name = args[0]
            return real(_ROWS_CALL.sub(lambda m: kept_rows_relation(rows, m.group(1), name, bool(m.group(2))), sql))
        if _VALUE_CALL in sql:
            _token, name = args[0][:2]
            return real(_value_lookups(sql, rows, name))
        return real(sql, *args)

    return execute
