"""Aggregates over coarser groups than the query's that do not combine from the groups' own
(median, counts of entities), and grouping by an aggregate that reads its entity through its
filters, against hand-written SQL on tables with and without key constraints, on every road."""

import pytest

import shop_fixture
from morvik_duckdb import Parameter
from morvik_duckdb.std.aggregates import count, median


def _orders_per_line_count(s, low):
    o, line = s.Order.ref(), s.Line.ref()
    lines = count(line).where(line.order == o)
    return s.model.where(o.oid >= low).select(lines.alias("lines"), count(o).per(lines).alias("orders"))


def _median_per_customer(s, low):
    o, c = s.Order.ref(), s.Customer.ref()
    return s.model.where(o.customer == c, o.oid >= low).select(
        o.oid.alias("oid"), median(o.amount).per(c).alias("m")
    )


def _lines_per_customer(s, low):
    o, c, line = s.Order.ref(), s.Customer.ref(), s.Line.ref()
    return s.model.where(o.customer == c, line.order == o, o.oid >= low).select(
        o.oid.alias("oid"), count(line).per(c).alias("n")
    )


CASES = {
    "grouped_by_a_correlated_count": (
        _orders_per_line_count,
        """WITH per AS (SELECT o.oid, (SELECT count(*) FROM line l WHERE l.order_id = o.oid) AS n
                        FROM orders o WHERE o.oid >= 'o1')
           SELECT n, count(*) FROM per GROUP BY n""",
    ),
    "median_over_coarser_groups": (
        _median_per_customer,
        """SELECT o.oid, median(o.amount) OVER (PARTITION BY c.cid)
           FROM orders o JOIN customer c ON o.customer_id = c.cid WHERE o.oid >= 'o1'""",
    ),
    "count_of_entities_over_coarser_groups": (
        _lines_per_customer,
        """SELECT DISTINCT o.oid, count(*) OVER (PARTITION BY c.cid)
           FROM orders o JOIN customer c ON o.customer_id = c.cid JOIN line l ON l.order_id = o.oid
           WHERE o.oid >= 'o1'""",
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("with_params", [False, True], ids=["plain", "params"])
def test_aggregates_the_groups_do_not_combine(shop, case, with_params):
    build, oracle = CASES[case]
    params = {"low": "o1"} if with_params else None
    q = build(shop, Parameter("low") if with_params else "o1")
    expected = sorted(shop.sql(oracle), key=repr)
    assert len(expected) > 1
    assert shop_fixture.rows(q.to_df(params)) == expected
    text = shop.con.execute(q.to_sql(), params) if params else shop.con.execute(q.to_sql())
    assert sorted(text.fetchall(), key=repr) == expected
