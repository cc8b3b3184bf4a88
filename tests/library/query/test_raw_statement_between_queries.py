"""A statement on the raw connection between two model queries (one the library cannot see): the next
query reads its rows once and answers as hand SQL does, on tables with and without key constraints.
A raw write that duplicates an identity the plan rests on is refused, never read through."""

import pytest

import shop_fixture
from morvik_duckdb.query import query as query_module
from morvik_duckdb.reasoners.rules import model_requirements as requirements
from morvik_duckdb.reasoners.rules import ordered_identity
from morvik_duckdb.std.aggregates import count, order_by

_ORACLE = (
    "SELECT c.name, count(*) FROM line l JOIN orders o ON o.oid = l.order_id "
    "JOIN customer c ON c.cid = o.customer_id GROUP BY c.name ORDER BY c.name"
)


def _per_customer(s):
    line = s.Line.ref()
    name = line.order.customer.name
    return s.model.where(order_by(name)).select(name.alias("n"), count(line).per(name).alias("k"))


def _refused_until_undone(s, ddl):
    """The raw statements of `KEY_TAKING_DDL[ddl]` take the line's key away and duplicate an identity:
    the next query is refused, and once they are undone it answers as hand SQL does."""
    change, undo = KEY_TAKING_DDL[ddl]
    for statement in change:
        s.con.execute(statement)
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Line'$"):
        _per_customer(s).to_df()
    for statement in undo:
        s.con.execute(statement)
    assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)


def _statements_after_raw_reads(s):
    """Three runs of the per-customer query after a raw read (the compile, the plan cache's first
    hit, then checks after a raw read), then one more after a raw read: its frame and the
    statements DuckDB ran for it."""
    from query_log import rows_and_statements

    for _ in range(3):
        s.con.execute("SELECT count(*) FROM line").fetchall()
        assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)
    s.con.execute("SELECT count(*) FROM line").fetchall()
    return rows_and_statements(s.model, lambda: _per_customer(s).to_df())


@pytest.fixture(scope="module", params=[True, False], ids=["keys", "no_keys"])
def shop(request):
    """One shop per kind for the module: every test leaves its rows as it found them."""
    s = shop_fixture.shop(request.param)
    yield s
    shop_fixture.close(s)


@pytest.fixture
def counted_reads(monkeypatch):
    """How many statements of the query's rows ran (every road reads them through `read_frame`)."""
    runs = []
    original = query_module.read_frame

    def counting(*args, **kwargs):
        runs.append(1)
        return original(*args, **kwargs)

    monkeypatch.setattr(query_module, "read_frame", counting)
    return runs


RAW_STATEMENTS = [
    ("read", "SELECT count(*) FROM line"),
    ("read of another table", "SELECT * FROM person ORDER BY pid"),
    ("write of an unread table", "UPDATE person SET age = age + 1 WHERE pid = 'd'"),
    ("new line", "INSERT INTO line VALUES ('l8', 'o3')"),
]


@pytest.mark.parametrize("raw", [sql for _n, sql in RAW_STATEMENTS], ids=[n for n, _s in RAW_STATEMENTS])
def test_a_raw_statement_leaves_the_next_query_one_run(shop, counted_reads, raw):
    s = shop
    for _ in range(2):
        # The compile, then the plan cache's first hit.
        _per_customer(s).to_df()
    for _ in range(2):
        s.con.execute(raw).fetchall()
        counted_reads.clear()
        frame = _per_customer(s).to_df()
        assert counted_reads == [1]
        assert shop_fixture.rows(frame) == sorted(s.sql(_ORACLE), key=repr)
        if raw.startswith("INSERT"):
            s.con.execute("DELETE FROM line WHERE lid = 'l8'")


def _customers_named(s, name):
    line = s.Line.ref()
    customer = line.order.customer
    return s.model.where(customer.name == name).select(customer.name.alias("n"), count(line).per(customer.name).alias("k"))


