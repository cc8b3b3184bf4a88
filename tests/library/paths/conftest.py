import pytest


@pytest.fixture
def people():
    """A model with Person (key pid), its relationships follows and works, and the property age."""
    from morvik_duckdb import Integer
    from morvik_duckdb.model.model import Model

    model = Model("paths")
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    follows = model.Relationship("{Concept:Person} goes to {Concept:Person:follows}")
    works = model.Relationship("{Concept:Person} works with {Concept:Person:works}")
    yield model, person, follows, works
    model.close()
