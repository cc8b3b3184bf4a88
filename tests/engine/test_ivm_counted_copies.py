"""Rows of a base table that agree on every column a view's rules read ("twins").

The engine's copy of a table keeps the columns its rules read, once per distinct row, with how
many rows of the table it stands for: an insert adds one, a delete takes one away, and only the
last one going takes away what the row derives. These tests write the table itself (without keys,
with NULLs, with a column no rule reads) and hand every write to `vesk_fivm_propagate` as a direct
caller would; after each step the view must hold what a hand-written recursive CTE gives over the
table as it stands.
"""

import random
import threading

import duckdb
import pytest
from test_ivm_propagate import BASE_SQL, CLOSURE_CTE, RECURSIVE_SQL, WEIGHTED_RULE
from test_ivm_propagate import BOUNDED_SHORTEST_CTE as SHORTEST_CTE  # every walk of at most 8 roads

# reach(p, r) :- reach(p, q), reach(q, r): reads the view twice. Both recursive rules' least
# fixpoint is the transitive closure of the edges (NULL ends join nothing): CLOSURE_CTE.
TWICE_RULE = 'SELECT p."src", q."dst" FROM "reach" AS p JOIN "reach" AS q ON q."src" = p."dst"'

# A weighted view sums one term per distinct (src, dst, w): twins of a road are one road of it.
PATH_SUM_CTE = """
WITH RECURSIVE p(id, w) AS (
    SELECT id, w FROM seed
    UNION ALL
    SELECT r.dst, p.w * r.w FROM p JOIN (SELECT DISTINCT src, dst, w FROM road) AS r ON r.src = p.id
)
SELECT id, sum(w) FROM p GROUP BY id ORDER BY id
"""

PROPAGATE = "SELECT vesk_fivm_propagate(?, ?, ?, ?, ?, false)"


def text(value):
    return None if value is None else str(value)


class Edges:
    """A keyless table `edge` (src, dst, label) and the Boolean view `reach` over it; the rules
    never read `label`."""

    def __init__(self, con, recursive_rule=RECURSIVE_SQL):
        self.con = con
        con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, label VARCHAR)")
        con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                    "'boolean')", [recursive_rule]).fetchall()
        con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()

    def propagate(self, op, src, dst, label=None):
        row = [text(src), text(dst), label]
        return self.con.execute(PROPAGATE, ["reach", "edge", op, row, "true"]).fetchone()[0]

    def insert(self, src, dst, label=None):
        self.con.execute("INSERT INTO edge VALUES (?, ?, ?)", [src, dst, label])
        return self.propagate(1, src, dst, label)

    def delete_one(self, src, dst, label=None):
        """Deletes one row agreeing on (src, dst) (the one labelled so when given); False when none."""
        found = self.con.execute(
            "SELECT min(rowid) FROM edge WHERE src IS NOT DISTINCT FROM ? AND dst IS NOT DISTINCT FROM ? "
            "AND (? IS NULL OR label = ?)", [src, dst, label, label]).fetchone()[0]
        if found is None:
            return False
        label = self.con.execute("SELECT label FROM edge WHERE rowid = ?", [found]).fetchone()[0]
        self.con.execute("DELETE FROM edge WHERE rowid = ?", [found])
        self.propagate(-1, src, dst, label)
        return True

    def rows(self):
        return self.con.execute("SELECT src, dst FROM vesk_fivm_view('reach') ORDER BY ALL NULLS FIRST").fetchall()

    def expected(self):
        return self.con.execute(CLOSURE_CTE + " ORDER BY ALL NULLS FIRST").fetchall()


