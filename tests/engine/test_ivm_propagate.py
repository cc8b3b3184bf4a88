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
def test_an_existing_row_inserted_again_is_counted(closure, first, second):
    closure.con.execute("INSERT INTO edge VALUES (1, 2), (1, 2)")
    assert closure.propagate(1, first) == 1
    assert closure.propagate(1, second) == 0
    assert closure.rows() == [(1, 2)]
    # The copy counts the table rows a row stands for, whatever their spelling: the first delete
    # leaves the other, the second takes the row away.
    closure.con.execute("DELETE FROM edge WHERE rowid = (SELECT min(rowid) FROM edge)")
    assert closure.propagate(-1, first) == 0
    assert closure.rows() == closure.expected() == [(1, 2)]
    closure.con.execute("DELETE FROM edge")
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
            # An existing row again: a twin written to the table too, then taken away again.
            closure.insert(*edge)
            closure.con.execute("DELETE FROM edge WHERE rowid = (SELECT max(rowid) FROM edge)")
            closure.propagate(-1, [str(edge[0]), str(edge[1])])
        if step % 100 == 0:
            assert closure.rows() == closure.expected(), step


def test_a_rule_joining_a_table_it_names_no_column_of_matches_a_join(con):
    """`FROM edge e, node n`: the view holds the edges while node has a row. Its first write comes
    before any row of node was propagated (that failed, and kept the edge in the view's copy)."""
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
    con.execute("CREATE TABLE node (id BIGINT)")
    con.execute("SELECT vesk_create_incremental_view_recursive('v', '\"src\" BIGINT, \"dst\" BIGINT', "
                "'SELECT e.src, e.dst FROM edge e, node n', 'boolean')").fetchall()
    # node holds one row at a time: its copy keeps no column, so all its rows are one.
    writes = [("edge", 1, ["1", "2"]), ("node", 1, ["7"]), ("edge", 1, ["2", "3"]), ("node", -1, ["7"]),
              ("edge", -1, ["1", "2"]), ("edge", 1, ["3", "4"]), ("node", 1, ["9"]), ("edge", -1, ["2", "3"])]
    for table, op, row in writes:
        if op > 0:
            con.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(row))})", row)
        else:
            con.execute(f"DELETE FROM {table} WHERE {' AND '.join(c + ' = ?' for c in (['src', 'dst'] if table == 'edge' else ['id']))}", row)
        con.execute("SELECT vesk_fivm_propagate('v', ?, ?, ?, 'true', false)", [table, op, row]).fetchall()
        got = con.execute("SELECT src, dst FROM vesk_fivm_view('v') ORDER BY ALL").fetchall()
        assert got == con.execute("SELECT DISTINCT e.src, e.dst FROM edge e, node n ORDER BY ALL").fetchall(), (table, op, row)


def test_random_writes_with_null_ends_match_a_join(con):
    """A view row with a NULL column keeps every derivation: deleting one of two rows that derive
    (1, NULL) leaves it (it was lost). Writes to both tables of a join, NULLs on each side, checked
    after each write against the join DuckDB evaluates."""
    con.execute("CREATE TABLE e (a BIGINT, b BIGINT)")
    con.execute("CREATE TABLE f (b BIGINT, c BIGINT)")
    con.execute("SELECT vesk_create_incremental_view_recursive('v', '\"x\" BIGINT, \"z\" BIGINT', "
                "'SELECT e.a, f.c FROM e JOIN f ON f.b = e.b', 'boolean')").fetchall()

    def propagate(table, op, row):
        values = [None if v is None else str(v) for v in row]
        return con.execute("SELECT vesk_fivm_propagate('v', ?, ?, ?, 'true', false)", [table, op, values]).fetchone()[0]

    for table, row in [("e", (1, 2)), ("e", (1, 3)), ("f", (2, None)), ("f", (3, None))]:
        con.execute(f"INSERT INTO {table} VALUES (?, ?)", list(row))
        propagate(table, 1, row)
    con.execute("DELETE FROM e WHERE a = 1 AND b = 2")
    assert propagate("e", -1, (1, 2)) == 0
    assert con.execute("SELECT x, z FROM vesk_fivm_view('v')").fetchall() == [(1, None)]

    rng = random.Random(41)
    values = [None, 1, 2, 3]
    present = {"e": {(1, 3)}, "f": {(2, None), (3, None)}}
    for step in range(400):
        table = rng.choice(["e", "f"])
        row = (rng.choice(values), rng.choice(values))
        if row in present[table]:
            present[table].discard(row)
            con.execute(f"DELETE FROM {table} WHERE a IS NOT DISTINCT FROM ? AND b IS NOT DISTINCT FROM ?"
                        if table == "e" else
                        f"DELETE FROM {table} WHERE b IS NOT DISTINCT FROM ? AND c IS NOT DISTINCT FROM ?", list(row))
            propagate(table, -1, row)
        else:
            present[table].add(row)
            con.execute(f"INSERT INTO {table} VALUES (?, ?)", list(row))
            propagate(table, 1, row)
        got = con.execute("SELECT x, z FROM vesk_fivm_view('v') ORDER BY ALL NULLS FIRST").fetchall()
        expected = con.execute("SELECT DISTINCT e.a, f.c FROM e JOIN f ON f.b = e.b ORDER BY ALL NULLS FIRST").fetchall()
        assert got == expected, (step, table, row)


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


