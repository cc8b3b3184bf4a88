from ..dsl.relationship import FunctionCallExpression


def encode(string_expr):
    """Encodes a string into a binary BLOB (UTF-8 -- DuckDB's `encode` takes no encoding argument)."""
    return FunctionCallExpression("encode", [string_expr])


def decode(blob_expr, encoding="utf-8"):
    """Decodes a binary BLOB into a string using the specified encoding."""
    return FunctionCallExpression("decode", [blob_expr, encoding])


def base64(blob_expr):
    """Converts a binary BLOB to a base64 encoded string."""
    return FunctionCallExpression("base64", [blob_expr])


def from_base64(string_expr):
    """Converts a base64 encoded string to a binary BLOB."""
    return FunctionCallExpression("from_base64", [string_expr])


def hex(blob_expr):
    """Converts a binary BLOB to its hexadecimal representation."""
    return FunctionCallExpression("hex", [blob_expr])


def unhex(string_expr):
    """Converts a hexadecimal string representation back to a binary BLOB."""
    return FunctionCallExpression("unhex", [string_expr])
