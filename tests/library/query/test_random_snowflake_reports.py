"""Random reports over a small snowflake schema against SQL written from the same random choices.

Sales reach their region through their store (two hops) and their brand's maker through their item
(two hops); every foreign key is NULL in some rows and names no row in others, and every dimension
value is NULL somewhere, so a NULL group value sits beside the rollup's own NULL (told apart by
`grouping()`). Each report groups (plainly or by a rollup) by one to three dimension values drawn
from a pool, with sums, distinct and plain counts, averages and conditional aggregates, sometimes
a level column, a rank within the parent level, and the order of that rank; and sales kept by negated two-hop
navigations and by (not) exists over other sales correlated on a foreign key. Its rows through
`to_df()` and through the text of `to_sql()` must be the hand SQL's, as a multiset, and in the
rank's order when it asks for one; tables with and without key constraints (the keyless sales
repeat other sales' values under their own ids).

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random

import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer, Number, String
from morvik_duckdb.std import aggregates as agg
from random_people import assert_rows_of_hand_sql, cell, rows

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))

TABLES = [
    ("region", "r_id BIGINT, r_name VARCHAR"),
    ("store", "st_id BIGINT, st_name VARCHAR, st_region BIGINT"),
    ("brand", "b_id BIGINT, b_maker VARCHAR"),
    ("item", "i_id BIGINT, i_cat VARCHAR, i_brand BIGINT"),
    ("sale", "sl_id BIGINT, sl_store BIGINT, sl_item BIGINT, sl_qty INTEGER, sl_price DECIMAL(7,2)"),
]

# The joins a dimension, measure or filter needs, in the order the FROM lists them.
JOINS = {
    "st": "JOIN store st ON st.st_id = s.sl_store",
    "rg": "JOIN region rg ON rg.r_id = st.st_region",
    "i": "JOIN item i ON i.i_id = s.sl_item",
    "b": "JOIN brand b ON b.b_id = i.i_brand",
}
NEEDS = {"st": ["st"], "rg": ["st", "rg"], "i": ["i"], "b": ["i", "b"], "s": []}

# (language, hand SQL); the alias before the dot of the SQL names the joins it needs.
DIMENSIONS = [("s.store.region.name", "rg.r_name"), ("s.item.brand.maker", "b.b_maker"), ("s.item.cat", "i.i_cat"),
              ("s.store.name", "st.st_name"), ("s.qty", "s.sl_qty")]
MEASURES = [("agg.sum(s.qty)", "sum(s.sl_qty)"), ("agg.count(s)", "count(DISTINCT s.sl_id)"),
            ("agg.count(s.qty)", "count(s.sl_qty)"), ("agg.count(md.distinct(s.qty))", "count(DISTINCT s.sl_qty)"),
            ("agg.avg(s.price)", "avg(s.sl_price)"), ("agg.max(s.price)", "max(s.sl_price)"),
            ("agg.sum(s.price * s.qty)", "sum(s.sl_price * s.sl_qty)"), ("agg.min(s.qty)", "min(s.sl_qty)")]
# (language, hand SQL over the block's joins, hand SQL where the block does not join its navigation).
# A navigation under an aggregate's condition alone is the condition's own: it keeps the block's rows.
CONDITIONS = [("s.qty > 2", "s.sl_qty > 2", None), ("s.price == None", "s.sl_price IS NULL", None),
              ("s.store.region.name == 'north'", "rg.r_name = 'north'",
               "EXISTS (SELECT 1 FROM store x JOIN region y ON y.r_id = x.st_region WHERE x.st_id = s.sl_store "
               "AND y.r_name = 'north')"),
              ("s.item.cat != 'A'", "i.i_cat <> 'A'",
               "EXISTS (SELECT 1 FROM item x WHERE x.i_id = s.sl_item AND x.i_cat <> 'A')"),
              ("s.item.brand.maker == None", "b.b_maker IS NULL",
               "EXISTS (SELECT 1 FROM item x JOIN brand y ON y.b_id = x.i_brand WHERE x.i_id = s.sl_item "
               "AND y.b_maker IS NULL)"),
              ("s.price >= 3", "s.sl_price >= 3", None)]


def make_data(rng):
    regions = [(1, "north"), (2, None), (3, "south"), (4, "north")]
    stores = [(i, rng.choice(["Books", "Music", None]), rng.choice([None, 1, 2, 3, 4, 4, 99])) for i in range(1, 7)]
    brands = [(i, rng.choice(["acme", "zeta", None])) for i in range(1, 5)]
    items = [(i, rng.choice(["A", "B", None]), rng.choice([None, 1, 2, 3, 4, 98])) for i in range(1, 8)]
    sales = [(i, rng.choice([None, 97] + [s[0] for s in stores]), rng.choice([None, 96] + [t[0] for t in items]),
              rng.choice([None, 0, 1, 2, 3, 5]), rng.choice([None, "0.00", "1.25", "3.10", "7.99"]))
             for i in range(1, 31)]
    return [regions, stores, brands, items, sales]


def snowflake_model(data, keyless):
    m = md.Model()
    if keyless:
        for name, columns in TABLES:
            m.con.execute(f"CREATE TABLE {name} ({columns})")
    region = m.Concept("Region", table_name="region", identify_by={"r_id": Integer})
    m.Property(f"{region} has {String:name}", column_name="r_name")
    store = m.Concept("Store", table_name="store", identify_by={"st_id": Integer})
    m.Property(f"{store} has {String:name}", column_name="st_name")
    m.Property(f"{store} in {region:region}", column_name="st_region")
    brand = m.Concept("Brand", table_name="brand", identify_by={"b_id": Integer})
    m.Property(f"{brand} has {String:maker}", column_name="b_maker")
    item = m.Concept("Item", table_name="item", identify_by={"i_id": Integer})
    m.Property(f"{item} has {String:cat}", column_name="i_cat")
    m.Property(f"{item} of {brand:brand}", column_name="i_brand")
    sale = m.Concept("Sale", table_name="sale", identify_by={"sl_id": Integer})
    m.Property(f"{sale} at {store:store}", column_name="sl_store")
    m.Property(f"{sale} of {item:item}", column_name="sl_item")
    m.Property(f"{sale} has {Integer:qty}", column_name="sl_qty")
    m.Property(f"{sale} has {Number.size(7, 2):price}", column_name="sl_price")
    m.con.execute("SELECT 1").fetchall()
    for (name, columns), values in zip(TABLES, data):
        names = ", ".join(c.split()[0] for c in columns.split(", "))
        marks = ", ".join("?" for _ in names.split(", "))
        for row in values:
            m.con.execute(f"INSERT INTO {name} ({names}) VALUES ({marks})", list(row))
    return m, sale


def joins_of(texts):
    needed = set()
    for text in texts:
        for alias, joins in NEEDS.items():
            if f"{alias}." in text.replace("(", " ").replace("DISTINCT ", ""):
                needed.update(joins)
    return needed


def from_clause(needed):
    return "sale s " + " ".join(JOINS[j] for j in ("st", "rg", "i", "b") if j in needed)


def report(rng, m, sale):
    """A grouped report; returns the query, its hand SQL and the column its rows are ordered by."""
    s = sale.ref()
    env = {"s": s, "agg": agg, "md": md}
    dims = rng.sample(DIMENSIONS, rng.randint(1, 3))
    filters = [(c, t) for c, t, _ in rng.sample(CONDITIONS, rng.randint(0, 1))]
    block_joins = joins_of([t for _, t in dims] + [t for _, t in filters])
    measures = []
    for _ in range(rng.randint(1, 3)):
        measure, measure_sql = rng.choice(MEASURES)
        if rng.random() < 0.4:
            cond, cond_sql, own_sql = rng.choice(CONDITIONS)
            if not joins_of([cond_sql]) <= block_joins:
                cond_sql = own_sql
            measures.append((f"{measure}.where({cond})", f"{measure_sql} FILTER (WHERE {cond_sql})"))
        else:
            measures.append((measure, measure_sql))
    rolled = rng.random() < 0.7
    keys = [eval(d, {}, env) for d, _ in dims]
    items = [eval(d, {}, env).alias(f"k{i}") for i, (d, _) in enumerate(dims)]
    items += [eval(a, {}, env).alias(f"a{i}") for i, (a, _) in enumerate(measures)]
    cols = [t for _, t in dims] + [t for _, t in measures]
    order_col = None
    first = measures[0]
    if rolled and len(dims) >= 2 and rng.random() < 0.5:
        # The level of each row, and its rank within its parent level by the first measure.
        d0, d1 = dims[0], dims[1]
        level = agg.grouping(eval(d0[0], {}, env)) + agg.grouping(eval(d1[0], {}, env))
        parent = m.where(agg.grouping(eval(d1[0], {}, env)) == 0).select(eval(d0[0], {}, env)) | None
        rank = agg.rank(agg.desc(eval(first[0], {}, env))).per(level, parent)
        items += [level.alias("lvl"), rank.alias("r")]
        cols += [f"grouping({d0[1]}) + grouping({d1[1]})",
                 f"rank() OVER (PARTITION BY grouping({d0[1]}) + grouping({d1[1]}), "
                 f"CASE WHEN grouping({d1[1]}) = 0 THEN {d0[1]} END ORDER BY {first[1]} DESC)"]
        if rng.random() < 0.5:
            order_col = len(cols) - 1
    elif rolled and rng.random() < 0.5:
        items.append(agg.grouping_id(*[eval(d, {}, env) for d, _ in dims]).alias("g"))
        cols.append(f"grouping_id({', '.join(t for _, t in dims)})")
    elif not rolled and rng.random() < 0.5:
        # A grouped query ordered by a window over its groups.
        rank = agg.dense_rank(agg.desc(eval(first[0], {}, env)))
        items.append(rank.alias("r"))
        cols.append(f"dense_rank() OVER (ORDER BY {first[1]} DESC)")
        order_col = len(cols) - 1
    q = m.where(*[eval(c, {}, env) for c, _ in filters]).select(*items)
    if rolled:
        q = q.rollup(*keys)
    if order_col is not None:
        q = q.where(agg.order_by(items[order_col]))
    where = " AND ".join(t for _, t in filters) or "TRUE"
    group = f"ROLLUP ({', '.join(t for _, t in dims)})" if rolled else ", ".join(t for _, t in dims)
    sql = (f"SELECT {', '.join(cols)} FROM {from_clause(block_joins)} WHERE {where} "
           f"GROUP BY {group}")
    return q, sql, order_col


def existence(rng, m, sale):
    """Sales kept by negated two-hop navigations and by (not) exists over other sales correlated on
    a foreign key, beside an optional navigation's value."""
    s = sale.ref()
    k = rng.choice([0, 2, 3])
    region = rng.choice(["north", "south"])
    pool = [
        (lambda o: md.not_(s.store.region.name == region),
         f"NOT EXISTS (SELECT 1 FROM store x JOIN region y ON y.r_id = x.st_region WHERE x.st_id = s.sl_store "
         f"AND y.r_name = '{region}')"),
        (lambda o: ~(s.item.brand.maker == None),
         "NOT EXISTS (SELECT 1 FROM item x JOIN brand y ON y.b_id = x.i_brand WHERE x.i_id = s.sl_item "
         "AND y.b_maker IS NULL)"),
        (lambda o: ~((s.qty > k) & (s.item.brand.maker == "acme")),
         f"NOT EXISTS (SELECT 1 FROM item x JOIN brand y ON y.b_id = x.i_brand WHERE x.i_id = s.sl_item "
         f"AND s.sl_qty > {k} AND y.b_maker = 'acme')"),
        (lambda o: agg.exists(o).where(o.item == s.item, o.qty > s.qty),
         "EXISTS (SELECT 1 FROM sale o WHERE o.sl_item = s.sl_item AND o.sl_qty > s.sl_qty)"),
        (lambda o: agg.not_exists(o).where(o.store == s.store, o.sl_id != s.sl_id),
         "NOT EXISTS (SELECT 1 FROM sale o WHERE o.sl_store = s.sl_store AND o.sl_id <> s.sl_id)"),
        (lambda o: agg.not_exists(o).where(o.item == s.item, o.store.region.name == region),
         f"NOT EXISTS (SELECT 1 FROM sale o JOIN store x ON x.st_id = o.sl_store JOIN region y ON "
         f"y.r_id = x.st_region WHERE o.sl_item = s.sl_item AND y.r_name = '{region}')"),
        (lambda o: agg.exists(o).where(o.store == s.store, o.item.cat == None),
         "EXISTS (SELECT 1 FROM sale o JOIN item x ON x.i_id = o.sl_item WHERE o.sl_store = s.sl_store "
         "AND x.i_cat IS NULL)"),
    ]
    conds = rng.sample(pool, rng.randint(1, 2))
    cols = [("s.sl_id", "s.sl_id")] + rng.sample([("s.qty", "s.sl_qty"), ("s.item.ref('oi').optional().cat", "oi.i_cat")],
                                                 rng.randint(0, 2))
    frm = "sale s" + (" LEFT JOIN item oi ON oi.i_id = s.sl_item" if any("oi." in t for _, t in cols) else "")
    env = {"s": s}
    q = m.where(*[make(sale.ref()) for make, _ in conds]).select(
        *[eval(c, {}, env).alias(f"c{i}") for i, (c, _) in enumerate(cols)])
    sql = f"SELECT {', '.join(t for _, t in cols)} FROM {frm} WHERE {' AND '.join(f'({t})' for _, t in conds)}"
    return q, sql


