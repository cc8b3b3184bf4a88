"""The fill of a closure view by the engine's walk of the graph, against a recursive CTE.

The walk reads the base rule's edges (their ends tested against the tables of the nodes apart, when
the rule joins those on its ends alone) and appends the pairs on an engine connection. A rule or
data outside the walk's terms (a NULL end, keys of another type than BIGINT or text, the caller's
temporary tables) is filled by DuckDB's statements as before; either way the table holds the CTE's
rows, each once.
"""

import random
import zlib

import pandas
import pytest

from morvik_duckdb.compiler import fivm_table_views
from morvik_duckdb.compiler.fivm_table_views import TableView, fill_table_view, propagate_to_table_view
from engine_release import release_and_close
from real_engine import engine_connection

# (base rule, recursive rule, the bits of the read vesk_fivm_closure_edges finds, None: no such read).
SHAPES = {
    "edges alone": ('SELECT e."src", e."dst" FROM "edge" AS e',
                    'SELECT p."src", e."dst" FROM "reach" AS p JOIN "edge" AS e ON e."src" = p."dst"', 0),
    "both ends nodes": (
        'SELECT a."id", b."id" FROM "edge" AS e JOIN "node" AS a ON e."src" = a."id" '
        'JOIN "node" AS b ON e."dst" = b."id"',
        'SELECT p."src", b."id" FROM "reach" AS p JOIN "edge" AS e ON e."src" = p."dst" '
        'JOIN "node" AS a ON e."src" = a."id" JOIN "node" AS b ON e."dst" = b."id"', 1 | 4),
    "target in another table": (
        'SELECT e."src", b."key" FROM "edge" AS e JOIN "other" AS b ON e."dst" = b."key"',
        'SELECT p."src", b."key" FROM "reach" AS p JOIN "edge" AS e ON e."src" = p."dst" '
        'JOIN "other" AS b ON e."dst" = b."key"', 2),
    "source in one, target in another": (
        'SELECT a."id", b."key" FROM "edge" AS e JOIN "node" AS a ON e."src" = a."id" '
        'JOIN "other" AS b ON e."dst" = b."key"',
        'SELECT p."src", b."key" FROM "reach" AS p JOIN "edge" AS e ON e."src" = p."dst" '
        'JOIN "node" AS a ON e."src" = a."id" JOIN "other" AS b ON e."dst" = b."key"', 1 | 2),
    # A condition beyond the equalities: the base rule is read as it is.
    "filtered": ('SELECT e."src", e."dst" FROM "edge" AS e WHERE e."kind" = 1',
                 'SELECT p."src", e."dst" FROM "reach" AS p JOIN "edge" AS e ON e."src" = p."dst" '
                 'WHERE e."kind" = 1', None),
}


def _closure(base):
    """The hand-written recursive CTE of the closure of `base`."""
    return ("WITH RECURSIVE b(s, d) AS (" + base + "), r(s, d) AS (SELECT s, d FROM b UNION "
            "SELECT r.s, b.d FROM r JOIN b ON b.s = r.d) SELECT s, d FROM r")


def _rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def _key(sql_type, number):
    if number is None:
        return None
    return "n" + str(number) if sql_type == "VARCHAR" else number


