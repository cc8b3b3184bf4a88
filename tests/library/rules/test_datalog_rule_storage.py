"""Where a member's rows are stored, and the sum of its stored values."""

import types

import pytest

from morvik_duckdb.compiler.datalog_helpers import get_dest_table, get_relation_value_sum


@pytest.fixture(scope="module")
def m():
    from morvik_duckdb.dsl.types import Integer
    from morvik_duckdb.model.model import Model

    model = Model()
    model.Concept("Person", identify_by={"id": Integer})
    model.Concept("Order", table_name="sales_orders", identify_by={"id": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    model.Property("{Concept:Person} has {Concept:Person:boss}")
    model.Property("{Concept:Order} has {Primitive:Integer:qty}")
    model.Property("{Concept:Order} has {Primitive:String:note}")
    model.Relationship("{Concept:Person} knows {Concept:Person:friend}")
    model.Relationship("{Concept:Person} is {Primitive:Boolean:vip}")
    yield model
    model.close()


def member(model, concept, name):
    return model._concepts[concept].properties[name]


@pytest.mark.parametrize("concept, name, table", [
    ("Person", "friend", "rel_person_friend_person"),
    ("Person", "vip", "rel_person_vip"),
    ("Person", "age", "person"),
    # A foreign-key member is a column of its owner's table.
    ("Person", "boss", "person"),
    # An explicit table name wins over the concept's name.
    ("Order", "qty", "sales_orders"),
])
def test_declared_members(m, concept, name, table):
    assert get_dest_table(m, member(m, concept, name)) == table


def test_relationship_without_mapping_has_no_table(m):
    from morvik_duckdb.dsl.relationship import Relationship

    rel = object.__new__(Relationship)
    rel.__dict__.update(mapped_to=None)
    assert get_dest_table(m, rel) is None


def _loose(**fields):
    values = dict(mapped_to=None, is_concept_to_concept=False, source_concept_name="Person")
    values.update(fields)
    return types.SimpleNamespace(**values)


@pytest.mark.parametrize("prop, table", [
    (_loose(is_concept_to_concept=True, mapped_to=types.SimpleNamespace(table_name="follows")), "follows"),
    # An owner the model does not know gets the default table of a concept of that name.
    (_loose(source_concept_name="Ghost"), "ghost"),
    # A concept that merely has a member named like the owner is no owner.
    (_loose(source_concept_name="friend"), "friend"),
])
def test_loose_members(m, prop, table):
    assert get_dest_table(m, prop) == table


def test_owner_without_table_name_gives_the_lowered_name(m):
    m._concepts["Bare"] = types.SimpleNamespace()
    try:
        assert get_dest_table(m, _loose(source_concept_name="Bare")) == "bare"
    finally:
        del m._concepts["Bare"]


@pytest.mark.parametrize("rows, name, total", [
    ([], "qty", 0.0),
    ([(1, None, "a")], "qty", 0.0),
    ([(1, 2, "a"), (2, 3, "b"), (3, None, "c")], "qty", 5.0),
    # A column that cannot be summed reads as nothing.
    ([(1, 2, "a")], "note", 0.0),
])
def test_value_sum(m, rows, name, total):
    m.con.execute("DELETE FROM sales_orders")
    for row in rows:
        m.con.execute("INSERT INTO sales_orders (id, qty, note) VALUES (?, ?, ?)", list(row))
    result = get_relation_value_sum(m, member(m, "Order", name))
    assert result == total and isinstance(result, float)


def test_value_sum_of_a_relationship_without_table(m):
    from morvik_duckdb.dsl.relationship import Relationship

    rel = object.__new__(Relationship)
    rel.__dict__.update(mapped_to=None, column_name="w", name="w")
    assert get_relation_value_sum(m, rel) == 0.0
