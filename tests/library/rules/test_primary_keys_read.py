"""The requirement check's read of the tables' primary keys agrees with DuckDB's own listing.

The check reads the keys without `duckdb_constraints()` (the tables' definitions, then
`pragma_table_info` of the keyed ones); the oracle is that listing, by hand on a plain connection:
the primary keys of the current database and schema, and every temporary table without one.
"""

import duckdb
import pytest

from morvik_duckdb.reasoners.rules import model_requirements

_ORACLE = (
    "SELECT table_name, constraint_column_names FROM duckdb_constraints() "
    "WHERE constraint_type = 'PRIMARY KEY' AND database_name = current_database() "
    "AND schema_name = current_schema() "
    "UNION ALL SELECT table_name, NULL FROM duckdb_tables() WHERE temporary"
)


class _Model:
    """What the read needs of a model: its connection (a plain one here) and a dict of its own."""

    def __init__(self, con):
        self.con = con


def _normal(rows):
    return sorted(((str(table), None if keys is None else frozenset(keys)) for table, keys in rows), key=repr)


_CASES = {
    "inline key": ["CREATE TABLE a (x INTEGER PRIMARY KEY, y VARCHAR)"],
    "composite table key": ["CREATE TABLE a (x INTEGER, y VARCHAR, z DOUBLE, PRIMARY KEY (y, x))"],
    "quoted and capitalised": ['CREATE TABLE "My T" ("Key Col" INTEGER, "B" INTEGER, PRIMARY KEY ("B", "Key Col"))'],
    "keyless and unique only": [
        "CREATE TABLE a (x INTEGER, y INTEGER UNIQUE)",
        "CREATE TABLE b (x INTEGER PRIMARY KEY, y INTEGER UNIQUE, UNIQUE (x, y))",
    ],
    "punctuation in quoted names, nested types": [
        'CREATE TABLE "B(c" ("X,y" INTEGER, "Q" VARCHAR, z INTEGER, s STRUCT(u INTEGER, v INTEGER[]), '
        'UNIQUE (z), PRIMARY KEY ("Q", "X,y"))',
        'CREATE TABLE "Say ""PRIMARY KEY""" ("a""b" INTEGER PRIMARY KEY, e ENUM(\'PRIMARY\', \'KEY\'))',
    ],
    "generated column and a foreign key": [
        "CREATE TABLE p (k INTEGER PRIMARY KEY)",
        "CREATE TABLE c (id INTEGER, k INTEGER REFERENCES p (k), g INTEGER GENERATED ALWAYS AS (id + 1), "
        "PRIMARY KEY (id, k))",
    ],
    "key words in literals and checks": [
        "CREATE TABLE a (x VARCHAR DEFAULT 'PRIMARY KEY (y)', y INTEGER CHECK (y > 0), \"primary\" INTEGER, "
        "PRIMARY KEY (\"primary\"))"
    ],
    "temporary tables, one shadowing": [
        "CREATE TABLE a (x INTEGER PRIMARY KEY)",
        "CREATE TEMP TABLE a (x INTEGER PRIMARY KEY)",
        "CREATE TEMP TABLE t (x INTEGER)",
    ],
    "several schemas": [
        "CREATE SCHEMA s",
        "CREATE TABLE s.a (x INTEGER PRIMARY KEY)",
        "CREATE TABLE a (y INTEGER, x INTEGER, PRIMARY KEY (x, y))",
        "CREATE TABLE s.b (x INTEGER, PRIMARY KEY (x))",
    ],
    "another schema current": [
        "CREATE SCHEMA s",
        "CREATE TABLE s.a (x INTEGER PRIMARY KEY)",
        "CREATE TABLE a (y INTEGER PRIMARY KEY)",
        "USE memory.s",
    ],
    "another database attached": [
        "ATTACH ':memory:' AS other",
        "CREATE TABLE other.a (x INTEGER PRIMARY KEY)",
        "CREATE TABLE b (x INTEGER PRIMARY KEY)",
    ],
    "key added by a replaced table": [
        "CREATE TABLE a (x INTEGER)",
        "CREATE OR REPLACE TABLE a (x INTEGER, y INTEGER, PRIMARY KEY (y))",
    ],
    "no tables": [],
}


@pytest.mark.parametrize("from_definitions", [True, False], ids=["definitions", "table info"])
@pytest.mark.parametrize("statements", list(_CASES.values()), ids=list(_CASES))
def test_primary_keys_as_duckdb_lists_them(statements, from_definitions, monkeypatch):
    """Read from the definitions, and from pragma_table_info where a definition is not read."""
    if not from_definitions:
        monkeypatch.setattr(model_requirements, "_definition_key", lambda text: None)
    con = duckdb.connect()
    try:
        for statement in statements:
            con.execute(statement)
        model = _Model(con)
        assert _normal(model_requirements._key_rows_now(model)) == _normal(con.execute(_ORACLE).fetchall())
    finally:
        con.close()


