"""Primitive unification: canonical bindings, dropped restatements and join conditions."""

import types

import pytest

from prepass_fakes import Query, QueryColumnReference, UnionColumnReference, UnionQuery, _CaseChain
from prepass_fakes import concept, prop
from morvik_duckdb.compiler.primitive_unification import unify_primitives
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.expression import (
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from morvik_duckdb.dsl.types import Integer, PrimitiveReference
from morvik_duckdb.std import aggregates as agg


@pytest.fixture
def w(model):
    person, company = concept(model, "Person"), concept(model, "Company")
    return types.SimpleNamespace(
        model=model,
        person=person,
        age=prop(person, "age"),
        size=prop(company, "size"),
        x=PrimitiveReference(Integer, "x"),
        y=PrimitiveReference(Integer, "y"),
    )


def _is_read(node, source):
    """A property read of the same member through the same concept reference."""
    return (
        isinstance(node, PropertyReference)
        and node.concept_ref is source.concept_ref
        and node.name == source.name
    )


def _equality(node):
    assert type(node) is Expression and node.op == "="
    return node.left, node.right


def test_unbound_query_keeps_its_lists_but_nested_queries_are_unified(w):
    nested = Query(w.model, [w.x == w.age]).select(w.x)
    query = Query(w.model, [w.age > 3, w.size == UnionColumnReference(UnionQuery([nested]), 0)])
    query.select(w.x)
    query.grouping = [w.x]
    lists = (query.filters, query.projections, query.grouping)
    unify_primitives(query)
    assert all(a is b for a, b in zip((query.filters, query.projections, query.grouping), lists))
    assert query.projections[0] is w.x  # the nested query's binding does not apply here
    assert _is_read(nested.projections[0], w.age) and nested.filters == []


@pytest.mark.parametrize("make", [lambda w: w.x == w.age, lambda w: w.age == w.x])
def test_single_binding_replaces_and_disappears(w, make):
    query = Query(w.model, [make(w)]).select(w.x, w.x + 1)
    query.grouping = [w.x]
    unify_primitives(query)
    first, second = query.projections
    assert _is_read(first, w.age) and first is not w.age
    assert _is_read(second.left, w.age) and second.left is not first
    assert _is_read(query.grouping[0], w.age)
    assert query.filters == []


def test_literal_binding(w):
    query = Query(w.model, [w.x == 5]).select(w.x)
    unify_primitives(query)
    assert query.projections == [5] and query.filters == []


def test_property_call_binding(w):
    call = PropertyReferenceCall(w.age, w.x)
    query = Query(w.model, [call]).select(w.x)
    unify_primitives(query)
    assert query.filters[0] is call and _is_read(call.target, w.age)
    assert _is_read(query.projections[0], w.age)

    relation = prop(w.person, "employer", concept_to_concept=True)
    untouched = Query(w.model, [PropertyReferenceCall(relation, w.x)]).select(w.x)
    unify_primitives(untouched)
    assert untouched.projections[0] is w.x


def test_later_column_reference_is_canonical_and_others_are_joined(w):
    query = Query(w.model, [w.x == w.age, w.x == w.size]).select(w.x)
    unify_primitives(query)
    kept, join = query.filters
    left, right = _equality(kept)
    assert _is_read(left, w.size) and right is w.age
    left, right = _equality(join)
    assert _is_read(left, w.age) and _is_read(right, w.size)
    assert _is_read(query.projections[0], w.size)


@pytest.mark.parametrize("order", [(5, "age"), ("age", 5)])
def test_literal_and_column_bindings(w, order):
    bindings = [getattr(w, b) if isinstance(b, str) else b for b in order]
    query = Query(w.model, [w.x == b for b in bindings]).select(w.x)
    unify_primitives(query)
    kept, join = query.filters
    left, right = _equality(kept)
    assert _is_read(left, w.age) and right == 5
    left, right = _equality(join)
    assert left == 5 and _is_read(right, w.age)


def test_two_literal_bindings(w):
    query = Query(w.model, [w.x == 5, w.x == 7])
    unify_primitives(query)
    kept, join = query.filters
    assert _equality(kept) == (5, 7)
    assert _equality(join) == (7, 5)


@pytest.mark.parametrize("bindings", [("age", "age"), (5, "5")])
def test_repeated_binding_leaves_no_filter(w, bindings):
    first, second = (getattr(w, b) if b == "age" else b for b in bindings)
    query = Query(w.model, [w.x == first, w.x == second])
    unify_primitives(query)
    assert query.filters == []


def test_two_variables_equated_record_nothing(w):
    query = Query(w.model, [w.x == w.y]).select(w.x)
    filters = query.filters
    unify_primitives(query)
    assert query.filters is filters and query.projections[0] is w.x


def _variables_left(node):
    """The names of the primitive variables left anywhere in an expression tree."""
    if isinstance(node, PrimitiveReference):
        return {node.var_name}
    if isinstance(node, Expression):
        return _variables_left(node.left) | _variables_left(node.right)
    return set()


@pytest.mark.parametrize("order", ["outer first", "inner first"])
def test_a_binding_through_another_variable_is_followed_to_its_end(w, order):
    """x == y + 1 with y == age: x stands for age + 1 everywhere, its filter included."""
    filters = [w.x == w.y + 1, w.y == w.age]
    if order == "inner first":
        filters.reverse()
    query = Query(w.model, filters).select(w.x, w.y)
    unify_primitives(query)
    via, direct = query.projections
    assert type(via) is Expression and via.op == "+" and _is_read(via.left, w.age) and via.right == 1
    assert _is_read(direct, w.age)
    assert all(not _variables_left(f) for f in query.filters)


def test_variables_bound_through_each_other_stay_variables(w):
    query = Query(w.model, [w.x == w.y + 1, w.y == w.x - 1]).select(w.x)
    unify_primitives(query)
    assert _variables_left(query.projections[0]) == {"x"}


def test_replacement_reaches_every_nested_kind(w):
    aggregate = agg.sum(w.x).where(w.x > 1).per(w.x)
    aggregate._over = [w.x]
    chain = _CaseChain([w.x, 0])
    call = FunctionCallExpression("f", [w.x, [w.x, 2]])
    query = Query(w.model, [
        w.x == w.age,
        NegatedExpression(w.x == 3),
        PresenceExpression(w.x),
    ]).select(aggregate, chain, call, w.x.alias("v"))
    unify_primitives(query)
    assert _is_read(aggregate.arg, w.age)
    assert _is_read(aggregate._filters[0].left, w.age) and _is_read(aggregate._per[0], w.age)
    assert aggregate._over[0] is w.x  # leading arguments are not rewritten
    assert _is_read(chain.arms[0], w.age)
    assert _is_read(call.args[0], w.age) and _is_read(call.args[1][0], w.age)
    assert _is_read(query.projections[3].expr, w.age)
    negation, presence = query.filters
    assert _is_read(negation.expr.left, w.age) and _is_read(presence.expr, w.age)


def test_bindings_under_negation_aggregates_or_calls_are_not_recorded(w):
    query = Query(w.model, [
        NegatedExpression(w.x == w.age),
        agg.count(w.person).where(w.x == w.age) > 1,
        FunctionCallExpression("f", [w.x == w.age]),
    ]).select(w.x)
    unify_primitives(query)
    assert query.projections[0] is w.x


def test_bindings_inside_a_disjunction_bind_only_when_every_branch_agrees(w):
    # x bound to different values on two branches: no top-level binding, and
    # no filter equating those values is invented.
    differ = Query(w.model, [(w.x == w.age) | (w.x == w.size)]).select(w.x)
    filters = differ.filters
    unify_primitives(differ)
    assert differ.filters is filters and differ.projections[0] is w.x

    chain = Query(w.model, [_CaseChain([w.x == w.age, w.x == w.size])]).select(w.x)
    unify_primitives(chain)
    assert chain.projections[0] is w.x

    agree = Query(w.model, [(w.x == w.age) | ((w.age == w.x) & (w.age > 3))]).select(w.x)
    unify_primitives(agree)
    assert _is_read(agree.projections[0], w.age)
    assert len(agree.filters) == 1  # the disjunction itself stays

    both = Query(w.model, [(w.x == w.age) & (w.y == w.size)]).select(w.x, w.y)
    unify_primitives(both)
    assert _is_read(both.projections[0], w.age) and _is_read(both.projections[1], w.size)


def test_user_equalities_without_a_variable_are_never_dropped(w):
    same_read = w.age == w.age  # filters out NULL ages
    r1, r2 = ConceptReference(w.person, "p"), ConceptReference(w.person, "p")
    same_text = r1 == r2
    query = Query(w.model, [w.x == 5, same_read, same_text]).select(w.x)
    unify_primitives(query)
    assert query.filters[0] is same_read and query.filters[1] is same_text


def test_same_name_is_one_variable_and_bindings_are_copied(w):
    twin = PrimitiveReference(Integer, "x")
    binding = FunctionCallExpression("abs", [w.age])
    query = Query(w.model, [w.x == binding]).select(twin, w.x)
    unify_primitives(query)
    first, second = query.projections
    for copy in (first, second):
        assert type(copy) is FunctionCallExpression and copy is not binding
        assert copy.func_name == "abs" and _is_read(copy.args[0], w.age)
    assert first is not second
    assert query.filters == []


def test_unions_and_nested_queries(w):
    a = Query(w.model, [w.x == w.age]).select(w.x)
    b = Query(w.model, [w.x == w.size]).select(w.x)
    unify_primitives(UnionQuery([a, b]))
    assert _is_read(a.projections[0], w.age) and _is_read(b.projections[0], w.size)

    in_projection = Query(w.model, [w.x == w.age]).select(w.x)
    outer = Query(w.model).select(QueryColumnReference(in_projection, 0))
    unify_primitives(outer)
    assert in_projection.projections[0] is w.x
