"""What a filter-less define writes, against the same change written by hand in SQL.

Each case defines on a fresh world and runs the hand-written statements on a
reference world (inside a transaction rolled back afterwards); every table of
the two must then hold the same rows.
"""

import math

import pandas as pd
import pytest

# (label, consequences of a world, hand-written SQL of the same change)
WRITES = [
    # -- property values -----------------------------------------------------------
    ("constant on every entity", lambda w: [w.person.age(5)], ["UPDATE person SET age = 5"]),
    ("computed from the entity", lambda w: [(p := w.person.ref()).age(p.age * 2)],
     ["UPDATE person SET age = age * 2"]),
    ("None clears the column", lambda w: [w.person.age(None)], ["UPDATE person SET age = NULL"]),
    ("NaN clears the column", lambda w: [w.person.age(math.nan)], ["UPDATE person SET age = NULL"]),
    ("looked-up entity", lambda w: [w.person.lookup(id=2).age(7)], ["UPDATE person SET age = 7 WHERE id = 2"]),
    ("list of looked-up entities", lambda w: [w.person.lookup(id=[1, 3]).age(40)],
     ["UPDATE person SET age = 40 WHERE id IN (1, 3)"]),
    ("Series lookup by a field that is not the key",
     lambda w: [w.person.lookup(name=pd.Series(["Ann", "Cy"])).age(1)],
     ["UPDATE person SET age = 1 WHERE name IN ('Ann', 'Cy')"]),
    ("pair as the target: (subject, value)", lambda w: [w.person.age((w.person.lookup(id=3), 8))],
     ["UPDATE person SET age = 8 WHERE id = 3"]),
    ("unary flag through the member", lambda w: [w.person.lookup(id=1).is_active()],
     ["UPDATE person SET is_active = TRUE WHERE id = 1"]),
    ("unary flag through the relationship", lambda w: [w.active(w.person.lookup(id=2))],
     ["UPDATE person SET is_active = TRUE WHERE id = 2"]),
    # -- foreign keys ------------------------------------------------------------------
    ("link to a looked-up entity", lambda w: [w.person.lookup(id=1).manager(w.person.lookup(id=2))],
     ["UPDATE person SET manager_id = 2 WHERE id = 1"]),
    ("link to a key computed by the query", lambda w: [w.person.lookup(id=1).manager(w.person.lookup(id=2).id)],
     ["UPDATE person SET manager_id = 2 WHERE id = 1"]),
    ("None clears the link", lambda w: [w.person.lookup(id=1).manager(None)],
     ["UPDATE person SET manager_id = NULL WHERE id = 1"]),
    ("link to a composite identity holds the table's own key",
     lambda w: [w.person.lookup(id=1).home(w.city.lookup(name="a_b", country="c"))],
     ["UPDATE person SET home_id = (SELECT id FROM city WHERE name = 'a_b' AND country = 'c') WHERE id = 1"]),
    ("links of a list, pairwise", lambda w: [w.person.lookup(id=[1, 2]).manager(w.person.lookup(id=[2, 1]))],
     ["UPDATE person SET manager_id = 2 WHERE id = 1", "UPDATE person SET manager_id = 1 WHERE id = 2"]),
    # -- bridges -------------------------------------------------------------------------
    ("member call into a bridge", lambda w: [w.person.lookup(id=1).friend(w.person.lookup(id=[2, 3]))],
     ["INSERT INTO rel_person_friend_person VALUES (1, 2), (1, 3)"]),
    ("relationship call, every target", lambda w: [w.knows(w.person.lookup(id=1), w.person)],
     ["INSERT INTO rel_person_friend_person SELECT 1, id FROM person"]),
    ("relationship call, lists read side by side",
     lambda w: [w.knows(w.person.lookup(id=[1, 2]), w.person.lookup(id=[2, 3]))],
     ["INSERT INTO rel_person_friend_person VALUES (1, 2), (2, 3)"]),
    ("lookup by name resolves to the key",
     lambda w: [w.knows(w.person.lookup(name=pd.Series(["Ann", "Bo"])), w.person.lookup(id=3))],
     ["INSERT INTO rel_person_friend_person SELECT id, 3 FROM person WHERE name IN ('Ann', 'Bo')"]),
    ("composite target key", lambda w: [w.visits(w.person.lookup(id=2), w.city)],
     ["INSERT INTO rel_person_place_city SELECT 2, id FROM city"]),
    ("composite subject: its identity fields select the row",
     lambda w: [w.city.lookup(name="a", country="b_c").population(9)],
     ["UPDATE city SET population = 9 WHERE name = 'a' AND country = 'b_c'"]),
    ("composite subject: the bridge holds its identity",
     lambda w: [w.city.lookup(name="a_b", country="c").resident(w.person.lookup(id=[1, 2]))],
     ["INSERT INTO rel_city_resident_person SELECT c.id, p.id FROM city c, person p "
      "WHERE c.name = 'a_b' AND p.id IN (1, 2)"]),
    ("value bridge: a NULL value is no row", lambda w: [w.tagged(p := w.person.ref(), p.age)],
     ["INSERT INTO rel_person_tag SELECT id, CAST(age AS VARCHAR) FROM person WHERE age IS NOT NULL"]),
    ("value bridge", lambda w: [w.tagged(w.person.lookup(id=[1, 2]), "vip")],
     ["INSERT INTO rel_person_tag VALUES (1, 'vip'), (2, 'vip')"]),
    ("three ends", lambda w: [w.sends(w.person.lookup(id=1), w.person.lookup(id=2),
                                      w.city.lookup(name="a", country="b_c"))],
     ["INSERT INTO rel_person_hub_city SELECT 1, '2', id FROM city WHERE name = 'a' AND country = 'b_c'"]),
    ("three ends through the member, as a pair",
     lambda w: [w.person.lookup(id=1).hub((w.person.lookup(id=2), w.city.lookup(name="Oslo", country="NO")))],
     ["INSERT INTO rel_person_hub_city SELECT 1, '2', id FROM city WHERE name = 'Oslo'"]),
    ("a subtype's own bridge", lambda w: [w.knows(w.employee.lookup(id=7), w.person.lookup(id=1))],
     ["INSERT INTO rel_employee_friend_person VALUES (7, 1)"]),
    ("a subtype's own bridge through the member", lambda w: [w.employee.lookup(name="Di").friend(w.person.lookup(id=2))],
     ["INSERT INTO rel_employee_friend_person VALUES (7, 2)"]),
    ("a subtype's own column", lambda w: [w.employee.age(44)], ["UPDATE employee SET age = 44"]),
    ("a repeated edge is stored once",
     lambda w: [w.knows(w.person.lookup(id=1), w.person.lookup(id=2)),
                w.knows(w.person.lookup(id=[1, 1]), w.person.lookup(id=[2, 2]))],
     ["INSERT INTO rel_person_friend_person VALUES (1, 2)"]),
    # -- several consequences, in order -------------------------------------------------
    ("consequences apply in order", lambda w: [w.person.age(1), w.person.lookup(id=2).age(2)],
     ["UPDATE person SET age = 1", "UPDATE person SET age = 2 WHERE id = 2"]),
]


