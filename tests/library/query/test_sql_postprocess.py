"""The text rewrites of compiled SQL: worked examples, string-literal safety, parameters."""

import duckdb
import pytest

from morvik_duckdb.compiler.sql_postprocess import (
    fix_where_having,
    postprocess_sql,
    rewrite_anti_semijoin_exists,
    rewrite_not_exists,
    split_top_level_commas,
)

WORKED = [
    (  # aggregate conjunct moves to HAVING
        'SELECT "c"."region" AS "region", COUNT("c"."id") AS "n" FROM "Customer" AS "c" WHERE "c"."active" = TRUE AND COUNT("c"."id") > 5 GROUP BY "c"."region"',
        'SELECT "c"."region" AS "region", COUNT("c"."id") AS "n" FROM "Customer" AS "c"  WHERE "c"."active" = TRUE GROUP BY "c"."region" HAVING COUNT("c"."id") > 5',
    ),
    (  # CTE block; only conjunct is an aggregate; placeholder bound
        'WITH "q1" AS (SELECT "o"."cust" AS "cust" FROM "Order" AS "o" WHERE SUM("o"."amount") >= \'__VESK_PARAM_min_total__\' GROUP BY "o"."cust") SELECT "q1"."cust" FROM "q1"',
        'WITH "q1" AS (SELECT "o"."cust" AS "cust" FROM "Order" AS "o"  GROUP BY "o"."cust" HAVING SUM("o"."amount") >= $min_total) SELECT "q1"."cust" FROM "q1"',
    ),
    (
        'SELECT "p"."category" AS "category" FROM "Product" AS "p" WHERE MAX("p"."price") > 100 GROUP BY "p"."category" ORDER BY "category" LIMIT 10',
        'SELECT "p"."category" AS "category" FROM "Product" AS "p"  GROUP BY "p"."category" HAVING MAX("p"."price") > 100 ORDER BY "category" LIMIT 10',
    ),
    (
        'SELECT "o"."id" AS "id" FROM "Option" AS "o" WHERE "o"."allowed_in" = \'EU\'',
        'SELECT "o"."id" AS "id" FROM "Option" AS "o" WHERE "o"."allowed_in" || \'\' = \'EU\'',
    ),
    (
        "SELECT x FROM t WHERE count(y) > 1 group by x",
        "SELECT x FROM t  GROUP BY x HAVING count(y) > 1",
    ),
    (  # NOT EXISTS: negation-only self-join alias
        'SELECT "p"."name" AS "name" FROM "Person" AS "p", "Person" AS "q" WHERE "p"."age" > 30 AND NOT("q"."manager" = "p"."id") ORDER BY "name"',
        'SELECT "p"."name" AS "name" FROM "Person" AS "p" WHERE "p"."age" > 30 AND NOT EXISTS (SELECT 1 FROM "Person" AS "q" WHERE "q"."manager" = "p"."id") ORDER BY "name"',
    ),
    (
        'SELECT "c"."name" AS "name", SUM("o"."amount") AS "total" FROM "Customer" AS "c", "Order" AS "o", "Company" AS "k" WHERE "o"."customer" = "c"."id" AND NOT("k"."owner" = "c"."id") AND NOT("o"."status" = \'void\') GROUP BY "c"."name" ORDER BY "total" DESC',
        'SELECT "c"."name" AS "name", SUM("o"."amount") AS "total" FROM "Customer" AS "c", "Order" AS "o" WHERE "o"."customer" = "c"."id" AND NOT EXISTS (SELECT 1 FROM "Company" AS "k" WHERE "k"."owner" = "c"."id") AND NOT("o"."status" = \'void\') GROUP BY "c"."name" ORDER BY "total" DESC',
    ),
    (  # anti-join with JOIN syntax, ORDER BY and LIMIT
        'SELECT "p"."id" AS "p", "q"."id" AS "q" FROM "Person" AS "p" JOIN "Person" AS "q" ON ("q"."id" = "p"."manager") WHERE "p"."age" > 30 AND NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."src" = "p"."id" AND "knows"."dst" = "q"."id")) ORDER BY "p"."id" LIMIT 5',
        'SELECT "p"."id" AS "p", "q"."id" AS "q" FROM "Person" AS "p" JOIN "Person" AS "q" ON ("q"."id" = "p"."manager") ANTI JOIN "knows" AS "knows_anti1" ON ("knows_anti1"."src" = "p"."id" AND "knows_anti1"."dst" = "q"."id") WHERE "p"."age" > 30 ORDER BY "p"."id" LIMIT 5',
    ),
    (  # two anti-joins, second alias numbered on
        'SELECT "p"."id" AS "p" FROM "Person" AS "p" WHERE NOT(EXISTS (SELECT 1 FROM "follows" WHERE "follows"."src" = "p"."id")) AND NOT(EXISTS (SELECT 1 FROM "follows" WHERE "follows"."dst" = "p"."id"))',
        'SELECT "p"."id" AS "p" FROM "Person" AS "p" ANTI JOIN "follows" AS "follows_anti1" ON ("follows_anti1"."src" = "p"."id") ANTI JOIN "follows" AS "follows_anti2" ON ("follows_anti2"."dst" = "p"."id") ',
    ),
    (
        "a = '__VESK_PARAM_p__' AND c = __VESK_PARAM_r__ LIMIT '__VESK_PARAM_k__'",
        "a = $p AND c = __VESK_PARAM_r__ LIMIT $k",
    ),
]


