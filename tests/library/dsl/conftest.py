import pytest

from shared_fakes import install_path_modules


@pytest.fixture(autouse=True)
def fake_collaborators(monkeypatch):
    """Path patterns and regular path queries are not built yet: stand-ins of their modules."""
    rpq, path = install_path_modules(monkeypatch)
    return {"rpq": rpq, "path": path}


@pytest.fixture
def model():
    from morvik_duckdb.model.model import Model

    m = Model("dsl")
    yield m
    m.close()
