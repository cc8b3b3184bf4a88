"""The problem's wire AST around lookups and concept references; solve_for's messages; verify."""

import pytest

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.reasoners.prescriptive import Problem, implies
from morvik_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    collect_concept_references,
    serialize_prescriptive_problem,
)


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


@pytest.fixture
def line(model, shop):
    Line = model.Concept("Line", identify_by={"n": Integer})
    Line.item = model.Property(f"{Line} has {shop}")
    Line.amount = model.Property(f"{Line} has {Float:amount}")
    return Line


@pytest.fixture
def shop(model):
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.cost = model.Property(f"{Item} has {Float:cost}")
    Item.group = model.Property(f"{Item} has {String:group}")
    model.con.execute("INSERT INTO item (sku, cost, \"group\") VALUES ('a', 1, 'g'), ('b', 2, 'h')")
    return Item


def test_lookups_in_a_variable_filter_stand_before_the_filter(model, shop, line):
    problem = Problem(model)
    target = shop.lookup(sku="a", group="g")
    condition = line.item == target
    variable = problem.solve_for(line.amount, where=[condition])
    serialize_prescriptive_problem(problem)
    assert len(variable.where) == 3 and variable.where[2] is condition
    assert [(w.left.name, w.op, w.right) for w in variable.where[:2]] == [("sku", "=", "a"), ("group", "=", "g")]
    assert all(w.left.concept_ref is target for w in variable.where[:2])
    assert target.lookup_fields == {}
    # consumed: a second serialization adds nothing and gives the same text
    first = serialize_prescriptive_problem(problem)
    assert serialize_prescriptive_problem(problem) == first and len(variable.where) == 3


def test_lookups_in_a_constraint_follow_its_default_filters(model, shop, line):
    problem = Problem(model)
    problem.solve_for(line.amount)
    target = shop.lookup(sku="b")
    constraint = problem.satisfy(implies(line.item == target, line.amount <= 3))
    text = serialize_prescriptive_problem(problem)
    assert len(constraint.default_filters) == 1 and constraint.default_filters[0].left.name == "sku"
    assert "[11,,,[2,%3D,,[1,sku," in text


def test_lookups_inside_an_aggregate_stay_with_the_aggregate(model, shop, line):
    problem = Problem(model)
    problem.solve_for(line.amount)
    other = shop.lookup(group="g")
    aggregate = sum(line.amount).where(line.item == other)
    constraint = problem.satisfy(aggregate <= 10)
    problem.minimize(sum(shop.qty))
    serialize_prescriptive_problem(problem)
    assert constraint.default_filters == []
    assert len(aggregate._filters) == 2 and aggregate._filters[0].left.name == "group"


def test_lookups_in_the_objective_and_read_through_a_property_become_its_filters(model, shop, line):
    """A lookup the objective reads outside a sum, also one a property is read through, narrows
    the objective's bindings: its conditions are the objective entry's FILTERS."""
    problem = Problem(model)
    problem.solve_for(line.amount)
    other = shop.lookup(sku="a")
    read_through = shop.lookup(sku="b")
    objective = problem.minimize(sum(line.amount) + (line.item == other) + read_through.cost)
    text = serialize_prescriptive_problem(problem)
    assert other.lookup_fields == {} and read_through.lookup_fields == {}
    assert [(f.left.concept_ref, f.left.name, f.right) for f in objective.filters] == [
        (other, "sku", "a"), (read_through, "sku", "b")]
    filters = ("[11,,,[2,%3D,,[1,sku," + other.alias + "][5,,%27a%27]]"
               "[2,%3D,,[1,sku," + read_through.alias + "][5,,%27b%27]]]")
    assert filters + "]][12,,," in text
    assert serialize_prescriptive_problem(problem) == text and len(objective.filters) == 2


