"""Sorting, ranking, top-K cuts and stripping of JSON-road records."""

import pytest

from morvik_duckdb.dsl.expression import AliasedExpression
from morvik_duckdb.query.query_postprocess import _needs_python_postprocess, post_process_results
from morvik_duckdb.std import aggregates


class SortKey:
    def __init__(self, expr, direction):
        self.expr = expr
        self.direction = direction


class RankExpression(aggregates.RankExpression):
    def __init__(self, func="rank", keys=1, grouping=0, direction=None):
        self.func = func
        self.sort_keys = [SortKey(None, direction) if direction else object() for _ in range(keys)]
        self.grouping = [object()] * grouping


class TopExpression(aggregates.TopExpression):
    def __init__(self, limit, kind="top", keys=1, grouping=0, direction=None):
        self.limit = limit
        self.kind = kind
        self.sort_keys = [SortKey(None, direction) if direction else object() for _ in range(keys)]
        self.grouping = [object()] * grouping


class Q:
    def __init__(self, projections=(), filters=()):
        self.projections = list(projections)
        self.filters = list(filters)


def recs(values, key="__sort_key_0", **extra):
    return [dict({"v": v, key: v}, **{k: e[i] for k, e in extra.items()}) for i, v in enumerate(values)]


def test_plain_query_strips_internal_keys_and_keeps_the_list():
    records = [{"a": 1, "__x": 2}]
    assert post_process_results(Q(), records) is records and records == [{"a": 1}]
    assert post_process_results(Q(), []) == []
    assert not _needs_python_postprocess(Q()) and not _needs_python_postprocess(object())


@pytest.mark.parametrize(
    "func, expected",
    [
        ("rank", [1, 2, 2, 4]),
        ("dense_rank", [1, 2, 2, 3]),
        ("row_number", [1, 2, 3, 4]),
        ("percent_rank", [0.0, 1 / 3, 1 / 3, 1.0]),
        ("cume_dist", [0.25, 0.75, 0.75, 1.0]),
    ],
)
def test_each_ranking_function_by_its_own_definition(func, expected):
    query = Q([AliasedExpression(RankExpression(func), "r")])
    out = post_process_results(query, recs([20, 10, 30, 20]))
    assert [r["v"] for r in out] == [10, 20, 20, 30]
    assert [r["r"] for r in out] == expected


def test_unaliased_rank_writes_the_serializers_column_name():
    out = post_process_results(Q([object(), RankExpression()]), recs([2, 1]))
    assert out == [{"v": 1, "val": 1}, {"v": 2, "val": 2}]


def test_descending_rank_with_nulls_first_and_stable_ties():
    query = Q([AliasedExpression(RankExpression(direction="DESC"), "r")])
    records = [{"id": i, "__sort_key_0": v} for i, v in enumerate([20, None, 30, 20])]
    out = post_process_results(query, records)
    assert [(r["id"], r["r"]) for r in out] == [(1, 1), (2, 2), (0, 3), (3, 3)]


def test_grouped_rank_restarts_per_partition_and_missing_columns_leave_values():
    query = Q([AliasedExpression(RankExpression(grouping=1), "r")])
    records = [{"__sort_key_0": v, "__group_key_1": g} for v, g in [(3, "a"), (1, "b"), (2, "a"), (5, None)]]
    out = post_process_results(query, records)
    assert [r["r"] for r in out] == [1, 1, 2, 1]
    kept = [{"r": 99, "__sort_key_0": 1}]
    assert post_process_results(query, kept) == [{"r": 99}]


@pytest.mark.parametrize(
    "kind, direction, order",
    [
        ("top", None, [30, 20]),
        ("bottom", None, [10, 20]),
        ("bottom", "DESC", [10, 20]),
        ("bottom", "ASC", [30, 20]),
        ("bottom_distinct", None, [10, 20]),
    ],
)
def test_top_and_bottom_directions(kind, direction, order):
    query = Q(filters=[TopExpression(2, kind=kind, direction=direction)])
    assert [r["v"] for r in post_process_results(query, recs([20, 10, 30]))] == order


def test_grouped_top_cuts_per_group_and_missing_group_columns_cut_nothing():
    query = Q(filters=[TopExpression(1, grouping=1)])
    records = [{"__sort_key_0": v, "__group_key_1": g, "v": v} for v, g in [(1, "a"), (5, "b"), (3, "a")]]
    assert [r["v"] for r in post_process_results(query, records)] == [5, 3]
    no_groups = [{"__sort_key_0": v, "v": v} for v in (1, 2)]
    assert len(post_process_results(query, no_groups)) == 2


@pytest.mark.parametrize("limit, count", [(None, 3), (0, 0), (2, 2)])
def test_limits_without_sort_columns(limit, count):
    query = Q(filters=[TopExpression(limit)])
    out = post_process_results(query, [{"v": 1}, {"v": 2}, {"v": 3}])
    assert [r["v"] for r in out] == [1, 2, 3][:count]


def test_rank_governs_when_both_are_present():
    query = Q([AliasedExpression(RankExpression(), "r")], [TopExpression(2, grouping=1)])
    records = [{"__sort_key_0": v, "__group_key_1": "g"} for v in (3, 1, 2)]
    out = post_process_results(query, records)
    assert out == [{"r": 1}, {"r": 2}]
