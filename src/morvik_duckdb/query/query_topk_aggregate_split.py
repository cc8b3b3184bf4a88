"""Top-K aggregate split, and the CTE-backed sub-query concept the top-K splits share.

An aggregate over the top k rows (`where(top(3, desc(item.score))).select(
sum(item.score))`) takes two steps: select the k rows, then aggregate over
exactly those. `split_topk_aggregate_query` builds an inner query that keeps
every filter (the top-K filter does the row selection) and projects only the
raw columns the aggregates read, stands it up as a synthetic concept backed
by a CTE of the inner query's SQL (`_register_topk_subquery_concept`), and
returns an outer query whose aggregates read the synthetic concept's columns.

The split declines (returns None) for every shape outside a narrow one; the
query then takes the ordinary road unchanged. A split never changes the
query it is given.
"""

from ..dsl.node_utils import drive, extract_variables
from ..dsl.nodes import field_of, iter_operands
from ..dsl.concept import Concept
from ..dsl.property import Property
from ..dsl.aggregate_expression import AggregateExpression
from ..dsl.expression import (
    AliasedExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
)
from ..dsl.concept_helpers import ConceptReference
from .query_aggregate_split import query_on_model
from ..sql.model_session import session_of

_TOPK_KINDS = ("top", "bottom")
_COLUMN_PREFIX = "vesk_topk_col_"
_CONCEPT_PREFIX = "topk_"


def _query_class():
    """What the split builds its queries with, `(model, filters)` -> a query (a seam for tests)."""
    return query_on_model


# ---------------------------------------------------------------------------
# The CTE-backed sub-query concept


def _shape_digest(inner_query, column_projections):
    """A name part that is the same for every build of the same inner query and columns.

    The plan-cache key of the inner query does not depend on the aliases a build generates,
    so a query built again in a loop reuses one concept instead of declaring one per run.
    """
    import hashlib

    from ..compiler.alias_canon import canonical_plan_cache_key
    from ..compiler.ast_serializer_query import serialize_query

    key = canonical_plan_cache_key(inner_query, serialize_query)
    columns = "\x00".join(str(p.alias_name) for p in column_projections)
    return hashlib.blake2b((key + "\x01" + columns).encode("utf-8"), digest_size=8).hexdigest()


def _register_topk_subquery_concept(model, inner_query, column_projections, concept_prefix):
    """Stand `inner_query` up as a synthetic concept; returns (reference, CTE mapping).

    The concept has no table: its relation is a CTE of its own name whose
    body is the inner query's SQL text, carried in the reading query's
    `_graph_ctes`. It is registered directly with the engine's catalog, and
    the model's schema flag is put back afterwards so that a concept without
    a physical table does not force a full catalog resynchronisation.
    """
    from ..schema.query_concepts import register_cte_concept

    saved_schema_dirty = session_of(model).schema.dirty
    name = concept_prefix + _shape_digest(inner_query, column_projections)
    ctes = dict(getattr(inner_query, "_graph_ctes", None) or {})
    ctes[name] = inner_query.to_sql()
    existing = session_of(model).schema.concepts.get(name)
    if existing is not None and getattr(existing, "_is_cte_backed", False):
        # The same inner query, built again: its concept is already declared and registered.
        return existing.ref(), ctes
    concept = Concept(model, name, table_name=name, sync=False)
    concept._is_cte_backed = True
    sub_properties = {}
    for projection in column_projections:
        column = projection.alias_name
        prop = Property(
            model, "{Concept:" + name + "} has " + column, column_name=column, sync=False
        )
        prop.name = column
        # The declaration text names no member, so the constructor filed the
        # property under a name of its own; it lives under the column name.
        for stray in [k for k, v in concept.properties.items() if v is prop and k != column]:
            del concept.properties[stray]
            concept.__dict__.pop(stray, None)
        concept.properties[column] = prop
        sub_properties[column] = prop
    register_cte_concept(model, concept, sub_properties)
    session_of(model).schema.dirty = saved_schema_dirty
    return concept.ref(), ctes


# ---------------------------------------------------------------------------
# Walks shared by the top-K splits


def _is_aggregate(node):
    return isinstance(node, AggregateExpression)


def _collect_aggregates(node, found):
    """Append to `found` every aggregate reachable from `node` along operands, not entering
    aggregates, in pre-order."""
    stack = [node]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        if _is_aggregate(node):
            found.append(node)
            continue
        operands = list(iter_operands(node))
        stack.extend(reversed(operands))


def _sort_expression(key):
    """The sorted expression of a sort key: its `expr`, or the bare key itself."""
    return field_of(key, "expr", key)


def _variables_of(node):
    found = set()
    extract_variables(node, found)
    return found


def _first_topk_filter(filters, kinds):
    from ..std.aggregates import TopExpression

    for f in filters:
        if isinstance(f, TopExpression) and not f.grouping and f.kind in kinds:
            return f
    return None


# ---------------------------------------------------------------------------
# The rewrite of the outer projections


def _rewrite_aggregates(node, replacements):
    """A structural copy of `node` whose aggregates read their replacement arguments."""
    return drive(_rewrite_walk(node, replacements))