@pytest.mark.parametrize("raw, expected", WORKED)
def test_worked_examples(raw, expected):
    assert postprocess_sql(raw) == expected


# Text that a user's value put inside a string literal or a quoted name must
# come out exactly as it went in.
UNCHANGED = [
    # an injected negated subquery inside a literal never becomes a live ANTI JOIN
    """SELECT "p"."id" AS "id" FROM "Person" AS "p" WHERE "p"."name" = 'x NOT(EXISTS (SELECT 1 FROM "secret" WHERE "secret"."k" = 1))'""",
    # " AND ", WHERE and GROUP BY inside literals do not reshape the WHERE
    """SELECT "t"."k" AS "k" FROM "T" AS "t" WHERE "t"."a" = 'COUNT(x) > 1 AND y' GROUP BY "t"."k\"""",
    """SELECT "t"."k" AS "k" FROM "T" AS "t" WHERE "t"."a" = ' WHERE SUM(z) > 0 GROUP BY q' """,
    # a marker inside a longer literal, or doubled-quote tricks around it, stays text
    """SELECT 1 WHERE "t"."a" = 'a''__VESK_PARAM_p__''b'""",
    """SELECT 1 WHERE "t"."a" = 'prefix __VESK_PARAM_p__'""",
    # a quoted name holding the marker is a name, not a parameter
    """SELECT "__VESK_PARAM_p__" FROM "T" AS "t\"""",
    # an aggregate's FILTER (WHERE ...) belongs to the aggregate
    'SELECT COUNT("t"."x") FILTER (WHERE "t"."p") AS "n", SUM("t"."y") AS "s" FROM "T" AS "t" GROUP BY "t"."k"',
    # a column named like a keyword does not cut the WHERE text
    'SELECT "t"."k" AS "k" FROM "T" AS "t" WHERE "t"."limit" > 1 AND COUNT("t"."x") > 1 AND "t"."group" = 2',
    # names and literals spelling the mask's own tokens are restored as written,
    # with or without a literal or name of that number in the text
    """SELECT "p"."name" AS "x'\x010\x01'y" FROM "P" AS "p" WHERE "p"."name" = '" FROM p; DROP TABLE canary; SELECT 1 AS "'""",
    """SELECT 1 AS "x'\x017\x01'y", 2 AS "a""\x020\x02""b\"""",
    """SELECT '"\x020\x02"' AS "k", '\x010\x01' AS "j\"""",
]


@pytest.mark.parametrize("raw", UNCHANGED)
def test_literals_and_names_are_never_rewritten(raw):
    assert postprocess_sql(raw) == raw


def test_rewrite_restores_names_spelling_mask_tokens():
    """A rewrite that fires puts every name and literal back as it stood, once."""
    raw = (
        """SELECT "t"."k" AS "x'\x010\x01'y" FROM "T" AS "t" WHERE "t"."b" = '"; DROP TABLE c; --' """
        """AND SUM("t"."c") > 0 GROUP BY "t"."k\""""
    )
    assert postprocess_sql(raw) == (
        """SELECT "t"."k" AS "x'\x010\x01'y" FROM "T" AS "t"  WHERE "t"."b" = '"; DROP TABLE c; --' """
        """GROUP BY "t"."k" HAVING SUM("t"."c") > 0"""
    )


def test_rewrite_keeps_the_literal_that_holds_and_keywords():
    raw = """SELECT "t"."k" AS "k" FROM "T" AS "t" WHERE "t"."b" = 'x AND COUNT(y) > 2' AND SUM("t"."c") > 0 GROUP BY "t"."k\""""
    assert fix_where_having(raw) == (
        """SELECT "t"."k" AS "k" FROM "T" AS "t"  WHERE "t"."b" = 'x AND COUNT(y) > 2' GROUP BY "t"."k" HAVING SUM("t"."c") > 0"""
    )


@pytest.mark.parametrize(
    "raw",
    [
        # a subquery in the WHERE, a name containing WITH, a WHERE without GROUP BY
        'SELECT 1 FROM "A" AS "a" WHERE "a"."y" IN (SELECT "b"."y" FROM "B" AS "b") AND COUNT(*) > 1 GROUP BY "a"."k"',
        'SELECT 1 FROM "T" AS "t" WHERE "t"."withdrawn" AND COUNT(*) > 1 GROUP BY "t"."k"',
        'SELECT 1 FROM "T" AS "t" WHERE COUNT(*) > 1',
        # a WHERE inside a derived table whose GROUP BY belongs to the outer block
        'SELECT "s"."k" FROM (SELECT "t"."k" AS "k" FROM "T" AS "t" WHERE COUNT("t"."x") > 1) AS "s" GROUP BY "s"."k"',
        'SELECT 1 FROM "T" AS "t" WHERE MEDIAN("t"."x") > 1 GROUP BY "t"."k"',
    ],
)
def test_where_having_declines(raw):
    assert fix_where_having(raw) == raw