@pytest.mark.parametrize("label, consequences, sql", WRITES, ids=[c[0] for c in WRITES])
def test_define_writes_what_the_hand_written_sql_writes(world, state_after_sql, label, consequences, sql):
    assert world.m.where().define(*consequences(world)) is world.m
    assert world.tables() == state_after_sql(sql)


def test_a_defined_edge_is_not_added_again_and_earlier_edges_stay(world):
    w = world
    w.m.con.execute("INSERT INTO rel_person_friend_person VALUES (3, 3)")
    for _ in range(2):
        w.m.where().define(w.knows(w.person.lookup(id=1), w.person))
    assert w.rows("rel_person_friend_person") == [(1, 1), (1, 2), (1, 3), (3, 3)]


def test_a_query_reads_back_what_was_defined(world):
    w = world
    p = w.person.ref()
    w.m.where().define(w.person.lookup(id=[1, 2]).friend(w.person.lookup(id=[3, 3])), w.person.age(30))
    got = w.m.where(w.knows(p, w.person.lookup(id=3))).select(p.id, p.age).to_df()
    assert sorted(got.itertuples(index=False, name=None)) == [(1, 30), (2, 30)]


def test_values_round_trip_through_a_query_with_their_types(world):
    import datetime
    import decimal

    from morvik_duckdb import Date, DateTime, Decimal, String

    w = world
    w.m.Property(f"{w.person} was born on {Date:born}")
    w.m.Property(f"{w.person} was seen at {DateTime:seen}")
    w.m.Property(f"{w.person} has {Decimal(10, 2):balance}")
    w.m.Property(f"{w.person} is nicknamed {String:nick}")
    ann, bo = w.person.lookup(id=1), w.person.lookup(name=pd.Series(["Bo"]))
    w.m.where().define(
        ann.born(datetime.date(1990, 2, 28)), ann.seen(datetime.datetime(2024, 5, 1, 12, 30)),
        ann.balance(decimal.Decimal("12.34")), ann.nick("Zoë ✓ 'quoted'"),
        bo.nick(None), bo.balance(decimal.Decimal("-0.05")),
    )
    p = w.person.ref()
    got = w.m.where().select(p.id, p.born, p.seen, p.balance, p.nick).to_df()
    rows = {r[0]: r[1:] for r in got.itertuples(index=False, name=None)}
    assert rows[1][0] == pd.Timestamp(1990, 2, 28) and rows[1][1] == pd.Timestamp(2024, 5, 1, 12, 30)
    assert rows[1][3] == "Zoë ✓ 'quoted'" and pd.isna(rows[2][3])
    stored = w.m.con.execute("SELECT id, balance FROM person ORDER BY id").fetchall()
    assert stored == [(1, decimal.Decimal("12.34")), (2, decimal.Decimal("-0.05")), (3, None)]
