"""The TPC-H schema as a model over the tables that `load_tpch` creates, and six TPC-H queries in the DSL.

`tpch_model(con)` adopts the eight existing tables: every concept is declared
with the table's own name and its key columns as the identity, every column
the queries read is a property named after the column without its prefix,
and every foreign key is a concept-valued property over its existing column.
The query builders return `Query` objects; `TPCH_DSL_QUERIES` maps the
TPC-H query number to its builder, for the numbers of `TPCH_QUERIES`, and
`TPCH_DSL_VARIANTS` holds the same queries written another way (navigation
instead of explicit joins, a date part instead of a date range, a prefix test
instead of a pattern). The engine registers a foreign key only when its parent column
carries a key constraint, so `add_primary_keys(con)` runs first.

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    load_tpch(con, sf=0.01)
    add_primary_keys(con)
    tpch = tpch_model(con)
    q1(tpch).to_df()
"""

import datetime
import types

from fixtures.tpch_data import PRIMARY_KEYS
from morvik_duckdb import Date, Integer, Model, Number, String
from morvik_duckdb.std.aggregates import asc, avg, count, desc, order_by, sum, top
from morvik_duckdb.std.datetime import year
from morvik_duckdb.std.strings import like

Money = Number.size(15, 2)


def add_primary_keys(con):
    """Give the loaded tables their TPC-H primary keys, as a production database has them.

    The engine registers a foreign key only when the referenced column carries a
    PRIMARY KEY or UNIQUE constraint of its own; `load_tpch` creates the tables
    without constraints.
    """
    for table, columns in PRIMARY_KEYS.items():
        keys = ", ".join('"' + c + '"' for c in columns)
        con.execute('ALTER TABLE "' + table + '" ADD PRIMARY KEY (' + keys + ")")


def tpch_model(con, name="tpch"):
    """A `Model` on `con` (where `load_tpch` ran) whose concepts adopt the TPC-H tables.

    Returns a namespace with the model as `model` and one attribute per concept.
    """
    m = Model(name, connection=con)

    Region = m.Concept("Region", table_name="region", identify_by={"r_regionkey": Integer})
    m.Property(f"{Region} has {String:name}", column_name="r_name")

    Nation = m.Concept("Nation", table_name="nation", identify_by={"n_nationkey": Integer})
    m.Property(f"{Nation} has {String:name}", column_name="n_name")
    m.Property(f"{Nation} lies in {Region:region}", column_name="n_regionkey")

    Supplier = m.Concept("Supplier", table_name="supplier", identify_by={"s_suppkey": Integer})
    m.Property(f"{Supplier} has {String:name}", column_name="s_name")
    m.Property(f"{Supplier} is based in {Nation:nation}", column_name="s_nationkey")

    Customer = m.Concept("Customer", table_name="customer", identify_by={"c_custkey": Integer})
    m.Property(f"{Customer} has {String:name}", column_name="c_name")
    m.Property(f"{Customer} has {String:address}", column_name="c_address")
    m.Property(f"{Customer} has {String:phone}", column_name="c_phone")
    m.Property(f"{Customer} has {Money:acctbal}", column_name="c_acctbal")
    m.Property(f"{Customer} has {String:mktsegment}", column_name="c_mktsegment")
    m.Property(f"{Customer} has {String:comment}", column_name="c_comment")
    m.Property(f"{Customer} is based in {Nation:nation}", column_name="c_nationkey")

    Part = m.Concept("Part", table_name="part", identify_by={"p_partkey": Integer})
    m.Property(f"{Part} has {String:name}", column_name="p_name")
    m.Property(f"{Part} has {String:type}", column_name="p_type")

    Order = m.Concept("Order", table_name="orders", identify_by={"o_orderkey": Integer})
    m.Property(f"{Order} placed by {Customer:customer}", column_name="o_custkey")
    m.Property(f"{Order} has {Date:orderdate}", column_name="o_orderdate")
    m.Property(f"{Order} has {Integer:shippriority}", column_name="o_shippriority")
    m.Property(f"{Order} has {String:orderstatus}", column_name="o_orderstatus")

    LineItem = m.Concept(
        "LineItem",
        table_name="lineitem",
        identify_by={"l_orderkey": Integer, "l_linenumber": Integer},
    )
    m.Property(f"{LineItem} belongs to {Order:order}", column_name="l_orderkey")
    m.Property(f"{LineItem} ships {Part:part}", column_name="l_partkey")
    m.Property(f"{LineItem} is supplied by {Supplier:supplier}", column_name="l_suppkey")
    m.Property(f"{LineItem} has {Money:quantity}", column_name="l_quantity")
    m.Property(f"{LineItem} has {Money:extendedprice}", column_name="l_extendedprice")
    m.Property(f"{LineItem} has {Money:discount}", column_name="l_discount")
    m.Property(f"{LineItem} has {Money:tax}", column_name="l_tax")
    m.Property(f"{LineItem} has {String:returnflag}", column_name="l_returnflag")
    m.Property(f"{LineItem} has {String:linestatus}", column_name="l_linestatus")
    m.Property(f"{LineItem} has {Date:shipdate}", column_name="l_shipdate")

    return types.SimpleNamespace(
        model=m,
        Region=Region,
        Nation=Nation,
        Supplier=Supplier,
        Customer=Customer,
        Part=Part,
        Order=Order,
        LineItem=LineItem,
    )


