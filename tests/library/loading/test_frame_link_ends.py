"""Links read from a data input: each end must name a stored entity, or the whole load is refused and
nothing is written; the links written are those a hand-written join in plain DuckDB finds."""

import duckdb
import pandas as pd
import pytest

from loaded_rows import raw_rows, snapshot

PEOPLE = [(1, "Ann"), (2, "Bo"), (3, "Cy")]


@pytest.fixture
def people(shop):
    m, person, city, tag = shop
    m.define(city.new(code="OSL", label="Oslo"), tag.new(label="red"))
    m.define(*[person.new(id=i, name=n) for i, n in PEOPLE])
    return shop


def _friend_call(m, P, w):
    return P.lookup(id=w.a).friend(P.lookup(id=w.b))


def _relationship_call(m, P, w):
    return P.properties["friend"](P.lookup(id=w.a), P.lookup(id=w.b))


def _by_name(m, P, w):
    return P.lookup(name=w.a).friend(P.lookup(name=w.b))


# (spelling, frame columns a and b, what the refusal says)
@pytest.mark.parametrize(
    "spell, a, b, message",
    [
        (_friend_call, [1, 2], [2, 99], "matches no row for 1 value.*: 99"),
        (_relationship_call, [1, 2], [2, 99], "matches no row for 1 value.*: 99"),
        (_friend_call, [98, 1], [99, 2], "matches no row for 1 value.*: 98"),
        (_friend_call, [1, 97], [2, 3], "matches no row for 1 value.*: 97"),
        (_friend_call, [1, None], [2, 3], r"1 row\(s\) give it no value \(NULL in 'a'\)"),
        (_relationship_call, [1, 2], [2, None], r"1 row\(s\) give it no value \(NULL in 'b'\)"),
        (_by_name, ["Ann", "Bo"], ["Bo", "Zed"], "matches no row for 1 value.*'Zed'"),
        (lambda m, P, w: P.lookup(id=w.a).tags(m._concepts["Tag"].lookup(label=w.b)), [1, 2], ["red", "blue"],
         "matches no row for 1 value.*'blue'"),
        (lambda m, P, w: P.lookup(id=w.a).home(m._concepts["City"].lookup(code=w.b)), [1, 2], ["OSL", "XXX"],
         "matches no row for 1 value.*'XXX'"),
    ],
    ids=["target-missing", "call-target-missing", "both-missing", "source-missing", "source-null",
         "call-target-null", "by-name-missing", "tag-missing", "foreign-key-missing"],
)
def test_a_link_to_no_entity_refuses_the_whole_load(people, spell, a, b, message):
    m, person, _city, _tag = people
    m.define(person.lookup(id=3).friend(person.lookup(id=1)))
    w = m.data(pd.DataFrame({"a": pd.Series(a, dtype=object), "b": pd.Series(b, dtype=object)}))
    before = snapshot(m)
    with pytest.raises(ValueError, match=message):
        m.define(spell(m, person, w))
        m.flush_pending_rules()
    assert snapshot(m) == before


def _expected_by_join(frame, on):
    con = duckdb.connect()
    con.execute("CREATE TABLE person (id BIGINT PRIMARY KEY, name VARCHAR)")
    con.executemany("INSERT INTO person VALUES (?, ?)", [list(p) for p in PEOPLE])
    con.register("links", frame)
    rows = con.execute(
        f"SELECT s.id, t.id FROM links l JOIN person s ON s.{on} = l.a JOIN person t ON t.{on} = l.b"
    ).fetchall()
    con.close()
    return sorted(set(rows), key=repr)


@pytest.mark.parametrize(
    "spell, frame, on",
    [
        (_friend_call, pd.DataFrame({"a": [1, 2, 2], "b": [2, 3, 3]}), "id"),
        (_relationship_call, pd.DataFrame({"a": [3, 1], "b": [1, 3]}), "id"),
        (_by_name, pd.DataFrame({"a": ["Ann", "Cy"], "b": ["Bo", "Ann"]}), "name"),
    ],
    ids=["by-key", "call-by-key", "by-name"],
)
def test_frame_links_hold_the_keys_a_join_finds(people, spell, frame, on):
    """A lookup by a field other than the key stores the looked-up entity's key, not the field."""
    m, person, _city, _tag = people
    m.define(spell(m, person, m.data(frame)))
    m.flush_pending_rules()
    assert raw_rows(m, "SELECT source_id, target_id FROM rel_person_friend_person") == _expected_by_join(frame, on)
