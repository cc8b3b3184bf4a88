from ..dsl.relationship import BaseExpression
from ..dsl.aggregate_expression import AggregateExpression
from ..dsl.expression import ExistsExpression, FunctionCallExpression
from ..dsl.dsl_validation import reject_constant_grouping, reject_non_numeric_property
from ..dsl.parameter import Parameter
from ..dsl.nodes import Node, node_text, text_of
from ..dsl.upper_kinds import PerBuilderKind, SortKeyKind, TopKind, WindowKind
from ..dsl.concept import Concept, ConceptReference
from ..sql.refusals import ArgumentTypeError, NotSupportedError, QueryShapeError

PUBLIC_NAMES = (
    "count",
    "exists",
    "not_exists",
    "sum",
    "min",
    "max",
    "avg",
    "product",
    "stddev_samp",
    "string_join",
    "desc",
    "asc",
    "rank",
    "dense_rank",
    "percent_rank",
    "cume_dist",
    "row_number",
    "first_value",
    "last_value",
    "nth_value",
    "top",
    "bottom",
    "top_distinct",
    "bottom_distinct",
    "limit",
    "order_by",
    "cumsum_asc",
    "cummax_asc",
    "cummin_asc",
    "sum_over",
    "avg_over",
    "min_over",
    "max_over",
    "count_over",
    "lag",
    "lead",
    "grouping",
    "grouping_id",
    "median",
    "mode",
    "entropy",
    "stddev_pop",
    "var_pop",
    "var_samp",
    "approx_count_distinct",
)


def _build_aggregate(func, args):
    """One aggregate node of `func` over the last positional argument.

    Every argument before the last is kept, in call order, as the node's
    leading arguments (`_over`); one argument or none leaves `_over` unset.
    """
    node = AggregateExpression(func, args[-1] if args else None)
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


def _aggregate_builder(func, doc):
    """The public builder `<func in lower case>(*args)`: one `func` aggregate node."""

    def build(*args):
        return _build_aggregate(func, args)

    build.__name__ = build.__qualname__ = func.lower()
    build.__doc__ = doc
    return build


def _rank_builder(func, doc):
    """The public builder `func(*sort_keys)`: one `func` ranking node."""

    def build(*sort_keys):
        return RankExpression(sort_keys, func)

    build.__name__ = build.__qualname__ = func
    build.__doc__ = doc
    return build


def _extend_grouping(self, *grouping):
    """`.per(...)` of a node that groups freely: appends the keys, returns the node."""
    self.grouping.extend(grouping)
    return self


def _reject_window_where(self, *filters):
    """`.where(...)` of a window node: always refused."""
    _raise_window_where_unsupported()


# ---------------------------------------------------------------------------
# Plain aggregates and prefix grouping
# ---------------------------------------------------------------------------


@PerBuilderKind.register
class PerBuilder:
    """Enables prefix grouping calls: aggregates.per(Account).count(Ticket)"""

    def __init__(self, grouping):
        self.grouping = grouping

    def count(self, arg=None):
        return AggregateExpression("COUNT", arg).per(*self.grouping)

    def sum(self, arg):
        return AggregateExpression("SUM", arg).per(*self.grouping)

    def min(self, arg):
        return AggregateExpression("MIN", arg).per(*self.grouping)

    def max(self, arg):
        return AggregateExpression("MAX", arg).per(*self.grouping)

    def avg(self, arg):
        return AggregateExpression("AVG", arg).per(*self.grouping)


def per(*grouping):
    """Specifies a grouping dimension for subsequent aggregates."""
    reject_constant_grouping(grouping, "per")
    return PerBuilder(grouping)


count = _aggregate_builder("COUNT", "Counts the matching entities.")


def exists(*args):
    """True if at least one matching row exists.

    Chains .where() and .per() exactly like count(), but compiles to a real
    SQL EXISTS subquery instead of a full COUNT compared with zero. Prefer it
    over count(...).where(...) > 0 whenever the count itself is never selected.
    """
    return ExistsExpression(_build_aggregate("COUNT", args), False)


def not_exists(*args):
    """True if no matching row exists: the negation of exists().

    Compiles to a real SQL NOT EXISTS subquery; write it instead of
    count(...).where(...) == 0 when the count itself is never selected.
    """
    return ExistsExpression(_build_aggregate("COUNT", args), True)


