"""The shape splits on random data, against hand-written SQL over the same tables.

Each seed fills small tables with ties, NULL keys and NULL values, groups without rows on one side,
and the tables are made with and without key constraints. Every shape is checked on both roads:
the frame of `to_df()` and the rows of `to_sql()`'s text run on DuckDB.
"""

import random

import pandas as pd
import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.dsl.expression import DistinctExpression
from morvik_duckdb.std.aggregates import (
    asc, bottom, bottom_distinct, count, desc, sum, top, top_distinct,
)
from morvik_duckdb.std.aggregates import avg as avg_of, max as max_of, min as min_of
from engine_release import release_and_close

SEEDS = range(4)


@pytest.fixture(autouse=True)
def fake_query_class():
    """The real query class: overrides the stand-in of this directory's conftest."""


def _fill(con, seed, keys):
    rnd = random.Random(seed)
    pk = lambda cols: ", PRIMARY KEY (" + cols + ")" if keys else ""  # noqa: E731
    con.execute("CREATE TABLE grp (gid VARCHAR, name VARCHAR" + pk("gid") + ")")
    con.execute("CREATE TABLE item (iid VARCHAR, gid VARCHAR, score INTEGER, val DOUBLE" + pk("iid") + ")")
    con.execute("CREATE TABLE note (nid VARCHAR, gid VARCHAR, w INTEGER" + pk("nid") + ")")
    groups = ["g%d" % i for i in range(rnd.randint(3, 6))]
    # Names repeat and may be NULL: a name is not the group's identity.
    names = ["n1", "n2", "n3", None]
    for g in groups:
        con.execute("INSERT INTO grp VALUES (?, ?)", [g, rnd.choice(names)])
    for i in range(rnd.randint(0, 12)):
        gid = rnd.choice(groups + [None, "missing"])
        score = rnd.choice([None, 1, 2, 2, 3, 5, 5, 8])
        val = rnd.choice([None, 0.5, 1.0, 2.0, 4.0, 4.0])
        con.execute("INSERT INTO item VALUES (?, ?, ?, ?)", ["i%02d" % i, gid, score, val])
    for i in range(rnd.randint(0, 8)):
        gid = rnd.choice(groups[: max(1, len(groups) - 1)] + [None])
        con.execute("INSERT INTO note VALUES (?, ?, ?)", ["n%02d" % i, gid, rnd.choice([None, 1, 3, 3])])


class _World:
    def __init__(self, seed, keys):
        import duckdb

        self.con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        _fill(self.con, seed, keys)
        m = self.model = Model("rand_splits", connection=self.con)
        self.Grp = m.Concept("Grp", table_name="grp", identify_by={"gid": String})
        m.Property(f"{self.Grp} has {String:name}", column_name="name")
        self.Item = m.Concept("Item", table_name="item", identify_by={"iid": String})
        m.Property(f"{self.Item} in {self.Grp:grp}", column_name="gid")
        m.Property(f"{self.Item} has {Integer:score}", column_name="score")
        m.Property(f"{self.Item} has {Float:val}", column_name="val")
        self.Note = m.Concept("Note", table_name="note", identify_by={"nid": String})
        m.Property(f"{self.Note} on {self.Grp:grp}", column_name="gid")
        m.Property(f"{self.Note} has {Integer:w}", column_name="w")

    def sql(self, text):
        return self.con.execute(text).fetchall()

    def close(self):
        self.model.close()
        release_and_close(self.con)


@pytest.fixture(scope="module", params=[True, False], ids=["keyed", "keyless"])
def keys(request):
    return request.param


def _norm(v):
    if v is None or v is pd.NA or v != v:
        return None
    if isinstance(v, float) and v == int(v):
        return int(v)
    if hasattr(v, "item"):
        return _norm(v.item())
    return v


def _rows(rows):
    return sorted((tuple(_norm(v) for v in r) for r in rows), key=repr)


def _df_rows(df):
    return _rows(df.astype(object).itertuples(index=False, name=None))


def _both_roads(w, query):
    """(rows of to_df(), rows of to_sql() run on DuckDB)."""
    return _df_rows(query.to_df()), _rows(w.sql(query.to_sql()))


def _check(w, query, oracle, ordered=False):
    expected = _rows(w.sql(oracle))
    got_df, got_sql = _both_roads(w, query)
    assert got_df == expected, "to_df"
    assert got_sql == expected, "to_sql"
    if ordered:
        in_order = lambda rows: [tuple(_norm(v) for v in r) for r in rows]  # noqa: E731
        assert in_order(query.to_df().astype(object).itertuples(index=False, name=None)) == in_order(
            w.sql(oracle)), "order of to_df"
        assert in_order(w.sql(query.to_sql())) == in_order(w.sql(oracle)), "order of to_sql"