# Steps: ("+" | "-", src, dst[, label]); every step is checked against the CTE.
TWIN_STEPS = {
    "inserted twice, deleted once": [("+", 1, 2), ("+", 2, 3), ("+", 1, 2), ("-", 1, 2)],
    "inserted twice, deleted twice": [("+", 1, 2), ("+", 2, 3), ("+", 1, 2), ("-", 1, 2), ("-", 1, 2)],
    "three times, then all three gone": [("+", 1, 2), ("+", 1, 2), ("+", 2, 1), ("+", 1, 2), ("-", 1, 2),
                                         ("-", 1, 2), ("+", 1, 3), ("-", 1, 2)],
    "twins told apart by a column no rule reads": [("+", 1, 2, "a"), ("+", 1, 2, "b"), ("+", 2, 3, "a"),
                                                   ("-", 1, 2, "a"), ("-", 1, 2, "b")],
    "one twin updated away and back": [("+", 1, 2, "a"), ("+", 1, 2, "b"), ("+", 2, 3), ("-", 1, 2, "a"),
                                       ("+", 1, 4, "a"), ("-", 1, 4, "a"), ("+", 1, 2, "a"), ("-", 1, 2, "b"),
                                       ("-", 1, 2, "a")],
    "twins on a cycle": [("+", 1, 2), ("+", 2, 3), ("+", 3, 1), ("+", 3, 1), ("-", 3, 1), ("+", 3, 4),
                         ("-", 3, 1), ("-", 1, 2)],
    "twins holding a NULL": [("+", 1, None), ("+", 1, None), ("+", None, 2), ("+", None, 2), ("+", 1, 2),
                             ("-", 1, None), ("-", None, 2), ("-", 1, None), ("-", None, 2)],
    "a row the copy never held deleted": [("+", 1, 2), ("-", 5, 6), ("-", 1, 2), ("-", 1, 2), ("+", 1, 2)],
}


@pytest.mark.parametrize("recursive_rule", [RECURSIVE_SQL, TWICE_RULE], ids=["closure", "view read twice"])
@pytest.mark.parametrize("steps", list(TWIN_STEPS))
def test_twin_rows_written_one_call_at_a_time_match_the_cte(con, recursive_rule, steps):
    edges = Edges(con, recursive_rule)
    for step in TWIN_STEPS[steps]:
        op, src, dst, label = (step + (None,))[:4]
        if op == "+":
            edges.insert(src, dst, label)
        elif not edges.delete_one(src, dst, label):
            # The table holds no such row: a direct caller's delete of it changes nothing.
            assert edges.propagate(-1, src, dst, label) == 0
        assert edges.rows() == edges.expected(), step


def test_counts_of_rows_added_and_removed_follow_the_last_twin(con):
    edges = Edges(con)
    assert edges.insert(1, 2) == 1
    assert edges.insert(1, 2) == 0  # a twin derives nothing new
    assert edges.insert(2, 3) == 2  # (2, 3), (1, 3)
    edges.con.execute("DELETE FROM edge WHERE rowid = (SELECT min(rowid) FROM edge WHERE src = 1)")
    assert edges.propagate(-1, 1, 2) == 0  # the other (1, 2) still holds both rows
    edges.con.execute("DELETE FROM edge WHERE src = 1")
    assert edges.propagate(-1, 1, 2) == 2  # (1, 2) and (1, 3) go with the last
    assert edges.rows() == edges.expected() == [(2, 3)]


@pytest.mark.parametrize("spellings", [["1", "01", " 1", "1.0"]], ids=["spellings of one value"])
def test_spellings_of_one_value_are_one_row_counted_each_time(con, spellings):
    edges = Edges(con)
    for spelling in spellings:
        con.execute(PROPAGATE, ["reach", "edge", 1, [spelling, "2", None], "true"]).fetchall()
    for spelling in spellings[:-1]:
        con.execute(PROPAGATE, ["reach", "edge", -1, [spelling, "2", "x"], "true"]).fetchall()
        assert edges.rows() == [(1, 2)], spelling
    con.execute(PROPAGATE, ["reach", "edge", -1, [spellings[-1], "2", None], "true"]).fetchall()
    assert edges.rows() == []


