"""Default column names (no `.alias`) are the same for the same query whatever ran before it,
on both roads, and the rows stay those of hand-written SQL."""

import shop_fixture


def _two_orders(s):
    """Two reads of `oid` and of `amount`: the engine names each after its variable."""
    o, line = s.Order.ref(), s.Line.ref()
    return s.model.where(line.order == o).select(o.oid, line.order.oid, o.amount, line.lid)


def _with_a_chosen_alias(s):
    """A reference the user named like a generated one keeps its name; the generated one moves on."""
    o, line = s.Order.ref("Order_2"), s.Line.ref()
    return s.model.where(line.order == o).select(o.oid, line.order.oid)


_ORACLE = "SELECT o.oid, o.oid, o.amount, l.lid FROM line l JOIN orders o ON o.oid = l.order_id"


def test_default_names_do_not_depend_on_earlier_queries(shop):
    first = _two_orders(shop)
    names = list(first.to_df().columns)
    text_names = [d[0] for d in shop.con.execute(first.to_sql()).description]
    for _ in range(3):  # other queries advance the model's alias counter
        shop.model.select(shop.Customer.ref().name).to_df()
    again = _two_orders(shop)
    assert list(again.to_df().columns) == names == text_names
    assert [d[0] for d in shop.con.execute(again.to_sql()).description] == text_names
    assert names == ["Order_2_oid", "Order_3_oid", "amount", "lid"]
    assert shop_fixture.rows(again.to_df()) == sorted(shop.sql(_ORACLE), key=repr)


def test_a_chosen_alias_is_never_taken_by_a_generated_one(shop):
    q = _with_a_chosen_alias(shop)
    names = [d[0] for d in shop.con.execute(q.to_sql()).description]
    assert names == list(q.to_df().columns) == ["Order_2_oid", "Order_3_oid"]
