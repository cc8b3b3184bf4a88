from morvik_duckdb.sql.quoting import quote_identifier, sql_string_literal
from morvik_duckdb.sql.refusals import LoadError

__all__ = ["fivm_bulk_load"]


def fivm_bulk_load(con, view_name, table_name, payload_column=None):
    """Propagate every row now in `table_name` into the incremental view `view_name`; returns the count.

    A view is maintained only from the writes made after it was registered: this
    seeds it with the rows its base table already held, in one statement. A
    Boolean view takes each row as a fact; for another semiring
    `payload_column` names the column holding each row's payload (its weight,
    its count); a row whose payload is NULL carries none and is left out, as
    the write roads leave it out. `con` is a raw connection or the model's connection. Calling it
    twice for one table propagates every row twice.
    """
    columns = _table_columns(con, table_name)
    if payload_column is None:
        payload = "'true'"
    else:
        if str(payload_column).lower() not in {str(c).lower() for c in columns}:
            raise LoadError(
                "fivm_bulk_load: payload_column '" + str(payload_column) + "' is not a column of '"
                + str(table_name) + "'"
            )
        payload = "CAST(" + quote_identifier(payload_column) + " AS VARCHAR)"
    where = "" if payload_column is None else " WHERE " + quote_identifier(payload_column) + " IS NOT NULL"
    return _propagate_every_row(con, view_name, table_name, columns, payload, where)


def _table_columns(con, table_name):
    info = con.execute("PRAGMA table_info(" + quote_identifier(table_name) + ");").fetchall()
    columns = [row[1] for row in info]
    if not columns:
        raise LoadError("fivm_bulk_load: table '" + str(table_name) + "' not found or has no columns")
    return columns


def _propagate_every_row(con, view_name, table_name, columns, payload, where=""):
    values = ", ".join("CAST(" + quote_identifier(c) + " AS VARCHAR)" for c in columns)
    sql = (
        "SELECT vesk_fivm_propagate(" + sql_string_literal(view_name) + ", " + sql_string_literal(table_name)
        + ", 1, [" + values + "], " + payload + ") FROM " + quote_identifier(table_name) + where + ";"
    )
    return len(con.execute(sql).fetchall())


def bulk_load_entities(con, view_name, table_name):
    """Propagate every row of `table_name` into the weighted view `view_name` without a payload (the
    semiring's one): the rows of a table that a weighted view's rule joins for its entities."""
    return _propagate_every_row(con, view_name, table_name, _table_columns(con, table_name), "NULL")
