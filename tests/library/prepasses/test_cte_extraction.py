"""Stable sub-query aliases, union CTE extraction and the unified compile-road walk."""

import types

import pytest

from prepass_fakes import (
    Query,
    QueryColumnReference,
    UnionColumnReference,
    UnionQuery,
    _CaseChain,
    concept,
    new_model,
    prop,
)
from morvik_duckdb.compiler.query_prepasses import (
    _stable_cte_alias,
    extract_union_ctes,
    run_unified_prepasses_post_unify,
)
from morvik_duckdb.dsl.expression import AliasedExpression, FunctionCallExpression
from morvik_duckdb.std import aggregates as agg
from morvik_duckdb.sql.model_session import session_of

EMBEDDED_MESSAGE_START = "an aggregate over an embedded query (e.g. count(<query>)/sum(<query>))"


@pytest.fixture
def w(model):
    item = concept(model, "Item")
    return types.SimpleNamespace(
        model=model, item=item, a=prop(item, "a"), b=prop(item, "b"), name=prop(item, "name")
    )


def _union(w, shape="s", *projections):
    member = Query(w.model).select(*(projections or (w.a,)))
    union = UnionQuery([member])
    union.shape = shape
    return union


def _registrations(model):
    """The parameters of every catalog registration the model sent to the engine."""
    return [params for sql, params in model.con.statements
            if sql.startswith(("SELECT vesk_register", "SELECT vesk_mark"))]


# ---------------------------------------------------------------------------
# Stable aliases


def test_stable_alias_is_claimed_by_the_first_of_a_shape(w, signatures):
    first, second = _union(w), _union(w)
    assert _stable_cte_alias(w.model, first) == first.alias
    assert _stable_cte_alias(w.model, second) == first.alias
    assert _stable_cte_alias(w.model, first, "to_concept") == first.alias
    assert len(w.model._cte_alias_registry) == 2
    claimed = first.alias
    first.alias = "renamed"
    assert _stable_cte_alias(w.model, second) == claimed
    assert type(w.model._cte_alias_registry["cte\0SIG:s"]) is str

    other_model = new_model("other")
    elsewhere = UnionQuery([Query(other_model).select(1)])
    elsewhere.shape = "s"
    assert _stable_cte_alias(other_model, elsewhere) == elsewhere.alias


def test_no_stable_alias_without_a_text_alias_or_signature(w, signatures):
    union = _union(w)
    for alias in (None, 7):
        union.alias = alias
        assert _stable_cte_alias(w.model, union) is None
    assert signatures == []
    shapeless = UnionQuery([Query(w.model)])
    assert _stable_cte_alias(w.model, shapeless) is None  # the signature raised
    assert session_of(w.model).compiling.cte_alias_registry is None


# ---------------------------------------------------------------------------
# Union CTE extraction


def test_embedded_union_becomes_a_registered_cte_concept(w, signatures):
    union = _union(w, "s", w.a, agg.count(w.item).alias("col_1"))
    condition = w.name == union
    query = Query(w.model, [condition]).select(w.a)
    w.model._schema_dirty = False
    extract_union_ctes(query)
    created = w.model._concepts[union.alias]
    assert condition.right is created and created._is_cte_backed
    assert sorted(created.properties) == ["col_0", "col_1"]
    assert created.properties["col_0"].column_name == "col_0"
    member = union.queries[0]
    assert member.projections[0].alias_name == "col_0" and member.projections[0].expr is w.a
    assert member.projections[1].alias_name == "col_1"
    assert type(member.projections[1].expr).__name__ == "AggregateExpression"
    assert query._graph_ctes == {union.alias: union.to_sql()}
    assert _registrations(w.model) == [
        [union.alias, union.alias, "id", ""],
        [union.alias],
        [union.alias, "col_0", "col_0"],
        [union.alias, "col_1", "col_1"],
    ]
    assert w.model._schema_dirty is False


def test_equal_shapes_share_one_concept(w, signatures):
    first, second = _union(w), _union(w)
    f1 = FunctionCallExpression("f", [first, [second]])
    query = Query(w.model, [w.a == first]).select(f1)
    w.model._schema_dirty = True
    extract_union_ctes(query)
    shared = w.model._concepts[first.alias]
    assert second.alias == first.alias
    assert query.filters[0].right is shared and f1.args[0] is shared and f1.args[1][0] is shared
    assert len(_registrations(w.model)) == 3 and w.model._schema_dirty is True
    assert list(query._graph_ctes) == [first.alias]

    again = Query(w.model, [w.a == _union(w)])
    registered = len(_registrations(w.model))
    extract_union_ctes(again)
    assert len(_registrations(w.model)) == registered  # known shape: nothing registered


def test_queries_read_through_references_or_standing_alone(w, signatures):
    nested = Query(w.model).select(w.a, w.b)
    nested.shape = "q"
    inner_union = _union(w, "inner")
    nested.filters.append(w.a == inner_union)
    # a query holding a set operation is not compiled yet: its text is given
    nested.to_sql = lambda: "SELECT a, b FROM item"
    by_reference = Query(w.model, [w.name == QueryColumnReference(nested, 1)])
    extract_union_ctes(by_reference)
    assert nested.alias in by_reference._graph_ctes
    assert inner_union.alias not in w.model._concepts  # a referenced query is not walked
    assert type(by_reference.filters[0].right) is QueryColumnReference

    standing = _union(w, "standing")
    query = Query(w.model, [standing])
    extract_union_ctes(query)
    assert query.filters[0] is standing and standing.alias in query._graph_ctes


