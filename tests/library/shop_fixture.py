"""A small shop adopted from existing tables, with or without key constraints, for oracle tests.

`shop(keys)` creates the tables on a fresh connection (with PRIMARY KEY constraints when `keys`
is true, bare otherwise), fills them, and declares a model over them. Every query of the tests is
checked against hand-written SQL on the same connection (`shop.sql(text)`).

    customer  a, b, c, d (d has no order)          tags of a: t1, t2; of c: t1
    orders    o1 (a, 10), o2 (a, 20), o3 (b, 100), o4 (c, NULL amount), o5 (no customer, 5)
    line      l1, l2 on o1; l3 on o2; l4 on o3; l5, l6, l7 on o4
    person    ann (30) friends bob (40) and cy (50); bob friends cy; dee has none
"""

import types

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.dsl.relationship import JoinTable
from engine_release import release_and_close

_TABLES = {
    "customer": ("cid VARCHAR", "name VARCHAR"),
    "orders": ("oid VARCHAR", "customer_id VARCHAR", "amount DOUBLE"),
    "line": ("lid VARCHAR", "order_id VARCHAR"),
    "tag": ("tid VARCHAR",),
    "customer_tag": ("cid VARCHAR", "tid VARCHAR"),
    "person": ("pid VARCHAR", "name VARCHAR", "age INTEGER"),
    "friend": ("src VARCHAR", "dst VARCHAR"),
}
_KEYS = {
    "customer": "cid", "orders": "oid", "line": "lid", "tag": "tid",
    "customer_tag": "cid, tid", "person": "pid", "friend": "src, dst",
}
_ROWS = {
    "customer": [("a", "a"), ("b", "b"), ("c", "c"), ("d", "d")],
    "orders": [("o1", "a", 10.0), ("o2", "a", 20.0), ("o3", "b", 100.0), ("o4", "c", None),
               ("o5", None, 5.0)],
    "line": [("l1", "o1"), ("l2", "o1"), ("l3", "o2"), ("l4", "o3"), ("l5", "o4"), ("l6", "o4"),
             ("l7", "o4")],
    "tag": [("t1",), ("t2",)],
    "customer_tag": [("a", "t1"), ("a", "t2"), ("c", "t1")],
    "person": [("a", "ann", 30), ("b", "bob", 40), ("c", "cy", 50), ("d", "dee", 60)],
    "friend": [("a", "b"), ("a", "c"), ("b", "c")],
}


def shop(keys):
    """The shop's model over freshly created tables; `keys` adds their PRIMARY KEY constraints."""
    import duckdb

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    for table, columns in _TABLES.items():
        key = ", PRIMARY KEY (" + _KEYS[table] + ")" if keys else ""
        con.execute("CREATE TABLE " + table + " (" + ", ".join(columns) + key + ")")
        for row in _ROWS[table]:
            con.execute("INSERT INTO " + table + " VALUES (" + ", ".join("?" * len(row)) + ")", row)
    m = Model("shop", connection=con)
    Customer = m.Concept("Customer", table_name="customer", identify_by={"cid": String})
    m.Property(f"{Customer} has {String:name}", column_name="name")
    Order = m.Concept("Order", table_name="orders", identify_by={"oid": String})
    m.Property(f"{Order} placed by {Customer:customer}", column_name="customer_id")
    m.Property(f"{Order} has {Float:amount}", column_name="amount")
    Line = m.Concept("Line", table_name="line", identify_by={"lid": String})
    m.Property(f"{Line} belongs to {Order:order}", column_name="order_id")
    Tag = m.Concept("Tag", table_name="tag", identify_by={"tid": String})
    m.Relationship(f"{Customer} has tag {Tag:tag}", mapped_to=JoinTable("customer_tag", "cid", "tid"))
    Person = m.Concept("Person", table_name="person", identify_by={"pid": String})
    m.Property(f"{Person} has {String:name}", column_name="name")
    m.Property(f"{Person} has {Integer:age}", column_name="age")
    m.Relationship(f"{Person} has friend {Person:friend}", mapped_to=JoinTable("friend", "src", "dst"))
    return types.SimpleNamespace(
        model=m, con=con, Customer=Customer, Order=Order, Line=Line, Tag=Tag, Person=Person,
        sql=lambda text: con.execute(text).fetchall(),
    )


def close(s):
    """Close the model, then end the raw connection's use of the engine and close it, as a
    raw-connection user must (the engine's own connections would keep the database alive)."""
    s.model.close()
    release_and_close(s.con)


def rows(df):
    """A DataFrame's rows as sorted tuples, missing values as None, whole floats as they are."""
    out = []
    for row in df.astype(object).itertuples(index=False, name=None):
        out.append(tuple(None if v is None or v != v else v for v in row))
    return sorted(out, key=repr)
