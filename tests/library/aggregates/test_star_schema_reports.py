"""Reports over a small star schema (sales facts and their store, item and date dimensions).

Each shape runs on both roads (`to_sql` text run on DuckDB, `to_df`) and is checked against
hand-written SQL on the same tables, with and without key constraints on the dimensions: the
engine merges two navigations to one dimension row only when that row's key is a primary key.
"""

import decimal
import math
import re

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Integer, Model, Number, String
from morvik_duckdb.std.aggregates import avg, count, desc, grouping, max, median, min, order_by, rank, sum
from engine_release import release_and_close

_TABLES = """
CREATE TABLE store (s_id INTEGER {key}, s_name VARCHAR);
CREATE TABLE item (i_id INTEGER {key}, i_category VARCHAR, i_class VARCHAR);
CREATE TABLE date_dim (d_id INTEGER {key}, d_day_name VARCHAR);
CREATE TABLE sales (sl_id INTEGER, sl_store INTEGER, sl_item INTEGER, sl_date INTEGER,
                    sl_qty INTEGER, sl_price DECIMAL(7, 2));
INSERT INTO store VALUES (1, 'Books'), (2, 'Music');
INSERT INTO item VALUES (1, 'A', 'x'), (2, 'A', 'y'), (3, 'B', 'x'), (4, NULL, 'z');
INSERT INTO date_dim VALUES (1, 'Sunday'), (2, 'Monday');
INSERT INTO sales VALUES (1, 1, 1, 1, 2, 5), (2, 1, 2, 2, 3, 7), (3, 2, 3, 2, 4, 1),
                         (4, 1, 4, 1, 1, 7), (5, 2, 1, 2, NULL, 2), (6, 2, 2, 1, 6, 3);
"""


@pytest.fixture(scope="module", params=[True, False], ids=["keys", "no_keys"])
def star(request):
    yield from _star_schema(request.param)


def _star_schema(keys, more_rows=""):
    import types

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(_TABLES.format(key="PRIMARY KEY" if keys else "") + more_rows)
    m = Model("star", connection=con)
    store = m.Concept("Store", table_name="store", identify_by={"s_id": Integer})
    m.Property(f"{store} has {String:name}", column_name="s_name")
    item = m.Concept("Item", table_name="item", identify_by={"i_id": Integer})
    m.Property(f"{item} has {String:category}", column_name="i_category")
    m.Property(f"{item} has {String:cls}", column_name="i_class")
    day = m.Concept("DateDim", table_name="date_dim", identify_by={"d_id": Integer})
    m.Property(f"{day} has {String:day_name}", column_name="d_day_name")
    sale = m.Concept("Sale", table_name="sales", identify_by={"sl_id": Integer})
    m.Property(f"{sale} at {store:store}", column_name="sl_store")
    m.Property(f"{sale} of {item:item}", column_name="sl_item")
    m.Property(f"{sale} on {day:date}", column_name="sl_date")
    m.Property(f"{sale} has {Integer:qty}", column_name="sl_qty")
    m.Property(f"{sale} has {Number.size(7, 2):price}", column_name="sl_price")
    yield types.SimpleNamespace(model=m, con=con, Store=store, Item=item, Day=day, Sale=sale)
    m.close()
    release_and_close(con)


def _cell(value):
    if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()
    if isinstance(value, (decimal.Decimal, float)):
        return round(float(value), 4)
    return value


def _row(values):
    return tuple(_cell(v) for v in values)


def _roads(star, query):
    """The rows of `query` by its SQL text and by `to_df`, in their order."""
    by_text = [_row(r) for r in star.con.execute(query.to_sql()).fetchall()]
    by_frame = [_row(r) for r in query.to_df().itertuples(index=False)]
    return by_text, by_frame


def _oracle(star, sql):
    return [_row(r) for r in star.con.execute(sql).fetchall()]


def _as_set(rows):
    return sorted(rows, key=lambda r: tuple((v is None, str(v)) for v in r))


# -- rollups over dimension attributes reached by navigation ------------------------------------

