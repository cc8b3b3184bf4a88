"""Nested-query inlining, concept-alias collection and the threshold semi-join."""

import types

import pytest

from prepass_fakes import (
    Query,
    QueryColumnReference,
    UnionColumnReference,
    UnionQuery,
    concept,
    prop,
)
from morvik_duckdb.compiler.query_prepasses import (
    collect_concept_aliases,
    inline_nested_queries,
    rewrite_where_only_per_aggregate_filters_as_semijoin,
)
from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.expression import DistinctExpression, Expression
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.std import aggregates as agg


@pytest.fixture
def shop(model):
    order = concept(model, "Order")
    customer = concept(model, "Customer")
    return types.SimpleNamespace(
        model=model,
        order=order,
        customer=customer,
        amount=prop(order, "amount"),
        buyer=prop(order, "buyer"),
        status=prop(order, "status"),
        region=prop(customer, "region"),
    )


# ---------------------------------------------------------------------------
# Inlining


def test_inlining_folds_nested_filters_in_place(shop):
    a, b, c, d = (shop.amount > 1), (shop.amount < 9), (shop.status == "x"), (shop.region == "r")
    inner = Query(shop.model, [c])
    middle = Query(shop.model, [b, inner])
    middle.select(shop.amount)
    empty = Query(shop.model)
    outer = Query(shop.model, [a, middle, empty, d])
    outer_filters = outer.filters
    inline_nested_queries(outer)
    assert outer.filters is not outer_filters
    assert outer.filters[0] is a and outer.filters[-1] is d
    copied_b, copied_c = outer.filters[1:3]
    assert len(outer.filters) == 4
    assert (copied_b.op, copied_c.op) == ("<", "=")
    assert copied_b is not b and copied_c is not c  # copies, not the nested query's own nodes
    assert outer.projections == []


def test_inlining_keeps_sharing_within_one_nested_query_only(shop):
    ref = ConceptReference(shop.order, "o")
    first = Query(shop.model, [prop(ref, "amount") > 1, prop(ref, "status") == "x"])
    second = Query(shop.model, [prop(ref, "amount") < 5, prop(shop.order, "amount") > 0])
    outer = Query(shop.model, [first, second])
    inline_nested_queries(outer)
    refs = [f.left.concept_ref for f in outer.filters]
    assert refs[0] is refs[1] and refs[0] is not ref
    assert refs[2] is not refs[0] and refs[2].alias == "o"
    assert refs[3] is shop.order  # a bare concept is never copied


def test_inlining_a_union_touches_members_only(shop):
    condition = shop.amount > 1
    member = Query(shop.model, [Query(shop.model, [condition])])
    union = UnionQuery([member])
    union.projections = projections = [shop.amount]
    standing_union = UnionQuery([Query(shop.model)])
    member.filters.append(standing_union)
    inline_nested_queries(union)
    assert member.filters[0] is not condition and member.filters[0].op == ">"
    assert member.filters[1] is standing_union
    assert union.projections is projections


# ---------------------------------------------------------------------------
# Concept-alias collection


def test_alias_collection_by_identity(shop, monkeypatch):
    reads = []
    monkeypatch.setattr(Concept, "__getattr__", lambda self, name: reads.append(name))
    monkeypatch.setattr(ConceptReference, "__getattr__", lambda self, name: reads.append(name))
    r1, r2 = ConceptReference(shop.order, "o"), ConceptReference(shop.order, "o")
    out = set()
    collect_concept_aliases([None, 3, Parameter("p"), [], (shop.order, shop.order)], out)
    assert out == {id(shop.order)}
    collect_concept_aliases(agg.count(r1).per(prop(r2, "buyer")).where(shop.customer), out)
    assert out == {id(shop.order), id(r1), id(r2), id(shop.customer)}
    assert reads == []


def test_alias_collection_descends_into_queries_on_request(shop):
    nested = Query(shop.model, [shop.region == "r"]).select(shop.amount)
    union = UnionQuery([nested])
    other = concept(shop.model, "Other")
    union.projections = [other]
    by_query, by_union = QueryColumnReference(nested, 0), UnionColumnReference(union, 0)
    for reference, expected in ((by_query, {id(shop.customer), id(shop.order)}),
                                (by_union, {id(shop.customer), id(shop.order), id(other)})):
        out = set()
        collect_concept_aliases(reference, out)
        assert out == expected
        out = set()
        collect_concept_aliases(reference, out, descend_into_queries=False)
        assert out == set()


# ---------------------------------------------------------------------------
# Threshold semi-join


def _threshold(shop, op=">", value=5):
    return Expression(agg.count(shop.order).per(shop.buyer), op, value)


