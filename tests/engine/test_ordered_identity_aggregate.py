"""vesk_ordered_identity(rowid, keys..): 1 (2 where it compared text by its bytes) only when the
rows' identities are pairwise distinct (hand SQL's grouping finds no duplicate), whatever the
column types, NULLs, storage (compressed segments, deletes, updates in place) and number of
threads; 0 where it cannot tell."""

import random

import pytest

DUPLICATES = "SELECT count(*) FROM (SELECT {keys} FROM t GROUP BY ALL HAVING count(*) > 1)"
PROOF = "SELECT vesk_ordered_identity(rowid, {keys}) FROM t"


def proof(con, keys, table="t"):
    """Whether the proof holds (1 or 2), checking that it says 2 exactly where text was compared."""
    answer = con.execute(PROOF.format(keys=keys).replace("FROM t", "FROM " + table)).fetchone()[0]
    assert answer in (0, 1, 2)
    if answer:
        texts = con.execute(
            "SELECT count(*) FROM duckdb_columns() WHERE table_name = ? AND data_type = 'VARCHAR' "
            "AND list_contains(?, column_name)",
            [table, [k.strip() for k in keys.split(",")]],
        ).fetchone()[0]
        assert answer == (2 if texts else 1)
    return answer > 0


def proof_and_oracle(con, keys):
    duplicated = con.execute(DUPLICATES.format(keys=keys)).fetchone()[0] > 0
    return proof(con, keys), duplicated


# (column type, values in increasing order as SQL literals, whether a proof is expected)
TYPED = {
    "tinyint": ("TINYINT", ["-128", "-1", "0", "127"], True),
    "utinyint": ("UTINYINT", ["0", "1", "255"], True),
    "ubigint": ("UBIGINT", ["1", "9223372036854775808", "18446744073709551615"], True),
    "boolean": ("BOOLEAN", ["false", "true"], True),
    "date": ("DATE", ["DATE '1992-01-01'", "DATE '1998-12-01'"], True),
    "timestamp": ("TIMESTAMP", ["TIMESTAMP '2020-01-01 00:00:00'", "TIMESTAMP '2020-01-01 00:00:01'"], True),
    "time": ("TIME", ["TIME '00:00:00'", "TIME '23:59:59'"], True),
    "double": ("DOUBLE", ["-1.5", "0.0", "'inf'", "'nan'"], True),
    "float zero of either sign": ("FLOAT", ["-0.0", "0.0"], False),
    "double NaN twice": ("DOUBLE", ["'nan'", "'nan'"], False),
    "varchar bytes": ("VARCHAR", ["'A'", "'B'", "'a'", "'ab'", "'b'", "'é'"], True),
    "blob": ("BLOB", ["'\\x00'::BLOB", "'\\x00\\x01'::BLOB", "'\\xFF'::BLOB"], True),
    # Types it does not compare prove nothing.
    "hugeint": ("HUGEINT", ["1", "2"], False),
    "decimal": ("DECIMAL(10, 2)", ["1.5", "2.5"], False),
    "uuid": ("UUID", ["'00000000-0000-0000-0000-000000000001'", "'00000000-0000-0000-0000-000000000002'"], False),
}


@pytest.mark.parametrize("case", sorted(TYPED))
def test_each_type_is_proven_only_when_it_is_compared_and_distinct(connect, case):
    sql_type, values, expected = TYPED[case]
    con = connect()
    con.execute(f"CREATE TABLE t (k {sql_type})")
    for value in values:
        con.execute(f"INSERT INTO t VALUES ({value})")
    proven, duplicated = proof_and_oracle(con, "k")
    assert proven is expected
    assert not (proven and duplicated)