_ROLLUP_ORACLE = """
SELECT i.i_category, i.i_class, sum(s.sl_qty)
FROM sales s JOIN item i ON i.i_id = s.sl_item
GROUP BY ROLLUP (i.i_category, i.i_class)
"""


def _rollup_spelled_twice(t):
    s = t.Sale.ref()
    return t.model.select(s.item.category, s.item.cls, sum(s.qty)).rollup(s.item.category, s.item.cls)


def _rollup_through_a_reference(t):
    s = t.Sale.ref()
    i = s.item.ref()
    return t.model.select(i.category, i.cls, sum(s.qty)).rollup(i.category, i.cls)


def _rollup_with_named_columns(t):
    s = t.Sale.ref()
    return t.model.select(
        s.item.category.alias("category"), s.item.cls.alias("cls"), sum(s.qty).alias("qty")
    ).rollup(s.item.category, s.item.cls)


def _rollup_with_joined_dimension(t):
    s = t.Sale.ref()
    i = t.Item.ref()
    return t.model.where(s.item == i).select(i.category, i.cls, sum(s.qty)).rollup(i.category, i.cls)


@pytest.mark.parametrize("build", [
    _rollup_spelled_twice, _rollup_through_a_reference, _rollup_with_named_columns,
    _rollup_with_joined_dimension,
])
def test_rollup_over_navigated_dimension(star, build):
    expected = _as_set(_oracle(star, _ROLLUP_ORACLE))
    by_text, by_frame = _roads(star, build(star))
    assert _as_set(by_text) == expected
    assert _as_set(by_frame) == expected


def test_rollup_key_not_projected_and_a_navigated_filter(star):
    """A key read only by the rollup and a filter through another navigation."""
    s = star.Sale.ref()
    q = star.model.where(s.store.name == "Books").select(sum(s.qty)).rollup(s.item.category)
    expected = _as_set(_oracle(star, """
        SELECT sum(s.sl_qty) FROM sales s JOIN item i ON i.i_id = s.sl_item
        JOIN store st ON st.s_id = s.sl_store WHERE st.s_name = 'Books'
        GROUP BY ROLLUP (i.i_category)"""))
    by_text, by_frame = _roads(star, q)
    assert _as_set(by_text) == expected
    assert _as_set(by_frame) == expected


# -- an aggregate over a nested query that reads the enclosing query's variables ----------------


def _nested_sum(t, s, d):
    return sum(t.model.where(d.day_name == "Sunday").select(s.price))


def _nested_per_store(t):
    s, st, d = t.Sale.ref(), t.Store.ref(), t.Day.ref()
    return t.model.where(s.store == st, s.date == d).select(st.name, _nested_sum(t, s, d))


def _nested_with_per(t):
    s, st, d = t.Sale.ref(), t.Store.ref(), t.Day.ref()
    return t.model.where(s.store == st, s.date == d).select(st.name, _nested_sum(t, s, d).per(st))


def _nested_joins_inside(t):
    s, st, d = t.Sale.ref(), t.Store.ref(), t.Day.ref()
    inner = t.model.where(s.date == d, d.day_name == "Sunday").select(s.price)
    return t.model.where(s.store == st).select(st.name, sum(inner).per(st))


def _nested_in_rollup(t):
    s, st, d = t.Sale.ref(), t.Store.ref(), t.Day.ref()
    return (t.model.where(s.store == st, s.date == d)
            .select(st.name, _nested_sum(t, s, d)).rollup(st.name))


def _nested_count(t):
    s, st, d = t.Sale.ref(), t.Store.ref(), t.Day.ref()
    return t.model.where(s.store == st).select(
        st.name, count(t.model.where(s.date == d, d.day_name == "Sunday")))


def _nested_ungrouped(t):
    s, st = t.Sale.ref(), t.Store.ref()
    return t.model.where(s.store == st).select(count(st), sum(t.model.where(s.qty > 2).select(s.price)))


def _store_total(t, st):
    s = t.Sale.ref()
    return t.model.where(s.store == st).select(sum(s.qty))


def _nested_in_projection(t):
    st = t.Store.ref()
    return t.model.select(st.name, _store_total(t, st))


