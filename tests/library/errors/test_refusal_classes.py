"""Each class of the library's own refusals is raised by a real call, and is still the builtin it replaced.

A row of the table is the call, the class it raises, the builtin that code written before the
classes catches, and a part of the message (which stays the one it was). After each refusal the
model still answers a query.
"""

import pytest

import morvik_duckdb as md
from morvik_duckdb import Float, Integer, String, concept_union, sum
from morvik_duckdb.reasoners.graph import Graph
from morvik_duckdb.reasoners.prescriptive import Problem
from morvik_duckdb.semantics import inspect
from morvik_duckdb.sql import errors, refusals


@pytest.fixture
def shop():
    m = md.Model("refusals")
    city = m.Concept("City", identify_by={"code": String})
    person = m.Concept("Person", identify_by={"id": Integer})
    person.age = m.Property(f"{person} has {Integer:age}")
    person.home = m.Property(f"{person} lives in {city:home}")
    item = m.Concept("Item", identify_by={"sku": String})
    item.qty = m.Property(f"{item} has {Float:qty}")
    m.con.execute("INSERT INTO item (sku) VALUES ('a'), ('b')")
    yield m, person, city, item
    m.close()


def _load_a_missing_target(m, person, city, _item):
    m.define(person.new(id=9, home=city.lookup(code="NOPE")))
    m.flush_pending_rules()


def _break_if_outside_a_loop(m, person, _city, _item):
    with m.procedure() as p:
        p.break_if(person.id == 1)


def _second_objective(m, _person, _city, item):
    problem = Problem(m)
    problem.solve_for(item.qty, upper=1)
    problem.minimize(sum(item.qty))
    problem.maximize(sum(item.qty))


def _results_before_solving(m, _person, _city, item):
    return Problem(m).solve_info()


def _nested_union(m, person, city, _item):
    concept_union(concept_union(person, city), person)


class _ConfigWithoutADatabase:
    def get_connection(self, _name):
        raise OSError("the database is not reachable")


def _adopt_a_connection_that_fails(_m, _person, _city, _item):
    md.Model("adopted", config=_ConfigWithoutADatabase())


CASES = [
    ("a union of one concept", lambda m, p, c, i: concept_union(p),
     refusals.DeclarationError, ValueError, "requires at least 2 concept types"),
    ("not_in with a None", lambda m, p, c, i: p.age.not_in([1, None]),
     refusals.QueryShapeError, ValueError, "not_in() received a list containing None"),
    ("an unknown graph aggregator", lambda m, p, c, i: Graph(m, directed=True, weighted=False, aggregator="nope"),
     refusals.OptionError, ValueError, "is not a supported aggregator"),
    ("a define looking up no row", _load_a_missing_target,
     refusals.LoadError, ValueError, "which matches no row"),
    ("break_if outside a loop", _break_if_outside_a_loop,
     refusals.RuleError, ValueError, "may only be called inside a `with p.loop():` block"),
    ("a second objective", _second_objective,
     refusals.ReasonerInputError, ValueError, "Problem already has an objective"),
    ("a solve's results before the solve", _results_before_solving,
     refusals.CallOrderError, ValueError, "No solve results available. Call solve() first."),
    ("Python's `and` on an expression", lambda m, p, c, i: bool(p.age > 1),
     refusals.ArgumentTypeError, TypeError, "don't support Python's `and`/`or`/`not`"),
    ("a union of a union", _nested_union,
     refusals.NotSupportedError, NotImplementedError, "of a concept_union"),
    ("a configuration whose connection cannot be had", _adopt_a_connection_that_fails,
     refusals.StateError, RuntimeError, "could not adopt a connection from config.get_connection()"),
    ("a statement that fails", lambda m, p, c, i: m.exec_sql("SELECT * FROM no_such_table"),
     refusals.EvaluationError, RuntimeError, "the statement failed and returned no rows"),
    ("a concept the model lacks", lambda m, p, c, i: inspect.schema(m)["Nope"],
     refusals.NotFoundError, KeyError, "Concept 'Nope' not found in model."),
]


@pytest.mark.parametrize("call, klass, builtin, said", [case[1:] for case in CASES], ids=[c[0] for c in CASES])
def test_each_refusal_is_its_class_and_the_builtin_it_replaced(shop, call, klass, builtin, said):
    m = shop[0]
    with pytest.raises(builtin) as caught:
        call(*shop)
    assert type(caught.value) is klass
    assert isinstance(caught.value, md.MorvikError) and isinstance(caught.value, builtin)
    assert not isinstance(caught.value, errors.EngineError)
    assert said in str(caught.value)
    assert m.con.execute("SELECT count(*) FROM item").fetchall() == [(2,)]


def test_every_refusal_class_has_a_case_and_is_reachable():
    met = [case[2] for case in CASES]
    assert met == [klass for klass, _builtin in refusals.REFUSAL_CLASSES]
    for klass, builtin in refusals.REFUSAL_CLASSES:
        assert klass.__mro__[1:3] == (md.MorvikError, builtin)
        assert getattr(md, klass.__name__) is klass is getattr(errors, klass.__name__)
        assert klass.__name__ in errors.__all__ and klass.__name__ in md._ERROR_CLASSES
    assert errors.MorvikError is refusals.MorvikError


def test_a_not_found_error_keeps_the_key_of_a_key_error(shop):
    m = shop[0]
    with pytest.raises(KeyError) as caught:
        inspect.schema(m)["Nope"]
    assert caught.value.args == ("Concept 'Nope' not found in model.",)
