"""Plan forms the compiler chooses for existence tests, negations and aggregates' navigations.

Each shape runs on both roads against hand-written SQL, on tables with and without key
constraints, over data with NULLs where they change the answer: foreign keys that reach nothing,
NULL foreign keys, NULL values under a negation. The SQL text is checked for the form only where
the form is the point (a semi join must not turn into a NOT IN, whose NULL rule differs).
"""

import re
import types

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String, not_, rank, rank_desc
from morvik_duckdb.std.aggregates import asc, count, desc, exists, max, min, not_exists, sum
from morvik_duckdb.std.strings import like
from row_values import frame_rows
from engine_release import release_and_close
from supply_shop import close, supply_shop

@pytest.fixture(scope="module", params=[True, False], ids=["keys", "no_keys"])
def shop(request):
    s = supply_shop("plans", request.param)
    yield s
    close(s)


def _check(shop, q, sql):
    expected = sorted(shop.con.execute(sql).fetchall(), key=str)
    text = q.to_sql()
    assert sorted(shop.con.execute(text).fetchall(), key=str) == expected
    assert sorted(frame_rows(q.to_df()), key=str) == expected
    return text


def _suppliers_with_big_supply(t):
    s, ps = t.Supplier.ref(), t.Supply.ref()
    return t.model.where(exists(ps).where(ps.supplier == s, ps.qty > 5)).select(s.s_id)


def _supplies_of_forest_parts(t):
    # The block's side of the equality is a foreign key that may be NULL or reach nothing.
    ps, p = t.Supply.ref(), t.Part.ref()
    return t.model.where(exists(p).where(p == ps.part, like(p.name, "forest%"))).select(ps.ps_id)


def _suppliers_with_surplus(t):
    # Query 20's shape: the existence test's own condition holds a sum correlated with its rows.
    s, ps, other = t.Supplier.ref(), t.Supply.ref(), t.Supply.ref()
    shipped = sum(other.qty).per(ps).where(other.part == ps.part)
    return t.model.where(
        s.nation.name == "north",
        exists(ps).where(ps.supplier == s, like(ps.part.name, "forest%"), ps.qty > 0.5 * shipped),
    ).select(s.s_id)


def _suppliers_without_big_supply(t):
    s, ps = t.Supplier.ref(), t.Supply.ref()
    return t.model.where(not_exists(ps).where(ps.supplier == s, ps.qty > 5)).select(s.s_id)


def _suppliers_with_supply_or_north(t):
    s, ps = t.Supplier.ref(), t.Supply.ref()
    return t.model.where(exists(ps).where(ps.supplier == s) | (s.nation.name == "north")).select(s.s_id)


@pytest.mark.parametrize("build, sql, form", [
    (_suppliers_with_big_supply,
     "SELECT s_id FROM supplier WHERE EXISTS (SELECT 1 FROM supply WHERE ps_supp = s_id AND ps_qty > 5)",
     " IN (SELECT "),
    (_supplies_of_forest_parts,
     "SELECT ps_id FROM supply WHERE EXISTS (SELECT 1 FROM part WHERE p_id = ps_part AND p_name LIKE 'forest%')",
     " IN (SELECT "),
    (_suppliers_with_surplus,
     "SELECT s_id FROM supplier JOIN nation ON n_id = s_nation WHERE n_name = 'north' AND EXISTS ("
     " SELECT 1 FROM supply ps JOIN part ON p_id = ps.ps_part WHERE ps.ps_supp = s_id AND p_name LIKE 'forest%'"
     " AND ps.ps_qty > 0.5 * (SELECT sum(o.ps_qty) FROM supply o WHERE o.ps_part = ps.ps_part))",
     " IN (SELECT "),
    (_suppliers_without_big_supply,
     "SELECT s_id FROM supplier WHERE NOT EXISTS (SELECT 1 FROM supply WHERE ps_supp = s_id AND ps_qty > 5)",
     "NOT EXISTS"),
    (_suppliers_with_supply_or_north,
     "SELECT s_id FROM supplier JOIN nation ON n_id = s_nation"
     " WHERE EXISTS (SELECT 1 FROM supply WHERE ps_supp = s_id) OR n_name = 'north'",
     "EXISTS"),
], ids=["semi", "semi_nullable_key", "semi_correlated_sum", "anti_stays", "under_or_stays"])
def test_existence_tests(shop, build, sql, form):
    text = _check(shop, build(shop), sql)
    assert form in text
    assert " NOT IN " not in text


