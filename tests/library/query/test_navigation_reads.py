"""Several reads through navigation, against hand-written SQL, on tables with and without keys.

Each traversal written without a call of its member is a variable of its own: two reads of a
multi-valued member written apart cross its targets, and `select` warns about it; a call of the
member names the target once and pairs the reads. Reads through a foreign key meet on one row.
"""

import warnings

import pytest

import shop_fixture
from morvik_duckdb.std.aggregates import max, min

_CROSSED = """SELECT f1.name, f2.age FROM person p JOIN friend a ON a.src = p.pid JOIN person f1 ON f1.pid = a.dst
              JOIN friend b ON b.src = p.pid JOIN person f2 ON f2.pid = b.dst WHERE p.name = 'ann'"""
_PAIRED = """SELECT f.name, f.age FROM person p JOIN friend a ON a.src = p.pid JOIN person f ON f.pid = a.dst
             WHERE p.name = 'ann'"""


def _crossed(s):
    p = s.Person.ref()
    return s.model.where(p.name == "ann").select(p.friend.name.alias("n"), p.friend.age.alias("a"))


_CROSSED_SELECT_LINE = _crossed.__code__.co_firstlineno + 2


def _paired_by_call(s):
    p, f = s.Person.ref(), s.Person.ref()
    return s.model.where(p.name == "ann", p.friend(f)).select(f.name.alias("n"), f.age.alias("a"))


def _paired_after_call(s):
    p, f = s.Person.ref(), s.Person.ref()
    return s.model.where(p.name == "ann", p.friend(f)).select(p.friend.name.alias("n"), p.friend.age.alias("a"))


def _in_separate_aggregates(s):
    p = s.Person.ref()
    return s.model.where(p.name == "ann").select(
        max(p.friend.name).alias("n"), min(p.friend.age).alias("a")
    )


def _through_foreign_key(s):
    o = s.Order.ref()
    return s.model.select(o.oid.alias("o"), o.customer.name.alias("n"), o.customer.cid.alias("c"))


_FOREIGN_KEY = "SELECT o.oid, c.name, c.cid FROM orders o JOIN customer c ON c.cid = o.customer_id"

CASES = {
    "crossed": (_crossed, _CROSSED, True),
    "paired_by_call": (_paired_by_call, _PAIRED, False),
    "paired_after_call": (_paired_after_call, _PAIRED, False),
    "through_foreign_key": (_through_foreign_key, _FOREIGN_KEY, False),
    "in_separate_aggregates": (
        _in_separate_aggregates,
        """SELECT max(f.name), min(f.age) FROM person p JOIN friend a ON a.src = p.pid
           JOIN person f ON f.pid = a.dst WHERE p.name = 'ann'""",
        False,
    ),
}


def test_the_model_s_select_warns_once_at_the_user_s_line(shop):
    p = shop.Person.ref()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q = shop.model.select(p.friend.name.alias("n"), p.friend.age.alias("a")); line = _line()
        q.to_df()
        q.to_sql()
    crossed = [w for w in caught if "separately written traversals" in str(w.message)]
    assert [(w.filename, w.lineno) for w in crossed] == [(__file__, line)]


def _line():
    import sys

    return sys._getframe(1).f_lineno


@pytest.mark.parametrize("case", sorted(CASES))
def test_reads_through_navigation_match_sql(shop, case):
    build, oracle, warns = CASES[case]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q = build(shop)
    crossed = [w for w in caught if "separately written traversals" in str(w.message)]
    assert len(crossed) == (1 if warns else 0)
    if warns:
        message = str(crossed[0].message)
        assert "'friend'" in message and "where(x.friend(t)).select(t.age, t.name)" in message
        assert crossed[0].filename == __file__ and crossed[0].lineno == _CROSSED_SELECT_LINE
    expected = sorted(shop.sql(oracle), key=repr)
    assert shop_fixture.rows(q.to_df()) == expected
    assert sorted(shop.sql(q.to_sql()), key=repr) == expected
