"""Propagating writes to Boolean incremental views: after each insert or delete the view must hold
what a full recomputation (a recursive CTE over the same table) gives, on small graphs with cycles."""

import random

import duckdb
import pytest

RECURSIVE_SQL = 'SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" = p1."dst"'
BASE_SQL = 'SELECT e."src", e."dst" FROM "edge" AS e'

CLOSURE_CTE = """
WITH RECURSIVE r(src, dst) AS (
    SELECT src, dst FROM edge
    UNION
    SELECT r.src, e.dst FROM r JOIN edge AS e ON e.src = r.dst
)
SELECT src, dst FROM r
"""


class Closure:
    """A table `edge` and the view `reach` of its transitive closure, written through together."""

    def __init__(self, con, view="reach"):
        self.con = con
        self.view = view
        con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
        con.execute(
            "SELECT vesk_create_incremental_view_recursive(?, ?, ?, 'boolean')",
            [view, '"src" BIGINT, "dst" BIGINT', RECURSIVE_SQL.replace('"reach"', f'"{view}"')],
        ).fetchall()
        con.execute("SELECT vesk_add_incremental_view_rule(?, ?)", [view, BASE_SQL]).fetchall()

    def propagate(self, op, row, table="edge"):
        return self.con.execute(
            "SELECT vesk_fivm_propagate(?, ?, ?, ?, 'true', false)", [self.view, table, op, row]
        ).fetchone()[0]

    def insert(self, src, dst):
        self.con.execute("INSERT INTO edge VALUES (?, ?)", [src, dst])
        return self.propagate(1, [str(src), str(dst)])

    def delete(self, src, dst):
        self.con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", [src, dst])
        return self.propagate(-1, [str(src), str(dst)])

    def rows(self):
        return self.con.execute(
            f"SELECT src, dst FROM vesk_fivm_view('{self.view}') ORDER BY ALL NULLS FIRST"
        ).fetchall()

    def expected(self):
        return self.con.execute(CLOSURE_CTE + " ORDER BY ALL NULLS FIRST").fetchall()


@pytest.fixture
def closure(con):
    return Closure(con)


def test_inserts_and_deletes_match_recomputation_on_a_cycle(closure):
    # 1 -> 2 -> 3 -> 1 with a tail 3 -> 4; deleting a cycle edge must retract the rows that were
    # only derivable through it, though the cycle made each of them support the others.
    steps = [
        ("+", 1, 2), ("+", 2, 3), ("+", 3, 1), ("+", 3, 4),
        ("-", 2, 3), ("+", 2, 3), ("-", 3, 1), ("-", 1, 2), ("+", 4, 4), ("-", 4, 4),
    ]
    for op, src, dst in steps:
        (closure.insert if op == "+" else closure.delete)(src, dst)
        assert closure.rows() == closure.expected(), (op, src, dst)


def test_changed_rows_are_counted(closure):
    assert closure.insert(1, 2) == 1
    assert closure.insert(2, 1) == 3  # (2,1), (1,1), (2,2)
    assert closure.delete(2, 1) == 3


@pytest.mark.parametrize(
    "first, second",
    [
        (["1", "2"], ["1", "2"]),       # the same row again
        (["1", "2"], ["01", " 2"]),     # another spelling of the same values
        (["1", "2"], ["1.0", "2"]),     # an integral decimal spelling
    ],
)
def test_inserting_an_existing_row_is_harmless(closure, first, second):
    closure.con.execute("INSERT INTO edge VALUES (1, 2)")
    assert closure.propagate(1, first) == 1
    assert closure.propagate(1, second) == 0
    assert closure.rows() == [(1, 2)]
    # One delete takes the row away, whatever the spelling: the copies hold sets, not counts.
    assert closure.propagate(-1, second) == 1
    assert closure.rows() == []


def test_deleting_an_absent_row_is_harmless(closure):
    closure.insert(1, 2)
    assert closure.propagate(-1, ["5", "6"]) == 0
    assert closure.rows() == [(1, 2)]


