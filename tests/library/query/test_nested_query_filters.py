"""A query used as a filter contributes its own filters, on every road, against hand-written SQL."""

import pytest

import shop_fixture
from morvik_duckdb import Parameter


def _big_spenders(s, low):
    o, c = s.Order.ref(), s.Customer.ref()
    inner = s.model.where(o.customer == c, o.amount > low).select(o.oid)  # its projections are dropped
    return s.model.where(inner).select(c.name.alias("k"))


def _nested_twice(s, low):
    o, c = s.Order.ref(), s.Customer.ref()
    tagged = s.model.where(c.tag(s.Tag.ref()))
    inner = s.model.where(o.customer == c, o.amount > low, tagged)
    return s.model.where(inner).select(c.name.alias("k"))


CASES = {
    "one_level": (
        _big_spenders,
        "SELECT c.name FROM orders o JOIN customer c ON o.customer_id = c.cid WHERE o.amount > 15",
    ),
    "two_levels": (
        _nested_twice,
        """SELECT c.name FROM orders o JOIN customer c ON o.customer_id = c.cid
           JOIN customer_tag ct ON ct.cid = c.cid WHERE o.amount > 15""",
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("with_params", [False, True], ids=["plain", "params"])
def test_a_query_as_a_filter_on_every_road(shop, case, with_params):
    build, oracle = CASES[case]
    params = {"low": 15} if with_params else None
    q = build(shop, Parameter("low") if with_params else 15)
    expected = sorted(shop.sql(oracle), key=repr)
    assert expected
    assert shop_fixture.rows(q.to_df(params)) == expected
    text = shop.con.execute(q.to_sql(), params) if params else shop.con.execute(q.to_sql())
    assert sorted(text.fetchall(), key=repr) == expected
