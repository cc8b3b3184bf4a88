import sys

import pytest

from dsl_fakes import _fake_path_module, _fake_rpq_module


@pytest.fixture(autouse=True)
def fake_collaborators(monkeypatch):
    """Path patterns and regular path queries are not built yet: stand-ins of their modules."""
    rpq = _fake_rpq_module()
    modules = {"rpq": rpq, "path": _fake_path_module(rpq)}
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.rpq", modules["rpq"])
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.path", modules["path"])
    return modules


@pytest.fixture
def model():
    from morvik_duckdb.model.model import Model

    m = Model("dsl")
    yield m
    m.close()