WEIGHTED_RULE = 'SELECT e."dst" FROM "dist" AS p1 JOIN "road" AS e ON e."src" = p1."id"'

SHORTEST_CTE = """
WITH RECURSIVE d(id, dist) USING KEY (id) AS (
    SELECT id, w FROM seed
    UNION
    SELECT r.dst, d.dist + r.w FROM d JOIN road AS r ON r.src = d.id
    LEFT JOIN recurring.d AS best ON best.id = r.dst
    WHERE best.dist IS NULL OR d.dist + r.w < best.dist
)
SELECT id, min(dist) FROM (SELECT * FROM d UNION ALL SELECT id, w FROM seed) GROUP BY id ORDER BY id
"""

PATH_SUM_CTE = """
WITH RECURSIVE p(id, w) AS (
    SELECT id, w FROM seed
    UNION ALL
    SELECT r.dst, p.w * r.w FROM p JOIN road AS r ON r.src = p.id
)
SELECT id, sum(w) FROM p GROUP BY id ORDER BY id
"""


class Weighted:
    """Tables `road` (src, dst, w) and `seed` (id, w) and a weighted view `dist` over them."""

    def __init__(self, con, semiring):
        self.con = con
        con.execute("CREATE TABLE road (src BIGINT, dst BIGINT, w DOUBLE)")
        con.execute("CREATE TABLE seed (id BIGINT, w DOUBLE)")
        con.execute(
            "SELECT vesk_create_incremental_view_recursive('dist', '\"id\" BIGINT', ?, ?)", [WEIGHTED_RULE, semiring]
        ).fetchall()

    def propagate(self, table, op, row, weight):
        return self.con.execute(
            "SELECT vesk_fivm_propagate('dist', ?, ?, ?, ?, false)", [table, op, row, weight]
        ).fetchone()[0]

    def seed(self, key, weight):
        self.con.execute("INSERT INTO seed VALUES (?, ?)", [key, weight])
        self.propagate("DIST", 1, [str(key)], str(weight))

    def road(self, op, src, dst, w):
        if op > 0:
            self.con.execute("INSERT INTO road VALUES (?, ?, ?)", [src, dst, w])
        else:
            self.con.execute("DELETE FROM road WHERE src = ? AND dst = ? AND w = ?", [src, dst, w])
        self.propagate("road", op, [str(src), str(dst), str(w)], str(w))

    def rows(self):
        return self.con.execute("SELECT id, payload FROM vesk_fivm_view('dist') ORDER BY id").fetchall()


def test_tropical_view_follows_inserts_and_deletes_on_a_cycle(con):
    view = Weighted(con, "tropical")
    view.seed(1, 0.0)
    steps = [
        (1, 1, 2, 4.0), (1, 2, 3, 1.0), (1, 3, 1, 1.0), (1, 1, 3, 2.0), (1, 3, 4, 0.5),
        (-1, 1, 3, 2.0),   # the shortest way to 3 goes: it must fall back to 1 -> 2 -> 3
        (1, 1, 3, 9.0), (-1, 2, 3, 1.0), (-1, 1, 2, 4.0),
    ]
    for op, src, dst, w in steps:
        view.road(op, src, dst, w)
        assert view.rows() == con.execute(SHORTEST_CTE).fetchall(), (op, src, dst, w)