def _make(con, shape, sql_type, keyed, rng, nulls):
    base, recursive, _bits = SHAPES[shape]
    key = ", PRIMARY KEY (src, dst)" if keyed else ""
    con.execute("CREATE TABLE edge (src " + sql_type + ", dst " + sql_type + ", kind INTEGER" + key + ")")
    # Some nodes of the edges are in neither table of nodes; the tables without a key repeat some.
    con.execute("CREATE TABLE node (id " + sql_type + ")")
    con.execute("CREATE TABLE other (key " + sql_type + ")")
    con.executemany("INSERT INTO node VALUES (?)", [[_key(sql_type, n)] for n in [1, 2, 3, 4, 5, 6, 7, 8, 2, None]])
    con.executemany("INSERT INTO other VALUES (?)", [[_key(sql_type, n)] for n in [2, 3, 4, 5, 9, 10, 3]])
    con.execute("CREATE TABLE reach_rows (src " + sql_type + ", dst " + sql_type + ")")
    columns = '"src" ' + sql_type + ', "dst" ' + sql_type
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', ?, ?, 'boolean')",
                [columns, recursive]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [base]).fetchall()
    numbers = list(range(1, 11)) + ([None] if nulls and not keyed else [])
    edges = {(rng.choice(numbers), rng.choice(numbers), rng.choice([1, 1, 1, 0])) for _ in range(18)}
    if keyed:
        edges = {(s, d, k) for s, d, k in edges if s is not None and d is not None}
        edges = list({(s, d): (s, d, k) for s, d, k in edges}.values())
    rows = [[_key(sql_type, s), _key(sql_type, d), k] for s, d, k in edges]
    if not keyed and rows:
        rows.append(rows[0])  # a repeated edge
    con.executemany("INSERT INTO edge VALUES (?, ?, ?)", rows)
    return TableView("reach", "reach_rows", ("src", "dst"), owned=True)


def _walks(monkeypatch):
    """The answers of the engine's walk, as the fills get them."""
    answers = []
    walk = fivm_table_views._walk_closure

    def recording(*args):
        answers.append(walk(*args))
        return answers[-1]

    monkeypatch.setattr(fivm_table_views, "_walk_closure", recording)
    return answers


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("sql_type", ["BIGINT", "VARCHAR"])
@pytest.mark.parametrize("keyed", [True, False], ids=["keyed edges", "keyless edges"])
def test_a_fill_by_the_walk_holds_the_recursive_ctes_rows_through_writes(shape, sql_type, keyed, monkeypatch):
    con = engine_connection()
    try:
        rng = random.Random(zlib.crc32(repr((shape, sql_type, keyed)).encode()))
        tv = _make(con, shape, sql_type, keyed, rng, nulls=False)
        base, _recursive, bits = SHAPES[shape]
        read = con.execute("SELECT vesk_fivm_closure_edges('reach')").fetchall()[0][0]
        assert (read is None) if bits is None else (int(read[1]) == bits)
        answers = _walks(monkeypatch)
        fill_table_view(con, tv)
        # No NULL end and keys of the walk's types: the walk filled it.
        assert answers == [True]
        view = con.execute("SELECT * FROM reach_rows").fetchall()
        assert len(view) == len(set(view))
        assert sorted(view, key=repr) == _rows(con, _closure(base))
        # The writes that follow carry into what the walk wrote; one in a transaction rolled back
        # leaves nothing of itself.
        for step in range(12):
            s, d = _key(sql_type, rng.randint(1, 10)), _key(sql_type, rng.randint(1, 10))
            if keyed and con.execute("SELECT 1 FROM edge WHERE src = ? AND dst = ?", [s, d]).fetchall():
                continue
            if step % 4 == 3:
                con.execute("BEGIN")
                con.execute("INSERT INTO edge VALUES (?, ?, 1)", [s, d])
                propagate_to_table_view(con, tv, "edge", 1, [(s, d, 1)])
                con.execute("ROLLBACK")
            elif step % 3 == 2:
                gone = con.execute("DELETE FROM edge WHERE rowid = (SELECT min(rowid) FROM edge) RETURNING *").fetchall()
                propagate_to_table_view(con, tv, "edge", -1, gone)
            else:
                con.execute("INSERT INTO edge VALUES (?, ?, 1)", [s, d])
                propagate_to_table_view(con, tv, "edge", 1, [(s, d, 1)])
            assert _rows(con, "SELECT * FROM reach_rows") == _rows(con, _closure(base)), "step " + str(step)
        # Filled again from what the tables hold now.
        fill_table_view(con, tv)
        assert _rows(con, "SELECT * FROM reach_rows") == _rows(con, _closure(base))
        assert not con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '__vesk%'").fetchall()
    finally:
        release_and_close(con)


# (the type of the keys, NULL ends among the edges, whether the walk fills): a NULL end that no
# table of nodes drops is a row of the view, which DuckDB's statements keep; keys of INTEGER are
# not the walk's.
OUTSIDE = [("BIGINT", True, False), ("VARCHAR", True, False), ("INTEGER", False, False), ("INTEGER", True, False)]


