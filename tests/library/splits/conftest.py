import pytest

import split_fakes
from morvik_duckdb.query import query_aggregate_split, query_topk_aggregate_split


@pytest.fixture(autouse=True)
def fake_query_class(monkeypatch):
    """The splits build real queries that record themselves on their model."""
    for module in (query_aggregate_split, query_topk_aggregate_split):
        monkeypatch.setattr(module, "_query_class", lambda: split_fakes.build_query)


@pytest.fixture
def model():
    m = split_fakes.new_model()
    yield m
    m.close()
