"""A small model of people and pets, and row comparisons against hand-written SQL."""

import math
from collections import Counter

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


def _value(v):
    if v is None or v is getattr(__import__("pandas"), "NA"):
        return None
    if isinstance(v, float):
        if math.isnan(v):
            return None
        if v.is_integer():
            return int(v)
    if hasattr(v, "item"):
        return _value(v.item())
    return v


def frame_rows(df):
    """The frame's rows as tuples of plain values (missing values as None), in order."""
    return [tuple(_value(v) for v in row) for row in df.itertuples(index=False, name=None)]


def sql_rows(model, sql, params=None):
    """The rows of SQL text run on the model's raw DuckDB connection, in order."""
    raw = model.con._con
    result = raw.execute(sql, params) if params is not None else raw.execute(sql)
    return [tuple(_value(v) for v in row) for row in result.fetchall()]


def same_multiset(left, right):
    return Counter(left) == Counter(right)
