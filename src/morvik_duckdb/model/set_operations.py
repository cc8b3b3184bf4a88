"""The free set operations: `union`, `concat`, `intersect` and `except_`.

Each combines the row sets of same-shaped queries into one `UnionQuery`. An
argument may be a query, a set operation, or a condition, which becomes a
query of its own: filtered by the condition and projecting the value
variables it holds. A bare aggregate or a bare property reference is refused
with the form to use instead.

The model is that of the first argument that carries one (a query, a set
operation, a concept); else the one model whose concepts the conditions
reference; else the calling thread's active model. Arguments of two models
are refused: their queries would be compiled against one model's tables.
"""

from ..dsl.aggregate_expression import AggregateExpression
from ..dsl.types import PrimitiveReference
from ..dsl.expression import (
    AliasedExpression,
    BaseExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ..query.model_membership import models_of, refuse_other_models
from ..query.union_query import UnionQuery
from ..sql.refusals import ArgumentTypeError

__all__ = ["concat", "except_", "find_primitive_references", "intersect", "union"]


def find_primitive_references(expr):
    """The distinct value variables (`PrimitiveReference`) inside `expr`, in the order first met.

    Queries, column references, concepts, literals, parameters, distinct and
    existence tests are leaves of this walk; aggregates are entered through
    their argument, filters and grouping.
    """
    found = {}
    stack = [expr]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        if type(node) is PrimitiveReference:
            found.setdefault(node.var_name, node)
            continue
        children = _primitive_walk_children(node)
        stack.extend(reversed(children))
    return list(found.values())


def _primitive_walk_children(node):
    if isinstance(node, ExistsExpression):
        return []
    if isinstance(node, Expression):
        return [node.left, node.right]
    if isinstance(node, (NegatedExpression, PresenceExpression, AliasedExpression)):
        return [node.expr]
    if isinstance(node, FunctionCallExpression):
        return _items(node.args)
    if type(node) is AggregateExpression:
        return [node.arg] + _items(node._filters) + _items(node._per)
    if isinstance(node, PropertyReference):
        return [node.concept_ref]
    if isinstance(node, PropertyReferenceCall):
        return [node.prop_ref] + _items(node.target)
    if isinstance(node, RelationshipCall):
        return [node.rel] + _items(node.args)
    return []


def _items(value):
    """The elements of a sequence field (a list element stands for its own items)."""
    if value is None:
        return []
    if not isinstance(value, (list, tuple)):
        return [value]
    items = []
    for item in value:
        if isinstance(item, (list, tuple)):
            items.extend(item)
        else:
            items.append(item)
    return items


def _is_bare_aggregate_expression(node):
    """An aggregate, or an operator tree with an aggregate among its operands at any depth."""
    stack = [node]
    while stack:
        current = stack.pop()
        if isinstance(current, AggregateExpression):
            return True
        if isinstance(current, Expression):
            stack.extend((current.right, current.left))
    return False


def _declared_model(arg):
    """(True, model) for an argument that carries a model of its own, else (False, None).

    Read without attribute look-ups, which on a property reference would
    resolve a navigation.
    """
    from ..query.query import Query

    if isinstance(arg, (Query, UnionQuery)):
        return True, arg.model
    fields = getattr(arg, "__dict__", None)
    if isinstance(fields, dict) and "model" in fields:
        return True, fields["model"]
    return False, None


def _settle_model(args, word):
    """The model of the combined query; refuses conditions that read another model's concepts."""
    model = None
    for arg in args:
        carried, value = _declared_model(arg)
        if carried:
            model = value
            break
    conditions = [arg for arg in args if isinstance(arg, BaseExpression)]
    referenced = models_of(*conditions)
    if model is None and len(referenced) == 1:
        (model,) = referenced
    if model is None and not referenced:
        from ..query.query import get_active_model

        model = get_active_model()
    refuse_other_models(model, word, *conditions)
    return model


def _combine_queries(queries, set_op):
    """The set operation `set_op` over the arguments, conditions wrapped as queries."""
    from ..query.query import Query

    word = set_op.lower()
    model = _settle_model(queries, word)
    members = []
    for arg in queries:
        if not isinstance(arg, BaseExpression):
            members.append(arg)
            continue
        wrapped = Query(model)
        wrapped.filters = [arg]
        wrapped.projections = find_primitive_references(arg)
        if not wrapped.projections and _is_bare_aggregate_expression(arg):
            raise ArgumentTypeError(
                word + "(...) received " + repr(arg) + ", a bare aggregate expression, not a query "
                "-- " + word + "(...) combines the ROW SETS of same-shaped queries (a SQL UNION), "
                "it does not add scalar values together. Use plain addition instead, e.g. sum(a) + "
                "sum(b) + sum(c), not " + word + "(sum(a), sum(b), sum(c))."
            )
        if not wrapped.projections and isinstance(arg, PropertyReference):
            raise ArgumentTypeError(
                word + "(...) received " + repr(arg) + ", which isn't something this can turn into "
                "a query column -- a bare property reference like A.id has no query to union; "
                "build a proper single-column query first, e.g. " + word
                + "(where(...).select(A.id.alias('id')), ...)."
            )
        members.append(wrapped)
    return UnionQuery(members, set_op=set_op)


def union(*queries):
    """Performs union query combination."""
    return _combine_queries(queries, "UNION")


def concat(*queries):
    """Concatenates query results without deduplication (UNION ALL)."""
    return _combine_queries(queries, "UNION ALL")


def intersect(*queries):
    """Performs intersect query combination."""
    return _combine_queries(queries, "INTERSECT")


def except_(*queries):
    """Performs except query combination."""
    return _combine_queries(queries, "EXCEPT")
