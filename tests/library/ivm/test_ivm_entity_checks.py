"""A view whose rules check every end against its entity table, as the library compiles them, kept in a
table under random writes, against a hand-written recursive CTE.

Same generation: sg(x, y) :- parent(x, p), parent(y, p); sg(x, y) :- parent(x, a), sg(a, b), parent(y, b),
each variable joined with the node table. The writes insert and delete parent links (NULL ends, links
to no node, repeats) and nodes (a node deleted takes the pairs through it; one inserted gives the pairs
its links then make). In a table the rules own, a write's statements leave out the node checks of the
ends a row of the view holds; a write follows its rows a round at a time, and past a few rounds by
one recursive statement.
"""

import random

import pytest

from morvik_duckdb.compiler import fivm_table_views
from morvik_duckdb.compiler.fivm_table_views import TableView, fill_table_view, propagate_to_table_view
from engine_release import release_and_close
from real_engine import engine_connection

RECURSIVE = ('SELECT t0."id", t3."id" FROM "node" AS t0, "node" AS t1, "node" AS t2, "node" AS t3, "parent" AS t4, '
             '"sg" AS t5, "parent" AS t6 WHERE t4."src" = t0."id" AND t4."dst" = t1."id" AND t5."a" = t1."id" '
             'AND t5."b" = t2."id" AND t6."src" = t3."id" AND t6."dst" = t2."id"')
BASE = ('SELECT t0."id", t2."id" FROM "node" AS t0, "node" AS t1, "node" AS t2, "parent" AS t3, "parent" AS t4 '
        'WHERE t3."src" = t0."id" AND t3."dst" = t1."id" AND t4."src" = t2."id" AND t4."dst" = t1."id"')
ORACLE = """
WITH RECURSIVE sg(a, b) AS (
    SELECT p.src, q.src FROM parent p JOIN parent q ON q.dst = p.dst
    WHERE p.src IN (SELECT id FROM node) AND q.src IN (SELECT id FROM node) AND p.dst IN (SELECT id FROM node)
    UNION
    SELECT p.src, q.src FROM sg JOIN parent p ON p.dst = sg.a JOIN parent q ON q.dst = sg.b
    WHERE p.src IN (SELECT id FROM node) AND q.src IN (SELECT id FROM node)
      AND sg.a IN (SELECT id FROM node) AND sg.b IN (SELECT id FROM node))
SELECT a, b FROM sg
"""

# A forest of small trees: node k's parent is k // 2 (k = 2 .. 15); 16 and 17 are nodes of no tree.
NODES = list(range(1, 18))


def _rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


# (key type, rounds before one recursive statement, keyed, owned).
CASES = [
    ("BIGINT", 6, False, False), ("VARCHAR", 1, False, False), ("BIGINT", 1, True, False),
    ("VARCHAR", 6, True, False), ("BIGINT", 6, True, True), ("BIGINT", 1, True, True), ("VARCHAR", 6, True, True),
]


@pytest.mark.parametrize("key_type, rounds, keyed, owned", CASES,
                         ids=["-".join(map(str, case)) for case in CASES])
def test_same_generation_with_entity_checks_follows_random_writes(key_type, rounds, keyed, owned, monkeypatch):
    monkeypatch.setattr(fivm_table_views, "_ROUNDS_HERE", rounds)
    con = engine_connection()
    con.execute("SET memory_limit = '1GB'")

    def key(value):
        return None if value is None else (str(value) if key_type == "VARCHAR" else value)

    con.execute(f"CREATE TABLE node (id {key_type})")
    con.execute(f"CREATE TABLE parent (src {key_type}, dst {key_type})")
    con.execute(f"CREATE TABLE sg_rows (a {key_type}, b {key_type}" + (", PRIMARY KEY (a, b))" if keyed else ")"))
    con.execute("SELECT vesk_create_incremental_view_recursive('sg', ?, ?, 'boolean')",
                [f'"a" {key_type}, "b" {key_type}', RECURSIVE]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('sg', ?)", [BASE]).fetchall()
    con.executemany("INSERT INTO node VALUES (?)", [[key(n)] for n in NODES[:-3]])
    con.executemany("INSERT INTO parent VALUES (?, ?)", [[key(k), key(k // 2)] for k in range(2, 16)])
    tv = TableView("sg", "sg_rows", ("a", "b"), owned=owned)
    fill_table_view(con, tv)
    assert _rows(con, "SELECT * FROM sg_rows") == _rows(con, ORACLE)
    rng = random.Random(64 + rounds)
    ends = NODES + [None, 99]
    for step in range(40):
        table = "node" if rng.random() < 0.25 else "parent"
        held = con.execute(f"SELECT * FROM {table}").fetchall()
        if held and rng.random() < 0.4:
            row = rng.choice(held)
            match = " AND ".join(f"{c} IS NOT DISTINCT FROM ?" for c in (("id",) if table == "node" else ("src", "dst")))
            gone = con.execute(f"DELETE FROM {table} WHERE {match} RETURNING *", list(row)).fetchall()
            propagate_to_table_view(con, tv, table, -1, gone)
        else:
            row = (key(rng.choice(ends)),) if table == "node" else (key(rng.choice(ends)), key(rng.choice(ends)))
            con.execute(f"INSERT INTO {table} VALUES ({', '.join('?' for _ in row)})", list(row))
            propagate_to_table_view(con, tv, table, 1, [row])
        view = con.execute("SELECT * FROM sg_rows").fetchall()
        assert len(view) == len(set(view)), "step " + str(step)
        assert sorted(view, key=repr) == _rows(con, ORACLE), "step " + str(step)
    release_and_close(con)


def test_a_table_the_rules_own_is_written_without_the_checks_its_rows_make():
    con = engine_connection()
    con.execute("CREATE TABLE node (id BIGINT)")
    con.execute("CREATE TABLE parent (src BIGINT, dst BIGINT)")
    con.execute("SELECT vesk_create_incremental_view_recursive('sg', '\"a\" BIGINT, \"b\" BIGINT', ?, 'boolean')",
                [RECURSIVE]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('sg', ?)", [BASE]).fetchall()

    def step(derived):
        return con.execute("SELECT vesk_fivm_rule_sql('sg', ['sg'], ['sg_rows'], 'sg', 'd', NULL, ?)",
                           [derived]).fetchall()[0][0]

    # The rule's a and b are ends of a row of the view: their node checks go; x and y keep theirs.
    (checked,), (lean,) = step(False), step(True)
    assert checked.count('"node" AS') == 4
    assert lean.count('"node" AS') == 2 and '"node" AS t1' not in lean and '"node" AS t2' not in lean
    assert 't5."a" IS NOT NULL' in lean and 't5."b" IS NOT NULL' in lean
    # A written link: the recursive rule (twice) reads a and b from the view, the base rule (twice) reads
    # no row of it and keeps its three checks.
    written = con.execute("SELECT vesk_fivm_rule_sql('sg', [], [], 'parent', 'd', NULL, true)").fetchall()[0][0]
    assert sorted(s.count('"node" AS') for s in written) == [2, 2, 3, 3]
    release_and_close(con)
