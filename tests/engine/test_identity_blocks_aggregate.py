"""vesk_identity_blocks(rowid, k1, k2..): 1 (2 where it compared text by its bytes) exactly when, in
row id order, the first column is never NULL and never falls, no first column value holds more
than 4,096 rows, and hand SQL's grouping finds no duplicate identity (NULLs equal); 3 for a column
type it does not compare; 0 otherwise. Whatever the block lengths, where a duplicate sits in its
block or in the table (across row groups that different threads read), the NULLs, deletes,
updates in place and number of threads."""

import random

import pytest

PROOF = "SELECT vesk_identity_blocks(rowid, {keys}) FROM t"

# The property written out by hand: NULL first columns, falls in row id order, blocks too long,
# duplicate identities.
ORACLE = """
SELECT
    (SELECT count(*) FROM t WHERE {first} IS NULL)
    + (SELECT count(*) FROM (SELECT {first} < lag({first}) OVER (ORDER BY rowid) AS fell FROM t) WHERE fell)
    + (SELECT count(*) FROM (SELECT {first} FROM t GROUP BY ALL HAVING count(*) > 4096))
    + (SELECT count(*) FROM (SELECT {keys} FROM t GROUP BY ALL HAVING count(*) > 1)) = 0
"""
DUPLICATES = "SELECT count(*) FROM (SELECT {keys} FROM t GROUP BY ALL HAVING count(*) > 1)"


def assert_exact(con, keys="a, b", what=""):
    """The aggregate's answer, checked against the property and against the grouping."""
    first = keys.split(",")[0].strip()
    answer = con.execute(PROOF.format(keys=keys)).fetchone()[0]
    holds = con.execute(ORACLE.format(first=first, keys=keys)).fetchone()[0]
    duplicated = con.execute(DUPLICATES.format(keys=keys)).fetchone()[0] > 0
    assert answer in (0, 1, 2), what
    assert (answer > 0) is holds, what
    assert not (answer and duplicated), what
    return answer


@pytest.mark.parametrize("rows, expected", [
    ([], 1),
    ([(1, 1)], 1),
    ([(1, None)], 1),
    ([(None, 1)], 0),
    ([(1, None), (1, None)], 0),
    ([(1, None), (1, 2), (2, None)], 1),
    ([(1, None), (1, 2), (1, None)], 0),
    # Blocks longer than four, in any order.
    ([(1, 9), (1, 3), (1, 7), (1, 1), (1, 5), (1, 2), (2, 3), (2, 1)], 1),
    # A line twice in its block: at its start and end, next to each other, in the middle.
    ([(1, 1), (2, 4), (2, 3), (2, 2), (2, 1), (2, 4), (3, 1)], 0),
    ([(1, 1), (2, 4), (2, 4), (2, 2), (2, 1), (2, 5), (3, 1)], 0),
    ([(1, 1), (2, 4), (2, 3), (2, 1), (2, 3), (2, 5), (3, 1)], 0),
    # The same second column in other blocks is no duplicate; a fall is not proven.
    ([(1, 1), (2, 1), (3, 1)], 1),
    ([(2, 1), (1, 2)], 0),
    ([(1, 1), (2, 1), (2, 2), (1, 3)], 0),
])
def test_small_tables(connect, rows, expected):
    con = connect()
    con.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    for row in rows:
        con.execute("INSERT INTO t VALUES (?, ?)", row)
    assert assert_exact(con, what=rows) == expected


@pytest.mark.parametrize("length, twice, expected", [
    (33, False, 1), (100, False, 1), (100, True, 0), (3000, True, 0), (4096, False, 1), (4096, True, 0),
    (4097, False, 0),
])
def test_long_blocks(connect, length, twice, expected):
    """A block of `length` rows after ten others, its first and last rows alike where `twice`;
    longer than 4,096 rows it proves nothing."""
    con = connect()
    con.execute(
        f"CREATE TABLE t AS SELECT (i >= 10)::INTEGER + (i >= 10 + {length})::INTEGER AS a, "
        f"(i * 7919) % 100003 AS b FROM range({length} + 20) r(i)"
    )
    if twice:
        con.execute(f"UPDATE t SET b = (SELECT b FROM t WHERE rowid = 10) WHERE rowid = {length} + 9")
    assert assert_exact(con) == expected


