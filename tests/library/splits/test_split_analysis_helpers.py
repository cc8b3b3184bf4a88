"""The analysis helpers of the multi-reference split: grouping-key signatures, aliases, parameters."""

import pytest

import split_fakes as f
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.expression import AliasedExpression, DistinctExpression
from morvik_duckdb.query.query_aggregate_split import (
    _collect_aliases,
    _is_aggregate_projection,
    _params_referenced_in_sql,
    _per_key_signature,
)


@pytest.fixture
def dept(model):
    dept = f.concept(model, "Dept", {"did": "Integer"})
    f.member(dept, "dname", "String")
    return dept


def test_a_concept_its_references_and_its_identity_column_share_one_key(dept):
    r1, r2 = dept.ref(), dept.ref()
    expected = ((id(dept), "concept", ("did",)),)
    for spelling in (dept, dept.did, r1, r1.did, r2, r2.did):
        assert _per_key_signature([spelling]) == expected
    assert _per_key_signature([dept.dname]) == ((id(dept), "prop", "dname"),)


def test_composite_and_empty_identities_never_match_a_member(model):
    pair = f.concept(model, "Pair", {"b": "Integer", "a": "Integer"})
    bare = f.concept(model, "Bare")
    f.member(bare, "v")
    assert _per_key_signature([pair]) == ((id(pair), "concept", ("a", "b")),)
    assert _per_key_signature([pair.a]) == ((id(pair), "prop", "a"),)
    assert _per_key_signature([bare]) == ((id(bare), "concept", ()),)
    assert _per_key_signature([bare.v]) == ((id(bare), "prop", "v"),)


def test_raw_keys_are_by_identity_and_order_counts(dept):
    computed = dept.did + 1
    twin = dept.did + 1
    assert _per_key_signature([computed]) == (("raw", id(computed)),)
    assert _per_key_signature([computed]) != _per_key_signature([twin])
    assert _per_key_signature([dept, dept.dname]) != _per_key_signature([dept.dname, dept])
    assert _per_key_signature([]) == ()


def test_aggregate_projection_looks_through_aliases_only(dept):
    agg = AggregateExpression("COUNT", dept)
    ids = {id(agg)}
    assert _is_aggregate_projection(AliasedExpression(AliasedExpression(agg, "a"), "b"), ids)
    assert not _is_aggregate_projection(agg, set())
    assert not _is_aggregate_projection(AliasedExpression(dept.did, "x"), ids)
    assert not _is_aggregate_projection(DistinctExpression([agg]), ids)


def test_collect_aliases_keys_the_alias_node_and_opens_one_distinct(dept):
    outer = AliasedExpression(dept.did, "k")
    inside = AliasedExpression(dept.dname, "n")
    deeper = AliasedExpression(dept.dname, "deep")
    over_distinct = AliasedExpression(DistinctExpression([inside]), "dd")
    mapping = _collect_aliases(
        [outer, outer, DistinctExpression([inside, DistinctExpression([deeper])]), over_distinct]
    )
    assert mapping == {id(outer): "k", id(inside): "n", id(over_distinct): "dd"}
    assert _collect_aliases([]) == {}


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        ("SELECT 'cost is $amt today'", {"amt": 1}, {}),
        ("SELECT 'cost is $amt today' WHERE x = $amt", {"amt": 1}, {"amt": 1}),
        ("WHERE x = $amount", {"amt": 1, "amount": 2}, {"amount": 2}),
        ("WHERE x = $amt AND", {"amt": 1, "amount": 2}, {"amt": 1}),
        ("f($amt, 1)", {"amt": 1}, {"amt": 1}),
        ("f(1, $amt)", {"amt": 1}, {"amt": 1}),
        ("x = $amt", {"amt": 1}, {"amt": 1}),
        ("SELECT 'it''s $x'", {"x": 1}, {}),
        ("SELECT 'open $x", {"x": 1}, {"x": 1}),
        ('SELECT 1 AS "$x"', {"x": 1}, {"x": 1}),
        ("a = $p.q", {"p.q": 1, "pxq": 2}, {"p.q": 1}),
        ("a = $b AND c = $a", {"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 2}),
        ("SELECT 1", {"a": 1}, {}),
    ],
)
def test_params_referenced_in_sql(sql, params, expected):
    result = _params_referenced_in_sql(sql, params)
    assert result == expected and list(result) == list(expected)


def test_absent_or_empty_params_come_back_unchanged():
    empty = {}
    assert _params_referenced_in_sql("SELECT $a", None) is None
    assert _params_referenced_in_sql("SELECT $a", empty) is empty
