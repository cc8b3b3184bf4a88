"""Applying body-less rules on a real model: computed values, refusals, standing rules, one-time loads.

Computed values are checked against hand-written SQL over the same rows.
"""

import duckdb
import pytest

from morvik_duckdb.dsl.expression import Expression
from morvik_duckdb.dsl.property import PropertyDefinition
from morvik_duckdb.reasoners.rules import model_rules


def rows(model, sql):
    return sorted(model.con.execute(sql).fetchall(), key=repr)


def settle(model):
    model.flush_pending_rules()


def _call(prop_ref, value):
    return prop_ref(value)


def _equals(prop_ref, value):
    return Expression(prop_ref, "==", value)


def _assign(prop_ref, value):
    return Expression(prop_ref, "=", value)


def _definition(prop_ref, value):
    return PropertyDefinition(prop_ref, value)


@pytest.mark.parametrize("spelling", [_call, _equals, _assign, _definition])
def test_a_value_over_the_concepts_own_columns_is_computed_for_every_row(people, spelling):
    from morvik_duckdb.reasoners.rules.model_rules import RuleBuilder

    m, person = people
    RuleBuilder(m, (spelling(person.score, person.age * 2 + 1),))  # what a body-less define queues
    settle(m)
    assert rows(m, "SELECT id, score FROM person") == rows(
        m, "SELECT id, age * 2 + 1 FROM person"
    )
    assert m._pending_rules == []
    assert person.properties["score"].definition is not None


def test_a_value_through_a_reference_of_the_concept(people):
    m, person = people
    p = person.ref()
    m.define(p.score(p.age + 5))
    settle(m)
    assert rows(m, "SELECT id, score FROM person") == [(1, None), (2, 25), (3, 55)]


def test_a_value_navigating_to_the_same_concept_is_null_where_the_path_ends(people):
    m, person = people
    m.define(person.score(person.manager.age))
    settle(m)
    expected = rows(
        m, "SELECT p.id, boss.age FROM person p LEFT JOIN person boss ON boss.id = p.manager_id"
    )
    assert rows(m, "SELECT id, score FROM person") == expected == [(1, 50), (2, 50), (3, None)]


def test_computing_again_replaces_every_earlier_value(people):
    m, person = people
    m.con.execute("UPDATE person SET score = 99")
    m.define(person.score(person.manager.age))
    settle(m)
    # Cy has no manager: the old 99 does not survive as if it were computed.
    assert rows(m, "SELECT id, score FROM person") == [(1, 50), (2, 50), (3, None)]


@pytest.mark.parametrize("value, expected", [(7, 7), ("x", "x"), (None, None)])
def test_a_constant_is_written_to_every_row_and_records_no_definition(people, value, expected):
    m, person = people
    column = "label" if isinstance(value, str) else "score"
    m.con.execute("UPDATE person SET score = 1, label = 'old'")
    m.define(getattr(person, column)(value))
    settle(m)
    assert rows(m, "SELECT DISTINCT " + column + " FROM person") == [(expected,)]
    assert person.properties[column].definition is None


def test_identity_of_two_fields_and_concepts_without_identity():
    from morvik_duckdb import Integer, Model, String

    m = Model("keys")
    try:
        pair = m.Concept("Pair", identify_by={"first": String, "last": String})
        m.Property(f"{pair} has {Integer:n}")
        m.Property(f"{pair} has {Integer:twice}")
        thing = m.Concept("Thing")
        m.Property(f"{thing} has {Integer:n}")
        m.Property(f"{thing} has {Integer:twice}")
        m.con.execute("INSERT INTO pair (first, last, n) VALUES ('a', 'b', 1), ('a', 'c', 2), ('a_b', '', 3)")
        m.con.execute("INSERT INTO thing (n) VALUES (1), (2), (NULL)")
        m.define(pair.twice(pair.n * 2))
        m.define(thing.twice(thing.n * 2))
        settle(m)
        for table in ("pair", "thing"):
            assert rows(m, "SELECT n, twice FROM " + table) == rows(m, "SELECT n, n * 2 FROM " + table)
    finally:
        m.close()


