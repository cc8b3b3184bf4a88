"""Foreign keys between tables the model made on a database of its own go to the engine with their
schema facts (`vesk_register_fk_known`), without the engine's read of the schema; every other key
takes the engine's check.

The oracle is the same declarations on databases where the check always runs (a named in-memory
database, a file, an adopted connection): the engine's catalog must answer alike, seen through
the compiled SQL of queries over the keys (a total key whose data holds loses its join), and the
keys the engine refused."""

import os

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.sql.model_session import session_of

from tests.library.engine_release import close_model_and_connection


@pytest.fixture
def sent(sent_statements):
    return sent_statements




def _road(road, tmp_path):
    if road == "own":
        return Model()
    if road == "named":
        return Model(db_path=":memory:reg_keys_" + str(os.getpid()))
    if road == "file":
        return Model(db_path=os.path.join(str(tmp_path), "keys.duckdb"))
    return Model(connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}))


def _declare(m):
    S = m.Concept("Supplier", identify_by={"name": String})
    S.supply = m.Property(f"{S} has {Float:supply}")
    C = m.Concept("Customer", identify_by={"code": Integer})
    R = m.Concept("Route", identify_by={"id": Integer})
    R.supplier = m.Property(f"{R} has {S:supplier}")
    # A required key is NOT NULL: total, so a compile may drop its join once its data holds.
    R.customer = m.Property(f"{R} has {C:customer}", required=True)
    R.cost = m.Property(f"{R} has {Float:cost}")
    return S, C, R


def _load(m):
    m.con.execute("INSERT INTO supplier VALUES ('s1', 5.0), ('s2', NULL)")
    m.con.execute("INSERT INTO customer VALUES (1), (2)")
    m.con.execute("INSERT INTO route VALUES (10, 's1', 1, 2.0), (11, NULL, 2, 3.0), (12, 's2', 2, NULL)")


def _answers(m, S, C, R):
    queries = [
        m.where(R).select(R.id, R.supplier.name),
        m.where(R).select(R.id, R.customer.code),
        m.where(R, R.supplier == S).select(R.id, S.supply),
        m.where(R, R.customer == C, R.cost > 1).select(C.code, R.cost),
    ]
    rows = [sorted((tuple(None if v != v else v for v in row) for row in q.to_df().itertuples(index=False)), key=repr)
            for q in queries]
    return [q.to_sql() for q in queries], rows


@pytest.mark.parametrize("road", ["named", "file", "adopted"])
def test_keys_of_made_tables_answer_as_the_checked_keys(road, tmp_path, sent):
    own = Model()
    other = _road(road, tmp_path)
    try:
        answers, functions = [], []
        for m in (own, other):
            concepts = _declare(m)
            _load(m)
            answers.append(_answers(m, *concepts))
            functions.append([f for statement in sent for f in statement])
            sent.clear()
        own_answers, other_answers = answers
        vouched, checked = functions
        # The nullable key goes with its facts; the required one was changed by the NOT NULL
        # statement after its column was added, so the engine checks it.
        assert vouched.count("vesk_register_fk_known") == 1 and vouched.count("vesk_register_fk") == 1
        assert "vesk_register_fk_known" not in checked
        assert own_answers == other_answers
        assert session_of(own).schema.fk_registration_failures is None
    finally:
        own.close()
        close_model_and_connection(other) if road == "adopted" else other.close()


# Between the declarations and the flush of their keys, the schema changes by a road the model
# sees: the parent loses its primary key. A road that sends the queued keys before its statement
# runs registers them against the schema as it was; the raw connection runs its statements first,
# so the engine must then refuse the key, where a stale fact would register it. Either way the
# model's own database must end as the checked road does.
CHANGES = {
    "the raw connection": lambda m: m.con.raw_connection().execute(
        "DROP TABLE supplier; CREATE TABLE supplier (name VARCHAR, supply DOUBLE)"),
    "a cursor": lambda m: m.con.cursor().execute(
        "DROP TABLE supplier; CREATE TABLE supplier (name VARCHAR, supply DOUBLE)"),
    "statements through the model": lambda m: [
        m.con.execute("DROP TABLE supplier"), m.con.execute("CREATE TABLE supplier (name VARCHAR, supply DOUBLE)")],
}


def _refused_after(m, change):
    S = m.Concept("Supplier", identify_by={"name": String})
    S.supply = m.Property(f"{S} has {Float:supply}")
    R = m.Concept("Route", identify_by={"id": Integer})
    R.supplier = m.Property(f"{R} has {S:supplier}")
    CHANGES[change](m)
    m.con.execute("SELECT 1").fetchall()
    failures = session_of(m).schema.fk_registration_failures or []
    return [(entry["params"], "is not unique" in entry["error"]) for entry in failures]


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_change_before_the_flush_ends_as_the_check(change, sent):
    own, named = Model(), Model(db_path=":memory:reg_change_" + str(os.getpid()))
    try:
        refused = _refused_after(own, change)
        assert refused == _refused_after(named, change)
        if change == "the raw connection":
            assert refused == [(("route", "supplier_id", "supplier", "name"), True)]
            assert "vesk_register_fk_known" not in [f for statement in sent for f in statement]
    finally:
        own.close()
        named.close()


def test_a_load_right_after_the_declarations_sends_the_facts_first(sent):
    m = Model()
    try:
        S = m.Concept("Supplier", identify_by={"name": String})
        R = m.Concept("Route", identify_by={"id": Integer})
        R.supplier = m.Property(f"{R} has {S:supplier}")
        frame = pd.DataFrame({"name": ["s1"]})
        m.con.register("frame_s", frame)  # a passthrough that may make tables: the facts go
        m.con.execute("INSERT INTO supplier SELECT name FROM frame_s")
        assert "vesk_register_fk_known" not in [f for statement in sent for f in statement]
        sent.clear()
        T = m.Concept("Truck", identify_by={"id": Integer})
        T.route = m.Property(f"{T} has {R:route}")
        m.con.execute("SELECT 1").fetchall()
        # Declared after the record ended: checked.
        assert "vesk_register_fk_known" not in [f for statement in sent for f in statement]
        assert session_of(m).schema.fk_registration_failures is None
    finally:
        m.close()


@pytest.mark.parametrize(
    "identity, known",
    [
        ({"name": String}, True),
        ({"id": Integer}, True),
        # A composite identity's key is its generated text: no primary key of its own.
        ({"a": Integer, "b": String}, False),
    ],
)
def test_which_keys_carry_their_facts(identity, known, sent):
    m = Model()
    try:
        P = m.Concept("Parent", identify_by=identity)
        K = m.Concept("Kid", identify_by={"id": Integer})
        K.parent = m.Property(f"{K} has {P:parent}")
        m.con.execute("SELECT 1").fetchall()
        assert ("vesk_register_fk_known" in [f for statement in sent for f in statement]) is known
    finally:
        m.close()
