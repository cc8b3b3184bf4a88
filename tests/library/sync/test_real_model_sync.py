"""A full resynchronisation of a real model against the real engine's catalog functions."""

import pytest

from morvik_duckdb.compiler import catalog_sync as cs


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
