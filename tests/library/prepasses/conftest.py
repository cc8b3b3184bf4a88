import pytest

import prepass_fakes
from morvik_duckdb.compiler import alias_canon


@pytest.fixture(autouse=True)
def union_sql(monkeypatch):
    """A union's SQL is a text naming its members: the passes are tested, not the compiler (whose
    catalog synchronisation would add its own registrations to the recorded statements)."""
    from morvik_duckdb.query.union_query import UnionQuery

    def to_sql(union):
        return " UNION ".join("SELECT * FROM " + member.alias for member in union.queries)

    monkeypatch.setattr(UnionQuery, "to_sql", to_sql)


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
