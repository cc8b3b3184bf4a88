"""Constraint markers: an implication, all-different, and special ordered sets of one variable."""

from ...dsl.aggregate_expression import AggregateExpression
from ...dsl.expression import Expression, FunctionCallExpression

__all__ = ["implies", "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2"]


def implies(left, right):
    """Wherever `left` (an equality such as x == 1) holds, the comparison `right` must hold."""
    return Expression(left, "implies", right)


def all_different(*args):
    """The values the last argument takes across its instances are pairwise different."""
    node = AggregateExpression("ALL_DIFFERENT", args[-1] if args else None)
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


def special_ordered_set_type_1(var_ref):
    """At most one instance of the decision variable is non-zero."""
    return FunctionCallExpression("sos1", [var_ref])


def special_ordered_set_type_2(var_ref):
    """At most two instances of the decision variable are non-zero, and then consecutive in the
    order of its concept's key."""
    return FunctionCallExpression("sos2", [var_ref])
