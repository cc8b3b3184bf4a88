"""The three identity passes (vesk_ordered_identity, vesk_identity_runs, vesk_identity_blocks)
against hand SQL over the same rows, on tables of just over one row group, each with one planted
fault: a twin of the row before or of one a few rows back, NULLs in either column (two NULLs
alike), a first column that falls, each at a chunk's or a row group's end (where one thread's rows
end and another's begin) or inside one; integer, small integer and text columns; 1 and 4 threads
under a memory limit. A pass says 1 (2 where text was compared) exactly where the property it
proves holds, and never where the grouping finds a duplicate."""

import random

import pandas as pd
import pytest

ROWS = 125_000
ROW_GROUP = 122_880
CHUNK = 2048

# The properties the passes prove, by hand in one statement: the ordered pass's, that in row id
# order each identity comes after the one before it with no NULL deciding a comparison; the runs
# and blocks passes', that the first column is never NULL and never falls in row id order, no value
# of it is on more than 4 (runs) or 4,096 (blocks) rows, and no identity is there twice (NULLs
# equal); and whether an identity is there twice.
HAND = """
WITH w AS (
    SELECT a, b, lag(a) OVER o AS la, lag(b) OVER o AS lb, row_number() OVER o AS n
    FROM t WINDOW o AS (ORDER BY rowid)),
f AS (
    SELECT count(*) FILTER (WHERE n > 1 AND (la < a OR (la = a AND lb < b)) IS NOT TRUE) AS unordered,
           count(*) FILTER (WHERE a IS NULL OR a < la) AS broken
    FROM w),
g AS (SELECT coalesce(max(c), 0) AS longest FROM (SELECT count(*) AS c FROM t GROUP BY a)),
d AS (SELECT count(*) AS twins FROM (SELECT a, b FROM t GROUP BY ALL HAVING count(*) > 1))
SELECT unordered = 0, broken = 0 AND longest <= 4 AND twins = 0, broken = 0 AND longest <= 4096 AND twins = 0,
       twins > 0
FROM f, g, d
"""

PASSES = {
    "ordered": "SELECT vesk_ordered_identity(rowid, a, b) FROM t",
    "runs": "SELECT vesk_identity_runs(rowid, a, b) FROM t",
    "blocks": "SELECT vesk_identity_blocks(rowid, a, b) FROM t",
}

# Each fault, as the statements that plant it at row id {p}.
FAULTS = {
    "twin of the row before": [
        "UPDATE t SET a = (SELECT a FROM t WHERE rowid = {p} - 1), b = (SELECT b FROM t WHERE rowid = {p} - 1) "
        "WHERE rowid = {p}"],
    "twin of a row three back": [
        "UPDATE t SET a = (SELECT a FROM t WHERE rowid = {p} - 3), b = (SELECT b FROM t WHERE rowid = {p} - 3) "
        "WHERE rowid = {p}"],
    "NULL second column": ["UPDATE t SET b = NULL WHERE rowid = {p}"],
    "two NULLs alike": [
        "UPDATE t SET b = NULL WHERE rowid IN ({p} - 1, {p})",
        "UPDATE t SET a = (SELECT a FROM t WHERE rowid = {p} - 1) WHERE rowid = {p}"],
    "NULL first column": ["UPDATE t SET a = NULL WHERE rowid = {p}"],
    "a fall": ["UPDATE t SET a = (SELECT min(a) FROM t) WHERE rowid = {p}"],
}

# Where a fault goes: a chunk's first and last rows, a row group's, the table's last, and inside.
PLACES = [CHUNK - 1, CHUNK, ROW_GROUP - 1, ROW_GROUP, ROWS - 1, 60_001]


def identities(seed, in_order):
    """Blocks of one first column each, growing block by block, the second column distinct within
    a block: where `in_order`, blocks of 1 to 4 rows and the second column increasing (what all
    three passes prove), else blocks of 1 to 40 rows (now and then 65 to 70) in no order."""
    rng = random.Random(seed)
    a, b = [], []
    block = 0
    while len(a) < ROWS:
        if in_order:
            length = rng.randint(1, 4)
        else:
            length = rng.randint(65, 70) if rng.random() < 0.02 else rng.randint(1, 40)
        length = min(length, ROWS - len(a))
        values = rng.sample(range(3 * length + 5), length)
        if in_order:
            values.sort()
        a += [block] * length
        b += values
        block += rng.randint(1, 3)
    return a, b


def cast(column, sql_type):
    """`column` of whole numbers as `sql_type`; as text, zero-padded so that byte order is number
    order."""
    if sql_type == "VARCHAR":
        return f"lpad({column}::VARCHAR, 8, '0')"
    return f"{column}::{sql_type}"


@pytest.mark.parametrize("threads, types", [
    (1, ("BIGINT", "BIGINT")), (4, ("BIGINT", "BIGINT")), (4, ("INTEGER", "VARCHAR")), (1, ("VARCHAR", "SMALLINT")),
])
@pytest.mark.parametrize("in_order", [True, False], ids=["in identity order", "in blocks"])
def test_each_pass_agrees_with_hand_sql(connect, threads, types, in_order):
    con = connect()
    con.execute(f"SET threads = {threads}")
    con.execute("SET memory_limit = '300MB'")
    seed = repr((threads, types, in_order))
    a, b = identities(seed, in_order)
    frame = pd.DataFrame({"a": a, "b": b})
    con.register("frame", frame)
    con.execute(f"CREATE TABLE base AS SELECT {cast('a', types[0])} AS a, {cast('b', types[1])} AS b FROM frame")
    con.unregister("frame")
    rng = random.Random(seed)
    # The table as made, then a sample of the faults at the places (each place once per table).
    cases = [(None, None)] + [(fault, place) for place in PLACES for fault in [rng.choice(sorted(FAULTS))]]
    for fault, place in cases:
        con.execute("CREATE OR REPLACE TABLE t AS SELECT * FROM base")
        for statement in FAULTS.get(fault, []):
            con.execute(statement.format(p=place))
        *holds, duplicated = con.execute(HAND).fetchone()
        for (name, proof), expected in zip(PASSES.items(), holds):
            what = (name, fault, place)
            answer = con.execute(proof).fetchone()[0]
            assert answer in (0, 1, 2), what
            assert (answer > 0) is expected, what
            assert not (answer and duplicated), what
            if answer:
                assert (answer == 2) is ("VARCHAR" in types), what
