"""Declarations on a database the model opened for itself skip the table probe while nothing but
their own statements ran there; anything else that runs, or is handed out, brings the probe back.

The oracle is the same declarations on a connection the model adopted, where the probe always
runs: the tables, their columns and what each concept found must be the same."""

import os

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.sql.model_session import session_of

from tests.library.engine_release import close_model_and_connection, release_and_close


def _known(model):
    return session_of(model).schema.known_tables


def _probes(model):
    """A counter of the table probes the model's connection runs from now on."""
    from morvik_duckdb.schema.concept_schema import TABLE_PROBE_SQL

    seen = []
    proxy = type(model.con)
    original = proxy.execute_catalog_neutral

    def counting(self, query, *args, **kwargs):
        if query == TABLE_PROBE_SQL:
            seen.append(args)
        return original(self, query, *args, **kwargs)

    return seen, counting


# Something that makes a table `person` (with one row) before `Person` is declared, each by a road
# the model sees: the concept must adopt it, as on any other database.
MAKERS = {
    "a statement": lambda m: m.con.execute("CREATE TABLE person AS SELECT 'p1' AS ssn, 40 AS age"),
    "a temporary table": lambda m: m.con.execute("CREATE TEMP TABLE person AS SELECT 'p1' AS ssn, 40 AS age"),
    "a registered frame": lambda m: m.con.register("person", pd.DataFrame({"ssn": ["p1"], "age": [40]})),
    "a relation's text": lambda m: m.con.sql("CREATE TABLE person AS SELECT 'p1' AS ssn, 40 AS age"),
    "the raw connection": lambda m: m.con.raw_connection().execute(
        "CREATE TABLE person AS SELECT 'p1' AS ssn, 40 AS age"),
    "a cursor": lambda m: m.con.cursor().execute("CREATE TABLE person AS SELECT 'p1' AS ssn, 40 AS age"),
}


@pytest.mark.parametrize("maker", sorted(MAKERS))
def test_a_table_made_before_the_declaration_is_adopted(maker):
    m = Model()
    try:
        # The declarations before it keep the model's knowledge; what the maker runs ends it.
        m.Concept("Other", identify_by={"key": Integer})
        assert _known(m) == {"other"}
        MAKERS[maker](m)
        P = m.Concept("Person", identify_by={"ssn": String})
        assert _known(m) is None
        assert P._table_pre_existed is True
        assert m.con.execute("SELECT ssn, age FROM person").fetchall() == [("p1", 40)]
    finally:
        m.close()


def _declare(m, script):
    """The declarations of `script` on `m`; what each concept found, by name."""
    found = {}
    for name, table, identity, members in script:
        c = m.Concept(name, table_name=table, identify_by=identity)
        for member, kind in members:
            setattr(c, member, m.Property(f"{c} has {kind:{member}}"))
        found[name] = c._table_pre_existed
    return found


def _columns(con):
    return con.execute(
        "SELECT table_name, column_name, data_type FROM duckdb_columns() "
        "WHERE database_name = current_database() ORDER BY table_name, column_index").fetchall()


SCRIPTS = {
    "one concept per table": [
        ("Supplier", None, {"name": String}, [("supply", Float)]),
        ("Route", None, {"id": Integer}, [("cost", Float), ("flow", Float)]),
    ],
    # The second concept finds the first one's table, as the probe would.
    "two concepts on one table": [
        ("Account", "ledger", {"number": Integer}, [("balance", Float)]),
        ("Entry", "ledger", {"number": Integer}, [("memo", String)]),
    ],
    "a keyless concept and a navigation": [
        ("Note", None, None, [("text", String)]),
        ("Tag", None, {"label": String}, []),
    ],
}


@pytest.mark.parametrize("script", sorted(SCRIPTS))
def test_declarations_make_what_the_probe_would(script):
    own = Model()
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    adopted = Model(connection=raw)
    try:
        assert _known(adopted) is None
        seen, counting = _probes(own)
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(type(own.con), "execute_catalog_neutral", counting)
            found_own = _declare(own, SCRIPTS[script])
            assert seen == []
            found_adopted = _declare(adopted, SCRIPTS[script])
            assert len(seen) == len(SCRIPTS[script])
        assert found_own == found_adopted
        assert _columns(own.con) == _columns(adopted.con)
    finally:
        own.close()
        close_model_and_connection(adopted)


def test_only_a_database_of_the_models_own_is_known(tmp_path):
    fresh = Model()
    shared = Model(db_path=":memory:psmall_shared")
    stored = Model(db_path=os.path.join(str(tmp_path), "m.duckdb"))
    try:
        assert _known(fresh) == set()
        assert _known(shared) is None
        assert _known(stored) is None
        R = fresh.Concept("Row", identify_by={"id": Integer})
        R.v = fresh.Property(f"{R} has {Float:v}")
        assert _known(fresh) == {"row"}
        # A load writes rows only: the tables stay as the declarations made them.
        fresh.con.execute("INSERT INTO row VALUES (1, 2.5)")
        assert _known(fresh) == {"row"}
        # A statement of the user's that may change a table: from here on the probe answers.
        fresh.con.execute("CREATE TABLE other_table (x INTEGER)")
        assert _known(fresh) is None
        again = fresh.Concept("Again", table_name="row", identify_by={"id": Integer})
        assert again._table_pre_existed is True
        assert fresh.con.execute("SELECT * FROM row").fetchall() == [(1, 2.5)]
    finally:
        for m in (fresh, shared, stored):
            m.close()


def test_a_raw_statement_between_declarations_sees_their_tables():
    m = Model()
    try:
        S = m.Concept("Supplier", identify_by={"name": String})
        S.supply = m.Property(f"{S} has {Float:supply}")
        assert m.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'supplier' "
                             "ORDER BY column_index").fetchall() == [("name",), ("supply",)]
        C = m.Concept("Customer", identify_by={"name": String})
        assert C._table_pre_existed is False
        m.con.execute("INSERT INTO supplier VALUES ('s1', 3.0)")
        assert m.con.execute("SELECT * FROM supplier").fetchall() == [("s1", 3.0)]
    finally:
        m.close()
