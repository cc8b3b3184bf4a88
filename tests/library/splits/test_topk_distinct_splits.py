"""The top-K distinct split and the top-K distinct-with-limit split."""

import re

import pytest

import split_fakes as f
from morvik_duckdb.dsl.expression import AliasedExpression, DistinctExpression
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.query.query_topk_distinct_limit_split import (
    raise_if_unrewritten_topk_distinct_limit,
    split_topk_distinct_limit_query,
)
from morvik_duckdb.query.query_topk_distinct_split import _same_property, split_topk_distinct_query
from morvik_duckdb.std.aggregates import (
    TopExpression,
    asc,
    bottom,
    bottom_distinct,
    count,
    desc,
    limit,
    order_by,
    top,
    top_distinct,
)


@pytest.fixture
def item(model):
    item = f.concept(model, "Item")
    f.member(item, "score")
    f.member(item, "name", "String")
    f.member(item, "region", "String")
    f.member(item, "cat", "String")
    return item


def _distinct(*exprs):
    return DistinctExpression(list(exprs))


def _outer_keys(outer):
    if not outer.filters:
        return None
    (flt,) = outer.filters
    return flt.kind, flt.limit, [(k.expr.name, k.direction) for k in flt.sort_keys]


# ---------------------------------------------------------------------------
# top(k) + distinct


@pytest.mark.parametrize(
    "cut, projection, expected",
    [
        (lambda i: top(3, desc(i.score)), lambda i: [i.score], ("top", None, [("vesk_topk_distinct_col_0", "DESC")])),
        (lambda i: top(3, desc(i.score)), lambda i: [i.region], None),
        (lambda i: top(3, desc(i.score), asc(i.name)), lambda i: [i.score], None),
        (lambda i: top(3, i.score), lambda i: [i.score], ("top", None, [("vesk_topk_distinct_col_0", "DESC")])),
        (lambda i: bottom(3, i.score), lambda i: [i.score], ("bottom", None, [("vesk_topk_distinct_col_0", "DESC")])),
        (lambda i: order_by(i.score), lambda i: [i.region, i.score], ("top", None, [("vesk_topk_distinct_col_1", "ASC")])),
    ],
    ids=["own key", "other key", "one key unmatched", "bare key", "bottom", "order_by"],
)
def test_distinct_over_a_cut_reattaches_only_its_own_keys(model, item, cut, projection, expected):
    top_expr = cut(item)
    q = f.build_query(model, [top_expr]).select(_distinct(*projection(item)))

    outer = split_topk_distinct_query(q)

    inner = model.queries[-2]
    assert inner.filters == [top_expr]
    assert [p.alias_name for p in inner.projections] == [
        "vesk_topk_distinct_col_" + str(i) for i in range(len(projection(item)))
    ]
    assert _outer_keys(outer) == expected
    (distinct,) = outer.projections
    assert isinstance(distinct, DistinctExpression)
    assert all(e.concept_ref.concept._concept_name.startswith("topk_distinct_") for e in distinct.exprs)
    assert outer._topk_distinct_rewritten is True
    (name,) = outer._graph_ctes
    assert name.startswith("topk_distinct_") and model._concepts[name]._is_cte_backed


def test_distinct_split_happens_once_and_keeps_aliases(model, item):
    q = f.build_query(model, [top(3, desc(item.score)), item.cat == "a"]).select(
        _distinct(item.score.alias("best"), item.region)
    )
    model._schema_dirty = False
    outer = split_topk_distinct_query(q)
    best, region = outer.projections[0].exprs
    assert isinstance(best, AliasedExpression) and best.alias_name == "best"
    assert best.expr.name == "vesk_topk_distinct_col_0" and region.name == "vesk_topk_distinct_col_1"
    assert model._schema_dirty is False
    counter = model.ref_counter
    assert split_topk_distinct_query(outer) is None and model.ref_counter == counter
    # The same query split again reuses its concept rather than declaring another.
    concepts = len(model._concepts)
    again = split_topk_distinct_query(q)
    assert list(again._graph_ctes) == list(outer._graph_ctes) and len(model._concepts) == concepts


def _distinct_declines(cut):
    """Shapes both distinct splits decline; `cut` builds the split's own kind of filter."""
    return {
        "rollup": lambda m, i: f.build_query(m, [cut(i)]).select(_distinct(i.score)).rollup(i.region),
        "no distinct": lambda m, i: f.build_query(m, [cut(i)]).select(i.score),
        "distinct beside another": lambda m, i: f.build_query(m, [cut(i)]).select(_distinct(i.score), i.name),
        "empty distinct": lambda m, i: f.build_query(m, [cut(i)]).select(_distinct()),
        "aggregate inside": lambda m, i: f.build_query(m, [cut(i)]).select(_distinct(count(i) + 1)),
        "grouped cut": lambda m, i: f.build_query(m, [cut(i).per(i.region)]).select(_distinct(i.score)),
        "no sort keys": lambda m, i: f.build_query(m, [TopExpression(3, (), kind=cut(i).kind)]).select(
            _distinct(i.score)
        ),
        "filter on another variable": lambda m, i: f.build_query(
            m, [cut(i), i.ref().cat == "x"]
        ).select(_distinct(i.score)),
    }