@pytest.mark.parametrize("shape", ["edges alone", "both ends nodes", "target in another table"])
@pytest.mark.parametrize("sql_type, nulls, walked", OUTSIDE)
def test_edges_outside_the_walks_terms_are_filled_by_duckdb(shape, sql_type, nulls, walked, monkeypatch):
    con = engine_connection()
    try:
        rng = random.Random(7)
        tv = _make(con, shape, sql_type, False, rng, nulls=nulls)
        con.execute("INSERT INTO edge VALUES (?, ?, 1), (?, NULL, 1), (NULL, ?, 1)" if nulls else
                    "INSERT INTO edge VALUES (?, ?, 1), (?, ?, 1), (?, ?, 1)",
                    [_key(sql_type, n) for n in ([1, 2, 2, 3] if nulls else [1, 2, 2, 3, 3, 4])])
        answers = _walks(monkeypatch)
        fill_table_view(con, tv)
        base = SHAPES[shape][0]
        # A NULL end tested against a table of nodes is no edge: the walk fills such a view.
        tested_nulls_only = nulls and shape == "both ends nodes" and sql_type != "INTEGER"
        assert answers == [walked or tested_nulls_only]
        view = con.execute("SELECT * FROM reach_rows").fetchall()
        assert len(view) == len(set(view))
        assert sorted(view, key=repr) == _rows(con, _closure(base))
        assert not con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '__vesk%'").fetchall()
    finally:
        release_and_close(con)


def test_node_keys_of_another_type_than_the_edges_are_walked_through_the_joins(monkeypatch):
    # The read apart would compare keys of two types: the base rule's SELECTs (which cast) are read.
    con = engine_connection()
    try:
        tv = _make(con, "both ends nodes", "BIGINT", False, random.Random(11), nulls=False)
        con.execute("ALTER TABLE node ALTER COLUMN id SET DATA TYPE INTEGER")
        answers = _walks(monkeypatch)
        fill_table_view(con, tv)
        assert answers == [True]
        assert _rows(con, "SELECT * FROM reach_rows") == _rows(con, _closure(SHAPES["both ends nodes"][0]))
    finally:
        release_and_close(con)


# The caller's own tables that hide the one the rules name: a temporary table, a registered frame.
HIDING = {
    "temporary table": lambda con: con.execute("CREATE TEMPORARY TABLE edge AS SELECT * FROM (VALUES "
                                               "(1::BIGINT, 2::BIGINT, 1), (2, 3, 1)) AS v(src, dst, kind)"),
    "registered frame": lambda con: con.register("edge", pandas.DataFrame({"src": [1, 2], "dst": [2, 3],
                                                                           "kind": [1, 1]})),
}


@pytest.mark.parametrize("hiding", list(HIDING))
def test_a_callers_own_table_is_read_by_duckdbs_statements_not_the_walk(hiding, monkeypatch):
    # The engine's connections would read the table the caller's own one hides.
    con = engine_connection()
    try:
        tv = _make(con, "edges alone", "BIGINT", True, random.Random(3), nulls=False)
        HIDING[hiding](con)
        answers = _walks(monkeypatch)
        fill_table_view(con, tv)
        assert answers == []
        assert _rows(con, "SELECT * FROM reach_rows") == [(1, 2), (1, 3), (2, 3)]
    finally:
        release_and_close(con)


def test_a_write_left_uncommitted_on_another_connection_is_not_filled():
    # The walk reads what is committed, as the caller's own statements would.
    con = engine_connection()
    try:
        tv = _make(con, "edges alone", "BIGINT", True, random.Random(5), nulls=False)
        other = con.cursor()
        other.execute("BEGIN")
        other.execute("INSERT INTO edge VALUES (100, 101, 1)")
        fill_table_view(con, tv)
        assert _rows(con, "SELECT * FROM reach_rows") == _rows(con, _closure(SHAPES["edges alone"][0]))
        assert not con.execute("SELECT 1 FROM reach_rows WHERE src = 100").fetchall()
        other.execute("ROLLBACK")
    finally:
        release_and_close(con)
