"""The analysed Datalog rule: refused shapes, head and body members, dependency kinds."""

import sys
import types

import pytest

from morvik_duckdb.reasoners.rules.datalog_rule import DatalogRule
from morvik_duckdb.dsl.concept_helpers import EntityCreation, PropertyFact
from morvik_duckdb.dsl.expression import Expression, FunctionCallExpression, NegatedExpression
from morvik_duckdb.query.query import Query
from morvik_duckdb.std import aggregates as agg


@pytest.fixture(scope="module")
def m():
    from morvik_duckdb.dsl.types import Integer
    from morvik_duckdb.model.model import Model

    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    for member in ("x", "y", "v", "w"):
        model.Property("{Concept:Person} has {Primitive:Integer:" + member + "}")
    model.Property("{Concept:Person} has {Concept:Person:boss}")
    model.Relationship("{Concept:Person} knows {Concept:Person:friend}")
    model.Relationship("{Concept:Person} is {Primitive:Boolean:vip}")
    senior = model.Concept("Senior", identify_by={"id": Integer})
    model.Property("{Concept:Senior} has {Primitive:Integer:level}")
    yield types.SimpleNamespace(model=model, Person=person, Senior=senior,
                                member=lambda name: (person.properties.get(name) or senior.properties[name]))
    model.close()


def rule(m, consequences, *filters):
    return DatalogRule(tuple(consequences), Query(m.model, list(filters)))


def named(pairs):
    return {(p.name, kind) for p, kind in pairs}


def test_plain_rule_attributes(m):
    p = m.Person.ref()
    consequence = p.v(p.x + 1)
    q = Query(m.model, [p.y > 2])
    consequences = [consequence]
    r = DatalogRule(consequences, q)
    assert r.consequences is consequences and r.query is q
    assert r.head_properties == {m.member("v")}
    assert named(r.body_properties) == {("x", "normal"), ("y", "normal")}
    assert r.head_aggregate is None and r.propagation_op is None


# Each case: (what the rule says, expected head members, expected body pairs, head aggregate, operator).
def _sum_product(m, p, q):
    return [p.v(agg.sum(p.w * q.v).per(p))], []


def _count(m, p, q):
    return [p.v(agg.count(q).where(q.boss == p))], []


def _plain(m, p, q):
    return [p.w(q.v)], [q.boss == p]


def _ranked(m, p, q):
    return [p.w(agg.rank(agg.desc(q.v)).per(q.y))], []


def _top(m, p, q):
    return [q.w(q.x)], [agg.top(2, agg.desc(q.v))]


@pytest.mark.parametrize("build, head, body, aggregate, op", [
    (_sum_product, {"v"}, {("w", "aggregate"), ("v", "aggregate")}, "SUM", "*"),
    (_count, {"v"}, {("boss", "aggregate")}, "COUNT", None),
    (_plain, {"w"}, {("v", "normal"), ("boss", "normal")}, None, None),
    (_ranked, {"w"}, {("v", "aggregate"), ("y", "aggregate")}, None, None),
    (_top, {"w"}, {("x", "normal"), ("v", "aggregate")}, None, None),
])
def test_head_aggregate_and_reads(m, build, head, body, aggregate, op):
    p, q = m.Person.ref(), m.Person.ref()
    consequences, filters = build(m, p, q)
    r = rule(m, consequences, *filters)
    assert {h.name for h in r.head_properties} == head
    assert named(r.body_properties) == body
    assert (r.head_aggregate, r.propagation_op) == (aggregate, op)


def m_friend(a, b):
    return a.concept.friend(a, b)


@pytest.mark.parametrize("make, expected", [
    # The subject f of a not-exists test is read negated; p is a correlation and stays positive.
    (lambda p, f: agg.not_exists(f).where(m_friend(f, p), f.x == p.y),
     {("friend", "negated"), ("x", "negated"), ("y", "normal")}),
    (lambda p, f: agg.exists(f).where(m_friend(f, p), f.x == p.y),
     {("friend", "normal"), ("x", "normal"), ("y", "normal")}),
    (lambda p, f: NegatedExpression(agg.exists(f).where(m_friend(f, p), f.x == p.y)),
     {("friend", "negated"), ("x", "negated"), ("y", "negated")}),
    # No alias among the counted references: every read of the filters is a correlation.
    (lambda p, f: agg.not_exists(f.concept).where(f.x == p.y), {("x", "normal"), ("y", "normal")}),
    (lambda p, f: agg.count(p).where(NegatedExpression(p.x > 1)) > 0, {("x", "aggregate")}),
    (lambda p, f: NegatedExpression(NegatedExpression(p.x > 1)), {("x", "negated")}),
    (lambda p, f: (p.x > 1) & NegatedExpression(p.x < 0), {("x", "normal"), ("x", "negated")}),
    (lambda p, f: p.boss.boss.y > 1, {("boss", "normal"), ("y", "normal")}),
    (lambda p, f: FunctionCallExpression("abs", [p.y]) > 1, {("y", "normal")}),
    (lambda p, f: Expression(1, "=", 1), set()),
    (lambda p, f: NegatedExpression(p.vip()), {("vip", "negated")}),
])
def test_dependency_kinds(m, make, expected):
    p, f = m.Person.ref(), m.Person.ref()
    r = rule(m, [], make(p, f))
    assert named(r.body_properties) == expected
    assert r.head_properties == set()


