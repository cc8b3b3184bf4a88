"""Entities written by a filter-less define (`Concept.new(...)`), against hand-written SQL."""

import pytest


def _adult(w):
    from morvik_duckdb import Integer

    w.adult = w.m.Concept("Adult", identify_by={"pid": Integer})
    w.m.Property(f"{w.adult} is coached by {w.person:coach}")
    w.likes = w.m.Relationship(f"{w.adult} likes {w.city:liked}")


def _route(w):
    from morvik_duckdb import String

    w.route = w.m.Concept("Route", identify_by={"src": String, "dst": String})
    w.m.Relationship(f"{w.route} stops at {w.city:stop}")


# (label, declarations on both worlds, consequences, hand-written SQL)
CREATIONS = [
    ("identity read from every entity", _adult, lambda w: [w.adult.new(pid=w.person.id)],
     ["INSERT INTO adult (pid) SELECT id FROM person"]),
    ("identity given as the entity itself", _adult, lambda w: [w.adult.new(pid=w.person)],
     ["INSERT INTO adult (pid) SELECT id FROM person"]),
    ("one looked-up entity, a foreign-key field", _adult,
     lambda w: [w.adult.new(pid=w.person.lookup(id=2).id, coach=w.person.lookup(id=3))],
     ["INSERT INTO adult (pid, coach_id) VALUES (2, 3)"]),
    ("a bridge field links each new entity", _adult,
     lambda w: [w.adult.new(pid=w.person.id, liked=w.city.lookup(name="Oslo", country="NO"))],
     ["INSERT INTO adult (pid) SELECT id FROM person",
      "INSERT INTO rel_adult_liked_city SELECT a.pid, c.id FROM adult a, city c WHERE c.name = 'Oslo'"]),
    ("composite identity: the bridge holds the table's own key", _route,
     lambda w: [w.route.new(src=w.person.lookup(id=1).name, dst="x_y", stop=w.city.lookup(name="a_b", country="c"))],
     ["INSERT INTO route (src, dst) VALUES ('Ann', 'x_y')",
      "INSERT INTO rel_route_stop_city SELECT r.id, c.id FROM route r, city c WHERE c.name = 'a_b'"]),
    ("an entity already stored is kept", _adult,
     lambda w: [w.adult.new(pid=w.person.id, coach=w.person.lookup(id=1))],
     ["INSERT INTO adult (pid, coach_id) SELECT id, 1 FROM person"]),
]


@pytest.mark.parametrize("label, declare, consequences, sql", CREATIONS, ids=[c[0] for c in CREATIONS])
def test_new_entities_match_the_hand_written_sql(worlds, label, declare, consequences, sql):
    defined, by_hand = worlds(), worlds()
    declare(defined)
    declare(by_hand)
    defined.m.where().define(*consequences(defined))
    for statement in sql:
        by_hand.m.con.execute(statement)
    assert defined.tables() == by_hand.tables()


def test_a_stored_entity_keeps_its_row_when_defined_again(world):
    w = world
    _adult(w)
    w.m.con.execute("INSERT INTO adult (pid, coach_id) VALUES (2, 1)")
    w.m.where().define(w.adult.new(pid=w.person.id, coach=w.person.lookup(id=3)))
    assert w.rows("adult") == [(1, 3), (2, 1), (3, 3)]


def test_an_undeclared_field_becomes_a_text_property(world):
    w = world
    _adult(w)
    w.m.where().define(w.adult.new(pid=w.person.id, nick=w.person.age))
    assert "nick" in w.adult.properties
    assert w.rows("adult") == [(1, None, None), (2, None, "20"), (3, None, "50")]
    typed = w.m.con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = 'adult' "
                            "AND column_name = 'nick'").fetchall()
    assert typed == [("VARCHAR",)]


def test_entities_without_identity_get_fresh_ids_shared_with_their_links(world):
    w = world
    thing = w.m.Concept("Thing")
    w.m.Relationship(f"{thing} is near {w.city:near}")
    w.m.where().define(thing.new(label=w.person.name, near=w.city.lookup(name="Oslo", country="NO")))
    things = w.rows("thing")
    assert sorted(label for _, label in things) == ["Ann", "Bo", "Cy"]
    assert len({key for key, _ in things}) == 3
    links = w.m.con.execute(
        "SELECT t.label, l.target_id FROM thing t JOIN rel_thing_near_city l ON l.source_id = t.id ORDER BY 1"
    ).fetchall()
    oslo = w.m.con.execute("SELECT id FROM city WHERE name = 'Oslo'").fetchone()[0]
    assert links == [("Ann", oslo), ("Bo", oslo), ("Cy", oslo)]


def test_a_failing_entity_insert_prints_the_definition_error(world, logged):
    w = world
    _adult(w)
    before = w.tables()
    with pytest.raises(Exception):
        w.m.where().define(w.adult.new(pid=w.person.name))  # text is no BIGINT identity
    out = logged()
    assert "--- ERROR IN DEFINITION ---" in out and "Concept: Adult" in out and "Tuples count: 3" in out
    assert w.tables() == before


@pytest.mark.parametrize("value", [3, "3"])
def test_a_link_field_given_a_bare_value_is_refused(world, value):
    w = world
    _adult(w)
    before = w.tables()
    with pytest.raises(ValueError, match="field 'coach': the value .* is not an entity"):
        w.m.where().define(w.adult.new(pid=w.person.id, coach=value))
    assert w.tables() == before
