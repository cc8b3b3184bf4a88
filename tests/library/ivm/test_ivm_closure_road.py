"""A view that is the transitive closure of its base rule, kept in a keyed table or in one its rules own
(stored without the key), against a recursive CTE.

Such a view is maintained from its own rows (no round of rules for a few written rows). Each
spelling of the recursion is written here as the compiled rules write it (the node table joined
on every end, or the edge table alone); the edge table has no key, holds repeated rows and rows of
a kind the rules do not follow. Random writes mix single and multi-row inserts and deletes, edges
on cycles, self-loops, nodes coming and going, and rolled-back transactions; after each the view's
table must hold what the CTE gives, each row once.
"""

import random

import pytest

from morvik_duckdb.compiler import fivm_closure_road, fivm_table_views
from morvik_duckdb.compiler.fivm_table_views import TableView, fill_table_view, propagate_to_table_view
from engine_release import release_and_close
from real_engine import engine_connection

NODE_EDGE = ('SELECT a."id", b."id" FROM "node" AS a, "node" AS b, "edge" AS e '
             'WHERE e."src" = a."id" AND e."dst" = b."id" AND e."kind" = 1')
SHAPES = {
    "right-linear": (
        'SELECT e."src", e."dst" FROM "edge" AS e WHERE e."kind" = 1',
        'SELECT p."src", e."dst" FROM "reach" AS p JOIN "edge" AS e ON e."src" = p."dst" WHERE e."kind" = 1',
        False),
    "left-linear": (
        'SELECT e."src", e."dst" FROM "edge" AS e WHERE e."kind" = 1',
        'SELECT e."src", p."dst" FROM "edge" AS e JOIN "reach" AS p ON p."src" = e."dst" WHERE e."kind" = 1',
        False),
    "doubly recursive": (
        'SELECT e."src", e."dst" FROM "edge" AS e WHERE e."kind" = 1',
        'SELECT p."src", q."dst" FROM "reach" AS p JOIN "reach" AS q ON q."src" = p."dst"',
        False),
    "node tables": (
        NODE_EDGE,
        'SELECT a."id", c."id" FROM "node" AS a, "node" AS b, "node" AS c, "reach" AS p, "edge" AS e '
        'WHERE p."src" = a."id" AND p."dst" = b."id" AND e."src" = b."id" AND e."dst" = c."id" AND e."kind" = 1',
        True),
}
NODES = list(range(1, 9))


def _closure(with_nodes):
    edges = "SELECT src, dst FROM edge WHERE kind = 1"
    if with_nodes:
        edges += " AND src IN (SELECT id FROM node) AND dst IN (SELECT id FROM node)"
    return ("WITH RECURSIVE e AS (" + edges + "), r(src, dst) AS (SELECT src, dst FROM e UNION "
            "SELECT r.src, e.dst FROM r JOIN e ON e.src = r.dst) SELECT src, dst FROM r")


def _held(con):
    return sorted(con.execute("SELECT src, dst FROM reach_rows").fetchall(), key=repr)


class _Writes:
    """Writes to `edge` and `node`, each carried into the view as the proxy does (RETURNING rows and the
    write's transaction number; without it when `numbered` is false)."""

    def __init__(self, con, tv, numbered=True):
        self.con, self.tv, self.numbered = con, tv, numbered

    def run(self, sql, params, table, op):
        if not self.numbered:
            rows = self.con.execute(sql + " RETURNING *", params).fetchall()
            propagate_to_table_view(self.con, self.tv, table, op, rows)
            return
        rows = self.con.execute(sql + " RETURNING *, txid_current()", params).fetchall()
        transaction = rows[0][-1] if rows else None
        propagate_to_table_view(self.con, self.tv, table, op, [row[:-1] for row in rows], transaction)


