import sys

import pytest

from dsl_fakes import (
    FakeModel,
    _fake_concept_schema_module,
    _fake_path_module,
    _fake_property_module,
    _fake_relationship_module,
    _fake_rpq_module,
)


@pytest.fixture(autouse=True)
def fake_collaborators(monkeypatch):
    rpq = _fake_rpq_module()
    modules = {
        "property": _fake_property_module(),
        "relationship": _fake_relationship_module(),
        "rpq": rpq,
        "path": _fake_path_module(rpq),
        "concept_schema": _fake_concept_schema_module(),
    }
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.property", modules["property"])
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.relationship", modules["relationship"])
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.rpq", modules["rpq"])
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.path", modules["path"])
    monkeypatch.setitem(sys.modules, "morvik_duckdb.schema.concept_schema", modules["concept_schema"])
    return modules


@pytest.fixture
def model():
    m = FakeModel()
    yield m
    m.con.close()