def test_real_view_sums_paths_on_a_dag_and_takes_deletes_back(con):
    view = Weighted(con, "REAL")
    view.seed(1, 1.0)
    for src, dst, w in [(1, 2, 2.0), (1, 3, 3.0), (2, 4, 0.5), (3, 4, 2.0)]:
        view.road(1, src, dst, w)
        assert view.rows() == con.execute(PATH_SUM_CTE).fetchall()
    view.road(-1, 3, 4, 2.0)
    assert view.rows() == con.execute(PATH_SUM_CTE).fetchall()


def test_real_view_refuses_a_cycle_and_keeps_its_rows(con):
    view = Weighted(con, "real")
    view.seed(1, 1.0)
    view.road(1, 1, 2, 2.0)
    before = view.rows()
    with pytest.raises(duckdb.Error, match="did not settle"):
        view.propagate("road", 1, ["2", "1", "2.0"], "2.0")
    assert view.rows() == before
    # The refused row was not kept: the same write fails again rather than being a no-op.
    with pytest.raises(duckdb.Error, match="did not settle"):
        view.propagate("road", 1, ["2", "1", "2.0"], "2.0")


def test_weight_spellings_are_one_value(con):
    view = Weighted(con, "tropical")
    view.seed(1, 0.0)
    view.propagate("road", 1, ["1", "2", "1.5"], "1.50")
    assert view.propagate("road", 1, ["1", "2", "1.50"], "1.5") == 0
    # One road of the copy standing for two rows: the first delete leaves it.
    assert view.propagate("road", -1, ["01", "2", "1.5"], "1.5") == 0
    assert view.rows() == [(1, 0.0), (2, 1.5)]
    assert view.propagate("road", -1, ["1", "2", "1.500"], "1.5") == 1
    assert view.rows() == [(1, 0.0)]


def test_tropical_view_drops_a_cycle_cut_off_from_its_seed(con):
    # Values that only the deleted road supported must not keep feeding each other round the
    # cycle 2 -> 3 -> 2: the view is evaluated from its seeds again.
    view = Weighted(con, "tropical")
    view.seed(1, 0.0)
    for src, dst, w in [(1, 2, 1.0), (2, 3, 1.0), (3, 2, 1.0), (3, 4, 2.0)]:
        view.road(1, src, dst, w)
    view.road(-1, 1, 2, 1.0)
    assert view.rows() == con.execute(SHORTEST_CTE).fetchall() == [(1, 0.0)]
    view.road(1, 1, 3, 5.0)
    assert view.rows() == con.execute(SHORTEST_CTE).fetchall()


@pytest.mark.parametrize("write", [
    # (op, row) pairs after the row ('a', 'b', 'old') was propagated
    [(-1, ["a", "b", "other"])],                       # a delete read with another note
    [(-1, ["a", "b", "old"]), (1, ["a", "b", "new"])],  # an update of the note alone
])
def test_a_copy_keeps_only_the_columns_its_rules_read(con, write):
    con.execute("CREATE TABLE link (s VARCHAR, t VARCHAR, note VARCHAR)")
    con.execute(
        "SELECT vesk_create_incremental_view_recursive('path', '\"s\" VARCHAR, \"t\" VARCHAR', ?, 'boolean')",
        ['SELECT p."s", l."t" FROM "path" AS p JOIN "link" AS l ON l."s" = p."t"'],
    ).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('path', ?)", ['SELECT l."s", l."t" FROM "link" AS l']).fetchall()
    con.execute("SELECT vesk_fivm_propagate('path', 'link', 1, ['a', 'b', 'old'], 'true', false)").fetchall()
    for op, row in write:
        con.execute("SELECT vesk_fivm_propagate('path', 'link', ?, ?, 'true', false)", [op, row]).fetchall()
    expected = [] if len(write) == 1 else [("a", "b")]
    assert con.execute("SELECT s, t FROM vesk_fivm_view('path')").fetchall() == expected
    assert con.execute("SELECT vesk_fivm_view_columns('path', 'LINK')").fetchone()[0] == ["s", "t"]