def test_a_value_reading_another_concept_is_refused_before_anything_changes(people):
    from morvik_duckdb import Integer

    m, person = people
    team = m.Concept("Team", identify_by={"id": Integer})
    m.Property(f"{team} has {Integer:size}")
    before = rows(m, "SELECT * FROM person")
    m.define(person.score(team.size + 1))
    with pytest.raises(ValueError) as refused:
        settle(m)
    assert str(refused.value) == (
        "model.define(score(...)) with no .where(...) can't compute a value that references a "
        "different concept (e.g. a cross-concept aggregate(...).per(...) expression) -- this silently "
        "leaves the property NULL on this build. Compute the value separately (e.g. "
        "model.select(...).to_df(), or a pandas groupby) and load it back as a plain property via "
        "Concept.lookup(id=...).score(value) instead."
    )
    assert person.properties["score"].definition is None
    m._pending_rules.clear()  # the refused rule stays pending, failing every statement
    assert rows(m, "SELECT * FROM person") == before


def test_a_value_reading_its_own_property_is_refused(people):
    m, person = people
    m.define(person.score(person.age * 2))
    settle(m)
    cycles = [
        person.score(person.score + 1),  # directly
        person.age(person.score - 1),  # through the definition just recorded
    ]
    for consequence in cycles:
        m.define(consequence)
        with pytest.raises(ValueError, match="cannot read itself"):
            settle(m)
        m._pending_rules.clear()
    assert person.properties["age"].definition is None


def _several_friends(m, person):
    knows = m.Relationship(f"{person} knows {person:friend}")
    m.con.execute("INSERT INTO " + knows.table_name + " (source_id, target_id) VALUES (1, 2), (1, 3)")
    return person.score(person.friend.age)


REFUSED_WRITES = [
    # Text into an Integer column: the database cannot convert 'Ann'.
    ("text_into_integer", lambda m, person: person.score(person.name),
     r"^model\.define\(Person\.score\(\.\.\.\)\) with no \.where\(\.\.\.\): the value computed for Person\.score "
     r"does not fit the property's type Integer \(Could not convert string '\w+' to INT\d+\), so nothing was "
     r"written\. Compute a value of that type .*declare the property with the type the value has\.$"),
    # A number too large for an Integer column.
    ("out_of_range", lambda m, person: person.score(person.age * 1e30),
     r"^model\.define\(Person\.score\(\.\.\.\)\) with no \.where\(\.\.\.\): the value computed for Person\.score "
     r"does not fit the property's type Integer \(Type DOUBLE with value \S+ can't be cast because the value is "
     r"out of range for the destination type INT64\), so nothing was written\. .*$"),
    # One entity reached twice through a navigation: two values for one row.
    ("several_values", _several_friends,
     r"^model\.define\(score\(\.\.\.\)\) with no \.where\(\.\.\.\): the value has more than one row for the "
     r"Person with key 1 -- reduce it to one value per entity, e\.g\. with an aggregate\. Nothing was written\.$"),
]


@pytest.mark.parametrize("make, message", [c[1:] for c in REFUSED_WRITES], ids=[c[0] for c in REFUSED_WRITES])
def test_a_value_the_database_cannot_write_is_refused_naming_the_property(people, logged, capfd, make, message):
    """The library's own error, naming the call and the fix; nothing printed, no row or definition changed."""
    m, person = people
    m.define(person.score(person.age + 1))
    settle(m)
    logged()
    capfd.readouterr()
    before = rows(m, "SELECT * FROM person")
    recorded = person.properties["score"].definition
    m.define(make(m, person))
    with pytest.raises(ValueError, match=message) as refused:
        settle(m)
    assert not isinstance(refused.value, duckdb.Error)
    assert "UPDATE" not in str(refused.value)
    out, err = capfd.readouterr()
    assert (out, err, logged()) == ("", "", "")
    assert rows(m, "SELECT * FROM person") == before
    assert person.properties["score"].definition is recorded
    assert m._pending_rules == []  # the refused rule is dropped, not kept to fail every statement
    # The model goes on.
    m.define(person.score(person.age * 3))
    settle(m)
    assert rows(m, "SELECT id, score FROM person") == rows(m, "SELECT id, age * 3 FROM person")


