"""Aggregates with conditions of their own, side by side over one variable, each range over a copy of
it; a navigation their conditions or values read from that variable must follow the copy, or the
copy's rows are joined with every customer of the original variable (a cross product)."""

import pytest

import shop_fixture
from morvik_duckdb import count, max as max_, sum as sum_

_A_SUM = "sum(CASE WHEN c.name = 'a' THEN o.amount ELSE 0 END) FILTER (WHERE o.amount > 5)"
_FROM = " FROM orders o LEFT JOIN customer c ON c.cid = o.customer_id"


def _case_chain_sum_beside_a_sum(s, o):
    m = s.model
    return m.select(
        sum_(m.where(o.customer.name == "a").select(o.amount) | 0).where(o.amount > 5),
        sum_(o.amount).where(o.amount > 15),
    )


def _navigated_conditions_side_by_side(s, o):
    return s.model.select(
        sum_(o.amount).where(o.customer.name == "a"),
        count(o).where(o.customer.name == "b"),
    )


def _navigated_value_beside_a_navigated_condition(s, o):
    return s.model.select(
        max_(o.customer.name).where(o.amount > 15),
        count(o).where(o.customer.name == "a"),
    )


CASES = {
    "case chain with a navigated condition beside a sum": (
        _case_chain_sum_beside_a_sum,
        "SELECT " + _A_SUM + ", sum(o.amount) FILTER (WHERE o.amount > 15)" + _FROM,
    ),
    "navigated conditions side by side": (
        _navigated_conditions_side_by_side,
        "SELECT sum(o.amount) FILTER (WHERE c.name = 'a'), count(*) FILTER (WHERE c.name = 'b')" + _FROM,
    ),
    "navigated value beside a navigated condition": (
        _navigated_value_beside_a_navigated_condition,
        "SELECT max(c.name) FILTER (WHERE o.amount > 15), count(*) FILTER (WHERE c.name = 'a')" + _FROM,
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_each_copy_follows_its_own_navigation(shop, case):
    build, oracle = CASES[case]
    q = build(shop, shop.Order.ref())
    expected = shop.sql(oracle)
    assert shop_fixture.rows(q.to_df()) == expected
    assert shop.con.execute(q.to_sql()).fetchall() == expected