def _store_of_a_big_sale(t, st):
    s = t.Sale.ref()
    return t.model.where(s.store == st, s.qty > 5).select(st.name)


def _nested_in_projected_comparison(t):
    st = t.Store.ref()
    return t.model.select(st.name, st.name == _store_of_a_big_sale(t, st))


def _nested_in_filter_comparison(t):
    st = t.Store.ref()
    return t.model.where(st.name == _store_of_a_big_sale(t, st)).select(st.name)


def _nested_older_count(t):
    s, other = t.Sale.ref(), t.Sale.ref()
    return t.model.select(s.price, t.model.where(other.qty > s.qty).select(count(other)))


def _nested_two_levels_down(t):
    st = t.Store.ref()
    middle = t.model.select(_store_total(t, st))
    return t.model.select(st.name, middle)


def _nested_through_a_union_column(t):
    st = t.Store.ref()
    s = t.Sale.ref()
    totals = t.model.union(t.model.where(s.store == st).select(sum(s.qty).alias("total")))
    return t.model.select(st.name, totals[0])


def _nested_in_a_filter_query(t):
    st = t.Store.ref()
    return t.model.where(t.model.where(st.name == _store_of_a_big_sale(t, st))).select(st.name)


def _nested_in_a_union_member(t):
    st, other = t.Store.ref(), t.Store.ref()
    return t.model.union(
        t.model.select(st.name, _store_total(t, st)), t.model.select(other.name, 0)
    )


@pytest.mark.parametrize("build, spelling", [
    (_nested_per_store, "sum(x).where(cond)"),
    (_nested_with_per, "sum(x).where(cond)"),
    (_nested_joins_inside, "sum(x).where(cond)"),
    (_nested_in_rollup, "sum(x).where(cond)"),
    (_nested_count, "count(x).where(cond)"),
    (_nested_ungrouped, "sum(x).where(cond)"),
    (_nested_in_projection, "sum(x).where(cond)"),
    (_nested_in_projected_comparison, "count(x).where(cond)"),
    (_nested_in_filter_comparison, "count(x).where(cond)"),
    (_nested_older_count, "count(x).where(cond)"),
    (_nested_two_levels_down, "sum(x).where(cond)"),
    (_nested_through_a_union_column, "sum(x).where(cond)"),
    (_nested_in_a_filter_query, "count(x).where(cond)"),
    (_nested_in_a_union_member, "sum(x).where(cond)"),
])
@pytest.mark.parametrize("road", ["to_sql", "to_df"])
def test_nested_query_naming_an_enclosing_variable_is_refused(star, build, spelling, road):
    with pytest.raises(ValueError, match=r"of the enclosing query") as caught:
        getattr(build(star), road)()
    message = str(caught.value)
    func = spelling.split("(")[0]
    otherwise = "0" if func == "sum" else "None"
    assert spelling in message
    assert func + "(model.where(cond).select(x) | " + otherwise + ")" in message
    assert re.search(r"names (Store|Sale|DateDim)(, (Store|Sale|DateDim))* of the", message)


_PER_STORE_SUNDAY = """
SELECT st.s_name, {total}
FROM sales s JOIN store st ON st.s_id = s.sl_store JOIN date_dim d ON d.d_id = s.sl_date
GROUP BY st.s_name
"""


@pytest.mark.parametrize("spelling, total", [
    (lambda t, s, d: sum(s.price).where(d.day_name == "Sunday"),
     "sum(s.sl_price) FILTER (WHERE d.d_day_name = 'Sunday')"),
    (lambda t, s, d: sum(t.model.where(d.day_name == "Sunday").select(s.price) | 0),
     "sum(CASE WHEN d.d_day_name = 'Sunday' THEN s.sl_price ELSE 0 END)"),
    (lambda t, s, d: count(s).where(d.day_name == "Sunday"),
     "count(*) FILTER (WHERE d.d_day_name = 'Sunday')"),
    (lambda t, s, d: count(t.model.where(d.day_name == "Sunday").select(s) | None),
     "count(CASE WHEN d.d_day_name = 'Sunday' THEN 1 END)"),
], ids=["where", "case", "count_where", "count_case"])
def test_the_conditional_spellings_the_refusal_shows(star, spelling, total):
    s, st, d = star.Sale.ref(), star.Store.ref(), star.Day.ref()
    q = star.model.where(s.store == st, s.date == d).select(st.name, spelling(star, s, d))
    expected = _as_set(_oracle(star, _PER_STORE_SUNDAY.format(total=total)))
    by_text, by_frame = _roads(star, q)
    assert _as_set(by_text) == expected
    assert _as_set(by_frame) == expected


