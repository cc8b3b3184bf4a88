"""Independent scalar aggregate split.

A projection list of ungrouped scalar aggregates of which one reads an
embedded query (`sum(u[1]).alias("s")` beside `count(Person).alias("n")`)
compiles as one statement into a cross join of the embedded query's CTE and
the other source, inflating every aggregate. Each such aggregate is a single
value whatever its source, so computing each alone and putting the results
side by side gives the right answer. `split_independent_scalar_aggregates`
accepts exactly that shape and returns an `_IndependentAggregateResult`,
which runs one single-projection query per aggregate and stitches the rows.

Every other shape declines (returns None), and the ordinary road keeps its
refusal of the mixed shape: a clear error rather than a plausible wrong
number.
"""

from ..sql.quoting import quote_identifier
from ..dsl.nodes import field_of, node_classes
from ..dsl.upper_kinds import QueryColumnKind, QueryKind, SetOperationColumnKind, SetOperationKind
from ..dsl.expression import AliasedExpression
from ..dsl.aggregate_expression import AggregateExpression
from ..sql.refusals import QueryShapeError
from ..dsl.query_start import where_on

_DEPTH_LIMIT = 12
_NO_ROWS_MESSAGE = (
    "an aggregate projection returned no rows when run on its own; this shape cannot be "
    "stitched (see query_independent_aggregate_split)"
)
_COLUMNS_MESSAGE = "expected exactly one column from a single-projection aggregate query, got "


def _is_embedded_query(node):
    return issubclass(type(node), (SetOperationKind, SetOperationColumnKind)) or isinstance(node, QueryKind)


def _unwrap(projection):
    """The projection without one alias layer."""
    return projection.expr if isinstance(projection, AliasedExpression) else projection


def _is_scalar_aggregate(projection):
    node = _unwrap(projection)
    return isinstance(node, AggregateExpression) and not getattr(node, "_per", None)


def _reads_embedded_query(projection):
    """Whether an embedded query (or a union column) lies within 12 links of the projection."""
    visited = set()
    stack = [(_unwrap(projection), 0)]
    while stack:
        node, depth = stack.pop()
        if node is None or depth > _DEPTH_LIMIT:
            continue
        if id(node) in visited:
            continue
        visited.add(id(node))
        if _is_embedded_query(node):
            return True
        children = []
        for link in ("expr", "arg", "left", "right"):
            marker = object()
            child = field_of(node, link, marker)
            if child is not marker:
                children.append(child)
        for link in ("args", "exprs"):
            value = field_of(node, link)
            if isinstance(value, (list, tuple)):
                children.extend(value)
        # Depth-first, children in link order.
        stack.extend((child, depth + 1) for child in reversed(children))
    return False


def _collect_outer_sources(node, out, depth=0):
    """Add to `out` every distinct relation that the outer query reads from `node`."""
    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for element in node:
            _collect_outer_sources(element, out, depth + 1)
        return
    if depth > _DEPTH_LIMIT:
        out.add(("unknown", "depth-limit"))
        return
    c = node_classes()
    kind = type(node)
    if isinstance(node, QueryKind) or issubclass(kind, SetOperationKind):
        out.add(("query", id(node)))
    elif issubclass(kind, SetOperationColumnKind):
        out.add(("query", id(node.union_query)))
    elif isinstance(node, QueryColumnKind):
        out.add(("query", id(node.query)))
    elif kind in (c.Concept, c.ConceptReference):
        out.add(("concept", id(node)))
    elif kind is c.PropertyReference:
        _collect_outer_sources(node.concept_ref, out, depth + 1)
    elif kind is c.AggregateExpression:
        for link in ("arg", "_per", "_filters"):
            _collect_outer_sources(getattr(node, link, None), out, depth + 1)
    elif kind in (c.AliasedExpression, c.PresenceExpression, c.NegatedExpression):
        _collect_outer_sources(node.expr, out, depth + 1)
    elif kind is c.DistinctExpression:
        _collect_outer_sources(node.exprs, out, depth + 1)
    elif kind is c.FunctionCallExpression:
        _collect_outer_sources(node.args, out, depth + 1)
    elif kind in (c.Expression, c.ExistsExpression):
        _collect_outer_sources(node.left, out, depth + 1)
        _collect_outer_sources(node.right, out, depth + 1)
    elif not isinstance(node, c.BaseExpression):
        return
    else:
        out.add(("unknown", kind.__name__))


def _filters_read_only_one_embedded_query(query):
    sources = set()
    for projection in query.projections:
        _collect_outer_sources(_unwrap(projection), sources, 0)
    for f in query.filters:
        _collect_outer_sources(f, sources, 0)
    return len(sources) == 1 and next(iter(sources))[0] == "query"


def split_independent_scalar_aggregates(query):
    """An `_IndependentAggregateResult` for the accepted shape, or None to decline."""
    if getattr(query, "_independent_aggregate_split", None):
        return None
    if getattr(query, "grouping", None):
        return None
    if getattr(query, "_is_rollup", None):
        return None
    if len(query.projections) < 2:
        return None
    if query.filters and not _filters_read_only_one_embedded_query(query):
        return None
    if not all(_is_scalar_aggregate(p) for p in query.projections):
        return None
    if not any(_reads_embedded_query(p) for p in query.projections):
        return None
    return _IndependentAggregateResult(query)


class _IndependentAggregateResult:
    """The stitched one-row result of independent scalar aggregates."""

    def __init__(self, query):
        self.query = query

    def _sub_queries(self):
        """One query per projection: the outer filters and that projection alone."""
        query = self.query
        for projection in query.projections:
            sub = where_on(query.model, *query.filters).select(projection)
            sub._independent_aggregate_split = True
            yield sub

    def to_dict(self, params=None):
        """One row: each projection run as its own query, side by side.

        A sub-query is given the entries of `params` that its own parameters name.
        """
        from .query_run import _parameter_names

        row = {}
        for sub in self._sub_queries():
            if params is None:
                rows = sub.to_dict()
            else:
                names = _parameter_names(sub)
                rows = sub.to_dict({k: v for k, v in params.items() if k in names})
            if not rows:
                raise QueryShapeError(_NO_ROWS_MESSAGE)
            first = rows[0]
            if len(first) != 1:
                names = "[" + ", ".join("'" + str(c) + "'" for c in first) + "]"
                raise QueryShapeError(_COLUMNS_MESSAGE + names)
            ((name, value),) = first.items()
            if name in row:
                suffix = 1
                while name + "_" + str(suffix) in row:
                    suffix += 1
                name = name + "_" + str(suffix)
            row[name] = value
        return [row]

    def to_df(self, params=None):
        import pandas as pd

        return pd.DataFrame(self.to_dict(params))

    def to_sql(self):
        """One statement: the one-row results of the sub-queries, side by side.

        DuckDB names repeated column names of the cross join as `to_dict` does (a, a_1, ...).
        """
        parts = [
            "(" + sub.to_sql() + ") AS " + quote_identifier("__vesk_part_" + str(i))
            for i, sub in enumerate(self._sub_queries())
        ]
        return "SELECT * FROM " + " CROSS JOIN ".join(parts)
