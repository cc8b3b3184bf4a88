"""Values a column cannot hold as given: a fraction bound for a whole-number column (it would be stored
rounded), and an entity without a part of its identity. Each is refused naming the value or the
column, and the load writes nothing; values that fit are stored as DuckDB's own INSERT stores them."""

import decimal

import duckdb
import numpy as np
import pandas as pd
import pytest

from loaded_rows import raw_rows, snapshot


@pytest.fixture
def stored(shop):
    m, person, city, tag = shop
    m.define(person.new(id=1, name="Ann", age=30), person.new(id=3, name="Cy"), city.new(code="OSL"))
    return shop


@pytest.mark.parametrize(
    "facts, message",
    [
        (lambda m, P, C: [P.new(id=m.data(pd.DataFrame({"id": [7.6, 2.7]})).id)],
         r"Person.new\(...\)\): the value 2.7 given for Person.id does not fit its type \(BIGINT in person.id\): "
         r"it is not a whole number, and would be stored rounded, as 3"),
        (lambda m, P, C: [P.new(id=7.6)], r"the value 7.6 given for Person.id .*rounded, as 8"),
        (lambda m, P, C: [P.new(id=m.data(pd.DataFrame({"id": ["7.6"]})).id)], r"the value '7.6' given for Person.id"),
        (lambda m, P, C: [P.new(id=(w := m.data(pd.DataFrame({"id": [7, 8], "age": [30.0, 30.5]}))).id, age=w.age)],
         r"the value 30.5 given for Person.age .*not a whole number"),
        (lambda m, P, C: [P.new(id=9, age=30.5)], r"the value 30.5 given for Person.age"),
        (lambda m, P, C: [P.lookup(id=1).age(30.5)], r"Person.lookup\(...\).age\(...\)\): the value 30.5"),
        (lambda m, P, C: [P.lookup(id=(w := m.data(pd.DataFrame({"id": [1, 3], "age": [1.0, 1.5]}))).id).age(w.age)],
         r"the value 1.5 given for Person.age"),
        (lambda m, P, C: [P.lookup(id=2.7).age(3)], r"the value 2.7 given for Person.id"),
        (lambda m, P, C: [P.new(id=m.data(pd.DataFrame({"id": [7.0, np.inf]})).id)],
         r"inf.* given for Person.id does not fit"),
        (lambda m, P, C: [P.new(id=m.data(pd.DataFrame({"id": pd.Series([2**64, 5], dtype=object)})).id)],
         r"18446744073709551616.* given for Person.id does not fit"),
        (lambda m, P, C: [P.new(id=m.data(pd.DataFrame({"id": [7.0, np.nan]})).id)],
         r"gives no value for id in 1 of 2 row\(s\) of the data input, the identity of Person"),
        (lambda m, P, C: [C.new(label="x")], r"City.new\(...\)\) gives no code, the identity of City"),
        (lambda m, P, C: [C.new(code=None, label="x")], r"gives no value for code, the identity of City"),
        (lambda m, P, C: [C.new(code=(w := m.data(pd.DataFrame({"code": ["BER", None], "label": ["a", "b"]}))).code,
                                label=w.label)], r"gives no value for code in 1 of 2 row"),
        (lambda m, P, C: [C.new(label=m.data(pd.DataFrame({"label": ["a"]})).label)], r"gives no code"),
    ],
    ids=["frame-identity-fractions", "literal-identity-fraction", "frame-identity-text-fraction",
         "frame-member-fraction", "literal-member-fraction", "member-fact-fraction", "frame-member-fact-fraction",
         "lookup-fraction", "identity-inf", "identity-beyond-bigint", "identity-nan", "identity-left-out",
         "identity-none", "identity-null-in-frame", "identity-not-in-frame"],
)
def test_unfitting_values_refuse_the_load(stored, facts, message):
    m, person, city, _tag = stored
    refused = facts(m, person, city)
    before = snapshot(m)
    with pytest.raises(ValueError, match=message):
        m.define(*refused)
        m.flush_pending_rules()
    assert snapshot(m) == before


def test_a_composite_identity_needs_every_part():
    from morvik_duckdb import Integer, Model

    m = Model("trips")
    try:
        trip = m.Concept("Trip", identify_by={"a": Integer, "b": Integer})
        w = m.data(pd.DataFrame({"a": [1, 2], "b": [1.0, None]}))
        for facts, message in (([trip.new(a=w.a, b=w.b)], "gives no value for b in 1 of 2 row"),
                               ([trip.new(a=1)], "gives no b, the identity of Trip")):
            with pytest.raises(ValueError, match=message):
                m.define(*facts)
                m.flush_pending_rules()
            assert raw_rows(m, "SELECT a, b FROM trip") == []
    finally:
        m.close()


def test_values_that_fit_are_stored_as_duckdb_stores_them(stored):
    """Whole floats, a NaN in a member (NULL), a big integer and a fraction bound for a DECIMAL: the rows
    a plain INSERT ... SELECT of the same frame into a table of the same types stores."""
    m, person, _city, _tag = stored
    frame = pd.DataFrame({
        "id": [7.0, 8.0, float(2**53)],
        "age": [41.0, np.nan, 12.0],
        "balance": [decimal.Decimal("10.25"), decimal.Decimal("-0.5"), None],
    })
    big = pd.DataFrame({"id": pd.Series([2**62 + 1], dtype=object), "age": [5]})
    w, v = m.data(frame), m.data(big)
    m.define(person.new(id=w.id, age=w.age, balance=w.balance))
    m.define(person.new(id=v.id, age=v.age))
    m.flush_pending_rules()
    con = duckdb.connect()
    con.execute("CREATE TABLE p (id BIGINT PRIMARY KEY, age BIGINT, balance DECIMAL(12, 2))")
    con.execute("INSERT INTO p VALUES (1, 30, NULL), (3, NULL, NULL)")
    con.register("f", frame)
    con.register("g", big)
    con.execute("INSERT INTO p SELECT id, age, balance FROM f")
    con.execute("INSERT INTO p (id, age) SELECT id, age FROM g")
    expected = sorted(con.execute("SELECT id, age, balance FROM p").fetchall(), key=repr)
    con.close()
    assert raw_rows(m, "SELECT id, age, balance FROM person") == expected


def test_a_filter_less_define_refuses_a_fraction_for_a_whole_number():
    """`where().define(Age.new(years=Person.score))` writes at once; a score of 1.5 would make Age 2."""
    from morvik_duckdb import Float, Integer, Model

    m = Model("ages")
    try:
        person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{person} has {Float:score}")
        age = m.Concept("Age", identify_by={"years": Integer})
        m.define(person.new(id=1, score=3.0), person.new(id=2, score=1.5))
        with pytest.raises(ValueError, match=r"the value 1.5 given for Age.years .*rounded, as 2"):
            m.where().define(age.new(years=person.score))
        assert raw_rows(m, "SELECT years FROM age") == []
        m.con.execute("UPDATE person SET score = 4.0 WHERE id = 2")
        m.where().define(age.new(years=person.score))
        assert raw_rows(m, "SELECT years FROM age") == [(3,), (4,)]
    finally:
        m.close()
