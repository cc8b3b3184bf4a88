"""Counts of a concept's entities per entity of another (TPC-H query 13's shape).

Each shape runs on both roads and is checked against hand-written SQL, with and without key
constraints: over a primary-keyed table alone each row is a distinct entity, so the count may
count rows; without the constraint it counts distinct identities.
"""

import types

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String, not_
from morvik_duckdb.std.aggregates import count, desc, order_by
from morvik_duckdb.std.strings import like
from engine_release import release_and_close

_TABLES = """
CREATE TABLE customer (c_id INTEGER {key}, c_name VARCHAR);
CREATE TABLE orders (o_id INTEGER {key}, o_cust INTEGER, o_amount INTEGER, o_note VARCHAR);
INSERT INTO customer VALUES (1, 'ann'), (2, 'bob'), (3, 'cy'), (4, NULL), (5, 'dee');
INSERT INTO orders VALUES (10, 1, 5, 'plain'), (11, 1, NULL, 'special requests'), (12, 1, 2, NULL),
                          (13, 2, 7, 'plain'), (14, NULL, 3, 'plain'), (15, 3, 1, 'special requests'),
                          (16, 4, 9, 'plain'), (17, 5, 4, 'plain'), (18, 5, 6, 'plain');
"""


@pytest.fixture(scope="module", params=[True, False], ids=["keys", "no_keys"])
def shop(request):
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(_TABLES.format(key="PRIMARY KEY" if request.param else ""))
    m = Model("counts", connection=con)
    customer = m.Concept("Customer", table_name="customer", identify_by={"c_id": Integer})
    m.Property(f"{customer} has {String:name}", column_name="c_name")
    order = m.Concept("Order", table_name="orders", identify_by={"o_id": Integer})
    m.Property(f"{order} placed by {customer:customer}", column_name="o_cust")
    m.Property(f"{order} has {Integer:amount}", column_name="o_amount")
    m.Property(f"{order} has {String:note}", column_name="o_note")
    yield types.SimpleNamespace(model=m, con=con, Customer=customer, Order=order)
    m.close()
    release_and_close(con)


def _count_projected(t):
    c, o = t.Customer.ref(), t.Order.ref()
    return t.model.select(c.c_id, c.name, count(o).where(o.customer == c, o.amount > 1))


def _count_in_a_filter(t):
    c, o = t.Customer.ref(), t.Order.ref()
    return t.model.where(count(o).where(o.customer == c) >= 2).select(c.c_id, c.name)


def _frame_rows(frame):
    return [tuple(None if v != v else v for v in r) for r in frame.itertuples(index=False)]


@pytest.mark.parametrize("build, sql", [
    (_count_projected,
     "SELECT c_id, c_name, (SELECT count(*) FROM orders WHERE o_cust = c_id AND o_amount > 1) FROM customer"),
    (_count_in_a_filter,
     "SELECT c_id, c_name FROM customer WHERE (SELECT count(*) FROM orders WHERE o_cust = c_id) >= 2"),
], ids=["projected", "filter"])
def test_count_per_entity(shop, build, sql):
    expected = sorted(shop.con.execute(sql).fetchall(), key=str)
    q = build(shop)
    assert sorted(shop.con.execute(q.to_sql()).fetchall(), key=str) == expected
    assert sorted(_frame_rows(q.to_df()), key=str) == expected


_DISTRIBUTION = """
SELECT c_count, count(*) AS custdist
FROM (SELECT c_id, count(o_id) AS c_count FROM customer LEFT JOIN orders
      ON c_id = o_cust AND o_note NOT LIKE '%special%' GROUP BY c_id)
GROUP BY c_count ORDER BY custdist DESC, c_count DESC
"""


def test_count_of_customers_per_number_of_orders(shop):
    """Query 13's shape: a customer without orders (after the condition) counts with 0; an
    order whose note is NULL fails NOT LIKE, as in SQL."""
    c, o = shop.Customer.ref(), shop.Order.ref()
    n = count(o).where(o.customer == c, not_(like(o.note, "%special%"))).per(c)
    customers = count(c).per(n)
    q = shop.model.where(order_by(desc(customers), desc(n))).select(n.alias("c_count"), customers.alias("custdist"))
    expected = shop.con.execute(_DISTRIBUTION).fetchall()
    assert shop.con.execute(q.to_sql()).fetchall() == expected
    assert _frame_rows(q.to_df()) == expected
