"""A refused define or rule is reported once and leaves the model as it was before it.

Each case makes one mistake on a small shop model (a dangling lookup, a value that does not fit its
property, a rule the evaluation refuses), then checks: the refusal names the call and what is
wrong, it is raised once (the next statements, plain SQL included, run), nothing of the refused
define is in the tables, and the model still answers queries. Entities created by a recursive rule
for a concept identified by two fields are checked against a recursive query on plain DuckDB.
"""

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Integer, Model, String


@pytest.fixture
def shop():
    m = Model("shop")
    customer = m.Concept("Customer", identify_by={"cust_id": Integer})
    m.Property(f"{customer} has {String:name}")
    m.Property(f"{customer} has {Integer:age}")
    m.Property(f"{customer} has {String:tier}")
    order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{order} has {Integer:qty}")
    m.Property(f"{order} placed by {customer:customer}")
    m.con.execute("INSERT INTO customer (cust_id, name, age) VALUES (1, 'Ann', 30), (2, 'Bo', NULL)")
    yield m, customer, order
    m.close()


def _tables(m):
    return (
        sorted(m.con.execute("SELECT cust_id, name, age, tier FROM customer").fetchall(), key=repr),
        sorted(m.con.execute('SELECT oid, qty, customer_id FROM "order"').fetchall(), key=repr),
    )


def _dangling_lookup(m, customer, order):
    rows = m.data(pd.DataFrame({"o": [10, 11], "c": [1, 99]}))
    m.define(order.new(oid=rows.o, customer=customer.lookup(cust_id=rows.c)))


def _text_into_integer(m, customer, order):
    m.define(customer.new(cust_id=3, name="Cy", age="forty"))


def _text_column_into_integer(m, customer, order):
    rows = m.data(pd.DataFrame({"c": [4, 5], "a": ["41", "forty-two"]}))
    m.define(customer.new(cust_id=rows.c, age=rows.a))


def _text_into_a_looked_up_entity(m, customer, order):
    m.define(customer.lookup(cust_id=1).age("old"))


def _text_identity(m, customer, order):
    m.define(customer.new(cust_id="c7"), order.new(oid=20, qty=1))


def _two_values_by_rules(m, customer, order):
    c = customer.ref()
    m.where(c.age > 0).define(c.tier("gold"))      # kept: evaluates alone
    m.where(c.name == "Ann").define(c.tier("vip"))  # refused: a second tier for Ann


MESSAGES = {
    _dangling_lookup: r"Order.new.*matches no row for 1 value\(s\): 99",
    _text_into_integer: r"'forty' given for Customer.age does not fit its type",
    _text_column_into_integer: r"'forty-two' given for Customer.age does not fit its type.*to_numeric",
    _text_into_a_looked_up_entity: r"Customer.lookup\(\.\.\.\)\.age\(\.\.\.\)\): the value 'old' given for Customer.age",
    _text_identity: r"'c7' given for Customer.cust_id does not fit its type",
    _two_values_by_rules: r"Customer.tier give more than one value for the entity 1.*the rule writing Customer.tier was taken back",
}

CASES = [_dangling_lookup, _text_into_integer, _text_column_into_integer, _text_into_a_looked_up_entity,
         _text_identity, _two_values_by_rules]


@pytest.mark.parametrize("mistake", CASES, ids=[c.__name__.strip("_") for c in CASES])
def test_a_refusal_is_reported_once_and_writes_nothing(shop, mistake):
    m, customer, order = shop
    before = _tables(m)
    with pytest.raises(ValueError, match=MESSAGES[mistake]) as raised:
        mistake(m, customer, order)
        m.con.execute("SELECT 1").fetchall()  # a refusal left for the next statement comes here
    assert "LINE 1" not in str(raised.value)
    # Once: plain SQL, a frame and a query all run afterwards.
    assert m.con.execute("SELECT 42").fetchall() == [(42,)]
    m.data(pd.DataFrame({"z": [1]}))
    c = customer.ref()
    assert sorted(m.where(c.cust_id > 0).select(c.name).to_df()["name"]) == ["Ann", "Bo"]
    after = _tables(m)
    if mistake is _two_values_by_rules:
        # The rule defined before the refused one stays and is evaluated.
        assert after == ([(1, "Ann", 30, "gold"), (2, "Bo", None, None)], before[1])
    else:
        assert after == before
    # The model takes a correct define afterwards.
    m.define(order.new(oid=30, qty=2, customer=customer.lookup(cust_id=1)))
    assert m.con.execute('SELECT oid, customer_id FROM "order"').fetchall() == [(30, 1)]


# -- entities of a concept identified by two fields, created by a recursive rule --------------------

PAIRS_SQL = """
WITH RECURSIVE e(x, y) AS (
    SELECT x, y FROM seed
    UNION
    SELECT a.nxt, b.nxt FROM e JOIN succ a ON a.id = e.x JOIN succ b ON b.id = e.y)
SELECT x, y FROM e
"""


@pytest.mark.parametrize(
    "links, seeds",
    [
        ([(0, 1), (1, 2), (2, 3)], [(0, 0)]),
        ([(0, 1), (1, 2), (2, 3), (3, 1)], [(0, 0), (2, 0)]),   # a cycle, two seeds
        ([(0, 1), (0, 2), (1, 3)], [(0, 1)]),                   # branching
    ],
    ids=["chain", "cycle", "branching"],
)
def test_entities_identified_by_two_fields_grow_along_links(links, seeds):
    m = Model("pairs")
    p = m.Concept("P", identify_by={"id": Integer})
    succ = m.Relationship(f"{p} succ {p:nxt}")
    e = m.Concept("E", identify_by={"x": Integer, "y": Integer})
    m.con.executemany("INSERT INTO p (id) VALUES (?)", [[i] for i in range(5)])
    m.con.executemany("INSERT INTO " + succ.mapped_to.table_name + " VALUES (?, ?)", links)
    m.con.executemany("INSERT INTO e (x, y) VALUES (?, ?)", seeds)
    pm, mm, pn, nn, er = p.ref(), p.ref(), p.ref(), p.ref(), e.ref()
    m.where(succ(pm, mm), succ(pn, nn), er.x == pm.id, er.y == pn.id).define(e.new(x=mm.id, y=nn.id))
    plain = duckdb.connect()
    plain.execute("CREATE TABLE succ (id BIGINT, nxt BIGINT)")
    plain.execute("CREATE TABLE seed (x BIGINT, y BIGINT)")
    plain.executemany("INSERT INTO succ VALUES (?, ?)", links)
    plain.executemany("INSERT INTO seed VALUES (?, ?)", seeds)
    expected = sorted(plain.execute(PAIRS_SQL).fetchall())
    assert sorted(m.con.execute("SELECT x, y FROM e").fetchall()) == expected
    # The joined identity follows the fields of each created entity.
    assert m.con.execute("SELECT count(*) FROM e WHERE id IS NULL").fetchall() == [(0,)]
    # A seed removed takes what grew only from it along.
    m.con.execute("DELETE FROM e WHERE (x, y) = (?, ?)", list(seeds[-1]))
    plain.execute("DELETE FROM seed WHERE (x, y) = (?, ?)", list(seeds[-1]))
    assert sorted(m.con.execute("SELECT x, y FROM e").fetchall()) == sorted(plain.execute(PAIRS_SQL).fetchall())
    plain.close()
    m.close()