@pytest.mark.parametrize("raw", [sql for _n, sql in RAW_STATEMENTS], ids=[n for n, _s in RAW_STATEMENTS])
def test_a_query_of_no_rows_after_a_raw_statement_runs_once(shop, counted_reads, raw):
    """A query whose statement returns no row notes no mark in it: it is checked first, never run
    again after its check."""
    s = shop
    oracle = (
        "SELECT c.name, count(*) FROM line l JOIN orders o ON o.oid = l.order_id "
        "JOIN customer c ON c.cid = o.customer_id WHERE c.name = ? GROUP BY c.name"
    )
    for _ in range(2):
        assert len(_customers_named(s, "zz").to_df()) == 0
    for name in ("zz", "zz", "a"):
        s.con.execute(raw).fetchall()
        counted_reads.clear()
        frame = _customers_named(s, name).to_df()
        assert counted_reads == [1]
        assert shop_fixture.rows(frame) == sorted(s.con.execute(oracle, [name]).fetchall(), key=repr)
        if raw.startswith("INSERT"):
            s.con.execute("DELETE FROM line WHERE lid = 'l8'")


def test_a_raw_write_that_duplicates_an_identity_is_refused(shop):
    s = shop
    for _ in range(2):
        _per_customer(s).to_df()
    if "PRIMARY KEY" in s.sql("SELECT sql FROM duckdb_tables() WHERE table_name = 'line'")[0][0]:
        pytest.skip("the key constraint refuses the duplicate itself")
    s.con.execute("INSERT INTO line VALUES ('l1', 'o2')")
    with pytest.raises(Exception, match="(?i)line|identit|unique|duplicate"):
        _per_customer(s).to_df()
    s.con.execute("DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'")
    assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)


# Raw writes that duplicate an identity of the line table, which is stored in identity order, and
# the statement that undoes each.
DUPLICATING_WRITES = {
    "appended": ("INSERT INTO line VALUES ('l7', 'o1')", "DELETE FROM line WHERE lid = 'l7' AND order_id = 'o1'"),
    "updated in place": ("UPDATE line SET lid = 'l2' WHERE lid = 'l3'", "UPDATE line SET lid = 'l3' WHERE order_id = 'o2'"),
}


@pytest.mark.parametrize("write", sorted(DUPLICATING_WRITES))
def test_a_duplicating_raw_write_is_refused_where_the_order_proved_the_identity(shop, monkeypatch, write):
    """The check of a table in identity order passes by its ordered pass until a raw write breaks it."""
    s = shop
    if "PRIMARY KEY" in s.sql("SELECT sql FROM duckdb_tables() WHERE table_name = 'line'")[0][0]:
        pytest.skip("the key constraint refuses the duplicate itself")
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    duplicate, undo = DUPLICATING_WRITES[write]
    for _ in range(2):
        s.con.execute("SELECT count(*) FROM line").fetchall()
        assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)
    s.con.execute(duplicate)
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Line'$"):
        _per_customer(s).to_df()
    s.con.execute(undo)
    assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)


