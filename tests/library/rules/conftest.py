"""Fixtures of the rule tests: a small real model and stand-ins for collaborators built elsewhere."""

import sys
import types

import pytest


# Where the Datalog pieces live once built; the stand-ins take their place.
_RULE_HOME = "morvik_duckdb.compiler.datalog_rule"
_DATALOG_HOME = "morvik_duckdb.compiler.datalog_compiler"


class FakeDatalogRule:
    """Records what a Datalog rule is made from."""

    def __init__(self, consequences, query):
        self.consequences = list(consequences)
        self.query = query


@pytest.fixture
def collaborators(monkeypatch):
    """Stand-ins for `DatalogRule`, `load_facts` and the two Datalog evaluations.

    `loaded` records each `load_facts` call; `evaluate` and `evaluate_incremental`
    are what the evaluations run (replace them per test); `events` records calls.
    """
    fakes = types.SimpleNamespace(loaded=[], events=[])

    def load_facts(model, facts):
        fakes.loaded.append(tuple(facts))
        fakes.events.append("load")

    def evaluate_datalog_rules(model, query=None):
        fakes.events.append("evaluate")
        fakes.evaluate(model)

    def evaluate_datalog_rules_incremental(model, on_error="collect"):
        fakes.events.append("evaluate " + on_error)
        return fakes.evaluate_incremental(model, on_error)

    def clear(model):
        model.datalog_dirty = False

    fakes.evaluate = clear
    fakes.evaluate_incremental = lambda model, on_error: []
    rule_home = types.ModuleType(_RULE_HOME)
    rule_home.DatalogRule = FakeDatalogRule
    datalog = types.ModuleType(_DATALOG_HOME)
    datalog.DatalogRule = FakeDatalogRule
    datalog.evaluate_datalog_rules = evaluate_datalog_rules
    datalog.evaluate_datalog_rules_incremental = evaluate_datalog_rules_incremental
    for name, module in ((_RULE_HOME, rule_home), (_DATALOG_HOME, datalog)):
        monkeypatch.setitem(sys.modules, name, module)
    monkeypatch.setattr("morvik_duckdb.query.loader.load_facts", load_facts)
    return fakes


@pytest.fixture
def people():
    """A model with Person (id, age, manager, ...) and three rows; Ann has no age, Cy no manager."""
    from morvik_duckdb import Integer, Model, String

    m = Model("rules")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:score}")
    m.Property(f"{person} has {String:label}")
    m.Property(f"{person} reports to {person:manager}")
    m.con.execute(
        "INSERT INTO person (id, name, age, manager_id) VALUES "
        "(1, 'Ann', NULL, 3), (2, 'Bo', 20, 3), (3, 'Cy', 50, NULL)"
    )
    yield m, person
    m.close()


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
