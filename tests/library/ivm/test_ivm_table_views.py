"""A Boolean view kept in a table, maintained by DuckDB statements, against a recursive CTE.

The base table has no key and holds NULLs and repeated rows; the view's table is tried with and
without a primary key. After every write the table must hold what the CTE gives, each row once.
"""

import random

import pytest

from morvik_duckdb.compiler.fivm_table_views import TableView, fill_table_view, propagate_to_table_view
from real_engine import engine_connection

RECURSIVE_SQL = 'SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" = p1."dst"'
# Rules may also filter on constants: edges of kind 0 are not followed.
BASE_SQL = 'SELECT e."src", e."dst" FROM "edge" AS e WHERE e."kind" = 1'
CLOSURE = (
    "WITH RECURSIVE r(src, dst) AS (SELECT src, dst FROM edge WHERE kind = 1 UNION "
    "SELECT r.src, e.dst FROM r JOIN edge AS e ON e.src = r.dst) SELECT src, dst FROM r"
)


def _rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("keyed", [False, True], ids=["plain table", "keyed table"])
def test_writes_keep_a_table_view_equal_to_the_recursive_cte(keyed):
    con = engine_connection()
    con.execute("SET memory_limit = '1GB'")
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, kind INTEGER, note VARCHAR)")
    key = ", PRIMARY KEY (src, dst)" if keyed else ""
    con.execute("CREATE TABLE reach_rows (src BIGINT, dst BIGINT" + key + ")")
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                "'boolean')", [RECURSIVE_SQL]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()
    rng = random.Random(45)
    nodes = [1, 2, 3, 4, 5, 6, 7] if keyed else [1, 2, 3, 4, 5, 6, 7, None]
    start = [(rng.choice(nodes), rng.choice(nodes), rng.choice([1, 1, 0]), "x") for _ in range(10)]
    if keyed:
        start = [r for r in start if r[0] is not None and r[1] is not None]
    con.executemany("INSERT INTO edge VALUES (?, ?, ?, ?)", start)
    tv = TableView("reach", "reach_rows", ("src", "dst"))
    fill_table_view(con, tv)
    assert _rows(con, "SELECT * FROM reach_rows") == _rows(con, CLOSURE)
    for step in range(150):
        held = con.execute("SELECT * FROM edge").fetchall()
        if held and rng.random() < 0.45:
            row = rng.choice(held)
            # Every copy of the row goes (a plain DELETE takes all rows equal to it).
            gone = con.execute("DELETE FROM edge WHERE src IS NOT DISTINCT FROM ? AND dst IS NOT DISTINCT FROM ? "
                               "AND kind = ? RETURNING *", list(row[:3])).fetchall()
            propagate_to_table_view(con, tv, "edge", -1, gone)
        else:
            # Rows may repeat, and values may arrive as text (as the statement's text gives them).
            row = (rng.choice(nodes), rng.choice(nodes), rng.choice([1, 1, 0]), None)
            if keyed and None in row[:2]:
                continue
            con.execute("INSERT INTO edge VALUES (?, ?, ?, ?)", list(row))
            sent = [tuple(None if v is None else str(v) for v in row)] if step % 3 == 0 else [row]
            propagate_to_table_view(con, tv, "edge", 1, sent)
        view = con.execute("SELECT * FROM reach_rows").fetchall()
        assert len(view) == len(set(view)), "step " + str(step)
        assert sorted(view, key=repr) == _rows(con, CLOSURE), "step " + str(step)
    con.close()