# Raw DDL that takes away the key constraint an identity rested on, then duplicates the identity,
# and the statements that undo it. Each changes what the check read of the primary keys.
KEY_TAKING_DDL = {
    "shadowed by a temporary table": (
        ["CREATE TEMP TABLE line AS SELECT * FROM main.line", "INSERT INTO line VALUES ('l1', 'o2')"],
        ["DROP TABLE temp.line"],
    ),
    "made again without its key": (
        ["CREATE TABLE bare_line AS SELECT * FROM line", "DROP TABLE line",
         "ALTER TABLE bare_line RENAME TO line", "INSERT INTO line VALUES ('l1', 'o2')"],
        ["DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'"],
    ),
    "key column renamed": (
        ["ALTER TABLE line RENAME COLUMN lid TO old_lid", "ALTER TABLE line ADD COLUMN lid VARCHAR",
         "UPDATE line SET lid = old_lid", "UPDATE line SET lid = 'l1' WHERE old_lid = 'l2'"],
        ["UPDATE line SET lid = old_lid"],
    ),
    "a view in its place": (
        ["ALTER TABLE line RENAME TO line_rows",
         "CREATE VIEW line AS SELECT * FROM line_rows UNION ALL SELECT 'l1', 'o2'"],
        ["DROP VIEW line", "ALTER TABLE line_rows RENAME TO line"],
    ),
    "made again without its key, with NULL identities": (
        ["CREATE OR REPLACE TABLE line AS SELECT * FROM line UNION ALL SELECT NULL, 'o2' UNION ALL SELECT NULL, 'o3'"],
        ["DELETE FROM line WHERE lid IS NULL"],
    ),
    # duckdb_tables() lists no view: the key rows alone never showed this shadow.
    "shadowed by a temporary view": (
        ["CREATE TABLE line_copy AS SELECT * FROM line",
         "CREATE TEMP VIEW line AS SELECT * FROM main.line_copy UNION ALL SELECT 'l1', 'o2'"],
        ["DROP VIEW temp.line", "DROP TABLE line_copy"],
    ),
    "shadowed by a temporary view, made in an explicit transaction": (
        ["CREATE TABLE line_copy AS SELECT * FROM line", "BEGIN",
         "CREATE TEMP VIEW line AS SELECT * FROM main.line_copy UNION ALL SELECT 'l1', 'o2'"],
        ["ROLLBACK", "DROP TABLE line_copy"],
    ),
    "made again without its key in an explicit transaction, rolled back": (
        ["BEGIN", "CREATE OR REPLACE TABLE line AS SELECT * FROM line", "INSERT INTO line VALUES ('l1', 'o2')"],
        ["ROLLBACK"],
    ),
    # The same names reach another schema's keyless copies once it is the one in use.
    "USE of a schema with keyless copies": (
        ["CREATE SCHEMA other"]
        + ["CREATE TABLE other." + t + " AS SELECT * FROM main." + t for t in ("customer", "orders", "line")]
        + ["INSERT INTO other.line VALUES ('l1', 'o2')", "USE memory.other"],
        ["USE memory.main", "DROP SCHEMA other CASCADE"],
    ),
    "USE of an attached database with keyless copies": (
        ["ATTACH ':memory:' AS elsewhere"]
        + ["CREATE TABLE elsewhere." + t + " AS SELECT * FROM memory.main." + t for t in ("customer", "orders", "line")]
        + ["INSERT INTO elsewhere.line VALUES ('l1', 'o2')", "USE elsewhere"],
        ["USE memory", "DETACH elsewhere"],
    ),
}


@pytest.fixture
def keyed_shop():
    s = shop_fixture.shop(True)
    yield s
    shop_fixture.close(s)


@pytest.mark.parametrize("ddl", sorted(KEY_TAKING_DDL))
def test_raw_ddl_that_takes_a_key_away_is_seen_by_the_next_check(keyed_shop, ddl):
    """The check after a raw statement keeps the primary keys it read while the tables' definitions
    are unchanged; a raw statement that changes them (the key no longer enforced) leaves the next
    query probing the identity, which finds the duplicate."""
    s = keyed_shop
    for _ in range(3):
        # The compile, the plan cache's first hit, then checks after a raw read.
        s.con.execute("SELECT count(*) FROM line").fetchall()
        assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)
    _refused_until_undone(s, ddl)


def test_a_write_between_the_statement_and_its_check_runs_the_statement_again(shop, counted_reads, monkeypatch):
    """The check after a raw statement vouches for the rows only where nothing but the library's
    reads ran between the query's statement and the check's mark."""
    s = shop
    for _ in range(2):
        _per_customer(s).to_df()
    s.con.execute("SELECT count(*) FROM line").fetchall()
    original = requirements.check_after_read
    writes = []

    def writing_first(model, identities=None, read_at=None):
        if not writes:
            writes.append(1)
            s.con.execute("INSERT INTO line VALUES ('l8', 'o3')")
        return original(model, identities, read_at)

    monkeypatch.setattr(requirements, "check_after_read", writing_first)
    counted_reads.clear()
    try:
        frame = _per_customer(s).to_df()
        assert writes == [1] and len(counted_reads) == 2
        assert shop_fixture.rows(frame) == sorted(s.sql(_ORACLE), key=repr)
    finally:
        s.con.execute("DELETE FROM line WHERE lid = 'l8'")


