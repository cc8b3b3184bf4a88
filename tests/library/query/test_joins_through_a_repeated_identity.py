"""A join through an identity that two rows share, on a table without key constraints.

An order navigates to one T (`o.t`), or is set equal to one (`o.t == t`): each row of T that holds
the identity adds a row to the answer, so with T's identity 1 written twice order 100 would come
back twice, once with each of the two `b` values. Every query whose plan finds T's rows by their
identity (a navigation, an entity set equal to a navigated one, a bridge's end) is refused on
every road that checks, cold, warm from the plan cache, after a raw statement and with parameters;
once the duplicate is gone the same query objects answer as hand SQL does. A query that reads T's
own rows and finds none of them by the identity answers as SQL does, duplicate and all.
"""

import duckdb
import pytest

from morvik_duckdb import Integer, Model, Parameter
from morvik_duckdb.dsl.relationship import JoinTable
from morvik_duckdb.std.aggregates import count, sum
from engine_release import release_and_close

REFUSED = "^Identity uniqueness violation for concept 'T'$"


@pytest.fixture
def orders():
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    # T 1 twice, a T without identity, and T 5 that no order reaches.
    con.execute("INSERT INTO t VALUES (1, 10), (2, 20), (NULL, 30), (5, 50), (1, 99)")
    con.execute("CREATE TABLE o (oid INTEGER, t_a INTEGER)")
    # An order of T 1, of T 2, without a T, and of a T that is not there.
    con.execute("INSERT INTO o VALUES (100, 1), (200, 2), (300, NULL), (400, 7)")
    con.execute("CREATE TABLE o_t (oid INTEGER, a INTEGER)")
    con.execute("INSERT INTO o_t VALUES (100, 1), (100, 2), (200, 5), (300, NULL)")
    m = Model("repeated_identity", connection=con)
    T = m.Concept("T", table_name="t", identify_by={"a": Integer})
    m.Property(f"{T} has {Integer:b}", column_name="b")
    O = m.Concept("O", table_name="o", identify_by={"oid": Integer})
    m.Property(f"{O} has {T:t}", column_name="t_a")
    m.Relationship(f"{O} tagged {T:tag}", mapped_to=JoinTable("o_t", "oid", "a"))
    yield m, con, O, T
    m.close()
    release_and_close(con)


# name: (query over (model, o, t, least): `least` bounds the order's number, a parameter or a value;
# hand SQL with ? for it)
JOINS = {
    "an entity set equal to a navigated one": (
        lambda m, o, t, least: m.where(o.t == t, o.oid >= least).select(o.oid, t.b),
        "SELECT o.oid, t.b FROM o JOIN t ON t.a = o.t_a WHERE o.oid >= ?",
    ),
    "a navigation": (
        lambda m, o, t, least: m.where(o.oid >= least).select(o.oid, o.t.b),
        "SELECT o.oid, t.b FROM o JOIN t ON t.a = o.t_a WHERE o.oid >= ?",
    ),
    "a count over a navigation": (
        lambda m, o, t, least: m.where(o.oid >= least).select(count(o.t.b).alias("n")),
        "SELECT count(t.b) FROM o JOIN t ON t.a = o.t_a WHERE o.oid >= ?",
    ),
    "a sum over a navigation": (
        lambda m, o, t, least: m.where(o.oid >= least).select(sum(o.t.b).alias("s")),
        "SELECT sum(t.b) FROM o JOIN t ON t.a = o.t_a WHERE o.oid >= ?",
    ),
    "a bridge's end": (
        lambda m, o, t, least: m.where(o.oid >= least).select(o.oid, o.tag.b),
        "SELECT o.oid, t.b FROM o JOIN o_t ON o_t.oid = o.oid JOIN t ON t.a = o_t.a WHERE o.oid >= ?",
    ),
}


def _rows(frame):
    return sorted(tuple(None if v is None or v != v else int(v) for v in row)
                  for row in frame.astype(object).itertuples(index=False, name=None))


# How a query runs: with its parameter bound at the run, or with the value written in, alone or
# right after a statement on the raw connection (which the library does not see).
ROADS = {
    "to_df(params)": (True, lambda con, query: query.to_df({"least": 0})),
    "to_df": (False, lambda con, query: query.to_df()),
    "to_df after a raw statement": (False, lambda con, query: con.execute("SELECT 1") and query.to_df()),
}


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("join", sorted(JOINS))
def test_a_join_through_a_repeated_identity_is_refused_on_every_road(orders, join, road):
    m, con, O, T = orders
    build, oracle = JOINS[join]
    parameterised, run = ROADS[road]
    query = build(m, O.ref(), T.ref(), Parameter("least") if parameterised else 0)
    # Cold, then warm from the plan cache.
    for _ in range(3):
        with pytest.raises(ValueError, match=REFUSED):
            run(con, query)
    con.execute("DELETE FROM t WHERE b = 99")
    want = sorted(tuple(None if v is None else int(v) for v in row) for row in con.execute(oracle, [0]).fetchall())
    for _ in range(2):
        assert _rows(run(con, query)) == want


# Aggregates over a navigation with no filter beside them: (query over (model, o), hand SQL).
UNFILTERED = {
    "a count": (lambda m, o: m.select(count(o.t.b).alias("n")), "SELECT count(t.b) FROM o JOIN t ON t.a = o.t_a"),
    "a sum": (lambda m, o: m.select(sum(o.t.b).alias("s")), "SELECT sum(t.b) FROM o JOIN t ON t.a = o.t_a"),
    "a count per order": (
        lambda m, o: m.select(o.oid, count(o.tag.b).per(o).alias("n")),
        "SELECT o.oid, count(t.b) FROM o LEFT JOIN (o_t JOIN t ON t.a = o_t.a) ON o_t.oid = o.oid GROUP BY o.oid",
    ),
}


@pytest.mark.parametrize("raw_first", [False, True], ids=["to_df", "to_df after a raw statement"])
@pytest.mark.parametrize("case", sorted(UNFILTERED))
def test_an_aggregate_over_a_navigation_through_a_repeated_identity_is_refused(orders, case, raw_first):
    m, con, O, T = orders
    build, oracle = UNFILTERED[case]
    query = build(m, O.ref())
    for _ in range(3):
        if raw_first:
            con.execute("SELECT 1")
        with pytest.raises(ValueError, match=REFUSED):
            query.to_df()
    con.execute("DELETE FROM t WHERE b = 99")
    want = sorted(tuple(None if v is None else int(v) for v in row) for row in con.execute(oracle).fetchall())
    assert _rows(query.to_df()) == want


def test_a_read_of_the_rows_finding_none_by_the_identity_answers_as_sql(orders):
    """Reading T's own rows, filtered, rests on no identity: the rows are the table's."""
    m, con, O, T = orders
    t = T.ref()
    for _ in range(2):
        frame = m.where(t.a > 0).select(t.a, t.b).to_df()
        assert _rows(frame) == sorted(con.execute("SELECT a, b FROM t WHERE a > 0").fetchall())
    # A count of T's entities rests on the identity.
    with pytest.raises(ValueError, match=REFUSED):
        m.select(count(t).alias("n")).to_df()
