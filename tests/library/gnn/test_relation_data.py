"""Reading relations into frames, naming their concepts, and the key column of a node concept."""

import pandas as pd
import pytest

from morvik_duckdb.reasoners.predictive.predictive_data import get_df, get_gnn_pk_column, resolve_concept_name


class Holder:
    def __init__(self, model):
        self.model = model


@pytest.fixture
def world():
    from morvik_duckdb import Integer, Model, String

    m = Model("gnn_relations")
    person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{person} has {Integer:age}")
    company = m.Concept("Company", identify_by={"name": String})
    pair = m.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    works = m.Property(f"{person} works at {company:employer}")
    m.con.execute("INSERT INTO company VALUES ('acme'), ('zeta')")
    m.con.execute("INSERT INTO person VALUES (1, 30, 'acme'), (2, NULL, 'zeta'), (3, 50, NULL)")
    yield m, person, company, pair, works
    m.close()


def rows(frame):
    return sorted((tuple(None if pd.isna(v) else v for v in row) for row in frame.itertuples(index=False)),
                  key=repr)


def test_frames_of_each_relation_shape(world):
    m, person, company, _pair, works = world
    h = Holder(m)
    p = person.ref()
    assert rows(get_df(h, m.select(p.pid, p.age).where(p.pid > 1))) == [(2, None), (3, 50)]
    assert rows(get_df(h, person)) == [(1,), (2,), (3,)]
    assert rows(get_df(h, person.age)) == rows(m.con.execute("SELECT pid, age FROM person").df())
    assert rows(get_df(h, works)) == [(1, "acme"), (2, "zeta")]
    assert get_df(h, None).empty and get_df(h, 5).empty


def test_resolve_concept_name(world):
    m, person, company, _pair, works = world
    p = person.ref()
    assert resolve_concept_name(person.employer) == "Person"
    assert resolve_concept_name(m.select(p.pid, p.age)) == "Person"
    assert resolve_concept_name(works) == "Person"
    assert resolve_concept_name(company) == "Company"
    assert resolve_concept_name(None) is None and resolve_concept_name("text") is None


def test_key_column(world):
    _m, person, company, pair, _works = world
    assert get_gnn_pk_column(person) == "pid"
    assert get_gnn_pk_column(company) == "name"
    with pytest.raises(ValueError, match=r"^Pair has a composite primary key \(\['a', 'b'\]\)"):
        get_gnn_pk_column(pair)