# DuckDB's own listing of the state the check reads, gathered by hand: the tables of the current
# database and the temporary ones, in the order of their numbers, with the current database and schema.
_STATE_ORACLE = (
    "SELECT list([database_name, schema_name, table_name, CAST(temporary AS VARCHAR), "
    "CAST(has_primary_key AS VARCHAR), sql] ORDER BY table_oid), current_database(), current_schema() "
    "FROM duckdb_tables() WHERE database_name IN (current_database(), 'temp')"
)


def _as_oracle_lists(state):
    tables, database, schema = state
    listed = [[d, s, n, str(t).lower(), str(k).lower(), sql] for d, s, n, t, k, sql in tables]
    return (listed or None, database, schema)


# The cases where what is listed depends on more than one table's definition.
_LISTING_CASES = ("no tables", "inline key", "temporary tables, one shadowing", "several schemas",
                  "another schema current", "another database attached")


@pytest.mark.parametrize("statements", [_CASES[name] for name in _LISTING_CASES], ids=_LISTING_CASES)
def test_the_state_read_beside_a_mark_is_the_state_as_duckdb_lists_it(statements):
    """The check reads the tables' state as rows of its mark's statement (the statement's one row
    with NULLs where no table is listed): the same state as read alone, and as DuckDB's aggregate of
    its own listing gives it, through both marks of a model's connection."""
    from morvik_duckdb import Model
    from engine_release import release_and_close

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = Model("state", connection=con)
    try:
        for statement in statements:
            con.execute(statement)
        oracle = con.execute(_STATE_ORACLE).fetchone()
        more, rows = model_requirements._KEY_STATE_MORE, model_requirements._KEY_STATE_ROWS
        marked = model.con.statement_mark(*more, rows=rows)
        reported = model.con.reporting_mark(*more, rows=rows)
        for values in (marked[4:], reported[5:]):
            state = model_requirements._key_state(values)
            assert _as_oracle_lists(state) == tuple(oracle)
            assert state == model_requirements._key_state_now(model)
        # The mark's own values come first, as without the listing.
        assert len(marked) == 7 and len(reported) == 8 and reported[4] == 0
    finally:
        release_and_close(con)


def test_a_changed_key_is_read_again():
    """The rows are kept per state of the tables: a table's key dropped or changed is seen."""
    con = duckdb.connect()
    try:
        con.execute("CREATE TABLE a (x INTEGER PRIMARY KEY, y INTEGER)")
        model = _Model(con)
        assert _normal(model_requirements._key_rows_now(model)) == [("a", frozenset({"x"}))]
        con.execute("CREATE OR REPLACE TABLE a (x INTEGER, y INTEGER, PRIMARY KEY (x, y))")
        assert _normal(model_requirements._key_rows_now(model)) == [("a", frozenset({"x", "y"}))]
        con.execute("CREATE OR REPLACE TABLE a (x INTEGER, y INTEGER)")
        assert _normal(model_requirements._key_rows_now(model)) == []
        assert _normal(con.execute(_ORACLE).fetchall()) == []
    finally:
        con.close()


def test_a_table_gone_between_the_reads_falls_back_to_the_listing(monkeypatch):
    """A state naming a keyed table that is no longer there, whose key its definition does not
    give, reads DuckDB's listing instead."""
    monkeypatch.setattr(model_requirements, "_definition_key", lambda text: None)
    con = duckdb.connect()
    try:
        con.execute("CREATE TABLE a (x INTEGER PRIMARY KEY)")
        model = _Model(con)
        state = model_requirements._key_state_now(model)
        con.execute("DROP TABLE a")
        con.execute("CREATE TABLE b (z INTEGER PRIMARY KEY)")
        assert _normal(model_requirements._key_rows_at(model, state)) == [("b", frozenset({"z"}))]
    finally:
        con.close()


@pytest.mark.parametrize(
    "text",
    [
        None,
        "",
        "CREATE TABLE a(x INTEGER PRIMARY KEY",
        "CREATE TABLE a(x VARCHAR DEFAULT('open), PRIMARY KEY(x));",
        "CREATE TABLE a(x INTEGER PRIMARY KEY, y INTEGER, PRIMARY KEY(y));",
        "CREATE TABLE a(x INTEGER, PRIMARY KEY());",
        "SELECT 1",
    ],
)
def test_a_definition_not_read_with_certainty_asks_duckdb(text):
    assert model_requirements._definition_key(text) is None
