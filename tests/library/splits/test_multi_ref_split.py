"""The multi-reference aggregate split: which shapes split, which decline, how frames merge."""

import pandas as pd
import pytest

import split_fakes as f
from morvik_duckdb.dsl.expression import AliasedExpression, DistinctExpression
from morvik_duckdb.query.query_aggregate_split import split_multi_ref_aggregate_query
from morvik_duckdb.std.aggregates import avg, count, sum


@pytest.fixture
def world(model):
    dept = f.concept(model, "Dept", {"did": "Integer"})
    f.member(dept, "dname", "String")
    emp = f.concept(model, "Emp")
    f.link(emp, "dept", dept)
    f.member(emp, "salary")
    f.member(emp, "x")
    proj = f.concept(model, "Proj")
    f.link(proj, "dept", dept)
    f.member(proj, "y")
    f.member(proj, "budget", "Float")
    return model, dept, emp, proj, dept.ref(), emp.ref(), proj.ref()


def _aliases(query):
    """Column names a sub-query's frame would carry, in projection order."""
    items = query.projections
    if len(items) == 1 and isinstance(items[0], DistinctExpression):
        items = items[0].exprs
    return [p.alias_name for p in items if isinstance(p, AliasedExpression)]


def _respond(tables):
    """A responder that answers each sub-query from the frame keyed by its last alias."""

    def responder(query, params):
        return tables[_aliases(query)[-1]].copy()

    return responder


def test_two_private_subjects_run_apart_and_merge_on_the_key(world):
    model, dept, emp, proj, d, e, p = world
    on_d = d.dname != "closed"
    q = f.FakeQuery(model, [e.dept == d, p.dept == d, on_d]).select(
        DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).per(d).alias("np")])
    )
    model.responder = _respond(
        {
            "ne": pd.DataFrame({"_split_key_0": ["a", "b"], "ne": [3, 1]}),
            "np": pd.DataFrame({"_split_key_0": ["a", "c"], "np": [2, 5]}),
        }
    )

    df = split_multi_ref_aggregate_query(q)

    subs = [sub for sub, _ in model.runs]
    assert len(subs) == 2
    # Each cluster keeps its own join and the key-only filter, never the other's join.
    assert subs[0].filters[0] is q.filters[0] and subs[0].filters[1] is on_d and len(subs[0].filters) == 2
    assert subs[1].filters[0] is q.filters[1] and subs[1].filters[1] is on_d and len(subs[1].filters) == 2
    assert [type(p).__name__ for p in subs[0].projections] == ["DistinctExpression"]
    assert _aliases(subs[0]) == ["_split_key_0", "ne"]
    assert _aliases(subs[1]) == ["_split_key_0", "np"]
    assert list(df.columns) == ["_split_key_0", "ne", "np"]
    got = df.sort_values("_split_key_0").reset_index(drop=True)
    assert got["ne"].tolist() == [3, 1, 0] and got["np"].tolist() == [2, 0, 5]
    # A count that gained gaps is whole numbers again.
    assert str(got["ne"].dtype) == "int64" and str(got["np"].dtype) == "int64"
    assert list(df.index) == [0, 1, 2]


def test_gaps_of_non_count_aggregates_stay_null_and_keep_their_type(world):
    model, dept, emp, proj, d, e, p = world
    q = f.FakeQuery(model, [e.dept == d, p.dept == d]).select(
        DistinctExpression(
            [d.dname.alias("k"), sum(e.salary).per(d).alias("s"), avg(p.budget).per(d).alias("b")]
        )
    )
    model.responder = _respond(
        {
            "s": pd.DataFrame({"k": ["a", "b"], "s": pd.Series([10, 20], dtype="int64")}),
            "b": pd.DataFrame({"k": ["a", "c"], "b": [1.5, 2.0]}),
        }
    )

    df = split_multi_ref_aggregate_query(q).sort_values("k").reset_index(drop=True)

    assert str(df["s"].dtype) == "Int64"
    assert df["s"].iloc[:2].tolist() == [10, 20] and df["s"].isna().tolist() == [False, False, True]
    assert df["b"].iloc[0] == 1.5 and pd.isna(df["b"].iloc[1]) and df["b"].iloc[2] == 2.0
    assert df["b"].dtype.kind == "f"


def _shapes():
    """Each case builds (filters, projections) from the world; all must decline."""

    def one_grouped(d, e, p):
        return [], [DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).alias("np")])]

    def different_keys(d, e, p):
        return [], [DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).per(e).alias("np")])]

    def same_subject(d, e, p):
        return [], [DistinctExpression([d.dname, count(e).per(d).alias("ne"), sum(e.salary).per(d).alias("s")])]

    def joined_by_equality(op):
        def build(d, e, p):
            from morvik_duckdb.dsl.expression import Expression

            return [Expression(e.x, op, p.y)], [
                DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).per(d).alias("np")])
            ]

        return build

    def related_by_inequality(d, e, p):
        return [e.x < p.y], [DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).per(d).alias("np")])]

    def only_aggregates(d, e, p):
        return [], [count(e).per(d).alias("ne"), count(p).per(d).alias("np")]

    return {
        "one grouped aggregate": one_grouped,
        "different grouping keys": different_keys,
        "overlapping subjects": same_subject,
        "equality join ==": joined_by_equality("=="),
        "equality join =": joined_by_equality("="),
        "cross-cluster inequality filter": related_by_inequality,
        "no key projection": only_aggregates,
    }


