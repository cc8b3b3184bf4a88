"""Fixtures of the rule tests: small real models."""

import types

import pytest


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


@pytest.fixture
def engine_down(monkeypatch):
    """`engine_down(model)`: from then on the model's connection fails every request to evaluate the
    rules with "engine down"; returns the connection's class and its own `execute`, to put back."""

    def down(model):
        proxy_class = type(model.con)
        execute = proxy_class.execute

        def failing(self, sql, *args, **kwargs):
            if "vesk_evaluate_datalog_rules" in str(sql):
                raise RuntimeError("engine down")
            return execute(self, sql, *args, **kwargs)

        monkeypatch.setattr(proxy_class, "execute", failing)
        return proxy_class, execute

    return down


@pytest.fixture
def insert_answers(monkeypatch):
    """What each evaluation from inserted rows answered (True: the rules were evaluated from the
    inserted rows alone), in order."""
    from morvik_duckdb.reasoners.rules import datalog_compiler

    answers = []
    evaluate_inserts = datalog_compiler._evaluate_inserts

    def spy(model, tables):
        answers.append(evaluate_inserts(model, tables))
        return answers[-1]

    monkeypatch.setattr(datalog_compiler, "_evaluate_inserts", spy)
    return answers