# Every walk of at most 8 roads from a seed (8 nodes: a shortest path needs no more), least per node.
BOUNDED_SHORTEST_CTE = """
WITH RECURSIVE d(id, dist, k) AS (
    SELECT id, w, 0 FROM seed
    UNION
    SELECT r.dst, d.dist + r.w, d.k + 1 FROM d JOIN road AS r ON r.src = d.id WHERE d.k < 8
)
SELECT id, min(dist) FROM d GROUP BY id ORDER BY id
"""


def test_random_tropical_writes_match_recomputation(con):
    # Inserts relax the view from the new row; deletes and raised seeds evaluate it again.
    import random

    rng = random.Random(7)
    view = Weighted(con, "tropical")
    view.seed(1, 0.0)
    present = {}
    for step in range(300):
        if present and rng.random() < 0.35:
            (src, dst), w = rng.choice(sorted(present.items()))
            view.road(-1, src, dst, w)
            del present[(src, dst)]
        elif rng.random() < 0.1:
            key, w = rng.randint(1, 8), float(rng.randint(0, 3))
            con.execute("DELETE FROM seed WHERE id = ?", [key])
            view.seed(key, w)
        else:
            src, dst = rng.randint(1, 8), rng.randint(1, 8)
            if (src, dst) in present:
                continue
            present[(src, dst)] = float(rng.randint(1, 6))
            view.road(1, src, dst, present[(src, dst)])
        assert view.rows() == con.execute(BOUNDED_SHORTEST_CTE).fetchall(), step


def test_random_real_writes_on_a_dag_match_recomputation(con):
    # Inserts carry the view from its rows as they stand; deletes evaluate it again from the seeds.
    # Weights are powers of two (and 0, -1), so every sum is exact whatever its order.
    rng = random.Random(11)
    view = Weighted(con, "real")
    seeds = {}
    present = {}
    for step in range(250):
        choice = rng.random()
        if present and choice < 0.3:
            (src, dst), w = rng.choice(sorted(present.items()))
            del present[(src, dst)]
            write = ("road", -1, [str(src), str(dst), str(w)], str(w))
            con.execute("DELETE FROM road WHERE src = ? AND dst = ?", [src, dst])
        elif choice < 0.45:
            key, w = rng.randint(1, 8), rng.choice([0.5, 1.0, 2.0, -1.0])
            con.execute("DELETE FROM seed WHERE id = ?", [key])
            if key in seeds and rng.random() < 0.4:
                write = ("DIST", -1, [str(key)], str(seeds.pop(key)))
            else:
                seeds[key] = w
                con.execute("INSERT INTO seed VALUES (?, ?)", [key, w])
                write = ("DIST", 1, [str(key)], str(w))
        else:
            src = rng.randint(1, 7)
            dst = rng.randint(src + 1, 8)
            if (src, dst) in present:
                continue
            w = present[(src, dst)] = rng.choice([0.0, 0.5, 1.0, 2.0, -1.0])
            con.execute("INSERT INTO road VALUES (?, ?, ?)", [src, dst, w])
            write = ("road", 1, [str(src), str(dst), str(w)], str(w))
        before = set(view.rows())
        changed = view.propagate(*write)
        after = set(view.rows())
        assert sorted(after) == con.execute(PATH_SUM_CTE).fetchall(), (step, write)
        assert changed == len(before ^ after), (step, write)


@pytest.mark.parametrize("semiring", ["real", "tropical"])
def test_a_long_chain_is_carried_and_cut_exactly(con, semiring):
    # Each insert at the chain's end changes one key; a cut in the middle takes the rest away.
    view = Weighted(con, semiring)
    view.seed(0, 1.0)
    for i in range(200):
        view.road(1, i, i + 1, 1.0)
    expected = PATH_SUM_CTE if semiring == "real" else SHORTEST_CTE
    assert len(view.rows()) == 201
    assert view.rows() == con.execute(expected).fetchall()
    view.road(-1, 100, 101, 1.0)
    assert view.rows() == con.execute(expected).fetchall()
    assert len(view.rows()) == 101


