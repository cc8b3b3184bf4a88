"""Negations and failed existence tests as anti joins, against hand-written NOT EXISTS.

A negation (or `not_exists`) that is a whole filter of the block and meets the block's row through
one equality (a foreign-key navigation from a block variable, or an equality among its filters)
compiles as `x NOT IN (SELECT y ...)`, the form the official TPC-H text of query 16 uses and DuckDB
plans as one hash join. NOT IN differs from NOT EXISTS on NULLs: it drops a row whose `x` is NULL
(unless the subquery is empty) and every row once the subquery holds a NULL. So the data has both:
supplies without a supplier or with one that has no row, suppliers without a key (tables without
key constraints), NULL comments and names under the negated conditions, repeated supply rows.
Every shape runs on both roads, on tables with and without key constraints; the shapes that must
keep their correlated form (a second link, an OR, an optional navigation) are checked too.
"""

import random
import types

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String, not_
from morvik_duckdb.std.aggregates import count, exists, not_exists
from morvik_duckdb.std.strings import like
from engine_release import release_and_close
from random_people import rows
from supply_shop import close, supply_shop

# A supplier whose comment and name match the negated conditions; supplies of a supplier that has
# no row and of one that matches. Without key constraints: a supplier without a key that matches
# every negated condition (a NULL among NOT IN's values drops every row), and supplies repeated
# row for row.
_MORE_ROWS = """
INSERT INTO supplier VALUES (6, 'fay', 1, 'bad');
INSERT INTO supply VALUES (10, 1, 9, 4), (11, 3, 6, 2);
"""
_KEYLESS_ROWS = """
INSERT INTO supplier VALUES (NULL, 'ann', 1, 'bad luck');
INSERT INTO supply VALUES (12, 2, 2, 5), (12, 2, 2, 5), (13, NULL, NULL, 9), (13, NULL, NULL, 9);
"""


@pytest.fixture(scope="module", params=[True, False], ids=["keys", "no_keys"])
def shop(request):
    s = supply_shop("anti", request.param, _MORE_ROWS + ("" if request.param else _KEYLESS_ROWS))
    yield s
    close(s)


def _check(shop, q, sql):
    """Both roads give the rows of the hand SQL, as a multiset; the compiled text."""
    expected = rows(shop.con.execute(sql).fetchall())
    text = q.to_sql()
    assert rows(shop.con.execute(text).fetchall()) == expected, text
    assert rows(q.to_df().itertuples(index=False, name=None)) == expected, text
    return text


_BAD = "EXISTS (SELECT 1 FROM supplier s WHERE s.s_id = ps.ps_supp AND s.s_comment LIKE '%bad%')"
_ANN = "EXISTS (SELECT 1 FROM supplier s WHERE s.s_id = ps.ps_supp AND s.s_name = 'ann')"
_NORTH = ("EXISTS (SELECT 1 FROM supplier s JOIN nation n ON n.n_id = s.s_nation"
          " WHERE s.s_id = ps.ps_supp AND n.n_name = 'north')")
_BIG = "EXISTS (SELECT 1 FROM supply o WHERE o.ps_supp = s.s_id AND o.ps_qty > 5)"
_FOREST = "EXISTS (SELECT 1 FROM part p WHERE p.p_id = ps.ps_part AND p.p_name LIKE 'forest%')"


def _supplies(where, select="ps.ps_id, ps.ps_qty"):
    return f"SELECT {select} FROM supply ps WHERE {where}"


def _suppliers(where):
    return f"SELECT s.s_id, s.s_name FROM supplier s WHERE {where}"


def _supplies_without_forest_part(t, ps, s):
    p = t.Part.ref()
    return t.model.where(not_exists(p).where(p == ps.part, like(p.name, "forest%"))).select(ps.ps_id, ps.qty)


def _several_negations(t, ps, s):
    p = t.Part.ref()
    return t.model.where(ps.qty > 2, not_(like(ps.supplier.comment, "%bad%")),
                         not_exists(p).where(p == ps.part)).select(ps.ps_id, ps.qty)


def _supplies_without_a_twin(t, ps, s):
    # No other offer of the same part by the same supplier: two links to the block's row.
    o = t.Supply.ref()
    return t.model.where(not_exists(o).where(o.supplier == ps.supplier, o.part == ps.part, o.ps_id != ps.ps_id)) \
        .select(ps.ps_id, ps.qty)


