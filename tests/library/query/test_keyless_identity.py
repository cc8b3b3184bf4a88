"""Navigations through a declared identity, on tables with and without key constraints, against hand SQL.

Without a PRIMARY KEY the model's own identity check is what makes a navigation reach one row:
a navigation spelled twice is one join, so grouping and ordering by a navigated value work, and an
aggregate over a navigation read inside a nested query sums over the block's rows once (not one
value per row). A duplicated identity is refused by every query whose plan rests on it, and only
by those: adopting the tables reads no data.
"""

import pytest

import shop_fixture
from morvik_duckdb import Parameter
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


def _customer_rows(s):
    return s.model.select(s.Customer.cid.alias("cid"), s.Customer.name.alias("name"))


def _order_amounts(s):
    order = s.Order.ref()
    return s.model.where(order.amount > 0).select(sum(order.amount).alias("s"))


# Queries whose plans rest on no identity: they answer from the rows as the tables hold them.
_UNCHECKED = {
    "customer rows": (_customer_rows, "SELECT cid, name FROM customer"),
    "sum of amounts": (_order_amounts, "SELECT sum(amount) FROM orders WHERE amount > 0"),
}

# When the duplicate appears: before any query, after a query resting on no identity passed its
# check (the data is then unchanged), or after the resting query itself passed and was cached.
_DUPLICATE_AFTER = ["nothing", "a query resting on no identity", "the resting query"]


@pytest.mark.parametrize("after", _DUPLICATE_AFTER)
def test_the_identity_is_checked_by_the_first_query_resting_on_it(after):
    """Adopting checks no data; a query whose plan rests on a checked identity (a navigation joined
    through it) is refused on a duplicate, at each run, while queries resting on none answer."""
    s = shop_fixture.shop(False)
    duplicate = "INSERT INTO customer VALUES ('a', 'another a')"
    refused = "^Identity uniqueness violation for concept 'Customer'$"
    try:
        if after == "nothing":
            s.con.execute(duplicate)
        for build, _ in _UNCHECKED.values():
            build(s).to_df()
        if after == "the resting query":
            _grouped_and_ordered_by_a_navigated_value(s).to_df()
        if after != "nothing":
            s.model.con.execute(duplicate)
        for _ in range(2):
            with pytest.raises(ValueError, match=refused):
                _grouped_and_ordered_by_a_navigated_value(s).to_df()
            for build, oracle in _UNCHECKED.values():
                got = sorted(build(s).to_df().itertuples(index=False, name=None), key=repr)
                assert got == sorted(s.sql(oracle), key=repr)
        with pytest.raises(ValueError, match=refused):
            s.model.check_requirements()
    finally:
        shop_fixture.close(s)


def test_a_count_of_entities_rests_on_their_identity():
    """A count of lines counts rows only because no two rows share an identity."""
    s = shop_fixture.shop(False)
    try:
        line = s.Line.ref()
        query = s.model.select(count(line).alias("k"))
        assert query.to_df()["k"].tolist() == [7]
        s.con.execute("INSERT INTO line VALUES ('l1', 'o2')")
        with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Line'$"):
            query.to_df()
        s.con.execute("DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'")
        assert query.to_df()["k"].tolist() == [7]
    finally:
        shop_fixture.close(s)


def test_the_parameterised_road_checks_the_identities_its_text_rests_on():
    """`to_df(params)` runs compiled text: a duplicated identity it joins through is refused as on
    the road without parameters, and a query resting on none still answers."""
    s = shop_fixture.shop(False)
    try:
        line = s.Line.ref()
        name = line.order.customer.name
        per_name = s.model.where(line.lid != Parameter("skip")).select(
            name.alias("n"), count(line).per(name).alias("k")
        )
        order = s.Order.ref()
        amounts = s.model.where(order.amount > Parameter("least")).select(sum(order.amount).alias("s"))
        oracle = "SELECT c.name, count(*) " + _JOINED + " WHERE l.lid <> 'l7' GROUP BY c.name"
        for _ in range(2):
            got = sorted(per_name.to_df({"skip": "l7"}).itertuples(index=False, name=None), key=repr)
            assert got == sorted(s.sql(oracle), key=repr)
        s.con.execute("INSERT INTO customer VALUES ('a', 'another a')")
        for _ in range(2):
            with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Customer'$"):
                per_name.to_df({"skip": "l7"})
            assert amounts.to_df({"least": 0})["s"].tolist() == [s.sql("SELECT sum(amount) FROM orders WHERE amount > 0")[0][0]]
    finally:
        shop_fixture.close(s)
