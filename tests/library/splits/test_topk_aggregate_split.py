"""The top-K aggregate split and the CTE-backed sub-query concept it stands on."""

import re

import pytest

import split_fakes as f
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.expression import (
    AliasedExpression,
    DistinctExpression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
)
from morvik_duckdb.query.query_topk_aggregate_split import (
    _collect_aggregates,
    split_topk_aggregate_query,
)
from morvik_duckdb.std.aggregates import (
    asc,
    avg,
    bottom,
    count,
    desc,
    exists,
    limit,
    order_by,
    string_join,
    sum,
    top,
    top_distinct,
)


@pytest.fixture
def item(model):
    item = f.concept(model, "Item", {"sku": "String"})
    f.member(item, "score")
    f.member(item, "weight")
    f.member(item, "region", "String")
    return item


def _column(ref, name):
    assert isinstance(ref, PropertyReference) and ref.name == name
    return ref.concept_ref


def test_sum_over_the_top_three_reads_the_synthetic_column(model, item):
    cut = top(3, desc(item.score))
    other = item.region == "EU"
    q = f.build_query(model, [other, cut]).select(sum(item.score))
    before = model.ref_counter

    outer = split_topk_aggregate_query(q)

    inner = model.queries[-2]
    assert inner.alias == "query_" + str(before + 1)
    (name,) = [n for n in model._concepts if n.startswith("topk_")]
    assert re.fullmatch(r"topk_[0-9a-f]{16}", name)
    assert inner.filters == [other, cut] and inner.filters[1] is cut
    assert [(p.alias_name, p.expr.name) for p in inner.projections] == [("vesk_topk_col_0", "score")]
    assert outer.filters == [] and outer._graph_ctes == {name: inner.to_sql()}
    (projection,) = outer.projections
    assert isinstance(projection, AggregateExpression) and projection.func == "SUM"
    sub_ref = _column(projection.arg, "vesk_topk_col_0")
    concept = model._concepts[name]
    assert sub_ref.concept is concept and concept._is_cte_backed and concept.table_name == name
    assert list(concept.properties) == ["vesk_topk_col_0"]
    assert concept.properties["vesk_topk_col_0"].column_name == "vesk_topk_col_0"
    assert q.projections[0].arg.concept_ref is item  # the given query is untouched
    # the synthetic concept's registration by the split, as it was sent (a later catalog resync of
    # the compiles marks it again)
    registration = [(sql, params) for sql, params in model.con.statements if params[:1] == [name]][:3]
    assert [sql for sql, _ in registration] == [
        "SELECT vesk_register_concept(?, ?, ?, ?);",
        "SELECT vesk_mark_concept_synthetic(?);",
        "SELECT vesk_register_property(?, ?, ?);",
    ]
    assert registration[0][1] == [name, name, "id", ""]


@pytest.mark.parametrize("dirty", [False, True])
def test_schema_flag_survives_the_split(model, item, dirty):
    model._schema_dirty = dirty
    split_topk_aggregate_query(f.build_query(model, [top(3, item.score)]).select(sum(item.score)))
    assert model._schema_dirty is dirty


def test_two_splits_name_two_concepts_and_inner_ctes_pass_on(model, item, monkeypatch):
    from morvik_duckdb.query import query_topk_aggregate_split

    q = f.build_query(model, [top(3, item.score)]).select(sum(item.score))
    first = split_topk_aggregate_query(q)

    def with_cte(model, filters=None):
        query = f.build_query(model, filters)
        query._graph_ctes = {"earlier": "SELECT 2"}  # a CTE the inner query carries
        return query

    monkeypatch.setattr(query_topk_aggregate_split, "_query_class", lambda: with_cte)
    second = split_topk_aggregate_query(q)
    (name1,) = first._graph_ctes
    assert list(second._graph_ctes)[0] == "earlier" and len(second._graph_ctes) == 2
    name2 = list(second._graph_ctes)[1]
    assert name1 != name2 and name1 in model._concepts and name2 in model._concepts


@pytest.mark.parametrize("star", ["concept", "reference", "none"])
def test_a_row_count_projects_the_sorted_entity_identity(model, item, star):
    arg = {"concept": item, "reference": item.ref(), "none": None}[star]
    q = f.build_query(model, [bottom(2, asc(item.score))]).select(count(arg) if arg is not None else count())
    outer = split_topk_aggregate_query(q)
    inner = model.queries[-2]
    assert [(p.alias_name, p.expr.name) for p in inner.projections] == [("vesk_topk_col_0", "sku")]
    (projection,) = outer.projections
    assert type(projection.arg).__name__ == "ConceptReference"
    assert projection.arg.concept._concept_name.startswith("topk_")


def test_only_row_counts_and_a_constant_sort_key_decline(model, item):
    q = f.build_query(model, [top(2, 5)]).select(count(item))
    assert split_topk_aggregate_query(q) is None


