import pytest

import split_fakes
from morvik_duckdb.query import query_aggregate_split, query_topk_aggregate_split


@pytest.fixture(autouse=True)
def fake_query_class(monkeypatch):
    """The splits build stand-in queries instead of real ones."""
    for module in (query_aggregate_split, query_topk_aggregate_split):
        monkeypatch.setattr(module, "_query_class", lambda: split_fakes.FakeQuery)


@pytest.fixture
def model():
    return split_fakes.FakeModel()