def _own_sum_alone(t):
    s = t.Sale.ref()
    return t.model.select(sum(t.model.where(s.qty > 2).select(s.price)))


def _own_count_per_store(t):
    st, s = t.Store.ref(), t.Sale.ref()
    return t.model.select(st.name, t.model.where(s.qty > 2).select(count(s)))


def _filter_query_naming_the_enclosing_variables(t):
    st, s = t.Store.ref(), t.Sale.ref()
    return t.model.where(s.store == st, t.model.where(s.qty > 2)).select(st.name, s.price)


def _filter_query_related_by_the_enclosing_query(t):
    st, s = t.Store.ref(), t.Sale.ref()
    return t.model.where(s.store == st, t.model.where(s.qty > 2, st.name == "Books")).select(
        st.name, s.price)


def _bare_concept_on_both_sides(t):
    return t.model.select(t.Store.name, t.model.select(count(t.Store)))


def _navigated_reference_inside(t):
    s = t.Sale.ref()
    i = s.item.ref()
    return t.model.select(t.model.where(i.category == "A").select(count(s)))


def _own_count_in_a_comparison(t):
    s, o = t.Sale.ref(), t.Sale.ref()
    return t.model.where(s.qty > t.model.where(o.qty > 2).select(count(o))).select(s.sl_id, s.price)


def _own_max_in_arithmetic(t):
    s, o = t.Sale.ref(), t.Sale.ref()
    return t.model.select(s.sl_id, s.qty - t.model.select(max(o.qty)))


def _count_of_a_query_of_several_columns(t):
    s = t.Sale.ref()
    return t.model.select(count(t.model.where(s.qty > 2).select(s.sl_id, s.price)))


def _count_of_a_query_in_a_filter(t):
    st, s = t.Store.ref(), t.Sale.ref()
    return t.model.where(count(t.model.where(s.qty > 2).select(s)) > 2).select(st.name)


@pytest.mark.parametrize("build, sql", [
    (_own_sum_alone, "SELECT sum(sl_price) FROM sales WHERE sl_qty > 2"),
    (_count_of_a_query_of_several_columns, "SELECT count(*) FROM sales WHERE sl_qty > 2"),
    (_count_of_a_query_in_a_filter,
     "SELECT s_name FROM store WHERE (SELECT count(*) FROM sales WHERE sl_qty > 2) > 2"),
    (_own_count_in_a_comparison,
     "SELECT sl_id, sl_price FROM sales WHERE sl_qty > (SELECT count(*) FROM sales WHERE sl_qty > 2)"),
    (_own_max_in_arithmetic, "SELECT sl_id, sl_qty - (SELECT max(sl_qty) FROM sales) FROM sales"),
    (_own_count_per_store,
     "SELECT s_name, (SELECT count(*) FROM sales WHERE sl_qty > 2) FROM store"),
    (_filter_query_naming_the_enclosing_variables,
     "SELECT st.s_name, s.sl_price FROM sales s JOIN store st ON st.s_id = s.sl_store"
     " WHERE s.sl_qty > 2"),
    (_filter_query_related_by_the_enclosing_query,
     "SELECT st.s_name, s.sl_price FROM sales s JOIN store st ON st.s_id = s.sl_store"
     " WHERE s.sl_qty > 2 AND st.s_name = 'Books'"),
    (_bare_concept_on_both_sides, "SELECT s_name, (SELECT count(*) FROM store) FROM store"),
    (_navigated_reference_inside,
     "SELECT count(*) FROM sales s JOIN item i ON i.i_id = s.sl_item WHERE i.i_category = 'A'"),
])
def test_a_nested_query_of_its_own_variables_still_runs(star, build, sql):
    expected = _as_set(_oracle(star, sql))
    by_text, by_frame = _roads(star, build(star))
    assert _as_set(by_text) == expected and _as_set(by_frame) == expected


