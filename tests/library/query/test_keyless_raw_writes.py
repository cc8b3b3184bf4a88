"""Raw statements on keyless tables between model queries, road by road: whatever a statement the
library did not run did to `line` (a row appended, one changed in the middle, one deleted, rows
written inside a transaction that is committed, rolled back or still open, a temporary table over
it), the next query is refused exactly where `line`'s identity is repeated, and otherwise answers as
hand SQL on the same connection does. A raw read changes nothing. Both probe kinds (the ordered
passes, the groupings of small tables), 1 and 4 threads, and under a memory limit. Where the last
check proved the identities by passes, the query after a raw statement carries those passes in its
own statement: the same refusals, and after a raw read one statement."""

import pytest

import shop_fixture
from morvik_duckdb.reasoners.rules import ordered_identity
from morvik_duckdb.std.aggregates import count, order_by

_ORACLE = (
    "SELECT c.name, count(*) FROM line l JOIN orders o ON o.oid = l.order_id "
    "JOIN customer c ON c.cid = o.customer_id GROUP BY c.name ORDER BY c.name"
)
_REFUSAL = "^Identity uniqueness violation for concept 'Line'$"


def _per_customer(s):
    line = s.Line.ref()
    name = line.order.customer.name
    return s.model.where(order_by(name)).select(name.alias("n"), count(line).per(name).alias("k"))


def _answers_as_hand_sql(s):
    assert shop_fixture.rows(_per_customer(s).to_df()) == sorted(s.sql(_ORACLE), key=repr)


# name: (raw statements, whether the next query is refused, raw statements that undo them). `line`
# holds l1..l7, stored in identity order; l3 is o2's only line, l4 o3's.
ROADS = {
    "a read": (["SELECT count(*) FROM line", "SELECT * FROM line WHERE lid = 'l3'"], False, []),
    "a duplicate appended": (["INSERT INTO line VALUES ('l1', 'o2')"], True,
                             ["DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'"]),
    "a new identity appended": (["INSERT INTO line VALUES ('l8', 'o3')"], False,
                                ["DELETE FROM line WHERE lid = 'l8'"]),
    "a row in the middle made a duplicate": (["UPDATE line SET lid = 'l5' WHERE lid = 'l3'"], True,
                                             ["UPDATE line SET lid = 'l3' WHERE order_id = 'o2'"]),
    "a row in the middle given another order": (["UPDATE line SET order_id = 'o1' WHERE lid = 'l4'"], False,
                                                ["UPDATE line SET order_id = 'o3' WHERE lid = 'l4'"]),
    "a row deleted": (["DELETE FROM line WHERE lid = 'l6'"], False, ["INSERT INTO line VALUES ('l6', 'o4')"]),
    "a duplicate after a delete": (["DELETE FROM line WHERE lid = 'l4'", "INSERT INTO line VALUES ('l2', 'o3')"], True,
                                   ["DELETE FROM line WHERE order_id = 'o3'", "INSERT INTO line VALUES ('l4', 'o3')"]),
    "a duplicate committed": (["BEGIN", "INSERT INTO line VALUES ('l7', 'o1')", "COMMIT"], True,
                              ["DELETE FROM line WHERE lid = 'l7' AND order_id = 'o1'"]),
    "a duplicate rolled back": (["BEGIN", "INSERT INTO line VALUES ('l7', 'o1')", "ROLLBACK"], False, []),
    "a duplicate in the open transaction": (["BEGIN", "UPDATE line SET lid = 'l1' WHERE lid = 'l2'"], True, ["ROLLBACK"]),
    "a duplicate deleted in the open transaction": (
        ["INSERT INTO line VALUES ('l1', 'o2')", "BEGIN", "DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'"],
        False, ["COMMIT"]),
    "a temporary table over it with a duplicate": (
        ["CREATE TEMP TABLE line AS SELECT * FROM main.line", "INSERT INTO line VALUES ('l3', 'o3')"], True,
        ["DROP TABLE temp.line"]),
    "a default collation that makes two identities one": (
        ["UPDATE line SET lid = 'L1' WHERE lid = 'l1'", "UPDATE line SET lid = 'l1' WHERE lid = 'l2'",
         "SET default_collation = 'nocase'"], True,
        ["RESET default_collation", "UPDATE line SET lid = 'l2' WHERE lid = 'l1'",
         "UPDATE line SET lid = 'l1' WHERE lid = 'L1'"]),
    "rows put out of identity order": (["DELETE FROM line WHERE lid = 'l6'", "INSERT INTO line VALUES ('l6', 'o4')"],
                                       False, []),
    "a default collation set": (["SET default_collation = 'nocase'"], False, ["RESET default_collation"]),
    "a temporary table over it with other rows": (
        ["CREATE TEMP TABLE line AS SELECT * FROM main.line WHERE lid <> 'l1'",
         "INSERT INTO line VALUES ('l9', 'o3')"], False, ["DROP TABLE temp.line"]),
}


