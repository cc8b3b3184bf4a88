"""Settling body-less rules and Datalog rules together, on the real Datalog road."""

import pytest


def rows(model, sql):
    return sorted(model.con.execute(sql).fetchall(), key=repr)


@pytest.fixture
def staff():
    from morvik_duckdb import Integer, Model

    m = Model("settle_e2e")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {Integer:age}")
    adult = m.Concept("Adult", identify_by={"id": Integer})
    m.Property(f"{adult} has {Integer:age}")
    m.Property(f"{adult} has {Integer:score}")
    senior = m.Concept("Senior", identify_by={"id": Integer})
    m.con.execute("INSERT INTO person (id, age) VALUES (1, 10), (2, 20), (3, 40)")
    yield m, person, adult, senior
    m.close()


def test_one_settle_runs_a_rule_a_body_less_rule_and_a_rule_reading_it(staff):
    m, person, adult, senior = staff
    p, a = person.ref(), adult.ref()
    # Declared in this order: Adult from Person, Adult.score from Adult's own age, Senior from score.
    m.where(p.age >= 18).define(adult.new(id=p.id, age=p.age))
    m.define(adult.score(adult.age * 2))
    m.where(a.score > 60).define(senior.new(id=a.id))
    assert m.flush_and_evaluate() is None
    assert rows(m, "SELECT id, age, score FROM adult") == rows(
        m, "SELECT id, age, age * 2 FROM person WHERE age >= 18"
    )
    assert rows(m, "SELECT id FROM senior") == rows(m, "SELECT id FROM person WHERE age >= 18 AND age * 2 > 60")
    assert m._pending_rules == [] and not m.datalog_dirty


def test_a_standing_rule_follows_its_source(staff):
    m, person, adult, senior = staff
    m.define(adult.new(id=person.id, age=person.age))  # no body: a rule over every Person
    m.flush_and_evaluate()
    assert len(m.datalog_rules) == 1
    m.con.execute("INSERT INTO person (id, age) VALUES (4, 70)")
    m.flush_and_evaluate()
    assert rows(m, "SELECT id, age FROM adult") == rows(m, "SELECT id, age FROM person")


def test_facts_as_rules_survive_evaluation(staff):
    m, person, adult, senior = staff
    p = person.ref()
    m.where(p.age >= 30).define(senior.new(id=p.id))
    m.define_facts(senior.new(id=7))
    m.flush_and_evaluate()
    assert rows(m, "SELECT id FROM senior") == [(3,), (7,)]
    m.con.execute("UPDATE person SET age = 35 WHERE id = 2")
    m.flush_and_evaluate()
    assert rows(m, "SELECT id FROM senior") == [(2,), (3,), (7,)]


def test_a_rule_with_a_body_given_later(staff):
    m, person, adult, senior = staff
    p = person.ref()
    assert m.define(senior.new(id=p.id)).where(p.age > 15) is m
    assert m._pending_rules == []
    assert rows(m, "SELECT id FROM senior") == [(2,), (3,)]