@pytest.mark.parametrize("build", [
    lambda t, st, s: t.model.where(s.qty > 2, t.model.where(st.name == "Books")).select(s.price),
    lambda t, st, s: t.model.where(t.model.where(s.qty > 2, st.name == "Books")).select(s.price),
], ids=["outer_and_filter_query", "inside_the_filter_query"])
@pytest.mark.parametrize("road", ["to_sql", "to_df"])
def test_a_filter_query_does_not_hide_an_unrelated_concept(star, build, road):
    with pytest.raises(ValueError, match="nothing relates them"):
        getattr(build(star, star.Store.ref(), star.Sale.ref()), road)()


# -- ordering a grouped query by a window value -------------------------------------------------

_RANKED_ROLLUP = """
SELECT i.i_category, i.i_class, sum(s.sl_qty) AS qty,
       rank() OVER (PARTITION BY grouping(i.i_category) + grouping(i.i_class),
                    CASE WHEN grouping(i.i_class) = 0 THEN i.i_category END
                    ORDER BY sum(s.sl_qty) DESC) AS r
FROM sales s JOIN item i ON i.i_id = s.sl_item
GROUP BY ROLLUP (i.i_category, i.i_class)
"""


def _ranked_rollup(t, same_node):
    s = t.Sale.ref()
    i = s.item.ref()
    level = grouping(i.category) + grouping(i.cls)

    def ranked():
        return rank(desc(sum(s.qty))).per(level, t.model.where(grouping(i.cls) == 0).select(i.category) | None)

    r = ranked()
    q = t.model.select(i.category, i.cls, sum(s.qty), r.alias("r")).rollup(i.category, i.cls)
    return q.where(order_by(r if same_node else ranked()))


@pytest.mark.parametrize("same_node", [True, False], ids=["projected_node", "spelled_again"])
def test_order_a_rollup_by_its_rank(star, same_node):
    expected = _oracle(star, _RANKED_ROLLUP)
    for rows in _roads(star, _ranked_rollup(star, same_node)):
        assert _as_set(rows) == _as_set(expected)
        ranks = [row[3] for row in rows]
        assert ranks == sorted(ranks)


def test_rollup_levels_over_navigation_spelled_each_time(star):
    """The level, its rank and the order all spell the navigation again, as a report is written."""
    s = star.Sale.ref()

    def level():
        return grouping(s.item.category) + grouping(s.item.cls)

    parent = star.model.where(grouping(s.item.cls) == 0).select(s.item.category) | None
    r = rank(desc(sum(s.qty))).per(level(), parent)
    q = (star.model.select(s.item.category, s.item.cls, sum(s.qty), level().alias("lochierarchy"),
                           r.alias("r"))
         .rollup(s.item.category, s.item.cls).where(order_by(desc(level()), r)))
    expected = _oracle(star, _RANKED_ROLLUP.replace(
        "sum(s.sl_qty) AS qty,", "sum(s.sl_qty) AS qty, grouping(i.i_category) + grouping(i.i_class),"))
    for rows in _roads(star, q):
        assert _as_set(rows) == _as_set(expected)
        order = [(-row[3], row[4]) for row in rows]
        assert order == sorted(order)


def test_order_a_grouped_query_by_a_window_over_its_groups(star):
    s, st = star.Sale.ref(), star.Store.ref()
    q = (star.model.where(s.store == st).select(st.name, sum(s.qty).alias("qty"))
         .where(order_by(desc(rank(desc(sum(s.qty)))))))
    expected = _oracle(star, """
        SELECT st.s_name, sum(s.sl_qty) FROM sales s JOIN store st ON st.s_id = s.sl_store
        GROUP BY st.s_name ORDER BY rank() OVER (ORDER BY sum(s.sl_qty) DESC) DESC""")
    by_text, by_frame = _roads(star, q)
    assert by_text == expected and by_frame == expected


