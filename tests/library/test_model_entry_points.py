"""Declaring through the model: one concept per name, scalar variables on the hidden one-row concept."""
import pytest

from morvik_duckdb import Model
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.dsl.types import Float, Integer, String


@pytest.fixture
def model():
    m = Model("entry_points")
    yield m
    m.close()


def scalar_rows(model):
    return model.con.execute("SELECT * FROM vesk_scalar").fetchall()


def scalar_columns(model):
    return {name: kind for name, kind, *_ in model.con.execute("DESCRIBE vesk_scalar").fetchall()}


def test_concept_is_created_once_per_name(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    assert model.Concept("Person", table_name="other", identify_by={"x": String}) is person
    tables = {r[0] for r in model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
    assert "other" not in tables


def test_relationship_with_concepts_is_returned_as_is(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    company = model.Concept("Company", identify_by={"cid": Integer})
    rel = model.Relationship(f"{person} works at {company}")
    assert isinstance(rel, Relationship)
    assert "VeskScalar" not in model.concept_index


@pytest.mark.parametrize("declare, column, sql_type", [
    (lambda m: m.Relationship(f"{Integer:is_bucket_1}"), "is_bucket_1", "BIGINT"),
    (lambda m: m.Relationship(f"{Float:budget}"), "budget", "DOUBLE"),
    (lambda m: m.Relationship(f"{String:label}"), "label", "VARCHAR"),
])
def test_scalar_variable_gets_a_column_of_the_single_row(model, declare, column, sql_type):
    ref = declare(model)
    assert isinstance(ref, PropertyReference)
    assert scalar_rows(model) == [(1, None)]
    assert scalar_columns(model) == {"vesk_scalar_id": "BIGINT", column: sql_type}
    assert "VeskScalar" in model.concept_index


def test_scalar_variables_share_one_row_and_redeclaring_keeps_values(model):
    model.Relationship(f"{Integer:a}")
    model.Relationship(f"{Integer:b}")
    model.con.execute("UPDATE vesk_scalar SET a = 7")
    again = model.Relationship(f"{Integer:a}")
    assert isinstance(again, PropertyReference)
    # Another type would leave the column as it is: refused, and nothing changes.
    with pytest.raises(ValueError, match=r"^Model\.Relationship\('\{Primitive:Float:a\}'\): the scalar variable "
                       r"'a' is already declared as Integer \(column type BIGINT\); declaring it again"):
        model.Relationship(f"{Float:a}")
    assert scalar_rows(model) == [(1, 7, None)]
    assert scalar_columns(model)["a"] == "BIGINT"


def test_reused_database_file_keeps_one_scalar_row(tmp_path):
    path = str(tmp_path / "scalar.db")
    for _ in range(2):
        m = Model("reuse", db_path=path)
        m.Relationship(f"{Integer:flag}")
        assert scalar_rows(m) == [(1, None)]
        m.close()

