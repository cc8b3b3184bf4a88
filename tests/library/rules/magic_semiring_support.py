"""Shared pieces of the semiring and magic-set tests.

The rule-storage lookup `get_dest_table` is built alongside these modules; while its module is absent,
`use_dest_tables` installs a stand-in that follows the same lookup (a relationship or a member whose
value is a concept is stored in its mapping's table; any other member in its concept's table).
Rules are stand-ins carrying only the fields the code under test reads.
"""

import importlib
import sys
import types

import pytest

from morvik_duckdb.dsl.relationship import Relationship

HELPERS = "morvik_duckdb.compiler.datalog_helpers"


def _stand_in_get_dest_table(model, prop):
    if isinstance(prop, Relationship) or getattr(prop, "is_concept_to_concept", False):
        if prop.mapped_to:
            return prop.mapped_to.table_name
        return prop.table_name
    owner = model._concepts.get(prop.source_concept_name)
    return owner.table_name if owner is not None else prop.source_concept_name.lower()


@pytest.fixture
def use_dest_tables(monkeypatch):
    """The real `get_dest_table` when its module exists, else the stand-in."""
    try:
        importlib.import_module(HELPERS)
    except ModuleNotFoundError:
        module = types.ModuleType(HELPERS)
        module.get_dest_table = _stand_in_get_dest_table
        monkeypatch.setitem(sys.modules, HELPERS, module)


def fake_rule(heads=(), body=(), consequences=(), filters=()):
    """A rule carrying the analysed fields: head set, body pairs, consequences and a query with filters."""
    body = {(prop, "normal") if not isinstance(prop, tuple) else prop for prop in body}
    return types.SimpleNamespace(
        head_properties=set(heads), body_properties=body, consequences=list(consequences),
        query=types.SimpleNamespace(filters=list(filters)),
    )


def table_names(model):
    return {row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
