"""Bringing outside rows into the model's database as data inputs.

`data` (`Model.data`) registers a DataFrame (or Arrow table) as "df_<n>" and
copies it into a table of that name when the name is first used; `table`
(`Model.Table`) copies an existing table or view, whole and with its column
types, into a table named after the last part of its dotted name; `ref_view`
(in `wrapper`) gives a `DataFrameWrapper.ref` its view. Each returns or backs a
`DataFrameWrapper` whose name is the new table or view.

Several models may share one database and each numbers its own names, so
nothing here drops or replaces a relation it did not make itself: generated
names skip any number a table or view already holds (see `claim_name`), a
copy whose plain name is held by something else (the source itself, a
concept's table, another model's copy) goes under that name with a number,
and an alias given to `ref` that names an existing relation is refused.
"""

from ..schema.concept_schema import _statement_lock
from ..sql.quoting import quote_identifier
from ..sql.names import claim_name, name_in_use
from ..sql.model_session import session_of
from .wrapper import DF_COUNTER, DF_PREFIX, DataFrameWrapper, copy_rows, ref_view

__all__ = ["copy_rows", "data", "ref_view", "table"]


def data(model, df):
    """Register `df` (a pandas DataFrame or Arrow table) under a new name "df_<n>" and wrap it.

    Its rows are copied into a table of that name once the name is first asked for
    (`DataFrameWrapper`): a load reads the frame where it is, through DuckDB's own scan of it.
    """
    with _statement_lock(session_of(model).database.con):
        name = claim_name(model, DF_PREFIX, DF_COUNTER)
        session_of(model).database.con.register(name, df)
    return DataFrameWrapper(df, name=name, model=model, copied=False)


def table(model, table_name):
    """Read the table or view `table_name` ("t", "schema.t" or "catalog.schema.t") whole and copy it.

    The copy is an unqualified table named by the last part of the name when
    that name is free, or when it holds this model's earlier copy of the same
    source (which is replaced); otherwise it takes that name, "_" and a number.
    The source itself is never written.
    """
    parts = table_name.split(".")
    source = ".".join(quote_identifier(p) for p in parts)
    copies = session_of(model).loading.table_copies
    with _statement_lock(session_of(model).database.con):
        # Read first: a missing source fails here, before a name is claimed.
        session_of(model).database.con.execute("SELECT * FROM " + source + " LIMIT 0").fetchall()
        name = copies.get(table_name)
        replace = name is not None and name_in_use(model, name)
        if not replace:
            name = parts[-1]
            if _held_by_other_than_source(model, name, parts):
                name = claim_name(model, name + "_", "_table_counter")
        quoted = quote_identifier(name)
        create = "CREATE OR REPLACE TABLE " if replace else "CREATE TABLE "
        # Copied inside the database, so every column keeps its type and every value its exact
        # form; a frame in between would turn HUGEINT and DECIMAL into DOUBLE and DATE into
        # TIMESTAMP. The frame is only the wrapper's view of the rows: it is not registered,
        # since a registered relation would stand in front of the exact copy under the same name.
        session_of(model).database.con.execute(create + quoted + " AS SELECT * FROM " + source + ";").fetchall()
        frame = session_of(model).database.con.execute("SELECT * FROM " + quoted).df()
        copies[table_name] = name
    return DataFrameWrapper(frame, name=name, model=model)


def _held_by_other_than_source(model, name, parts):
    """Whether a table or view named `name` exists that is not the qualified source `parts`.

    The source counts as other when it lies in the current schema, where the
    copy would take its place.
    """
    rows = session_of(model).database.con.execute(
        "SELECT table_catalog, table_schema, table_schema = current_schema() "
        "AND table_catalog = current_database() FROM information_schema.tables "
        "WHERE lower(table_name) = lower(?)",
        [name],
    ).fetchall()
    qualifier = [part.lower() for part in parts[:-1]]
    for catalog, schema, current in rows:
        held = [catalog.lower(), schema.lower()]
        if current or not qualifier or not (held[-len(qualifier):] == qualifier or qualifier == held[:1]):
            return True
    return False
