"""A Boolean view kept in a table, maintained by DuckDB statements, against a recursive CTE.

The base table has no key and holds NULLs and repeated rows; the view's table is tried with and
without a primary key. After every write the table must hold what the CTE gives, each row once.
"""

import random

import duckdb
import pytest

from morvik_duckdb.compiler import fivm_table_views
from morvik_duckdb.compiler.fivm_table_views import TableView, fill_table_view, propagate_to_table_view
from engine_release import release_and_close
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


# (keyed, owned): a plain table, a keyed one, and a keyed one the view's rules own, which the fill
# stores without its key, a few sources at a time.
TABLES = [(False, False), (True, False), (True, True)]


@pytest.mark.parametrize("keyed, owned", TABLES, ids=["plain table", "keyed table", "table the rules own"])
def test_writes_keep_a_table_view_equal_to_the_recursive_cte(keyed, owned, monkeypatch):
    # Parts of two sources, ordered or not by turns.
    monkeypatch.setattr(fivm_table_views, "_FILL_SOURCES", 2)
    monkeypatch.setattr(fivm_table_views, "_FILL_WHOLE_EDGES", 0)
    monkeypatch.setattr(fivm_table_views, "_CLUSTER_ROWS", 3)
    con = engine_connection()
    con.execute("SET memory_limit = '1GB'")
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, kind INTEGER, note VARCHAR)")
    key = ", PRIMARY KEY (src, dst)" if keyed else ""
    con.execute("CREATE TABLE reach_rows (src BIGINT, dst BIGINT" + key + ")")
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                "'boolean')", [RECURSIVE_SQL]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()
    rng = random.Random(45)
    nulls = not keyed or owned
    nodes = [1, 2, 3, 4, 5, 6, 7, None] if nulls else [1, 2, 3, 4, 5, 6, 7]
    start = [(rng.choice(nodes), rng.choice(nodes), rng.choice([1, 1, 0]), "x") for _ in range(10)]
    if not nulls:
        start = [r for r in start if r[0] is not None and r[1] is not None]
    con.executemany("INSERT INTO edge VALUES (?, ?, ?, ?)", start)
    tv = TableView("reach", "reach_rows", ("src", "dst"), owned=owned)
    fill_table_view(con, tv)
    assert _rows(con, "SELECT * FROM reach_rows") == _rows(con, CLOSURE)
    assert bool(_declared(con, "reach_rows")[1]) == (keyed and not owned)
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
            if not nulls and None in row[:2]:
                continue
            con.execute("INSERT INTO edge VALUES (?, ?, ?, ?)", list(row))
            sent = [tuple(None if v is None else str(v) for v in row)] if step % 3 == 0 else [row]
            propagate_to_table_view(con, tv, "edge", 1, sent)
        view = con.execute("SELECT * FROM reach_rows").fetchall()
        assert len(view) == len(set(view)), "step " + str(step)
        assert sorted(view, key=repr) == _rows(con, CLOSURE), "step " + str(step)
    release_and_close(con)


def _declared(con, table):
    """What the catalog says of `table`: its statement, constraints and indexes."""
    return (con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]).fetchall(),
            sorted(con.execute("SELECT constraint_type, constraint_column_names FROM duckdb_constraints() "
                               "WHERE table_name = ?", [table]).fetchall(), key=repr),
            con.execute("SELECT index_name FROM duckdb_indexes() WHERE table_name = ?", [table]).fetchall())


class _FailingStatements:
    """A connection whose statements starting with `prefix` fail; everything else is the connection's."""

    def __init__(self, con, prefix):
        self._wrapped, self._prefix = con, prefix

    def execute(self, query, *args, **kwargs):
        if str(query).startswith(self._prefix):
            raise RuntimeError("out of memory")
        return self._wrapped.execute(query, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._wrapped, name)


# Tables the fill may build afresh (nothing but the view's columns and its key) and tables it must
# fill in place, since a new table would lose what they declare.
FILL_TABLES = [
    ("key alone", "CREATE TABLE reach_rows (src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))", (), True),
    ("key in the other order", 'CREATE TABLE reach_rows ("DST" BIGINT, src BIGINT, PRIMARY KEY ("DST", src))', (), True),
    ("no key", "CREATE TABLE reach_rows (src BIGINT, dst BIGINT)", (), False),
    ("an index of its own", "CREATE TABLE reach_rows (src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))",
     ("CREATE INDEX reach_dst ON reach_rows (dst)",), False),
    ("a check", "CREATE TABLE reach_rows (src BIGINT, dst BIGINT CHECK (dst >= 0), PRIMARY KEY (src, dst))", (), False),
    ("a default", "CREATE TABLE reach_rows (src BIGINT, dst BIGINT DEFAULT 7, PRIMARY KEY (src, dst))", (), False),
    ("a column besides", "CREATE TABLE reach_rows (src BIGINT, dst BIGINT, note VARCHAR, PRIMARY KEY (src, dst))",
     (), False),
    ("a table referring to it", "CREATE TABLE reach_rows (src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))",
     ("CREATE TABLE pin (src BIGINT, dst BIGINT, FOREIGN KEY (src, dst) REFERENCES reach_rows (src, dst))",), False),
]