def _random_write(w, rng, with_nodes, nulls=False):
    con = w.con
    roll = rng.random()
    if with_nodes and roll < 0.12:
        node = rng.choice(NODES)
        if con.execute("SELECT count(*) FROM node WHERE id = ?", [node]).fetchone()[0]:
            w.run("DELETE FROM node WHERE id = ?", [node], "node", -1)
        else:
            w.run("INSERT INTO node VALUES (?)", [node], "node", 1)
        return
    held = con.execute("SELECT DISTINCT src, dst, kind FROM edge").fetchall()
    if held and roll < 0.5:
        if rng.random() < 0.2 and len(held) > 2:
            # Several edges in one statement.
            pairs = rng.sample(held, 3)
            where = " OR ".join("(src IS NOT DISTINCT FROM ? AND dst IS NOT DISTINCT FROM ? AND kind = ?)"
                                for _ in pairs)
            w.run("DELETE FROM edge WHERE " + where, [v for p in pairs for v in p], "edge", -1)
        else:
            w.run("DELETE FROM edge WHERE src IS NOT DISTINCT FROM ? AND dst IS NOT DISTINCT FROM ? AND kind = ?",
                  list(rng.choice(held)), "edge", -1)
        return
    count = 3 if rng.random() < 0.2 else 1
    # Self-loops, repeated rows and edges the rules do not follow (kind 0) come as they fall; where the
    # node tables are joined, or the table has no key, so do NULL ends (which join no node).
    ends = NODES + [None] if with_nodes or nulls else NODES
    rows = [(rng.choice(ends), rng.choice(ends), rng.choice([1, 1, 1, 0])) for _ in range(count)]
    w.run("INSERT INTO edge VALUES " + ", ".join("(?, ?, ?, 'x')" for _ in rows), [v for r in rows for v in r],
          "edge", 1)


def _write_at_random(w, rng, steps, with_nodes, nulls, check):
    """`steps` random writes, a tenth of them rolled back (the view's table must then be as before), each
    followed by `check(step)`."""
    for step in range(steps):
        rollback = rng.random() < 0.1
        if rollback:
            before = _held(w.con)
            w.con.execute("BEGIN")
        _random_write(w, rng, with_nodes, nulls=nulls)
        if rollback:
            w.con.execute("ROLLBACK")
            assert _held(w.con) == before, "step " + str(step)
        check(step)


@pytest.fixture(params=["worked out here", "worked out by DuckDB"])
def deletes(request, monkeypatch):
    """Deletes take either way: from the rows fetched, or in one recursive statement."""
    if request.param == "worked out by DuckDB":
        monkeypatch.setattr(fivm_closure_road, "_PAIRS_HERE", 0)
    return request.param


# (numbered, owned, whole): the write numbered or not , and a table the rules own, filled
# without its key, two sources a statement, ordered or not by turns, or every source by one statement.
WRITES_AND_TABLES = [(True, False, False), (False, False, False), (True, True, False), (False, True, True)]


@pytest.mark.parametrize("numbered, owned, whole", WRITES_AND_TABLES,
                         ids=["write numbered", "write not numbered", "table the rules own",
                              "table the rules own, filled whole"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_closure_view_follows_random_writes(shape, deletes, numbered, owned, whole, monkeypatch):
    monkeypatch.setattr(fivm_table_views, "_FILL_SOURCES", 2)
    monkeypatch.setattr(fivm_table_views, "_FILL_WHOLE_EDGES", 10 ** 9 if whole else 0)
    monkeypatch.setattr(fivm_table_views, "_CLUSTER_ROWS", 3)
    base, recursive, with_nodes = SHAPES[shape]
    con = engine_connection()
    try:
        con.execute("SET memory_limit = '1GB'")
        con.execute("CREATE TABLE node (id BIGINT)")
        con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, kind INTEGER, note VARCHAR)")
        con.execute("CREATE TABLE reach_rows (src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))")
        con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                    "'boolean')", [recursive]).fetchall()
        con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [base]).fetchall()
        con.executemany("INSERT INTO node VALUES (?)", [[n] for n in NODES[:-2]])
        # A cycle with a chord, a self-loop, a repeated edge, an edge the rules do not follow.
        con.executemany("INSERT INTO edge VALUES (?, ?, ?, 'x')",
                        [(1, 2, 1), (2, 3, 1), (3, 1, 1), (1, 3, 1), (4, 4, 1), (4, 5, 1), (4, 5, 1), (5, 6, 0)])
        tv = TableView("reach", "reach_rows", ("src", "dst"), owned=owned)
        assert tv.closure(con)
        fill_table_view(con, tv)
        assert _held(con) == sorted(con.execute(_closure(with_nodes)).fetchall(), key=repr)
        keys = con.execute("SELECT count(*) FROM duckdb_constraints() WHERE table_name = 'reach_rows'").fetchone()[0]
        assert (keys == 0) == owned and tv.closure(con)
        def check(step):
            assert _held(con) == sorted(con.execute(_closure(with_nodes)).fetchall(), key=repr), "step " + str(step)

        _write_at_random(_Writes(con, tv, numbered), random.Random(hash(shape) % 1000), 160, with_nodes, owned, check)
    finally:
        release_and_close(con)


