import sys
import types

import pytest

import prepass_fakes
from morvik_duckdb import unbuilt


@pytest.fixture(autouse=True)
def union_class(monkeypatch):
    """The pre-passes build one-member unions of the stand-in class."""
    monkeypatch.setitem(unbuilt._MODULES, "UnionQuery", "prepass_fakes")


@pytest.fixture
def signatures(monkeypatch):
    """A canonical signature read from each sub-query's `shape` (raises when it has none)."""
    calls = []

    def canonical_signature(query, serialize_query):
        calls.append(query)
        return "SIG:" + query.shape

    module = types.ModuleType("morvik_duckdb.compiler.alias_canon")
    module.canonical_signature = canonical_signature
    monkeypatch.setitem(sys.modules, "morvik_duckdb.compiler.alias_canon", module)
    return calls


@pytest.fixture
def model():
    return prepass_fakes.FakeModel()
