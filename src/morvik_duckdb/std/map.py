from ..dsl.relationship import FunctionCallExpression


def map(keys_expr, values_expr):
    """Constructs a map from key and value lists."""
    return FunctionCallExpression("map", [keys_expr, values_expr])


def map_keys(map_expr):
    """Extracts a list of keys from a map."""
    return FunctionCallExpression("map_keys", [map_expr])


def map_values(map_expr):
    """Extracts a list of values from a map."""
    return FunctionCallExpression("map_values", [map_expr])


def map_from_entries(entries_list_expr):
    """Constructs a map from a list of key-value structs/entries."""
    return FunctionCallExpression("map_from_entries", [entries_list_expr])


def map_entries(map_expr):
    """Extracts a list of entries (key-value structs) from a map."""
    return FunctionCallExpression("map_entries", [map_expr])


def element_at(map_expr, key_expr):
    """Retrieves the value for a given key in a map."""
    return FunctionCallExpression("element_at", [map_expr, key_expr])


def cardinality(map_or_list_expr):
    """Returns the size/number of entries in a map or elements in a list."""
    return FunctionCallExpression("cardinality", [map_or_list_expr])