def test_columns_are_shared_by_expression_identity(model, item):
    score = item.score
    twin = PropertyReference(item, "score", item.properties["score"])  # equal, not the same
    q = f.build_query(model, [top(3, item.score)]).select(
        sum(score).alias("s"), avg(score), sum(twin), count(DistinctExpression([item.region, item.weight]))
    )
    outer = split_topk_aggregate_query(q)
    inner = model.queries[-2]
    assert [p.alias_name for p in inner.projections] == [
        "vesk_topk_col_0",
        "vesk_topk_col_1",
        "vesk_topk_col_2",
        "vesk_topk_col_3",
    ]
    assert [p.expr.name for p in inner.projections] == ["score", "score", "region", "weight"]
    s, a, t, c = outer.projections
    assert isinstance(s, AliasedExpression) and s.alias_name == "s" and s.expr.arg.name == "vesk_topk_col_0"
    assert a.arg.name == "vesk_topk_col_0" and t.arg.name == "vesk_topk_col_1"
    assert isinstance(c.arg, DistinctExpression)
    assert [e.name for e in c.arg.exprs] == ["vesk_topk_col_2", "vesk_topk_col_3"]


def test_distinct_projection_arithmetic_and_separator_are_kept(model, item):
    joined = string_join(item.region, sep="|")
    q = f.build_query(model, [top(3, item.score)]).select(
        DistinctExpression([sum(item.score) / count(item) + 1, joined])
    )
    outer = split_topk_aggregate_query(q)
    (distinct,) = outer.projections
    ratio, rebuilt = distinct.exprs
    assert isinstance(distinct, DistinctExpression)
    assert ratio.op == "+" and ratio.right == 1 and ratio.left.op == "/"
    assert ratio.left.left.arg.name.startswith("vesk_topk_col_")
    assert rebuilt._sep == "|" and rebuilt.func == "STRING_JOIN"


def test_constant_lists_beside_aggregates_are_carried(model, item):
    call = FunctionCallExpression("list_contains", [[1, 2], sum(item.score)])
    outer = split_topk_aggregate_query(f.build_query(model, [top(3, item.score)]).select(call))
    (rebuilt,) = outer.projections
    assert rebuilt.args[0] == [1, 2] and rebuilt.args[1].arg.name == "vesk_topk_col_0"


def test_order_by_is_split_like_a_cut(model, item):
    ordering = order_by(item.score)
    outer = split_topk_aggregate_query(f.build_query(model, [ordering]).select(sum(item.score)))
    assert outer is not None and model.queries[-2].filters == [ordering]


def _declines():
    def case(filters, projections, rollup=False):
        def build(model, item):
            q = f.build_query(model, filters(item)).select(*projections(item))
            if rollup:
                q.rollup(item.region)
            return q

        return build

    cut = lambda i: [top(3, i.score)]
    return {
        "rollup": case(cut, lambda i: [sum(i.score)], rollup=True),
        "no top filter": case(lambda i: [i.score > 1], lambda i: [sum(i.score)]),
        "grouped top": case(lambda i: [top(3, i.score).per(i.region)], lambda i: [sum(i.score)]),
        "top_distinct": case(lambda i: [top_distinct(3, i.score)], lambda i: [sum(i.score)]),
        "limit without keys": case(lambda i: [limit(3)], lambda i: [sum(i.score)]),
        "no projections": case(cut, lambda i: []),
        "plain column": case(cut, lambda i: [sum(i.score), i.region]),
        "grouped aggregate": case(cut, lambda i: [sum(i.score).per(i.region)]),
        "aggregate filter": case(cut, lambda i: [sum(i.score).where(i.weight > 1)]),
        # The rewrite cannot reach these; they would read every row.
        "under negation": case(cut, lambda i: [NegatedExpression(sum(i.score) > 3)]),
        "under presence": case(cut, lambda i: [PresenceExpression(sum(i.score))]),
        "beside a column": case(cut, lambda i: [sum(i.score) + i.weight]),
        "inside a list": case(cut, lambda i: [FunctionCallExpression("f", [[sum(i.score)]])]),
        "exists": case(cut, lambda i: [exists(i)]),
        "leading arguments": case(cut, lambda i: [sum(i.region, i.score)]),
    }


@pytest.mark.parametrize("case", list(_declines()))
def test_declined_shapes_leave_the_model_alone(model, item, case):
    q = _declines()[case](model, item)
    counter, concepts = model.ref_counter, dict(model._concepts)
    assert split_topk_aggregate_query(q) is None
    assert model.ref_counter == counter and model._concepts == concepts


def test_the_aggregate_walk(model, item):
    inner = sum(item.score)
    outer_agg = AggregateExpression("MAX", inner)
    in_list = count(item)
    in_tuple = avg(item.score)
    call = FunctionCallExpression("f", [[in_list], (in_tuple,), outer_agg])
    found = []
    _collect_aggregates(call, found)
    assert found == [in_list, outer_agg]
