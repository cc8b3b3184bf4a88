from ..dsl.relationship import FunctionCallExpression


def struct_pack(**kwargs):
    """A struct holding the given name-value pairs."""
    args = []
    for k, v in kwargs.items():
        args.append(k)
        args.append(v)
    return FunctionCallExpression("struct_pack", args)


def struct_extract(struct_expr, key):
    """The value of the struct's field named key."""
    return FunctionCallExpression("struct_extract", [struct_expr, key])