# -- rollups aggregated at their finest level first ---------------------------------------------
#
# A rollup whose aggregates combine (sum, count, min, max) groups the rows by all its keys first
# and rolls those groups up; other aggregates (an average, a median, a distinct count) still
# aggregate every row per grouping set. Either way the rows are those of the rollup written out.

_FINE_FIRST = "__vesk_fine"


def _rollup_report(t, aggregates, where=()):
    s = t.Sale.ref()
    return (t.model.where(*where(s)).select(s.item.category, s.item.cls, *aggregates(s))
            .rollup(s.item.category, s.item.cls))


_ROLLUP_CASES = [
    # id, the DSL's aggregates, their SQL, filters in the DSL, in SQL, aggregated finest first
    ("sum_count_min_max",
     lambda s: (sum(s.qty), count(s.qty), min(s.price), max(s.qty), sum(s.price)),
     "sum(s.sl_qty), count(s.sl_qty), min(s.sl_price), max(s.sl_qty), sum(s.sl_price)", None, None, True),
    ("conditional_sum_and_count",
     lambda s: (sum(s.price).where(s.date.day_name == "Sunday"), count(s.price).where(s.qty > 2)),
     "sum(s.sl_price) FILTER (WHERE d.d_day_name = 'Sunday'), count(s.sl_price) FILTER (WHERE s.sl_qty > 2)",
     None, None, True),
    ("sum_of_an_expression", lambda s: (sum(s.price * s.qty),),
     "sum(s.sl_price * s.sl_qty)", None, None, True),
    ("filtered_rows", lambda s: (sum(s.qty), count(s.qty)), "sum(s.sl_qty), count(s.sl_qty)",
     lambda s: (s.store.name == "Books",), "st.s_name = 'Books'", True),
    ("no_row_left", lambda s: (sum(s.qty), count(s.price), max(s.price)),
     "sum(s.sl_qty), count(s.sl_price), max(s.sl_price)",
     lambda s: (s.qty > 100,), "s.sl_qty > 100", True),
    ("average_stays", lambda s: (avg(s.price), sum(s.qty)), "avg(s.sl_price), sum(s.sl_qty)",
     None, None, False),
    ("median_stays", lambda s: (median(s.qty),), "median(s.sl_qty)", None, None, False),
    ("distinct_count_stays", lambda s: (count(s.store),), "count(DISTINCT s.sl_store)", None, None, False),
    # The sales table has no key constraint, but its identity is checked: each row with an id is a
    # distinct sale, so the count counts rows and combines like any count.
    ("entity_count_combines", lambda s: (count(s), sum(s.qty)), "count(DISTINCT s.sl_id), sum(s.sl_qty)",
     None, None, True),
]

_ROLLUP_CASE_SQL = """
SELECT i.i_category, i.i_class, {aggregates}
FROM sales s JOIN item i ON i.i_id = s.sl_item JOIN store st ON st.s_id = s.sl_store
     JOIN date_dim d ON d.d_id = s.sl_date
{where}
GROUP BY ROLLUP (i.i_category, i.i_class)
"""


@pytest.mark.parametrize("aggregates, aggregates_sql, where, where_sql, fine_first",
                         [case[1:] for case in _ROLLUP_CASES], ids=[case[0] for case in _ROLLUP_CASES])
def test_rollup_aggregated_finest_level_first(star, aggregates, aggregates_sql, where, where_sql, fine_first):
    q = _rollup_report(star, aggregates, where or (lambda s: ()))
    sql = _ROLLUP_CASE_SQL.format(aggregates=aggregates_sql,
                                  where="WHERE " + where_sql if where_sql else "")
    assert (_FINE_FIRST in q.to_sql()) == fine_first
    expected = _as_set(_oracle(star, sql))
    by_text, by_frame = _roads(star, q)
    assert _as_set(by_text) == expected
    assert _as_set(by_frame) == expected
    # The combined aggregates keep their types: a count stays an integer, a sum of decimals a decimal.
    assert [str(t) for t in q.to_df().dtypes][2:] == [str(t) for t in star.con.execute(sql).df().dtypes][2:]


