"""Every pre-pass walks thousands of chained conditions without hitting the recursion limit."""

import sys
import types

import pytest

from prepass_fakes import Query, concept, prop
from morvik_duckdb.compiler import query_prepasses as qp
from morvik_duckdb.compiler.primitive_unification import unify_primitives
from morvik_duckdb.dsl.types import Integer, PrimitiveReference
from morvik_duckdb.std import aggregates as agg

DEPTH = 3000


@pytest.fixture
def deep(model):
    item = concept(model, "Item")
    a = prop(item, "a")
    x = PrimitiveReference(Integer, "x")
    condition = x == a
    for i in range(DEPTH):
        condition = condition & (a > i)
    right_deep = a > 0
    for i in range(DEPTH):
        right_deep = (a < i) | right_deep
    value = agg.count(item)
    for i in range(DEPTH):
        value = value + a
    return types.SimpleNamespace(model=model, item=item, a=a, x=x, condition=condition,
                                 right_deep=right_deep, value=value)


def _query(deep):
    query = Query(deep.model, [deep.condition, deep.right_deep])
    return query.select(deep.value, deep.x, deep.a)


@pytest.mark.parametrize("run", [
    lambda q: qp.collect_concept_aliases_from_query(q, set()),
    qp.inline_nested_queries,
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin,
    qp.auto_inject_group_keys,
    qp.materialize_ungrouped_top_sort_key_aggregates,
    qp.inject_sort_and_group_keys,
    qp.extract_union_ctes,
    qp.run_unified_prepasses_post_unify,
    unify_primitives,
])
def test_pass_handles_deep_trees(deep, run):
    assert DEPTH > sys.getrecursionlimit()
    query = _query(deep)
    query.filters.append(agg.top(1, deep.value))
    run(query)


def test_deep_results_are_right(deep):
    query = _query(deep)
    qp.auto_inject_group_keys(query)
    assert [id(g) for g in query.grouping] == [id(deep.value), id(deep.x), id(deep.a)]

    unified = _query(deep)
    unify_primitives(unified)
    assert unified.projections[1] is not deep.x
    assert unified.projections[1].concept_ref is deep.item

    deep_threshold = agg.count(deep.item).per(deep.a) > 2
    for i in range(DEPTH):
        deep_threshold = deep_threshold & (deep.a > i)
    semijoin = Query(deep.model, [deep_threshold]).select(agg.count(deep.item))
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(semijoin)
    rebuilt = semijoin.filters[0]
    assert rebuilt.op == "&"
    leftmost = rebuilt
    while leftmost.op == "&":
        leftmost = leftmost.left
    nested = leftmost.right.union_query.queries[0]
    assert len(nested.filters) == DEPTH + 1  # the leaf and every sibling over its alias