@pytest.mark.parametrize("rows, expected", [
    ([], True),
    ([(None,)], True),
    ([(None,), (None,)], False),
    ([(1,), (None,)], False),
    ([(1,), (2,), (2,)], False),
])
def test_nulls_and_small_tables(connect, rows, expected):
    con = connect()
    con.execute("CREATE TABLE t (k INTEGER)")
    for row in rows:
        con.execute("INSERT INTO t VALUES (?)", row)
    assert proof(con, "k") is expected


def test_compressed_segments_and_a_shadowing_rowid_column(connect, tmp_path):
    con = connect(tmp_path / "c.duckdb")
    con.execute(
        "CREATE TABLE t AS SELECT 1 AS one, i AS n, CASE WHEN i < 150000 THEN 'a' ELSE 'b' END AS run, "
        "(i // 2)::VARCHAR AS half FROM range(300000) r(i)"
    )
    con.execute("CHECKPOINT")
    for keys, expected in [("one", False), ("n", True), ("one, n", True), ("run", False), ("run, n", True),
                           ("half", False), ("n, half", True)]:
        proven, duplicated = proof_and_oracle(con, keys)
        assert (proven, duplicated) == (expected, not expected), keys
    # A column named rowid stands in for the row ids: the proof still holds for any order it gives.
    con.execute("CREATE TABLE s AS SELECT 10 - i AS rowid, i AS k FROM range(10) r(i)")
    assert proof(con, "k", "s") is False
    con.execute("CREATE OR REPLACE TABLE s AS SELECT i AS rowid, i AS k FROM range(10) r(i)")
    assert proof(con, "k", "s") is True


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("seed", range(3))
def test_random_writes_agree_with_hand_grouping(connect, threads, seed):
    """Appends, updates in place and deletes on a sorted composite text identity, each followed
    by the check; parallel scans cut the table at several places (row groups of 122,880 rows).
    A table found out of order is put back in order, distinct, before the next write."""
    rng = random.Random(seed)
    con = connect()
    con.execute(f"SET threads = {threads}")
    con.execute(
        "CREATE TABLE t AS SELECT i // 4 AS a, 'k' || lpad((i % 4)::VARCHAR, 2, '0') AS b, i AS note "
        "FROM range(250000) r(i)"
    )
    for step in range(8):
        n = rng.randrange(250000 // 4)
        write = rng.choice([
            f"INSERT INTO t VALUES ({n}, 'k00', -1)",
            f"INSERT INTO t VALUES ({-1 - step}, 'k00', -1)",
            "INSERT INTO t SELECT max(a) + 1, 'k00', -1 FROM t",
            f"UPDATE t SET b = 'k01' WHERE a = {n} AND b = 'k02'",
            f"UPDATE t SET b = NULL WHERE a = {n} AND b = 'k03'",
            f"UPDATE t SET note = note + 1 WHERE a = {n}",
            f"DELETE FROM t WHERE a = {n} AND b = 'k01'",
            f"DELETE FROM t WHERE a BETWEEN {n} AND {n + 5000}",
        ])
        con.execute(write)
        proven, duplicated = proof_and_oracle(con, "a, b")
        assert not (proven and duplicated), write
        # Nothing that keeps the rows in order is refused: the order is exactly what it checks.
        in_order = con.execute(
            "SELECT bool_and(COALESCE(a > pa OR (a = pa AND b > pb), false)) FROM (SELECT a, b, "
            "lag(a) OVER (ORDER BY rowid) pa, lag(b) OVER (ORDER BY rowid) pb, row_number() OVER (ORDER BY rowid) i "
            "FROM t) WHERE i > 1"
        ).fetchone()[0]
        assert proven is bool(in_order), write
        if not proven:
            # Back to distinct rows in identity order (NULL second keys first in their run).
            con.execute("CREATE OR REPLACE TABLE t AS SELECT DISTINCT ON (a, b) * FROM t ORDER BY a, b NULLS FIRST")
    assert con.execute("SELECT vesk_ordered_identity(rowid, a, b) FROM t WHERE false").fetchone()[0] == 1