def test_two_independent_references_are_refused(people):
    m, person = people
    m.define(person.score(person.age + person.ref().age))
    with pytest.raises(ValueError, match="through 2 separate references"):
        settle(m)
    assert person.properties["score"].definition is None  # no cross product left behind


def test_a_value_that_does_not_compile_passes_its_error_on_printing_nothing(people, logged, capfd, monkeypatch):
    m, person = people
    from morvik_duckdb.compiler import main

    def refuse(query, for_sql_text=False):
        raise ValueError("vesk: cannot compile")

    monkeypatch.setattr(main, "compile_query", refuse)
    m.define(person.score(person.age + 1))
    with pytest.raises(ValueError, match="^vesk: cannot compile$"):
        settle(m)
    out, err = capfd.readouterr()
    assert (out, err, logged()) == ("", "", "")
    assert person.properties["score"].definition is None


def test_other_consequences_are_loaded_once(people):
    m, person = people
    cases = [
        (person.new(id=9), person.new(id=10)),  # two consequences
        (person.lookup(id=1).score(5),),  # one looked-up entity
        (person.new(id=11),),  # a literal creation
    ]
    for consequences in cases:
        m.define(*consequences)
        assert m._pending_rules == []
    m.flush_and_evaluate()
    assert m.datalog_rules == []
    assert rows(m, "SELECT id, score FROM person") == sorted(
        [(1, 5), (2, None), (3, None), (9, None), (10, None), (11, None)], key=repr)


def test_a_pending_fact_is_written_by_the_fact_loader(people):
    m, person = people
    m.define(person.lookup(id=2).age(21))
    settle(m)
    assert rows(m, "SELECT id, age FROM person") == [(1, None), (2, 21), (3, 50)]


def test_a_creation_reading_other_concepts_becomes_a_standing_rule(people):
    from morvik_duckdb import Integer

    m, person = people
    senior = m.Concept("Senior", identify_by={"id": Integer})
    creation = senior.new(id=person.id, name=person.name)
    m.define(creation)
    settle(m)
    (rule,) = m.datalog_rules
    assert list(rule.consequences) == [creation]
    assert len(rule.query.filters) == 1 and rule.query.filters[0] is person
    assert m.datalog_dirty
    assert rows(m, "SELECT id, name FROM senior") == rows(m, "SELECT id, name FROM person")
    m.con.execute("INSERT INTO person (id, name) VALUES (4, NULL)")
    assert rows(m, "SELECT id, name FROM senior") == rows(m, "SELECT id, name FROM person")


def test_standing_rule_sources(people):
    from morvik_duckdb import Integer

    m, person = people
    senior = m.Concept("Senior", identify_by={"id": Integer})
    m.Property(f"{senior} has {Integer:age}")
    team = m.Concept("Team", identify_by={"id": Integer})
    p = person.ref()
    cases = [
        ((senior.new(id=person.id),), [person]),
        ((senior.new(id=person.id, name=p.name, boss=team),), [person, team]),
        ((senior.new(id=senior.age),), []),  # its own concept
        ((senior.new(id=5),), []),
        ((senior.new(id=person.lookup(id=1).id),), []),  # one fixed row
        ((person.score(5),), []),
        ((senior.new(id=person.id), senior.new(id=6)), []),
    ]
    for consequences, expected in cases:
        found = model_rules._standing_rule_sources(consequences)
        assert len(found) == len(expected) and all(a is b for a, b in zip(found, expected))


