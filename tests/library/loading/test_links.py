"""Relationship facts and property-reference facts: links written by value or from a frame."""

import pandas as pd
import pytest

from loaded_rows import raw_rows


@pytest.fixture
def people(shop):
    m, person, city, tag = shop
    m.define(city.new(code="OSL", label="Oslo"), city.new(code="BER", label="Berlin"))
    m.define(*[person.new(id=i, name=n) for i, n in ((1, "Ann"), (2, "Bo"), (3, "Cy"))])
    return shop


def _fact(name, source, target):
    from morvik_duckdb.dsl.concept_helpers import RelationshipFact

    return RelationshipFact(name, source, target)


def _load(m, *facts):
    m.define(*facts)
    m.flush_pending_rules()


FRIEND_ROWS = "SELECT source_id, target_id FROM rel_person_friend_person"


@pytest.mark.parametrize(
    "facts, expected",
    [
        # by value, twice: a repeated fact is a no-op
        (lambda m, p, c: [_fact("friend", p.lookup(id=1), p.lookup(id=2))] * 2, [(1, 2)]),
        # by value, through a creation of the same load
        (lambda m, p, c: [p.new(id=4), _fact("friend", p.new(id=4), p.lookup(id=1))], [(4, 1)]),
        # from a frame: one row per frame row
        (lambda m, p, c: [_fact("friend", p.lookup(id=(w := m.data(pd.DataFrame({"a": [1, 2], "b": [3, 3]}))).a),
                                p.lookup(id=w.b))], [(1, 3), (2, 3)]),
        # from two unnamed Series
        (lambda m, p, c: [_fact("friend", p.lookup(id=pd.Series([1, 3])), p.lookup(id=pd.Series([2, 1])))],
         [(1, 2), (3, 1)]),
        # a relationship call, as a relationship fact
        (lambda m, p, c: [p.properties["friend"](p.lookup(id=3), p.lookup(id=1))], [(3, 1)]),
        # a property-reference call between two lookups, twice
        (lambda m, p, c: [p.lookup(id=2).friend(p.lookup(id=3))] * 2, [(2, 3)]),
        # a property-reference call driven by frame columns
        (lambda m, p, c: [p.lookup(id=(w := m.data(pd.DataFrame({"a": [3], "b": [2]}))).a).friend(p.lookup(id=w.b))],
         [(3, 2)]),
    ],
    ids=["value-twice", "created-in-load", "frame", "series", "relationship-call", "lookup-call-twice", "frame-call"],
)
def test_bridge_links(people, facts, expected):
    m, person, city, _tag = people
    _load(m, *facts(m, person, city))
    assert raw_rows(m, FRIEND_ROWS) == expected


@pytest.mark.parametrize(
    "facts, expected",
    [
        (lambda m, p, c: [_fact("home", p.lookup(id=1), c.lookup(code="BER"))], {1: "BER"}),
        (lambda m, p, c: [p.lookup(id=2).home(c.lookup(code="OSL"))], {2: "OSL"}),
        (lambda m, p, c: [_fact("home", p.lookup(id=(w := m.data(pd.DataFrame(
            {"pid": [1, 3], "code": ["OSL", "BER"]}))).pid), c.lookup(code=w.code))], {1: "OSL", 3: "BER"}),
        (lambda m, p, c: [p.lookup(id=(w := m.data(pd.DataFrame({"pid": [2, 3], "c": ["BER", None]}))).pid)
                          .home(c.lookup(code=w.c))], {2: "BER"}),
    ],
    ids=["fact-value", "lookup-call", "fact-frame", "call-frame"],
)
def test_foreign_key_links(people, facts, expected):
    m, person, city, _tag = people
    _load(m, *facts(m, person, city))
    homes = dict(raw_rows(m, "SELECT id, home_id FROM person"))
    assert homes == {pid: expected.get(pid) for pid in (1, 2, 3)}


