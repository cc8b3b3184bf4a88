"""The statements DuckDB runs for one call, read from its query log."""


def rows_and_statements(model, read):
    """`read()`'s result and the text of every statement DuckDB ran on the database meanwhile."""
    raw = model.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        result = read()
    finally:
        raw.execute("CALL disable_logging()")
    logged = [message for (message,) in raw.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    return result, logged