# (builder over the shop, hand SQL, whether the anti-join form is expected; None: either)
CASES = {
    # Query 16's shape: the supplier only under the negation.
    "navigation": (
        lambda t, ps, s: t.model.where(not_(like(ps.supplier.comment, "%bad%"))).select(ps.ps_id, ps.qty),
        _supplies(f"NOT {_BAD}"), True),
    "navigation_beside_a_joined_part": (
        lambda t, ps, s: t.model.where(not_(like(ps.supplier.comment, "%bad%")), ps.part.size > 1)
        .select(ps.ps_id, ps.part.name),
        "SELECT ps.ps_id, p.p_name FROM supply ps JOIN part p ON p.p_id = ps.ps_part"
        f" WHERE p.p_size > 1 AND NOT {_BAD}", True),
    "navigation_with_null_values": (
        lambda t, ps, s: t.model.where(~(ps.supplier.name == "ann")).select(ps.ps_id, ps.qty),
        _supplies(f"NOT {_ANN}"), True),
    "two_conditions_of_the_target": (
        lambda t, ps, s: t.model.where(~((ps.supplier.name == "ann") | like(ps.supplier.comment, "%bad%")))
        .select(ps.ps_id, ps.qty),
        _supplies("NOT EXISTS (SELECT 1 FROM supplier s WHERE s.s_id = ps.ps_supp"
                  " AND (s.s_name = 'ann' OR s.s_comment LIKE '%bad%'))"), True),
    "navigation_through_a_navigation": (
        lambda t, ps, s: t.model.where(~(ps.supplier.nation.name == "north")).select(ps.ps_id, ps.qty),
        _supplies(f"NOT {_NORTH}"), True),
    "nested_negation": (
        lambda t, ps, s: t.model.where(~(like(ps.supplier.comment, "%bad%") & ~(ps.supplier.nation.name == "north")))
        .select(ps.ps_id, ps.qty),
        _supplies("NOT EXISTS (SELECT 1 FROM supplier s WHERE s.s_id = ps.ps_supp AND s.s_comment LIKE '%bad%'"
                  " AND NOT EXISTS (SELECT 1 FROM supplier s2 JOIN nation n ON n.n_id = s2.s_nation"
                  " WHERE s2.s_id = ps.ps_supp AND n.n_name = 'north'))"), None),
    "negated_exists_of_a_navigated_key": (
        lambda t, ps, s: t.model.where(~exists(s).where(s == ps.supplier, s.name == "ann")).select(ps.ps_id, ps.qty),
        _supplies(f"NOT {_ANN}"), True),
    "not_exists_of_a_navigated_key": (
        lambda t, ps, s: t.model.where(not_exists(s).where(s == ps.supplier, like(s.comment, "%bad%")))
        .select(ps.ps_id, ps.qty),
        _supplies(f"NOT {_BAD}"), True),
    "not_exists_of_an_entity_equality": (
        _supplies_without_forest_part, _supplies(f"NOT {_FOREST}"), True),
    "beside_other_filters": (
        _several_negations,
        _supplies(f"ps.ps_qty > 2 AND NOT {_BAD} AND NOT EXISTS (SELECT 1 FROM part p WHERE p.p_id = ps.ps_part)"),
        True),
    # Forms that stay NOT EXISTS.
    # The subquery's values are a foreign key of its rows, not their identities (DuckDB hashes NOT
    # IN's values, and NOT EXISTS the block's fewer distinct ones).
    "not_exists": (
        lambda t, ps, s: t.model.where(not_exists(ps).where(ps.supplier == s, ps.qty > 5)).select(s.s_id, s.name),
        _suppliers(f"NOT {_BIG}"), False),
    "negated_exists": (
        lambda t, ps, s: t.model.where(~exists(ps).where(ps.supplier == s, ps.qty > 5)).select(s.s_id, s.name),
        _suppliers(f"NOT {_BIG}"), False),
    "count_is_zero": (
        lambda t, ps, s: t.model.where(count(ps).where(ps.supplier == s, ps.qty > 5) == 0).select(s.s_id, s.name),
        _suppliers(f"NOT {_BIG}"), False),
    "condition_reads_the_block_row": (
        lambda t, ps, s: t.model.where(~((ps.supplier.name == "ann") & (ps.qty > 5))).select(ps.ps_id, ps.qty),
        _supplies("NOT EXISTS (SELECT 1 FROM supplier s WHERE s.s_id = ps.ps_supp AND s.s_name = 'ann'"
                  " AND ps.ps_qty > 5)"), False),
    "two_links": (
        _supplies_without_a_twin,
        _supplies("NOT EXISTS (SELECT 1 FROM supply o WHERE o.ps_supp = ps.ps_supp AND o.ps_part = ps.ps_part"
                  " AND o.ps_id <> ps.ps_id)"), False),
    "under_or": (
        lambda t, ps, s: t.model.where(~(ps.supplier.name == "ann") | (ps.qty > 8)).select(ps.ps_id, ps.qty),
        _supplies(f"NOT {_ANN} OR ps.ps_qty > 8"), False),
    "optional_navigation": (
        lambda t, ps, s: t.model.where(~(ps.supplier.ref("o").optional().name == "ann")).select(ps.ps_id, ps.qty),
        _supplies(f"NOT {_ANN}"), False),
    "two_navigations_from_the_block": (
        lambda t, ps, s: t.model.where(~((ps.supplier.name == "ann") & (ps.part.name == "lake")))
        .select(ps.ps_id, ps.qty),
        _supplies("NOT EXISTS (SELECT 1 FROM supplier s, part p WHERE s.s_id = ps.ps_supp AND p.p_id = ps.ps_part"
                  " AND s.s_name = 'ann' AND p.p_name = 'lake')"), False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_negation_shapes_give_the_rows_of_not_exists(shop, case):
    build, sql, anti_join = CASES[case]
    text = _check(shop, build(shop, shop.Supply.ref(), shop.Supplier.ref()), sql)
    if anti_join is not None:
        assert (" NOT IN (SELECT " in text) == anti_join, text
    if anti_join:
        assert "IS NULL) OR (" in text and "IS NOT NULL)" in text, text


def test_negation_in_a_value_keeps_not_exists(shop):
    """In a projection NOT IN's NULL would be a third value where NOT EXISTS says TRUE."""
    ps = shop.Supply.ref()
    q = shop.model.select(ps.ps_id, (~(ps.supplier.name == "ann")).alias("not_ann"))
    text = _check(shop, q, f"SELECT ps.ps_id, NOT {_ANN} FROM supply ps")
    assert " NOT IN " not in text


def _suppliers_and_supplies(con, name):
    """A model over `supplier (s_id, s_comment)` and `supply (ps_id, ps_supp[, ps_qty])` on `con`."""
    m = Model(name, connection=con)
    supplier = m.Concept("Supplier", table_name="supplier", identify_by={"s_id": Integer})
    m.Property(f"{supplier} has {String:comment}", column_name="s_comment")
    supply = m.Concept("Supply", table_name="supply", identify_by={"ps_id": Integer})
    m.Property(f"{supply} is offered by {supplier:supplier}", column_name="ps_supp")
    m.Property(f"{supply} has {Integer:qty}", column_name="ps_qty")
    return types.SimpleNamespace(model=m, con=con, Supplier=supplier, Supply=supply)


def test_keyless_null_key_under_every_negation():
    """A supplier without a key matches every negated condition: had the subquery kept its NULL,
    NOT IN would drop every supply; a supply without a supplier is kept when any supplier matches."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("""
        CREATE TABLE supplier (s_id INTEGER, s_comment VARCHAR);
        CREATE TABLE supply (ps_id INTEGER, ps_supp INTEGER, ps_qty INTEGER);
        INSERT INTO supplier VALUES (NULL, 'bad'), (1, 'bad'), (2, 'good');
        INSERT INTO supply VALUES (1, 1, 0), (2, 2, 0), (3, NULL, 0), (4, 7, 0);
    """)
    t = _suppliers_and_supplies(con, "null_key")
    m = t.model
    try:
        ps = t.Supply.ref()
        q = m.where(not_(like(ps.supplier.comment, "bad"))).select(ps.ps_id)
        text = _check(t, q, "SELECT ps_id FROM supply ps WHERE NOT EXISTS"
                            " (SELECT 1 FROM supplier s WHERE s.s_id = ps.ps_supp AND s.s_comment LIKE 'bad')")
        assert " NOT IN (SELECT " in text
        assert sorted(r[0] for r in con.execute(text).fetchall()) == [2, 3, 4]
    finally:
        m.close()
        release_and_close(con)


@pytest.mark.parametrize("threads", [1, 4])
def test_random_rows_under_threads_and_a_memory_limit(threads):
    """Many rows, a tenth of each key column NULL, duplicates on the supply side: the anti join and
    NOT EXISTS agree with DuckDB's parallel hash join and under a small memory limit."""
    rng = random.Random(44)
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"SET threads = {threads}")
    con.execute("SET memory_limit = '200MB'")
    con.execute("CREATE TABLE supplier (s_id INTEGER, s_comment VARCHAR)")
    con.execute("CREATE TABLE supply (ps_id INTEGER, ps_supp INTEGER, ps_qty INTEGER)")
    suppliers = [(None if rng.random() < 0.1 else i, rng.choice(["bad", "good", None, "bad deal"]))
                 for i in range(1, 3001)]
    # A NULL key only once: the checked identity allows one row without a key.
    seen_null = False
    kept = []
    for key, comment in suppliers:
        if key is None:
            if seen_null:
                continue
            seen_null = True
        kept.append((key, comment))
    con.executemany("INSERT INTO supplier VALUES (?, ?)", kept)
    con.executemany("INSERT INTO supply VALUES (?, ?, ?)",
                    [(i, None if rng.random() < 0.1 else rng.randint(1, 3500), rng.randint(0, 20))
                     for i in range(1, 40001)])
    t = _suppliers_and_supplies(con, "anti_random")
    m = t.model
    try:
        ps, s = t.Supply.ref(), t.Supplier.ref()
        q = m.where(not_(like(ps.supplier.comment, "bad%")), ps.qty > 3).select(ps.ps_id, ps.qty)
        _check(t, q, "SELECT ps_id, ps_qty FROM supply ps WHERE ps_qty > 3 AND NOT EXISTS"
                     " (SELECT 1 FROM supplier s WHERE s.s_id = ps.ps_supp AND s.s_comment LIKE 'bad%')")
        q = m.where(not_exists(s).where(s == ps.supplier, s.comment == "good")).select(ps.ps_id)
        text = _check(t, q, "SELECT ps_id FROM supply ps WHERE NOT EXISTS"
                            " (SELECT 1 FROM supplier s WHERE s.s_id = ps.ps_supp AND s.s_comment = 'good')")
        assert " NOT IN (SELECT " in text
    finally:
        m.close()
        release_and_close(con)