def test_negation_over_a_joined_navigation(shop):
    """Query 16's shape: the negation reads the part the block joins; a part whose type is NULL
    satisfies no LIKE, so its supplies stay, as NOT EXISTS keeps them."""
    ps = shop.Supply.ref()
    part = ps.part
    q = shop.model.where(not_(like(ps.part.type, "PROMO%")), part.size > 0).select(ps.ps_id, part.name)
    text = _check(shop, q, "SELECT ps_id, p_name FROM supply JOIN part ON p_id = ps_part WHERE p_size > 0"
                           " AND NOT EXISTS (SELECT 1 FROM part q WHERE q.p_id = ps_part AND q.p_type LIKE 'PROMO%')")
    assert "IS NOT TRUE" in text and text.count('"part" AS') == 1


def test_negation_without_the_joined_navigation(shop):
    """Without the block joining the part, a supply whose part is missing or NULL passes the negation."""
    ps = shop.Supply.ref()
    q = shop.model.where(not_(like(ps.part.type, "PROMO%"))).select(ps.ps_id)
    _check(shop, q, "SELECT ps_id FROM supply WHERE NOT EXISTS"
                    " (SELECT 1 FROM part WHERE p_id = ps_part AND p_type LIKE 'PROMO%')")


def test_count_of_no_rows_after_semi_join(shop):
    """A semi join that keeps nothing still gives one row of count 0."""
    s, ps = shop.Supplier.ref(), shop.Supply.ref()
    q = shop.model.where(exists(ps).where(ps.supplier == s, ps.qty > 100)).select(count(s).alias("n"))
    _check(shop, q, "SELECT count(*) FROM supplier WHERE EXISTS (SELECT 1 FROM supply WHERE ps_supp = s_id AND ps_qty > 100)")


def test_count_per_entity_joined(shop):
    """A count of supplies per supplier is a LEFT JOIN and a count: a supplier without supplies
    (after the condition) counts 0, a supply without a supplier counts nowhere, a NULL quantity
    fails the condition."""
    s, ps = shop.Supplier.ref(), shop.Supply.ref()
    n = count(ps).per(s).where(ps.supplier == s, ps.qty > 2)
    q = shop.model.select(s.s_id, n.alias("n"))
    text = _check(shop, q, "SELECT s_id, (SELECT count(*) FROM supply WHERE ps_supp = s_id AND ps_qty > 2) FROM supplier")
    assert "LEFT JOIN" in text


def test_count_per_entity_beside_another_aggregate(shop):
    """With a second aggregate over the block's rows the count stays a subquery: a join would
    multiply the rows the sum adds."""
    s, ps, p = shop.Supplier.ref(), shop.Supply.ref(), shop.Part.ref()
    n = count(ps).per(s).where(ps.supplier == s, not_(like(ps.part.name, "forest%")))
    q = shop.model.select(s.s_id, n.alias("n"), sum(p.size).per(s).where(p.size > s.s_id).alias("sizes"))
    _check(shop, q, "SELECT s_id, (SELECT count(*) FROM supply"
                    " WHERE ps_supp = s_id AND NOT EXISTS (SELECT 1 FROM part q WHERE q.p_id = ps_part AND q.p_name LIKE 'forest%')),"
                    " (SELECT sum(p_size) FROM part WHERE p_size > s_id) FROM supplier")


_PER_SUPPLIER = """
SELECT s_id, s_name, n_name, sum(ps_qty), count(*) FROM supply JOIN supplier ON s_id = ps_supp
JOIN nation ON n_id = s_nation WHERE ps_qty > 1 AND n_name <> 'south'
GROUP BY s_id, s_name, n_name HAVING sum(ps_qty) > 5
"""