@pytest.mark.parametrize("sized_by", ["the mark", "a listing"])
def test_the_check_after_a_raw_statement_sends_the_tables_its_sizes_name_to_the_ordered_pass(shop, monkeypatch, sized_by):
    """The check's mark reads the tables' estimated rows beside their state: no listing of the
    large tables of its own, and the same identities go to the ordered pass as that listing sends
    (every table the plan reads, where one is above the bound as hand SQL lists them); a duplicate
    appended to a table above the bound and to one below it is refused."""
    s = shop
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 5)
    if sized_by == "a listing":
        monkeypatch.setattr(requirements, "_table_sizes", lambda values: None)
        # Nor are any sizes kept from an earlier check.
        monkeypatch.setattr(requirements.session_of(s.model).requirements, "table_sizes_seen", None)
    listings, passed_to_order = [], []
    listing = requirements.large_tables
    monkeypatch.setattr(requirements, "large_tables", lambda *a: listings.append(1) or listing(*a))
    ordered = requirements.ordered_identities
    monkeypatch.setattr(
        requirements, "ordered_identities",
        lambda read, candidates, *rows: passed_to_order.extend(t.lower() for t, _k in candidates) or ordered(read, candidates, *rows),
    )
    sizes = dict(s.sql("SELECT table_name, estimated_size FROM duckdb_tables() WHERE NOT temporary"))
    for _ in range(2):
        _per_customer(s).to_df()
    keyless = "PRIMARY KEY" not in s.sql("SELECT sql FROM duckdb_tables() WHERE table_name = 'line'")[0][0]
    s.con.execute("SELECT count(*) FROM line").fetchall()
    listings.clear()
    passed_to_order.clear()
    assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)
    assert listings == ([1] if keyless and sized_by == "a listing" else [])
    read_tables = {"line", "orders", "customer"}
    assert sorted(passed_to_order) == (sorted(read_tables) if keyless and any(sizes[t] >= 5 for t in read_tables) else [])
    if not keyless:
        return
    for duplicate, undo in (
        ("INSERT INTO line VALUES ('l1', 'o2')", "DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'"),
        ("INSERT INTO customer VALUES ('a', 'z')", "DELETE FROM customer WHERE name = 'z'"),
    ):
        s.con.execute(duplicate)
        try:
            with pytest.raises(ValueError, match="^Identity uniqueness violation for concept '(Line|Customer)'$"):
                _per_customer(s).to_df()
        finally:
            s.con.execute(undo)
    assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)



def _per_order_customer(s):
    order = s.Order.ref()
    name = order.customer.name
    return s.model.where(order_by(name)).select(name.alias("n"), count(order).per(name).alias("k"))


_ORDERS_ORACLE = (
    "SELECT c.name, count(*) FROM orders o JOIN customer c ON c.cid = o.customer_id GROUP BY c.name ORDER BY c.name"
)

# Raw statements that leave `line` (as the next query reads it) with a duplicated identity behind the
# back of the tables' state the last check read, and the statements that undo them.
STATE_CHANGING_WRITES = {
    "a duplicate appended": (["INSERT INTO line VALUES ('l1', 'o2')"],
                             ["DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'"]),
    "shadowed by a temporary table": (
        ["CREATE TEMP TABLE line AS SELECT * FROM main.line", "INSERT INTO line VALUES ('l1', 'o2')"],
        ["DROP TABLE temp.line"]),
    "made again": (
        ["CREATE OR REPLACE TABLE line AS SELECT * FROM line UNION ALL SELECT 'l1', 'o2'"],
        ["DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'"]),
    "a view in its place": (
        ["ALTER TABLE line RENAME TO line_rows", "CREATE VIEW line AS SELECT * FROM line_rows UNION ALL SELECT 'l1', 'o2'"],
        ["DROP VIEW line", "ALTER TABLE line_rows RENAME TO line"]),
}


@pytest.fixture
def keyless_shop():
    s = shop_fixture.shop(False)
    yield s
    shop_fixture.close(s)


