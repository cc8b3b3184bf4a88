"""A small model of people and pets."""

import pytest


@pytest.fixture
def world():
    """(model, Person, Pet) over six people (one age unknown, one name twice) and three pets."""
    from morvik_duckdb import Integer, Model

    model = Model()
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    model.Property("{Concept:Person} has {Primitive:String:name}")
    model.Property("{Concept:Person} has {Primitive:String:city}")
    pet = model.Concept("Pet", identify_by={"tag": Integer})
    model.Property("{Concept:Pet} has {Primitive:String:name}")
    model.con.execute(
        "INSERT INTO person (pid, age, name, city) VALUES (1, 40, 'ann', 'oslo'), (2, 20, 'bob', 'rome'), "
        "(3, 35, 'cy', 'oslo'), (4, 20, 'dee', 'rome'), (5, NULL, 'eve', 'oslo'), (6, 40, 'ann', 'rome')"
    )
    model.con.execute("INSERT INTO pet (tag, name) VALUES (1, 'rex'), (2, 'ann'), (3, 'cy')")
    yield model, person, pet
    model.close()