@pytest.mark.parametrize("recursive_rule", [RECURSIVE_SQL, TWICE_RULE], ids=["closure", "view read twice"])
def test_twins_inside_one_statement_are_each_counted(con, recursive_rule):
    edges = Edges(con, recursive_rule)

    def statement(op, rows):
        con.execute("CREATE OR REPLACE TEMP TABLE batch (src BIGINT, dst BIGINT, label VARCHAR)")
        con.executemany("INSERT INTO batch VALUES (?, ?, ?)", [list(r) for r in rows])
        if op > 0:
            con.execute("INSERT INTO edge SELECT * FROM batch")
        else:
            for src, dst, label in rows:
                con.execute("DELETE FROM edge WHERE rowid = (SELECT min(rowid) FROM edge WHERE src IS NOT DISTINCT "
                            "FROM ? AND dst IS NOT DISTINCT FROM ? AND label = ?)", [src, dst, label])
        con.execute("SELECT count(vesk_fivm_propagate('reach', 'edge', ?, [src::VARCHAR, dst::VARCHAR, label], "
                    "'true', false)) FROM batch", [op]).fetchall()
        assert edges.rows() == edges.expected(), (op, rows)

    statement(1, [(1, 2, "a"), (1, 2, "b"), (2, 3, "a"), (2, 3, "a"), (3, None, "a"), (3, None, "b")])
    statement(-1, [(1, 2, "a"), (2, 3, "a"), (3, None, "b")])
    statement(1, [(3, 1, "a"), (3, 1, "a")])
    statement(-1, [(1, 2, "b"), (3, 1, "a")])
    statement(-1, [(2, 3, "a"), (3, 1, "a"), (3, None, "a")])
    assert edges.rows() == edges.expected() == []


@pytest.mark.parametrize("recursive_rule", [RECURSIVE_SQL, TWICE_RULE], ids=["closure", "view read twice"])
def test_random_writes_with_twins_and_nulls_match_the_cte(con, recursive_rule):
    edges = Edges(con, recursive_rule)
    rng = random.Random(45)
    ends = [1, 2, 3, 4, 5, None]
    for step in range(300):
        src, dst = rng.choice(ends), rng.choice(ends)
        if rng.random() < 0.55:
            edges.insert(src, dst, rng.choice("ab"))
        elif not edges.delete_one(src, dst):
            edges.propagate(-1, src, dst)
        if step % 10 == 0:
            assert edges.rows() == edges.expected(), step
    assert edges.rows() == edges.expected()


def test_twins_written_from_several_threads_leave_what_the_table_holds(con):
    edges = Edges(con)
    pairs = [(1, 2), (2, 3), (3, 1), (3, 4)]
    workers = 4
    errors = []

    def write(cursor, op):
        try:
            for src, dst in pairs:
                cursor.execute(PROPAGATE, ["reach", "edge", op, [str(src), str(dst), None], "true"]).fetchall()
        except Exception as exc:  # reported below, so that a failure does not hang the join
            errors.append(exc)

    def in_threads(op):
        cursors = [con.cursor() for _ in range(workers)]
        threads = [threading.Thread(target=write, args=(c, op)) for c in cursors]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for cursor in cursors:
            cursor.close()
        assert not errors

    # Each pair written once by each thread: four twins of each row.
    con.execute("INSERT INTO edge SELECT s, d, NULL FROM (VALUES (1, 2), (2, 3), (3, 1), (3, 4)) AS p(s, d), "
                "range(4)")
    in_threads(1)
    assert edges.rows() == edges.expected()
    # Three threads take one twin of each row away: one of each stays.
    workers = 3
    con.execute("DELETE FROM edge WHERE rowid NOT IN (SELECT min(rowid) FROM edge GROUP BY src, dst)")
    in_threads(-1)
    assert edges.rows() == edges.expected()
    for src, dst in pairs:
        edges.delete_one(src, dst)
    assert edges.rows() == edges.expected() == []


def test_a_refused_insert_leaves_no_twin_behind(con):
    edges = Edges(con)
    con.execute("INSERT INTO edge SELECT range, range + 1, NULL FROM range(999)")
    con.execute("SELECT count(vesk_fivm_propagate('reach', 'edge', 1, [src::VARCHAR, dst::VARCHAR, label], 'true')) "
                "FROM edge").fetchall()
    # A twin of a held row derives nothing and is taken under any limit.
    con.execute("SET memory_limit = '16MB'")
    con.execute("INSERT INTO edge VALUES (0, 1, 'twin')")
    assert edges.propagate(1, 0, 1, "twin") == 0
    # Closing the chain into a cycle would derive 10^6 rows: refused and undone.
    with pytest.raises(duckdb.Error, match="memory_limit"):
        edges.propagate(1, 999, 0)
    con.execute("SET memory_limit = '2GB'")
    # The refused row was not kept: one delete of it is of a row the copy lacks.
    assert edges.propagate(-1, 999, 0) == 0
    # The twin of (0, 1) was counted: one delete leaves the row.
    con.execute("DELETE FROM edge WHERE label = 'twin'")
    assert edges.propagate(-1, 0, 1, "twin") == 0
    assert edges.rows() == edges.expected()
    con.execute("DELETE FROM edge WHERE src = 0")
    assert edges.propagate(-1, 0, 1) == 999
    assert edges.rows() == edges.expected()


