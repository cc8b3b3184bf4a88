from ..dsl.relationship import FunctionCallExpression
from ..sql.refusals import QueryShapeError


def union_value(**kwargs):
    """A tagged union holding the one given member and its value."""
    if len(kwargs) != 1:
        raise QueryShapeError(
            "union_value() takes exactly one keyword argument (member=value), got " + str(len(kwargs))
        )
    args = []
    for k, v in kwargs.items():
        args.append(k)
        args.append(v)
    return FunctionCallExpression("union_value", args)


def union_extract(union_expr, member):
    """The value of the union's member named member."""
    return FunctionCallExpression("union_extract", [union_expr, member])


def union_tag(union_expr):
    """The name (tag) of the union's currently active member."""
    return FunctionCallExpression("union_tag", [union_expr])