@pytest.mark.parametrize("writes, expected", [
    # Deleting an edge of a cycle opens it into a chain.
    ([("-", (3, 1))], {(1, 2), (1, 3), (2, 3)}),
    # A second way round keeps every pair: nothing goes.
    ([("+", (1, 4)), ("+", (4, 2)), ("-", (1, 2))], {(a, b) for a in (1, 2, 3, 4) for b in (1, 2, 3, 4)}),
    # A chord kept, the cycle cut behind it: 2 reaches nothing any more.
    ([("+", (1, 3)), ("-", (2, 3))], {(1, 1), (1, 2), (1, 3), (3, 1), (3, 2), (3, 3)}),
    # A repeated edge deleted once stays (the other copy still derives it).
    ([("+", (3, 1)), ("-1", (3, 1))], {(a, b) for a in (1, 2, 3) for b in (1, 2, 3)}),
    # A self-loop gives its node alone; deleting it leaves the cycle as it was.
    ([("+", (4, 4)), ("-", (4, 4))], {(a, b) for a in (1, 2, 3) for b in (1, 2, 3)}),
    ([("+", (4, 4))], {(a, b) for a in (1, 2, 3) for b in (1, 2, 3)} | {(4, 4)}),
    # An edge into the cycle and out of it.
    ([("+", (4, 1)), ("+", (3, 5))], {(a, b) for a in (1, 2, 3, 4) for b in (1, 2, 3, 5)}),
    # The view holds most pairs an edge gives but not the edge itself (4 reaches 3 only through it):
    # in a transaction of its own and in the caller's, committed (a failed statement there would abort
    # it, and the COMMIT would take back the write).
    ([("+", (1, 4)), ("+", (4, 3))], {(a, b) for a in (1, 2, 3, 4) for b in (1, 2, 3, 4)}),
    ([("+", (1, 4)), ("begin", ()), ("+", (4, 3)), ("commit", ())], {(a, b) for a in (1, 2, 3, 4) for b in (1, 2, 3, 4)}),
])
def test_closure_view_cases(writes, expected, deletes):
    con = engine_connection()
    try:
        con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, kind INTEGER, note VARCHAR)")
        con.execute("CREATE TABLE reach_rows (src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))")
        base, recursive, _nodes = SHAPES["right-linear"]
        con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                    "'boolean')", [recursive]).fetchall()
        con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [base]).fetchall()
        con.executemany("INSERT INTO edge VALUES (?, ?, 1, 'x')", [(1, 2), (2, 3), (3, 1)])
        tv = TableView("reach", "reach_rows", ("src", "dst"))
        fill_table_view(con, tv)
        w = _Writes(con, tv)
        for op, ends in writes:
            if op in ("begin", "commit"):
                con.execute(op.upper())
                continue
            a, b = ends
            if op == "+":
                w.run("INSERT INTO edge VALUES (?, ?, 1, 'x')", [a, b], "edge", 1)
            elif op == "-":
                w.run("DELETE FROM edge WHERE src = ? AND dst = ?", [a, b], "edge", -1)
            else:
                # One copy of a repeated edge.
                w.run("DELETE FROM edge WHERE rowid = (SELECT min(rowid) FROM edge WHERE src = ? AND dst = ?)",
                      [a, b], "edge", -1)
        assert set(_held(con)) == expected
        assert _held(con) == sorted(con.execute(_closure(False)).fetchall())
    finally:
        release_and_close(con)


def _fixpoint(edges):
    """The least fixpoint of reach(x, z) :- reach(x, y), reach(y, z) over `edges`, NULL joining nothing."""
    pairs = set(edges)
    while True:
        more = {(a, d) for a, b in pairs for c, d in pairs if b is not None and b == c} - pairs
        if not more:
            return pairs
        pairs |= more


