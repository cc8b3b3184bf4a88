"""Registration of Datalog rules: names, semiring nodes, rewrites of the rule copies."""

import types

import pytest

from morvik_duckdb.reasoners.rules import datalog_catalog_sync as dcs
from morvik_duckdb.dsl.concept_helpers import ConceptReference, EntityCreation, PropertyFact
from morvik_duckdb.dsl.expression import Expression, NegatedExpression, PropertyReference, PropertyReferenceCall
from morvik_duckdb.dsl.types import PrimitiveReference

from sync_fakes import FakeProperty


class Semiring:
    def __init__(self, name="tropical", p_stable=1, absorptive=False, zero="'Infinity'::DOUBLE"):
        self.name = name
        self.add_op = "MIN"
        self.mult_op = "+"
        self.p_stable = p_stable
        self.absorptive = absorptive
        self._zero = zero

    def get_sql_zero(self):
        return self._zero


@pytest.mark.parametrize(
    "semiring, text",
    [
        (Semiring(), "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE]"
                     "[5,p_stable,1][5,absorptive,0]]"),
        (Semiring(name="Viterbi", p_stable=None, absorptive=True, zero="0"),
         "[24,viterbi,MIN,[6,%2B,weight][5,zero_literal,0][5,p_stable,][5,absorptive,1]]"),
    ],
)
def test_semiring_node(semiring, text):
    assert dcs.semiring_node(semiring) == text


def _concept(name):
    return types.SimpleNamespace(_concept_name=name, properties={})


def _ref(name, alias):
    return ConceptReference(_concept(name), alias)


def _prop(ref, name, c2c=False):
    return PropertyReference(ref, name, FakeProperty(name, concept_to_concept=c2c))


def test_unification_binds_by_equality_and_rewrites_heads_with_copies():
    p, q = _ref("P", "p"), _ref("Q", "q")
    x = PrimitiveReference(None, "x")
    age = _prop(p, "age")
    body = types.SimpleNamespace(filters=[Expression(x, "=", age)])
    head = PropertyReferenceCall(_prop(q, "score"), x)
    result = dcs.unify_rule_primitives(body, [head])
    assert result[0] is head
    assert isinstance(head.target, PropertyReference) and head.target is not age
    assert head.target.name == "age" and head.target.concept_ref is p
    assert body.filters[0].right is age and body.filters[0].left is not age


@pytest.mark.parametrize(
    "build_filters, bound_to",
    [
        # the later of two bindings wins, also under & and |
        (lambda x, a, b: [Expression(Expression(x, "=", a), "&", Expression(x, "=", b))], "b"),
        (lambda x, a, b: [Expression(Expression(x, "=", a), "|", Expression(x, "=", b))], "b"),
        (lambda x, a, b: [NegatedExpression(Expression(x, "=", a))], "a"),
        (lambda x, a, b: [PropertyReferenceCall(a, x)], "a"),
    ],
)
def test_binding_search(build_filters, bound_to):
    p = _ref("P", "p")
    x = PrimitiveReference(None, "x")
    props = {"a": _prop(p, "a"), "b": _prop(p, "b")}
    body = types.SimpleNamespace(filters=build_filters(x, props["a"], props["b"]))
    head = PropertyReferenceCall(_prop(p, "out"), PrimitiveReference(None, "x"))
    dcs.unify_rule_primitives(body, [head])
    assert head.target.name == bound_to


def _primitives_in(node):
    if isinstance(node, PrimitiveReference):
        return {node.var_name}
    if isinstance(node, Expression):
        return _primitives_in(node.left) | _primitives_in(node.right)
    if isinstance(node, PropertyReferenceCall):
        return _primitives_in(node.target)
    return set()


@pytest.mark.parametrize("order", ["outer first", "inner first"])
def test_a_binding_through_another_variable_reaches_the_head_and_the_body(order):
    """x == y + 1 with y == p.a: the head writes p.a + 1 and no filter keeps y."""
    p = _ref("P", "p")
    x, y = PrimitiveReference(None, "x"), PrimitiveReference(None, "y")
    filters = [Expression(x, "=", Expression(y, "+", 1)), Expression(y, "=", _prop(p, "a"))]
    if order == "inner first":
        filters.reverse()
    body = types.SimpleNamespace(filters=filters)
    head = PropertyReferenceCall(_prop(p, "out"), PrimitiveReference(None, "x"))
    dcs.unify_rule_primitives(body, [head])
    value = head.target
    assert isinstance(value, Expression) and value.op == "+" and value.right == 1
    assert isinstance(value.left, PropertyReference) and value.left.name == "a" and value.left.concept_ref is p
    assert all(not _primitives_in(f) for f in body.filters)


