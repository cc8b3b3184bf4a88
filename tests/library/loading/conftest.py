"""The shop model of the fact-loading tests."""

import pytest


@pytest.fixture
def shop():
    """Person (id, name, age, born, balance, home -> City) knows Person; City by code; Tag by label."""
    from morvik_duckdb import Date, Integer, Model, Number, String

    m = Model("loading")
    city = m.Concept("City", identify_by={"code": String})
    m.Property(f"{city} has {String:label}")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} has {Date:born}")
    m.Property(f"{person} has {Number.size(12, 2):balance}")
    m.Property(f"{person} lives in {city:home}")
    m.Relationship(f"{person} knows {person:friend}")
    tag = m.Concept("Tag", identify_by={"label": String})
    m.Relationship(f"{person} is tagged {tag:tags}")
    yield m, person, city, tag
    m.close()