@pytest.mark.parametrize("owned", [True, False], ids=["table the rules own", "table without a key"])
@pytest.mark.parametrize("rows_a_write", ["few rows", "many rows"])
def test_a_view_reading_itself_twice_follows_writes_with_null_ends(owned, rows_a_write, monkeypatch):
    """Once its table holds a NULL end (or a write is too large for the closure road), a view whose rule
    joins the view with itself is carried by following the base rule's edges; it must still be the
    fixpoint of that rule, with NULL ends, repeated edges, multi-row writes and rollbacks."""
    if rows_a_write == "many rows":
        monkeypatch.setattr(fivm_table_views, "_CLOSURE_ROWS", 0)
    base, recursive, _nodes = SHAPES["doubly recursive"]
    con = engine_connection()
    try:
        con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, kind INTEGER, note VARCHAR)")
        con.execute("CREATE TABLE reach_rows (src BIGINT, dst BIGINT)")
        con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                    "'boolean')", [recursive]).fetchall()
        con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [base]).fetchall()
        con.executemany("INSERT INTO edge VALUES (?, ?, 1, 'x')",
                        [(1, 2), (2, 3), (3, 1), (None, 1), (3, None), (None, None), (4, 4), (4, 5), (4, 5)])
        tv = TableView("reach", "reach_rows", ("src", "dst"), owned=owned)
        fill_table_view(con, tv)

        def check(step):
            held = _held(con)
            edges = con.execute("SELECT src, dst FROM edge WHERE kind = 1").fetchall()
            assert held == sorted(_fixpoint(edges), key=repr), "step " + str(step)
            assert held == sorted(con.execute(_closure(False)).fetchall(), key=repr), "step " + str(step)

        check("fill")
        _write_at_random(_Writes(con, tv), random.Random(41), 120, False, True, check)
    finally:
        release_and_close(con)


ROWS = '"__vesk_ivm_rows"'
COLUMNS = [("src", "BIGINT"), ("dst", "BIGINT"), ("note", "VARCHAR")]


@pytest.mark.parametrize("select, expected, params", [
    # The written table alone: no FROM list is left.
    ('SELECT CAST(t0."src" AS BIGINT) AS "src", CAST(t0."dst" AS BIGINT) AS "dst" FROM ' + ROWS + ' AS t0',
     'SELECT CAST(CAST($1 AS BIGINT) AS BIGINT) AS "src", CAST(CAST($2 AS BIGINT) AS BIGINT) AS "dst"', [1, 2]),
    # Joined with node tables; a literal that spells the mention and its columns is left as it is,
    # and only the values read are parameters, numbered as first read.
    ('SELECT CAST(t0."id" AS BIGINT) AS "src", CAST(t1."id" AS BIGINT) AS "dst" FROM "node" AS t0, '
     + ROWS + ' AS t2, "node" AS t1 WHERE t2."dst" = t1."id" AND t0."note" = \'' + ROWS
     + ' AS t2 t2."src"\' AND t2."src" = t0."id"',
     'SELECT CAST(t0."id" AS BIGINT) AS "src", CAST(t1."id" AS BIGINT) AS "dst" FROM "node" AS t0, "node" AS t1 '
     'WHERE CAST($1 AS BIGINT) = t1."id" AND t0."note" = \'' + ROWS
     + ' AS t2 t2."src"\' AND CAST($2 AS BIGINT) = t0."id"', [2, 1]),
    # Read twice, or read together with the table as it was: not one row of parameters.
    ('SELECT t0."src", t1."dst" FROM ' + ROWS + ' AS t0, ' + ROWS + ' AS t1 WHERE t0."dst" = t1."src"', None, None),
    ('SELECT t0."src", t1."dst" FROM ' + ROWS + ' AS t0, "__vesk_ivm_old" AS t1 WHERE t0."dst" = t1."src"',
     None, None),
])
def test_one_written_row_read_as_parameters(select, expected, params):
    got = fivm_closure_road.over_one_row([select], "__vesk_ivm_rows", "__vesk_ivm_old", COLUMNS, (1, 2, "n"))
    assert got == (None if expected is None else ([expected], params))
