"""Memoized deep copies of expression trees and queries.

The rewriting passes of the compiler change copies, never the objects the
user built. Copies share the model, its concepts, properties and
relationships and every literal value with the source. One memo (a dict from
`id` of a source object to its copy) spans one copying operation.

Node kinds are told apart by the exact name of their class, and a copy is
built by calling that same class, so this module imports no node class. The
copy runs on an explicit stack: a left-deep chain of thousands of conditions
copies without touching the recursion limit.
"""

from .utils import drive, has_field, is_kind, read_field

__all__ = ["clone_expression", "clone_query"]

# How each plain node kind is copied: the call that builds the copy from the
# source node, then the fields whose node is copied and the fields whose list
# is copied item by item, in this order.
_PLAIN_CLONE_RULES = {
    "Expression": (lambda make, e: make(None, e.op, None), ("left", "right"), ()),
    "AliasedExpression": (lambda make, e: make(None, e.alias_name), ("expr",), ()),
    "PresenceExpression": (lambda make, e: make(None), ("expr",), ()),
    "DistinctExpression": (lambda make, e: make([]), (), ("exprs",)),
    "NegatedExpression": (
        lambda make, e: make(None, strict_sql=read_field(e, "strict_sql", False)), ("expr",), ()
    ),
    "PropertyReferenceCall": (lambda make, e: make(None, None), ("prop_ref", "target"), ()),
    "Parameter": (lambda make, e: make(e.name), (), ()),
    "SortKey": (lambda make, e: make(None, e.direction), ("expr",), ()),
    "RankExpression": (lambda make, e: make([], e.func), (), ("sort_keys", "grouping")),
    "TopExpression": (lambda make, e: make(e.limit, [], e.kind), (), ("sort_keys", "grouping")),
    "CumsumExpression": (lambda make, e: make(None, []), ("arg",), ("sort_keys", "grouping")),
    "CumulativeExpression": (
        lambda make, e: make(e.func, None, []), ("arg",), ("sort_keys", "grouping")
    ),
    "WindowAggExpression": (lambda make, e: make(e.func, None), ("arg",), ("grouping",)),
    "LagLeadExpression": (
        lambda make, e: make(e.func, None, [], e.offset, e.default),
        ("arg",),
        ("sort_keys", "grouping"),
    ),
    "ValueWindowExpression": (
        lambda make, e: make(e.func, None, [], e.index), ("arg",), ("sort_keys", "grouping")
    ),
    "_CaseChain": (lambda make, e: make([]), (), ("arms",)),
}


def clone_query(query, memo=None):
    """Copy a `Query` or `UnionQuery` (anything else is returned unchanged)."""
    if memo is None:
        memo = {}
    if id(query) in memo:
        return memo[id(query)]
    if is_kind(query, "UnionQuery"):
        import copy

        duplicate = copy.copy(query)
        memo[id(query)] = duplicate
        duplicate.queries = [clone_query(member, memo) for member in query.queries]
        duplicate.projections = [clone_expression(p, memo) for p in query.projections]
        return duplicate
    if is_kind(query, "Query"):
        duplicate = type(query)(query.model)
        memo[id(query)] = duplicate
        duplicate.filters = [clone_expression(f, memo) for f in query.filters]
        duplicate.projections = [clone_expression(p, memo) for p in query.projections]
        if has_field(query, "_graph_ctes"):
            duplicate._graph_ctes = dict(query._graph_ctes)
        grouping = read_field(query, "grouping")
        if grouping:
            duplicate.grouping = [clone_expression(g, memo) for g in grouping]
        if read_field(query, "_is_rollup", False):
            duplicate._is_rollup = True
        if read_field(query, "_allow_cross_join", False):
            duplicate._allow_cross_join = True
        return duplicate
    return query


def clone_expression(expr, memo=None):
    """A deep copy of an expression tree, memoized by object identity.

    Kinds the cloner does not know are returned as they are (and recorded in
    the memo as their own copy).
    """
    if expr is None:
        return None
    if memo is None:
        memo = {}
    return drive(_clone(expr, memo))


def _clone_list(items, memo):
    copies = []
    for item in items:
        copy = yield _clone(item, memo)
        copies.append(copy)
    return copies


def _copy_reference_fields(source, target, skipped, memo):
    """Carry every acquired field of a reference over, copying nested references."""
    fields = object.__getattribute__(source, "__dict__")
    target_fields = object.__getattribute__(target, "__dict__")
    for key, value in list(fields.items()):
        if key in skipped:
            continue
        if type(value).__name__ in ("PropertyReference", "ConceptReference"):
            value = yield _clone(value, memo)
        target_fields[key] = value


def _clone(expr, memo):
    if expr is None:
        return None
    key = id(expr)
    if key in memo:
        return memo[key]
    kind = type(expr).__name__
    make = type(expr)

    rule = _PLAIN_CLONE_RULES.get(kind)
    if rule is not None:
        build, node_fields, list_fields = rule
        node = build(make, expr)
        memo[key] = node
        for name in node_fields:
            setattr(node, name, (yield _clone(getattr(expr, name), memo)))
        for name in list_fields:
            setattr(node, name, (yield _clone_list(getattr(expr, name), memo)))
        return node
    if kind == "FunctionCallExpression":
        node = make(expr.func_name, [])
        memo[key] = node
        args = []
        for arg in expr.args:
            if isinstance(arg, list):
                copy = yield _clone_list(arg, memo)
            else:
                copy = yield _clone(arg, memo)
            args.append(copy)
        node.args = args
        return node
    if kind == "RelationshipCall":
        node = make(expr.rel, [])
        memo[key] = node
        node.args = yield _clone_list(expr.args, memo)
        node.is_optional = read_field(expr, "is_optional", False)
        return node
    if kind == "AggregateExpression":
        node = make(expr.func, None)
        memo[key] = node
        node.arg = yield _clone(expr.arg, memo)
        node._per = yield _clone_list(expr._per, memo)
        node._filters = yield _clone_list(expr._filters, memo)
        if has_field(expr, "_sep"):
            node._sep = expr._sep
        # The leading arguments of a multi-argument call travel with the copy,
        # so the serializer's refusal of such calls still sees them.
        over = read_field(expr, "_over")
        if over is not None:
            node._over = yield _clone_list(over, memo)
        return node
    if kind == "PropertyReference":
        node = make(None, expr.name, expr.prop_obj)
        memo[key] = node
        node.concept_ref = yield _clone(expr.concept_ref, memo)
        yield _copy_reference_fields(expr, node, ("concept_ref", "name", "prop_obj"), memo)
        return node
    if kind == "ConceptReference":
        node = make(expr.concept, expr.alias)
        memo[key] = node
        yield _copy_reference_fields(expr, node, ("concept", "alias"), memo)
        return node
    if kind == "ExistsExpression":
        node = make(None, expr.op == "==")
        memo[key] = node
        agg = yield _clone(expr._agg, memo)
        node.left = agg
        node._agg = agg
        return node
    if kind == "QueryColumnReference":
        query = clone_query(expr.query, memo)
        node = make(query, expr.idx)
        memo[key] = node
        return node
    if kind == "UnionColumnReference":
        union = clone_query(expr.union_query, memo)
        node = make(union, expr.idx)
        memo[key] = node
        return node
    if kind in ("Query", "UnionQuery"):
        return clone_query(expr)
    memo[key] = expr
    return expr
