"""The flatten view's rows against hand-written SQL of the same features on a small shop."""

import pytest

from flatten_support import fill_shop, rows, same_rows, shop
from morvik_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view

_PAID = "CASE WHEN o.paid IS NULL THEN NULL WHEN lower(trim(o.paid)) = 't' THEN 1 ELSE 0 END"

FLAT_BY_HAND = f"""
SELECT c.id, c.name, r.code,
       (SELECT COUNT(*) FROM "order" o WHERE o.orders_id = c.id),
       (SELECT MIN(amount) FROM "order" o WHERE o.orders_id = c.id),
       (SELECT MAX(amount) FROM "order" o WHERE o.orders_id = c.id),
       (SELECT AVG(amount) FROM "order" o WHERE o.orders_id = c.id),
       (SELECT SUM(amount) FROM "order" o WHERE o.orders_id = c.id),
       (SELECT AVG({_PAID}) FROM "order" o WHERE o.orders_id = c.id),
       (SELECT AVG(CASE WHEN channel IS NULL THEN NULL WHEN channel = 'web' THEN 1 ELSE 0 END)
          FROM "order" o WHERE o.orders_id = c.id),
       (SELECT AVG(CASE WHEN channel IS NULL THEN NULL WHEN channel = 'shop' THEN 1 ELSE 0 END)
          FROM "order" o WHERE o.orders_id = c.id)
FROM customer c LEFT JOIN region r ON r.rid = c.region_id ORDER BY c.id
"""

DEPTH2_BY_HAND = """
SELECT c.id,
       (SELECT COUNT(*) FROM item i JOIN "order" o ON i.items_id = o.oid WHERE o.orders_id = c.id),
       (SELECT MIN(qty) FROM item i JOIN "order" o ON i.items_id = o.oid WHERE o.orders_id = c.id),
       (SELECT MAX(qty) FROM item i JOIN "order" o ON i.items_id = o.oid WHERE o.orders_id = c.id),
       (SELECT AVG(qty) FROM item i JOIN "order" o ON i.items_id = o.oid WHERE o.orders_id = c.id)
FROM customer c ORDER BY c.id
"""


def _window_stats(where):
    """Count, sum, mean and rate of the orders of c that `where` keeps (o is the order)."""
    base = f'FROM "order" o WHERE o.orders_id = c.id AND {where}'
    return f"""(SELECT COUNT(*) {base}), (SELECT SUM(amount) {base}), (SELECT AVG(amount) {base}),
               (SELECT AVG({_PAID}) {base})"""


CUTOFF_BY_HAND = f"""
SELECT c.id,
       {_window_stats("o.placed_on <= c.predict_at")},
       {_window_stats("o.placed_on <= c.predict_at AND o.placed_on > c.predict_at - INTERVAL '30 days'")}
FROM customer c ORDER BY c.id
"""


@pytest.fixture
def flat_shop(model):
    shop(model)
    fill_shop(model)
    return model


@pytest.fixture
def cutoff_shop(model):
    shop(model, cutoff=True)
    fill_shop(model, cutoff=True)
    return model


def test_flat_rollup_rows_match_hand_written_sql(flat_shop):
    m = flat_shop
    create_flatten_view(m, m._concepts["Customer"], "flat", categorical_topk=2)
    got = rows(m, """SELECT id, name, region_code, orders_count, orders_amount_min, orders_amount_max,
                            orders_amount_avg, orders_amount_sum, orders_paid_rate, orders_channel_share_web,
                            orders_channel_share_shop FROM flat ORDER BY id""")
    same_rows(got, rows(m, FLAT_BY_HAND))


def test_depth_two_rollup_rows_match_hand_written_sql(flat_shop):
    m = flat_shop
    create_flatten_view(m, m._concepts["Customer"], "deep", max_depth=2)
    got = rows(m, """SELECT id, orders_items_count, orders_items_qty_min, orders_items_qty_max,
                            orders_items_qty_avg FROM deep ORDER BY id""")
    same_rows(got, rows(m, DEPTH2_BY_HAND))


def test_cutoff_rollup_rows_match_hand_written_sql(cutoff_shop):
    """All-time and 30-day statistics as of each customer's own cutoff; means and rates over the
    non-NULL values only, as the grouped rollup gives them."""
    m = cutoff_shop
    create_flatten_view(m, m._concepts["Customer"], "cut", cutoff_col="predict_at", windows=["30 days"])
    got = rows(m, """SELECT id, orders_count, orders_amount_sum, orders_amount_avg, orders_paid_rate,
                            orders_count_last_30days, orders_amount_sum_last_30days,
                            orders_amount_avg_last_30days, orders_paid_rate_last_30days
                     FROM cut ORDER BY id""")
    want = rows(m, CUTOFF_BY_HAND)
    # A window without values sums to 0 (a difference of two running sums); all time it is NULL.
    want = [r[:6] + ((0.0 if r[6] is None else r[6]),) + r[7:] for r in want]
    same_rows(got, want)


def test_cutoff_after_every_event_agrees_with_the_grouped_rollup(cutoff_shop):
    """Training (cutoff) and serving (flat) features agree when no event lies after the cutoff,
    also for columns holding NULLs."""
    m = cutoff_shop
    m.con.execute("UPDATE customer SET predict_at = TIMESTAMP '2030-01-01'")
    customer = m._concepts["Customer"]
    create_flatten_view(m, customer, "cut", cutoff_col="predict_at", categorical_topk=2)
    m.con.execute("DELETE FROM \"order\" WHERE placed_on IS NULL")
    create_flatten_view(m, customer, "flat", categorical_topk=2)
    shared = ("orders_count, orders_amount_min, orders_amount_max, orders_amount_avg, orders_amount_sum, "
              "orders_paid_rate, orders_channel_share_web, orders_channel_share_shop")
    got = rows(m, f"SELECT id, {shared} FROM cut ORDER BY id")
    same_rows(got, rows(m, f"SELECT id, {shared} FROM flat ORDER BY id"))


def test_root_without_children_gets_zero_counts_and_null_statistics(flat_shop):
    m = flat_shop
    create_flatten_view(m, m._concepts["Customer"], "deep", max_depth=2)
    assert rows(m, """SELECT orders_count, orders_amount_sum, orders_paid_rate, orders_items_count,
                             orders_items_qty_sum, orders_items_qty_avg FROM deep WHERE id = 4""") == [
        (0, None, None, 0, None, None)
    ]