def test_backfill_of_minus_then_plus_keeps_every_row(closure):
    # A view created over rows it never saw is filled by -1 for each row, then +1 for each.
    rows = [["1", "2"], ["2", "3"], ["3", "1"]]
    for row in rows:
        assert closure.propagate(-1, row) == 0
    for row in rows:
        closure.propagate(1, row)
    closure.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 1)")
    assert closure.rows() == closure.expected()


def test_a_null_key_joins_nothing(closure):
    closure.con.execute("INSERT INTO edge VALUES (1, NULL), (NULL, 2)")
    closure.propagate(1, ["1", None])
    closure.propagate(1, [None, "2"])
    assert closure.rows() == closure.expected()


def test_table_and_view_names_match_in_any_case(con):
    closure = Closure(con, view="Reach")
    con.execute("INSERT INTO edge VALUES (1, 2)")
    con.execute("SELECT vesk_fivm_propagate('REACH', 'Edge', 1, ['1', '2'], 'true', false)").fetchall()
    assert sorted(con.execute("SELECT src, dst FROM vesk_fivm_view('reach')").fetchall()) == [(1, 2)]
    assert closure.rows() == [(1, 2)]


def test_propagating_every_row_of_a_table_as_one_statement(closure):
    closure.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 1), (3, 4)")
    closure.con.execute(
        "SELECT vesk_fivm_propagate('reach', 'edge', 1, [CAST(src AS VARCHAR), CAST(dst AS VARCHAR)], 'true') "
        "FROM edge"
    ).fetchall()
    assert closure.rows() == closure.expected()


def test_random_writes_on_a_cyclic_graph_match_recomputation(closure):
    rng = random.Random(18)
    present = set()
    for step in range(1, 2001):
        edge = (rng.randrange(8), rng.randrange(8))
        if edge in present and rng.random() < 0.6:
            present.discard(edge)
            closure.delete(*edge)
        elif edge not in present:
            present.add(edge)
            closure.insert(*edge)
        else:
            closure.propagate(1, [str(edge[0]), str(edge[1])])  # an existing row again
        if step % 100 == 0:
            assert closure.rows() == closure.expected(), step


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing", "edge", 1, ["1", "2"]], "no incremental view named 'missing'"),
        (["reach", "edge", 2, ["1", "2"]], r"argument 3 \(op\) must be 1 \(insert\) or -1 \(delete\), got 2"),
        (["reach", "edge", 1, ["1"]], "has 2 values, got 1"),
        (["reach", "edge", 1, ["x", "2"]], "value 'x' is not a BIGINT"),
        (["reach", "other", 1, ["1"]], "does not read table 'other'"),
        (["reach", "nothing", 1, ["1"]], "table 'nothing', which does not exist"),
        (["reach", "reach", 1, ["1", "2"]], "are derived"),
        (["reach", "edge", 1, None], r"argument 4 \(row\) must not be NULL"),
    ],
)
def test_malformed_writes_are_refused(closure, args, message):
    closure.con.execute("CREATE TABLE other (a BIGINT)")
    with pytest.raises(duckdb.Error, match=message):
        closure.con.execute("SELECT vesk_fivm_propagate(?, ?, ?, ?, 'true', false)", args).fetchall()


def test_a_failed_row_fails_the_whole_statement(closure):
    closure.con.execute("CREATE TABLE src_rows (a VARCHAR, b VARCHAR)")
    closure.con.execute("INSERT INTO src_rows VALUES ('1', '2'), ('bad', '3')")
    with pytest.raises(duckdb.Error, match="value 'bad' is not a BIGINT"):
        closure.con.execute(
            "SELECT vesk_fivm_propagate('reach', 'edge', 1, [a, b], 'true') FROM src_rows"
        ).fetchall()


def test_weighted_views_are_refused_until_maintained(con):
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
    con.execute(
        "SELECT vesk_create_incremental_view_recursive('dist', '\"id\" BIGINT', ?, 'tropical')",
        ['SELECT e."dst" FROM "dist" AS p1 JOIN "edge" AS e ON e."src" = p1."id"'],
    ).fetchall()
    with pytest.raises(duckdb.Error, match="weighted"):
        con.execute("SELECT vesk_fivm_propagate('dist', 'edge', 1, ['1', '2'], '1.5', false)").fetchall()
