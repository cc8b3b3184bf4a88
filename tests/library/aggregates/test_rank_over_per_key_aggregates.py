"""A rank over a value of the key's entity times an aggregate per that key, beside the entity's
columns, against hand-written SQL on tables with and without key constraints."""

import pytest

import shop_fixture
from morvik_duckdb import Parameter
from morvik_duckdb.std.aggregates import count, desc, rank

# Orders ranked by amount times their number of lines (o1: 10 * 2, o2: 20 * 1, o3: 100 * 1, o4: no
# amount); one row per line of an order ranked within the limit.
_ORACLE = """
    WITH per AS (SELECT o.oid, o.amount, count(*) AS n FROM line l JOIN orders o ON o.oid = l.order_id
                 GROUP BY o.oid, o.amount),
         ranked AS (SELECT oid, rank() OVER (ORDER BY amount * n DESC) AS rk FROM per)
    SELECT o.oid, o.amount FROM line l JOIN orders o ON o.oid = l.order_id JOIN ranked r ON r.oid = o.oid
    WHERE r.rk <= 2"""


def _joined(s, limit):
    o, line = s.Order.ref(), s.Line.ref()
    return s.model.where(line.order == o, rank(desc(o.amount * count(line).per(o))) <= limit).select(
        o.oid.alias("oid"), o.amount.alias("amount")
    )


def _navigated(s, limit):
    line = s.Line.ref()
    order = line.order
    return s.model.where(rank(desc(order.amount * count(line).per(order))) <= limit).select(
        order.oid.alias("oid"), order.amount.alias("amount")
    )


@pytest.mark.parametrize("build", [_joined, _navigated], ids=["joined", "navigated"])
@pytest.mark.parametrize("with_params", [False, True], ids=["plain", "params"])
def test_rank_of_an_entity_value_times_its_aggregate(shop, build, with_params):
    expected = sorted(shop.sql(_ORACLE), key=repr)
    assert expected == [("o1", 10.0), ("o1", 10.0), ("o2", 20.0), ("o3", 100.0)]
    params = {"k": 2} if with_params else None
    q = build(shop, Parameter("k") if with_params else 2)
    got = shop_fixture.rows(q.to_df(params))
    text = shop.con.execute(q.to_sql(), params) if params else shop.con.execute(q.to_sql())
    text_rows = sorted(text.fetchall(), key=repr)
    if build is _joined:
        # Ranked over its own groups, the joined form answers one row per order, not per line.
        expected = sorted(set(expected), key=repr)
    assert got == text_rows == expected
