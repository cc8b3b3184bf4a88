"""Entity creations loaded from literals, DataFrames, Arrow tables and existing tables.

Every load is read back both through a query and from the table itself, so
types (dates, decimals), NULLs and unicode are compared exactly.
"""

import datetime
import decimal

import pandas as pd
import pyarrow as pa
import pytest

from loaded_rows import DAY, MONEY, raw_rows

PEOPLE = [
    (1, "Åse ☃", DAY, MONEY),
    (2, None, None, None),
    (3, "O'Brien \"q\"", datetime.date(2024, 12, 31), decimal.Decimal("-0.05")),
]
FRAME = pd.DataFrame(
    {
        "pid": [p[0] for p in PEOPLE],
        "nm": [p[1] for p in PEOPLE],
        "day": [p[2] for p in PEOPLE],
        "money": [p[3] for p in PEOPLE],
    }
)


def _literal(m, person):
    return [person.new(id=i, name=n, born=b, balance=c) for i, n, b, c in PEOPLE]


def _frame(m, person):
    w = m.data(FRAME)
    return [person.new(id=w.pid, name=w.nm, born=w.day, balance=w.money)]


def _arrow(m, person):
    w = m.data(pa.Table.from_pandas(FRAME, preserve_index=False))
    return [person.new(id=w.pid, name=w.nm, born=w.day, balance=w.money)]


def _table(m, person):
    from morvik_duckdb.query.wrapper import TableWrapper

    raw = m.con._con
    raw.execute('CREATE SCHEMA "src schema"')
    raw.execute('CREATE TABLE "src schema"."in put" (pid BIGINT, nm VARCHAR, day DATE, money DECIMAL(12,2))')
    raw.executemany('INSERT INTO "src schema"."in put" VALUES (?, ?, ?, ?)', [list(p) for p in PEOPLE])
    w = TableWrapper("src schema.in put")
    return [person.new(id=w.pid, name=w.nm, born=w.day, balance=w.money)]


@pytest.mark.parametrize("facts", [_literal, _frame, _arrow, _table], ids=["literal", "pandas", "arrow", "table"])
def test_a_load_round_trips_through_queries(shop, facts):
    m, person, _city, _tag = shop
    m.define(*facts(m, person))
    assert raw_rows(m, "SELECT id, name, born, balance FROM person") == sorted(PEOPLE, key=repr)
    assert raw_rows(m, "SELECT DISTINCT typeof(balance), typeof(born) FROM person") == [("DECIMAL(12,2)", "DATE")]
    got = m.select(person.id, person.name, person.born, person.balance).to_df()
    by_id = {r.id: r for r in got.itertuples()}
    for pid, name, born, balance in PEOPLE:
        row = by_id[pid]
        assert (None if pd.isna(row.name) else row.name) == name
        assert (None if pd.isna(row.born) else row.born.date()) == born
        assert (None if pd.isna(row.balance) else decimal.Decimal(str(row.balance))) == balance


def test_loading_the_same_entities_twice_keeps_one_row_each(shop):
    m, person, _city, _tag = shop
    m.define(*_literal(m, person))
    m.define(*_frame(m, person))
    assert raw_rows(m, "SELECT count(*), count(DISTINCT id) FROM person") == [(3, 3)]


@pytest.mark.parametrize(
    "codes, homes",
    [
        (["OSL", "BER", None], ["OSL", "BER", None]),  # a NULL lookup value looks up nothing
        (["BER", "BER", "OSL"], ["BER", "BER", "OSL"]),
    ],
)
def test_frame_lookups_resolve_each_row(shop, codes, homes):
    m, person, city, _tag = shop
    m.define(city.new(code="OSL", label="Oslo"), city.new(code="BER", label="Berlin"))
    w = m.data(pd.DataFrame({"pid": [1, 2, 3], "c": codes}))
    m.define(person.new(id=w.pid, home=city.lookup(code=w.c)))
    m.flush_pending_rules()
    assert raw_rows(m, "SELECT id, home_id FROM person") == sorted(zip([1, 2, 3], homes), key=repr)


def test_a_lookup_finds_an_entity_written_earlier_in_the_same_load(shop):
    m, person, _city, _tag = shop
    m.Property(f"{person} reports to {person:manager}")
    # The boss's row has other columns, so it is written by an earlier statement of the load.
    m.define(person.new(id=1, name="Boss"), person.new(id=2, manager=person.lookup(id=1)))
    m.flush_pending_rules()
    assert raw_rows(m, "SELECT id, manager_id FROM person") == [(1, None), (2, 1)]