def test_rollup_finest_first_keeps_levels_ranks_having_and_order(star):
    """grouping(), a rank within the parent level, a condition on an aggregate and the order all
    read the finest groups' columns."""
    s = star.Sale.ref()
    i = s.item.ref()
    level = grouping(i.category) + grouping(i.cls)
    parent = star.model.where(grouping(i.cls) == 0).select(i.category) | None
    r = rank(desc(sum(s.qty))).per(level, parent)
    q = (star.model.where(count(s.qty) > 1)
         .select(i.category, i.cls, sum(s.qty), level.alias("lochierarchy"), r.alias("r"))
         .rollup(i.category, i.cls).where(order_by(desc(level), r)))
    assert _FINE_FIRST in q.to_sql()
    expected = _oracle(star, """
        SELECT i.i_category, i.i_class, sum(s.sl_qty), grouping(i.i_category) + grouping(i.i_class),
               rank() OVER (PARTITION BY grouping(i.i_category) + grouping(i.i_class),
                            CASE WHEN grouping(i.i_class) = 0 THEN i.i_category END
                            ORDER BY sum(s.sl_qty) DESC)
        FROM sales s JOIN item i ON i.i_id = s.sl_item
        GROUP BY ROLLUP (i.i_category, i.i_class) HAVING count(s.sl_qty) > 1""")
    for rows in _roads(star, q):
        assert _as_set(rows) == _as_set(expected)
        order = [(-row[3], row[4]) for row in rows]
        assert order == sorted(order)



# -- an aggregate navigating again to a dimension row the block joins ---------------------------


def _above_category_average(t):
    s, other = t.Sale.ref(), t.Sale.ref()
    same_category = avg(other.qty).where(other.item.category == s.item.category)
    return t.model.where(s.item.cls != "z", s.qty > same_category).select(s.item.category, count(s.qty))


def _conditional_count_through_the_join(t):
    s = t.Sale.ref()
    return t.model.select(s.item.cls, count(s.qty).where(s.item.category == "A"))


def _aggregate_of_the_joined_row(t):
    s = t.Sale.ref()
    return t.model.where(s.item.cls != "y").select(s.store.name, max(s.item.category), count(s.item.cls))


@pytest.mark.parametrize("build, sql", [
    (_above_category_average, """
        SELECT i.i_category, count(s.sl_qty) FROM sales s JOIN item i ON i.i_id = s.sl_item
        WHERE i.i_class <> 'z' AND s.sl_qty > (SELECT avg(o.sl_qty) FROM sales o JOIN item oi ON oi.i_id = o.sl_item
                                               WHERE oi.i_category = i.i_category)
        GROUP BY i.i_category"""),
    (_conditional_count_through_the_join, """
        SELECT i.i_class, count(s.sl_qty) FILTER (WHERE i.i_category = 'A')
        FROM sales s JOIN item i ON i.i_id = s.sl_item GROUP BY i.i_class"""),
    (_aggregate_of_the_joined_row, """
        SELECT st.s_name, max(i.i_category), count(i.i_class) FROM sales s JOIN item i ON i.i_id = s.sl_item
        JOIN store st ON st.s_id = s.sl_store WHERE i.i_class <> 'y' GROUP BY st.s_name"""),
], ids=["correlated_average", "conditional_count", "aggregate_argument"])
def test_aggregate_reads_the_dimension_row_the_block_joins(star, build, sql):
    """The aggregate's own navigation to the item and the block's are one row per sale (the item
    table's key a primary key): the aggregate reads the block's join, with the rows of SQL's."""
    q = build(star)
    expected = _as_set(_oracle(star, sql))
    by_text, by_frame = _roads(star, q)
    assert _as_set(by_text) == expected
    assert _as_set(by_frame) == expected


# -- conditional sums per group, the condition read through a navigation of the fact ------------

