"""Both pass sequences run on a clone and leave the user's query as it was built."""

import types

import pytest

from prepass_fakes import Query, UnionColumnReference, concept, prop
from morvik_duckdb.compiler import query_prepasses as qp
from morvik_duckdb.dsl.ast_clone import clone_query
from morvik_duckdb.compiler.primitive_unification import unify_primitives
from morvik_duckdb.dsl.types import Integer, PrimitiveReference
from morvik_duckdb.std import aggregates as agg

COMPILE_ROAD = (
    qp.inline_nested_queries,
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin,
    unify_primitives,
    qp.run_unified_prepasses_post_unify,
)
TO_DF_ROAD = (
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin,
    qp.auto_inject_group_keys,
    qp.materialize_ungrouped_top_sort_key_aggregates,
    qp.extract_union_ctes,
)


@pytest.fixture
def user_query(model):
    order = concept(model, "Order")
    buyer, amount = prop(order, "buyer"), prop(order, "amount")
    x = PrimitiveReference(Integer, "x")
    threshold = agg.count(order).per(buyer) > 5
    nested = Query(model, [amount > 1, x == amount]).select(amount)
    query = Query(model, [threshold, nested]).select(agg.sum(amount), agg.max(x))
    return types.SimpleNamespace(query=query, threshold=threshold, nested=nested, order=order,
                                 amount=amount)


@pytest.mark.parametrize("road", [COMPILE_ROAD, TO_DF_ROAD], ids=["compile", "to_df"])
def test_road_rewrites_only_the_clone(user_query, road):
    query = user_query.query
    filters, projections = list(query.filters), list(query.projections)
    copy = clone_query(query)
    for run in road:
        assert run(copy) is None
    assert all(a is b for a, b in zip(query.filters, filters)) and len(query.filters) == 2
    assert all(a is b for a, b in zip(query.projections, projections))
    assert user_query.nested.filters[1].left is not None
    assert not hasattr(query, "_graph_ctes") and not hasattr(query, "grouping")

    # The threshold became a membership test whose union is now a CTE-backed concept.
    membership = copy.filters[0]
    assert membership.op == "="
    cte_name = next(iter(copy._graph_ctes))
    cte = query.model._concepts[cte_name]
    assert cte._is_cte_backed and list(cte.properties) == ["col_0"]
    if road is COMPILE_ROAD:
        # The nested query's filters were inlined; the binding of x travelled
        # into the semi-join's query too, and still binds x here.
        bound = copy.projections[1].arg
        assert bound.concept_ref is user_query.order and bound.name == "amount"
        assert [f.op for f in copy.filters] == ["=", ">"]
    else:
        assert type(membership.right) is UnionColumnReference
        standing = copy.filters[1]  # not inlined on this road: it becomes a CTE of its own
        assert type(standing) is Query and standing is not user_query.nested
        assert standing.alias in copy._graph_ctes