def assert_in_order(m, q, order_col, context):
    for got in (list(q.to_df().itertuples(index=False, name=None)), m.con.execute(q.to_sql()).fetchall()):
        ranks = [cell(r[order_col]) for r in got]
        assert ranks == sorted(ranks), (context, q.to_sql())


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_snowflake_reports_give_the_rows_of_hand_sql(seed, keyless):
    rng = random.Random(seed + (11000 if keyless else 10000))
    data = make_data(rng)
    if keyless:
        # Sales that repeat other sales' values under ids of their own.
        data[4] += [(100 + i, *rng.choice(data[4])[1:]) for i in range(6)]
    m, sale = snowflake_model(data, keyless)
    try:
        for _ in range(10):
            q, sql, order_col = report(rng, m, sale)
            assert_rows_of_hand_sql(m, q, sql, "report")
            if order_col is not None:
                assert_in_order(m, q, order_col, sql)
            q, sql = existence(rng, m, sale)
            assert_rows_of_hand_sql(m, q, sql, "existence")
    finally:
        m.close()


# A query under an aggregate that names a sale of the enclosing report, also through two hops, is
# refused on both roads: computed on its own it would multiply every group by the nested total.
NESTED = [
    lambda m, s: m.select(s.item.cat, agg.sum(m.where(s.store.region.name == "north").select(s.qty))),
    lambda m, s: m.select(s.store.name, agg.count(m.where(s.qty > 1).select(s))),
    lambda m, s: m.select(s.item.cat, agg.max(m.where(s.item.brand.maker == "acme").select(s.price))).rollup(s.item.cat),
    lambda m, s: m.where(agg.sum(m.where(s.qty > 1).select(s.qty)) > 3).select(s.item.cat),
    lambda m, s: m.select(s.item.cat, agg.avg(m.where(s.qty > 1).select(s.item.brand.maker))),
    lambda m, s: m.select(s.sl_id, agg.sum(m.where(s.qty > 1).select(s.qty)).per(s.store.region)),
]


@pytest.mark.parametrize("road", ["to_sql", "to_df"])
def test_nested_query_naming_a_sale_of_the_report_is_refused(road):
    m, sale = snowflake_model(make_data(random.Random(0)), False)
    try:
        for build in NESTED:
            with pytest.raises(ValueError, match="of the enclosing query"):
                getattr(build(m, sale.ref()), road)()
    finally:
        m.close()
