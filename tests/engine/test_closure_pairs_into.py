"""vesk_closure_pairs_into: the closure of a query's edges appended to a table by the graph walk,
against a recursive CTE; and vesk_fivm_closure_edges, the read of a closure view's base edges."""

import random

import duckdb
import pytest

NONE = "CASE WHEN false THEN s END"


def _edges(source="SELECT s, t FROM e"):
    """The edges of `source` in the four columns, no end tested."""
    return "SELECT " + NONE + " AS a, s, t, " + NONE + " AS b FROM (" + source + ")"


def _closure(edges):
    return ("WITH RECURSIVE r(s, t) AS (" + edges + " UNION SELECT r.s, e.t FROM r JOIN (" + edges + ") AS e "
            "ON e.s = r.t) SELECT s, t FROM r")


def _fill(con, edges, tested=0):
    """The answer of a fill of a new table `out`, of the types of e's columns."""
    con.execute("CREATE OR REPLACE TABLE out AS SELECT s AS src, t AS dst FROM e LIMIT 0")
    return con.execute("SELECT vesk_closure_pairs_into('out', 'src', 'dst', ?, ?)", [edges, tested]).fetchall()[0][0]


@pytest.mark.parametrize("sql_type", ["BIGINT", "VARCHAR"])
@pytest.mark.parametrize("seed", range(3))
def test_the_pairs_written_are_the_closure_each_once(con, sql_type, seed):
    rng = random.Random(seed)
    con.execute("CREATE TABLE e (s " + sql_type + ", t " + sql_type + ")")
    # Repeated edges, loops and cycles; text keys that look alike.
    nodes = [str(n) if sql_type == "VARCHAR" else n for n in range(12)]
    if sql_type == "VARCHAR":
        nodes += ["01", "1 ", ""]
    rows = [(rng.choice(nodes), rng.choice(nodes)) for _ in range(30)]
    con.executemany("INSERT INTO e VALUES (?, ?)", rows + rows[:3])
    written = _fill(con, _edges())
    pairs = con.execute("SELECT src, dst FROM out").fetchall()
    assert written == len(pairs) == len(set(pairs))
    assert sorted(pairs) == sorted(con.execute(_closure("SELECT s, t FROM e")).fetchall())


# (tested bits, the base rule's edges as SQL joins) over node(id) and other(key).
TESTS = [
    (1, "SELECT e.s, e.t FROM e JOIN node ON e.s = node.id"),
    (2, "SELECT e.s, e.t FROM e JOIN other ON e.t = other.key"),
    (3, "SELECT e.s, e.t FROM e JOIN node ON e.s = node.id JOIN other ON e.t = other.key"),
    (5, "SELECT e.s, e.t FROM e JOIN node AS a ON e.s = a.id JOIN node AS b ON e.t = b.id"),
]


@pytest.mark.parametrize("nulls", [False, True], ids=["no NULL", "NULL ends and keys"])
@pytest.mark.parametrize("tested, joined", TESTS)
def test_tested_ends_keep_the_edges_whose_ends_are_keys(con, tested, joined, nulls):
    con.execute("CREATE TABLE e (s BIGINT, t BIGINT)")
    con.execute("CREATE TABLE node (id BIGINT)")
    con.execute("CREATE TABLE other (key BIGINT)")
    con.execute("INSERT INTO e VALUES (1, 2), (2, 3), (3, 4), (4, 1), (5, 6), (6, 5), (3, 3)")
    # A repeated key, keys no edge has.
    con.execute("INSERT INTO node VALUES (1), (2), (2), (3), (5), (40)")
    con.execute("INSERT INTO other VALUES (2), (3), (4), (6), (41)")
    if nulls:
        con.execute("INSERT INTO e VALUES (NULL, 2), (2, NULL), (NULL, NULL)")
        con.execute("INSERT INTO node VALUES (NULL)")
        con.execute("INSERT INTO other VALUES (NULL)")
    # A column another part fills is a plain NULL in the edges' part.
    parts = ["SELECT " + ("NULL" if tested & 5 else NONE) + " AS a, s, t, " + ("NULL" if tested & 2 else NONE)
             + " AS b FROM e"]
    if tested & 5:
        parts.append("SELECT id, NULL, NULL, NULL FROM node")
    if tested & 2:
        parts.append("SELECT NULL, NULL, NULL, key FROM other")
    written = _fill(con, " UNION ALL ".join(parts), tested)
    pairs = sorted(con.execute("SELECT src, dst FROM out").fetchall())
    if nulls and tested in (1, 2):
        # A NULL end that no test drops is a row of its own, which the walk leaves to the caller.
        assert written == -1 and pairs == []
        return
    assert written == len(pairs)
    assert pairs == sorted(con.execute(_closure(joined)).fetchall())


