"""The TPC-DS tables a store-sales report reads, as a model, and TPC-DS queries in the DSL.

`tpcds_model(con)` adopts the generated tables: each concept is declared with the table's
own name and its surrogate key as the identity, the columns the queries read are properties
named after the column without its prefix, and every foreign key a concept-valued property over
its column. `TPCDS_DSL_QUERIES` maps a TPC-DS query number to its builder; each returns a new
`Query` on every call, as an application builds its queries per request.
"""

import types

from morvik_duckdb import Integer, Model, Number, String, concat
from morvik_duckdb.std.aggregates import asc, avg, count, desc, exists, grouping, rank, sum, top

Money = Number.size(7, 2)


def tpcds_model(con, name="tpcds"):
    """A `Model` on `con` whose concepts adopt the TPC-DS tables the queries read."""
    m = Model(name, connection=con)

    Date = m.Concept("DateDim", table_name="date_dim", identify_by={"d_date_sk": Integer})
    m.Property(f"{Date} has {Integer:year}", column_name="d_year")
    m.Property(f"{Date} has {Integer:moy}", column_name="d_moy")
    m.Property(f"{Date} has {String:day_name}", column_name="d_day_name")

    Time = m.Concept("TimeDim", table_name="time_dim", identify_by={"t_time_sk": Integer})
    m.Property(f"{Time} has {Integer:hour}", column_name="t_hour")
    m.Property(f"{Time} has {Integer:minute}", column_name="t_minute")

    Item = m.Concept("Item", table_name="item", identify_by={"i_item_sk": Integer})
    m.Property(f"{Item} has {Integer:brand_id}", column_name="i_brand_id")
    m.Property(f"{Item} has {Integer:category_id}", column_name="i_category_id")
    m.Property(f"{Item} has {Integer:manufact_id}", column_name="i_manufact_id")
    m.Property(f"{Item} has {Integer:manager_id}", column_name="i_manager_id")
    m.Property(f"{Item} has {String:brand}", column_name="i_brand")
    m.Property(f"{Item} has {String:category}", column_name="i_category")
    m.Property(f"{Item} has {String:cls}", column_name="i_class")
    m.Property(f"{Item} has {Money:current_price}", column_name="i_current_price")

    Address = m.Concept("Address", table_name="customer_address", identify_by={"ca_address_sk": Integer})
    m.Property(f"{Address} has {String:state}", column_name="ca_state")
    m.Property(f"{Address} has {Number.size(5, 2):gmt_offset}", column_name="ca_gmt_offset")

    Customer = m.Concept("Customer", table_name="customer", identify_by={"c_customer_sk": Integer})
    m.Property(f"{Customer} lives at {Address:address}", column_name="c_current_addr_sk")

    Store = m.Concept("Store", table_name="store", identify_by={"s_store_sk": Integer})
    m.Property(f"{Store} has {String:name}", column_name="s_store_name")
    m.Property(f"{Store} has {String:store_id}", column_name="s_store_id")
    m.Property(f"{Store} has {String:state}", column_name="s_state")
    m.Property(f"{Store} has {Number.size(5, 2):gmt_offset}", column_name="s_gmt_offset")

    Household = m.Concept("Household", table_name="household_demographics", identify_by={"hd_demo_sk": Integer})
    m.Property(f"{Household} has {Integer:dep_count}", column_name="hd_dep_count")

    Sale = m.Concept("StoreSale", table_name="store_sales",
                     identify_by={"ss_item_sk": Integer, "ss_ticket_number": Integer})
    m.Property(f"{Sale} sold on {Date:date}", column_name="ss_sold_date_sk")
    m.Property(f"{Sale} sold at {Time:time}", column_name="ss_sold_time_sk")
    m.Property(f"{Sale} sells {Item:item}", column_name="ss_item_sk")
    m.Property(f"{Sale} sold in {Store:store}", column_name="ss_store_sk")
    m.Property(f"{Sale} sold to {Household:household}", column_name="ss_hdemo_sk")
    m.Property(f"{Sale} bought by {Customer:customer}", column_name="ss_customer_sk")
    m.Property(f"{Sale} has {Money:ext_sales_price}", column_name="ss_ext_sales_price")
    m.Property(f"{Sale} has {Money:sales_price}", column_name="ss_sales_price")
    m.Property(f"{Sale} has {Money:net_profit}", column_name="ss_net_profit")
    m.Property(f"{Sale} shipped to {Address:address}", column_name="ss_addr_sk")

    # The catalog and web channels: sales of an item on a date, billed to an address.
    channels = []
    for concept, table, prefix, order in (("CatalogSale", "catalog_sales", "cs", "cs_order_number"),
                                          ("WebSale", "web_sales", "ws", "ws_order_number")):
        channel = m.Concept(concept, table_name=table,
                            identify_by={prefix + "_item_sk": Integer, order: Integer})
        m.Property(f"{channel} sold on {Date:date}", column_name=prefix + "_sold_date_sk")
        m.Property(f"{channel} sells {Item:item}", column_name=prefix + "_item_sk")
        m.Property(f"{channel} billed to {Address:address}", column_name=prefix + "_bill_addr_sk")
        m.Property(f"{channel} has {Money:ext_sales_price}", column_name=prefix + "_ext_sales_price")
        channels.append(channel)

    return types.SimpleNamespace(model=m, Date=Date, Time=Time, Item=Item, Store=Store,
                                 Household=Household, Address=Address, Customer=Customer, Sale=Sale,
                                 CatalogSale=channels[0], WebSale=channels[1])