def _revenue(line):
    """The discounted price of a line item, the revenue measure of queries 3, 5 and 10."""
    return line.extendedprice * (1 - line.discount)


def q1(t):
    """Pricing summary: line items shipped by 1998-09-02, summed per return flag and line status."""
    line = t.LineItem.ref()
    keys = (line.returnflag, line.linestatus)
    disc_price = line.extendedprice * (1 - line.discount)
    return t.model.where(
        line.shipdate <= datetime.date(1998, 9, 2),
        order_by(line.returnflag, line.linestatus),
    ).select(
        line.returnflag.alias("l_returnflag"),
        line.linestatus.alias("l_linestatus"),
        sum(line.quantity).per(*keys).alias("sum_qty"),
        sum(line.extendedprice).per(*keys).alias("sum_base_price"),
        sum(disc_price).per(*keys).alias("sum_disc_price"),
        sum(disc_price * (1 + line.tax)).per(*keys).alias("sum_charge"),
        avg(line.quantity).per(*keys).alias("avg_qty"),
        avg(line.extendedprice).per(*keys).alias("avg_price"),
        avg(line.discount).per(*keys).alias("avg_disc"),
        count(line).per(*keys).alias("count_order"),
    )


def q3(t):
    """Shipping priority: the ten unshipped orders of the BUILDING segment with the highest revenue."""
    cust, order, line = t.Customer.ref(), t.Order.ref(), t.LineItem.ref()
    cutoff = datetime.date(1995, 3, 15)
    revenue = sum(_revenue(line)).per(order.o_orderkey, order.orderdate, order.shippriority)
    return t.model.where(
        cust.mktsegment == "BUILDING",
        order.customer == cust,
        line.order == order,
        order.orderdate < cutoff,
        line.shipdate > cutoff,
        top(10, desc(revenue), asc(order.orderdate)),
    ).select(
        order.o_orderkey.alias("l_orderkey"),
        revenue.alias("revenue"),
        order.orderdate.alias("o_orderdate"),
        order.shippriority.alias("o_shippriority"),
    )


def q5(t):
    """Local supplier volume: revenue in 1994 per ASIA nation, from customers buying from suppliers of their own nation."""
    cust, order, line = t.Customer.ref(), t.Order.ref(), t.LineItem.ref()
    supp, nation, region = t.Supplier.ref(), t.Nation.ref(), t.Region.ref()
    revenue = sum(_revenue(line)).per(nation.name)
    return t.model.where(
        order.customer == cust,
        line.order == order,
        line.supplier == supp,
        cust.nation == nation,
        supp.nation == nation,
        nation.region == region,
        region.name == "ASIA",
        order.orderdate >= datetime.date(1994, 1, 1),
        order.orderdate < datetime.date(1995, 1, 1),
        order_by(desc(revenue)),
    ).select(nation.name.alias("n_name"), revenue.alias("revenue"))


def q6(t):
    """Forecasting revenue change: the revenue that discounts of 0.05 to 0.07 on small 1994 lines gave away."""
    line = t.LineItem.ref()
    return t.model.where(
        line.shipdate >= datetime.date(1994, 1, 1),
        line.shipdate < datetime.date(1995, 1, 1),
        line.discount >= 0.05,
        line.discount <= 0.07,
        line.quantity < 24,
    ).select(sum(line.extendedprice * line.discount).alias("revenue"))