_TOP_DECLINES = _distinct_declines(lambda i: top(3, desc(i.score)))
_TOP_DECLINES["top_distinct kind"] = lambda m, i: f.build_query(m, [top_distinct(3, i.score)]).select(
    _distinct(i.score)
)
_TOP_DECLINES["limit without keys"] = lambda m, i: f.build_query(m, [limit(3)]).select(_distinct(i.score))


@pytest.mark.parametrize("case", list(_TOP_DECLINES))
def test_distinct_split_declines(model, item, case):
    q = _TOP_DECLINES[case](model, item)
    counter, concepts = model.ref_counter, dict(model._concepts)
    assert split_topk_distinct_query(q) is None
    assert model.ref_counter == counter and model._concepts == concepts


def test_same_property(model, item):
    r1, r2 = item.ref(), item.ref()
    assert _same_property(r1.score, r1.score)
    assert not _same_property(r1.score, r2.score)
    assert not _same_property(r1.score, r1.name)
    assert not _same_property(r1.score.alias("s"), r1.score)
    assert not _same_property(r1.score, r1.score + 1)


# ---------------------------------------------------------------------------
# top_distinct(k) + distinct


def test_distinct_limit_dedups_first_and_limits_second(model, item):
    cut = top_distinct(3, desc(item.score), item.score)
    same_concept = item.cat == "a"
    q = f.build_query(model, [same_concept, cut]).select(_distinct(item.score.alias("s"), item.name))
    model.ref_counter = 4
    model._schema_dirty = True

    outer = split_topk_distinct_limit_query(q)

    inner = model.queries[-2]
    (name,) = outer._graph_ctes
    assert inner.alias == "query_5" and re.fullmatch(r"topk_distinct_limit_[0-9a-f]{16}", name)
    assert inner.filters == [same_concept]
    (inner_distinct,) = inner.projections
    assert [(p.alias_name, p.expr.name) for p in inner_distinct.exprs] == [
        ("vesk_topk_distinct_limit_col_0", "score"),
        ("vesk_topk_distinct_limit_col_1", "name"),
    ]
    assert _outer_keys(outer) == (
        "top",
        3,
        [("vesk_topk_distinct_limit_col_0", "DESC"), ("vesk_topk_distinct_limit_col_0", "DESC")],
    )
    s, name = outer.projections
    assert isinstance(s, AliasedExpression) and s.alias_name == "s"
    assert name.name == "vesk_topk_distinct_limit_col_1"
    assert outer._topk_distinct_limit_rewritten is True and model._schema_dirty is True
    assert split_topk_distinct_limit_query(outer) is None
    raise_if_unrewritten_topk_distinct_limit(outer)


def test_bottom_distinct_becomes_bottom_and_carries_a_parameter_limit(model, item):
    k = Parameter("k")
    q = f.build_query(model, [bottom_distinct(k, asc(item.score))]).select(_distinct(item.score))
    outer = split_topk_distinct_limit_query(q)
    assert _outer_keys(outer) == ("bottom", k, [("vesk_topk_distinct_limit_col_0", "ASC")])


_LIMIT_DECLINES = _distinct_declines(lambda i: top_distinct(3, desc(i.score)))
_LIMIT_DECLINES["key not projected"] = lambda m, i: f.build_query(m, [top_distinct(3, i.name)]).select(
    _distinct(i.score)
)
_LIMIT_DECLINES["key through another reference"] = lambda m, i: f.build_query(
    m, [top_distinct(3, i.ref().score)]
).select(_distinct(i.score))


@pytest.mark.parametrize("case", list(_LIMIT_DECLINES))
def test_distinct_limit_declines_and_the_query_is_refused(model, item, case):
    q = _LIMIT_DECLINES[case](model, item)
    counter, dirty = model.ref_counter, model._schema_dirty
    assert split_topk_distinct_limit_query(q) is None
    assert model.ref_counter == counter and model._schema_dirty == dirty
    with pytest.raises(ValueError) as raised:
        raise_if_unrewritten_topk_distinct_limit(q)
    message = str(raised.value)
    assert message.startswith("top_distinct(...) requires select(distinct(...)) with a single")
    assert "include every top_distinct(...) sort key" in message
    assert message.endswith("See query_topk_distinct_limit_split's own docstring for the exact requirements.")


@pytest.mark.parametrize("filters", [[], [top(3, desc("x"))], [bottom(2, "x")]])
def test_plain_cuts_are_not_refused(model, filters):
    raise_if_unrewritten_topk_distinct_limit(f.build_query(model, filters))