sum = _aggregate_builder("SUM", "Sums values of the specified property.")
min = _aggregate_builder("MIN", "Finds the minimum value.")
max = _aggregate_builder("MAX", "Finds the maximum value.")
avg = _aggregate_builder("AVG", "Computes the average value.")
product = _aggregate_builder("PRODUCT", "Computes the product of values of the specified property.")
stddev_samp = _aggregate_builder(
    "STDDEV_SAMP", "Computes the sample standard deviation of values of the specified property."
)


def string_join(*args, sep=","):
    """Joins values of the specified property into a single separated string."""
    # The separator is set before the leading arguments, keeping the node's
    # field order (searches of a query tree follow fields in that order).
    node = AggregateExpression("STRING_JOIN", args[-1] if args else None)
    node._sep = sep
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


# ---------------------------------------------------------------------------
# Sort keys
# ---------------------------------------------------------------------------


@SortKeyKind.register
class SortKey(Node, fields=("direction",)):
    """Specifies a property and a sorting direction (ASC or DESC)."""

    _children = ("expr",)

    @classmethod
    def _clone_shell(cls, source):
        return cls(None, source.direction)

    def __init__(self, expr, direction):
        self.expr = expr
        self.direction = direction

    def _text_parts(self):
        return (yield text_of(self.expr)) + " " + format(self.direction, "")

    __repr__ = node_text


def desc(expr):
    """Wraps an expression to be sorted in descending order."""
    return SortKey(expr, "DESC")


def asc(expr):
    """Wraps an expression to be sorted in ascending order."""
    return SortKey(expr, "ASC")


# ---------------------------------------------------------------------------
# Ranking, top-K and window nodes
# ---------------------------------------------------------------------------


@WindowKind.register
class RankExpression(BaseExpression, fields=("func",)):
    """Represents a ranking aggregate (translates to RANK() window function)."""

    _children = ("*sort_keys", "*grouping")

    @classmethod
    def _clone_shell(cls, source):
        return cls([], source.func)

    def __init__(self, sort_keys, func="rank"):
        self.sort_keys = sort_keys
        self.func = func
        self.grouping = []

    per = _extend_grouping


@TopKind.register
class TopExpression(BaseExpression, fields=("kind", "limit")):
    """Represents a top-K/bottom-K limit query or window function partition limit."""

    _children = ("*sort_keys", "*grouping")

    @classmethod
    def _clone_shell(cls, source):
        return cls(source.limit, [], source.kind)

    def __init__(self, limit, sort_keys, kind="top"):
        if limit is not None and not isinstance(limit, Parameter):
            if not isinstance(limit, int):
                raise ArgumentTypeError(
                    "top()/bottom()/limit() require an integer (or Parameter) k, got "
                    + repr(limit)
                )
            if limit < 0:
                raise QueryShapeError(
                    "top()/bottom()/limit() require a non-negative k -- got "
                    + str(limit)
                    + '. "at most k rows" has no meaning for a negative k.'
                )
        self.limit = limit
        self.sort_keys = sort_keys
        self.grouping = []
        self.kind = kind

    def per(self, *grouping):
        if self.limit is None:
            raise QueryShapeError(
                "order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering "
                "isn't supported yet; use top(k, ...)/bottom(k, ...).per(...) with an explicit "
                "limit instead."
            )
        self.grouping.extend(grouping)
        return self


def _raise_window_where_unsupported():
    raise NotSupportedError(
        "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window "
        "aggregate (SQL's AGG(x) FILTER (WHERE p) OVER (...)) has no Morvik spelling yet. In the "
        "un-partitioned case, a plain (non-windowed) aggregate's own .where() is a usable "
        "substitute (e.g. min(x).where(cond) instead of min_over(x).where(cond)) -- but that "
        "substitute doesn't generalize once a real .per(...) partition is involved."
    )


@WindowKind.register
class CumsumExpression(BaseExpression):
    """Represents a running/cumulative sum, ordered ascending by sort keys."""

    _children = ("arg", "*sort_keys", "*grouping")

    @classmethod
    def _clone_shell(cls, source):
        return cls(None, [])

    def __init__(self, arg, sort_keys):
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping = []

    per = _extend_grouping
    where = _reject_window_where


@WindowKind.register
class CumulativeExpression(BaseExpression, fields=("func",)):
    """Represents a running MAX or MIN of `arg` in sort-key order within the partition.

    The frame runs from the partition's first row to the current row and skips
    NULLs, so the running value keeps the last known extreme instead of falling
    back to NULL.
    """

    _children = ("arg", "*sort_keys", "*grouping")

    @classmethod
    def _clone_shell(cls, source):
        return cls(source.func, None, [])

    def __init__(self, func, arg, sort_keys):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping = []

    per = _extend_grouping
    where = _reject_window_where


