"""Negating a call on a property with several values: nobody who has the value is kept."""
import pytest

from morvik_duckdb import Integer, Model, String


@pytest.fixture
def speakers():
    m = Model("speakers")
    person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{person} has {String:name}")
    m.Relationship(f"{person} speaks {String:language}")
    m.con.execute("INSERT INTO person VALUES (1, 'ann'), (2, 'bob'), (3, 'cy')")
    m.con.execute("INSERT INTO rel_person_language VALUES (1, 'en'), (1, 'no'), (2, 'no')")
    yield m, person
    m.close()


def test_negated_call_means_no_value_equals(speakers):
    m, person = speakers
    p = person.ref()
    assert sorted(m.where(~p.language("en")).select(p.name).to_df()["name"]) == ["bob", "cy"]
    # The positive call keeps exactly the complement.
    p = person.ref()
    assert sorted(m.where(p.language("en")).select(p.name).to_df()["name"]) == ["ann"]