def _assert_semijoin(shop, replacement, leaf):
    assert type(replacement) is Expression and replacement.op == "="
    assert replacement.left is shop.buyer
    column = replacement.right
    assert type(column) is UnionColumnReference and column.idx == 0
    (nested,) = column.union_query.queries
    assert nested.filters[0] is leaf
    assert len(nested.projections) == 1 and nested.projections[0] is shop.buyer
    return nested


@pytest.mark.parametrize("op", [">", "<", ">=", "<=", "==", "!="])
def test_threshold_is_rewritten_into_a_membership_test(shop, op):
    leaf = _threshold(shop, op)
    query = Query(shop.model, [leaf]).select(agg.sum(shop.amount))
    counter = shop.model.ref_counter
    rewrite_where_only_per_aggregate_filters_as_semijoin(query)
    (replacement,) = query.filters
    _assert_semijoin(shop, replacement, leaf)
    assert shop.model.ref_counter == counter + 2


def test_threshold_with_the_aggregate_on_the_right(shop):
    leaf = Parameter("n") < agg.count(shop.order).per(shop.buyer)
    query = Query(shop.model, [leaf]).select(agg.count(shop.order))
    rewrite_where_only_per_aggregate_filters_as_semijoin(query)
    _assert_semijoin(shop, query.filters[0], leaf)
    assert leaf.op == "<"


def _untouched(query):
    filters = query.filters
    entries = list(filters)
    rewrite_where_only_per_aggregate_filters_as_semijoin(query)
    assert query.filters is filters and all(a is b for a, b in zip(filters, entries))


@pytest.mark.parametrize("make_leaf", [
    lambda s: agg.count(s.order).per(s.buyer, s.status) > 5,       # two keys
    lambda s: agg.count(s.order).per(s.buyer) == 5,                 # "=" from the DSL
    lambda s: agg.exists(s.order).per(s.buyer),                     # an existence test
    lambda s: agg.count(s.order).per(s.buyer) > agg.count(s.order),  # two aggregates
    lambda s: (agg.count(s.order).per(s.buyer) > 5) | (s.amount > 1),  # under "|"
    lambda s: ~(agg.count(s.order).per(s.buyer) > 5),                # under a negation
    lambda s: agg.sum(s.amount).per(s.customer) > 5,                # argument and key differ
    lambda s: agg.count(s.order).per(s.buyer) > s.region,           # threshold of a third alias
])
def test_other_shapes_are_left_alone(shop, make_leaf):
    _untouched(Query(shop.model, [make_leaf(shop)]).select(agg.sum(shop.amount)))


@pytest.mark.parametrize("make_projection, rewritten", [
    (lambda s: s.buyer, False),
    (lambda s: agg.sum(s.amount).per(s.buyer), False),
    (lambda s: s.amount, False),
    (lambda s: agg.count(s.order) + 1, False),
    (lambda s: agg.count(s.order) | 0, True),
    (lambda s: DistinctExpression((agg.count(s.order), 3)), True),
    (lambda s: agg.count(s.order).alias("n"), True),
])
def test_projection_gate(shop, make_projection, rewritten):
    query = Query(shop.model, [_threshold(shop)]).select(make_projection(shop))
    if rewritten:
        rewrite_where_only_per_aggregate_filters_as_semijoin(query)
        assert type(query.filters[0].right) is UnionColumnReference
    else:
        _untouched(query)


def test_siblings_travel_block_or_are_ignored(shop):
    leaf = _threshold(shop)
    same_alias = shop.status == "open"
    literal = Parameter("a") == 1
    unrelated = shop.region == "EU"
    plain = Query(shop.model, [leaf & same_alias, literal, unrelated])
    plain.select(agg.count(shop.order))
    untouched_entry = plain.filters[2]
    rewrite_where_only_per_aggregate_filters_as_semijoin(plain)
    rebuilt = plain.filters[0]
    assert rebuilt.op == "&" and rebuilt.right is same_alias
    nested = _assert_semijoin(shop, rebuilt.left, leaf)
    assert nested.filters[1] is same_alias and len(nested.filters) == 2
    assert plain.filters[2] is untouched_entry

    join = prop(shop.order, "buyer") == prop(shop.customer, "region")
    blocked = Query(shop.model, [_threshold(shop), join]).select(agg.count(shop.order))
    _untouched(blocked)


def test_union_members_are_rewritten_one_by_one(shop):
    first = Query(shop.model, [_threshold(shop)]).select(agg.count(shop.order))
    second = Query(shop.model, [_threshold(shop)]).select(shop.buyer)
    union = UnionQuery([first, second])
    second_filters = second.filters
    rewrite_where_only_per_aggregate_filters_as_semijoin(union)
    assert type(first.filters[0].right) is UnionColumnReference
    assert second.filters is second_filters
