"""The TPC-H schema as a model over the tables that `load_tpch` creates, and the 22 TPC-H queries in the DSL.

`tpch_model(con)` adopts the eight existing tables: every concept is declared
with the table's own name and its key columns as the identity, every column
the queries read is a property named after the column without its prefix,
and every foreign key is a concept-valued property over its existing column.
The query builders return `Query` objects; `TPCH_DSL_QUERIES` maps the
TPC-H query number to its builder, for the numbers of `TPCH_QUERIES`, and
`TPCH_DSL_VARIANTS` holds the same queries written another way (navigation
instead of explicit joins, a date part instead of a date range, a prefix test
instead of a pattern). Where the standard text needs a disjunction (Q7, Q19) or a
subquery (Q15's maximum, Q16's NOT IN, Q18's IN), the DSL form says the same with a list
test, sums of nested queries, a rank, a navigation's filter and a per-order sum. On tables
without key constraints the model's checked identities stand in for the primary keys;
`add_primary_keys(con)` gives the tables their keys, as a production database has them
(the engine registers a foreign key only when its parent column carries one).

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    load_tpch(con, sf=0.01)
    add_primary_keys(con)
    tpch = tpch_model(con)
    q1(tpch).to_df()
"""

import datetime
import types

from fixtures.tpch_data import PRIMARY_KEYS
from morvik_duckdb import Date, Integer, Model, Number, String, not_, rank_desc
from morvik_duckdb.std.aggregates import (
    asc, avg, count, desc, exists, min, not_exists, order_by, sum, top,
)
from morvik_duckdb.std.datetime import year
from morvik_duckdb.std.strings import like, substring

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
    m.Property(f"{Supplier} has {String:address}", column_name="s_address")
    m.Property(f"{Supplier} has {String:phone}", column_name="s_phone")
    m.Property(f"{Supplier} has {Money:acctbal}", column_name="s_acctbal")
    m.Property(f"{Supplier} has {String:comment}", column_name="s_comment")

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
    m.Property(f"{Part} has {String:mfgr}", column_name="p_mfgr")
    m.Property(f"{Part} has {String:brand}", column_name="p_brand")
    m.Property(f"{Part} has {Integer:size}", column_name="p_size")
    m.Property(f"{Part} has {String:container}", column_name="p_container")

    PartSupp = m.Concept(
        "PartSupp",
        table_name="partsupp",
        identify_by={"ps_partkey": Integer, "ps_suppkey": Integer},
    )
    m.Property(f"{PartSupp} offers {Part:part}", column_name="ps_partkey")
    m.Property(f"{PartSupp} is offered by {Supplier:supplier}", column_name="ps_suppkey")
    m.Property(f"{PartSupp} has {Integer:availqty}", column_name="ps_availqty")
    m.Property(f"{PartSupp} has {Money:supplycost}", column_name="ps_supplycost")

    Order = m.Concept("Order", table_name="orders", identify_by={"o_orderkey": Integer})
    m.Property(f"{Order} placed by {Customer:customer}", column_name="o_custkey")
    m.Property(f"{Order} has {Date:orderdate}", column_name="o_orderdate")
    m.Property(f"{Order} has {Integer:shippriority}", column_name="o_shippriority")
    m.Property(f"{Order} has {String:orderstatus}", column_name="o_orderstatus")
    m.Property(f"{Order} has {Money:totalprice}", column_name="o_totalprice")
    m.Property(f"{Order} has {String:orderpriority}", column_name="o_orderpriority")
    m.Property(f"{Order} has {String:comment}", column_name="o_comment")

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
    m.Property(f"{LineItem} has {Date:commitdate}", column_name="l_commitdate")
    m.Property(f"{LineItem} has {Date:receiptdate}", column_name="l_receiptdate")
    m.Property(f"{LineItem} has {String:shipinstruct}", column_name="l_shipinstruct")
    m.Property(f"{LineItem} has {String:shipmode}", column_name="l_shipmode")

    return types.SimpleNamespace(
        model=m,
        Region=Region,
        Nation=Nation,
        Supplier=Supplier,
        Customer=Customer,
        Part=Part,
        PartSupp=PartSupp,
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


def q2(t):
    """Minimum cost supplier: the European suppliers that offer a size-15 brass part at its lowest European cost."""
    ps, other = t.PartSupp.ref(), t.PartSupp.ref()
    part, supp = ps.part, ps.supplier
    nation = supp.nation
    lowest = min(other.supplycost).per(part).where(
        other.part == part, other.supplier.nation.region.name == "EUROPE"
    )
    return t.model.where(
        part.size == 15,
        like(part.type, "%BRASS"),
        nation.region.name == "EUROPE",
        ps.supplycost == lowest,
        top(100, desc(supp.acctbal), asc(nation.name), asc(supp.name), asc(part.p_partkey)),
    ).select(
        supp.acctbal.alias("s_acctbal"),
        supp.name.alias("s_name"),
        nation.name.alias("n_name"),
        part.p_partkey.alias("p_partkey"),
        part.mfgr.alias("p_mfgr"),
        supp.address.alias("s_address"),
        supp.phone.alias("s_phone"),
        supp.comment.alias("s_comment"),
    )


def q4(t):
    """Order priority checking: 1993-Q3 orders with a line received after its commit date, per priority."""
    order, line = t.Order.ref(), t.LineItem.ref()
    return t.model.where(
        order.orderdate >= datetime.date(1993, 7, 1),
        order.orderdate < datetime.date(1993, 10, 1),
        exists(line).where(line.order == order, line.commitdate < line.receiptdate),
        order_by(order.orderpriority),
    ).select(
        order.orderpriority.alias("o_orderpriority"),
        count(order).per(order.orderpriority).alias("order_count"),
    )


def q7(t):
    """Volume shipping: revenue per year shipped between France and Germany, either way."""
    line = t.LineItem.ref()
    supp_nation, cust_nation = line.supplier.nation, line.order.customer.nation
    shipped = year(line.shipdate)
    pair = ["FRANCE", "GERMANY"]
    revenue = sum(_revenue(line)).per(supp_nation.name, cust_nation.name, shipped)
    return t.model.where(
        supp_nation.name.isin(pair),
        cust_nation.name.isin(pair),
        supp_nation.name != cust_nation.name,
        line.shipdate >= datetime.date(1995, 1, 1),
        line.shipdate <= datetime.date(1996, 12, 31),
        order_by(supp_nation.name, cust_nation.name, shipped),
    ).select(
        supp_nation.name.alias("supp_nation"),
        cust_nation.name.alias("cust_nation"),
        shipped.alias("l_year"),
        revenue.alias("revenue"),
    )


def q8(t):
    """National market share: Brazil's share of American revenue for one part type, per order year."""
    line = t.LineItem.ref()
    order = line.order
    ordered = year(order.orderdate)
    brazilian = t.model.where(line.supplier.nation.name == "BRAZIL").select(_revenue(line))
    return t.model.where(
        order.customer.nation.region.name == "AMERICA",
        order.orderdate >= datetime.date(1995, 1, 1),
        order.orderdate <= datetime.date(1996, 12, 31),
        line.part.type == "ECONOMY ANODIZED STEEL",
        order_by(ordered),
    ).select(
        ordered.alias("o_year"),
        (sum(brazilian | 0).per(ordered) / sum(_revenue(line)).per(ordered)).alias("mkt_share"),
    )


def q9(t):
    """Product type profit: profit on green parts per supplier nation and order year."""
    line, ps = t.LineItem.ref(), t.PartSupp.ref()
    nation = line.supplier.nation
    ordered = year(line.order.orderdate)
    profit = sum(_revenue(line) - ps.supplycost * line.quantity).per(nation.name, ordered)
    return t.model.where(
        ps.part == line.part,
        ps.supplier == line.supplier,
        like(line.part.name, "%green%"),
        order_by(nation.name, desc(ordered)),
    ).select(nation.name.alias("nation"), ordered.alias("o_year"), profit.alias("sum_profit"))


def q11(t):
    """Important stock: German stock of a part worth more than a ten-thousandth of all German stock."""
    ps, other = t.PartSupp.ref(), t.PartSupp.ref()
    value = sum(ps.supplycost * ps.availqty).per(ps.ps_partkey)
    total = sum(other.supplycost * other.availqty).where(other.supplier.nation.name == "GERMANY")
    return t.model.where(
        ps.supplier.nation.name == "GERMANY",
        value > total * 0.0001,
        order_by(desc(value)),
    ).select(ps.ps_partkey.alias("ps_partkey"), value.alias("value"))


def q12(t):
    """Shipping modes and order priority: late 1994 lines by mail or ship, urgent orders apart from the others."""
    line = t.LineItem.ref()
    urgent = line.order.orderpriority.isin(["1-URGENT", "2-HIGH"])
    return t.model.where(
        line.shipmode.isin(["MAIL", "SHIP"]),
        line.commitdate < line.receiptdate,
        line.shipdate < line.commitdate,
        line.receiptdate >= datetime.date(1994, 1, 1),
        line.receiptdate < datetime.date(1995, 1, 1),
        order_by(line.shipmode),
    ).select(
        line.shipmode.alias("l_shipmode"),
        count(line).per(line.shipmode).where(urgent).alias("high_line_count"),
        count(line).per(line.shipmode).where(not_(urgent)).alias("low_line_count"),
    )


def q13(t):
    """Customer distribution: how many customers placed each number of orders, comments about special requests aside."""
    cust, order = t.Customer.ref(), t.Order.ref()
    orders = count(order).per(cust).where(
        order.customer == cust, not_(like(order.comment, "%special%requests%"))
    )
    customers = count(cust).per(orders)
    return t.model.where(order_by(desc(customers), desc(orders))).select(
        orders.alias("c_count"), customers.alias("custdist")
    )


def q15(t):
    """Top supplier: the suppliers with the highest revenue of 1996-Q1 (all of them on a tie)."""
    line = t.LineItem.ref()
    supp = line.supplier
    total = sum(_revenue(line)).per(supp)
    return t.model.where(
        line.shipdate >= datetime.date(1996, 1, 1),
        line.shipdate < datetime.date(1996, 4, 1),
        rank_desc(total) == 1,
        order_by(supp.s_suppkey),
    ).select(
        supp.s_suppkey.alias("s_suppkey"),
        supp.name.alias("s_name"),
        supp.address.alias("s_address"),
        supp.phone.alias("s_phone"),
        total.alias("total_revenue"),
    )


def q16(t):
    """Parts/supplier relationship: suppliers without complaints per brand, type and size of the wanted parts."""
    ps = t.PartSupp.ref()
    part, supp = ps.part, ps.supplier
    suppliers = count(supp).per(part.brand, part.type, part.size)
    return t.model.where(
        part.brand != "Brand#45",
        not_(like(part.type, "MEDIUM POLISHED%")),
        part.size.isin([49, 14, 23, 45, 19, 3, 36, 9]),
        not_(like(supp.comment, "%Customer%Complaints%")),
        order_by(desc(suppliers), part.brand, part.type, part.size),
    ).select(
        part.brand.alias("p_brand"),
        part.type.alias("p_type"),
        part.size.alias("p_size"),
        suppliers.alias("supplier_cnt"),
    )


def q17(t):
    """Small-quantity-order revenue: yearly loss if small orders of one brand and container were dropped."""
    line, other = t.LineItem.ref(), t.LineItem.ref()
    part = line.part
    usual = avg(other.quantity).per(part).where(other.part == part)
    return t.model.where(
        part.brand == "Brand#23",
        part.container == "MED BOX",
        line.quantity < 0.2 * usual,
    ).select((sum(line.extendedprice) / 7.0).alias("avg_yearly"))


def q18(t, quantity=300):
    """Large volume customer: the hundred orders of more than `quantity` units, largest price first."""
    line = t.LineItem.ref()
    order = line.order
    cust = order.customer
    units = sum(line.quantity).per(cust.name, cust.c_custkey, order.o_orderkey, order.orderdate, order.totalprice)
    return t.model.where(
        units > quantity,
        top(100, desc(order.totalprice), asc(order.orderdate)),
    ).select(
        cust.name.alias("c_name"),
        cust.c_custkey.alias("c_custkey"),
        order.o_orderkey.alias("o_orderkey"),
        order.orderdate.alias("o_orderdate"),
        order.totalprice.alias("o_totalprice"),
        units.alias("sum_qty"),
    )


def q19(t):
    """Discounted revenue: air deliveries in person of three brand, container, size and quantity classes."""
    line = t.LineItem.ref()
    part = line.part

    def revenue_of(brand, containers, low, high_size):
        return t.model.where(
            part.brand == brand,
            part.container.isin(containers),
            line.quantity >= low,
            line.quantity <= low + 10,
            part.size >= 1,
            part.size <= high_size,
            line.shipmode.isin(["AIR", "AIR REG"]),
            line.shipinstruct == "DELIVER IN PERSON",
        ).select(_revenue(line))

    small = revenue_of("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1, 5)
    medium = revenue_of("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10, 10)
    large = revenue_of("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20, 15)
    return t.model.where(line.shipmode.isin(["AIR", "AIR REG"])).select(
        (sum(small | 0) + sum(medium | 0) + sum(large | 0)).alias("revenue")
    )


def q20(t, nation="CANADA"):
    """Potential part promotion: suppliers of one nation with surplus stock of a forest part."""
    supp, ps, line = t.Supplier.ref(), t.PartSupp.ref(), t.LineItem.ref()
    shipped = sum(line.quantity).per(ps).where(
        line.part == ps.part,
        line.supplier == ps.supplier,
        line.shipdate >= datetime.date(1994, 1, 1),
        line.shipdate < datetime.date(1995, 1, 1),
    )
    return t.model.where(
        supp.nation.name == nation,
        exists(ps).where(ps.supplier == supp, like(ps.part.name, "forest%"), ps.availqty > 0.5 * shipped),
        order_by(supp.name),
    ).select(supp.name.alias("s_name"), supp.address.alias("s_address"))


def q21(t):
    """Suppliers who kept orders waiting: Saudi suppliers alone late on a finished multi-supplier order."""
    line, other, late = t.LineItem.ref(), t.LineItem.ref(), t.LineItem.ref()
    supp, order = line.supplier, line.order
    waiting = count(line).per(supp.name)
    return t.model.where(
        order.orderstatus == "F",
        line.receiptdate > line.commitdate,
        exists(other).where(other.order == order, other.supplier != supp),
        not_exists(late).where(late.order == order, late.supplier != supp, late.receiptdate > late.commitdate),
        supp.nation.name == "SAUDI ARABIA",
        top(100, desc(waiting), asc(supp.name)),
    ).select(supp.name.alias("s_name"), waiting.alias("numwait"))


def q22(t):
    """Global sales opportunity: customers of seven country codes, richer than average, who never ordered."""
    cust, other, order = t.Customer.ref(), t.Customer.ref(), t.Order.ref()
    codes = ["13", "31", "23", "29", "30", "18", "17"]
    code = substring(cust.phone, 1, 2)
    average = avg(other.acctbal).where(other.acctbal > 0.00, substring(other.phone, 1, 2).isin(codes))
    return t.model.where(
        code.isin(codes),
        cust.acctbal > average,
        not_exists(order).where(order.customer == cust),
        order_by(code),
    ).select(
        code.alias("cntrycode"),
        count(cust).per(code).alias("numcust"),
        sum(cust.acctbal).per(code).alias("totacctbal"),
    )


TPCH_DSL_QUERIES = {
    1: q1, 2: q2, 3: q3, 4: q4, 5: q5, 6: q6, 7: q7, 8: q8, 9: q9, 10: q10, 11: q11, 12: q12, 13: q13,
    14: q14, 15: q15, 16: q16, 17: q17, 18: q18, 19: q19, 20: q20, 21: q21, 22: q22,
}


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


def q19_disjunction(t):
    """Query 19 as the standard text writes it: one sum over the line items of any of the three
    classes, a disjunction (NULL, not 0, when no line item is of any class)."""
    line = t.LineItem.ref()
    part = line.part

    def of_class(brand, containers, low, high_size):
        return ((part.brand == brand) & part.container.isin(containers) & (line.quantity >= low)
                & (line.quantity <= low + 10) & (part.size >= 1) & (part.size <= high_size))

    return t.model.where(
        line.shipmode.isin(["AIR", "AIR REG"]),
        line.shipinstruct == "DELIVER IN PERSON",
        of_class("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1, 5)
        | of_class("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10, 10)
        | of_class("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20, 15),
    ).select(sum(_revenue(line)).alias("revenue"))


# The same TPC-H queries written another way: query number -> builder.
TPCH_DSL_VARIANTS = {
    "q3_navigated": (3, q3_navigated),
    "q5_navigated": (5, q5_navigated),
    "q5_year": (5, q5_year),
    "q6_year": (6, q6_year),
    "q14_startswith": (14, q14_startswith),
    "q19_disjunction": (19, q19_disjunction),
}
