"""A primary key spares the identity check only where it compares as the identity does.

DuckDB's key compares text by its bytes, so it stores 'a' and 'A' side by side; under a collation
(declared on the key's column, or set as the connection's default) a join and a grouping take them
as one value, and the model would read one customer twice: 1,000 orders counted as 1,500. Each
case below is refused as the same rows without the key are, whenever the collation came (before
the model, after a first check, by a table made again), and answers as hand SQL once the rows are
mended. Keys of numbers, and text keys with no collation about, stay trusted.
"""

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close

REFUSED = "^Identity uniqueness violation for concept 'Customer'$"
CONFIG = {"allow_unsigned_extensions": "true"}


def _customer_table(column, key=True):
    return "CREATE TABLE customer (" + column + (" PRIMARY KEY" if key else "") + ", name VARCHAR)"


def _model(con):
    m = Model("collated_keys", connection=con)
    customer = m.Concept("Customer", table_name="customer", identify_by={"cid": String})
    m.Property(f"{customer} has {String:name}", column_name="name")
    order = m.Concept("Order", table_name="orders", identify_by={"oid": Integer})
    m.Property(f"{order} placed by {customer:customer}", column_name="cust")
    return m, order


def _fill(con, rows):
    con.execute("DELETE FROM customer")
    con.execute("INSERT INTO customer VALUES " + ", ".join("(?, ?)" for _ in rows), [v for row in rows for v in row])


# name: (statements before the model, statements after its first query) that bring a collation
# under the key of customer, whose rows hold 'a' and 'A' (or 'é' and 'e').
CASES = {
    "a key on a NOCASE column": ([_customer_table("cid VARCHAR COLLATE NOCASE")], []),
    "a key on a NOACCENT column": ([_customer_table("cid VARCHAR COLLATE NOACCENT")], []),
    "a default collation set first": (["SET default_collation = 'nocase'", _customer_table("cid VARCHAR")], []),
    "a default collation set after a check": ([_customer_table("cid VARCHAR")], ["SET default_collation = 'nocase'"]),
    "the table made again with a collated key": (
        [_customer_table("cid VARCHAR")],
        ["CREATE OR REPLACE TABLE customer AS SELECT * FROM customer WHERE false",
         "DROP TABLE customer", _customer_table("cid VARCHAR COLLATE NOCASE")],
    ),
    "no key on a NOCASE column": ([_customer_table("cid VARCHAR COLLATE NOCASE", key=False)], []),
}

# The count of orders by their customers' names, as DuckDB joins them (under the collation).
ORACLE = "SELECT count(c.name) FROM orders o JOIN customer c ON c.cid = o.cust"