# ---------------------------------------------------------------------------------------------
# Changes noted for a reader that keeps its own copy of a view.


def take_changes(con, view):
    return con.execute(f"SELECT * EXCLUDE (payload) FROM vesk_fivm_view_changes('{view}')").fetchall()


def test_a_copy_kept_from_the_noted_changes_stays_equal_to_the_view(closure):
    con = closure.con
    closure.insert(1, 2)
    con.execute("SELECT vesk_fivm_record_changes('reach')").fetchall()
    # The copy starts as the view stood when the notes began.
    copy = set(closure.rows())
    rng = random.Random(7)
    present = {(1, 2)}
    for step in range(1, 801):
        edge = (rng.randrange(7), rng.randrange(7))
        if edge in present and rng.random() < 0.6:
            present.discard(edge)
            closure.delete(*edge)
        elif edge not in present:
            present.add(edge)
            closure.insert(*edge)
        if step % rng.choice((1, 3, 17)) == 0:
            for src, dst, change in take_changes(con, "reach"):
                assert change in (1, -1)
                # Net changes only: a row gained is not in the copy, a row lost is.
                assert ((src, dst) in copy) == (change < 0), (step, src, dst, change)
                (copy.discard if change < 0 else copy.add)((src, dst))
            assert sorted(copy) == closure.rows() == closure.expected(), step


def test_a_row_gained_and_lost_between_reads_is_not_noted(closure):
    closure.con.execute("SELECT vesk_fivm_record_changes('reach')").fetchall()
    closure.insert(1, 2)
    closure.delete(1, 2)
    assert take_changes(closure.con, "reach") == []
    closure.insert(2, 3)
    assert take_changes(closure.con, "reach") == [(2, 3, 1)]
    # Taken once.
    assert take_changes(closure.con, "reach") == []


def test_changes_are_refused_unless_noted_since_the_last_reset(closure):
    con = closure.con
    with pytest.raises(duckdb.Error, match="does not note its changes"):
        take_changes(con, "reach")
    con.execute("SELECT vesk_fivm_record_changes('reach')").fetchall()
    closure.insert(1, 2)
    con.execute("SELECT vesk_fivm_reset('reach')").fetchall()
    with pytest.raises(duckdb.Error, match="does not note its changes"):
        take_changes(con, "reach")
    with pytest.raises(duckdb.Error, match="no incremental view named 'missing'"):
        take_changes(con, "missing")


def test_a_weighted_view_notes_a_changed_payload_as_the_old_row_lost_and_the_new_gained(con):
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, w DOUBLE)")
    con.execute(
        "SELECT vesk_create_incremental_view_recursive('dist', '\"id\" BIGINT', "
        "'SELECT e.\"dst\" FROM \"dist\" AS p1 JOIN \"edge\" AS e ON e.\"src\" = p1.\"id\"', 'tropical')"
    ).fetchall()
    con.execute("SELECT vesk_fivm_propagate('dist', 'dist', 1, ['1'], '0.0')").fetchall()
    con.execute("SELECT vesk_fivm_propagate('dist', 'edge', 1, ['1', '2', NULL], '5.0')").fetchall()
    con.execute("SELECT vesk_fivm_record_changes('dist')").fetchall()
    con.execute("SELECT vesk_fivm_propagate('dist', 'edge', 1, ['1', '2', NULL], '2.0')").fetchall()
    rows = con.execute("SELECT * FROM vesk_fivm_view_changes('dist') ORDER BY change").fetchall()
    assert rows == [(2, 5.0, -1), (2, 2.0, 1)]


# ---------------------------------------------------------------------------------------------
# Views under memory_limit.