@WindowKind.register
class WindowAggExpression(BaseExpression, fields=("func",)):
    """Represents an aggregate broadcast over a partition (SUM(x) OVER (PARTITION BY ...)).

    Every row keeps its own output row and receives its partition's value; the
    whole result is one partition when no .per(...) is given. Unlike a plain
    aggregate it never makes its query grouped.
    """

    _children = ("arg", "*grouping")

    @classmethod
    def _clone_shell(cls, source):
        return cls(source.func, None)

    def __init__(self, func, arg):
        self.func = func
        self.arg = arg
        self.grouping = []

    per = _extend_grouping
    where = _reject_window_where


@WindowKind.register
class LagLeadExpression(BaseExpression, fields=("func", "offset", "default")):
    """Represents the value of `arg` `offset` rows before (lag) or after (lead) the current row.

    Rows are taken in sort-key order within the partition; past the partition's
    edge the value is `default` (NULL when not given).
    """

    _children = ("arg", "*sort_keys", "*grouping")

    @classmethod
    def _clone_shell(cls, source):
        return cls(source.func, None, [], source.offset, source.default)

    def __init__(self, func, arg, sort_keys, offset=1, default=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.offset = offset
        self.default = default
        self.grouping = []

    per = _extend_grouping
    where = _reject_window_where


@WindowKind.register
class ValueWindowExpression(BaseExpression, fields=("func", "index")):
    """Represents a windowed value function (first_value, last_value, nth_value)."""

    _children = ("arg", "*sort_keys", "*grouping")

    @classmethod
    def _clone_shell(cls, source):
        return cls(source.func, None, [], source.index)

    def __init__(self, func, arg, sort_keys, index=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.index = index
        self.grouping = []

    per = _extend_grouping
    where = _reject_window_where


# ---------------------------------------------------------------------------
# Ranking builders
# ---------------------------------------------------------------------------


rank = _rank_builder("rank", "Calculates ranks according to one or more sort keys.")
dense_rank = _rank_builder(
    "dense_rank", "Calculates dense ranks according to one or more sort keys."
)
percent_rank = _rank_builder(
    "percent_rank", "Calculates percent ranks according to one or more sort keys."
)
cume_dist = _rank_builder(
    "cume_dist", "Calculates cumulative distribution values according to one or more sort keys."
)
row_number = _rank_builder(
    "row_number", "Calculates row numbers according to one or more sort keys."
)


# ---------------------------------------------------------------------------
# Positional window values
# ---------------------------------------------------------------------------


def first_value(arg, *sort_keys):
    """The first value of `arg` in the sorted partition."""
    return ValueWindowExpression("first_value", arg, sort_keys)


def last_value(arg, *sort_keys):
    """The last value of `arg` in the sorted partition."""
    return ValueWindowExpression("last_value", arg, sort_keys)


def nth_value(arg, index, *sort_keys):
    """The `index`-th value (counted from 1) of `arg` in the sorted partition."""
    return ValueWindowExpression("nth_value", arg, sort_keys, index=index)


# ---------------------------------------------------------------------------
# Top-K, limits and ordering
# ---------------------------------------------------------------------------


def top(k, *sort_keys):
    """Limits the query results to the top K matches based on sort keys."""
    return TopExpression(k, sort_keys, kind="top")


def bottom(k, *sort_keys):
    """Limits the query results to the bottom K matches based on sort keys."""
    return TopExpression(k, sort_keys, kind="bottom")


def top_distinct(k, *sort_keys):
    """Keeps the K highest-ranking distinct values: deduplicate first, then limit.

    The same as SELECT DISTINCT over the values, ORDER BY the keys, LIMIT k.
    The query must project select(distinct(...)) with a single, non-aggregate
    distinct() whose expressions include every sort key; a query of another
    shape is refused before compilation rather than read as top(k, ...), which
    limits first and deduplicates the k rows afterwards.
    """
    return TopExpression(k, sort_keys, kind="top_distinct")


def bottom_distinct(k, *sort_keys):
    """Keeps the K lowest-ranking distinct values: the mirror of top_distinct().

    Every key's direction is reversed, as in bottom(); the same
    select(distinct(...)) projection is required.
    """
    return TopExpression(k, sort_keys, kind="bottom_distinct")


def limit(k, *sort_keys):
    """Keeps at most K rows; the same as top(k, ...).

    Bare sort keys sort descending (highest first); without sort keys the K
    rows come in no particular order. Sorting and limiting together is one
    call: never order_by(...) plus a separate limit(...).
    """
    return TopExpression(k, sort_keys, kind="top")


def order_by(*sort_keys):
    """Orders every row of the result by the sort keys, without a limit.

    A bare key sorts ascending here (plain SQL ORDER BY), unlike top() and
    limit(), where a bare key sorts descending; asc()/desc() keys keep their
    own direction. An ordering cannot be combined with .per(...).
    """
    keys = tuple(key if isinstance(key, SortKey) else asc(key) for key in sort_keys)
    return TopExpression(None, keys)


# ---------------------------------------------------------------------------
# Running aggregates
# ---------------------------------------------------------------------------


def cumsum_asc(arg, *sort_keys):
    """Running sum of `arg`, ordered ascending by the sort keys."""
    reject_non_numeric_property(arg, "cumsum_asc")
    return CumsumExpression(arg, sort_keys)


def cummax_asc(arg, *sort_keys):
    """Running maximum of `arg` in sort-key order; NULLs are skipped."""
    return CumulativeExpression("max", arg, sort_keys)


def cummin_asc(arg, *sort_keys):
    """Running minimum of `arg` in sort-key order; NULLs are skipped."""
    return CumulativeExpression("min", arg, sort_keys)


# ---------------------------------------------------------------------------
# Aggregates broadcast over a partition
# ---------------------------------------------------------------------------


def sum_over(arg):
    """Sum of `arg` broadcast over the partition (the whole result without .per())."""
    reject_non_numeric_property(arg, "sum_over")
    return WindowAggExpression("sum", arg)


def avg_over(arg):
    """Average of `arg` broadcast over the partition."""
    reject_non_numeric_property(arg, "avg_over")
    return WindowAggExpression("avg", arg)


def min_over(arg):
    """Minimum of `arg` broadcast over the partition."""
    return WindowAggExpression("min", arg)


def max_over(arg):
    """Maximum of `arg` broadcast over the partition."""
    return WindowAggExpression("max", arg)


def count_over(arg=None):
    """Count of `arg` broadcast over the partition; the count of rows without an argument."""
    return WindowAggExpression("count", arg)


# ---------------------------------------------------------------------------
# Row offsets
# ---------------------------------------------------------------------------


def lag(arg, *sort_keys, offset=1, default=None):
    """Value of `arg` `offset` rows before the current row, in sort-key order."""
    return LagLeadExpression("lag", arg, sort_keys, offset, default)


def lead(arg, *sort_keys, offset=1, default=None):
    """Value of `arg` `offset` rows after the current row, in sort-key order."""
    return LagLeadExpression("lead", arg, sort_keys, offset, default)


# ---------------------------------------------------------------------------
# Grouping functions for rollup queries
# ---------------------------------------------------------------------------


def _reject_bare_concept_grouping_arg(func_name, cols):
    for col in cols:
        if isinstance(col, (Concept, ConceptReference)):
            raise ArgumentTypeError(
                func_name + "() requires a specific property, not a bare concept reference like "
                + repr(col) + " -- pass the column directly instead, e.g. " + func_name
                + "(SomeConcept.some_property)."
            )


def grouping(*cols):
    """SQL GROUPING(col, ...): which rollup level an output row belongs to (1 = rolled up)."""
    _reject_bare_concept_grouping_arg("grouping", cols)
    return FunctionCallExpression("grouping", list(cols))


def grouping_id(*cols):
    """DuckDB GROUPING_ID(col, ...): the rollup bitmask of several grouping columns."""
    _reject_bare_concept_grouping_arg("grouping_id", cols)
    return FunctionCallExpression("grouping_id", list(cols))


# ---------------------------------------------------------------------------
# Further value aggregates
# ---------------------------------------------------------------------------


median = _aggregate_builder("MEDIAN", "Computes the median value of a property.")
mode = _aggregate_builder("MODE", "Computes the most frequent/mode value of a property.")
entropy = _aggregate_builder("ENTROPY", "Computes the entropy value of a property.")
stddev_pop = _aggregate_builder(
    "STDDEV_POP", "Computes the population standard deviation of a property."
)
var_pop = _aggregate_builder("VAR_POP", "Computes the population variance of a property.")
var_samp = _aggregate_builder("VAR_SAMP", "Computes the sample variance of a property.")
approx_count_distinct = _aggregate_builder(
    "APPROX_COUNT_DISTINCT", "Approximates the count of distinct values of a property."
)