@pytest.mark.parametrize("road", ["to_df", "to_df after a raw statement"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_key_under_a_collation_spares_no_check(case, road):
    before, after = CASES[case]
    first, other = ("é", "e") if "NOACCENT" in case else ("a", "A")
    con = duckdb.connect(config=CONFIG)
    m = None
    try:
        for sql in before:
            con.execute(sql)
        con.execute("CREATE TABLE orders (oid INTEGER PRIMARY KEY, cust VARCHAR)")
        con.execute("INSERT INTO orders SELECT i, CASE WHEN i % 2 = 0 THEN ? ELSE 'b' END FROM range(1000) t(i)",
                    [first])
        m, order = _model(con)
        query = m.select(count(order.ref().customer.name).alias("n"))
        if after:
            # A first check passes on the key while no two rows compare equal.
            _fill(con, [(first, "x"), ("b", "z")])
            assert query.to_df()["n"].tolist() == [1000]
            for sql in after:
                con.execute(sql)
        _fill(con, [(first, "x"), (other, "y"), ("b", "z")])
        # DuckDB joins each order of the first customer to both of its rows.
        assert con.execute(ORACLE).fetchone()[0] == 1500
        for _ in range(3):
            if road != "to_df":
                con.execute("SELECT 1")
            with pytest.raises(ValueError, match=REFUSED):
                query.to_df()
        con.execute("DELETE FROM customer WHERE name = 'y'")
        assert query.to_df()["n"].tolist() == [con.execute(ORACLE).fetchone()[0]] == [1000]
    finally:
        con.execute("RESET default_collation")
        if m is not None:
            m.close()
        release_and_close(con)


# Keys that no collation decides, with a default collation set: (the key column, the rows).
TRUSTED = {
    "an integer key under a default collation": ("cid INTEGER", [(1, "x"), (2, "y")]),
    "a text key with no collation about": ("cid VARCHAR", [("a", "x"), ("A", "y")]),
}


@pytest.mark.parametrize("case", sorted(TRUSTED))
def test_a_key_no_collation_decides_answers_as_sql(case):
    column, rows = TRUSTED[case]
    con = duckdb.connect(config=CONFIG)
    m = None
    try:
        if "INTEGER" in column:
            con.execute("SET default_collation = 'nocase'")
        con.execute(_customer_table(column))
        con.execute("INSERT INTO customer VALUES (?, ?), (?, ?)", [v for row in rows for v in row])
        kind = "INTEGER" if "INTEGER" in column else "VARCHAR"
        con.execute("CREATE TABLE orders (oid INTEGER PRIMARY KEY, cust " + kind + ")")
        con.execute("INSERT INTO orders VALUES (1, ?), (2, ?), (3, ?)", [rows[0][0], rows[1][0], rows[0][0]])
        m = Model("trusted_keys", connection=con)
        key_type = Integer if kind == "INTEGER" else String
        customer = m.Concept("Customer", table_name="customer", identify_by={"cid": key_type})
        m.Property(f"{customer} has {String:name}", column_name="name")
        order = m.Concept("Order", table_name="orders", identify_by={"oid": Integer})
        m.Property(f"{order} placed by {customer:customer}", column_name="cust")
        o = order.ref()
        query = m.where(o.oid > 0).select(o.oid, o.customer.name)
        for _ in range(2):
            con.execute("SELECT 1")
            got = sorted(query.to_df().itertuples(index=False, name=None))
            assert got == sorted(con.execute(
                "SELECT o.oid, c.name FROM orders o JOIN customer c ON c.cid = o.cust WHERE o.oid > 0").fetchall())
    finally:
        con.execute("RESET default_collation")
        if m is not None:
            m.close()
        release_and_close(con)


@pytest.mark.parametrize("key", ["cid INTEGER", "cid VARCHAR"])
def test_the_check_after_a_raw_read_reads_a_text_key_with_its_definition(key):
    """An integer key is read by name in the query's own statement; a text key with the table's
    definition, which shows a collation declared since. Made again with a collated key, the table's
    duplicate is refused by the next query."""
    from query_log import rows_and_statements

    text = "VARCHAR" in key
    con = duckdb.connect(config=CONFIG)
    m = None
    try:
        con.execute(_customer_table(key))
        values = ["a", "b"] if text else [1, 2]
        con.execute("INSERT INTO customer VALUES (?, 'x'), (?, 'y')", values)
        con.execute("CREATE TABLE orders (oid INTEGER PRIMARY KEY, cust " + key.split()[1] + ")")
        con.execute("INSERT INTO orders VALUES (1, ?), (2, ?), (3, ?)", values + values[:1])
        m = Model("key_reads", connection=con)
        customer = m.Concept("Customer", table_name="customer", identify_by={"cid": String if text else Integer})
        m.Property(f"{customer} has {String:name}", column_name="name")
        order = m.Concept("Order", table_name="orders", identify_by={"oid": Integer})
        m.Property(f"{order} placed by {customer:customer}", column_name="cust")
        o = order.ref()
        query = m.where(o.oid > 0).select(o.oid, o.customer.name)
        oracle = "SELECT o.oid, c.name FROM orders o JOIN customer c ON c.cid = o.cust WHERE o.oid > 0"
        for _ in range(3):
            con.execute("SELECT 1")
            assert sorted(query.to_df().itertuples(index=False, name=None)) == sorted(con.execute(oracle).fetchall())
        con.execute("SELECT 1")
        frame, statements = rows_and_statements(m, query.to_df)
        ran = [s for s in statements if "disable_logging" not in s]
        assert len(ran) == 1 and "vesk_statement_mark_limit" in ran[0], ran
        assert ("duckdb_tables" in ran[0]) == text and ("pragma_table_info" in ran[0]) == (not text), ran
        if not text:
            return
        con.execute("CREATE TABLE copy AS SELECT * FROM customer")
        con.execute("DROP TABLE customer")
        con.execute(_customer_table("cid VARCHAR COLLATE NOCASE"))
        con.execute("INSERT INTO customer SELECT * FROM copy UNION ALL SELECT 'A', 'z'")
        for _ in range(2):
            with pytest.raises(ValueError, match=REFUSED):
                query.to_df()
    finally:
        if m is not None:
            m.close()
        release_and_close(con)


def test_a_key_is_trusted_again_once_the_default_collation_is_reset():
    """Under the default collation 'a' and 'A' are one customer and the key spares nothing; reset,
    they are two again, as DuckDB's key holds them, and the query answers as hand SQL."""
    con = duckdb.connect(config=CONFIG)
    m = None
    try:
        con.execute(_customer_table("cid VARCHAR"))
        con.execute("CREATE TABLE orders (oid INTEGER PRIMARY KEY, cust VARCHAR)")
        con.execute("INSERT INTO orders SELECT i, CASE WHEN i % 2 = 0 THEN 'a' ELSE 'b' END FROM range(1000) t(i)")
        m, order = _model(con)
        query = m.select(count(order.ref().customer.name).alias("n"))
        _fill(con, [("a", "x"), ("A", "y"), ("b", "z")])
        assert query.to_df()["n"].tolist() == [con.execute(ORACLE).fetchone()[0]] == [1000]
        con.execute("SET default_collation = 'nocase'")
        for _ in range(2):
            with pytest.raises(ValueError, match=REFUSED):
                query.to_df()
        con.execute("RESET default_collation")
        for _ in range(2):
            assert query.to_df()["n"].tolist() == [con.execute(ORACLE).fetchone()[0]] == [1000]
    finally:
        con.execute("RESET default_collation")
        if m is not None:
            m.close()
        release_and_close(con)


# name: (statements, the tables whose key the check may trust)
KEY_READS = {
    "a collated key beside plain ones": ([
        "CREATE TABLE a (x VARCHAR COLLATE NOCASE PRIMARY KEY)",
        "CREATE TABLE b (x VARCHAR PRIMARY KEY, y VARCHAR COLLATE NOACCENT)",
        "CREATE TABLE c (x INTEGER PRIMARY KEY)",
        "CREATE TABLE d (x VARCHAR, y INTEGER, PRIMARY KEY (x, y))",
    ], {"c", "d"}),
    "a default collation": ([
        "CREATE TABLE c (x INTEGER PRIMARY KEY)",
        "CREATE TABLE d (x VARCHAR PRIMARY KEY)",
        "SET default_collation = 'nocase'",
    ], set()),
}


@pytest.mark.parametrize("from_definitions", [True, False], ids=["definitions", "table info"])
@pytest.mark.parametrize("case", sorted(KEY_READS))
def test_the_keys_read_leave_out_those_a_collation_may_decide(case, from_definitions, monkeypatch):
    """DuckDB's own listing of the primary keys, less the tables where a collation may decide how
    a key's text compares (a COLLATE in the definition, on any column, or a default collation)."""
    from morvik_duckdb.reasoners.rules import model_requirements

    if not from_definitions:
        monkeypatch.setattr(model_requirements, "_definition_key", lambda text: None)
    statements, trusted = KEY_READS[case]
    con = duckdb.connect()
    try:
        for statement in statements:
            con.execute(statement)
        listed = con.execute(
            "SELECT table_name, constraint_column_names FROM duckdb_constraints() "
            "WHERE constraint_type = 'PRIMARY KEY'").fetchall()
        want = sorted((t, frozenset(k)) for t, k in listed if t in trusted)

        class _Model:
            pass

        model = _Model()
        model.con = con
        got = sorted((str(t), frozenset(k)) for t, k in model_requirements._key_rows_now(model) if k is not None)
        assert got == want
    finally:
        con.execute("RESET default_collation")
        con.close()
