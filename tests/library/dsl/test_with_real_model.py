"""Concepts on a real Model, with the real concept-table writer."""

import importlib
import sys

import pytest

try:
    _model_module = importlib.import_module("morvik_duckdb.model.model")
    _schema_module = importlib.import_module("morvik_duckdb.schema.concept_schema")
except Exception:  # collaborators not available in this checkout
    _model_module = _schema_module = None

pytestmark = pytest.mark.skipif(_model_module is None, reason="Model or concept schema not available")


@pytest.fixture
def real_model(monkeypatch):
    monkeypatch.setitem(sys.modules, "morvik_duckdb.schema.concept_schema", _schema_module)
    try:
        model = _model_module.Model(require_extension=False)
    except Exception as error:  # pragma: no cover - depends on the local build
        pytest.skip(f"Model could not be constructed: {error}")
    yield model
    close = getattr(model, "close", None)
    if close is not None:
        close()


def test_concept_on_a_real_model(real_model):
    from morvik_duckdb.dsl.concept import Concept

    person = Concept(real_model, "Person")
    assert real_model._concepts["Person"] is person and real_model._schema_dirty is True
    rows = real_model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ?", ["person"]
    ).fetchall()
    assert rows == [("id",)]
    start = real_model.ref_counter
    assert person.ref().alias == f"Person_{start + 1}"
    with pytest.raises(AttributeError, match="Undeclared properties are not auto-created"):
        person.salary
