"""Top-K distinct-with-limit split: the K best distinct values.

`top_distinct(k, ...)` and `bottom_distinct(k, ...)` deduplicate first and
then keep the K best of what is left. The engine has no such limit kind, so
a filter of either kind must never reach compilation.
`split_topk_distinct_limit_query` rewrites the one supported shape into an
inner query that deduplicates (every filter but the distinct-kind one) and
an outer query that orders and limits its rows with a plain top/bottom
filter; `raise_if_unrewritten_topk_distinct_limit` refuses every other query
that still holds such a filter.

Requirements of the supported shape:
- the query has no rollup and exactly one projection, a `distinct(...)` of
  one or more expressions, none of which holds an aggregate;
- the distinct-kind filter is not grouped with `.per(...)` and has sort keys;
- every sort key is one of the distinct expressions (the same member read
  through the same concept reference): distinct groups have no value of a
  column outside them;
- every other filter reads only variables that the distinct expressions or
  the sort keys read.
"""

from . import query_topk_aggregate_split as _topk
from .query_topk_aggregate_split import _register_topk_subquery_concept
from .query_topk_distinct_split import (
    _direction_of,
    _distinct_position,
    _match_distinct_cut_shape,
    _outer_reads,
    _raw,
)
from ..dsl.expression import AliasedExpression, DistinctExpression
from ..sql.refusals import QueryShapeError

_KIND_TRANSLATION = {"top_distinct": "top", "bottom_distinct": "bottom"}
_COLUMN_PREFIX = "vesk_topk_distinct_limit_col_"
_CONCEPT_PREFIX = "topk_distinct_limit_"

_MESSAGE_MIDDLE = (
    "(...) requires select(distinct(...)) with a single, non-aggregate distinct() projection "
    "whose expressions include every "
)
_MESSAGE_TAIL = (
    "(...) sort key, and no other filter referencing a concept not represented in that "
    "projection or its sort keys -- this query didn't match that shape. See "
    "query_topk_distinct_limit_split's own docstring for the exact requirements."
)


def split_topk_distinct_limit_query(query):
    """The outer query that limits the deduplicated rows of `query`, or None to decline."""
    from ..std.aggregates import SortKey, TopExpression

    if getattr(query, "_topk_distinct_limit_rewritten", None):
        return None
    shape = _match_distinct_cut_shape(query, tuple(_KIND_TRANSLATION))
    if shape is None:
        return None
    top_expr, distinct_exprs, sort_exprs = shape
    sort_key_targets = []
    for key, sort_expr in zip(top_expr.sort_keys, sort_exprs):
        position = _distinct_position(sort_expr, distinct_exprs)
        if position is None:
            return None
        sort_key_targets.append((position, _direction_of(key)))

    model = query.model
    aliases = [_COLUMN_PREFIX + str(i) for i in range(len(distinct_exprs))]
    inner_projs = [AliasedExpression(_raw(e), a) for e, a in zip(distinct_exprs, aliases)]
    inner = _topk._query_class()(model, [f for f in query.filters if f is not top_expr])
    inner.projections = [DistinctExpression(inner_projs)]
    sub_ref, ctes = _register_topk_subquery_concept(model, inner, inner_projs, _CONCEPT_PREFIX)

    outer_projections = _outer_reads(sub_ref, distinct_exprs, aliases)
    outer_keys = [SortKey(getattr(sub_ref, aliases[i]), d) for i, d in sort_key_targets]
    outer_filter = TopExpression(top_expr.limit, outer_keys, kind=_KIND_TRANSLATION[top_expr.kind])
    outer = _topk._query_class()(model, [outer_filter])
    outer.projections = outer_projections
    outer._graph_ctes = ctes
    outer._topk_distinct_limit_rewritten = True
    return outer


def raise_if_unrewritten_topk_distinct_limit(query):
    """Refuse a query that still holds a top_distinct/bottom_distinct filter."""
    from ..std.aggregates import TopExpression

    for f in query.filters:
        if isinstance(f, TopExpression) and f.kind in _KIND_TRANSLATION:
            kind = str(f.kind)
            raise QueryShapeError(kind + _MESSAGE_MIDDLE + kind + _MESSAGE_TAIL)