@pytest.mark.parametrize("owned", [False, True], ids=["", "owned"])
@pytest.mark.parametrize("case, create, more, afresh", FILL_TABLES, ids=[c[0] for c in FILL_TABLES])
def test_a_fill_keeps_what_the_table_declares(case, create, more, afresh, owned, monkeypatch):
    """A table the view's rules own and that holds nothing but the view's columns is built again without
    its key; any other keeps what it declares."""
    roads = []
    built = fivm_table_views._fill_keyed_afresh
    monkeypatch.setattr(fivm_table_views, "_fill_keyed_afresh", lambda *a: roads.append(built(*a)) or roads[-1])
    con = engine_connection()
    try:
        con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, kind INTEGER, note VARCHAR)")
        con.execute(create)
        for sql in more:
            con.execute(sql)
        dst = "DST" if "DST" in create else "dst"
        con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                    "'boolean')", [RECURSIVE_SQL]).fetchall()
        con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()
        con.executemany("INSERT INTO edge VALUES (?, ?, 1, 'x')", [(1, 2), (2, 3), (3, 1), (4, 5)])
        # A row the fill replaces.
        con.execute("INSERT INTO reach_rows (src, " + dst + ") VALUES (9, 9)")
        declared = _declared(con, "reach_rows")
        tv = TableView("reach", "reach_rows", ("src", dst), owned=owned)
        fill_table_view(con, tv)
        assert _rows(con, "SELECT src, " + dst + " FROM reach_rows") == _rows(con, CLOSURE)
        rebuilt = owned and case in ("key alone", "key in the other order", "no key")
        if rebuilt:
            assert _declared(con, "reach_rows")[1:] == ([], [])
        else:
            assert _declared(con, "reach_rows") == declared
        assert roads == ([] if rebuilt else [afresh])
        assert not con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '__vesk%'").fetchall()
        # The writes that follow keep it, through the key where there is one.
        con.execute("INSERT INTO edge VALUES (5, 1, 1, 'x')")
        propagate_to_table_view(con, tv, "edge", 1, [(5, 1, 1, "x")])
        assert _rows(con, "SELECT src, " + dst + " FROM reach_rows") == _rows(con, CLOSURE)
    finally:
        release_and_close(con)


def _keyed_reach_view(con, recursive=RECURSIVE_SQL):
    """The view `reach` over an empty edge table, kept in a keyed table `reach_rows`."""
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, kind INTEGER, note VARCHAR)")
    con.execute("CREATE TABLE reach_rows (src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))")
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                "'boolean')", [recursive]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()


# The closure of the base rule (the recursive rule follows the same kind of edge).
CLOSURE_RECURSIVE_SQL = RECURSIVE_SQL + ' WHERE e."kind" = 1'
# (view, owned, whole): the fill builds a keyed table, or one without the key (the closure a few sources at a
# time, or every source by one statement).
FILLS = [(RECURSIVE_SQL, False, False), (RECURSIVE_SQL, True, False), (CLOSURE_RECURSIVE_SQL, True, False),
         (CLOSURE_RECURSIVE_SQL, True, True)]


@pytest.mark.parametrize("recursive, owned, whole", FILLS, ids=["keyed", "owned", "owned closure", "owned closure whole"])
@pytest.mark.parametrize("failing", ["INSERT INTO", "ALTER TABLE", 'DROP TABLE "reach_rows"', "CREATE TEMPORARY",
                                     "SELECT e IS NOT NULL, vesk_closure_pairs_into("])