@pytest.mark.parametrize("sql_type, values, expected", [
    ("VARCHAR", ["'x'", "NULL", "'X'", "'xx'"], 2),
    ("VARCHAR", ["'x'", "NULL", "'x'"], 0),
    ("DOUBLE", ["0.0", "-0.0"], 0),
    ("DOUBLE", ["'nan'", "1.5", "'nan'"], 0),
    ("DOUBLE", ["'nan'", "1.5", "-2.5"], 1),
    # A value whose bits are the fingerprint a NULL gives: alike fingerprints are compared exactly.
    ("BIGINT", ["NULL", "7723399254004751233", "1"], 1),
    ("BIGINT", ["NULL", "7723399254004751233", "NULL"], 0),
    ("VARCHAR", ["'a long text past eight bytes'", "'a long text past eight bytez'", "''"], 2),
    ("DECIMAL(10, 2)", ["1.5", "2.5"], 3),
    ("HUGEINT", ["1", "2"], 3),
])
def test_column_types(connect, sql_type, values, expected):
    con = connect()
    con.execute(f"CREATE TABLE t (a INTEGER, b {sql_type})")
    for value in values:
        con.execute(f"INSERT INTO t VALUES (7, {value})")
    answer = con.execute(PROOF.format(keys="a, b")).fetchone()[0]
    assert answer == expected
    if answer != 3:
        assert_exact(con)


def ticket_table(con, seed, tickets, as_text=False, three=False):
    """Tickets of 1 to 40 lines each, the lines' items distinct within a ticket and in no order,
    stored ticket by ticket: several row groups of 122,880 rows, so a parallel scan cuts blocks."""
    ticket = "lpad(ticket::VARCHAR, 8, '0')" if as_text else "ticket"
    item = "'i' || item::VARCHAR" if as_text else "item"
    extra = ", ticket % 3 AS c" if three else ""
    con.execute(
        f"CREATE OR REPLACE TABLE t AS SELECT {ticket} AS a, {item} AS b{extra} FROM ("
        f"SELECT ticket, ((line * 41 + ticket) % lines) * 97 + ticket % 97 AS item, line FROM ("
        f"SELECT ticket, lines, unnest(range(lines)) AS line FROM ("
        f"SELECT r.i AS ticket, (1 + hash(r.i * 31 + {seed}) % 40)::BIGINT AS lines FROM range({tickets}) r(i)))) "
        f"ORDER BY ticket, hash(line, {seed})"
    )


def block_rows(con, row_id):
    """The row ids of the block that holds row `row_id`, in order."""
    return [r[0] for r in con.execute(
        "SELECT rowid FROM t WHERE a = (SELECT a FROM t WHERE rowid = ?) ORDER BY rowid", [row_id]
    ).fetchall()]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("as_text", [False, True])