@pytest.mark.parametrize("probe", ["passes", "groupings"])
@pytest.mark.parametrize("write", sorted(STATE_CHANGING_WRITES))
def test_keyless_probes_read_in_the_mark_refuse_what_a_raw_statement_duplicated(keyless_shop, monkeypatch, write, probe):
    """Once a check has read the tables' state, the check after a raw statement on keyless tables reads
    their identity probes in one statement: the ordered passes in the query's own statement, or the
    groupings of tables too small for them in the mark's statement of their own. What a raw
    statement did to a table since (a row, a temporary table over it, the table made again, a view
    in its place, where the passes cannot run) is refused by the next query, and undone the query
    answers as hand SQL does."""
    s = keyless_shop
    if probe == "passes":
        monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    frame, statements = _statements_after_raw_reads(s)
    assert shop_fixture.rows(frame) == sorted(s.sql(_ORACLE), key=repr)
    # The query's statement, the mark with the probes (no listing of the tables' state), and only
    # where a pass compared text by its bytes, the read of the collations.
    ran = [text for text in statements if "disable_logging" not in text]
    if probe == "passes":
        assert len(ran) == 1 and "vesk_ordered_identity" in ran[0] and "vesk_statement_mark_limit(CASE" in ran[0]
    else:
        assert "txid_current" in ran[1] and "vesk_rows" not in ran[1]
        assert [i for i, text in enumerate(ran) if "HAVING COUNT(*) > 1" in text] == [1]
        assert all("collate" in text for text in ran[2:]) and len(ran) <= 2
    change, undo = STATE_CHANGING_WRITES[write]
    for statement in change:
        s.con.execute(statement)
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Line'$"):
        _per_customer(s).to_df()
    for statement in undo:
        s.con.execute(statement)
    for _ in range(2):
        s.con.execute("SELECT count(*) FROM line").fetchall()
        assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)


def test_a_check_that_read_no_keys_vouches_for_none(keyless_shop, monkeypatch):
    """A check whose mark read no key rows (its identities are all keyless) keeps none for the next
    check: a key that a raw statement took away from another table meanwhile is read again by the
    first check that asks for that table's identity, which finds the duplicate."""
    s = keyless_shop
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    s.con.execute("CREATE OR REPLACE TABLE line (lid VARCHAR PRIMARY KEY, order_id VARCHAR)")
    s.con.execute("INSERT INTO line VALUES ('l1', 'o1'), ('l2', 'o1'), ('l3', 'o2'), ('l4', 'o3'), "
                  "('l5', 'o4'), ('l6', 'o4'), ('l7', 'o4')")
    for _ in range(3):
        s.con.execute("SELECT count(*) FROM line").fetchall()
        assert shop_fixture.rows(_per_order_customer(s).to_df()) == sorted(s.sql(_ORDERS_ORACLE), key=repr)
        assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)
    s.con.execute("CREATE OR REPLACE TABLE line AS SELECT * FROM line UNION ALL SELECT 'l1', 'o2'")
    # The keyless query's check after the raw statement, then a query first compiled now that rests
    # on `line` too, with nothing between them: its check stands on the keyless one's.
    expected = sorted(s.sql(_ORDERS_ORACLE), key=repr)
    assert shop_fixture.rows(_per_order_customer(s).to_df()) == expected
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Line'$"):
        _customers_named(s, "a").to_df()
    s.con.execute("DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'")
    assert shop_fixture.rows(_customers_named(s, "a").to_df()) == [("a", 3)]
    assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)


# The lines per customer by hand, counting the lines that have an identity, as `count(line)` does.
_ORACLE_OF_IDENTIFIED = (
    "SELECT c.name, count(l.lid) FROM line l JOIN orders o ON o.oid = l.order_id "
    "JOIN customer c ON c.cid = o.customer_id GROUP BY c.name ORDER BY c.name"
)

# Raw statements that leave what a keyed plan read through a name with rows no duplicate refuses:
# a table made again without its key, a temporary table or a view in its place, each with a line
# of no identity (a plan resting on the key counts every row); and temporary tables with a primary
# key of their own and other rows (orders moved to other customers, to none, to one that does not
# exist; lines of orders that do not exist). Then the statements that undo each.
RAW_CHANGES_ANSWERED = {
    "line made again without its key, a NULL identity": (
        ["CREATE OR REPLACE TABLE line AS SELECT * FROM line UNION ALL SELECT NULL, 'o1'"],
        ["DELETE FROM line WHERE lid IS NULL"],
    ),
    "line shadowed by a keyless temporary table, a NULL identity": (
        ["CREATE TEMP TABLE line AS SELECT * FROM main.line", "INSERT INTO line VALUES (NULL, 'o3')"],
        ["DROP TABLE temp.line"],
    ),
    "a view over line in its place, a NULL identity": (
        ["ALTER TABLE line RENAME TO line_rows",
         "CREATE VIEW line AS SELECT * FROM line_rows UNION ALL SELECT NULL, 'o2'"],
        ["DROP VIEW line", "ALTER TABLE line_rows RENAME TO line"],
    ),
    "orders shadowed by a keyed temporary table": (
        ["CREATE TEMP TABLE orders (oid VARCHAR PRIMARY KEY, customer_id VARCHAR, amount DOUBLE)",
         "INSERT INTO orders VALUES ('o1', 'b', 1), ('o3', NULL, 2), ('o4', 'a', NULL), ('o5', 'zz', 4)"],
        ["DROP TABLE temp.orders"],
    ),
    "line shadowed by a temporary view, a NULL identity": (
        ["CREATE TABLE line_copy AS SELECT * FROM line",
         "CREATE TEMP VIEW line AS SELECT * FROM main.line_copy UNION ALL SELECT NULL, 'o2'"],
        ["DROP VIEW temp.line", "DROP TABLE line_copy"],
    ),
    "line shadowed by a keyed temporary table": (
        ["CREATE TEMP TABLE line (lid VARCHAR PRIMARY KEY, order_id VARCHAR)",
         "INSERT INTO line VALUES ('l1', 'o3'), ('l2', NULL), ('l9', 'o9'), ('l5', 'o4')"],
        ["DROP TABLE temp.line"],
    ),
}