def _rewrite_walk(node, replacements):
    if node is None:
        return None
    if _is_aggregate(node):
        rebuilt = AggregateExpression(node.func, replacements[id(node)])
        if hasattr(node, "_sep"):
            rebuilt._sep = node._sep
        return rebuilt
    if isinstance(node, AliasedExpression):
        return AliasedExpression((yield _rewrite_walk(node.expr, replacements)), node.alias_name)
    if isinstance(node, Expression):
        left = yield _rewrite_walk(node.left, replacements)
        right = yield _rewrite_walk(node.right, replacements)
        return type(node)(left, node.op, right)
    if isinstance(node, FunctionCallExpression):
        args = []
        for arg in node.args:
            args.append((yield _rewrite_walk(arg, replacements)))
        return FunctionCallExpression(node.func_name, args)
    return node


def _rewrite_can_carry(node):
    """Whether the rewrite reaches every aggregate of `node` and leaves nothing reading rows.

    The outer query has no filters and reads only the synthetic concept, so
    anything the rewrite leaves in place must read no variable: an aggregate
    under a negation, a presence test, a window node or a list, or a plain
    column beside an aggregate, would silently range over every row of the
    original concepts. An existence test cannot be rebuilt from its operands,
    and an aggregate's leading arguments are not carried; those decline too.
    """
    stack = [node]
    while stack:
        node = stack.pop()
        if node is None or isinstance(node, (str, bytes, int, float, bool)):
            continue
        if _is_aggregate(node):
            if getattr(node, "_over", None):
                return False
        elif isinstance(node, AliasedExpression):
            stack.append(node.expr)
        elif isinstance(node, ExistsExpression):
            return False
        elif isinstance(node, Expression):
            stack.append(node.right)
            stack.append(node.left)
        elif isinstance(node, FunctionCallExpression):
            for a in reversed(node.args):
                if isinstance(a, (list, tuple)):
                    if not _reads_nothing(a):
                        return False
                else:
                    stack.append(a)
        elif not _reads_nothing(node):
            return False
    return True


def _reads_nothing(node):
    """Whether `node` holds no aggregate and reads no variable (a constant part)."""
    if isinstance(node, (list, tuple)):
        return all(_reads_nothing(item) for item in node)
    found = []
    _collect_aggregates(node, found)
    return not found and not _variables_of(node)


# ---------------------------------------------------------------------------
# The split


def split_topk_aggregate_query(query):
    """The outer query that aggregates over the top-K rows of `query`, or None to decline."""
    if getattr(query, "grouping", None):
        return None
    top_expr = _first_topk_filter(query.filters, _TOPK_KINDS)
    if top_expr is None or not top_expr.sort_keys:
        return None
    projections = list(query.projections)
    was_distinct = len(projections) == 1 and isinstance(projections[0], DistinctExpression)
    top_level = list(projections[0].exprs) if was_distinct else projections
    if not top_level:
        return None
    all_aggregates = []
    for projection in top_level:
        start = projection.expr if isinstance(projection, AliasedExpression) else projection
        found = []
        _collect_aggregates(start, found)
        if not found:
            return None
        all_aggregates.extend(found)
    if any(agg._per for agg in all_aggregates):
        return None
    if any(agg._filters for agg in all_aggregates):
        return None
    if not all(_rewrite_can_carry(projection) for projection in top_level):
        return None

    # Column assignment, shared by expression identity.
    alias_table = {}
    column_projections = []

    def _alias_for(expr):
        if id(expr) in alias_table:
            return alias_table[id(expr)]
        name = _COLUMN_PREFIX + str(len(column_projections))
        column_projections.append(AliasedExpression(expr, name))
        alias_table[id(expr)] = name
        return name

    star_aggregates, distinct_aggregates = [], []
    for agg in all_aggregates:
        arg = agg.arg
        if isinstance(arg, DistinctExpression):
            for element in arg.exprs:
                _alias_for(element)
            distinct_aggregates.append(agg)
        elif arg is None or isinstance(arg, (Concept, ConceptReference)):
            star_aggregates.append(agg)
        else:
            _alias_for(arg)

    if not column_projections:
        # Only row counts: project the identity of the sorted entity.
        anchor = None
        for key in top_expr.sort_keys:
            variables = _variables_of(_sort_expression(key))
            if variables:
                anchor = next(iter(variables))
                break
        if anchor is None:
            return None
        identify_by = field_of(anchor, "identify_by")
        if identify_by is None and isinstance(anchor, ConceptReference):
            identify_by = getattr(anchor.concept, "identify_by", None)
        field = next(iter(identify_by)) if identify_by else "id"
        _alias_for(getattr(anchor, field))

    model = query.model
    inner = _query_class()(model, list(query.filters))
    inner.projections = list(column_projections)
    sub_ref, ctes = _register_topk_subquery_concept(
        model, inner, column_projections, _CONCEPT_PREFIX
    )

    replacements = {}
    for agg in star_aggregates:
        replacements[id(agg)] = sub_ref
    for agg in distinct_aggregates:
        replacements[id(agg)] = DistinctExpression(
            [getattr(sub_ref, alias_table[id(e)]) for e in agg.arg.exprs]
        )
    for agg in all_aggregates:
        if id(agg) not in replacements:
            replacements[id(agg)] = getattr(sub_ref, alias_table[id(agg.arg)])

    rewritten = [_rewrite_aggregates(p, replacements) for p in top_level]
    outer = _query_class()(model, [])
    outer.projections = [DistinctExpression(rewritten)] if was_distinct else rewritten
    outer._graph_ctes = ctes
    return outer
