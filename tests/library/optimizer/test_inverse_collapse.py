"""Inverse-relationship collapse: the same rows as the query written out, and the caller's nodes untouched."""

import pytest

from optimizer_helpers import both_ways, rows_of

from morvik_duckdb import count, not_, not_sql, string_join
from morvik_duckdb.dsl.ast_clone import clone_expression
from morvik_duckdb.dsl.expression import Expression, NegatedExpression, RelationshipCall
from morvik_duckdb.optimizer.inverse import optimize_inverse_relationships, replace_variable


def _refs(s, *aliases):
    return [s.P.ref(a) for a in aliases]


# Each case: (filters, projections) built from the fixture, and whether a walk back collapses.
CASES = {
    "walk back along a functional property":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z)], [x.name, y.name, z.name]), True),
    "the returning variable is filtered further":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z), z.age > 40], [y.name, z.name]), True),
    "way back declared at most one":
        (lambda s, x, y, z, w: ([x.mentors(y), y.mentored_by(z)], [x.name, z.name, y.age]), True),
    "inverse declared on the way out only":
        (lambda s, x, y, z, w: ([y.boss(x), x.manages(z), z.boss(w)], [y.name, w.name]), True),
    "way back without functional declaration stays":
        (lambda s, x, y, z, w: ([x.mentored_by(y), y.mentors(z)], [x.name, z.name]), False),
    "walk out under a disjunction proves nothing":
        (lambda s, x, y, z, w: ([x.manages(y) | (x.age > 45), y.boss(z)], [x.name, y.name, z.name]), False),
    "way back under a disjunction proves nothing":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z) | (y.age > 35)], [x.name, y.name, z.name]), False),
    "way back inside a conjunction is kept, rewritten":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z) & (z.age > 10)], [x.name, z.name]), True),
    "optional relationship through the returning variable stays a left join":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z), s.works(z, w).optional()],
                                [y.name, z.name, w.title]), True),
    "strict negation through the returning variable keeps its NULL handling":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z), not_sql(y.age == z.age)],
                                [y.name, z.name]), True),
    "plain negation through the returning variable":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z), not_(z.age == 50)], [y.name, z.name]), True),
    "aggregate separator through the returning variable":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z)],
                                [z.name, string_join(y.name, sep=" / ").per(z)]), True),
    "count per the returning variable":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z)], [z.name, count(y).per(z)]), True),
    "two walks that are each other's way back":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(x)], [x.name, y.name]), True),
    "chained pairs compose":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z), z.manages(w), w.boss(s.v)],
                                [x.name, y.name, w.name, s.v.name]), True),
    "one returning variable reached from two starts":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z), s.v.manages(w), w.boss(z)],
                                [x.name, s.v.name, y.name, w.name]), True),
    "relation that is its own inverse":
        (lambda s, x, y, z, w: ([x.partner(y), y.partner(z)], [x.name, y.name, z.name]), True),
    "returning variable projected whole":
        (lambda s, x, y, z, w: ([x.manages(y), y.boss(z)], [x, z]), True),
}


@pytest.mark.parametrize("name", list(CASES))
def test_collapse_keeps_the_rows(staff, monkeypatch, name):
    build, collapses = CASES[name]
    x, y, z, v = _refs(staff, "x", "y", "z", "v")
    staff.v = v
    w = staff.D.ref("w") if "optional" in name else staff.P.ref("w")
    filters, projections = build(staff, x, y, z, w)
    query = staff.m.where(*filters).select(*projections)
    optimized, plain, optimized_text, plain_text = both_ways(monkeypatch, staff.m, query)
    assert rows_of(optimized) == rows_of(plain)
    assert list(optimized.columns) == list(plain.columns)
    assert (optimized_text != plain_text) is collapses
    assert sum(rows_of(plain).values()) > 0


def test_rebuilt_nodes_keep_their_fields_and_class(staff):
    x, y, z, w = _refs(staff, "x", "y", "z", "w")
    optional = staff.works(z, staff.D.ref("d")).optional()
    strict = not_sql(z.age == 3)
    joined = string_join(z.name, sep=";")
    exists_like = Expression(z.age, ">", 1)
    filters = [x.manages(y), y.boss(z), optional, strict]
    projections = [joined, exists_like]
    snapshot = [clone_expression(f) for f in filters + projections]
    new_filters, new_projections = optimize_inverse_relationships(filters, projections)
    assert len(new_filters) == 3
    new_optional, new_strict = new_filters[1], new_filters[2]
    assert type(new_optional) is RelationshipCall and new_optional.is_optional
    assert new_optional.args[0] is x
    assert type(new_strict) is NegatedExpression and new_strict.strict_sql
    assert new_projections[0]._sep == ";" and new_projections[0].arg.concept_ref is x
    # The caller's nodes are as they were.
    assert optional.args[0] is z and strict.expr.left.concept_ref is z
    assert repr(filters + projections) == repr(snapshot)


@pytest.mark.parametrize(
    "shape",
    ["empty filters", "no pair", "traversal to a value"],
)
def test_nothing_to_collapse_returns_the_arguments(staff, shape):
    x, y, z = _refs(staff, "x", "y", "z")
    filters = {
        "empty filters": [],
        "no pair": [x.manages(y), y.manages(z)],
        "traversal to a value": [x.manages(y), y.age(z.age)],
    }[shape]
    projections = [z.name]
    result = optimize_inverse_relationships(filters, projections)
    assert result[0] is filters and result[1] is projections


def test_a_variable_pinned_by_the_query_is_not_replaced(staff):
    x, y, z = _refs(staff, "x", "y", "z")
    filters, projections = [x.manages(y), y.boss(z)], [z.name]
    result = optimize_inverse_relationships(filters, projections, pinned=[z.name])
    assert result[0] is filters


def test_a_mention_inside_a_nested_query_blocks_the_collapse(staff):
    from morvik_duckdb.query.query import QueryColumnReference

    x, y, z, u = _refs(staff, "x", "y", "z", "u")
    inner = staff.m.where(u.boss(z)).select(u.pid)
    filters = [x.manages(y), y.boss(z), x.age == QueryColumnReference(inner, 0)]
    result = optimize_inverse_relationships(filters, [x.name])
    assert result[0] is filters
    # Without the nested mention the same walk back goes.
    assert len(optimize_inverse_relationships(filters[:2], [x.name])[0]) == 1


def test_replace_variable_shares_what_does_not_change(staff):
    x, z, u = _refs(staff, "x", "z", "u")
    untouched = u.age > 3
    expr = untouched & (z.age > 4)
    new = replace_variable(expr, z, x)
    assert new.left is untouched and new.right.left.concept_ref is x
    assert replace_variable(z, z, x) is x and replace_variable(5, z, x) == 5