def q10(t):
    """Returned item reporting: the twenty customers whose returns of 1993-Q4 orders lost the most revenue."""
    cust, order, line, nation = t.Customer.ref(), t.Order.ref(), t.LineItem.ref(), t.Nation.ref()
    keys = (
        cust.c_custkey, cust.name, cust.acctbal, cust.phone, nation.name, cust.address, cust.comment,
    )
    revenue = sum(_revenue(line)).per(*keys)
    return t.model.where(
        order.customer == cust,
        line.order == order,
        order.orderdate >= datetime.date(1993, 10, 1),
        order.orderdate < datetime.date(1994, 1, 1),
        line.returnflag == "R",
        cust.nation == nation,
        top(20, desc(revenue)),
    ).select(
        cust.c_custkey.alias("c_custkey"),
        cust.name.alias("c_name"),
        revenue.alias("revenue"),
        cust.acctbal.alias("c_acctbal"),
        nation.name.alias("n_name"),
        cust.address.alias("c_address"),
        cust.phone.alias("c_phone"),
        cust.comment.alias("c_comment"),
    )


def q14(t):
    """Promotion effect: the share of September 1995 revenue from promoted parts, in percent.

    The part is reached from the line item inside the first sum only, beside a
    sum over the line items themselves; a promoted part's type matches 'PROMO%'.
    """
    return _promotion_effect(t, lambda line: like(line.part.type, "PROMO%"))


def _promotion_effect(t, promoted_part):
    line = t.LineItem.ref()
    promoted = t.model.where(promoted_part(line)).select(_revenue(line))
    return t.model.where(
        line.shipdate >= datetime.date(1995, 9, 1),
        line.shipdate < datetime.date(1995, 10, 1),
    ).select((100.00 * sum(promoted | 0) / sum(_revenue(line))).alias("promo_revenue"))


TPCH_DSL_QUERIES = {1: q1, 3: q3, 5: q5, 6: q6, 10: q10, 14: q14}


def q3_navigated(t):
    """Query 3 with the joins written as navigation from the line item instead of equalities."""
    line = t.LineItem.ref()
    order = line.order
    cutoff = datetime.date(1995, 3, 15)
    revenue = sum(_revenue(line)).per(order.o_orderkey, order.orderdate, order.shippriority)
    return t.model.where(
        order.customer.mktsegment == "BUILDING",
        order.orderdate < cutoff,
        line.shipdate > cutoff,
        top(10, desc(revenue), asc(order.orderdate)),
    ).select(
        order.o_orderkey.alias("l_orderkey"),
        revenue.alias("revenue"),
        order.orderdate.alias("o_orderdate"),
        order.shippriority.alias("o_shippriority"),
    )


def q5_navigated(t):
    """Query 5 with navigation: the customer's and the supplier's nation must be the same nation."""
    line = t.LineItem.ref()
    order = line.order
    nation = order.customer.nation
    revenue = sum(_revenue(line)).per(nation.name)
    return t.model.where(
        line.supplier.nation == nation,
        nation.region.name == "ASIA",
        order.orderdate >= datetime.date(1994, 1, 1),
        order.orderdate < datetime.date(1995, 1, 1),
        order_by(desc(revenue)),
    ).select(nation.name.alias("n_name"), revenue.alias("revenue"))


def q14_startswith(t):
    """Query 14 with the promoted parts found by their type's prefix instead of a LIKE pattern."""
    from morvik_duckdb.std.strings import startswith

    return _promotion_effect(t, lambda line: startswith(line.part.type, "PROMO"))


def q6_year(t):
    """Query 6 with the year 1994 asked as the ship date's year instead of a date range."""
    line = t.LineItem.ref()
    return t.model.where(
        year(line.shipdate) == 1994,
        line.discount >= 0.05,
        line.discount <= 0.07,
        line.quantity < 24,
    ).select(sum(line.extendedprice * line.discount).alias("revenue"))


def q5_year(t):
    """Query 5 with the year 1994 asked as the order date's year, along navigation."""
    line = t.LineItem.ref()
    order = line.order
    nation = order.customer.nation
    revenue = sum(_revenue(line)).per(nation.name)
    return t.model.where(
        line.supplier.nation == nation,
        nation.region.name == "ASIA",
        year(order.orderdate) == 1994,
        order_by(desc(revenue)),
    ).select(nation.name.alias("n_name"), revenue.alias("revenue"))


# The same TPC-H queries written another way: query number -> builder.
TPCH_DSL_VARIANTS = {
    "q3_navigated": (3, q3_navigated),
    "q5_navigated": (5, q5_navigated),
    "q5_year": (5, q5_year),
    "q6_year": (6, q6_year),
    "q14_startswith": (14, q14_startswith),
}