def test_argumentless_relationship_call_is_recorded_with_its_context(m):
    from morvik_duckdb.dsl.expression import RelationshipCall

    friend = m.member("friend")
    r = rule(m, [], NegatedExpression(RelationshipCall(friend, [])))
    assert r.body_properties == {(friend, "negated")}


def test_entity_creation_heads_and_merged_facts(m):
    p = m.Person.ref()
    # Built directly: `new` would declare the unknown field.
    creation = EntityCreation(m.Senior, {"id": p, "level": p.x, "nickname": p.y})
    facts = [PropertyFact(creation, "level", p.v), PropertyFact(creation, "level", 3)]
    r = rule(m, [creation] + facts, p.x > 60)
    # Undeclared fields write nothing, but what their values read is still a read.
    assert r.head_properties == {m.Senior.properties["id"], m.member("level")}
    assert named(r.body_properties) == {("x", "normal"), ("y", "normal")}


def test_relationship_call_consequence_writes_its_relationship(m):
    p, f = m.Person.ref(), m.Person.ref()
    r = rule(m, [m.Person.friend(p, f)], f.boss == p)
    assert r.head_properties == {m.member("friend")}
    assert named(r.body_properties) == {("boss", "normal")}


def _bare_union():
    """A set operation used as a filter (its members are not read before the refusal)."""
    from morvik_duckdb.query.union_query import UnionQuery

    return object.__new__(UnionQuery)


def _several(m, p, f):
    creation = m.Senior.new(id=p)
    return {
        "two member calls": [p.v(1), p.w(2)],
        "two creations": [m.Senior.new(id=p), m.Senior.new(id=f)],
        "a fact on a creation of another rule": [PropertyFact(creation, "level", 1), p.v(1)],
    }


@pytest.mark.parametrize("case", ["two member calls", "two creations", "a fact on a creation of another rule"])
def test_several_independent_consequences_are_refused(m, case):
    p, f = m.Person.ref(), m.Person.ref()
    consequences = _several(m, p, f)[case]
    with pytest.raises(ValueError, match="2\\+ independent consequences"):
        rule(m, consequences, p.x > 1)


def test_a_set_operation_filter_is_refused_first(m):
    p = m.Person.ref()
    q = Query(m.model, [p.x > 1])
    q.filters.append(_bare_union())
    with pytest.raises(NotImplementedError, match="as a .where\\(\\) filter is not supported inside .define"):
        DatalogRule((p.v(1), p.w(2)), q)


def test_traversal_cache_is_cleared_only_by_an_accepted_rule(m):
    p, f = m.Person.ref(), m.Person.ref()
    call = p.boss(f)
    assert p._traversed_targets["boss"] is f
    with pytest.raises(ValueError):
        rule(m, [call, p.v(1)], p.x > 1)
    assert p._traversed_targets["boss"] is f and call.prop_ref.active_target is f
    rule(m, [call], p.x > 1, f.x > 0)
    assert p._traversed_targets["boss"] is None and call.prop_ref.active_target is None


def test_a_filter_of_thousands_of_conjuncts_is_walked_without_recursion(m):
    p = m.Person.ref()
    condition = p.x > 0
    for i in range(5000):
        condition = condition & (p.y > i)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        r = rule(m, [p.v(1)], condition)
    finally:
        sys.setrecursionlimit(limit)
    assert named(r.body_properties) == {("x", "normal"), ("y", "normal")}


def test_a_value_reusing_its_own_parts_is_walked_once_per_part(m):
    p = m.Person.ref()
    value = p.x
    for _ in range(64):
        value = value + value
    r = rule(m, [p.v(value)], p.y > 0)
    assert named(r.body_properties) == {("x", "normal"), ("y", "normal")}


# Each case: the filter as written, and as the rule keeps it (a link between entities as a member call).
CALLS = {
    "a check of a link": lambda m, friend, vip, p, f: (friend(p, f), p.friend(f)),
    "under and, or and not": lambda m, friend, vip, p, f: (
        (friend(p, f) & (p.x > 1)) | NegatedExpression(friend(f, p)),
        (p.friend(f) & (p.x > 1)) | NegatedExpression(f.friend(p))),
    "through the concept": lambda m, friend, vip, p, f: (friend(m.Person, f), m.Person.friend(f)),
    "optional": lambda m, friend, vip, p, f: (friend(p, f).optional(), friend(p, f).optional()),
    "a value, not a link": lambda m, friend, vip, p, f: (vip(p, True), vip(p, True)),
}


@pytest.mark.parametrize("case", sorted(CALLS))
def test_a_relationship_check_of_a_link_is_kept_as_its_member_call(m, case):
    p, f = m.Person.ref(), m.Person.ref()
    written, kept = CALLS[case](m, m.member("friend"), m.member("vip"), p, f)
    # The head reads an end every case's body binds.
    head = f.v(1) if case == "through the concept" else p.v(1)
    r = rule(m, [head], written)
    assert repr(r.query.filters) == repr([kept])
    assert type(r.query.filters[0]) is type(kept)


def test_a_link_stated_as_a_relationship_check_in_the_head_is_kept_as_its_member_call(m):
    p, f = m.Person.ref(), m.Person.ref()
    friend = m.member("friend")
    r = rule(m, [friend(p, f)], f.boss == p)
    (head,) = r.consequences
    assert repr(head) == repr(p.friend(f)) and head.prop_ref.prop_obj is friend
    assert r.head_properties == {friend}
