"""Group-key injection, hidden sort-key aggregates and sort/group key columns."""

import datetime
import types

import pytest

from prepass_fakes import Query, UnionQuery, _CaseChain, concept, prop
from morvik_duckdb.compiler.query_prepasses import (
    _contains_aggregate,
    auto_inject_group_keys,
    inject_sort_and_group_keys,
    materialize_ungrouped_top_sort_key_aggregates,
)
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
)
from morvik_duckdb.std import aggregates as agg


@pytest.fixture
def w(model):
    item = concept(model, "Item")
    return types.SimpleNamespace(
        model=model, item=item, a=prop(item, "a"), b=prop(item, "b"), c=prop(item, "c")
    )


def _carrier(value):
    node = AggregateExpression("", value)
    return node


# Each case: projections, then the indices of the projections expected as keys
# (None: no grouping is set).
GROUP_KEY_CASES = {
    "all aggregates": (lambda w: [agg.count(w.item), agg.sum(w.a)], None),
    "no aggregate": (lambda w: [w.a, w.b], None),
    "windows and columns": (lambda w: [agg.sum_over(w.a), w.b, agg.rank(w.a)], None),
    "window over aggregate": (lambda w: [agg.max_over(agg.count(w.item)), w.b], [1]),
    "rank beside aggregate": (lambda w: [agg.rank(w.a), agg.count(w.item), w.b], [2]),
    "two columns": (lambda w: [w.a, agg.count(w.item), w.b], [0, 2]),
    "aliased": (lambda w: [w.a.alias("x"), agg.count(w.item).alias("n")], [0]),
    "aggregate plus constant": (lambda w: [agg.count(w.item) + 100, w.a], [1]),
    "aggregate plus column": (lambda w: [agg.count(w.item) + w.b], [0]),
    "basic constants": (lambda w: [agg.count(w.item), True, "x", 2.5], None),
    "date constant": (lambda w: [agg.count(w.item), datetime.date(2024, 1, 1)], [1]),
    "chain with default": (lambda w: [_CaseChain([_carrier(agg.count(w.item)), 0]), w.a], [1]),
    "carrier of a column": (lambda w: [_carrier(w.a), w.b], None),
    "bucketing call": (lambda w: [FunctionCallExpression(
        "if", [agg.count(w.item) > 3, agg.sum(w.a), agg.min(w.a)]), w.b], [1]),
    "call without arguments": (lambda w: [FunctionCallExpression("now", []),
                                          agg.count(w.item)], None),
    "bare concept": (lambda w: [w.item, agg.count(w.a)], [0]),
}


@pytest.mark.parametrize("case", sorted(GROUP_KEY_CASES))
def test_group_key_injection(w, case):
    build, expected = GROUP_KEY_CASES[case]
    query = Query(w.model).select(*build(w))
    auto_inject_group_keys(query)
    if expected is None:
        assert not hasattr(query, "grouping")
    else:
        assert [id(g) for g in query.grouping] == [id(query.projections[i]) for i in expected]


def test_group_key_injection_edges(w):
    distinct = DistinctExpression((w.a, agg.count(w.item)))
    query = Query(w.model).select(distinct, w.b, w.b)
    auto_inject_group_keys(query)
    assert [id(g) for g in query.grouping] == [id(w.a), id(w.b), id(w.b)]

    existing = [w.c]
    rolled = Query(w.model).select(w.a, agg.count(w.item))
    rolled.grouping = existing
    auto_inject_group_keys(rolled)
    assert rolled.grouping is existing

    first = Query(w.model).select(w.a, agg.count(w.item))
    second = Query(w.model).select(w.b, w.a)
    union = UnionQuery([first, second])
    auto_inject_group_keys(union)
    assert first.grouping[0] is w.a and not hasattr(second, "grouping")
    assert not hasattr(union, "grouping")


def test_concepts_are_probed_without_declaring(w, monkeypatch):
    reads = []
    monkeypatch.setattr(Concept, "__getattr__", lambda self, name: reads.append(name))
    query = Query(w.model).select(w.item, agg.count(w.item) > w.item)
    auto_inject_group_keys(query)
    materialize_ungrouped_top_sort_key_aggregates(query)
    assert reads == []