@pytest.mark.parametrize("change", sorted(RAW_CHANGES_ANSWERED))
def test_raw_ddl_under_a_keyed_plan_answers_as_hand_sql(keyed_shop, change):
    """The check after a raw statement finds the key a keyed plan rested on gone from what the name
    now reaches, so the next query is compiled again and answers as hand SQL does, as does the
    one after the change is undone."""
    s = keyed_shop
    for _ in range(3):
        s.con.execute("SELECT count(*) FROM line").fetchall()
        assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE_OF_IDENTIFIED), key=repr)
    before = sorted(s.sql(_ORACLE_OF_IDENTIFIED), key=repr)
    statements, undo = RAW_CHANGES_ANSWERED[change]
    for statement in statements:
        s.con.execute(statement)
    changed = sorted(s.sql(_ORACLE_OF_IDENTIFIED), key=repr)
    assert changed != before or "NULL identity" in change
    for _ in range(2):
        assert shop_fixture.rows(_per_customer(s).to_df()) == changed
        s.con.execute("SELECT count(*) FROM line").fetchall()
    for statement in undo:
        s.con.execute(statement)
    for _ in range(2):
        assert shop_fixture.rows(_per_customer(s).to_df()) == before
        s.con.execute("SELECT count(*) FROM line").fetchall()


def test_checks_after_raw_statements_under_threads_refuse_a_key_taken_away(keyed_shop):
    """Threads share the keyed model and each reads the raw connection through a cursor of its own
    between queries: every query answers as hand SQL, and once a raw statement has made the table
    again without its key and duplicated an identity, every thread's next query is refused; undone,
    every thread's next query answers as hand SQL again."""
    import threading

    s = keyed_shop
    threads, rounds = 4, 5
    expected = sorted(s.sql(_ORACLE), key=repr)
    changed, undone = threading.Barrier(threads + 1), threading.Barrier(threads + 1)
    refused, failures = [], []

    def work():
        cursor = s.con.cursor()
        try:
            for _ in range(rounds):
                cursor.execute("SELECT count(*) FROM line").fetchall()
                if shop_fixture.rows(_per_customer(s).to_df()) != expected:
                    failures.append("rows before")
            changed.wait()
            changed.wait()
            try:
                _per_customer(s).to_df()
            except ValueError as error:
                refused.append(str(error))
            undone.wait()
            undone.wait()
            cursor.execute("SELECT count(*) FROM line").fetchall()
            if shop_fixture.rows(_per_customer(s).to_df()) != expected:
                failures.append("rows after")
        except Exception as error:  # a failure in a thread is reported by the test
            failures.append(repr(error))
            for barrier in (changed, undone):
                barrier.abort()
        finally:
            cursor.close()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    changed.wait()
    for statement in KEY_TAKING_DDL["made again without its key"][0]:
        s.con.execute(statement)
    changed.wait()
    undone.wait()
    s.con.execute("DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'")
    undone.wait()
    for worker in workers:
        worker.join(timeout=120)
    assert not failures
    assert refused == ["Identity uniqueness violation for concept 'Line'"] * threads


