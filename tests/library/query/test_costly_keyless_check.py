"""A keyless table whose rows are not in identity order has its identity grouped, every row, by
the check after each statement the library did not see. The first time that check costs more than
the rest of the query, the user is told once for that table, with both fixes: the identity declared
as the table's key, or statements run through the model's connection. Tables whose check is cheap
(a key, rows in identity order, a small table) are never named. The answers stay hand SQL's.
"""

import warnings

import duckdb
import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close

ROWS = 300_000

# name: (the orders table's definition, its rows in storage order, whether the check is told)
TABLES = {
    "keyless, out of identity order": ("oid BIGINT, cust BIGINT", f"range({ROWS}) t(i) ORDER BY hash(i)", True),
    "keyless, in identity order": ("oid BIGINT, cust BIGINT", f"range({ROWS}) t(i) ORDER BY i", False),
    "keyed, out of identity order": ("oid BIGINT PRIMARY KEY, cust BIGINT", f"range({ROWS}) t(i) ORDER BY hash(i)", False),
    "keyless and small, out of identity order": ("oid BIGINT, cust BIGINT", "range(2000) t(i) ORDER BY hash(i)", False),
}


@pytest.mark.parametrize("case", sorted(TABLES))
def test_a_check_that_groups_a_large_table_is_told_once(case):
    columns, rows, told = TABLES[case]
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    m = None
    try:
        con.execute("CREATE TABLE orders (" + columns + ")")
        con.execute("INSERT INTO orders SELECT i, i % 1000 FROM " + rows)
        con.execute("CREATE TABLE customer AS SELECT i AS cid FROM range(1000) t(i)")
        m = Model("costly_check", connection=con)
        customer = m.Concept("Customer", table_name="customer", identify_by={"cid": Integer})
        order = m.Concept("Order", table_name="orders", identify_by={"oid": Integer})
        m.Property(f"{order} placed by {customer:customer}", column_name="cust")
        o = order.ref()
        query = m.where(o.customer.cid == 5).select(count(o).alias("n"))
        oracle = con.execute("SELECT count(*) FROM orders WHERE cust = 5").fetchall()[0][0]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for _ in range(4):
                con.execute("SELECT 1")
                assert query.to_df()["n"].tolist() == [oracle]
        messages = [str(w.message) for w in caught if "identity check" in str(w.message)]
        if not told:
            assert messages == []
            return
        assert len(messages) == 1, messages
        message = messages[0]
        for part in ("concept 'Order'", "table 'orders'", "PRIMARY KEY (oid)", "model.con"):
            assert part in message, message
        assert caught[0].filename == __file__
    finally:
        if m is not None:
            m.close()
        release_and_close(con)
