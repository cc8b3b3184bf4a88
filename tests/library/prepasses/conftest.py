import pytest

import prepass_fakes
from morvik_duckdb.compiler import alias_canon


@pytest.fixture(autouse=True)
def union_class(monkeypatch):
    """The pre-passes build one-member unions of the stand-in class."""
    from morvik_duckdb.model import union_query

    monkeypatch.setattr(union_query, "UnionQuery", prepass_fakes.UnionQuery)


@pytest.fixture
def signatures(monkeypatch):
    """A canonical signature read from each sub-query's `shape` (raises when it has none)."""
    calls = []

    def canonical_signature(query, serialize_query):
        calls.append(query)
        return "SIG:" + query.shape

    monkeypatch.setattr(alias_canon, "canonical_signature", canonical_signature)
    return calls


@pytest.fixture
def model():
    m = prepass_fakes.new_model()
    yield m
    m.close()