def test_many_literal_creations_with_lookups_load_in_one_statement(shop):
    m, person, city, _tag = shop
    m.define(city.new(code="OSL", label="Oslo"), city.new(code="BER", label="Berlin"))
    m.define(*[person.new(id=i, home=city.lookup(code=("OSL", "BER")[i % 2])) for i in range(1500)])
    m.flush_pending_rules()
    assert raw_rows(m, "SELECT home_id, count(*) FROM person GROUP BY ALL") == [("BER", 750), ("OSL", 750)]


def test_literal_and_frame_creations_of_one_batch_see_each_other(shop):
    m, person, city, _tag = shop
    m.define(city.new(code="OSL", label="Oslo"), person.new(id=1, home=city.lookup(code="OSL")))
    m.flush_pending_rules()
    assert raw_rows(m, "SELECT id, home_id FROM person") == [(1, "OSL")]


def test_inline_bridge_rows_carry_the_entity_key(shop):
    m, person, _city, tag = shop
    m.define(tag.new(label="red"), tag.new(label="blue"))
    m.define(person.new(id=7, name="Bo", tags=tag.lookup(label="red")))
    m.flush_pending_rules()
    assert raw_rows(m, "SELECT source_id, target_id FROM rel_person_tags_tag") == [(7, "red")]
    assert raw_rows(m, "SELECT id, name FROM person") == [(7, "Bo")]


def test_an_entity_without_identity_gets_one_id_for_its_row_and_its_bridge_rows(shop):
    from morvik_duckdb import String

    m, person, _city, _tag = shop
    note = m.Concept("Note")
    m.Property(f"{note} has {String:body}")
    m.Relationship(f"{note} mentions {person:mentions}")
    m.define(person.new(id=1), person.new(id=2))
    m.define(note.new(body="a", mentions=person.lookup(id=1)), note.new(body="b", mentions=person.lookup(id=2)))
    m.flush_pending_rules()
    mapping = note.properties["mentions"].mapped_to
    links = raw_rows(
        m, 'SELECT n.body, b."' + mapping.target_key + '" FROM note n JOIN "' + mapping.table_name
        + '" b ON b."' + mapping.source_key + '" = n.id',
    )
    assert links == [("a", 1), ("b", 2)]


def test_frame_driven_bridge_rows_skip_null_targets(shop):
    m, person, _city, tag = shop
    m.define(tag.new(label="a"), tag.new(label="b"))
    w = m.data(pd.DataFrame({"pid": [1, 2, 3], "t": ["a", "b", None]}))
    m.define(person.new(id=w.pid, tags=w.t))
    assert raw_rows(m, "SELECT id FROM person") == [(1,), (2,), (3,)]
    assert raw_rows(m, "SELECT source_id, target_id FROM rel_person_tags_tag") == [(1, "a"), (2, "b")]


def test_property_definitions_fill_the_first_pending_row(shop):
    from morvik_duckdb.dsl.property import PropertyDefinition

    m, person, _city, _tag = shop
    m.define(
        person.new(id=1), person.new(id=2), PropertyDefinition(person.name, "x"),
        PropertyDefinition(person.age, None), PropertyDefinition(person.age, 5),
    )
    assert raw_rows(m, "SELECT id, name, age FROM person") == [(1, "x", 5), (2, None, None)]


def test_a_frame_definition_and_a_literal_zero_in_one_load(shop):
    from morvik_duckdb.dsl.property import PropertyDefinition

    m, person, _city, _tag = shop
    w = m.data(pd.DataFrame({"pid": [1, 2], 0: [10, 20]}))
    # The literal 0 is rendered SQL, never the frame's column labelled 0.
    m.define(PropertyDefinition(person.id, w.pid), PropertyDefinition(person.age, 0))
    assert raw_rows(m, "SELECT id, age FROM person") == [(1, 0), (2, 0)]


def test_value_bridges_and_nested_creations_inline(shop):
    from morvik_duckdb import String

    m, person, _city, _tag = shop
    m.Relationship(f"{person} has nickname {String:nick}")
    m.define(person.new(id=1, nick="ace"), person.new(id=2, friend=person.new(id=1)))
    m.flush_pending_rules()
    w = m.data(pd.DataFrame({"pid": [5, 6], "nk": ["n5", None]}))
    m.define(person.new(id=w.pid, nick=w.nk))
    assert raw_rows(m, "SELECT * FROM rel_person_nick") == [(1, "ace"), (5, "n5")]
    assert raw_rows(m, "SELECT source_id, target_id FROM rel_person_friend_person") == [(2, 1)]


