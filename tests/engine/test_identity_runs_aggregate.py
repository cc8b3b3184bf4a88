"""vesk_identity_runs(rowid, k1, k2..): 1 (2 where it compared text by its bytes) exactly when, in
row id order, the first column is never NULL, never falls, grows over every four rows, and no
identity equals one of the three before it (NULLs equal), which hand SQL's window over the row ids
decides; then hand SQL's grouping finds no duplicate. 3 for a column type it does not compare; 0
otherwise. Whatever the NULLs, ties, deletes, updates in place and number of threads."""

import random

import pytest

DUPLICATES = "SELECT count(*) FROM (SELECT a, b FROM t GROUP BY ALL HAVING count(*) > 1)"
PROOF = "SELECT vesk_identity_runs(rowid, a, b) FROM t"

# Every row against the four before it in row id order, written out by hand.
BREAKS = """
SELECT count(*) FROM (
    SELECT a, b,
        lag(a, 1) OVER w AS a1, lag(b, 1) OVER w AS b1, lag(true, 1) OVER w AS has1,
        lag(a, 2) OVER w AS a2, lag(b, 2) OVER w AS b2, lag(true, 2) OVER w AS has2,
        lag(a, 3) OVER w AS a3, lag(b, 3) OVER w AS b3, lag(true, 3) OVER w AS has3,
        lag(a, 4) OVER w AS a4, lag(true, 4) OVER w AS has4
    FROM t WINDOW w AS (ORDER BY rowid)
) WHERE a IS NULL
    OR (has1 AND (a1 IS NULL OR a < a1))
    OR (has4 AND (a4 IS NULL OR a <= a4))
    OR (has1 AND a IS NOT DISTINCT FROM a1 AND b IS NOT DISTINCT FROM b1)
    OR (has2 AND a IS NOT DISTINCT FROM a2 AND b IS NOT DISTINCT FROM b2)
    OR (has3 AND a IS NOT DISTINCT FROM a3 AND b IS NOT DISTINCT FROM b3)
"""


def answer_and_oracles(con):
    """(the aggregate's answer, whether hand SQL finds no break, whether grouping finds a duplicate)."""
    answer = con.execute(PROOF).fetchone()[0]
    unbroken = con.execute(BREAKS).fetchone()[0] == 0
    duplicated = con.execute(DUPLICATES).fetchone()[0] > 0
    return answer, unbroken, duplicated


def assert_exact(con, what=""):
    answer, unbroken, duplicated = answer_and_oracles(con)
    assert answer in (0, 1, 2), what
    assert (answer > 0) is unbroken, what
    assert not (answer and duplicated), what
    return answer


@pytest.mark.parametrize("rows, expected", [
    ([], 1),
    ([(1, 1)], 1),
    ([(1, None)], 1),
    ([(None, 1)], 0),
    ([(1, None), (1, None)], 0),
    ([(1, None), (1, 2), (1, None)], 0),
    ([(1, 4), (1, 3), (1, 2), (1, 1)], 1),
    ([(1, 4), (1, 3), (1, 2), (1, 1), (1, 0)], 0),
    ([(1, 1), (1, 2), (1, 3), (1, 1)], 0),
    ([(2, 1), (1, 2)], 0),
    ([(1, 1), (2, 1), (2, 2), (3, 1), (3, 3), (3, 2)], 1),
])
def test_small_tables(connect, rows, expected):
    con = connect()
    con.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    for row in rows:
        con.execute("INSERT INTO t VALUES (?, ?)", row)
    assert assert_exact(con, rows) == expected