def test_aggregate_of_the_root_rows_before_the_join(shop):
    """Query 18's shape: grouped by the supplier each supply reaches, the supplies are summed per
    supplier key first; the condition on the supply filters before, those on the nation and the
    sum after. Supplies of no supplier, or of a supplier that does not exist, count nowhere."""
    ps = shop.Supply.ref()
    s = ps.supplier
    keys = (s.s_id, s.name, s.nation.name)
    total = sum(ps.qty).per(*keys)
    q = shop.model.where(ps.qty > 1, s.nation.name != "south", total > 5).select(
        s.s_id, s.name, s.nation.name, total.alias("total"), count(ps).per(*keys).alias("n"))
    text = _check(shop, q, _PER_SUPPLIER)
    assert "GROUP BY" in text and "HAVING" not in text


def test_aggregate_of_the_root_rows_after_the_entities_filter_them(shop):
    """Query 3's shape: with a condition on the entities reached and none on the groups, the
    supplies are joined first and summed after, as written."""
    ps = shop.Supply.ref()
    s = ps.supplier
    total = sum(ps.qty).per(s.s_id)
    q = shop.model.where(s.nation.name == "north").select(s.s_id, total.alias("total"))
    text = _check(shop, q, "SELECT s_id, sum(ps_qty) FROM supply JOIN supplier ON s_id = ps_supp"
                           " JOIN nation ON n_id = s_nation WHERE n_name = 'north' GROUP BY s_id")
    assert "__vesk_pre" not in text


def test_aggregate_over_coarser_groups_than_the_root_reaches(shop):
    """Grouped by the nation alone, several suppliers make one group: the rows are not
    aggregated per supplier first."""
    ps = shop.Supply.ref()
    n = ps.supplier.nation
    total = sum(ps.qty).per(n.name)
    q = shop.model.where(total > 0).select(n.name, total.alias("total"))
    text = _check(shop, q, "SELECT n_name, sum(ps_qty) FROM supply JOIN supplier ON s_id = ps_supp"
                           " JOIN nation ON n_id = s_nation GROUP BY n_name HAVING sum(ps_qty) > 0")
    assert "HAVING" in text


def _part_value(t, ps, prefix):
    return t.model.where(like(ps.part.name, prefix)).select(ps.qty)


def _forest_and_lake(t, ps):
    return sum(_part_value(t, ps, "forest%") | 0) + sum(_part_value(t, ps, "lake%") | 0)


_OVER_PARTS = "(SELECT sum(coalesce(CASE WHEN p_name LIKE '{p}' THEN ps_qty END, 0)) FROM supply x JOIN part ON p_id = x.ps_part {w})"


def _over_parts(where=""):
    return _OVER_PARTS.format(p="forest%", w=where) + " + " + _OVER_PARTS.format(p="lake%", w=where)


@pytest.mark.parametrize("case", ["alone", "beside_a_count", "no_rows_with_a_part", "grouped"])
def test_one_navigation_joined_for_several_aggregates(shop, case):
    """Query 19's shape: sums of nested values that each navigate to the part join the part once;
    each sum still reads only the rows that reach a part, the count every row, and a group whose
    rows reach no part keeps its row."""
    ps = shop.Supply.ref()
    if case == "alone":
        q = shop.model.select(_forest_and_lake(shop, ps).alias("v"))
        sql = "SELECT " + _over_parts()
    elif case == "beside_a_count":
        q = shop.model.select(_forest_and_lake(shop, ps).alias("v"), count(ps).alias("n"))
        sql = "SELECT " + _over_parts() + ", (SELECT count(*) FROM supply)"
    elif case == "no_rows_with_a_part":
        q = shop.model.where(ps.ps_id == 5).select(_forest_and_lake(shop, ps).alias("v"))
        sql = "SELECT " + _over_parts("WHERE x.ps_id = 5")
    else:
        s = ps.supplier
        q = shop.model.select(s.s_id, (sum(_part_value(shop, ps, "forest%") | 0).per(s)
                                       + sum(_part_value(shop, ps, "lake%") | 0).per(s)).alias("v"))
        sql = ("SELECT s_id, " + _over_parts("WHERE x.ps_supp = s.s_id") +
               " FROM supplier s WHERE EXISTS (SELECT 1 FROM supply WHERE ps_supp = s_id)")
    text = _check(shop, q, sql)
    assert _main_block(text).count('"part" AS') == 1


