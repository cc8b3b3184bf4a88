"""A join through a registered foreign key is dropped only while the key holds for the data read.

Orders reference customers through a NOT NULL column with a registered key, so the engine may
answer `o.customer.cid` from the order's own column. Rows written after the key was registered
(an order without its customer, a customer deleted) must still be dropped as the inner join of
the navigation drops them. Every answer is compared with hand-written SQL on the same database.
"""

import os

import duckdb
import pytest

from morvik_duckdb import Float, Integer, Model
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.std.aggregates import count

_CONFIG = {"allow_unsigned_extensions": "true"}

_ROWS_SQL = (
    "SELECT o.oid, c.cid FROM orders o JOIN customer c ON c.cid = o.customer_id WHERE o.amount > 0"
)
_COUNT_SQL = "SELECT count(*) FROM orders o JOIN customer c ON c.cid = o.customer_id WHERE c.cid > 0"


def _shop(path, order_key=True, customer_key=True, required=True):
    for name in (path, path + ".wal"):
        if os.path.exists(name):
            os.remove(name)
    m = Model("shop", db_path=path)
    cid = "cid INTEGER PRIMARY KEY" if customer_key else "cid INTEGER"
    oid = "oid INTEGER PRIMARY KEY" if order_key else "oid INTEGER"
    null = " NOT NULL" if required else ""
    m.con.execute("CREATE TABLE customer (" + cid + ", name VARCHAR)")
    m.con.execute("CREATE TABLE orders (" + oid + ", customer_id INTEGER" + null + ", amount DOUBLE)")
    m.con.execute("INSERT INTO customer VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    m.con.execute("INSERT INTO orders VALUES (10, 1, 5), (11, 2, 6), (12, 1, 7), (13, 3, 8)")
    Customer = m.Concept("Customer", table_name="customer", identify_by={"cid": Integer})
    Order = m.Concept("Order", table_name="orders", identify_by={"oid": Integer})
    m.Property(f"{Order} placed by {Customer:customer}", column_name="customer_id", required=required)
    m.Property(f"{Order} has {Float:amount}", column_name="amount")
    return m, Order


def _asserted(m):
    return m.con.execute("SELECT vesk_asserted_key_compile_count()").fetchone()[0]


def _answers(m, Order):
    """(rows, count) through the parameterised road and through `to_sql()` run as text."""
    o = Order.ref()
    rows = m.where(o.amount > Parameter("x")).select(o.oid, o.customer.cid).to_df({"x": 0})
    text = m.where(o.customer.cid > 0).select(count(o)).to_sql()
    counted = m.con.execute(text).fetchall()
    return sorted(map(tuple, rows.values.tolist())), counted[0][0]


def _oracle(m):
    return sorted(m.con.execute(_ROWS_SQL).fetchall()), m.con.execute(_COUNT_SQL).fetchone()[0]


_WRITES = {
    "orphan order": "INSERT INTO orders VALUES (14, 99, 9)",
    "customer deleted": "DELETE FROM customer WHERE cid = 2",
    "order moved to no customer": "UPDATE orders SET customer_id = 42 WHERE oid = 13",
}


@pytest.mark.parametrize("write", sorted(_WRITES))
@pytest.mark.parametrize("order_key", [True, False], ids=["keyed", "keyless"])
@pytest.mark.parametrize("writer", ["model", "plain connection", "open transaction"])
def test_rows_written_after_registration_are_dropped_as_the_join_drops_them(tmp_path, write, order_key, writer):
    m, Order = _shop(str(tmp_path / "shop.db"), order_key=order_key)
    try:
        before = _asserted(m)
        assert _answers(m, Order) == _oracle(m)
        assert _asserted(m) > before  # the key held: the join was dropped
        other = None
        if writer == "plain connection":
            other = duckdb.connect(str(tmp_path / "shop.db"), config=_CONFIG)
            other.execute(_WRITES[write])
        else:
            if writer == "open transaction":
                # The engine checks keys on committed data; the transaction's own rows count too.
                m.con.execute("BEGIN")
            m.con.execute(_WRITES[write])
        # The same queries again: a plan that dropped the join is not reused.
        assert _answers(m, Order) == _oracle(m)
        if other is not None:
            other.close()
        elif writer == "open transaction":
            m.con.execute("COMMIT")
        assert _answers(m, Order) == _oracle(m)
        m.con.execute("DELETE FROM orders WHERE customer_id NOT IN (SELECT cid FROM customer)")
        assert _answers(m, Order) == _oracle(m)
    finally:
        m.close()


def test_write_through_a_connection_closed_before_the_query(tmp_path):
    path = str(tmp_path / "shop.db")
    m, Order = _shop(path)
    try:
        assert _answers(m, Order) == _oracle(m)
        other = duckdb.connect(path, config=_CONFIG)
        other.execute(_WRITES["orphan order"])
        other.close()
        # A run without parameters checks the model first and notices the other transaction.
        o = Order.ref()
        m.where(o.amount > 0).select(o.oid).to_df()
        assert _answers(m, Order) == _oracle(m)
    finally:
        m.close()


def _rows_with_params(m, Order):
    o = Order.ref()
    rows = m.where(o.amount > Parameter("x")).select(o.oid, o.customer.cid).to_df({"x": 0})
    return sorted(map(tuple, rows.values.tolist())), sorted(m.con.execute(_ROWS_SQL).fetchall())


def _count_of_text(m, Order):
    o = Order.ref()
    text = m.where(o.customer.cid > 0).select(count(o)).to_sql()
    return m.con.execute(text).fetchall()[0][0], m.con.execute(_COUNT_SQL).fetchone()[0]


@pytest.mark.parametrize("first_road", [_rows_with_params, _count_of_text], ids=["to_df(params)", "to_sql"])
@pytest.mark.parametrize("write", sorted(_WRITES))
def test_closed_connection_write_before_a_road_without_the_check(tmp_path, first_road, write):
    """The parameterised road and `to_sql()` check nothing before they compile; a write through a
    connection that is closed again by then must still keep the join it broke."""
    path = str(tmp_path / "shop.db")
    m, Order = _shop(path)
    try:
        assert _answers(m, Order) == _oracle(m)
        other = duckdb.connect(path, config=_CONFIG)
        other.execute(_WRITES[write])
        other.close()
        got, expected = first_road(m, Order)
        assert got == expected
        assert _answers(m, Order) == _oracle(m)
    finally:
        m.close()


@pytest.mark.parametrize(
    "shape",
    [
        {"customer_key": False},  # no unique parent: the key is never registered
        {"required": False},  # a nullable child column: the key is not total
    ],
    ids=["parent without key", "nullable child"],
)
def test_keys_that_cannot_drop_a_join_keep_it(tmp_path, shape):
    m, Order = _shop(str(tmp_path / "shop.db"), **shape)
    try:
        if shape.get("required") is False:
            m.con.execute("INSERT INTO orders VALUES (15, NULL, 9)")
        m.con.execute(_WRITES["orphan order"])
        before = _asserted(m)
        assert _answers(m, Order) == _oracle(m)
        assert _asserted(m) == before
    finally:
        m.close()


def test_orphans_present_at_registration_keep_the_join_until_repaired(tmp_path):
    path = str(tmp_path / "shop.db")
    for name in (path, path + ".wal"):
        if os.path.exists(name):
            os.remove(name)
    raw = duckdb.connect(path, config=_CONFIG)
    raw.execute("CREATE TABLE customer (cid INTEGER PRIMARY KEY, name VARCHAR)")
    raw.execute("CREATE TABLE orders (oid INTEGER, customer_id INTEGER NOT NULL, amount DOUBLE)")
    raw.execute("INSERT INTO customer VALUES (1, 'a')")
    raw.execute("INSERT INTO orders VALUES (10, 1, 5), (11, 7, 6)")
    raw.close()
    m = Model("shop", db_path=path)
    try:
        Customer = m.Concept("Customer", table_name="customer", identify_by={"cid": Integer})
        Order = m.Concept("Order", table_name="orders", identify_by={"oid": Integer})
        m.Property(f"{Order} placed by {Customer:customer}", column_name="customer_id", required=True)
        m.Property(f"{Order} has {Float:amount}", column_name="amount")
        before = _asserted(m)
        assert _answers(m, Order) == _oracle(m) == ([(10, 1)], 1)
        assert _asserted(m) == before
        m.con.execute("INSERT INTO customer VALUES (7, 'g')")
        assert _answers(m, Order) == _oracle(m) == ([(10, 1), (11, 7)], 2)
        # A plan compiled while the key did not hold keeps its join until the plan cache is
        # emptied; asking for the keys again does that.
        m.register_fks()
        assert _answers(m, Order) == _oracle(m) == ([(10, 1), (11, 7)], 2)
        assert _asserted(m) > before
    finally:
        m.close()


def test_key_duckdb_enforces_drops_the_join_without_reading_the_data(tmp_path):
    m = Model("shop", db_path=str(tmp_path / "shop.db"))
    try:
        m.con.execute("CREATE TABLE customer (cid INTEGER PRIMARY KEY)")
        m.con.execute(
            "CREATE TABLE orders (oid INTEGER, customer_id INTEGER NOT NULL REFERENCES customer (cid), amount DOUBLE)"
        )
        m.con.execute("INSERT INTO customer VALUES (1), (2); INSERT INTO orders VALUES (10, 1, 5), (11, 2, 6)")
        Customer = m.Concept("Customer", table_name="customer", identify_by={"cid": Integer})
        Order = m.Concept("Order", table_name="orders", identify_by={"oid": Integer})
        m.Property(f"{Order} placed by {Customer:customer}", column_name="customer_id", required=True)
        m.Property(f"{Order} has {Float:amount}", column_name="amount")
        for _ in range(2):
            before = _asserted(m)
            assert _answers(m, Order) == _oracle(m)
            assert _asserted(m) > before
            m.con.execute("INSERT INTO orders VALUES (12, 2, 7)")
    finally:
        m.close()


def test_the_table_name_road_never_rests_on_the_key(tmp_path):
    """`to_df()` compiles in DuckDB's replacement scan, which keeps the join: its plan is cached
    without an asserted-key count read around it, and it drops an orphan written after the cache."""
    m, Order = _shop(str(tmp_path / "shop.db"))
    try:
        o = Order.ref()
        query = m.where(o.amount > 0).select(o.oid, o.customer.cid)
        for write in (None, _WRITES["orphan order"], _WRITES["customer deleted"]):
            if write is not None:
                m.con.execute(write)
            before = _asserted(m)
            rows = sorted(map(tuple, query.to_df().values.tolist()))
            assert _asserted(m) == before
            assert rows == sorted(m.con.execute(_ROWS_SQL).fetchall())
        # The parameterised road over the same data still drops the join where the key holds.
        assert _answers(m, Order) == _oracle(m)
    finally:
        m.close()