def test_variables_bound_through_each_other_stay_in_the_head():
    p = _ref("P", "p")
    x, y = PrimitiveReference(None, "x"), PrimitiveReference(None, "y")
    body = types.SimpleNamespace(filters=[Expression(x, "=", Expression(y, "+", 1)),
                                          Expression(y, "=", Expression(x, "-", 1)), _prop(p, "a")])
    head = PropertyReferenceCall(_prop(p, "out"), PrimitiveReference(None, "x"))
    dcs.unify_rule_primitives(body, [head])
    assert _primitives_in(head) == {"x"}


@pytest.mark.parametrize("make", [
    lambda x, p: [PropertyReferenceCall(_prop(p, "friend", c2c=True), x)],
    lambda x, p: [Expression(x, "=", PrimitiveReference(None, "y"))],
])
def test_no_binding_returns_the_same_list(make):
    p = _ref("P", "p")
    x = PrimitiveReference(None, "x")
    filters = make(x, p)
    body = types.SimpleNamespace(filters=filters)
    heads = [PropertyReferenceCall(_prop(p, "out"), x)]
    assert dcs.unify_rule_primitives(body, heads) is heads and body.filters is filters


def test_hoisting_head_lookups_into_the_body():
    concept = _concept("P")
    ref = ConceptReference(concept, "p1")
    ref.lookup_fields = {"pid": 1, "code": "a"}
    head = PropertyReferenceCall(_prop(ref, "score"), 5)
    body = ["existing"]
    dcs.hoist_consequence_lookups(head, body)
    assert body[0] == "existing" and [(f.left.name, f.op, f.right) for f in body[1:]] == [
        ("pid", "=", 1), ("code", "=", "a")]
    assert ref.lookup_fields == {}


def test_cleaning_walks_targets_not_subjects_and_empties_caches():
    subject, target = _ref("P", "p"), _ref("Q", "q")
    for r in (subject, target):
        r.relationship_path = "path"
        r._traversed_targets = {"x": 1}
    dcs.clean_query_concept_references(PropertyReferenceCall(_prop(subject, "boss"), target))
    assert target.relationship_path is None and target._traversed_targets == {}
    assert subject.relationship_path == "path"


def _fake_serializers(monkeypatch):
    from morvik_duckdb.dsl import ast_clone
    from morvik_duckdb.compiler import ast_serializer, ast_serializer_query

    monkeypatch.setattr(ast_clone, "clone_expression", lambda e, memo=None: e)
    monkeypatch.setattr(ast_serializer, "serialize_node", lambda n: "[H:" + type(n).__name__ + "]")
    monkeypatch.setattr(ast_serializer_query, "serialize_query", lambda q: "[9,,,]")


def _rule(name=None, heads=(), head_props=()):
    rule = types.SimpleNamespace(
        query=types.SimpleNamespace(filters=[]), consequences=list(heads),
        head_properties=set(head_props),
    )
    if name is not None:
        rule.name = name
    return rule


def test_registration_names_and_text(monkeypatch):
    _fake_serializers(monkeypatch)
    unnamed = _rule(heads=[types.SimpleNamespace()])
    spaced = _rule(name="my rule")
    assert dcs._rule_ast(unnamed) == (
        "rule_" + str(id(unnamed)), "[22,rule_" + str(id(unnamed)) + ",,[H:SimpleNamespace][9,,,]]")
    assert dcs._rule_ast(spaced) == ("my rule", "[22,my%20rule,,[9,,,]]")
    assert unnamed.query._allow_cross_join is True


def test_property_facts_fold_into_their_entity_creation():
    model = types.SimpleNamespace()
    concept = types.SimpleNamespace(_concept_name="P", model=model)
    creation = EntityCreation(concept, {"name": "a"})
    outside = EntityCreation(concept, {})
    facts = [creation, PropertyFact(creation, "age", 30), PropertyFact(creation, "age", 31),
             PropertyFact(outside, "age", 5)]
    merged = dcs._fold_property_facts(facts)
    assert merged[0] is creation and creation._properties == {"name": "a", "age": 31}
    assert len(merged) == 2 and merged[1].entity_creation is outside


def test_head_traversal_reference_already_in_the_body_is_not_added_again(monkeypatch):
    from morvik_duckdb.dsl import node_utils as utils

    target = _ref("Q", "q")
    target.relationship_path = "p.boss"
    head = PropertyReferenceCall(_prop(_ref("P", "p"), "boss"), target)
    refs = dcs._head_traversal_refs([head], [target])
    assert refs == []
    assert dcs._head_traversal_refs([head], []) == [(target, "p.boss")]
