"""A statement through the model's connection finds the caller's DataFrames, Arrow tables and
relations by name, where a plain DuckDB connection finds them: the calling frame's locals, then
its globals, and a table of the database of the same name before either."""

import gc
import weakref

import duckdb
import pandas as pd
import pyarrow as pa
import pytest

from morvik_duckdb import Integer, Model

# Read by the statements below as a global of the calling frame.
shared_frame = pd.DataFrame({"a": [100, None, 200]})
shadowed = pd.DataFrame({"a": [1000]})

KINDS = {
    "pandas": lambda con: pd.DataFrame({"a": [1, 2, None]}),
    "arrow": lambda con: pa.table({"a": pa.array([4, None, 5], pa.int64())}),
    "relation": lambda con: con.sql("SELECT * FROM (VALUES (7), (NULL), (8)) AS t(a)"),
}

STATEMENTS = [
    ("SELECT sum(a), count(*), count(a) FROM local_frame", ()),
    ("SELECT a FROM local_frame WHERE a > ? ORDER BY a", ([1],)),
    ("SELECT count(*) FROM local_frame l JOIN shared_frame g ON l.a < g.a", ()),
]


@pytest.fixture(scope="module")
def model():
    """One model for the file: each test names tables and concepts of its own."""
    m = Model("callers")
    yield m
    m.close()


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("sql, params", STATEMENTS, ids=["aggregate", "parameter", "local beside global"])
def test_a_statement_finds_the_callers_local_as_duckdb_does(model, kind, sql, params):
    plain = duckdb.connect()
    try:
        local_frame = KINDS[kind](plain)  # noqa: F841 (read by name by the statement)
        expected = plain.execute(sql, *params).fetchall()
        local_frame = KINDS[kind](model.con)  # noqa: F841
        assert model.con.execute(sql, *params).fetchall() == expected
    finally:
        plain.close()


def test_a_local_shadows_a_global_and_a_table_shadows_both(model):
    shadowed = pd.DataFrame({"a": [1, 2]})  # noqa: F841
    plain = duckdb.connect()
    try:
        answers = []
        for con in (plain, model.con):
            answers.append(con.execute("SELECT sum(a) FROM shadowed").fetchall())
            con.execute("CREATE TABLE shadowed (a INTEGER)")
            con.execute("INSERT INTO shadowed VALUES (5)")
            answers.append(con.execute("SELECT sum(a) FROM shadowed").fetchall())
        assert answers[:2] == answers[2:] == [[(3,)], [(5,)]]
    finally:
        plain.close()


def test_a_model_table_of_the_same_name_wins(model):
    model.Concept("Guest", identify_by={"id": Integer})
    model.con.execute("INSERT INTO guest (id) VALUES (1), (2)")
    guest_frame = pd.DataFrame({"id": [7, 8, 9]})  # noqa: F841
    guest = pd.DataFrame({"id": [7, 8, 9]})  # noqa: F841
    assert model.con.execute("SELECT count(*) FROM guest").fetchall() == [(2,)]
    assert model.con.execute("SELECT count(*) FROM guest_frame").fetchall() == [(3,)]


def test_a_write_from_a_local_frame_reaches_the_model(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Property(f"{person} has {Integer:age}")
    arrivals = pd.DataFrame({"id": [1, 2, 3], "age": [30, None, 50]})  # noqa: F841
    model.con.execute("INSERT INTO person (id, age) SELECT id, age FROM arrivals")
    got = model.where(person.age > 20).select(person.id).to_df()
    assert sorted(got["id"]) == [1, 3]


def test_a_name_found_nowhere_is_still_duckdbs_error(model):
    with pytest.raises(duckdb.CatalogException, match="nowhere_frame"):
        model.con.execute("SELECT * FROM nowhere_frame")
    assert model.con.execute("SELECT 1").fetchall() == [(1,)]


def test_a_frame_of_a_helper_function_is_the_helpers(model):
    """As in DuckDB, only the calling frame is searched: a local of the caller's caller is not."""

    def run(con):
        return con.execute("SELECT count(*) FROM outer_frame").fetchall()

    outer_frame = pd.DataFrame({"a": [1]})  # noqa: F841
    plain = duckdb.connect()
    try:
        for con in (plain, model.con):
            with pytest.raises(duckdb.CatalogException, match="outer_frame"):
                run(con)
    finally:
        plain.close()


def test_writes_from_local_frames_keep_a_rule_over_the_table_in_step(model):
    """Rows inserted and deleted from frames reach a closure kept as a view over the edges, checked
    against recursive SQL over the same edges."""
    model.enable_fivm_bridge = True
    node = model.Concept("Stop", identify_by={"id": Integer})
    link = model.Relationship(f"{node} links {node:to}")
    reach = model.Relationship(f"{node} reaches {node:far}")
    p, q, r = node.ref(), node.ref(), node.ref()
    model.where(link(p, q)).define(reach(p, q))
    model.where(reach(p, q), link(q, r)).define(reach(p, r))
    model.con.execute("INSERT INTO stop (id) SELECT range FROM range(5)")
    table = "rel_stop_to_stop"

    def pairs():
        a, b = node.ref(), node.ref()
        got = model.where(reach(a, b)).select(a.id, b.id).to_df()
        expected = model.con.execute(
            "WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM " + table
            + " UNION SELECT c.s, e.target_id FROM c JOIN " + table + " e ON e.source_id = c.t) "
            "SELECT DISTINCT s, t FROM c ORDER BY ALL").fetchall()
        return sorted(map(tuple, got.values.tolist())), expected

    arrivals = pd.DataFrame({"a": [0, 1, 2], "b": [1, 2, None]})  # noqa: F841
    model.con.execute("INSERT INTO " + table + " SELECT a, b FROM arrivals WHERE b IS NOT NULL")
    got, expected = pairs()
    assert got == expected == [(0, 1), (0, 2), (1, 2)]
    leaving = pa.table({"a": [0]})  # noqa: F841
    model.con.execute("DELETE FROM " + table + " WHERE source_id IN (SELECT a FROM leaving)")
    got, expected = pairs()
    assert got == expected == [(1, 2)]


def test_a_statement_keeps_no_local_of_its_caller_alive(model):
    """Reading a function's locals keeps a snapshot of them on its frame (before Python 3.13): a
    statement whose text names none of them must not read them, or an object the function then
    drops lives on."""

    class Held:
        pass

    held = Held()
    gone = weakref.ref(held)
    assert model.con.execute("SELECT 42").fetchall() == [(42,)]
    del held
    gc.collect()
    assert gone() is None