def test_a_property_fact_from_a_frame_drives_its_creation(shop):
    m, person, _city, _tag = shop
    w = m.data(pd.DataFrame({"pid": [5, 6], "nm": ["x", "ü"]}))
    creation = person.new(id=w.pid)
    m.define(creation, creation.name(w.nm))
    assert raw_rows(m, "SELECT id, name FROM person") == [(5, "x"), (6, "ü")]


def test_a_creation_copying_from_a_concept_reads_its_table_once(shop):
    from morvik_duckdb import Integer, String
    from morvik_duckdb.query.loader import load_facts

    m, person, city, _tag = shop
    member = m.Concept("Member", identify_by={"id": Integer})
    m.Property(f"{member} has {String:name}")
    m.Property(f"{member} has {String:kind}")
    m.define(person.new(id=1, name="Ann"), person.new(id=2, name="Bo"), city.new(code="OSL"))
    load_facts(m, (member.new(id=person, name=person.name, kind="p"),))
    assert raw_rows(m, "SELECT id, name, kind FROM member") == [(1, "Ann", "p"), (2, "Bo", "p")]
    with pytest.raises(ValueError, match=r"reads every row of City for one value"):
        load_facts(m, (member.new(id=person, kind=city),))


def test_inline_links_may_name_entities_of_the_same_load(shop):
    m, person, _city, tag = shop
    w = m.data(pd.DataFrame({"pid": [1, 2], "buddy": [2, 1]}))
    m.define(
        tag.new(label="red"), person.new(id=9, tags=tag.lookup(label="red")),
        person.new(id=w.pid, friend=w.buddy),
    )
    m.flush_pending_rules()
    assert raw_rows(m, "SELECT source_id, target_id FROM rel_person_tags_tag") == [(9, "red")]
    assert raw_rows(m, "SELECT source_id, target_id FROM rel_person_friend_person") == [(1, 2), (2, 1)]


# Frame lookups by a key the city table enforces are joined, others stay subselects; either way the
# rows equal the hand-written LEFT JOIN over the frame, and a lookup that may match two rows fails
# as before. Each case: (lookup fields from the frame w, the oracle's join condition).
LOOKUPS = {
    "by the identity": (lambda city, w: city.lookup(code=w.c), "c.code = f.c"),
    "by the identity and a label": (lambda city, w: city.lookup(code=w.c, label=w.l), "c.code = f.c AND c.label = f.l"),
    "by a label that names one city": (lambda city, w: city.lookup(label=w.l), "c.label = f.l"),
}


@pytest.mark.filterwarnings("ignore:.*is stored already")
@pytest.mark.parametrize("stored", [False, True], ids=["empty target", "stored rows"])
@pytest.mark.parametrize("case", sorted(LOOKUPS))
def test_frame_lookups_equal_a_hand_written_join(shop, case, stored):
    m, person, city, _tag = shop
    lookup, condition = LOOKUPS[case]
    m.define(city.new(code="OSL", label="Oslo"), city.new(code="BER", label="Berlin"), city.new(code="PAR"))
    if stored:
        m.define(person.new(id=2, name="kept"))
    frame = pd.DataFrame({
        "pid": [1, 2, 3, 4, 5],
        "c": ["OSL", "BER", None, "BER", "PAR"],
        "l": ["Oslo", "Berlin", "Oslo", None, None],
    })
    w = m.data(frame)
    m.define(person.new(id=w.pid, home=lookup(city, w)))
    m.flush_pending_rules()
    m.con.register("f", frame)
    expected = raw_rows(m, "SELECT f.pid, c.code FROM f LEFT JOIN city c ON " + condition)
    if stored:
        expected = [(pid, None if pid == 2 else home) for pid, home in expected]
    assert raw_rows(m, "SELECT id, home_id FROM person") == expected


def test_a_lookup_by_a_repeated_label_fails_as_a_subselect(shop):
    m, person, city, _tag = shop
    m.define(city.new(code="OSL", label="N"), city.new(code="BER", label="N"))
    w = m.data(pd.DataFrame({"pid": [1], "l": ["N"]}))
    with pytest.raises(Exception, match="More than one row returned by a subquery"):
        m.define(person.new(id=w.pid, home=city.lookup(label=w.l)))
        m.flush_pending_rules()
    assert raw_rows(m, "SELECT count(*) FROM person") == [(0,)]