def _main_block(text):
    # Without the tests that tell whether the block has a row for sums defaulting to 0.
    return re.sub(r' OR EXISTS \(SELECT 1 FROM .*? AND "__vesk_counted"\."n\d+" = 0\) THEN 0 END', "", text)


_SUM_OF = "(SELECT sum({v}) FROM supply x JOIN part ON p_id = x.ps_part {w})"
_FOREST = "CASE WHEN p_name LIKE 'forest%' THEN ps_qty END"
_LAKE = "CASE WHEN p_name LIKE 'lake%' THEN ps_qty END"


def _sum_of(value, where=""):
    return _SUM_OF.format(v=value, w=where)


@pytest.mark.parametrize("case", [
    "rows_but_none_meets_a_condition", "null_names_only", "no_default", "no_default_and_default",
    "own_filter_without_the_value", "maximum_beside_a_sum", "sums_of_other_own_rows"])
def test_rows_no_aggregate_counts(shop, case):
    """An ungrouped block whose aggregates all read conditional values keeps only the rows that meet
    a condition; each aggregate keeps its value: 0 for a sum defaulting to 0 when rows exist but
    none meets its condition, NULL for a sum or a maximum of values that are never there, and a
    sum with a filter of its own the sum of the rows that meet it."""
    ps = shop.Supply.ref()
    forest, lake = _part_value(shop, ps, "forest%"), _part_value(shop, ps, "lake%")
    zero_forest, zero_lake = f"coalesce({_FOREST}, 0)", f"coalesce({_LAKE}, 0)"
    if case == "rows_but_none_meets_a_condition":
        q = shop.model.where(ps.ps_id == 3).select((sum(forest | 0) + sum(lake | 0)).alias("v"),
                                                   sum(forest | 0).alias("f"))
        sql = f"SELECT {_sum_of(zero_forest, 'WHERE x.ps_id = 3')} + {_sum_of(zero_lake, 'WHERE x.ps_id = 3')}, " \
              f"{_sum_of(zero_forest, 'WHERE x.ps_id = 3')}"
    elif case == "null_names_only":
        # The part with id 4 has no name: its row meets neither condition, as NULL LIKE is not true.
        q = shop.model.where(ps.ps_id == 7).select(sum(forest | 0).alias("f"), sum(lake | None).alias("l"))
        sql = f"SELECT {_sum_of(zero_forest, 'WHERE x.ps_id = 7')}, {_sum_of(_LAKE, 'WHERE x.ps_id = 7')}"
    elif case == "no_default":
        q = shop.model.select(sum(forest | None).alias("f"), sum(lake | None).alias("l"), count(lake | None).alias("n"))
        sql = f"SELECT {_sum_of(_FOREST)}, {_sum_of(_LAKE)}, (SELECT count({_LAKE}) FROM supply x JOIN part ON p_id = x.ps_part)"
    elif case == "no_default_and_default":
        q = shop.model.where(ps.qty > 3).select((sum(lake | None) + sum(forest | 0)).alias("v"))
        sql = f"SELECT {_sum_of(_LAKE, 'WHERE x.ps_qty > 3')} + {_sum_of(zero_forest, 'WHERE x.ps_qty > 3')}"
    elif case == "own_filter_without_the_value":
        q = shop.model.select(sum(ps.qty).where(ps.qty > 8).alias("big"), sum(lake | 0).alias("l"))
        sql = "SELECT (SELECT sum(ps_qty) FROM supply WHERE ps_qty > 8), " + _sum_of(zero_lake)
    elif case == "sums_of_other_own_rows":
        # The first sum's own rows (quantity below 2: the part without a name) meet neither
        # condition while the second sum's rows meet its own: 0 and the lake part's quantity.
        q = shop.model.select(sum(forest | 0).where(ps.qty < 2).alias("f"), sum(lake | 0).alias("l"))
        sql = f"SELECT {_sum_of(zero_forest, 'WHERE x.ps_qty < 2')}, {_sum_of(zero_lake)}"
    else:
        q = shop.model.where(ps.qty < 10).select(max(forest | None).alias("m"), sum(lake | 0).alias("l"))
        sql = (f"SELECT (SELECT max({_FOREST}) FROM supply x JOIN part ON p_id = x.ps_part WHERE x.ps_qty < 10), "
               f"{_sum_of(zero_lake, 'WHERE x.ps_qty < 10')}")
    _check(shop, q, sql)


