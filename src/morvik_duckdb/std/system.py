from ..dsl.relationship import FunctionCallExpression


def current_query():
    """The SQL text of the query being executed."""
    return FunctionCallExpression("current_query", [])


def current_schema():
    """The name of the current schema."""
    return FunctionCallExpression("current_schema", [])


def current_user():
    """The name of the current database user."""
    return FunctionCallExpression("current_user", [])


def version():
    """The version string of the DuckDB engine."""
    return FunctionCallExpression("version", [])


def txid_current():
    """The identifier of the current transaction."""
    return FunctionCallExpression("txid_current", [])