class Roads:
    """Keyless tables `road` (src, dst, w, label) and `seed` (id, w), a weighted view `dist` over them."""

    def __init__(self, con, semiring):
        self.con = con
        self.cte = SHORTEST_CTE if semiring == "tropical" else PATH_SUM_CTE
        con.execute("CREATE TABLE road (src BIGINT, dst BIGINT, w DOUBLE, label VARCHAR)")
        con.execute("CREATE TABLE seed (id BIGINT, w DOUBLE)")
        con.execute("SELECT vesk_create_incremental_view_recursive('dist', '\"id\" BIGINT', ?, ?)",
                    [WEIGHTED_RULE, semiring]).fetchall()
        con.execute("INSERT INTO seed VALUES (1, ?)", [0.0 if semiring == "tropical" else 1.0])
        con.execute(PROPAGATE, ["dist", "dist", 1, ["1"], "0.0" if semiring == "tropical" else "1.0"]).fetchall()

    def write(self, op, src, dst, w, label):
        if op > 0:
            self.con.execute("INSERT INTO road VALUES (?, ?, ?, ?)", [src, dst, w, label])
        else:
            self.con.execute("DELETE FROM road WHERE rowid = (SELECT min(rowid) FROM road WHERE src = ? AND dst = ? "
                             "AND w = ? AND label = ?)", [src, dst, w, label])
        self.con.execute(PROPAGATE, ["dist", "road", op, [str(src), str(dst), text(w), label], text(w)]).fetchall()

    def rows(self):
        return self.con.execute("SELECT id, payload FROM vesk_fivm_view('dist') ORDER BY id").fetchall()

    def expected(self):
        return self.con.execute(self.cte).fetchall()


WEIGHTED_STEPS = [
    (1, 1, 2, 1.0, "a"), (1, 1, 2, 1.0, "b"), (1, 2, 3, 2.0, "a"), (1, 1, 3, 5.0, "a"),
    (-1, 1, 2, 1.0, "a"),   # the twin stays: 3 is still 3.0 away (1 + 2), not 5.0
    (1, 1, 2, 1.0, "c"), (-1, 1, 2, 1.0, "b"),
    (1, 2, 3, 2.0, "b"), (-1, 2, 3, 2.0, "a"),
    (-1, 1, 2, 1.0, "c"),   # the last twin: 2 goes, 3 falls back to 5.0
    (-1, 2, 3, 2.0, "b"),
]


@pytest.mark.parametrize("semiring", ["tropical", "real"])
def test_weighted_twins_keep_their_paths_until_the_last_goes(con, semiring):
    roads = Roads(con, semiring)
    for step in WEIGHTED_STEPS:
        roads.write(*step)
        assert roads.rows() == roads.expected(), step


@pytest.mark.parametrize("semiring", ["tropical", "real"])
def test_random_weighted_twins_match_the_cte(con, semiring):
    roads = Roads(con, semiring)
    rng = random.Random(19)
    # A DAG (src < dst) so that path sums settle; two weights per road, so twins meet other weights.
    held = []
    for step in range(120):
        if held and rng.random() < 0.4:
            roads.write(-1, *held.pop(rng.randrange(len(held))))
        else:
            src = rng.randint(1, 5)
            row = (src, rng.randint(src + 1, 6), rng.choice([1.0, 2.0]), rng.choice("ab"))
            held.append(row)
            roads.write(1, *row)
        assert roads.rows() == roads.expected(), step