def _take_road(s, road, runs, logged=False):
    """Run the raw statements of `ROADS[road]`, then the query `runs` times (refused each time where
    the road repeats an identity, else answered as hand SQL), then the statements that undo it.
    With `logged`, the texts of the statements each run sent (hand SQL's left out), one list per run."""
    from query_log import rows_and_statements

    change, refused, undo = ROADS[road]
    for statement in change:
        s.con.execute(statement)
    texts = []
    for _ in range(runs):
        if refused:
            def run():
                with pytest.raises(ValueError, match=_REFUSAL):
                    _per_customer(s).to_df()
        else:
            run = lambda: _answers_as_hand_sql(s)  # noqa: E731
        if logged:
            s.con.execute("CALL truncate_duckdb_logs()")
            texts.append([text for text in rows_and_statements(s.model, run)[1]
                          if "disable_logging" not in text and text != _ORACLE])
        else:
            run()
    for statement in undo:
        s.con.execute(statement)
    return texts


@pytest.fixture
def keyless_shop():
    s = shop_fixture.shop(False)
    yield s
    shop_fixture.close(s)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("probe", ["passes", "groupings"])
@pytest.mark.parametrize("road", sorted(ROADS))
def test_the_query_after_a_raw_statement_refuses_exactly_a_repeated_identity(keyless_shop, monkeypatch, road, probe,
                                                                              threads):
    s = keyless_shop
    s.con.execute("SET threads = " + str(threads))
    if probe == "passes":
        monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    # Checks after raw reads first: the passed check, its mark and its probes' hints are in place.
    for _ in range(3):
        s.con.execute("SELECT count(*) FROM orders").fetchall()
        _answers_as_hand_sql(s)
    # Refused each time, or answered each time: the second run stands on the first's check.
    _take_road(s, road, runs=2)
    for _ in range(2):
        _answers_as_hand_sql(s)
        s.con.execute("SELECT 1").fetchall()


@pytest.mark.parametrize("road", ["a duplicate appended", "a row in the middle made a duplicate",
                                  "a duplicate rolled back", "a read"])
def test_a_memory_limit_leaves_the_refusals_as_they_are(keyless_shop, monkeypatch, road):
    s = keyless_shop
    s.con.execute("SET threads = 2")
    s.con.execute("SET memory_limit = '48MB'")
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    # A larger line table, in identity order, so the passes read more than one chunk.
    s.con.execute("INSERT INTO line SELECT 'm' || lpad(i::VARCHAR, 7, '0'), 'o5' FROM range(200000) t(i)")
    for _ in range(3):
        s.con.execute("SELECT count(*) FROM orders").fetchall()
        _answers_as_hand_sql(s)
    # The query carries its passes over the 200,007 lines in its own statement.
    (run,) = _take_road(s, road, runs=1, logged=True)
    assert _carries_its_passes(run[0])
    _answers_as_hand_sql(s)


@pytest.mark.parametrize("probe", ["passes", "groupings"])
@pytest.mark.parametrize("end", ["ROLLBACK", "COMMIT"])
def test_a_check_passed_inside_a_transaction_does_not_outlive_it(keyless_shop, monkeypatch, probe, end):
    """A duplicate hidden by a DELETE inside a raw transaction: the query inside it answers, and
    once the transaction ends the next query sees what it left (the duplicate back after a ROLLBACK,
    gone after a COMMIT): the check passed inside the transaction does not stand after it."""
    s = keyless_shop
    if probe == "passes":
        monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    for _ in range(2):
        s.con.execute("SELECT count(*) FROM orders").fetchall()
        _answers_as_hand_sql(s)
    s.con.execute("INSERT INTO line VALUES ('l1', 'o2')")
    s.con.execute("BEGIN")
    s.con.execute("DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'")
    for _ in range(2):
        _answers_as_hand_sql(s)
    s.con.execute(end)
    if end == "ROLLBACK":
        for _ in range(2):
            with pytest.raises(ValueError, match=_REFUSAL):
                _per_customer(s).to_df()
        s.con.execute("DELETE FROM line WHERE lid = 'l1' AND order_id = 'o2'")
    for _ in range(2):
        _answers_as_hand_sql(s)


def _orders_per_customer(s):
    order = s.Order.ref()
    name = order.customer.name
    return s.model.where(order_by(name)).select(name.alias("n"), count(order).per(name).alias("k"))


_ORDERS_ORACLE = (
    "SELECT c.name, count(*) FROM orders o JOIN customer c ON c.cid = o.customer_id GROUP BY c.name ORDER BY c.name"
)


