"""vesk_register_fk: checks against the committed schema and data, through the engine's connections."""

import duckdb
import pytest


def register_fk(con, *args):
    return con.execute("SELECT vesk_register_fk(?, ?, ?, ?);", list(args)).fetchall()


def refusal(con, *args):
    with pytest.raises(duckdb.Error) as error:
        register_fk(con, *args)
    return str(error.value)


@pytest.fixture
def shop(con):
    con.execute(
        """
        CREATE TABLE customer (id INTEGER PRIMARY KEY, email VARCHAR UNIQUE, region VARCHAR);
        CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL, referrer INTEGER);
        CREATE TABLE line (order_id INTEGER, n INTEGER, PRIMARY KEY (order_id, n));
        CREATE TABLE note (line_order INTEGER, line_n INTEGER);
        INSERT INTO customer VALUES (1, 'a@x', 'north'), (2, 'b@x', 'north');
        INSERT INTO orders VALUES (10, 1, NULL), (11, 2, 1);
        INSERT INTO line VALUES (10, 1);
        INSERT INTO note VALUES (10, 1);
        """
    )
    return con


@pytest.mark.parametrize(
    "key",
    [
        ("orders", "customer_id", "customer", "id"),
        ("orders", "referrer", "customer", "id"),  # NULL child values have no parent to find
        ("ORDERS", "Customer_Id", "Customer", "ID"),  # names resolve like unquoted SQL names
    ],
)
def test_valid_key_registers(shop, key):
    assert register_fk(shop, *key) == [(True,)]


def test_orphan_child_value_is_refused_naming_key_and_value(shop):
    shop.execute("INSERT INTO orders VALUES (12, 7, NULL), (13, 9, NULL)")
    message = refusal(shop, "orders", "customer_id", "customer", "id")
    assert "does not reference" in message
    for part in ('"orders"."customer_id"', '"customer"."id"', "'7'", "2 child values"):
        assert part in message


def test_long_orphan_value_is_shortened_in_the_message(con):
    con.execute("CREATE TABLE p (k VARCHAR PRIMARY KEY); CREATE TABLE c (k VARCHAR)")
    con.execute("INSERT INTO c VALUES (repeat('é', 5000))")
    message = refusal(con, "c", "k", "p", "k")
    assert "does not reference" in message
    assert "é" * 50 + "..." in message and len(message) < 500


@pytest.mark.parametrize(
    "key,why",
    [
        (("orders", "customer_id", "customer", "region"), "no constraint"),
        (("note", "line_order", "line", "order_id"), "only part of a two-column primary key"),
    ],
)
def test_parent_column_without_its_own_unique_constraint_is_refused(shop, key, why):
    message = refusal(shop, *key)
    assert "is not unique" in message, why
    assert "does not reference" not in message  # permanent refusal: never retried


def test_unique_constraint_other_than_primary_key_counts(shop):
    shop.execute("CREATE TABLE invite (email VARCHAR NOT NULL)")
    shop.execute("INSERT INTO invite VALUES ('a@x')")
    assert register_fk(shop, "invite", "email", "customer", "email") == [(True,)]


@pytest.mark.parametrize(
    "key,expected",
    [
        (("nowhere", "x", "customer", "id"), 'child table "nowhere" does not exist'),
        (("orders", "nope", "customer", "id"), 'child table "orders" has no column "nope"'),
        (("orders", "customer_id", "nowhere", "id"), 'parent table "nowhere" does not exist'),
        (("orders", "customer_id", "customer", "nope"), 'parent table "customer" has no column "nope"'),
    ],
)
def test_missing_table_or_column_is_refused(shop, key, expected):
    message = refusal(shop, *key)
    assert expected in message
    assert "does not reference" not in message


def test_incomparable_column_types_are_refused_clearly(shop):
    shop.execute("CREATE TABLE tagged (customer_ref DATE)")
    shop.execute("INSERT INTO tagged VALUES (DATE '2024-01-01')")
    message = refusal(shop, "tagged", "customer_ref", "customer", "id")
    assert "vesk_register_fk: could not compare the values of key" in message


def test_names_with_quotes_are_quoted_not_spliced(shop):
    shop.execute('CREATE TABLE "odd ""parent\'s" ("k""ey" INTEGER PRIMARY KEY)')
    shop.execute('CREATE TABLE "odd child" ("ref\'s" INTEGER)')
    shop.execute('INSERT INTO "odd ""parent\'s" VALUES (1)')
    shop.execute('INSERT INTO "odd child" VALUES (1)')
    assert register_fk(shop, "odd child", "ref's", 'odd "parent\'s', 'k"ey') == [(True,)]
    hostile = "customer'); DROP TABLE orders; --"
    assert "does not exist" in refusal(shop, "orders", "customer_id", hostile, "id")
    assert "does not exist" in refusal(shop, 'orders"; DROP TABLE orders; --', "customer_id", "customer", "id")
    assert shop.execute("SELECT count(*) FROM orders").fetchone() == (2,)


def test_data_committed_on_another_connection_is_seen(shop):
    shop.execute("INSERT INTO orders VALUES (12, 3, NULL)")
    assert "does not reference" in refusal(shop, "orders", "customer_id", "customer", "id")
    other = shop.cursor()
    other.execute("INSERT INTO customer VALUES (3, 'c@x', 'south')")
    assert register_fk(shop, "orders", "customer_id", "customer", "id") == [(True,)]


def test_callers_uncommitted_rows_and_temp_tables_are_not_seen(shop):
    shop.execute("BEGIN")
    shop.execute("INSERT INTO customer VALUES (3, 'c@x', 'south')")
    shop.execute("INSERT INTO orders VALUES (12, 3, NULL)")
    # The engine's connection sees the committed state: no order 12, so nothing is orphaned yet.
    assert register_fk(shop, "orders", "customer_id", "customer", "id") == [(True,)]
    shop.execute("ROLLBACK")
    shop.execute("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)")
    assert 'parent table "scratch" does not exist' in refusal(shop, "orders", "customer_id", "scratch", "id")


def test_parallel_registrations_on_many_threads(shop):
    shop.execute("SET threads = 8")
    rows = shop.execute(
        "SELECT count(*) FILTER (WHERE ok) FROM (SELECT vesk_register_fk('orders', 'customer_id', "
        "'customer', 'id') AS ok FROM range(400) t(i))"
    ).fetchone()
    assert rows == (400,)
