"""One value variable bound to two concepts' columns relates them, as a join condition does.

`m.where(x == p.age, x == c.size).select(p.id, c.cid)` was refused as a Cartesian product: the check
that two concepts are related looked at the concepts each condition reads, and the two conditions
share only x. Now a value variable read by two conditions relates what they read, and the query
answers the join on p.age = c.size. Two concepts that no variable or condition relates are still
refused.

Oracle: the hand SQL join over the same rows (missing values join nothing).
"""

import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.sql.refusals import QueryShapeError

PEOPLE = [(1, 10, 100), (2, 20, 200), (3, None, 300), (4, 10, None), (5, 30, 100)]
CUPS = [(7, 10), (8, 30), (9, None), (10, 20), (11, 10)]
DESKS = [100, 200, 300]


@pytest.fixture(params=[False, True], ids=["keyed", "keyless"])
def shop(request):
    m = Model("joins")
    if request.param:
        m.con.execute("CREATE TABLE person (id BIGINT, age BIGINT, desk BIGINT)")
        m.con.execute("CREATE TABLE cup (cid BIGINT, size BIGINT)")
        m.con.execute("CREATE TABLE desk (did BIGINT)")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} has {Integer:desk}")
    cup = m.Concept("Cup", identify_by={"cid": Integer})
    m.Property(f"{cup} has {Integer:size}")
    desk = m.Concept("Desk", identify_by={"did": Integer})
    m.con.executemany("INSERT INTO person (id, age, desk) VALUES (?, ?, ?)", [list(r) for r in PEOPLE])
    m.con.executemany("INSERT INTO cup (cid, size) VALUES (?, ?)", [list(r) for r in CUPS])
    m.con.executemany("INSERT INTO desk (did) VALUES (?)", [[did] for did in DESKS])
    yield m, person, cup, desk
    m.close()


def _sql(m, text):
    return sorted(m.con.execute(text).fetchall())


def _both_roads(m, query):
    frame = query.to_df()
    rows = sorted(tuple(int(v) for v in r) for r in frame.itertuples(index=False))
    assert rows == sorted(m.con.execute(query.to_sql()).fetchall())
    return rows


PERSON_AND_CUP = "SELECT p.id, c.cid FROM person p JOIN cup c ON p.age = c.size"

# (name, the query over x, y and the references p, c, d, the hand SQL of its rows)
JOINED = [
    ("two_equalities", lambda m, x, y, p, c, d: m.where(x == p.age, x == c.size).select(p.id, c.cid),
     PERSON_AND_CUP),
    ("sides_swapped", lambda m, x, y, p, c, d: m.where(p.age == x, c.size == x).select(p.id, c.cid),
     PERSON_AND_CUP),
    ("property_calls", lambda m, x, y, p, c, d: m.where(p.age(x), c.size(x)).select(p.id, c.cid),
     PERSON_AND_CUP),
    ("a_call_and_an_equality", lambda m, x, y, p, c, d: m.where(x == p.age, c.size(x)).select(p.id, c.cid),
     PERSON_AND_CUP),
    ("with_a_filter", lambda m, x, y, p, c, d: m.where(x == p.age, x == c.size, c.cid > 7).select(p.id, c.cid),
     PERSON_AND_CUP + " WHERE c.cid > 7"),
    ("the_variable_selected", lambda m, x, y, p, c, d: m.where(x == p.age, x == c.size).select(p.id, x),
     "SELECT p.id, c.size FROM person p JOIN cup c ON p.age = c.size"),
    ("three_concepts_by_two_variables",
     lambda m, x, y, p, c, d: m.where(x == p.age, x == c.size, y == p.desk, y == d.did).select(c.cid, d.did),
     "SELECT c.cid, d.did FROM person p JOIN cup c ON p.age = c.size JOIN desk d ON p.desk = d.did"),
]


@pytest.mark.parametrize("build, oracle", [c[1:] for c in JOINED], ids=[c[0] for c in JOINED])
def test_a_shared_value_variable_joins_the_concepts(shop, build, oracle):
    m, person, cup, desk = shop
    x, y = Integer.ref("x"), Integer.ref("y")
    query = build(m, x, y, person.ref(), cup.ref(), desk.ref())
    assert _both_roads(m, query) == _sql(m, oracle)


UNRELATED = [
    ("two_variables", lambda m, x, y, p, c: m.where(x == p.age, y == c.size).select(p.id, c.cid)),
    ("no_variable", lambda m, x, y, p, c: m.where(p.age > 1, c.size > 1).select(p.id, c.cid)),
]


@pytest.mark.parametrize("build", [c[1] for c in UNRELATED], ids=[c[0] for c in UNRELATED])
def test_concepts_no_variable_relates_are_still_refused(shop, build):
    m, person, cup, _desk = shop
    x, y = Integer.ref("x"), Integer.ref("y")
    query = build(m, x, y, person.ref(), cup.ref())
    for road in (query.to_df, query.to_sql):
        with pytest.raises(QueryShapeError, match=r"Person, Cup are all referenced in this query, but nothing "
                                                  r"relates them"):
            road()


def test_a_rule_body_joins_by_a_shared_value_variable(shop):
    m, person, cup, _desk = shop
    fits = m.Relationship(f"{person} fits {cup:cup}")
    p, c, x = person.ref(), cup.ref(), Integer.ref("x")
    m.where(x == p.age, x == c.size).define(p.cup(c))
    assert _sql(m, f"SELECT source_id, target_id FROM {fits.table_name}") == _sql(m, PERSON_AND_CUP)