def test_duplicates_anywhere_in_a_block_are_found(connect, threads, as_text):
    """A table of about 250,000 rows in tickets, proven; then one line made equal to another of
    its ticket: at the block's start and end, in its middle, next to each other, in the block that
    crosses a row group's end and one that crosses a chunk's, each refused as the grouping finds."""
    con = connect()
    con.execute(f"SET threads = {threads}")
    con.execute("SET memory_limit = '300MB'")
    ticket_table(con, threads, 12000, as_text)
    assert assert_exact(con) == (2 if as_text else 1)
    rng = random.Random(threads * 2 + as_text)
    places = []
    for around in (122880, 2048 * 7, rng.randrange(1000, 240000)):
        rows = block_rows(con, around)
        while len(rows) < 3:
            around += len(rows)
            rows = block_rows(con, around)
        places += [(rows[0], rows[-1]), (rows[len(rows) // 2], rows[len(rows) // 2 + 1]), (rows[-1], rows[1])]
    places += [(0, block_rows(con, 0)[-1])]
    proof = PROOF.format(keys="a, b")
    duplicates = DUPLICATES.format(keys="a, b")
    for copied, into in places:
        con.execute("CREATE OR REPLACE TEMP TABLE saved AS SELECT b FROM t WHERE rowid = ?", [into])
        con.execute("UPDATE t SET b = (SELECT b FROM t WHERE rowid = ?) WHERE rowid = ?", [copied, into])
        assert con.execute(proof).fetchone()[0] == 0, (copied, into)
        assert con.execute(duplicates).fetchone()[0] == 1
        con.execute("UPDATE t SET b = (SELECT b FROM saved) WHERE rowid = ?", [into])
    # Put back, the table is proven again.
    assert assert_exact(con) == (2 if as_text else 1)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("seed", range(2))
def test_random_writes_agree_with_hand_sql(connect, threads, seed):
    """Appends, updates in place (NULLs in either column, a line moved to an earlier ticket) and
    deletes on a ticket table, each followed by the check; a table found broken is put back in
    order before the next write."""
    rng = random.Random(seed)
    con = connect()
    con.execute(f"SET threads = {threads}")
    ticket_table(con, seed, 8000)
    answers = [assert_exact(con)]
    for _ in range(10):
        n = rng.randrange(8000)
        write = rng.choice([
            f"INSERT INTO t VALUES ({n}, 1)",
            "INSERT INTO t SELECT max(a) + 1, 5 FROM t",
            "INSERT INTO t SELECT max(a), 99999 FROM t",
            "INSERT INTO t SELECT a, b FROM t WHERE a = (SELECT max(a) FROM t) LIMIT 1",
            f"UPDATE t SET b = NULL WHERE a = {n}",
            f"UPDATE t SET b = NULL WHERE rowid = (SELECT min(rowid) FROM t WHERE a = {n})",
            f"UPDATE t SET b = b + 97 WHERE a = {n} AND b % 2 = 0",
            f"UPDATE t SET a = NULL WHERE rowid = (SELECT max(rowid) FROM t WHERE a = {n})",
            f"UPDATE t SET a = a - 1 WHERE rowid = (SELECT max(rowid) FROM t WHERE a = {n})",
            f"DELETE FROM t WHERE a = {n} AND b % 3 = 1",
            f"DELETE FROM t WHERE a BETWEEN {n} AND {n + 1500}",
        ])
        con.execute(write)
        answers.append(assert_exact(con, what=write))
        if answers[-1] == 0:
            con.execute(
                "CREATE OR REPLACE TABLE t AS SELECT DISTINCT ON (a, b) * FROM t WHERE a IS NOT NULL "
                "ORDER BY a, hash(b)"
            )
            assert assert_exact(con) > 0
    assert 1 in answers


def test_a_table_out_of_order_and_three_columns(connect):
    con = connect()
    ticket_table(con, 5, 4000, three=True)
    # The third column is the ticket's own, so equal lines stay equal.
    assert assert_exact(con, "a, b, c") == 1
    con.execute("UPDATE t SET b = 0 WHERE rowid IN (SELECT rowid FROM t WHERE a = 77 LIMIT 2)")
    assert assert_exact(con, "a, b, c") == 0
    con.execute("CREATE OR REPLACE TABLE t AS SELECT DISTINCT ON (a, b) a, b FROM t ORDER BY hash(a, b)")
    assert assert_exact(con) == 0
    # In order of the second column the first is unsorted.
    con.execute("CREATE OR REPLACE TABLE t AS SELECT a, b FROM t ORDER BY b, a")
    assert assert_exact(con) == 0
    assert assert_exact(con, "b, a") in (0, 1)


def test_a_grouped_use_never_proves_a_duplicated_group(connect):
    con = connect()
    con.execute("CREATE TABLE t AS SELECT i % 2 AS g, i // 4 AS a, 0 AS b FROM range(40) r(i)")
    answers = dict(con.execute("SELECT g, vesk_identity_blocks(rowid, a, b) FROM t GROUP BY g").fetchall())
    assert answers == {0: 0, 1: 0}


def colliding_items(count, bit=5):
    """`count` distinct BIGINTs that pick one bit of a block's 64-bit sieve (the top six bits of the
    value times the golden-ratio constant): a ticket of them has every line after its first compared
    with those before it."""
    import numpy as np

    values = np.arange(1, 200 * count, dtype=np.uint64)
    picked = values[(values * np.uint64(0x9E3779B97F4A7C15)) >> np.uint64(58) == np.uint64(bit)]
    assert len(picked) >= count
    return [int(v) for v in picked[:count]]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("lines", [2, 17, 64, 65])
def test_lines_that_all_pick_one_sieve_bit(connect, threads, lines):
    """Tickets of `lines` lines (64: the longest block the sieve takes; 65 goes to the sorted road)
    whose items all pick one sieve bit, over several chunks and row groups: proven while distinct,
    and refused with one line made equal to another of its ticket at its start, its end, next to
    it, at a chunk's last row and in the table's last ticket."""
    con = connect()
    con.execute(f"SET threads = {threads}")
    tickets = 260000 // lines
    items = colliding_items(lines)
    con.execute("CREATE TABLE items (line BIGINT, item BIGINT)")
    con.executemany("INSERT INTO items VALUES (?, ?)", list(enumerate(items)))
    con.execute(
        f"CREATE TABLE t AS SELECT r.i AS a, items.item AS b FROM range({tickets}) r(i), items "
        f"ORDER BY a, hash(items.line * 7 + r.i)"
    )
    assert assert_exact(con) == 1
    last = tickets * lines - 1
    places = [(0, lines - 1), (lines, lines + 1), (2048 * 5 - 1, 2048 * 5 - 2), (last, last - lines + 1),
              (lines * 1000 + lines - 1, lines * 1000)]
    for copied, into in places:
        if copied // lines != into // lines:
            continue
        con.execute("CREATE OR REPLACE TEMP TABLE saved AS SELECT b FROM t WHERE rowid = ?", [into])
        con.execute("UPDATE t SET b = (SELECT b FROM t WHERE rowid = ?) WHERE rowid = ?", [copied, into])
        assert assert_exact(con, what=(copied, into)) == 0
        con.execute("UPDATE t SET b = (SELECT b FROM saved) WHERE rowid = ?", [into])
    assert assert_exact(con) == 1
