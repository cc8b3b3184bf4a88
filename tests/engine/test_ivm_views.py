"""Incremental views in the engine: their definitions, the tables each one is listed for, reading
a view, and the arguments the engine refuses."""

import duckdb
import pytest

CLOSURE_SQL = (
    'SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" = p1."dst"'
)
BASE_SQL = 'SELECT e."src", e."dst" FROM "edge" AS e'


def create_closure(con, name="reach", semiring="boolean"):
    con.execute(
        "SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?)",
        [name, '"src" BIGINT, "dst" BIGINT', CLOSURE_SQL.replace('"reach"', f'"{name}"'), semiring],
    ).fetchall()


def views_for(con, table, boolean_only=False):
    function = "vesk_fivm_boolean_views_for_table" if boolean_only else "vesk_fivm_views_for_table"
    return con.execute(f"SELECT {function}(?)", [table]).fetchone()[0]


def test_a_new_view_is_empty_with_its_columns_then_payload(con):
    create_closure(con)
    result = con.execute("SELECT * FROM vesk_fivm_view(?)", ["reach"])
    assert [d[0] for d in result.description] == ["src", "dst", "payload"]
    assert result.fetchall() == []
    # Its columns keep their declared types, so the library's INSERT ... SELECT and UPDATE ... FROM
    # compare keys without casts.
    described = con.execute("DESCRIBE SELECT * FROM vesk_fivm_view('reach')").fetchall()
    assert [(row[0], row[1]) for row in described] == [("src", "BIGINT"), ("dst", "BIGINT"), ("payload", "BOOLEAN")]


def test_a_view_is_listed_for_every_table_its_rules_read_in_any_case(con):
    create_closure(con, "Reach")
    assert views_for(con, "edge") == ["Reach"]
    assert views_for(con, "EDGE", boolean_only=True) == ["Reach"]
    # Never for itself, and an unknown table has an empty list, not an error.
    assert views_for(con, "reach") == []
    assert views_for(con, "nothing") == []
    # A table read only by a rule added later is listed too.
    con.execute(
        "SELECT vesk_add_incremental_view_rule(?, ?)",
        ["REACH", 'SELECT s."a", s."b" FROM main."Seed" AS s'],
    ).fetchall()
    assert views_for(con, "seed") == ["Reach"]


def test_weighted_views_are_left_out_of_the_boolean_list(con):
    create_closure(con, "reach")
    con.execute(
        "SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?)",
        ["dist", '"id" BIGINT', 'SELECT e."dst" FROM "dist" AS p1 JOIN "edge" AS e ON e."src" = p1."id"', "Tropical"],
    ).fetchall()
    assert views_for(con, "edge") == ["reach", "dist"]
    assert views_for(con, "edge", boolean_only=True) == ["reach"]
    described = con.execute("DESCRIBE SELECT * FROM vesk_fivm_view('DIST')").fetchall()
    assert [(row[0], row[1]) for row in described] == [("id", "BIGINT"), ("payload", "DOUBLE")]


@pytest.mark.parametrize("columns, rule, now", [
    ('"src" BIGINT', 'SELECT e.src FROM edge e', 1),
    ('"src" BIGINT, "dst" BIGINT, "z" BIGINT', 'SELECT e.src, e.dst, e.dst FROM edge e', 3),
], ids=["narrower", "wider"])
def test_a_read_bound_before_its_view_was_defined_again_is_refused(con, columns, rule, now):
    """The view is defined again, with another width, by the same statement that reads it: the scan
    was bound with the old columns and is refused rather than read past the rows it gets."""
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
    con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    create_closure(con)
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()
    con.execute("SELECT count(vesk_fivm_propagate('reach', 'edge', 1, [src::VARCHAR, dst::VARCHAR], 'true')) "
                "FROM edge").fetchall()
    with pytest.raises(duckdb.Error, match=f"view 'reach' has {now} columns now, not the 2 it had"):
        con.execute("SELECT * FROM (SELECT vesk_create_incremental_view_recursive('reach', ?, ?, 'boolean') AS x) a, "
                    "vesk_fivm_view('reach') b", [columns, rule]).fetchall()
    # The view is the new one, readable and empty.
    assert con.execute("SELECT count(*) FROM vesk_fivm_view('reach')").fetchone()[0] == 0


def test_creating_a_view_again_is_harmless(con):
    create_closure(con)
    create_closure(con)
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE_SQL]).fetchall()
    assert views_for(con, "edge") == ["reach"]


