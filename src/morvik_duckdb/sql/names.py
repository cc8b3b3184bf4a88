"""Names for the library's scratch tables and views: the next one nothing holds yet."""

from .model_session import session_of

__all__ = ["claim_name", "name_in_use"]


def name_in_use(model, name):
    """Whether a table or view of this name exists in any schema the database can see."""
    rows = session_of(model).database.con.execute(
        "SELECT count(*) FROM information_schema.tables WHERE lower(table_name) = lower(?)", [name]
    ).fetchall()
    return bool(rows and rows[0][0])


def claim_name(model, prefix, counter_attr):
    """The next `prefix` + number of this model's counter `counter_attr` that nothing holds yet.

    The counter is kept on the model; numbers held by a table or view of the
    database (another model's, the user's, a concept's) are skipped, never
    dropped. Call it under the connection's statement lock and create the
    table or view with a plain CREATE, so a name taken meanwhile fails loudly.
    """
    while True:
        counter = getattr(model, counter_attr, 0) + 1
        setattr(model, counter_attr, counter)
        name = prefix + str(counter)
        if not name_in_use(model, name):
            return name