def test_an_insert_past_the_memory_limit_is_refused_and_undone(closure):
    con = closure.con
    # A chain of 1,000 nodes (fed by one statement): closing it into a cycle would derive 10^6 rows.
    con.execute("INSERT INTO edge SELECT range, range + 1 FROM range(999)")
    con.execute("SELECT count(vesk_fivm_propagate('reach', 'edge', 1, [src::VARCHAR, dst::VARCHAR], 'true')) "
                "FROM edge").fetchall()
    con.execute("SELECT vesk_fivm_record_changes('reach')").fetchall()
    before = closure.rows()
    assert len(before) == 999 * 1000 // 2
    # About 12 MiB held now, about 23 MiB with the cycle closed, beside what DuckDB holds.
    con.execute("SET memory_limit = '16MB'")
    with pytest.raises(duckdb.Error, match=r"incremental view 'reach' .*needs about .*, memory_limit is 15.2 MiB"):
        closure.propagate(1, ["999", "0"])
    # Nothing of it stayed: the rows, the copy of the table, the notes (read under a limit that holds
    # their copy too).
    con.execute("SET memory_limit = '64MB'")
    assert closure.rows() == before
    assert take_changes(con, "reach") == []
    con.execute("INSERT INTO edge VALUES (5000, 5001)")
    assert closure.propagate(1, ["5000", "5001"]) == 1
    assert closure.propagate(-1, ["999", "0"]) == 0
    con.execute("SET memory_limit = '2GB'")
    con.execute("INSERT INTO edge VALUES (999, 0)")
    assert closure.propagate(1, ["999", "0"]) > 0
    assert closure.rows() == closure.expected()


def _chain_of_roads(con, semiring, seed):
    """A weighted view seeded at 0 and fed the roads 0 -> 1 -> ... -> 2000 of weight 1."""
    view = Weighted(con, semiring)
    view.seed(0, seed)
    con.execute("INSERT INTO road SELECT range, range + 1, 1.0 FROM range(2000)")
    con.execute("SELECT count(vesk_fivm_propagate('dist', 'road', 1, [src::VARCHAR, dst::VARCHAR, w::VARCHAR], "
                "w::VARCHAR, false)) FROM road").fetchall()
    return view


def test_a_weighted_write_past_the_memory_limit_is_refused_and_undone(con):
    # A chain of 2,000 roads: about 0.8 MiB held, about 1.2 MiB while a delete evaluates it again.
    view = _chain_of_roads(con, "tropical", 0.0)
    before = view.rows()
    # A delete evaluates the view again; an insert that lowers every value past it is relaxed from the
    # new road alone. The view shares the limit with what DuckDB holds (about 0.3 MiB here).
    writes = [("1500KB", -1, ["3", "4", "1.0"]), ("1MB", 1, ["0", "5", "0.5"])]
    for limit, op, row in writes:
        con.execute(f"SET memory_limit = '{limit}'")
        with pytest.raises(duckdb.Error, match=r"incremental view 'dist' .*needs about .*, memory_limit is"):
            view.propagate("road", op, row, row[2])
        # Nothing of it stayed: the rows and the copy of the table (the write is taken again below). The
        # rows are read under a limit that holds their copy too.
        con.execute("SET memory_limit = '1GB'")
        assert view.rows() == before
    con.execute("SET memory_limit = '1GB'")
    for _limit, op, row in writes:
        if op > 0:
            con.execute("INSERT INTO road VALUES (?, ?, ?)", [int(row[0]), int(row[1]), float(row[2])])
        else:
            con.execute("DELETE FROM road WHERE src = ? AND dst = ?", [int(row[0]), int(row[1])])
        assert view.propagate("road", op, row, row[2]) > 0
        assert view.rows() == con.execute(SHORTEST_CTE).fetchall()


def test_a_real_insert_past_the_memory_limit_is_refused_and_undone(con):
    # An insert carried from the view as it stands is undone as a whole: its rows, seed or copy.
    view = _chain_of_roads(con, "real", 1.0)
    before = view.rows()
    writes = [("road", ["0", "5", "0.5"], "0.5"), ("DIST", ["3"], "2.0")]
    for table, row, weight in writes:
        con.execute("SET memory_limit = '1MB'")
        with pytest.raises(duckdb.Error, match=r"incremental view 'dist' .*needs about .*, memory_limit is"):
            view.propagate(table, 1, row, weight)
        con.execute("SET memory_limit = '1GB'")
        assert view.rows() == before
    con.execute("SET memory_limit = '1GB'")
    con.execute("INSERT INTO road VALUES (0, 5, 0.5)")
    con.execute("INSERT INTO seed VALUES (3, 2.0)")
    for table, row, weight in writes:
        assert view.propagate(table, 1, row, weight) > 0
    assert view.rows() == con.execute(PATH_SUM_CTE).fetchall()