@pytest.fixture(scope="module", params=SEEDS, ids=lambda s: "seed%d" % s)
def world(request, keys):
    """One model per seed and kind of table, shared by the shapes (the queries change no data)."""
    w = _World(request.param, keys)
    yield w
    w.close()


# ---------------------------------------------------------------------------
# Aggregates over the top k rows. The cut is made total (the item's key breaks score ties), so
# which rows it keeps is settled; a sort key that is NULL sorts last, as DuckDB orders by default.

_CUT_ROWS = "SELECT * FROM item ORDER BY score {d} NULLS LAST, iid {t} LIMIT {k}"


@pytest.mark.parametrize("k", [1, 3, 20])
@pytest.mark.parametrize("kind", ["top", "bottom"])
def test_aggregates_over_the_cut(world, k, kind):
    w, i = world, world.Item.ref()
    cut = (top if kind == "top" else bottom)(k, desc(i.score), asc(i.iid))
    q = w.model.where(cut).select(
        sum(i.val).alias("s"), count(i).alias("n"), max_of(i.score).alias("m"), min_of(i.val).alias("lo"),
        count(i.val).alias("nv"),
    )
    # bottom() reverses every key: the lowest scores, the tie broken by the highest key.
    rows = _CUT_ROWS.format(d="DESC", t="ASC", k=k) if kind == "top" else _CUT_ROWS.format(d="ASC", t="DESC", k=k)
    _check(w, q, "SELECT sum(val), count(*), max(score), min(val), count(val) FROM (" + rows + ")")


@pytest.mark.parametrize("k", [2, 4])
def test_aggregate_over_the_cut_with_ties_and_a_filter(world, k):
    """A sum of the sort key itself is the same whichever tied rows the cut keeps."""
    w, i = world, world.Item.ref()
    q = w.model.where(i.val > 0.5, top(k, desc(i.score))).select(
        DistinctExpression([sum(i.score).alias("s"), count(i).alias("n")])
    )
    _check(w, q, "SELECT DISTINCT sum(score), count(*) FROM (SELECT score FROM item WHERE val > 0.5 "
                 "ORDER BY score DESC NULLS LAST LIMIT " + str(k) + ")")


# ---------------------------------------------------------------------------
# Distinct values among the top k rows, and the k best distinct values.


@pytest.mark.parametrize("k", [1, 3, 20])
def test_distinct_values_among_the_cut(world, k):
    w, i = world, world.Item.ref()
    q = w.model.where(top(k, desc(i.score), asc(i.iid))).select(DistinctExpression([i.val.alias("v")]))
    _check(w, q, "SELECT DISTINCT val FROM (" + _CUT_ROWS.format(d="DESC", t="ASC", k=k) + ")")


@pytest.mark.parametrize("k", [1, 2, 20])
def test_distinct_sort_keys_among_the_cut_keep_their_order(world, k):
    w, i = world, world.Item.ref()
    q = w.model.where(top(k, desc(i.score))).select(DistinctExpression([i.score.alias("s")]))
    _check(w, q, "SELECT DISTINCT score FROM (SELECT score FROM item ORDER BY score DESC NULLS LAST "
                 "LIMIT " + str(k) + ") ORDER BY score DESC NULLS LAST", ordered=True)


@pytest.mark.parametrize("k", [1, 3, 20])
@pytest.mark.parametrize("kind", ["top_distinct", "bottom_distinct"])
def test_the_k_best_distinct_values(world, k, kind):
    w, i = world, world.Item.ref()
    fn, d = (top_distinct, "DESC") if kind == "top_distinct" else (bottom_distinct, "ASC")
    q = w.model.where(i.score != 3, fn(k, desc(i.score), asc(i.val))).select(
        DistinctExpression([i.score.alias("s"), i.val.alias("v")])
    )
    e = "DESC" if d == "DESC" else "ASC"
    e2 = "ASC" if d == "DESC" else "DESC"
    _check(w, q, "SELECT DISTINCT score, val FROM item WHERE score <> 3 ORDER BY score " + e
                 + " NULLS LAST, val " + e2 + " NULLS LAST LIMIT " + str(k), ordered=True)


# ---------------------------------------------------------------------------
# Aggregates over two subjects per group that nothing joins: each aggregate counts its own
# subject's rows per group, and a group is in the answer only where both subjects have rows that
# meet their filters, as in one statement's join.

_PER_GROUP = """
    SELECT {key}, (SELECT sum(val) FROM item i WHERE i.gid = g.gid{ifilter}),
           (SELECT count(*) FROM note n WHERE n.gid = g.gid{nfilter}){extra}
    FROM grp g
    WHERE g.gid IS NOT NULL
      AND EXISTS (SELECT 1 FROM item i WHERE i.gid = g.gid{ifilter})
      AND EXISTS (SELECT 1 FROM note n WHERE n.gid = g.gid{nfilter})"""


