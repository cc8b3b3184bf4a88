"""Fixtures of the fine-tuning and explanation tests: a model with the tabular extension allowed,
small numeric root concepts, and the stand-in `tabicl` package (or its absence)."""

import os
import sys

import duckdb
import pytest

from morvik_duckdb import Float, Integer, Model
from engine_release import close_model_and_connection

FAKE_TABICL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_tabicl")


def _forget_tabicl(monkeypatch):
    for name in [n for n in sys.modules if n == "tabicl" or n.startswith("tabicl.")]:
        monkeypatch.delitem(sys.modules, name)


@pytest.fixture
def model():
    m = Model("tabular", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}),
              require_extension=False)
    yield m
    close_model_and_connection(m)


@pytest.fixture
def fake_tabicl(monkeypatch):
    """The stand-in package, importable as `tabicl` for one test."""
    _forget_tabicl(monkeypatch)
    monkeypatch.syspath_prepend(FAKE_TABICL_DIR)
    import tabicl
    import tabicl.shap

    tabicl.MADE.clear()
    tabicl.shap.CALLS.clear()
    yield tabicl
    _forget_tabicl(monkeypatch)


@pytest.fixture
def no_tabicl(monkeypatch):
    """`import tabicl` fails, as without the package."""
    _forget_tabicl(monkeypatch)
    monkeypatch.setitem(sys.modules, "tabicl", None)
    monkeypatch.setitem(sys.modules, "tabicl.shap", None)


def items(model, rows, key_type=Integer, target_type=Float, concept="Item"):
    """A root concept with two numeric features `a` and `b` and a target `y`; rows are
    (key, a, b, y) with None for NULL."""
    item = model.Concept(concept, identify_by={"id": key_type})
    model.Property(f"{item} has {Float:a}")
    model.Property(f"{item} has {Float:b}")
    model.Property(f"{item} has {target_type:y}")
    model.con.execute("SELECT 1")  # flushes the declarations
    table = item.table_name
    for key, a, b, y in rows:
        values = ", ".join("NULL" if v is None else ("'" + v.replace("'", "''") + "'" if isinstance(v, str) else
                                                     str(v)) for v in (key, a, b, y))
        model.con.execute(f'INSERT INTO "{table}" (id, a, b, y) VALUES ({values})')
    return item


def labelled(model, item, keys):
    """The (id, y) selection of the rows with these keys."""
    return model.select(item.id, item.y).where(item.id.isin(list(keys)))


__all__ = ["FAKE_TABICL_DIR", "fake_tabicl", "items", "labelled", "model", "no_tabicl"]
