"""A full resynchronisation of a real model against the real engine's catalog functions."""

import pytest

from morvik_duckdb.compiler import catalog_sync as cs
from morvik_duckdb.schema import catalog_batch
from morvik_duckdb.sql.model_session import session_of


@pytest.fixture
def model():
    from morvik_duckdb.model.model import Model

    m = Model()
    yield m
    m.close()


def test_declared_model_resyncs_cleanly_and_stays_in_sync(model, capsys):
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.property import Property
    from morvik_duckdb.dsl.types import Integer, String

    Concept(model, "Org", identify_by={"code": String})
    Concept(model, "Person", identify_by={"pid": Integer})
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    Property(model, "{Concept:Person} works at {Concept:Org}")
    model.constraints["adults"] = "SELECT 1 WHERE false"
    cs.sync_catalog_to_cpp(model)
    assert "WARNING" not in capsys.readouterr().out
    assert model._schema_dirty is False and model._catalog_synced_epoch == cs._SYNC_EPOCH[0]
    assert "adults" in model.con.execute("SELECT vesk_get_constraints()").fetchone()[0]
    model._plan_cache["k"] = {"sql": "x"}
    cs.sync_catalog_to_cpp(model)
    assert "k" in model._plan_cache
    # a clear by anybody else sends the model through a full pass again
    model.con.execute("SELECT vesk_clear_catalog()").fetchall()
    cs.sync_catalog_to_cpp(model)
    assert "k" not in model._plan_cache and model._schema_dirty is False


def test_a_full_pass_sends_queued_keys_but_not_what_its_clear_undoes(model, monkeypatch):
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.property import Property
    from morvik_duckdb.dsl.types import Integer, String

    org = Concept(model, "Org", identify_by={"code": String})
    person = Concept(model, "Person", identify_by={"pid": Integer})
    person.age = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    person.employer = Property(model, "{Concept:Person} has {Concept:Org:employer}")
    assert len(model._pending_catalog_batch) > 0
    # an extra registration goes in the replacing statement too (a concept over the same table)
    model._extra_catalog_rows.append(lambda: [("vesk_register_concept", ("Employer", "org", "code", ""))])
    sent, concepts = [], []
    emit, replace = catalog_batch._emit, catalog_batch.CatalogBatch.replace_catalog
    monkeypatch.setattr(catalog_batch, "_emit", lambda con, fn, *rest: sent.append(fn) or emit(con, fn, *rest))
    monkeypatch.setattr(catalog_batch.CatalogBatch, "replace_catalog",
                        lambda batch, con: (concepts.extend(batch._rows["vesk_register_concept"]),
                                            replace(batch, con), sent.append("vesk_register_catalog"))[1])
    cs.sync_catalog_to_cpp(model)
    # the queued keys go first, at the replacing statement (recorded once it returned)
    assert sent == ["vesk_register_fk", "vesk_register_catalog"]
    assert sorted(concepts) == [("Employer",), ("Org",), ("Person",)]
    assert model._schema_dirty is False and not model._fk_registration_failures
    assert len(session_of(model).schema.pending_batch or ()) == 0
    raw = model.con._con
    raw.execute("INSERT INTO org VALUES ('a'), ('b')")
    raw.execute("INSERT INTO person (pid, age, employer_id) VALUES (1, 30, 'a'), (2, 40, 'a'), (3, NULL, NULL)")
    rows = model.where(person.employer == org).select(person.pid, org.code).to_df()
    assert sorted(map(tuple, rows.values.tolist())) == [(1, "a"), (2, "a")]


def _declare_people(model):
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.property import Property
    from morvik_duckdb.dsl.types import Integer, String

    org = Concept(model, "Org", identify_by={"code": String})
    person = Concept(model, "Person", identify_by={"pid": Integer})
    person.age = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    person.employer = Property(model, "{Concept:Person} has {Concept:Org:employer}")
    return org, person


def _registrations_of_first_write(model, write):
    from query_log import rows_and_statements

    _, texts = rows_and_statements(model, write)
    return [" ".join(t.split()) for t in texts if "vesk_register" in t or "vesk_mark" in t]


@pytest.mark.parametrize("refused_key", [False, True], ids=["every row taken", "a key refused"])
def test_the_first_write_sends_the_declarations_queued_in_one_statement(model, refused_key):
    org, person = _declare_people(model)
    if refused_key:
        # A key whose parent column is not unique: the engine refuses it, whatever the statement.
        catalog_batch.queue(model, "vesk_register_fk", ("org", "code", "person", "age"))
    texts = _registrations_of_first_write(model, lambda: model.con.execute("INSERT INTO org VALUES ('a'), ('b')"))
    assert texts[0] == "SELECT vesk_register_rows(?::VARCHAR[], ?::VARCHAR[]) WHERE vesk_note_writes()"
    failures = session_of(model).schema.fk_registration_failures
    if refused_key:
        # Refused as one statement, the rows go function by function, which learn the refusal.
        assert any(t.startswith("SELECT vesk_register_fk(") for t in texts[1:])
        assert [entry["params"] for entry in failures] == [("org", "code", "person", "age")]
        assert "is not unique" in failures[0]["error"]
    else:
        assert texts == texts[:1] and not failures
    assert len(session_of(model).schema.pending_batch or ()) == 0
    raw = model.con._con
    raw.execute("INSERT INTO person (pid, age, employer_id) VALUES (1, 30, 'a'), (2, 40, 'b'), (3, NULL, NULL)")
    # Plain SQL is the oracle of the navigation through the key.
    expected = raw.execute("SELECT p.pid, o.code FROM person p JOIN org o ON p.employer_id = o.code").fetchall()
    rows = model.where(person.employer == org).select(person.pid, org.code).to_df()
    assert sorted(map(tuple, rows.values.tolist())) == sorted(expected) == [(1, "a"), (2, "b")]