def _per_group(key="g.gid", ifilter="", nfilter="", extra="", distinct=True):
    text = _PER_GROUP.format(key=key, ifilter=ifilter, nfilter=nfilter, extra=extra)
    return "SELECT DISTINCT * FROM (" + text + ")" if distinct else text


@pytest.mark.parametrize("case", ["plain", "item_filter", "note_filter", "both_filters"])
def test_aggregates_of_two_subjects_per_group(world, case):
    w, g, i, n = world, world.Grp.ref(), world.Item.ref(), world.Note.ref()
    filters, ifilter, nfilter = [i.grp == g, n.grp == g], "", ""
    if case in ("item_filter", "both_filters"):
        filters.append(i.score >= 2)
        ifilter = " AND i.score >= 2"
    if case in ("note_filter", "both_filters"):
        filters.append(n.w > 1)
        nfilter = " AND n.w > 1"
    q = w.model.where(*filters).select(
        DistinctExpression([g.gid.alias("k"), sum(i.val).per(g).alias("s"), count(n).per(g).alias("c")])
    )
    _check(w, q, _per_group(ifilter=ifilter, nfilter=nfilter))


def test_aggregates_of_two_subjects_keyed_by_a_name_that_repeats(world):
    """The group's name is projected, the groups are the entities: two groups of one name (or of
    no name) are two rows, as in one statement."""
    w, g, i, n = world, world.Grp.ref(), world.Item.ref(), world.Note.ref()
    q = w.model.where(i.grp == g, n.grp == g).select(
        DistinctExpression([g.name.alias("k"), sum(i.val).per(g).alias("s"), count(n).per(g).alias("c")])
    )
    _check(w, q, _per_group(key="g.name"))


def test_a_scalar_aggregate_beside_two_subjects_per_group(world):
    w, g, i, n, every = world, world.Grp.ref(), world.Item.ref(), world.Note.ref(), world.Item.ref()
    q = w.model.where(i.grp == g, n.grp == g).select(DistinctExpression([
        g.gid.alias("k"), sum(i.val).per(g).alias("s"), count(every).alias("all"),
        count(n).per(g).alias("c"),
    ]))
    text = """SELECT g.gid, (SELECT sum(val) FROM item i WHERE i.gid = g.gid),
                     (SELECT count(DISTINCT iid) FROM item),
                     (SELECT count(*) FROM note n WHERE n.gid = g.gid)
              FROM grp g WHERE EXISTS (SELECT 1 FROM item i WHERE i.gid = g.gid)
                AND EXISTS (SELECT 1 FROM note n WHERE n.gid = g.gid)"""
    _check(w, q, "SELECT DISTINCT * FROM (" + text + ")")


# ---------------------------------------------------------------------------
# Scalar aggregates side by side, one of them over a set operation.


@pytest.mark.parametrize("op", ["union", "intersect", "except_"])
def test_independent_aggregates_over_a_set_operation(world, op):
    import morvik_duckdb

    w, i, i2, g = world, world.Item.ref(), world.Item.ref(), world.Grp.ref()
    setop = getattr(morvik_duckdb, op)(
        w.model.where(i.score >= 2).select(i.val), w.model.where(i2.val < 4).select(i2.val)
    )
    q = w.model.select(sum(setop[0]).alias("s"), count(g).alias("n"), count(setop[0]).alias("m"))
    sql_op = {"union": "UNION", "intersect": "INTERSECT", "except_": "EXCEPT"}[op]
    rel = "(SELECT val FROM item WHERE score >= 2 " + sql_op + " SELECT val FROM item WHERE val < 4)"
    _check(w, q, "SELECT (SELECT sum(val) FROM " + rel + "), (SELECT count(DISTINCT gid) FROM grp), "
                 "(SELECT count(val) FROM " + rel + ")")


@pytest.mark.parametrize("k", [2, 5])
def test_composed_aggregates_over_the_cut_through_a_related_group(world, k):
    """Arithmetic over the aggregates, a distinct count, and a cut that reads the item's group."""
    w, i, g = world, world.Item.ref(), world.Grp.ref()
    q = w.model.where(i.grp == g, g.name != "n2", top(k, desc(i.score), asc(i.iid))).select(
        (sum(i.val) + count(i)).alias("t"), count(DistinctExpression([i.val])).alias("dv"),
        (max_of(i.score) - min_of(i.score)).alias("spread"),
    )
    rows = ("SELECT i.* FROM item i JOIN grp g ON i.gid = g.gid WHERE g.name <> 'n2' "
            "ORDER BY i.score DESC NULLS LAST, i.iid ASC LIMIT " + str(k))
    _check(w, q, "SELECT sum(val) + count(*), count(DISTINCT val), max(score) - min(score) FROM (" + rows + ")")


