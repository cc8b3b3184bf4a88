"""Concepts on a real Model, with the real concept-table writer."""

import pytest


def test_concept_on_a_model(model):
    from morvik_duckdb.dsl.concept import Concept

    person = Concept(model, "Person")
    assert model._concepts["Person"] is person and model._schema_dirty is True
    rows = model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ?", ["person"]
    ).fetchall()
    assert rows == [("id",)]
    start = model.ref_counter
    assert person.ref().alias == f"Person_{start + 1}"
    with pytest.raises(AttributeError, match="Undeclared properties are not auto-created"):
        person.salary