# ---------------------------------------------------------------------------
# Hidden sort-key aggregates


def test_contains_aggregate(w):
    shared = w.a + 1
    loop = Expression(shared, "+", shared)
    loop.right = loop  # refers back to itself
    assert not _contains_aggregate(None)
    assert not _contains_aggregate(5)
    assert not _contains_aggregate(w.a)
    assert not _contains_aggregate(loop)
    assert _contains_aggregate(_carrier(w.a))
    assert _contains_aggregate(agg.sum_over(agg.count(w.item)))
    assert _contains_aggregate(FunctionCallExpression("f", [w.a, [w.b, agg.count(w.item)]]))
    assert _contains_aggregate(agg.count(w.item).alias("n"))
    assert not _contains_aggregate(_CaseChain([agg.count(w.item)]))
    assert not _contains_aggregate(agg.rank(agg.count(w.item)))


def test_ungrouped_top_sort_key_aggregates_are_projected(w):
    hidden = agg.count(w.item).per(w.b)
    other = agg.sum(w.a)
    # the DSL refuses a second top filter; a query that holds two anyway is still walked
    query = Query(w.model)
    query.filters.extend([agg.top(3, w.b).per(w.c), agg.top(2, hidden, w.a, agg.desc(other))])
    query.select(w.a)
    materialize_ungrouped_top_sort_key_aggregates(query)
    added = query.projections[1:]
    assert [p.alias_name for p in added] == ["__issue84_agg_1", "__issue84_agg_2"]
    assert added[0].expr is hidden and added[1].expr is other


@pytest.mark.parametrize("make_query", [
    lambda w: Query(w.model, [agg.top(3, agg.count(w.item)).per(w.b)]).select(w.a),
    lambda w: Query(w.model).select(agg.rank(agg.count(w.item)), w.a),
    lambda w: Query(w.model, [agg.bottom(3, w.a)]).select(w.a),
])
def test_no_hidden_aggregate_to_project(w, make_query):
    query = make_query(w)
    before = list(query.projections)
    materialize_ungrouped_top_sort_key_aggregates(query)
    assert len(query.projections) == len(before)


def test_union_members_number_their_own_columns(w):
    first = Query(w.model, [agg.top(1, agg.count(w.item))]).select(w.a, w.b)
    second = Query(w.model, [agg.top(1, agg.count(w.item))])
    union = UnionQuery([first, second])
    materialize_ungrouped_top_sort_key_aggregates(union)
    assert first.projections[2].alias_name == "__issue84_agg_2"
    assert second.projections[0].alias_name == "__issue84_agg_0"
    assert union.projections == []


# ---------------------------------------------------------------------------
# Sort and group key columns


def _columns(query, start):
    return [(p.alias_name, p.expr) for p in query.projections[start:]]


def test_sort_and_group_keys_of_a_top_filter(w):
    query = Query(w.model, [agg.top(2, agg.desc(w.a), w.b).per(w.c)]).select(w.a)
    inject_sort_and_group_keys(query)
    names = [name for name, _ in _columns(query, 1)]
    exprs = [expr for _, expr in _columns(query, 1)]
    assert names == ["__sort_key_0", "__sort_key_1", "__group_key_2"]
    assert exprs[0] is w.a and exprs[1] is w.b and exprs[2] is w.c


def test_ranking_projection_wins_and_last_one_counts(w):
    first, second = agg.rank(w.a), agg.dense_rank(w.b)
    query = Query(w.model, [agg.top(1, w.c)]).select(first, second.alias("r"))
    inject_sort_and_group_keys(query)
    assert _columns(query, 2)[0][1] is w.b and len(query.projections) == 3

    hidden = Query(w.model).select(AliasedExpression(AliasedExpression(first, "x"), "y"),
                                   first + 1)
    inject_sort_and_group_keys(hidden)
    assert len(hidden.projections) == 2
