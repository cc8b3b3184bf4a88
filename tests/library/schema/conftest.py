import pytest

from morvik_duckdb.schema import catalog_batch


def _spy_on_flushes(monkeypatch, record):
    """Calls `record(functions)` with the functions of every registration statement that may
    carry rows the model vouches for (a one-statement flush, a whole catalog's replacement)."""
    original = catalog_batch.CatalogBatch._rows_in_order

    def spy(self, known=False):
        functions, arguments = original(self, known)
        if known:
            record(functions)
        return functions, arguments

    monkeypatch.setattr(catalog_batch.CatalogBatch, "_rows_in_order", spy)


@pytest.fixture
def sent(monkeypatch):
    """The functions of every such statement, in order, all statements together."""
    seen = []
    _spy_on_flushes(monkeypatch, seen.extend)
    return seen


@pytest.fixture
def sent_statements(monkeypatch):
    """The functions of every such statement, in order, one list per statement."""
    seen = []
    _spy_on_flushes(monkeypatch, seen.append)
    return seen