@pytest.mark.parametrize(
    "sql, params, message",
    [
        ("SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?)",
         ["", '"a" BIGINT', BASE_SQL, "boolean"], "must not be empty"),
        ("SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?)",
         ["v", '"a" BIGINT', BASE_SQL, "bogus"], "unknown semiring 'bogus'"),
        ("SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?)",
         ["v", '"a"', BASE_SQL, "boolean"], "column 'a' has no type"),
        ("SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?)",
         ["v", '"a" BIGINT, "A" BIGINT', BASE_SQL, "boolean"], "appears twice"),
        ("SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?)",
         ["v", '"a" BIGINT', "DELETE FROM edge", "boolean"], "must be a SELECT"),
        ("SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?)",
         ["v", '"a" BIGINT, "b" BIGINT', BASE_SQL, "tropical"], "exactly one key column"),
        ("SELECT vesk_create_incremental_view(?, ?, ?)",
         ["v", 'SELECT a.x FROM "t" AS a JOIN "T" AS b ON a.x = b.x', "natural"], "names table 't' twice"),
        ("SELECT vesk_add_incremental_view_rule(?, ?)", ["missing", BASE_SQL],
         "no incremental view named 'missing'"),
        ("SELECT * FROM vesk_fivm_view(?)", ["missing"], "no incremental view named 'missing'"),
        ("SELECT * FROM vesk_fivm_view(NULL)", None, "must name an incremental view"),
    ],
)
def test_malformed_arguments_are_refused(con, sql, params, message):
    with pytest.raises(duckdb.Error, match=message):
        con.execute(sql, params).fetchall()


@pytest.mark.parametrize(
    "rule, message",
    [
        ('SELECT p1."src", e."dst" FROM "reach" AS p1 LEFT JOIN "edge" AS e ON e."src" = p1."dst"',
         "unexpected 'LEFT'"),
        ('SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" + 1 = p1."dst"',
         "unsupported character '\\+'"),
        ('SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" = p1."dst" OR e.x IN (1)',
         "only comparisons"),
        ('SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS e ON (e."src" = p1."dst"',
         "expected '\\)'"),
        ('SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" = p1."dst" AND e.x = NULL',
         "IS \\[NOT\\] NULL"),
        ('SELECT p1."src", q."dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" = p1."dst"',
         "unknown alias 'q'"),
        ('SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS p1 ON TRUE', "alias 'p1' is used twice"),
        ('SELECT "src", "dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" = p1."dst"', "must be qualified"),
    ],
)
def test_rules_outside_the_maintained_shape_are_refused(con, rule, message):
    with pytest.raises(duckdb.Error, match=message):
        con.execute(
            "SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, 'boolean')",
            [rule],
        ).fetchall()
    # Nothing was defined.
    with pytest.raises(duckdb.Error, match="no incremental view"):
        con.execute("SELECT * FROM vesk_fivm_view('reach')").fetchall()


def test_a_view_is_listed_emptied_and_names_its_tables(con):
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
    create_closure(con, "Reach")
    con.execute("SELECT vesk_add_incremental_view_rule(?, ?)", ["reach", BASE_SQL]).fetchall()
    con.execute("SELECT vesk_fivm_propagate('reach', 'edge', 1, ['1', '2'], 'true', false)").fetchall()
    assert con.execute("SELECT vesk_fivm_view_names(), vesk_fivm_view_tables('REACH')").fetchone() == (
        ["Reach"], ["edge"])
    # Emptied, copies included: the same row propagated again derives again.
    assert con.execute("SELECT vesk_fivm_reset('reach')").fetchone()[0] == ["edge"]
    assert con.execute("SELECT * FROM vesk_fivm_view('reach')").fetchall() == []
    assert con.execute("SELECT vesk_fivm_propagate('reach', 'edge', 1, ['1', '2'], 'true', false)").fetchone()[0] == 1
    for function in ("vesk_fivm_reset", "vesk_fivm_view_tables"):
        with pytest.raises(duckdb.Error, match="no incremental view named 'nothing'"):
            con.execute(f"SELECT {function}('nothing')").fetchall()


def test_a_rule_may_join_with_cross_join(con):
    con.execute("CREATE TABLE node (id BIGINT)")
    con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
    con.execute(
        "SELECT vesk_create_incremental_view_recursive('r', '\"a\" BIGINT, \"b\" BIGINT', ?, 'boolean')",
        ['SELECT "n1"."id" AS "x", "n2"."id" AS "y" FROM "node" AS "n1" CROSS JOIN "node" AS "n2" '
         'INNER JOIN "edge" AS "e" ON "e"."src" = "n1"."id" AND "e"."dst" = "n2"."id"'],
    ).fetchall()
    for table, row in [("node", ["1"]), ("node", ["2"]), ("edge", ["1", "2"]), ("edge", ["2", "3"])]:
        con.execute("SELECT vesk_fivm_propagate('r', ?, 1, ?, 'true', false)", [table, row]).fetchall()
    # The edge to 3 has no node 3: nothing of it is derived.
    assert con.execute("SELECT a, b FROM vesk_fivm_view('r')").fetchall() == [(1, 2)]
