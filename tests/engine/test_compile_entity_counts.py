"""Counting a concept: distinct identities, or plain rows where the table's primary key makes
every row a distinct entity and that table alone makes the rows."""
import pytest

COUNT_PER_QTY = "[9,,,[10,,,[1,qty,l][6,count,,[0,l,Line]]][11,,,][12,,,[1,qty,l]][13,,,[0,l,Line]][15,,,]]"
COUNT_PER_ORDER_AMOUNT = (
    "[9,,,[10,,,[1,amount,o][6,count,,[0,l,Line]]][11,,,[2,%3D,,[1,order,l][0,o,Order]]][12,,,[1,amount,o]]"
    "[13,,,[0,l,Line][0,o,Order]][15,,,]]"
)


COUNT_PER_NAVIGATED_AMOUNT = (
    "[9,,,[10,,,[1,amount,o][6,count,,[0,l,Line]]][11,,,][12,,,[1,amount,o]]"
    "[13,,,[0,l,Line][0,o,Order[1,order,l]]][15,,,]]"
)


def declare(con, line_key, order_key=" PRIMARY KEY"):
    con.execute(f"CREATE TABLE orders (id INTEGER{order_key}, amount INTEGER)")
    con.execute(f"CREATE TABLE line (order_id INTEGER, line_no INTEGER, qty INTEGER{line_key})")
    con.execute("INSERT INTO orders VALUES (1, 10), (2, 20)")
    con.execute("INSERT INTO line VALUES (1, 1, 5), (1, 2, 5), (2, 1, 5), (2, 2, 7)")
    for sql, args in [
        ("SELECT vesk_register_concept(?, ?, ?, '')", ["Order", "orders", "id"]),
        ("SELECT vesk_register_concept(?, ?, ?, '')", ["Line", "line", "order_id,line_no"]),
        ("SELECT vesk_register_property(?, ?, ?)", ["Order", "amount", "amount"]),
        ("SELECT vesk_register_property(?, ?, ?)", ["Line", "qty", "qty"]),
        ("SELECT vesk_register_relationship(?, ?, ?, ?)", ["Line", "order", "Order", "FK:order_id"]),
    ]:
        con.execute(sql, args).fetchall()


def compile_and_run(con, text):
    (sql,) = con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()
    return sql, sorted(con.execute(sql).fetchall())


@pytest.mark.parametrize(
    "line_key, counts_rows",
    [
        (", PRIMARY KEY (order_id, line_no)", True),
        (", PRIMARY KEY (line_no, ORDER_ID)", True),  # order and case of the columns do not matter
        (", PRIMARY KEY (order_id, line_no, qty)", False),  # a wider key is not the identity
        ("", False),
    ],
)
def test_count_of_a_table_alone(con, line_key, counts_rows):
    declare(con, line_key)
    sql, rows = compile_and_run(con, COUNT_PER_QTY)
    assert ("count(*)" in sql) == counts_rows, sql
    assert rows == [(5, 3), (7, 1)]


@pytest.mark.parametrize("order_key, counts_rows", [(" PRIMARY KEY", True), ("", False)])
def test_count_beside_an_equality_join(con, order_key, counts_rows):
    # A filter setting the order's key from the line's column adds at most one order per line
    # only when that key is the orders' primary key.
    declare(con, ", PRIMARY KEY (order_id, line_no)", order_key)
    sql, rows = compile_and_run(con, COUNT_PER_ORDER_AMOUNT)
    assert ("count(*)" in sql) == counts_rows, sql
    assert rows == [(10, 2), (20, 2)]


def test_count_beside_foreign_key_targets_counts_rows(con):
    # Each line reaches at most one order (the order key is a primary key), so lines are not repeated.
    declare(con, ", PRIMARY KEY (order_id, line_no)")
    con.execute("INSERT INTO line VALUES (9, 1, 5)")  # an order that does not exist: the join drops it
    sql, rows = compile_and_run(con, COUNT_PER_NAVIGATED_AMOUNT)
    assert "count(*)" in sql
    assert rows == [(10, 2), (20, 2)]


def test_duplicate_identities_without_a_key_are_counted_once(con):
    declare(con, "")
    con.execute("INSERT INTO line VALUES (2, 2, 7)")
    _, rows = compile_and_run(con, COUNT_PER_QTY)
    assert rows == [(5, 3), (7, 1)]


def test_a_table_of_an_open_transaction_counts_distinct_identities(con):
    # The engine reads keys on its own connections, which do not see uncommitted tables.
    con.execute("BEGIN")
    declare(con, ", PRIMARY KEY (order_id, line_no)")
    sql, rows = compile_and_run(con, COUNT_PER_QTY)
    con.execute("COMMIT")
    assert "count(DISTINCT" in sql
    assert rows == [(5, 3), (7, 1)]


@pytest.mark.parametrize("table", ['line.items', 'li"ne'])
def test_the_key_is_read_from_the_table_named_as_one_identifier(con, table):
    quoted = '"' + table.replace('"', '""') + '"'
    con.execute(f"CREATE TABLE {quoted} (order_id INTEGER, line_no INTEGER, qty INTEGER, PRIMARY KEY (order_id, line_no))")
    con.execute(f"INSERT INTO {quoted} VALUES (1, 1, 5), (1, 2, 5)")
    con.execute("SELECT vesk_register_concept(?, ?, ?, '')", ["Line", table, "order_id,line_no"]).fetchall()
    con.execute("SELECT vesk_register_property(?, ?, ?)", ["Line", "qty", "qty"]).fetchall()
    sql, rows = compile_and_run(con, COUNT_PER_QTY)
    assert "count(*)" in sql and rows == [(5, 2)]
