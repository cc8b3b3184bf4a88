import pytest


@pytest.fixture
def model():
    from morvik_duckdb.model.model import Model

    m = Model("dsl")
    yield m
    m.close()
