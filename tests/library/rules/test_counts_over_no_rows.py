"""A count over no rows is 0 in a rule's filter and head as in a query, and hand SQL agrees.

Customers without orders, people without friends, nodes without a derived link: a rule whose body
compares such a count derives the row a query with the same body returns, on tables with and
without key constraints, also after the last counted row is deleted.
"""

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.std.aggregates import count, not_exists

CUSTOMERS = [1, 2, 3, 4]
ORDERS = [(10, 1, 3), (11, 1, 9), (12, 2, 1), (13, None, 5), (14, 77, 5)]
FRIENDS = [(1, 2), (2, 3), (1, 4)]

_ORDERS = "(SELECT count(*) FROM orders o WHERE o.customer_id = c.id{})"
_FRIENDS = "(SELECT count(*) FROM rel_customer_friend_customer r WHERE r.source_id = c.id)"
_REACHED = ("(WITH RECURSIVE t(s, d) AS (SELECT source_id, target_id FROM rel_customer_friend_customer UNION "
            "SELECT t.s, r.target_id FROM t JOIN rel_customer_friend_customer r ON r.source_id = t.d) "
            "SELECT count(*) FROM t WHERE t.s = c.id)")

CASES = [
    ("orders_none", lambda c, o, f, R: count(o).per(c).where(o.customer == c) == 0, _ORDERS.format("") + " = 0"),
    ("orders_below", lambda c, o, f, R: count(o).per(c).where(o.customer == c) < 2, _ORDERS.format("") + " < 2"),
    ("large_orders_none", lambda c, o, f, R: count(o).per(c).where(o.customer == c, o.amount > 5) == 0,
     _ORDERS.format(" AND o.amount > 5") + " = 0"),
    ("count_plus_one", lambda c, o, f, R: count(o).per(c).where(o.customer == c) + 1 == 1,
     _ORDERS.format("") + " + 1 = 1"),
    ("not_exists", lambda c, o, f, R: not_exists(o).where(o.customer == c), _ORDERS.format("") + " = 0"),
    ("friends_none", lambda c, o, f, R: count(f).per(c).where(R["knows"](c, f)) == 0, _FRIENDS + " = 0"),
    ("navigation_none", lambda c, o, f, R: count(c.friend).per(c) == 0, _FRIENDS + " = 0"),
    ("derived_below", lambda c, o, f, R: count(f).per(c).where(R["reaches"](c, f)) < 2, _REACHED + " < 2"),
]


def _model(keyless):
    m = Model("shop")
    if keyless:
        m.con.execute("CREATE TABLE customer (id BIGINT, n BIGINT)")
        m.con.execute("CREATE TABLE orders (oid BIGINT, customer_id BIGINT, amount BIGINT)")
        m.con.execute("CREATE TABLE rel_customer_friend_customer (source_id BIGINT, target_id BIGINT)")
    customer = m.Concept("Customer", identify_by={"id": Integer})
    order = m.Concept("Order", table_name="orders", identify_by={"oid": Integer})
    m.Property(f"{order} placed by {customer:customer}")
    m.Property(f"{order} has {Integer:amount}")
    m.Property(f"{customer} has {Integer:n}")
    knows = m.Relationship(f"{customer} knows {customer:friend}")
    reaches = m.Relationship(f"{customer} reaches {customer:goal}")
    a, b, c = customer.ref(), customer.ref(), customer.ref()
    m.where(knows(a, b)).define(reaches(a, b))
    m.where(reaches(a, b), knows(b, c)).define(reaches(a, c))
    for cid in CUSTOMERS:
        m.con.execute("INSERT INTO customer (id) VALUES (?)", [cid])
    for row in ORDERS:
        m.con.execute("INSERT INTO orders (oid, customer_id, amount) VALUES (?, ?, ?)", list(row))
    for row in FRIENDS:
        m.con.execute("INSERT INTO rel_customer_friend_customer VALUES (?, ?)", list(row))
    return m, customer, order, {"knows": knows, "reaches": reaches}


def _oracle(where, deleted):
    con = duckdb.connect()
    con.execute("CREATE TABLE customer (id BIGINT)")
    con.execute("CREATE TABLE orders (oid BIGINT, customer_id BIGINT, amount BIGINT)")
    con.execute("CREATE TABLE rel_customer_friend_customer (source_id BIGINT, target_id BIGINT)")
    con.executemany("INSERT INTO customer VALUES (?)", [[cid] for cid in CUSTOMERS])
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", [list(r) for r in ORDERS if r[0] not in deleted])
    con.executemany("INSERT INTO rel_customer_friend_customer VALUES (?, ?)", [list(r) for r in FRIENDS])
    try:
        return sorted(r[0] for r in con.execute("SELECT c.id FROM customer c WHERE " + where).fetchall())
    finally:
        con.close()


@pytest.fixture(params=[False, True], ids=["keyed", "keyless"])
def shop(request):
    m, customer, order, rels = _model(request.param)
    yield m, customer, order, rels
    m.close()


def test_a_rule_and_a_query_with_one_count_filter_agree_with_hand_sql(shop):
    m, customer, order, rels = shop
    for name, condition, _ in CASES:
        m.Property("{Concept:Customer} has {Primitive:String:tag_" + name + "}")
        c, o, f = customer.ref(), order.ref(), customer.ref()
        m.where(condition(c, o, f, rels)).define(getattr(c, "tag_" + name)("yes"))
    for deleted in ((), (12,)):
        if deleted:
            m.con.execute("DELETE FROM orders WHERE oid IN (12)")
        for name, condition, sql in CASES:
            expected = _oracle(sql, deleted)
            q, p, g = customer.ref(), order.ref(), customer.ref()
            queried = sorted(m.where(condition(q, p, g, rels)).select(q.id).to_df()["id"])
            derived = [r[0] for r in m.con.execute(
                "SELECT id FROM customer WHERE tag_" + name + " = 'yes' ORDER BY id").fetchall()]
            assert (queried, derived) == (expected, expected), (name, deleted)


def test_a_count_over_no_rows_derived_as_a_value_is_0(shop):
    m, customer, order, rels = shop
    c, o, f = customer.ref(), order.ref(), customer.ref()
    m.where(c.id > 0).define(c.n(count(f).per(c).where(rels["reaches"](c, f))))
    expected = dict((cid, 0) for cid in CUSTOMERS)
    expected.update({1: 3, 2: 1})
    assert dict(m.con.execute("SELECT id, n FROM customer").fetchall()) == expected
    q, g = customer.ref(), customer.ref()
    queried = m.where(q.id > 0).select(q.id, count(g).per(q).where(rels["reaches"](q, g)).alias("k")).to_df()
    assert dict(zip(queried["id"], queried["k"])) == expected
