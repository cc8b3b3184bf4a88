from ..dsl.relationship import FunctionCallExpression


def json_extract(json_expr, path):
    """Extracts a JSON element from a JSON string or JSON column using a path."""
    return FunctionCallExpression("json_extract", [json_expr, path])


def json_extract_string(json_expr, path):
    """Extracts a JSON element as a string from a JSON string or JSON column."""
    return FunctionCallExpression("json_extract_string", [json_expr, path])


def json_array(*args):
    """Constructs a JSON array from the provided arguments."""
    return FunctionCallExpression("json_array", list(args))


def json_object(**kwargs):
    """Constructs a JSON object from key-value pairs."""
    args = []
    for key, value in kwargs.items():
        args.append(key)
        args.append(value)
    return FunctionCallExpression("json_object", args)


def json_valid(json_expr):
    """Checks if the string is valid JSON."""
    return FunctionCallExpression("json_valid", [json_expr])


def json_type(json_expr):
    """Returns the type of the JSON root element."""
    return FunctionCallExpression("json_type", [json_expr])


def json_structure(json_expr):
    """Returns the structural representation (schema) of the JSON expression."""
    return FunctionCallExpression("json_structure", [json_expr])


def json_keys(json_expr):
    """Returns a list of keys at the root of the JSON object."""
    return FunctionCallExpression("json_keys", [json_expr])