def test_a_lookup_read_through_a_property_narrows_every_family_reading_it(model, shop, line):
    """One lookup object read through a property by two constraints and a variable's filter gives
    each of them its condition, the same after a second serialization."""
    problem = Problem(model)
    target = shop.lookup(sku="b")
    variable = problem.solve_for(shop.qty, where=[target.cost > 0])
    first = problem.satisfy(target.qty <= 3)
    second = problem.satisfy(target.qty + target.cost >= 1, name="floor")
    text = serialize_prescriptive_problem(problem)
    condition = variable.where[0]
    assert (condition.left.concept_ref, condition.left.name, condition.right) == (target, "sku", "b")
    assert len(variable.where) == 2
    assert len(first.default_filters) == 1 and first.default_filters[0] is condition
    assert len(second.default_filters) == 1 and second.default_filters[0] is condition
    assert text.count("[2,%3D,,[1,sku," + target.alias + "][5,,%27b%27]]") == 3
    assert serialize_prescriptive_problem(problem) == text


def test_references_are_recorded_in_order_and_once(model, shop):
    Store = model.Concept("Store", identify_by={"code": String})
    Store.cap = model.Property(f"{Store} has {Float:cap}")
    s = Store.ref("s")
    refs = {}
    collect_concept_references((shop.qty <= s.cap) & (s.cap >= 0), refs)
    assert list(refs) == ["item", "s"] and refs["s"] is s
    # another reference object with the same alias and concept replaces it in place
    again = Store.ref("s")
    collect_concept_references(again.cap <= shop.qty, refs)
    assert list(refs) == ["item", "s"] and refs["s"] is again
    collect_concept_references(None, refs)
    assert list(refs) == ["item", "s"]


def test_references_inside_aggregate_grouping_and_filters(model, shop):
    Store = model.Concept("Store", identify_by={"code": String})
    Store.open = model.Property(f"{Store} has {Integer:open}")
    refs = {}
    collect_concept_references(sum(shop.qty).per(Store).where(Store.open == 1), refs)
    assert list(refs) == ["item", "store"]


def test_a_conceptless_property_is_refused_with_a_declaration_hint(model):
    indexed = Property(model, f"{{Primitive:Integer:day}} has {Float:demand}")
    problem = Problem(model)
    with pytest.raises(TypeError) as raised:
        problem.solve_for(indexed)
    lines = str(raised.value).splitlines()
    assert len(lines) == 6
    assert lines[0].startswith("solve_for received `demand`, declared as f\"{Integer:day} has {Float:demand}\"")
    assert lines[2] == '    Day = model.Concept("Day", identify_by={"day": Integer})'
    assert lines[3] == '    Day.demand = model.Property(f"{Day} has {Float:demand}")'
    assert lines[-1] == "Variables over a concept-less property are not supported."
    plain = Property(model, f"{Float:level}")
    with pytest.raises(TypeError) as raised:
        problem.solve_for(plain)
    assert len(str(raised.value).splitlines()) == 2
    # each refusal drew a name
    assert model._prescriptive_var_seq == 2


def test_a_bound_property_object_is_refused_by_class_name(model, shop):
    with pytest.raises(TypeError, match=r"got Property$"):
        Problem(model).solve_for(shop.properties["qty"])


def test_satisfy_of_a_narrowed_requirement_keeps_its_scope(model, shop):
    scope = shop.group == "g"
    wrapper = model.require(shop.qty <= 5).where(scope)
    constraint = Problem(model).satisfy(wrapper)
    assert constraint.constraint_expr.op == "<="
    assert any(f is scope for f in constraint.default_filters)
    assert not any(type(f).__name__ == "NegatedExpression" for f in constraint.default_filters)


def test_verify(model, shop, capsys):
    holds = model.require(shop.cost >= 0)
    broken = model.require(shop.cost >= 2)
    problem = Problem(model)
    problem.verify()
    problem.verify(holds)
    with pytest.raises(ValueError, match=r"^Requirement '.*' violated$"):
        problem.verify(broken, holds)
    assert capsys.readouterr().out.count("VIOLATED REQUIREMENT:") == 1
