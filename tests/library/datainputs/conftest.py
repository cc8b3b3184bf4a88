"""A model with people and their scores, and helpers to read the database by hand."""
import pytest


@pytest.fixture
def people():
    """Person (id, name) with three rows."""
    from morvik_duckdb import Integer, Model, String

    m = Model("inputs")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {String:name}")
    m.con.execute("INSERT INTO person VALUES (1, 'ann'), (2, 'bob'), (3, 'cy')")
    yield m, person
    m.close()
