"""Reading a query's rows: the statement's frame, the parameter checks of a run, the alias counter.

Every road and every set operation reads its rows through `read_frame`, and
checks the parameters it is given with `check_params_of_run`; a GROUP BY
failure of a `.per(...)` aggregate beside per-row columns is re-raised with
the window form that means what the query says.
"""

import contextvars
import threading
from collections.abc import Mapping

from ..compiler.main import find_in_query, query_holds_parameter
from ..dsl.aggregate_expression import AggregateExpression
from ..dsl.nodes import field_of
from ..dsl.parameter import Parameter
from ..sql.session import _connection_lock
from .query_errors import query_error
from ..sql.model_session import connection_of, session_of
from ..sql.refusals import ArgumentTypeError, QueryShapeError

_PARAMS_CHECKED = contextvars.ContextVar("morvik_params_checked", default=False)
_REF_COUNTER_LOCK = threading.Lock()

_MISSING_PARAMS_MESSAGE = "Query has parameters, but no 'params' dict was passed to to_df()."


def _internal_columns(df):
    return [c for c in df.columns if str(c).startswith("__")]


def _drop_internal_columns(df):
    internal = _internal_columns(df)
    return df.drop(columns=internal) if internal else df


def next_ref_number(model):
    """Advance the model's counter of generated aliases; returns its new value."""
    with _REF_COUNTER_LOCK:
        return session_of(model).compiling.next_ref_number()


def read_frame(query, statement, params=None, keep_internal=False):
    """The rows of a statement compiled for `query` (a query or a set operation), as a DataFrame.

    Every road reads rows this way, ordered, ranked and top-K queries too:
    their order, ranks and cut are in the SQL, and DuckDB's own conversion
    keeps every column's type. Internal "__" columns are dropped, unless
    `keep_internal`.
    """
    con = session_of(query.model).database.con
    try:
        # The statement and its fetch under one hold of the lock: no other thread's statement
        # comes between them.
        with _connection_lock(query.model):
            run_read = getattr(con, "run_read", None)
            if run_read is not None:
                cursor = run_read(statement, params)
            else:
                cursor = con.execute(statement) if params is None else con.execute(statement, params)
            df = cursor.df()
    except Exception as exc:
        raise _augment_group_by_error(query, query_error(query, exc)) from None
    return df if keep_internal else _drop_internal_columns(df)


def check_params_of_run(query, params):
    """Refuse a run whose `params` do not match the query's parameters (none given included).

    The nested runs of the splits are given values already checked.
    """
    if _PARAMS_CHECKED.get():
        return
    if params is not None:
        _check_params(query, params)
        return

    if query_holds_parameter(query):
        raise QueryShapeError(_MISSING_PARAMS_MESSAGE)


def _parameter_names(query):
    """The names of every `Parameter` anywhere in the query (nested queries and set members too)."""

    names = set()

    def collect(obj):
        if isinstance(obj, Parameter):
            name = getattr(obj, "name", None)
            if isinstance(name, str):
                names.add(name)
        return False

    roots = list(getattr(query, "filters", None) or []) + list(getattr(query, "projections", None) or [])
    find_in_query(roots + list(getattr(query, "queries", None) or []), collect)
    return names


def _check_params(query, params):
    """Refuse `params` unless it gives exactly one value per parameter of the query."""
    if not isinstance(params, Mapping):
        raise ArgumentTypeError(
            "to_df(params=...) takes a dict of parameter values by name, got "
            + type(params).__name__ + " -- pass {'name': value} for each Parameter('name')."
        )
    expected = _parameter_names(query)
    given = set(params)
    missing = sorted(expected - given)
    unknown = sorted((repr(name) for name in given - expected))
    if not missing and not unknown:
        return
    problems = []
    if missing:
        problems.append("no value for " + ", ".join(repr(name) for name in missing))
    if unknown:
        problems.append("a value for " + ", ".join(unknown) + ", which no Parameter of this query names")
    declared = ", ".join(repr(name) for name in sorted(expected)) or "none"
    raise QueryShapeError(
        "to_df(params=...) does not match the query's parameters: " + "; ".join(problems)
        + ". This query's parameters are: " + declared + " -- pass exactly one value per "
        "Parameter(name)."
    )


# ---------------------------------------------------------------------------
# GROUP BY failure hint

_GROUP_BY_PHRASE = "must appear in the GROUP BY clause"
_WINDOWABLE = frozenset({"count", "sum", "min", "max", "avg"})
_HINT_TEXT = (
    "Both of those suggestions come from SQL, and neither is what this query means. A plain "
    "aggregate with .per(...) groups the result, so ungrouped columns selected beside it have "
    "nowhere to go. To keep every row AND show its group's value, use the window form instead:"
)


def _window_form_hint(query):
    """The window-aggregate function that would fix a GROUP BY failure, or None.

    A query such as select(node.id, comp.id, count(node).per(comp)) means every
    node with its component's size, but a plain aggregate with .per(...)
    compiles to GROUP BY and the per-row columns beside it are refused. This
    returns the name of the real function to use instead (count_over here).
    """

    for projection in getattr(query, "projections", None) or []:
        found = _OrderedVarSetLike()
        _collect_aggregates(projection, found)
        for node in found:
            if not isinstance(node, AggregateExpression) or not getattr(node, "_per", None):
                continue
            func = (getattr(node, "func", None) or "").lower()
            if func in _WINDOWABLE:
                return func + "_over"
    return None


class _OrderedVarSetLike(list):
    """A list that ignores repeats -- aggregate trees are walked more than once."""

    def add(self, item):
        if not any(existing is item for existing in self):
            self.append(item)


def _collect_aggregates(node, found, depth=0):
    """Walks an expression tree collecting AggregateExpression nodes."""

    if node is None or depth > 12:
        return
    if isinstance(node, AggregateExpression):
        found.add(node)
    for name in ("left", "right", "arg", "expr", "value"):
        child = field_of(node, name)
        if child is None or isinstance(child, (str, bytes, int, float, bool)):
            continue
        _collect_aggregates(child, found, depth + 1)


def _augment_group_by_error(query, exc):
    """Re-raise a GROUP BY binder failure with the DSL's own answer attached."""
    message = str(exc)
    if _GROUP_BY_PHRASE not in message:
        return exc
    over = _window_form_hint(query)
    if over is None:
        return exc
    hinted = (
        message + "\n\n" + _HINT_TEXT + "\n    " + over + "(...).per(...)   instead of   "
        + over[:-5] + "(...).per(...)"
    )
    return type(exc)(hinted)


def notice_uncounted_writes(model):
    """Mark the model's Datalog rules for evaluation before a query when writes may have gone uncounted.

    The rules count as settled while no write the library counted reached the
    database since their last evaluation. Writes through a cursor handed out
    or through a connection the user gave the model pass no proxy and are
    counted nowhere: after such a road opened, the rules stay settled only while
    DuckDB's numbers show that nothing but the library's own statements ran
    since their last evaluation (one mark, the rules' `still_stand`). Else
    they are evaluated again before the query. True when a mark was read: the library's
    reads of the run are counted from there (see `ReadLedger`).
    """
    if not session_of(model).rules.registered or session_of(model).rules.evaluating:
        return False
    con = connection_of(model)
    uncounted = getattr(con, "may_write_uncounted", None)
    if uncounted is None or not uncounted():
        return False
    stood = session_of(model).rules.hooks.still_stand(model)
    if stood:
        return True
    session_of(model).rules.dirty = True
    return stood is not None
