"""A statement that notes its mark gives the rows of the statement alone, in its order, and notes the
mark it ran at, whichever form it takes: the mark's LIMIT at the query's own end, or over it.

The oracle is the statement run as it is on the same connection. The tables hold NULLs and repeated
rows and are large enough for DuckDB to read them in several chunks on several threads.
"""

import ctypes

import pytest

from morvik_duckdb.sql.execution import NOTED_MARK_LIMIT, noting_mark
from real_engine import engine_connection


@pytest.fixture(scope="module")
def con():
    con = engine_connection()
    con.execute("SET threads = 4")
    # Every tenth v is NULL, every value of v repeats about 7 times, and g repeats in blocks.
    con.execute(
        "CREATE TABLE t AS SELECT i, CASE WHEN i % 10 = 0 THEN NULL ELSE (i * 7919) % 30000 END AS v,"
        " i % 13 AS g FROM range(200000) r(i)"
    )
    con.execute("INSERT INTO t SELECT * FROM t WHERE i % 5 = 0")
    yield con
    con.execute("SELECT vesk_release()").fetchall()
    con.close()


# name -> (statement, whether its order is part of its answer, whether the LIMIT goes at its end)
STATEMENTS = {
    "filter": ("SELECT i, v FROM t WHERE i = 7", False, True),
    "no row": ("SELECT i, v FROM t WHERE i < 0", False, True),
    "ordered with NULLs and ties": ("SELECT i, v FROM t ORDER BY v DESC NULLS FIRST, i", True, True),
    "ordered by a repeated value only": ("SELECT v, g FROM t WHERE g = 3 ORDER BY v NULLS LAST", True, True),
    "scan order": ("SELECT i, v FROM t", True, True),
    "grouped": ("SELECT g, count(*) AS n, sum(v) AS s FROM t GROUP BY g HAVING count(v) > 1 ORDER BY g", True, True),
    "distinct": ("SELECT DISTINCT v FROM t ORDER BY v", True, True),
    "ranked": ("SELECT i, rank() OVER (ORDER BY v DESC) AS r FROM t ORDER BY r, i", True, True),
    "set operation": (
        "SELECT i, v FROM t WHERE g = 1 UNION ALL SELECT i, v FROM t WHERE g = 2 ORDER BY v, i", True, True,
    ),
    "union without order": ("SELECT v FROM t WHERE g = 1 UNION SELECT v FROM t WHERE g = 2", False, True),
    "with": ("WITH w AS (SELECT g, max(v) AS m FROM t GROUP BY g) SELECT * FROM w ORDER BY m DESC, g", True, True),
    "top-K": ("SELECT i, v FROM t ORDER BY v DESC NULLS LAST, i LIMIT 100", True, False),
    "offset": ("SELECT i, v FROM t ORDER BY i OFFSET 199990", True, False),
    "a name holding the word": ('SELECT i AS "limit" FROM t WHERE g = 5 ORDER BY i', True, False),
    "a literal holding the word": ("SELECT i, 'no offset' AS note FROM t WHERE i < 3 ORDER BY i", True, False),
    "ending in a comment": ("SELECT i FROM t WHERE i < 3 ORDER BY i -- first ones", True, False),
    "parenthesized": ("(SELECT i FROM t WHERE i < 3 ORDER BY i)", True, False),
    "from first": ("FROM t SELECT i WHERE i < 3 ORDER BY i", True, False),
}


def _slot(con):
    address = con.execute("SELECT vesk_statement_mark_address()").fetchall()[0][0]
    return (ctypes.c_int64 * 4).from_address(address)


@pytest.mark.parametrize("name", list(STATEMENTS))
def test_the_noted_statement_answers_as_the_statement_and_notes_its_mark(con, name):
    sql, ordered, at_end = STATEMENTS[name]
    slot = _slot(con)
    expected = con.execute(sql).fetchall()
    noted = noting_mark(sql, at_end=True)
    assert noted.startswith("SELECT * FROM (\n") != at_end, noted
    assert noting_mark(sql) == "SELECT * FROM (\n" + sql + "\n) LIMIT " + NOTED_MARK_LIMIT
    for text in (noted, noting_mark(sql)):
        before = tuple(slot)
        statement = con.execute("SELECT current_query_id()").fetchall()[0][0] + 1
        rows = con.execute(text).fetchall()
        assert rows == expected if ordered else sorted(rows, key=repr) == sorted(expected, key=repr), name
        if expected:
            # The statement's own number, and nothing else ran between the two.
            assert slot[1] == statement, name
        else:
            # A statement without rows may note nothing; a mark it does note is its own.
            assert tuple(slot) == before or slot[1] == statement, name