@pytest.mark.parametrize("sql_type, values, expected", [
    ("VARCHAR", ["'x'", "NULL", "'X'"], 2),
    ("DOUBLE", ["0.0", "-0.0"], 0),
    ("DOUBLE", ["'nan'", "1.5"], 1),
    ("DECIMAL(10, 2)", ["1.5", "2.5"], 3),
    ("HUGEINT", ["1", "2"], 3),
])
def test_column_types(connect, sql_type, values, expected):
    con = connect()
    con.execute(f"CREATE TABLE t (a INTEGER, b {sql_type})")
    for value in values:
        con.execute(f"INSERT INTO t VALUES (7, {value})")
    answer = con.execute(PROOF).fetchone()[0]
    assert answer == expected
    if answer != 3:
        assert_exact(con)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("seed", range(2))
def test_random_writes_agree_with_hand_sql(connect, threads, seed):
    """Parts with one to four suppliers each, listed in any order, across several row groups
    (122,880 rows each, so parallel scans cut the table at several places); then appends,
    updates in place and deletes, each followed by the check. A table found broken is put back
    in runs before the next write."""
    rng = random.Random(seed)
    con = connect()
    con.execute(f"SET threads = {threads}")
    con.execute(
        f"CREATE TABLE t AS SELECT i // 4 AS a, ((i * 7 + {seed}) % 4) * 10 + (i % 4) AS b, "
        "(i % 4 = 3 AND i % 3 = 0) AS thin FROM range(250000) r(i)"
    )
    # Some parts with fewer suppliers (runs shorter than four, crossing chunk ends somewhere).
    con.execute("DELETE FROM t WHERE thin")
    assert assert_exact(con) > 0
    answers = []
    for step in range(8):
        n = rng.randrange(250000 // 4)
        write = rng.choice([
            f"INSERT INTO t VALUES ({n}, 1, false)",
            "INSERT INTO t SELECT max(a) + 1, 5, false FROM t",
            "INSERT INTO t SELECT max(a), 99, false FROM t",
            "INSERT INTO t SELECT a, b, false FROM t WHERE a = (SELECT max(a) FROM t) LIMIT 1",
            f"UPDATE t SET b = NULL WHERE a = {n}",
            f"UPDATE t SET b = NULL WHERE a = {n} AND b % 10 = 1",
            f"UPDATE t SET b = b + 1 WHERE a = {n} AND b % 10 = 2",
            f"UPDATE t SET a = NULL WHERE a = {n} AND b % 10 = 0",
            f"UPDATE t SET a = a - 1 WHERE a = {n} AND b % 10 = 0",
            f"DELETE FROM t WHERE a = {n} AND b % 10 = 1",
            f"DELETE FROM t WHERE a BETWEEN {n} AND {n + 5000}",
        ])
        con.execute(write)
        answers.append(assert_exact(con, write))
        if answers[-1] == 0:
            con.execute(
                "CREATE OR REPLACE TABLE t AS SELECT DISTINCT ON (a, b) * FROM t WHERE a IS NOT NULL "
                "ORDER BY a, b NULLS FIRST"
            )
            # Runs longer than four are cut back to four.
            con.execute(
                "CREATE OR REPLACE TABLE t AS SELECT a, b, thin FROM (SELECT *, row_number() OVER "
                "(PARTITION BY a ORDER BY b NULLS FIRST) AS place FROM t) WHERE place <= 4 ORDER BY a, b NULLS FIRST"
            )
            assert assert_exact(con) > 0
    # Both answers came up: the writes broke the runs and kept them.
    assert 0 in answers and 1 in answers


def test_a_grouped_use_never_proves_a_duplicated_group(connect):
    con = connect()
    con.execute("CREATE TABLE t AS SELECT i % 2 AS g, i // 4 AS a, 0 AS b FROM range(40) r(i)")
    answers = dict(con.execute("SELECT g, vesk_identity_runs(rowid, a, b) FROM t GROUP BY g").fetchall())
    duplicated = dict(con.execute(
        "SELECT g, count(*) > count(DISTINCT (a, b)) FROM t GROUP BY g"
    ).fetchall())
    assert duplicated == {0: True, 1: True}
    assert answers == {0: 0, 1: 0}
