"""Navigations through a declared identity, on tables with and without key constraints, against hand SQL.

Without a PRIMARY KEY the model's own identity check is what makes a navigation reach one row:
a navigation spelled twice is one join, so grouping and ordering by a navigated value work, and an
aggregate over a navigation read inside a nested query sums over the block's rows once (not one
value per row). A duplicated identity is refused before any such query runs.
"""

import pytest

import shop_fixture
from morvik_duckdb.std.aggregates import count, desc, order_by, sum, top


def _grouped_and_ordered_by_a_navigated_value(s):
    line = s.Line.ref()
    name = line.order.customer.name
    return s.model.where(order_by(line.order.customer.name)).select(
        name.alias("n"), count(line).per(name).alias("k")
    )


def _top_k_by_a_navigated_value(s):
    line = s.Line.ref()
    return s.model.where(top(2, desc(line.order.amount))).select(
        line.lid.alias("l"), line.order.amount.alias("a")
    )


def _sum_of_a_nested_navigation_beside_a_count(s):
    line = s.Line.ref()
    large = s.model.where(line.order.amount > 15, line.order.amount < 1000).select(line.order.amount)
    return s.model.select(sum(large | 0).alias("s"), count(line).alias("k"))


def _sums_of_nested_navigations_added(s):
    line = s.Line.ref()
    small = s.model.where(line.order.amount < 15, line.order.amount > 0).select(line.order.amount)
    large = s.model.where(line.order.amount > 15, line.order.amount < 1000).select(line.order.amount)
    return s.model.where(line.lid != "l7").select((sum(small | 0) + sum(large | 0)).alias("s"))


def _sum_per_navigated_value_of_a_nested_navigation(s):
    line = s.Line.ref()
    name = line.order.customer.name
    small = s.model.where(line.order.amount < 15).select(line.order.amount)
    return s.model.where(order_by(name)).select(
        name.alias("n"), sum(small | 0).per(name).alias("s"), count(line).per(name).alias("k")
    )


_JOINED = "FROM line l JOIN orders o ON o.oid = l.order_id JOIN customer c ON c.cid = o.customer_id"

CASES = {
    "grouped_and_ordered": (
        _grouped_and_ordered_by_a_navigated_value,
        "SELECT c.name, count(*) " + _JOINED + " GROUP BY c.name ORDER BY c.name",
        True,
    ),
    "top_k": (
        _top_k_by_a_navigated_value,
        "SELECT l.lid, o.amount FROM line l JOIN orders o ON o.oid = l.order_id "
        "ORDER BY o.amount DESC NULLS LAST LIMIT 2",
        True,
    ),
    "nested_sum_beside_count": (
        _sum_of_a_nested_navigation_beside_a_count,
        "SELECT sum(CASE WHEN o.amount > 15 AND o.amount < 1000 THEN o.amount ELSE 0 END), count(*) "
        "FROM line l LEFT JOIN orders o ON o.oid = l.order_id",
        False,
    ),
    "nested_sums_added": (
        _sums_of_nested_navigations_added,
        "SELECT sum(CASE WHEN o.amount < 15 AND o.amount > 0 THEN o.amount ELSE 0 END) "
        "+ sum(CASE WHEN o.amount > 15 AND o.amount < 1000 THEN o.amount ELSE 0 END) "
        "FROM line l LEFT JOIN orders o ON o.oid = l.order_id WHERE l.lid <> 'l7'",
        False,
    ),
    "nested_sum_per_navigated_value": (
        _sum_per_navigated_value_of_a_nested_navigation,
        "SELECT c.name, sum(CASE WHEN o.amount < 15 THEN o.amount ELSE 0 END), count(*) " + _JOINED
        + " GROUP BY c.name ORDER BY c.name",
        True,
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_navigations_through_the_identity_match_hand_sql(shop, case, road):
    build, oracle, ordered = CASES[case]
    query = build(shop)
    frame = query.to_df() if road == "to_df" else shop.con.execute(query.to_sql()).df()
    got = [tuple(None if v is None or v != v else v for v in row)
           for row in frame.astype(object).itertuples(index=False, name=None)]
    want = shop.sql(oracle)
    if not ordered:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    assert got == [tuple(r) for r in want]


def test_a_navigation_spelled_twice_is_one_join_on_keyless_tables():
    s = shop_fixture.shop(False)
    try:
        sql = _grouped_and_ordered_by_a_navigated_value(s).to_sql()
        assert sql.count('"customer"') == 1 and sql.count('"orders"') == 1, sql
    finally:
        shop_fixture.close(s)


def test_a_duplicated_identity_is_refused_before_a_navigation_joins_it():
    s = shop_fixture.shop(False)
    try:
        s.con.execute("INSERT INTO customer VALUES ('a', 'another a')")
        with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'Customer'"):
            _grouped_and_ordered_by_a_navigated_value(s).to_df()
    finally:
        shop_fixture.close(s)