# Edges the walk does not take (nothing written, -1): an untested NULL end, keys of a type other
# than BIGINT or VARCHAR, columns of types unlike each other or the table's.
OUTSIDE = [
    ("BIGINT", "SELECT NULL::BIGINT AS a, s, t, NULL::BIGINT AS b FROM e UNION ALL SELECT NULL, 7, NULL, NULL", 0),
    ("INTEGER", "SELECT NULL::INTEGER AS a, s, t, NULL::INTEGER AS b FROM e", 0),
    ("BIGINT", "SELECT NULL::INTEGER AS a, s, t, NULL::BIGINT AS b FROM e", 0),
    ("BIGINT", "SELECT 1::INTEGER AS a, s, t, NULL::BIGINT AS b FROM e", 1),
    ("BIGINT", "SELECT NULL::BIGINT AS a, s, CAST(t AS VARCHAR) AS t, NULL::BIGINT AS b FROM e", 0),
    ("BIGINT", "SELECT NULL::DOUBLE AS a, s::DOUBLE AS s, t::DOUBLE AS t, NULL::DOUBLE AS b FROM e", 0),
]


@pytest.mark.parametrize("sql_type, edges, tested", OUTSIDE)
def test_edges_outside_the_walks_terms_write_nothing(con, sql_type, edges, tested):
    con.execute("CREATE TABLE e (s " + sql_type + ", t " + sql_type + ")")
    con.execute("INSERT INTO e VALUES (1, 2), (2, 3)")
    assert _fill(con, edges, tested) == -1
    assert con.execute("SELECT count(*) FROM out").fetchall() == [(0,)]


def test_a_table_of_other_types_than_the_keys_takes_nothing(con):
    con.execute("CREATE TABLE e (s BIGINT, t BIGINT)")
    con.execute("INSERT INTO e VALUES (1, 2)")
    con.execute("CREATE TABLE out (src INTEGER, dst INTEGER)")
    assert con.execute("SELECT vesk_closure_pairs_into('out', 'src', 'dst', ?, 0)", [_edges()]).fetchall() == [(-1,)]
    assert con.execute("SELECT count(*) FROM out").fetchall() == [(0,)]


@pytest.mark.parametrize("call, message", [
    ("SELECT vesk_closure_pairs_into('out', 'src', 'dst', ?, 6)", "tested"),
    ("SELECT vesk_closure_pairs_into('out', 'src', 'dst', ?, 8)", "tested"),
    ("SELECT vesk_closure_pairs_into('out', 'src', 'dst', ?, -1)", "tested"),
    ("SELECT vesk_closure_pairs_into('out', 'src', 'dst', ? || '; DROP TABLE e', 0)", ""),
    ("SELECT vesk_closure_pairs_into('nowhere', 'src', 'dst', ?, 0)", ""),
])
def test_a_refused_call_names_the_function_and_leaves_the_tables(con, call, message):
    con.execute("CREATE TABLE e (s BIGINT, t BIGINT)")
    con.execute("INSERT INTO e VALUES (1, 2)")
    con.execute("CREATE TABLE out (src BIGINT, dst BIGINT)")
    try:
        answer = con.execute(call, [_edges()]).fetchall()
    except duckdb.Error as refused:
        assert message in str(refused)
    else:
        # A table that is not there takes nothing: the walk's terms are not met.
        assert answer == [(-1,)] and "nowhere" in call
    assert con.execute("SELECT count(*) FROM e").fetchall() == [(1,)]
    assert con.execute("SELECT count(*) FROM out").fetchall() == [(0,)]
    # The connection stays usable.
    assert con.execute("SELECT 1").fetchall() == [(1,)]


def test_the_closure_edges_of_a_view_are_read_by_shape(con):
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
    con.execute("CREATE TABLE node (id BIGINT)")
    base = 'SELECT a."id", b."id" FROM "edge" AS e JOIN "node" AS a ON e."src" = a."id" JOIN "node" AS b ON e."dst" = b."id"'
    recursive = ('SELECT p."src", b."id" FROM "reach" AS p JOIN "edge" AS e ON e."src" = p."dst" '
                 'JOIN "node" AS a ON e."src" = a."id" JOIN "node" AS b ON e."dst" = b."id"')
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, 'boolean')",
                [recursive]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [base]).fetchall()
    sql, bits = con.execute("SELECT vesk_fivm_closure_edges('reach')").fetchall()[0][0]
    assert bits == "5"
    con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 9), (NULL, 1)")
    con.execute("INSERT INTO node VALUES (1), (2), (3)")
    con.execute("CREATE TABLE out (src BIGINT, dst BIGINT)")
    assert con.execute("SELECT vesk_closure_pairs_into('out', 'src', 'dst', ?, 5)", [sql]).fetchall() == [(3,)]
    assert sorted(con.execute("SELECT * FROM out").fetchall()) == [(1, 2), (1, 3), (2, 3)]
    # A view that is no closure has no such read.
    con.execute("SELECT vesk_create_incremental_view('plain', 'SELECT e.\"src\" FROM \"edge\" AS e', 'boolean')").fetchall()
    assert con.execute("SELECT vesk_fivm_closure_edges('plain')").fetchall() == [(None,)]