def _kept_rows_where(text):
    return text.split(') AS "__vesk_counted"')[0].rsplit(" WHERE ", 1)[1]


@pytest.mark.parametrize("case", ["navigated_values", "the_block_condition_alone", "no_row_of_the_block"])
def test_kept_rows_do_not_repeat_the_blocks_own_condition(shop, case):
    """Query 19's shape where each sum's value repeats the block's own condition: the rows kept are
    those of the block that meet the rest of some value's conditions (the condition is written once,
    as DuckDB scans a repeated one twice), every row of the block when nothing else remains, and the
    sums keep their values (0 where rows exist, NULL for no row), NULL quantities included."""
    ps = shop.Supply.ref()
    limit = 100 if case == "no_row_of_the_block" else 2

    def big(prefix):
        if prefix is None:
            return shop.model.where(ps.qty > limit).select(ps.qty)
        return shop.model.where(like(ps.part.name, prefix), ps.qty > limit).select(ps.qty)

    own = f"WHERE x.ps_qty > {limit}"
    if case == "navigated_values":
        q = shop.model.where(ps.qty > limit).select((sum(big("forest%") | 0) + sum(big("lake%") | 0)).alias("v"))
        value = "coalesce(CASE WHEN p_name LIKE '{}' AND ps_qty > " + str(limit) + " THEN ps_qty END, 0)"
        sql = f"SELECT {_sum_of(value.format('forest%'), own)} + {_sum_of(value.format('lake%'), own)}"
    else:
        q = shop.model.where(ps.qty > limit).select(sum(big(None) | 0).alias("v"))
        sql = f"SELECT (SELECT sum(coalesce(CASE WHEN ps_qty > {limit} THEN ps_qty END, 0)) FROM supply x {own})"
    text = _check(shop, q, sql)
    assert _kept_rows_where(text).count(f'"ps_qty" > {limit}') == 1


