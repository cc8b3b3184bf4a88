"""Top-K distinct split: the distinct values among the rows that a top/bottom cut selects.

`where(top(k, ...)).select(distinct(x))` compiled as one statement either
deduplicates (value, sort key) pairs or orders by a column outside the
DISTINCT list. The split instead keeps every filter, the cut included, in an
inner query that projects the raw distinct expressions, and answers with an
outer query that applies a plain DISTINCT to the inner rows (read through a
CTE-backed synthetic concept). When every sort key is one of the distinct
expressions, the outer query also orders by them, without a limit.

The query's run roads import this module when they run, and this module
imports the query class only when it splits.
"""

from ..dsl.nodes import field_of
from . import query_topk_aggregate_split as _topk
from .query_topk_aggregate_split import (
    _collect_aggregates,
    _first_topk_filter,
    _register_topk_subquery_concept,
    _sort_expression,
)

_TOPK_KINDS = ("top", "bottom")
_COLUMN_PREFIX = "vesk_topk_distinct_col_"
_CONCEPT_PREFIX = "topk_distinct_"
# A bare sort key of an ungrouped top or bottom filter orders descending.
_BARE_KEY_DIRECTION = "DESC"


def _same_property(a, b):
    """Whether `a` and `b` are reads of one member through one concept alias."""
    from ..dsl.node_utils import get_alias
    from ..dsl.expression import PropertyReference

    if not isinstance(a, PropertyReference):
        return False
    if not isinstance(b, PropertyReference):
        return False
    if get_alias(a.concept_ref) != get_alias(b.concept_ref):
        return False
    return a.name == b.name


def _raw(expr):
    from ..dsl.expression import AliasedExpression

    return expr.expr if isinstance(expr, AliasedExpression) else expr


def _direction_of(key):
    return field_of(key, "direction", _BARE_KEY_DIRECTION)


def _filters_stay_within(query, top_expr, expressions):
    """Whether every filter but the cut reads only variables of `expressions`."""
    from ..dsl.node_utils import extract_variables

    output = set()
    for expr in expressions:
        extract_variables(expr, output)
    output_ids = {id(v) for v in output}
    for f in query.filters:
        if f is top_expr:
            continue
        variables = set()
        extract_variables(f, variables)
        if any(id(v) not in output_ids for v in variables):
            return False
    return True


def _match_distinct_cut_shape(query, kinds):
    """(cut, distinct expressions, sort expressions) of a splittable query, else None.

    Splittable: no rollup; a first filter of one of `kinds` with sort keys;
    exactly one projection, a non-empty distinct(...) free of aggregates; and
    every other filter reads only variables of the distinct expressions or of
    the sort keys.
    """
    from ..dsl.expression import DistinctExpression

    if getattr(query, "grouping", None):
        return None
    top_expr = _first_topk_filter(query.filters, kinds)
    if top_expr is None or not top_expr.sort_keys:
        return None
    if len(query.projections) != 1 or not isinstance(query.projections[0], DistinctExpression):
        return None
    distinct_exprs = list(query.projections[0].exprs)
    if not distinct_exprs:
        return None
    for expr in distinct_exprs:
        found = []
        _collect_aggregates(expr, found)
        if found:
            return None
    sort_exprs = [_sort_expression(key) for key in top_expr.sort_keys]
    if not _filters_stay_within(query, top_expr, distinct_exprs + sort_exprs):
        return None
    return top_expr, distinct_exprs, sort_exprs


def _distinct_position(sort_expr, distinct_exprs):
    """Index of the distinct expression that reads the same member as `sort_expr`, or None."""
    return next(
        (i for i, e in enumerate(distinct_exprs) if _same_property(sort_expr, _raw(e))), None
    )


def _outer_reads(sub_ref, distinct_exprs, columns):
    """The outer query's reads of the inner columns, each keeping its expression's alias."""
    from ..dsl.expression import AliasedExpression

    reads = []
    for expr, column in zip(distinct_exprs, columns):
        reference = getattr(sub_ref, column)
        if isinstance(expr, AliasedExpression):
            reference = AliasedExpression(reference, expr.alias_name)
        reads.append(reference)
    return reads


def split_topk_distinct_query(query):
    """The outer query of the distinct values among the top-K rows, or None to decline."""
    from ..dsl.expression import AliasedExpression, DistinctExpression
    from ..std.aggregates import SortKey, TopExpression

    if getattr(query, "_topk_distinct_rewritten", None):
        return None
    shape = _match_distinct_cut_shape(query, _TOPK_KINDS)
    if shape is None:
        return None
    top_expr, distinct_exprs, sort_exprs = shape

    model = query.model
    columns = [_COLUMN_PREFIX + str(i) for i in range(len(distinct_exprs))]
    inner_projs = [AliasedExpression(_raw(e), c) for e, c in zip(distinct_exprs, columns)]
    inner = _topk._query_class()(model, list(query.filters))
    inner.projections = list(inner_projs)
    sub_ref, ctes = _register_topk_subquery_concept(model, inner, inner_projs, _CONCEPT_PREFIX)

    outer_exprs = _outer_reads(sub_ref, distinct_exprs, columns)

    # Distinct groups have no value of a column outside them, so the order is
    # kept only when every sort key is one of the distinct expressions.
    outer_keys = []
    for key, sort_expr in zip(top_expr.sort_keys, sort_exprs):
        position = _distinct_position(sort_expr, distinct_exprs)
        if position is None:
            outer_keys = []
            break
        outer_keys.append(SortKey(getattr(sub_ref, columns[position]), _direction_of(key)))

    outer_filters = [TopExpression(None, outer_keys, kind=top_expr.kind)] if outer_keys else []
    outer = _topk._query_class()(model, outer_filters)
    outer.projections = [DistinctExpression(outer_exprs)]
    outer._graph_ctes = ctes
    outer._topk_distinct_rewritten = True
    return outer