def test_a_fill_that_fails_leaves_the_table_as_it_was(failing, recursive, owned, whole, monkeypatch):
    monkeypatch.setattr(fivm_table_views, "_FILL_SOURCES", 1)
    monkeypatch.setattr(fivm_table_views, "_FILL_WHOLE_EDGES", 10 ** 9 if whole else 0)
    if "vesk_closure_pairs_into" in failing:
        if recursive != CLOSURE_RECURSIVE_SQL or not owned:
            pytest.skip("only an owned closure is filled by the engine's walk")
    else:
        # DuckDB's statements fill the closure (the engine's walk is the road tried first).
        monkeypatch.setattr(fivm_table_views, "_walk_closure", lambda *args: False)
    con = engine_connection()
    try:
        _keyed_reach_view(con, recursive)
        con.executemany("INSERT INTO edge VALUES (?, ?, 1, 'x')", [(1, 2), (2, 3)])
        con.executemany("INSERT INTO reach_rows VALUES (?, ?)", [(7, 8), (8, 9)])
        declared = _declared(con, "reach_rows")
        tv = TableView("reach", "reach_rows", ("src", "dst"), owned=owned)
        if failing == "CREATE TEMPORARY" and recursive != CLOSURE_RECURSIVE_SQL:
            fill_table_view(_FailingStatements(con, failing), tv)
            assert _rows(con, "SELECT * FROM reach_rows") == _rows(con, CLOSURE)
            return
        with pytest.raises(RuntimeError, match="out of memory"):
            fill_table_view(_FailingStatements(con, failing), tv)
        assert _rows(con, "SELECT * FROM reach_rows") == [(7, 8), (8, 9)]
        assert _declared(con, "reach_rows") == declared
        assert not con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '__vesk%'").fetchall()
    finally:
        release_and_close(con)


def test_a_table_the_catalog_keeps_from_being_replaced_is_filled_in_place():
    con = engine_connection()
    try:
        _keyed_reach_view(con)
        con.executemany("INSERT INTO edge VALUES (?, ?, 1, 'x')", [(1, 2), (2, 3), (3, 1)])
        con.execute("INSERT INTO reach_rows VALUES (7, 8)")
        declared = _declared(con, "reach_rows")

        class Refusing(_FailingStatements):
            def execute(self, query, *args, **kwargs):
                if str(query).startswith('DROP TABLE "reach_rows"'):
                    raise duckdb.DependencyException("something depends on reach_rows")
                return self._wrapped.execute(query, *args, **kwargs)

        fill_table_view(Refusing(con, None), TableView("reach", "reach_rows", ("src", "dst")))
        assert _rows(con, "SELECT * FROM reach_rows") == _rows(con, CLOSURE)
        assert _declared(con, "reach_rows") == declared
        assert not con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '__vesk%'").fetchall()
    finally:
        release_and_close(con)


@pytest.mark.parametrize("key_type", ["BIGINT", "VARCHAR"])
@pytest.mark.parametrize("group_rows", [2, 7, 10 ** 6])
def test_a_closure_filled_whole_is_copied_in_by_ranges_of_sources_without_losing_a_row(key_type, group_rows,
                                                                                        monkeypatch):
    # Row groups of `group_rows` rows: the fill's rows go in by ranges of their sources, one per row group,
    # the bounds between them held by many rows (repeated sources), a NULL source with the first range.
    monkeypatch.setattr(fivm_table_views, "_ROW_GROUP_ROWS", group_rows)
    monkeypatch.setattr(fivm_table_views, "_CLUSTER_ROWS", 10 ** 9)
    con = engine_connection()
    try:
        con.execute(f"CREATE TABLE edge (src {key_type}, dst {key_type}, kind INTEGER, note VARCHAR)")
        con.execute(f"CREATE TABLE reach_rows (src {key_type}, dst {key_type})")
        con.execute("SELECT vesk_create_incremental_view_recursive('reach', ?, ?, 'boolean')",
                    [f'"src" {key_type}, "dst" {key_type}', CLOSURE_RECURSIVE_SQL]).fetchall()
        con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()
        rng = random.Random(group_rows)
        nodes = [1, 2, 3, 3, 3, 4, 5, 6, 7, 8, None]

        def end():
            value = rng.choice(nodes)
            return value if value is None or key_type == "BIGINT" else str(value)

        con.executemany("INSERT INTO edge VALUES (?, ?, ?, 'x')",
                        [(end(), end(), rng.choice([1, 1, 0])) for _ in range(24)])
        tv = TableView("reach", "reach_rows", ("src", "dst"), owned=True)
        fill_table_view(con, tv)
        closure = CLOSURE.replace("ON e.src = r.dst", "ON e.src = r.dst WHERE e.kind = 1")
        held = con.execute("SELECT * FROM reach_rows").fetchall()
        assert len(held) == len(set(held))
        assert sorted(held, key=repr) == _rows(con, closure)
        assert any(src is None for src, _dst in held)
    finally:
        release_and_close(con)