@pytest.mark.parametrize("case", list(_shapes()))
def test_declined_shapes_run_nothing(world, case):
    model, dept, emp, proj, d, e, p = world
    filters, projections = _shapes()[case](d, e, p)
    q = f.FakeQuery(model, filters).select(*projections)
    counter = model.ref_counter
    assert split_multi_ref_aggregate_query(q) is None
    assert model.runs == [] and model.ref_counter == counter


def test_a_filter_tying_two_of_three_clusters_declines(world):
    # a.x == b.y joins two of the three subjects; no sub-query could apply it.
    model, dept, emp, proj, d, e, p = world
    e2 = emp.ref()
    q = f.FakeQuery(model, [e.x == e2.salary]).select(
        DistinctExpression(
            [d.dname, count(e).per(d).alias("a"), count(e2).per(d).alias("b"), count(p).per(d).alias("c")]
        )
    )
    assert split_multi_ref_aggregate_query(q) is None


def test_concept_and_its_identity_column_are_one_key(world):
    model, dept, emp, proj, d, e, p = world
    q = f.FakeQuery(model).select(
        d.did.alias("k"), count(e).per(dept).alias("ne"), count(p).per(dept.did).alias("np")
    )
    model.responder = _respond(
        {"ne": pd.DataFrame({"k": [1], "ne": [4]}), "np": pd.DataFrame({"k": [1], "np": [7]})}
    )
    df = split_multi_ref_aggregate_query(q)
    assert df.to_dict("records") == [{"k": 1, "ne": 4, "np": 7}]
    # Plain projections: each sub-query selects them one by one.
    first = model.runs[0][0]
    assert [type(x).__name__ for x in first.projections] == ["AliasedExpression", "AliasedExpression"]


def test_scalar_aggregates_and_unaliased_grouped_aggregates(world):
    model, dept, emp, proj, d, e, p = world
    big = e.salary > 100
    scalar_named = count(e).where(big).alias("big")
    scalar_bare = sum(p.budget)
    q = f.FakeQuery(model, [e.dept == d]).select(
        d.dname, count(e).per(d), scalar_named, count(p).per(d).alias("np"), scalar_bare
    )
    frames = {
        "_split_agg_0": pd.DataFrame({"_split_key_0": ["a"], "_split_agg_0": [2]}),
        "np": pd.DataFrame({"_split_key_0": ["a"], "np": [1]}),
        "big": pd.DataFrame({"big": [9]}),
        "_split_scalar_1": pd.DataFrame({"_split_scalar_1": []}),
    }
    model.responder = _respond(frames)

    df = split_multi_ref_aggregate_query(q)

    assert list(df.columns) == ["_split_key_0", "_split_agg_0", "big", "np", "_split_scalar_1"]
    assert df.iloc[0].tolist() == ["a", 2, 9, 1, 0]
    scalar_runs = [sub for sub, _ in model.runs[2:]]
    # A scalar aggregate runs with its own filters only.
    assert scalar_runs[0].filters == [big] and scalar_runs[0].projections == [scalar_named]
    assert scalar_runs[1].filters == []


def test_parameters_reach_only_the_sub_queries_that_use_them(world):
    model, dept, emp, proj, d, e, p = world
    q = f.FakeQuery(model, [e.dept == d]).select(
        d.dname.alias("k"), count(e).per(d).alias("ne"), count(p).per(d).alias("np")
    )
    texts = iter(["SELECT ... WHERE x > $a AND note = '$b'", "SELECT 1 /* nothing */"])
    original = f.FakeQuery.to_sql
    model.responder = lambda query, params: pd.DataFrame({"k": ["a"], _aliases(query)[-1]: [1]})
    try:
        f.FakeQuery.to_sql = lambda self: next(texts)
        split_multi_ref_aggregate_query(q, {"a": 1, "b": 2})
    finally:
        f.FakeQuery.to_sql = original
    assert [params for _, params in model.runs] == [{"a": 1}, None]


def test_without_parameters_no_sub_query_is_compiled_for_text(world):
    model, dept, emp, proj, d, e, p = world
    q = f.FakeQuery(model).select(d.dname.alias("k"), count(e).per(d).alias("ne"), count(p).per(d).alias("np"))
    model.responder = lambda query, params: pd.DataFrame({"k": ["a"], _aliases(query)[-1]: [1]})

    def no_text(self):
        raise AssertionError("compiled for its SQL text")

    original = f.FakeQuery.to_sql
    try:
        f.FakeQuery.to_sql = no_text
        split_multi_ref_aggregate_query(q, {})
        split_multi_ref_aggregate_query(q)
    finally:
        f.FakeQuery.to_sql = original
    assert all(params is None for _, params in model.runs)