def _brand_report(t, manager_filter, year, moy, *, with_year):
    """Queries 3, 52 and 55: November sales per brand of some items, biggest first."""
    s = t.Sale.ref()
    d, i = s.date, s.item
    keys = ((d.year,) if with_year else ()) + (i.brand, i.brand_id)
    total = sum(s.ext_sales_price).per(*keys)
    filters = [manager_filter(i), d.moy == moy] + ([d.year == year] if year is not None else [])
    order = ((asc(d.year),) if with_year else ()) + (desc(total), asc(i.brand_id))
    projected = ((d.year.alias("d_year"),) if with_year else ()) + (
        i.brand_id.alias("brand_id"), i.brand.alias("brand"), total.alias("ext_price"))
    return t.model.where(*filters, top(100, *order)).select(*projected)


def q3(t):
    return _brand_report(t, lambda i: i.manufact_id == 128, None, 11, with_year=True)


def q52(t):
    return _brand_report(t, lambda i: i.manager_id == 1, 2000, 11, with_year=True)


def q55(t):
    return _brand_report(t, lambda i: i.manager_id == 28, 1999, 11, with_year=False)


def q42(t):
    """November 2000 sales per item category of one manager."""
    s = t.Sale.ref()
    d, i = s.date, s.item
    total = sum(s.ext_sales_price).per(d.year, i.category_id, i.category)
    return t.model.where(
        i.manager_id == 1, d.moy == 11, d.year == 2000,
        top(100, desc(total), asc(d.year), asc(i.category_id), asc(i.category)),
    ).select(d.year.alias("d_year"), i.category_id.alias("i_category_id"), i.category.alias("i_category"),
             total.alias("total"))


_DAYS = ("Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday")


def q43(t):
    """Sales per store and day of the week in 2000, the stores of one time zone."""
    s = t.Sale.ref()
    st, d = s.store, s.date
    per_day = [sum(s.sales_price).where(d.day_name == day).per(st.name, st.store_id) for day in _DAYS]
    return t.model.where(
        st.gmt_offset == -5, d.year == 2000,
        top(100, asc(st.name), asc(st.store_id), *(asc(v) for v in per_day)),
    ).select(st.name.alias("s_store_name"), st.store_id.alias("s_store_id"),
             *(v.alias(day[:3].lower() + "_sales") for v, day in zip(per_day, _DAYS)))


def q96(t):
    """Store sales of 20:30 to 21:00 to households of seven dependants in one store."""
    s = t.Sale.ref()
    return t.model.where(
        s.time.hour == 20, s.time.minute >= 30, s.household.dep_count == 7, s.store.name == "ese",
    ).select(count(s).alias("count"))


def q36(t):
    """Gross margin of 2001 in Tennessee stores rolled up over item category and class, ranked
    within each parent level."""
    s = t.Sale.ref()
    i = s.item.ref()
    margin = sum(s.net_profit) * 1.0000 / sum(s.ext_sales_price)
    level = grouping(i.category) + grouping(i.cls)
    parent = t.model.where(grouping(i.cls) == 0).select(i.category) | None
    within = rank(asc(margin)).per(level, parent)
    # The official text sorts the categories NULLS FIRST: an empty text sorts before any other.
    top_level = t.model.where(level == 0).select(i.category | "") | None
    return (t.model.where(s.date.year == 2001, s.store.state == "TN",
                          top(100, desc(level), asc(top_level), asc(within)))
            .select(margin.alias("gross_margin"), i.category.alias("i_category"), i.cls.alias("i_class"),
                    level.alias("lochierarchy"), within.alias("rank_within_parent"))
            .rollup(i.category, i.cls))


def q6(t):
    """States with ten or more January 2001 sales of items priced 20% above their category's average.

    The official text finds January 2001 by its month sequence number in a nested query; here the
    sale's date is asked its year and month, which name the same days.
    """
    s, same_category = t.Sale.ref(), t.Item.ref()
    i = s.item
    state = s.customer.address.state
    sales = count(s).per(state)
    return t.model.where(
        s.date.year == 2001, s.date.moy == 1,
        i.current_price > 1.2 * avg(same_category.current_price).where(same_category.category == i.category),
        sales >= 10,
        top(100, asc(sales), asc(state)),
    ).select(state.alias("state"), sales.alias("cnt"))


def q33(t):
    """May 1998 sales of the makers of electronics to addresses of one time zone, over the store,
    catalog and web channels, per maker."""

    def channel(sales):
        s, electronics = sales.ref(), t.Item.ref()
        i = s.item
        makes_electronics = exists(electronics).where(electronics.category == "Electronics",
                                                      electronics.manufact_id == i.manufact_id)
        return t.model.where(
            s.date.year == 1998, s.date.moy == 5, s.address.gmt_offset == -5, makes_electronics,
        ).select(i.manufact_id.alias("manufact_id"),
                 sum(s.ext_sales_price).per(i.manufact_id).alias("total_sales"))

    sales = concat(channel(t.Sale), channel(t.CatalogSale), channel(t.WebSale))
    total = sum(sales[1]).per(sales[0])
    return t.model.where(top(100, asc(total))).select(sales[0].alias("i_manufact_id"),
                                                       total.alias("total_sales"))


TPCDS_DSL_QUERIES = {3: q3, 6: q6, 33: q33, 36: q36, 42: q42, 43: q43, 52: q52, 55: q55, 96: q96}