@pytest.mark.parametrize("probe", ["passes", "groupings"])
@pytest.mark.parametrize("duplicated", [False, True])
def test_an_identity_first_asked_while_a_check_stands_is_probed_with_the_sizes_its_mark_listed(
        keyless_shop, monkeypatch, probe, duplicated):
    """A check that stands reads the tables' state in its mark where it must probe an identity the
    passed check did not cover: the tables' sizes come with that state, and no listing of sizes runs
    of its own. A duplicate in that identity is refused all the same; else the rows are hand SQL's."""
    from query_log import rows_and_statements

    s = keyless_shop
    if probe == "passes":
        monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    if duplicated:
        s.con.execute("INSERT INTO line VALUES ('l1', 'o2')")
    # The passed check covers the orders and the customers, not the lines.
    for _ in range(2):
        s.con.execute("SELECT count(*) FROM line").fetchall()
        assert shop_fixture.rows(_orders_per_customer(s).to_df()) == sorted(s.sql(_ORDERS_ORACLE), key=repr)
    if duplicated:
        with pytest.raises(ValueError, match=_REFUSAL):
            rows_and_statements(s.model, lambda: _per_customer(s).to_df())
        statements = [m for (m,) in s.con.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    else:
        frame, statements = rows_and_statements(s.model, lambda: _per_customer(s).to_df())
        assert shop_fixture.rows(frame) == sorted(s.sql(_ORACLE), key=repr)
    assert any("current_schema()" in text and "txid_current" in text for text in statements)
    assert not any("estimated_size > -1" in text for text in statements)


def _carries_its_passes(text):
    """Whether `text` is the query's statement with the passes over its identities in its LIMIT."""
    return '"Line_' in text and "vesk_statement_mark_limit" in text and "vesk_ordered_identity(rowid" in text


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("road", sorted(ROADS))
def test_the_query_carrying_its_check_refuses_exactly_a_repeated_identity(keyless_shop, monkeypatch, road, threads):
    """After checks proven by passes, the query after each raw road carries the passes in its own
    statement: it is refused where the road repeats `line`'s identity, and otherwise answers as hand
    SQL (where the passes no longer prove, it checks apart, then reads again); once undone it
    answers again after raw reads."""
    s = keyless_shop
    s.con.execute("SET threads = " + str(threads))
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    for _ in range(3):
        s.con.execute("SELECT count(*) FROM orders").fetchall()
        _answers_as_hand_sql(s)
    # The second run follows a refusal (no pass to ride on: it checks first) or the query log's own
    # raw statements.
    first, _second = _take_road(s, road, runs=2, logged=True)
    assert _carries_its_passes(first[0])
    for _ in range(2):
        s.con.execute("SELECT count(*) FROM orders").fetchall()
        _answers_as_hand_sql(s)


@pytest.mark.parametrize("road", ["a read", "a new identity appended", "a row deleted", "a duplicate rolled back",
                                  "a row in the middle given another order"])
def test_a_road_that_keeps_the_passes_proving_reads_the_rows_once(keyless_shop, monkeypatch, road):
    """Where the passes still prove after the road, the query's one statement is all it sends."""
    s = keyless_shop
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    for _ in range(3):
        s.con.execute("SELECT count(*) FROM orders").fetchall()
        _answers_as_hand_sql(s)
    (run,) = _take_road(s, road, runs=1, logged=True)
    assert len(run) == 1 and _carries_its_passes(run[0])


def test_a_connection_open_beside_keeps_no_pass_from_a_ridden_statement(keyless_shop, monkeypatch):
    """With a cursor open beside, a ridden statement's rows stand but no pass is kept at its mark:
    the next query checks apart, as it would after any check taken with a connection beside, and
    a duplicate the cursor writes is refused."""
    s = keyless_shop
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    for _ in range(3):
        s.con.execute("SELECT count(*) FROM orders").fetchall()
        _answers_as_hand_sql(s)
    cursor = s.con.cursor()
    try:
        cursor.execute("SELECT count(*) FROM line").fetchall()
        first, second = _take_road(s, "a read", runs=2, logged=True)
        assert len(first) == 1 and _carries_its_passes(first[0])
        assert not any(_carries_its_passes(text) for text in second)
        cursor.execute("INSERT INTO line VALUES ('l2', 'o4')")
        with pytest.raises(ValueError, match=_REFUSAL):
            _per_customer(s).to_df()
        cursor.execute("DELETE FROM line WHERE lid = 'l2' AND order_id = 'o4'")
        _answers_as_hand_sql(s)
    finally:
        cursor.close()
    _answers_as_hand_sql(s)


def _query_reads(run):
    """How many of a run's statements read the query's rows."""
    return sum('"Line_3"' in text for text in run)


@pytest.mark.parametrize("road", ["rows put out of identity order", "a default collation set"])
def test_a_pass_that_no_longer_proves_is_not_carried_again(keyless_shop, monkeypatch, road):
    """Where a road leaves the passes proving nothing (rows out of order, or text that a collation
    may group otherwise), the query that carried them reads its rows again after the check apart,
    once; the queries after it check apart and read their rows once, answering as hand SQL."""
    s = keyless_shop
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    for _ in range(3):
        s.con.execute("SELECT count(*) FROM orders").fetchall()
        _answers_as_hand_sql(s)
    first, *later = _take_road(s, road, runs=3, logged=True)
    assert _carries_its_passes(first[0]) and _query_reads(first) == 2
    for run in later:
        assert not any(_carries_its_passes(text) for text in run) and _query_reads(run) == 1