def test_two_subjects_per_group_with_plain_projections_and_a_parameter(world):
    """Projections one by one (no distinct), and a parameter that only one piece reads."""
    from morvik_duckdb.dsl.parameter import Parameter

    w, g, i, n = world, world.Grp.ref(), world.Item.ref(), world.Note.ref()
    q = w.model.where(i.grp == g, n.grp == g, i.score >= Parameter("lo")).select(
        g.gid.alias("k"), max_of(i.val).per(g).alias("s"), sum(n.w).per(g).alias("c")
    )
    text = """SELECT g.gid, (SELECT max(val) FROM item i WHERE i.gid = g.gid AND i.score >= 2),
                     (SELECT sum(w) FROM note n WHERE n.gid = g.gid)
              FROM grp g WHERE EXISTS (SELECT 1 FROM item i WHERE i.gid = g.gid AND i.score >= 2)
                AND EXISTS (SELECT 1 FROM note n WHERE n.gid = g.gid)"""
    expected = _rows(w.sql(text))
    assert _df_rows(q.to_df({"lo": 2})) == expected
    assert _rows(w.con.execute(q.to_sql(), {"lo": 2}).fetchall()) == expected


@pytest.mark.parametrize("k", [1, 3, 20])
def test_distinct_names_of_the_groups_of_the_cut(world, k):
    w, i, g = world, world.Item.ref(), world.Grp.ref()
    q = w.model.where(i.grp == g, top(k, desc(i.score), asc(i.iid))).select(
        DistinctExpression([g.name.alias("name")])
    )
    _check(w, q, "SELECT DISTINCT name FROM (SELECT g.name FROM item i JOIN grp g ON i.gid = g.gid "
                 "ORDER BY i.score DESC NULLS LAST, i.iid ASC LIMIT " + str(k) + ")")


def test_a_key_only_aggregate_beside_two_subjects(world):
    """count(g).per(g) reads only the key: it runs in the first piece and is 1 per group."""
    w, g, i, n = world, world.Grp.ref(), world.Item.ref(), world.Note.ref()
    q = w.model.where(i.grp == g, n.grp == g).select(DistinctExpression([
        g.gid.alias("k"), count(g).per(g).alias("one"), count(i).per(g).alias("ni"),
        count(n).per(g).alias("nn"),
    ]))
    _check(w, q, """SELECT g.gid, 1, (SELECT count(*) FROM item i WHERE i.gid = g.gid),
                           (SELECT count(*) FROM note n WHERE n.gid = g.gid)
                    FROM grp g WHERE EXISTS (SELECT 1 FROM item i WHERE i.gid = g.gid)
                      AND EXISTS (SELECT 1 FROM note n WHERE n.gid = g.gid)""")


def test_aggregates_under_an_ordering_cover_every_row(world):
    from morvik_duckdb.std.aggregates import order_by

    w, i = world, world.Item.ref()
    q = w.model.where(i.val < 4, order_by(desc(i.score))).select(
        sum(i.val).alias("s"), count(i).alias("n")
    )
    _check(w, q, "SELECT sum(val), count(*) FROM item WHERE val < 4")


def test_independent_aggregates_under_a_filter_on_the_set_operation(world):
    from morvik_duckdb import union

    w, i, i2 = world, world.Item.ref(), world.Item.ref()
    u = union(w.model.where(i.score >= 2).select(i.val), w.model.where(i2.val < 1).select(i2.val))
    q = w.model.where(u[0] > 0.5).select(sum(u[0]).alias("s"), count(u).alias("n"))
    rel = "(SELECT val FROM item WHERE score >= 2 UNION SELECT val FROM item WHERE val < 1)"
    _check(w, q, "SELECT sum(val), count(*) FROM " + rel + " WHERE val > 0.5")


def test_two_keys_a_key_filter_and_a_filtered_scalar_beside_two_subjects(world):
    w, g, i, n, every = world, world.Grp.ref(), world.Item.ref(), world.Note.ref(), world.Item.ref()
    q = w.model.where(i.grp == g, n.grp == g, g.name != "n1").select(DistinctExpression([
        g.name.alias("name"), g.gid.alias("k"), avg_of(i.score).per(g).alias("a"),
        sum(every.val).where(every.score > 2).alias("big"), min_of(n.w).per(g).alias("lo"),
    ]))
    _check(w, q, """SELECT g.name, g.gid, (SELECT avg(score) FROM item i WHERE i.gid = g.gid),
                           (SELECT sum(val) FROM item WHERE score > 2),
                           (SELECT min(w) FROM note n WHERE n.gid = g.gid)
                    FROM grp g WHERE g.name <> 'n1' AND EXISTS (SELECT 1 FROM item i WHERE i.gid = g.gid)
                      AND EXISTS (SELECT 1 FROM note n WHERE n.gid = g.gid)""")