def test_unsigned_queries_keep_their_own_alias(w):
    union = _union(w)
    alias = union.alias
    query = Query(w.model, [w.a == union])
    extract_union_ctes(query)
    assert union.alias == alias and alias in w.model._concepts


@pytest.mark.parametrize("make, fails", [
    (lambda w, u: Query(w.model).select(agg.count(u), w.name), True),
    (lambda w, u: Query(w.model).select(agg.count(u)), False),
    (lambda w, u: Query(w.model).select(agg.count(u).per(w.a), w.name), False),
    (lambda w, u: Query(w.model, [agg.count(u) > 2]).select(w.a, w.b), False),
])
def test_embedded_query_aggregate_check(w, signatures, make, fails):
    union = _union(w)
    query = make(w, union)
    if fails:
        with pytest.raises(ValueError, match=r"^an aggregate over an embedded query"):
            extract_union_ctes(query)
        assert not hasattr(query, "_graph_ctes") and union.alias not in w.model._concepts
    else:
        extract_union_ctes(query)


def test_embedded_query_aggregate_check_with_grouping_or_rollup(w, signatures):
    rolled = Query(w.model).select(agg.count(_union(w)), w.name)
    rolled._is_rollup = True
    extract_union_ctes(rolled)

    other = _union(w, "other")
    grouped = Query(w.model).select(agg.count(_union(w)), UnionColumnReference(other, 0))
    grouped.grouping = [UnionColumnReference(other, 0)]
    extract_union_ctes(grouped)

    by_concept = Query(w.model).select(agg.count(_union(w)), w.name)
    by_concept.grouping = [w.name]
    with pytest.raises(ValueError):
        extract_union_ctes(by_concept)


# ---------------------------------------------------------------------------
# The unified walk


def test_unified_walk_groups_extracts_and_adds_key_columns(w):
    union = _union(w)
    ranking = agg.rank(agg.desc(w.a), w.b).per(w.name)
    query = Query(w.model, [w.a == union, agg.top(3, w.b)])
    query.select(w.a, agg.count(w.item), ranking)
    run_unified_prepasses_post_unify(query)
    assert [id(g) for g in query.grouping] == [id(w.a)]
    assert query.filters[0].right is w.model._concepts[union.alias]
    assert union.alias in query._graph_ctes
    added = query.projections[3:]
    assert [p.alias_name for p in added] == ["__sort_key_0", "__sort_key_1", "__group_key_2"]
    assert added[0].expr is w.a and added[1].expr is w.b and added[2].expr is w.name


def test_unified_walk_on_unions_and_members(w):
    member = Query(w.model, [agg.top(1, w.a)]).select(w.a, agg.count(w.item))
    union = UnionQuery([member])
    run_unified_prepasses_post_unify(union)
    assert member.grouping[0] is w.a
    assert len(member.projections) == 2  # a member never gets key columns
    assert union.projections == []


@pytest.mark.parametrize("projections, grouping", [
    (lambda w: [agg.count(w.item), 5], [1]),
    (lambda w: [agg.sum(w.a) + w.b, w.a], [1]),
    (lambda w: [agg.sum_over(w.a), w.b], None),
    (lambda w: [AliasedExpression(agg.count(w.item), "n"), w.b], [1]),
    (lambda w: [w.a, w.b], None),
])
def test_unified_walk_group_keys(w, projections, grouping):
    query = Query(w.model).select(*projections(w))
    run_unified_prepasses_post_unify(query)
    if grouping is None:
        assert not hasattr(query, "grouping")
    else:
        assert [id(g) for g in query.grouping] == [id(query.projections[i]) for i in grouping]


def test_unified_walk_aggregate_check_and_chain_arms(w):
    with pytest.raises(ValueError, match=r"^an aggregate over an embedded query"):
        run_unified_prepasses_post_unify(Query(w.model).select(agg.count(_union(w)), agg.sum(w.a)))
    grouped = Query(w.model).select(agg.count(_union(w)), w.name)
    run_unified_prepasses_post_unify(grouped)  # the injected grouping lets it through

    union = _union(w)
    chain = _CaseChain([union, 0])
    query = Query(w.model).select(chain)
    run_unified_prepasses_post_unify(query)
    assert chain.arms[0] is w.model._concepts[union.alias] and chain.arms[1] == 0


def test_unified_walk_key_column_sources(w):
    in_projection = Query(w.model).select(w.a, agg.top(1, w.b) + 0)
    run_unified_prepasses_post_unify(in_projection)
    assert len(in_projection.projections) == 2

    # the DSL refuses a second top filter; a query that holds two anyway is still walked
    two_tops = Query(w.model).select(w.a)
    two_tops.filters.extend([agg.top(1, w.a), agg.bottom(1, w.b)])
    run_unified_prepasses_post_unify(two_tops)
    assert two_tops.projections[1].expr is w.b
