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


# Parent keys 1..3,000,000 except the gaps below: more than one step of the ranged orphan search.
_MANY_PARENTS = "CREATE TABLE big_parent AS SELECT CAST(i AS {ptype}) AS k FROM range(1, 3000001) t(i) WHERE i NOT IN (1500000, 2999999)"


@pytest.mark.parametrize(
    "ptype,ctype,child_values,orphan",
    [
        ("BIGINT", "BIGINT", "(1), (2000000), (3000000), (NULL)", None),
        ("BIGINT", "BIGINT", "(1), (1500000), (3000000)", "1500000"),  # a gap inside a middle step
        ("BIGINT", "BIGINT", "(2999999), (7)", "2999999"),  # a gap near the top
        ("BIGINT", "BIGINT", "(0)", "0"),  # below the parent's smallest key
        ("BIGINT", "BIGINT", "(3000001)", "3000001"),  # above its largest
        ("INTEGER", "BIGINT", "(5), (1500000)", "1500000"),  # child and parent of different widths
        ("UBIGINT", "UINTEGER", "(3000000)", None),
        ("VARCHAR", "VARCHAR", "('17'), ('1500000')", "1500000"),  # not searched in ranges
    ],
)
def test_orphan_search_over_a_large_parent(con, ptype, ctype, child_values, orphan):
    con.execute(_MANY_PARENTS.format(ptype=ptype))
    con.execute("ALTER TABLE big_parent ADD PRIMARY KEY (k)")
    con.execute(f"CREATE TABLE big_child (k {ctype}); INSERT INTO big_child VALUES {child_values}")
    if orphan is None:
        assert register_fk(con, "big_child", "k", "big_parent", "k") == [(True,)]
    else:
        message = refusal(con, "big_child", "k", "big_parent", "k")
        assert "does not reference" in message and f"'{orphan}'" in message


@pytest.mark.parametrize(
    "parent_rows,child_values,holds",
    [
        ("(-5), (9223372036854775807), (-9223372036854775808)", "(-5), (-9223372036854775808), (NULL)", True),
        ("(-5), (9223372036854775807)", "(9223372036854775806)", False),
        ("", "(NULL)", True),  # an empty parent: only NULL children hold
        ("", "(1)", False),
    ],
)
def test_orphan_search_at_the_edges_of_the_key_range(con, parent_rows, child_values, holds):
    con.execute("CREATE TABLE p (k BIGINT PRIMARY KEY); CREATE TABLE c (k BIGINT)")
    if parent_rows:
        con.execute(f"INSERT INTO p VALUES {parent_rows}")
    con.execute(f"INSERT INTO c VALUES {child_values}")
    if holds:
        assert register_fk(con, "c", "k", "p", "k") == [(True,)]
    else:
        assert "does not reference" in refusal(con, "c", "k", "p", "k")


def test_key_declared_to_duckdb_registers_and_stays_total(con):
    # DuckDB enforces a declared FOREIGN KEY itself, so its data is not searched for orphans.
    con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid INTEGER NOT NULL REFERENCES p (id))")
    con.execute("INSERT INTO p VALUES (1), (2); INSERT INTO c VALUES (1), (2), (2)")
    assert register_fk(con, "c", "pid", "p", "id") == [(True,)]
