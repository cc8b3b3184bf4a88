import types

import pytest


@pytest.fixture
def model():
    from morvik_duckdb.model.model import Model

    m = Model("rules")
    yield m
    m.close()


@pytest.fixture
def shop(model):
    """Customers and their orders, small enough to read every violation off by hand.

    customer: (1, 'ann', tier 1), (2, 'bob', tier 2), (3, NULL name, tier 2)
    order:    (10, amount 60, qty 1, customer 1), (11, 60, 0, 1), (12, 10, 5, 2),
              (13, 40, 2, 2), (14, 5, 1, no customer)
    """
    customer = model.Concept("Customer", identify_by={"cid": "Integer"})
    order = model.Concept("Order", identify_by={"oid": "Integer"})
    model.Property("{Concept:Customer} has {Primitive:String:name}")
    model.Property("{Concept:Customer} has {Primitive:Integer:tier}")
    model.Property("{Concept:Order} has {Primitive:Integer:amount}")
    model.Property("{Concept:Order} has {Primitive:Integer:qty}")
    model.Property("{Concept:Order} placed by {Concept:Customer:customer}")
    con = model.con
    con.execute("INSERT INTO customer (cid, name, tier) VALUES (1, 'ann', 1), (2, 'bob', 2), (3, NULL, 2)")
    con.execute(
        'INSERT INTO "order" (oid, amount, qty, customer_id) VALUES '
        "(10, 60, 1, 1), (11, 60, 0, 1), (12, 10, 5, 2), (13, 40, 2, 2), (14, 5, 1, NULL)"
    )
    return types.SimpleNamespace(model=model, customer=customer, order=order)


@pytest.fixture
def rows():
    """The rows of a statement on the model's connection, sorted."""

    def run(model, sql):
        return sorted(tuple(r) for r in model.con.execute(sql).fetchall())

    return run
