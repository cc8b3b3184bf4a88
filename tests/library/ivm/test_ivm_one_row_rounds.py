"""A write of one row into a base table of a view kept in its table (not a closure) takes its first round
with the row read as parameters rather than as a table of one row; against a hand-written recursive CTE.

Same generation over parent links that carry a kind, the base rule reading the kind of both links (a
condition whose literal spells a column of the written row, so that only the real mentions of the row
become parameters). Random writes: one-row inserts (NULL ends and kinds, links to no node, repeats),
a few inserts of several rows, deletes; integer and text keys, the view's table keyed or not, owned by
the rules or not.
"""

import random

import pytest

from morvik_duckdb.compiler import fivm_table_views
from morvik_duckdb.compiler.fivm_table_views import TableView, fill_table_view, propagate_to_table_view
from engine_release import release_and_close
from real_engine import engine_connection

# The kind a link must not have for the base rule to take it: its text spells a column of the row.
REFUSED = "it''s t3.\"src\""
RECURSIVE = ('SELECT t0."id", t3."id" FROM "node" AS t0, "node" AS t3, "parent" AS t4, "sg" AS t5, "parent" AS t6 '
             'WHERE t4."src" = t0."id" AND t5."a" = t4."dst" AND t6."src" = t3."id" AND t6."dst" = t5."b"')
BASE = ('SELECT t0."id", t2."id" FROM "node" AS t0, "node" AS t1, "node" AS t2, "parent" AS t3, "parent" AS t4 '
        'WHERE t3."src" = t0."id" AND t3."dst" = t1."id" AND t4."src" = t2."id" AND t4."dst" = t1."id" '
        f'AND (t3."kind" IS NULL OR t3."kind" <> \'{REFUSED}\') AND (t4."kind" IS NULL OR t4."kind" <> \'{REFUSED}\')')
ORACLE = f"""
WITH RECURSIVE sg(a, b) AS (
    SELECT p.src, q.src FROM parent p JOIN parent q ON q.dst = p.dst
    WHERE p.src IN (SELECT id FROM node) AND q.src IN (SELECT id FROM node) AND p.dst IN (SELECT id FROM node)
      AND (p.kind IS NULL OR p.kind <> '{REFUSED}') AND (q.kind IS NULL OR q.kind <> '{REFUSED}')
    UNION
    SELECT p.src, q.src FROM sg JOIN parent p ON p.dst = sg.a JOIN parent q ON q.dst = sg.b
    WHERE p.src IN (SELECT id FROM node) AND q.src IN (SELECT id FROM node))
SELECT a, b FROM sg
"""
DDL = ("CREATE TABLE node (id {k}); CREATE TABLE parent (src {k}, kind VARCHAR, dst {k}); "
       "CREATE TABLE sg_rows (a {k}, b {k}{key})")
NODES = list(range(1, 14))
KINDS = ["born", None, REFUSED.replace("''", "'")]


def _rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


# (key type, keyed, owned)
CASES = [("BIGINT", False, False), ("VARCHAR", False, False), ("BIGINT", True, False), ("VARCHAR", True, True)]


@pytest.mark.parametrize("key_type, keyed, owned", CASES, ids=["-".join(map(str, case)) for case in CASES])
def test_one_row_writes_take_their_first_round_over_the_row_and_match_recursive_sql(key_type, keyed, owned,
                                                                                     monkeypatch):
    taken = []
    over_row = fivm_table_views._first_round_over_row

    def spy(*args):
        made = over_row(*args)
        taken.append(made is not None)
        return made

    monkeypatch.setattr(fivm_table_views, "_first_round_over_row", spy)
    con = engine_connection()

    def key(value):
        return None if value is None else (str(value) if key_type == "VARCHAR" else value)

    con.execute(DDL.format(k=key_type, key=", PRIMARY KEY (a, b)" if keyed else ""))
    for rule, sql in (("vesk_create_incremental_view_recursive('sg', ?, ?, 'boolean')", RECURSIVE),
                      ("vesk_add_incremental_view_rule('sg', ?)", BASE)):
        con.execute("SELECT " + rule, ([f'"a" {key_type}, "b" {key_type}'] if "?, ?" in rule else []) + [sql]).fetchall()
    con.executemany("INSERT INTO node VALUES (?)", [[key(n)] for n in NODES[:-2]])
    con.executemany("INSERT INTO parent VALUES (?, 'born', ?)", [[key(k), key(k // 2)] for k in range(2, 11)])
    tv = TableView("sg", "sg_rows", ("a", "b"), owned=owned)
    fill_table_view(con, tv)
    assert _rows(con, "SELECT * FROM sg_rows") == _rows(con, ORACLE)
    rng = random.Random(17 + len(key_type) + keyed + 2 * owned)
    ends = NODES + [None, 99]

    def link():
        return (key(rng.choice(ends)), rng.choice(KINDS), key(rng.choice(ends)))

    for step in range(20):
        held = con.execute("SELECT * FROM parent").fetchall()
        if held and rng.random() < 0.3:
            row = rng.choice(held)
            gone = con.execute("DELETE FROM parent WHERE src IS NOT DISTINCT FROM ? AND kind IS NOT DISTINCT FROM ? "
                               "AND dst IS NOT DISTINCT FROM ? RETURNING *", list(row)).fetchall()
            propagate_to_table_view(con, tv, "parent", -1, gone)
        else:
            rows = [link() for _ in range(1 if rng.random() < 0.8 else 3)]
            con.executemany("INSERT INTO parent VALUES (?, ?, ?)", [list(r) for r in rows])
            propagate_to_table_view(con, tv, "parent", 1, rows)
        view = con.execute("SELECT * FROM sg_rows").fetchall()
        assert len(view) == len(set(view)), "step " + str(step)
        assert sorted(view, key=repr) == _rows(con, ORACLE), "step " + str(step)
    # Every one-row insert read its row as parameters.
    assert taken and all(taken)
    release_and_close(con)