@pytest.mark.parametrize(
    "lookup, value, expected",
    [
        ({"id": 2}, 41, [(1, None), (2, 41), (3, None)]),  # an existing row is updated
        ({"id": 9}, 7, [(1, None), (2, None), (3, None), (9, 7)]),  # a new row named by its identity
        ({"name": "Zed"}, 7, [(1, None), (2, None), (3, None)]),  # not the identity: nothing written
        ({"id": 3}, None, [(1, None), (2, None), (3, None)]),  # None stores NULL
    ],
)
def test_scalar_values_of_looked_up_entities(people, lookup, value, expected):
    m, person, _city, _tag = people
    m.define(person.lookup(id=3).age(5))
    m.flush_pending_rules()
    m.con._con.execute("UPDATE person SET age = NULL")
    _load(m, person.lookup(**lookup).age(value))
    assert raw_rows(m, "SELECT id, age FROM person") == expected


def test_a_frame_column_sets_a_plain_property(people):
    m, person, _city, _tag = people
    w = m.data(pd.DataFrame({"pid": [1, 3], "years": [30, 50]}))
    _load(m, person.lookup(id=w.pid).age(w.years))
    assert raw_rows(m, "SELECT id, age FROM person") == [(1, 30), (2, None), (3, 50)]


def test_a_fact_load_clears_the_call_s_traversal_target(people):
    m, person, city, _tag = people
    ann = person.lookup(id=1)
    call = ann.home(city.lookup(code="BER"))
    assert ann.__dict__["_traversed_targets"]["home"] is not None
    _load(m, call)
    assert ann.__dict__["_traversed_targets"] == {"home": None}
    assert call.prop_ref.__dict__.get("active_target") is None
    assert dict(raw_rows(m, "SELECT id, home_id FROM person"))[1] == "BER"


@pytest.mark.parametrize("declare", ["relationship", "property"])
def test_a_target_looked_up_by_a_property_of_its_own_concept(people, declare):
    from morvik_duckdb import String

    m, person, _city, _tag = people
    m.Property(f"{person} has {String:buddy}")
    if declare == "property":
        m.Property(f"{person} reports to {person:manager}")
        member, read = person.manager, "SELECT id, manager_id FROM person WHERE manager_id IS NOT NULL"
    else:
        member, read = person.friend, FRIEND_ROWS
    m.con._con.execute("UPDATE person SET buddy = 'Ann' WHERE id IN (2, 3)")
    _load(m, member(person.lookup(name=person.buddy)))
    assert raw_rows(m, read) == [(2, 1), (3, 1)]


def test_frame_lookups_into_the_same_concept(people):
    m, person, _city, _tag = people
    m.Property(f"{person} reports to {person:manager}")
    w = m.data(pd.DataFrame({"pid": [2, 3], "boss": ["Ann", "Bo"]}))
    _load(m, person.lookup(id=w.pid).manager(person.lookup(name=w.boss)))
    assert raw_rows(m, "SELECT id, manager_id FROM person") == [(1, None), (2, 1), (3, 2)]


def test_without_the_engine_links_are_written_and_the_edge_cache_only_warned_about(logged):
    import duckdb

    from morvik_duckdb import Integer, Model

    m = Model("no_engine", connection=duckdb.connect(), require_extension=False)
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Relationship(f"{person} knows {person:friend}")
    w = m.data(pd.DataFrame({"a": [1, 2], "b": [2, 1]}))
    m.define(person.new(id=w.a))
    m.define(person.new(id=w.a, friend=w.b))
    _load(m, _fact("friend", person.lookup(id=w.b), person.lookup(id=w.b)))
    assert raw_rows(m, FRIEND_ROWS) == [(1, 1), (1, 2), (2, 1), (2, 2)]
    warnings = [line for line in logged().splitlines() if line.startswith("vesk_add_edge")]
    assert len(warnings) == 4  # both directions of each of the two writes
    m.close()


def test_unnamed_series_drive_a_foreign_key_through_lookups(people):
    m, person, city, _tag = people
    _load(m, _fact("home", person.lookup(id=pd.Series([1, 3])), city.lookup(code=pd.Series(["BER", "OSL"]))))
    assert raw_rows(m, "SELECT id, home_id FROM person") == [(1, "BER"), (2, None), (3, "OSL")]