def test_count_of_entities_of_a_keyless_table_with_null_keys():
    """Without a key constraint a checked identity still leaves each row its own key (NULLs alike):
    a count of the concept over its table alone counts the rows, except a single key's NULL row,
    as counting distinct identities does."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("""
        CREATE TABLE item (i_id INTEGER, i_kind VARCHAR);
        INSERT INTO item VALUES (1, 'a'), (2, 'a'), (NULL, 'a'), (3, 'b'), (4, NULL);
        CREATE TABLE slot (s_a INTEGER, s_b INTEGER, s_kind VARCHAR);
        INSERT INTO slot VALUES (1, 1, 'a'), (1, NULL, 'a'), (NULL, NULL, 'a'), (2, 1, 'b'), (NULL, 1, NULL);
    """)
    m = Model("null_keys", connection=con)
    try:
        item = m.Concept("Item", table_name="item", identify_by={"i_id": Integer})
        m.Property(f"{item} has {String:kind}", column_name="i_kind")
        slot = m.Concept("Slot", table_name="slot", identify_by={"s_a": Integer, "s_b": Integer})
        m.Property(f"{slot} has {String:kind}", column_name="s_kind")
        t = types.SimpleNamespace(model=m, con=con)
        i, s = item.ref(), slot.ref()
        _check(t, m.select(i.kind, count(i).per(i.kind).alias("n")),
               "SELECT i_kind, count(DISTINCT i_id) FROM item GROUP BY i_kind")
        _check(t, m.select(s.kind, count(s).per(s.kind).alias("n")),
               "SELECT s_kind, count(DISTINCT (s_a, s_b)) FROM slot GROUP BY s_kind")
    finally:
        m.close()
        release_and_close(con)


def test_aggregate_grouped_by_a_value_of_the_root_itself(shop):
    """A key read from the supply itself parts a supplier's supplies into several groups: they are
    not aggregated per supplier first."""
    ps = shop.Supply.ref()
    s = ps.supplier
    n = count(ps).per(s.s_id, ps.qty)
    q = shop.model.select(s.s_id, ps.qty, n.alias("n"))
    _check(shop, q, "SELECT s_id, ps_qty, count(*) FROM supply JOIN supplier ON s_id = ps_supp GROUP BY s_id, ps_qty")


def test_aggregate_grouped_by_an_unprojected_value_of_the_root(shop):
    ps = shop.Supply.ref()
    s = ps.supplier
    q = shop.model.select(s.s_id, count(ps).per(s.s_id, ps.qty).alias("n"))
    _check(shop, q, "SELECT s_id, count(*) FROM supply JOIN supplier ON s_id = ps_supp GROUP BY s_id, ps_qty")


_TOP_SUPPLIERS = """
WITH r AS (SELECT ps_supp, sum(ps_qty) AS t FROM supply JOIN supplier ON s_id = ps_supp WHERE {w} GROUP BY ps_supp)
SELECT s_id, s_name, t FROM r JOIN supplier ON s_id = ps_supp WHERE t = (SELECT max(t) FROM r)
"""


@pytest.mark.parametrize("low, high", [(0, 100), (6, 7), (6, 6), (7, 8)],
                         ids=["all", "null_supplier_below", "only_the_null_supplier", "two"])
def test_top_ranked_groups_read_from_the_aggregated_rows(shop, low, high):
    """Query 15's shape: the suppliers whose summed supplies rank first, with their properties.
    The supplies are summed per supplier key before the supplier is joined, and the ranked rows
    are read once; a supply of no supplier ranks nowhere (its NULL key is no group of a supplier)."""
    ps = shop.Supply.ref()
    s = ps.supplier
    total = sum(ps.qty).per(s)
    q = shop.model.where(ps.qty >= low, ps.qty <= high, rank_desc(total) == 1).select(
        s.s_id, s.name, total.alias("t"))
    text = _check(shop, q, _TOP_SUPPLIERS.format(w=f"ps_qty >= {low} AND ps_qty <= {high}"))
    assert text.count('"supply" AS') == 1


def test_top_ranked_supplier_per_supply_row(shop):
    """The same ranking without a grouping of the query: one row per supply of a top supplier,
    not one per supplier."""
    ps = shop.Supply.ref()
    s = ps.supplier
    q = shop.model.where(ps.qty >= 3, rank_desc(sum(ps.qty).per(s)) <= 2).select(ps.ps_id, s.name)
    _check(shop, q, "WITH r AS (SELECT ps_supp, rank() OVER (ORDER BY sum(ps_qty) DESC) AS k FROM supply"
                    " JOIN supplier ON s_id = ps_supp WHERE ps_qty >= 3 GROUP BY ps_supp)"
                    " SELECT ps_id, s_name FROM supply JOIN supplier ON s_id = ps_supp JOIN r USING (ps_supp)"
                    " WHERE ps_qty >= 3 AND k <= 2")


# A supply of supplier 7, which has no row, outsums every other; supplier 5 ties supplier 1 at 13.
_RANKED_ROWS = "INSERT INTO supply VALUES (10, 1, 7, 50), (11, 2, 5, 4)"

# The suppliers whose summed supplies rank within `k`, over the suppliers that have a row: the
# window orders the sums of the keys joined to their supplier (NULL sums last), and the supplier's
# rows are joined again for the properties, each row once.
_RANKED_SUPPLIERS = """
WITH g AS (SELECT ps_supp, sum(ps_qty) AS t FROM supply WHERE {w} GROUP BY ps_supp),
r AS (SELECT ps_supp, t, rank() OVER (ORDER BY t DESC NULLS LAST) AS k FROM g JOIN supplier ON s_id = ps_supp)
SELECT DISTINCT s_id, s_name, t FROM r JOIN supplier ON s_id = ps_supp WHERE k <= {k}
"""


@pytest.mark.parametrize("keys", [True, False], ids=["keys", "no_keys"])
@pytest.mark.parametrize("where, k", [
    ("ps_id > 0", 1),                # a tie at the top, above it a key that reaches no supplier
    ("ps_id > 0", 3),                # top-k: the tie holds two ranks, the dangling key none
    ("ps_id IN (3, 9)", 1),          # every sum NULL: all rank first
    ("ps_id IN (1, 3, 9)", 2),       # NULL sums rank after the others
    ("ps_id IN (4, 10)", 1),         # the highest sum is the dangling key's
], ids=["tie", "top_k", "null_sums", "null_below", "dangling_top"])
def test_ranked_groups_join_their_entity_after_the_rank(keys, where, k):
    """Ranked on sums per supplier key, the supplier's properties are joined after the rank's
    filter; the window still ranks only keys that reach a supplier."""
    shop = supply_shop("ranked", keys, _RANKED_ROWS)
    try:
        ps = shop.Supply.ref()
        s = ps.supplier
        total = sum(ps.qty).per(s)
        ids = [int(i) for i in re.findall(r"\d+", where)] if "IN" in where else None
        q = shop.model.where(ps.ps_id.isin(ids) if ids else ps.ps_id > 0, rank_desc(total) <= k).select(
            s.s_id, s.name, total.alias("t"))
        text = _check(shop, q, _RANKED_SUPPLIERS.format(w=where, k=k))
        ranked = text[:text.index(") SELECT ", text.index(" OVER "))]
        assert "s_name" not in ranked
    finally:
        close(shop)


@pytest.mark.parametrize("keys", [True, False], ids=["keys", "no_keys"])
def test_ranked_groups_broken_by_a_property_of_their_entity(keys):
    """A tie on the sums broken by the supplier's name (NULL last): the window reads the name in the
    inner block while the outer block joins the supplier again for it."""
    shop = supply_shop("ranked_by_name", keys, _RANKED_ROWS)
    try:
        ps = shop.Supply.ref()
        s = ps.supplier
        total = sum(ps.qty).per(s)
        q = shop.model.where(rank(desc(total), asc(s.name)) <= 2).select(s.s_id, s.name, total.alias("t"))
        _check(shop, q, "WITH g AS (SELECT ps_supp, sum(ps_qty) AS t FROM supply GROUP BY ps_supp),"
                        " r AS (SELECT ps_supp, t, rank() OVER (ORDER BY t DESC NULLS LAST, s_name ASC NULLS LAST)"
                        " AS k FROM g JOIN supplier ON s_id = ps_supp)"
                        " SELECT s_id, s_name, t FROM r JOIN supplier ON s_id = ps_supp WHERE k <= 2")
    finally:
        close(shop)


def test_ranked_groups_over_a_repeated_supplier_key():
    """Without key constraints the rows may repeat a supplier's key: the model refuses them, and the
    SQL text keeps the answer of a join on the key, each distinct row of it once."""
    repeated = _RANKED_ROWS + "; INSERT INTO supplier VALUES (5, 'eve', 2, NULL), (1, 'ann', 1, 'good')"
    shop = supply_shop("ranked_repeated", False, repeated)
    try:
        ps = shop.Supply.ref()
        s = ps.supplier
        total = sum(ps.qty).per(s)
        for k in (1, 3):
            q = shop.model.where(ps.ps_id > 0, rank_desc(total) <= k).select(s.s_id, s.name, total.alias("t"))
            expected = sorted(shop.con.execute(_RANKED_SUPPLIERS.format(w="ps_id > 0", k=k)).fetchall(), key=str)
            assert sorted(shop.con.execute(q.to_sql()).fetchall(), key=str) == expected
            with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'Supplier'"):
                q.to_df()
    finally:
        close(shop)


def test_grouped_by_a_foreign_key_with_the_entity_it_reaches(shop):
    """Grouped by the supplier a supply names, the supplier's properties are one value per group
    (a NULL name alike): the sums are those of the groups, not windows over finer ones."""
    ps = shop.Supply.ref()
    s = ps.supplier
    q = shop.model.select(s.s_id, s.name, sum(ps.qty).per(s).alias("t"))
    text = _check(shop, q, "SELECT s_id, s_name, sum(ps_qty) FROM supply JOIN supplier ON s_id = ps_supp GROUP BY s_id, s_name")
    assert " OVER " not in text


def _cheapest_north_offers(t, case):
    """Query 2's shape: the supplies whose quantity is the least among the part's supplies from the
    north (a correlated minimum per part); supplies whose part is NULL or reaches nothing, and
    suppliers without a nation, are among the rows."""
    ps, other = t.Supply.ref(), t.Supply.ref()
    part = ps.part
    lowest = min(other.qty).per(part).where(other.part == part, other.supplier.nation.name == "north")
    if case == "part_filtered":
        return t.model.where(part.size >= 1, ps.qty == lowest).select(ps.ps_id, part.name)
    if case == "no_part_read":
        return t.model.where(ps.qty == lowest).select(ps.ps_id)
    return t.model.where(part.size >= 1, ps.qty == lowest).select(part.p_id, count(ps).per(part).alias("n"))


_NORTH_MINIMUM = ("(SELECT min(o.ps_qty) FROM supply o JOIN supplier s ON s.s_id = o.ps_supp"
                  " JOIN nation n ON n.n_id = s.s_nation WHERE o.ps_part = ps.ps_part AND n.n_name = 'north')")


@pytest.mark.parametrize("case, sql", [
    ("part_filtered", "SELECT ps.ps_id, p.p_name FROM supply ps JOIN part p ON p.p_id = ps.ps_part"
                      " WHERE p.p_size >= 1 AND ps.ps_qty = " + _NORTH_MINIMUM),
    ("no_part_read", "SELECT ps.ps_id FROM supply ps WHERE ps.ps_qty = " + _NORTH_MINIMUM),
    ("grouped", "SELECT p.p_id, count(*) FROM supply ps JOIN part p ON p.p_id = ps.ps_part"
                " WHERE p.p_size >= 1 AND ps.ps_qty = " + _NORTH_MINIMUM + " GROUP BY p.p_id"),
])
def test_correlated_minimum_reads_the_joined_target_key(shop, case, sql):
    """Inside the subquery, the correlation on the supply's part reads the key of the part the block
    joins (the same value in every row the block keeps), so that DuckDB sees the subquery as part of
    the block's own join; without a joined part, and in a grouped block, it reads the foreign key."""
    text = _check(shop, _cheapest_north_offers(shop, case), sql)
    correlation = re.search(r'\("[^"]+"\."ps_part" = "([^"]+)"\."(\w+)"\)', text)
    assert correlation is not None
    assert correlation.group(2) == ("p_id" if case == "part_filtered" else "ps_part")