def test_the_keyed_check_after_a_raw_read_reads_the_asked_keys_definitions(keyed_shop):
    """On keyed tables the check after a raw read is one statement beside the query's, which reads
    the definitions of the tables asked (their keys are text, and a key read by name would not show
    a collation declared on its column since; integer keys are read by name:
    test_keys_under_a_collation.py); once a raw statement has dropped the key of one of them (the
    table made again without it) and duplicated an identity, that statement sees it and the next
    query is refused."""
    s = keyed_shop
    frame, statements = _statements_after_raw_reads(s)
    assert shop_fixture.rows(frame) == sorted(s.sql(_ORACLE), key=repr)
    ran = [text for text in statements if "disable_logging" not in text]
    assert len(ran) == 1 and "vesk_statement_mark_limit" in ran[0]
    assert "duckdb_tables" in ran[0] and "vesk_temporary_entry" in ran[0] and "pragma_table_info" not in ran[0]
    _refused_until_undone(s, "made again without its key")


def _ridden(s):
    """Whether the per-customer query's cached statement carries its keyed check."""
    from morvik_duckdb.sql.model_session import session_of

    cache = session_of(s.model).compiling.plan_cache
    return any(isinstance(entry, dict) and "ridden" in entry and entry.get("after_raw") for entry in cache.values())


@pytest.mark.parametrize("ddl", sorted(KEY_TAKING_DDL))
def test_a_query_carrying_its_keyed_check_refuses_what_raw_ddl_broke(keyed_shop, ddl):
    """Once a query carries its keyed check in its own statement (after raw reads), raw DDL that
    takes the key away from what the name reaches leaves its next run refused, the rows of that
    statement never taken; undone, it answers as hand SQL after raw reads again."""
    s = keyed_shop
    _statements_after_raw_reads(s)
    assert _ridden(s)
    _refused_until_undone(s, ddl)
    frame, _statements = _statements_after_raw_reads(s)
    assert shop_fixture.rows(frame) == sorted(s.sql(_ORACLE), key=repr)


@pytest.mark.parametrize("raw", [sql for _n, sql in RAW_STATEMENTS], ids=[n for n, _s in RAW_STATEMENTS])
def test_a_query_carrying_its_keyed_check_reads_its_rows_once(keyed_shop, counted_reads, raw):
    """After each kind of raw statement (a read, a write of another table, an insert into a read
    one), a query that carries its keyed check reads its rows once and answers as hand SQL; a
    key-sparing insert of a duplicate identity is refused by the key itself."""
    s = keyed_shop
    _statements_after_raw_reads(s)
    for statement in (raw, "SELECT count(*) FROM line"):
        s.con.execute(statement)
        del counted_reads[:]
        assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)
        assert len(counted_reads) == 1
    assert _ridden(s)
    with pytest.raises(Exception, match="(?i)constraint"):
        s.con.execute("INSERT INTO line VALUES ('l2', 'o2')")
    assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)


@pytest.mark.parametrize("threads", [1, 4])
def test_queries_carrying_their_keyed_check_under_threads(keyed_shop, threads):
    """Threads each read the raw connection through a cursor of their own between queries of the
    shared model (a connection open beside: no pass is kept at a ridden mark): every query answers
    as hand SQL; once the key is taken away with a duplicate, every next query is refused."""
    import threading

    s = keyed_shop
    _statements_after_raw_reads(s)
    expected = sorted(s.sql(_ORACLE), key=repr)
    changed = threading.Barrier(threads + 1)
    refused, failures = [], []

    def work():
        cursor = s.con.cursor()
        try:
            for _ in range(6):
                cursor.execute("SELECT count(*) FROM line").fetchall()
                if shop_fixture.rows(_per_customer(s).to_df()) != expected:
                    failures.append("rows")
            changed.wait()
            changed.wait()
            cursor.execute("SELECT count(*) FROM line").fetchall()
            try:
                _per_customer(s).to_df()
            except ValueError as error:
                refused.append(str(error))
        except Exception as error:  # a failure in a thread is reported by the test
            failures.append(repr(error))
            changed.abort()
        finally:
            cursor.close()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    changed.wait()
    for statement in KEY_TAKING_DDL["made again without its key"][0]:
        s.con.execute(statement)
    changed.wait()
    for worker in workers:
        worker.join(timeout=120)
    assert not failures
    assert refused == ["Identity uniqueness violation for concept 'Line'"] * threads