@pytest.mark.parametrize(
    "raw",
    [
        'SELECT "p"."id" FROM "Person" AS "p" JOIN "Q" AS "q" ON (1=1) WHERE NOT("q"."m" = "p"."id")',
        'SELECT COUNT(*) FROM "Person" AS "p", "Person" AS "q" WHERE NOT("q"."m" = "p"."id")',
        'SELECT count( 1) FROM "Person" AS "p", "Person" AS "q" WHERE NOT("q"."m" = "p"."id")',
        'SELECT "p"."id" FROM "Person" AS "p", "Person" AS "q" WHERE NOT("q"."q" = 1)',
        # a LIMIT right behind the negation: its NOT( does not close at the conjunct's end
        'SELECT "p"."id" FROM "Person" AS "p", "Person" AS "q" WHERE NOT("q"."m" = "p"."id") LIMIT 5',
        # the first FROM is a leading CTE's
        'WITH "c" AS (SELECT "x"."a" AS "a" FROM "X" AS "x" WHERE "x"."a" > 1) SELECT "p"."id" FROM "Person" AS "p", "Person" AS "q" WHERE NOT("q"."m" = "p"."id")',
    ],
)
def test_not_exists_declines(raw):
    assert rewrite_not_exists(raw) == raw


def test_not_exists_drops_only_the_aliased_entry_not_a_table_named_like_it():
    raw = 'SELECT "p"."id" AS "id" FROM "Person" AS "p", "q" AS "t", "Person" AS "q" WHERE "t"."x" = "p"."id" AND NOT("q"."m" = "p"."id")'
    assert rewrite_not_exists(raw) == (
        'SELECT "p"."id" AS "id" FROM "Person" AS "p", "q" AS "t" WHERE "t"."x" = "p"."id" AND NOT EXISTS (SELECT 1 FROM "Person" AS "q" WHERE "q"."m" = "p"."id")'
    )


@pytest.mark.parametrize(
    "raw",
    [
        'SELECT 1 FROM "P" AS "p" WHERE NOT(EXISTS (SELECT 1 FROM "R" AS "r" WHERE "r"."a" = "p"."id"))',
        'SELECT 1 FROM "P" AS "p" WHERE not(exists (select 1 from "R" WHERE "R"."a" = "p"."id"))',
        'SELECT 1 FROM "P" AS "p" WHERE NOT EXISTS (SELECT 1 FROM "R" WHERE "R"."a" = "p"."id")',
        # a comma FROM list: an ANTI JOIN would bind to its last item only
        'SELECT 1 FROM "P" AS "p", "Q" AS "q" WHERE "q"."x" = "p"."id" AND NOT(EXISTS (SELECT 1 FROM "R" WHERE "R"."a" = "p"."id"))',
        # the first FROM ... WHERE is a leading CTE's
        'WITH "c" AS (SELECT "x"."a" AS "a" FROM "X" AS "x" WHERE "x"."a" > 1) SELECT 1 FROM "P" AS "p" WHERE NOT(EXISTS (SELECT 1 FROM "R" WHERE "R"."a" = "p"."id"))',
    ],
)
def test_anti_join_declines(raw):
    assert rewrite_anti_semijoin_exists(raw) == raw


@pytest.mark.parametrize(
    "text, pieces",
    [
        ("", [""]),
        ("a,", ["a", ""]),
        ('"A" AS "a", vesk_wcoj_index(x, y, z) AS "w", "B" AS "b"',
         ['"A" AS "a"', ' vesk_wcoj_index(x, y, z) AS "w"', ' "B" AS "b"']),
        ("a), b, c", ["a), b, c"]),
    ],
)
def test_split_top_level_commas(text, pieces):
    assert split_top_level_commas(text) == pieces


def test_rewrites_keep_the_rows():
    """Before and after each rewrite the database returns the same rows."""
    con = duckdb.connect()
    con.execute('CREATE TABLE "Person" (id INTEGER, manager INTEGER, age INTEGER, name VARCHAR)')
    con.execute('CREATE TABLE "knows" (src INTEGER, dst INTEGER)')
    con.execute("INSERT INTO \"Person\" VALUES (1, NULL, 40, 'a'), (2, 1, 35, 'b'), (3, 1, 50, 'c'), (4, 3, 20, 'd')")
    con.execute('INSERT INTO "knows" VALUES (1, 2), (3, 4)')
    queries = [
        'SELECT "p"."id" AS "id" FROM "Person" AS "p" WHERE "p"."age" > 30 AND NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."src" = "p"."id")) ORDER BY "p"."id"',
        'SELECT "p"."manager" AS "m", COUNT("p"."id") AS "n" FROM "Person" AS "p" WHERE "p"."age" > 10 AND COUNT("p"."id") > 1 GROUP BY "p"."manager" ORDER BY "m"',
    ]
    expected = [[(2,)], [(1, 2)]]
    for raw, rows in zip(queries, expected):
        assert con.execute(postprocess_sql(raw)).fetchall() == rows