def _promoted_share(t, keep, extra):
    """Query 14's shape: the share of the promoted parts' quantity in the quantity of the supplies
    kept (the part reached inside the first sum only); `extra` adds aggregates beside it."""
    ps = t.Supply.ref()
    promoted = t.model.where(like(ps.part.type, "PROMO%")).select(ps.qty)
    values = [(100.0 * sum(promoted | 0) / sum(ps.qty)).alias("share")]
    if extra:
        values += [max(ps.part.size).alias("largest"), count(ps).alias("n")]
    return t.model.where(keep(ps)).select(*values)


_PROMOTED = ("100.0 * sum(CASE WHEN p.p_id IS NOT NULL THEN coalesce(CASE WHEN p.p_type LIKE 'PROMO%'"
             " THEN ps.ps_qty END, 0) END) / sum(ps.ps_qty)")


@pytest.mark.parametrize("keep, where", [
    (lambda ps: ps.qty > 2, "ps.ps_qty > 2"),
    (lambda ps: (ps.ps_id >= 4) & (ps.ps_id <= 5), "ps.ps_id >= 4 AND ps.ps_id <= 5"),
    (lambda ps: ps.ps_id > 100, "ps.ps_id > 100"),
], ids=["some", "none_with_a_part", "no_rows"])
@pytest.mark.parametrize("extra", [False, True], ids=["alone", "beside_others"])
def test_aggregates_reading_a_navigation_apart_from_the_others(shop, keep, where, extra):
    """An ungrouped block whose first sum reads the part only where the supply reached one, beside a
    sum over every supply: the supplies are kept once and the part joined INNER for the first sum
    alone. A supply whose part is NULL or reaches nothing (supplies 4 and 5) still counts in the
    second sum."""
    sql = "SELECT " + _PROMOTED + (", max(p.p_size), count(ps.ps_id)" if extra else "")
    sql += " FROM supply ps LEFT JOIN part p ON p.p_id = ps.ps_part WHERE " + where
    text = _check(shop, _promoted_share(shop, keep, extra), sql)
    assert " LEFT JOIN " not in text and " AS MATERIALIZED (" in text