# A sale without a date, and one of a day no other sale has: the conditional sums skip them, the
# counts of the same groups do not.
_UNDATED_SALES = "INSERT INTO sales VALUES (7, 1, 3, NULL, 2, 4), (8, 2, 2, 1, 1, NULL);"


@pytest.fixture(scope="module", params=[True, False], ids=["keys", "no_keys"])
def undated(request):
    yield from _star_schema(request.param, _UNDATED_SALES)


_DAYS = ("Sunday", "Monday")


def _sums_per_day(t, *, year_filter):
    s = t.Sale.ref()
    st, d = s.store, s.date
    per_day = [sum(s.price).where(d.day_name == day).per(st.name) for day in _DAYS]
    filters = [d.day_name.isin(list(_DAYS))] if year_filter else []
    return t.model.where(*filters, order_by(st.name, *per_day)).select(
        st.name, *per_day, count(s).per(st.name).alias("n"))


@pytest.mark.parametrize("year_filter, sql", [
    (False, """
        SELECT st.s_name, sum(s.sl_price) FILTER (WHERE d.d_day_name = 'Sunday'),
               sum(s.sl_price) FILTER (WHERE d.d_day_name = 'Monday'), count(*)
        FROM sales s JOIN store st ON st.s_id = s.sl_store LEFT JOIN date_dim d ON d.d_id = s.sl_date
        GROUP BY st.s_name ORDER BY 1, 2, 3"""),
    (True, """
        SELECT st.s_name, sum(s.sl_price) FILTER (WHERE d.d_day_name = 'Sunday'),
               sum(s.sl_price) FILTER (WHERE d.d_day_name = 'Monday'), count(*)
        FROM sales s JOIN store st ON st.s_id = s.sl_store JOIN date_dim d ON d.d_id = s.sl_date
        WHERE d.d_day_name IN ('Sunday', 'Monday') GROUP BY st.s_name ORDER BY 1, 2, 3"""),
], ids=["condition_only_in_the_sums", "dimension_also_filtered"])
def test_conditional_sums_per_group_are_aggregates_of_the_group(undated, year_filter, sql):
    """Several sums per store, each with its own condition on the sale's date, are filtered
    aggregates of the store's group (no window over the groups), with the rows of SQL's."""
    q = _sums_per_day(undated, year_filter=year_filter)
    text = q.to_sql()
    assert " OVER " not in text and "GROUP BY" in text
    expected = _oracle(undated, sql)
    by_text, by_frame = _roads(undated, q)
    assert by_text == expected
    assert by_frame == expected
    # Built anew, the query hits the plan cache: its stored statement leaves the ordering keys out.
    for _ in range(2):
        again = _sums_per_day(undated, year_filter=year_filter).to_df()
        assert [_row(r) for r in again.itertuples(index=False)] == expected
        assert not any(str(c).startswith("__") for c in again.columns)


@pytest.mark.parametrize("keys", [True, False], ids=["keys", "no_keys"])
def test_correlated_average_reads_the_joined_row_beside_sales_without_an_item(keys):
    """Sales whose item is NULL or reaches nothing have no row in the block's join, so the
    aggregate's navigation from them never runs; on a table without a key constraint the checked
    identity makes the item reached one row, as the primary key does, and the subquery reads the
    block's joined row instead of joining the item table again."""
    schema = _star_schema(keys, "INSERT INTO sales VALUES (7, 1, NULL, 1, 9, 1), (8, 2, 99, 2, 9, 1);")
    star = next(schema)
    try:
        q = _above_category_average(star)
        expected = _as_set(_oracle(star, """
            SELECT i.i_category, count(s.sl_qty) FROM sales s JOIN item i ON i.i_id = s.sl_item
            WHERE i.i_class <> 'z' AND s.sl_qty > (SELECT avg(o.sl_qty) FROM sales o JOIN item oi ON oi.i_id = o.sl_item
                                                   WHERE oi.i_category = i.i_category)
            GROUP BY i.i_category"""))
        by_text, by_frame = _roads(star, q)
        assert _as_set(by_text) == expected and _as_set(by_frame) == expected
        assert q.to_sql().count('"item" AS') == 2
    finally:
        next(schema, None)  # closes the model and the connection