# -- through the connection ----------------------------------------------------


def test_the_next_statement_applies_pending_rules(people):
    m, person = people
    m.define(person.score(person.age + 1))
    assert m._pending_rules
    assert rows(m, "SELECT id, score FROM person") == [(1, None), (2, 21), (3, 51)]


def test_a_broken_rule_fails_one_statement_and_goes(people):
    m, person = people
    good = m.define(person.label("fine"))
    m.define(person.score(person.name))
    with pytest.raises(ValueError, match="does not fit the property's type Integer"):
        m.con.execute("SELECT 1")
    # Reported once: the next statement runs, and nothing is left to settle.
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]
    assert m.flush_and_evaluate(on_error="skip") == []
    assert good not in m._pending_rules and m._pending_rules == []
    assert m.con.execute("SELECT count(*) FROM person WHERE score IS NOT NULL").fetchall() == [(0,)]
    assert m.con.execute("SELECT DISTINCT label FROM person").fetchall() == [("fine",)]


def test_rules_defined_in_a_deferred_block_settle_when_it_ends(people):
    m, person = people
    p = person.ref()
    with m.deferred_evaluation() as inside:
        assert inside is m
        m.define(p.score(p.age + 5))
        # Statements inside the block settle nothing.
        assert rows(m, "SELECT id, score FROM person") == [(1, None), (2, None), (3, None)]
        assert len(m._pending_rules) == 1
    assert m._pending_rules == []
    assert rows(m, "SELECT id, score FROM person") == [(1, None), (2, 25), (3, 55)]


# A whole concept as an end of a body-less call states the call for every one of its entities, as
# the same call under `where(person)` does; looked-up ends stay the one entity they name.
WHOLE_CONCEPT_ENDS = [
    ("a member's subject", lambda w: w.person.manager(w.person.lookup(id=3)),
     "SELECT id, manager_id FROM person", "SELECT id, 3 FROM person"),
    ("a relationship's source", lambda w: w.knows(w.person, w.person.lookup(id=2)),
     "SELECT * FROM rel_person_friend_person", "SELECT id, 2 FROM person"),
    ("a looked-up source and a whole target", lambda w: w.person.lookup(id=1).friend(w.person),
     "SELECT * FROM rel_person_friend_person", "SELECT 1, id FROM person"),
    ("both ends the same concept", lambda w: w.knows(w.person, w.person),
     "SELECT * FROM rel_person_friend_person", "SELECT id, id FROM person"),
    ("a value relationship", lambda w: w.tagged(w.person, "x"),
     "SELECT * FROM rel_person_tag", "SELECT id, 'x' FROM person"),
    ("a unary relationship", lambda w: w.active(w.person),
     "SELECT id, is_active FROM person", "SELECT id, true FROM person"),
]


@pytest.mark.parametrize("label, consequence, got_sql, expected_sql", WHOLE_CONCEPT_ENDS,
                         ids=[c[0] for c in WHOLE_CONCEPT_ENDS])
def test_a_whole_concept_as_an_end_states_the_call_for_every_entity(people, label, consequence, got_sql,
                                                                     expected_sql):
    import types

    from morvik_duckdb import String

    m, person = people
    w = types.SimpleNamespace(
        person=person,
        knows=m.Relationship(f"{person} knows {person:friend}"),
        tagged=m.Relationship(f"{person} is tagged {String:tag}"),
        active=m.Relationship(f"{person} is active"),
    )
    m.define(consequence(w))
    m.flush()
    assert rows(m, got_sql) == rows(m, expected_sql)
    # A standing rule: an entity stored later gets it too.
    m.con.execute("INSERT INTO person (id, name) VALUES (4, 'Di')")
    m.flush()
    assert rows(m, got_sql) == rows(m, expected_sql)
