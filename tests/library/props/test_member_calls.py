"""Calls, operators and path patterns of properties and relationships, and
the weighted-binary call checks."""

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import Expression, PropertyReference, PropertyReferenceCall, RelationshipCall
from morvik_duckdb.dsl.property import (
    Property,
    raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value,
)
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.dsl.types import Float, Integer

SPELLING = "direct call form Prop(source, target, value)"


@pytest.fixture
def concepts(model):
    return Concept(model, "A", identify_by={"aid": Integer}), Concept(model, "B", identify_by={"bid": Integer})


def weighted(model, roles=()):
    middle = "".join(" on {Primitive:Integer:" + r + "}" for r in roles)
    return Property(model, "{Concept:A} to {Concept:B}" + middle + " has {Primitive:Float:qty}", sync=False)


class Member:
    """A bare member for the checks: the fields they read, nothing else."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class TestWeightedBinaryChecks:
    def test_too_many_arguments(self, model, concepts):
        plain = weighted(model)
        raise_if_extra_index_roles_called(plain, 3, 3, SPELLING)
        with pytest.raises(TypeError) as info:
            raise_if_extra_index_roles_called(plain, 4, 3, SPELLING)
        assert str(info.value) == (
            "Property 'qty' is a weighted-binary property (2 concepts + 1 value), so the " + SPELLING
            + " takes 3 arguments; 4 were given. To index the value by something in addition to its "
            "two concepts -- a quantity that also varies by day -- declare the extra role in the "
            'reading itself, e.g. f"{A} to {B} on day {Integer:t} has {Float:qty}".'
        )
        indexed = weighted(model, ("day", "shift"))
        raise_if_extra_index_roles_called(indexed, 5, 3, SPELLING)
        with pytest.raises(TypeError) as info:
            raise_if_extra_index_roles_called(indexed, 6, 3, SPELLING)
        assert str(info.value) == (
            "Property 'qty' is a weighted-binary relation indexed by day, shift, so the " + SPELLING
            + " takes 5 arguments (its concepts, one value per index role, then the value); 6 were given."
        )

    def test_primitive_in_target_position(self, model, concepts):
        a, b = concepts
        with pytest.raises(TypeError, match=r"^Property 'qty' is a weighted-binary property .* TARGET CONCEPT"):
            raise_if_index_role_in_target_position(weighted(model), (a, Integer.ref("d"), 3))
        raise_if_index_role_in_target_position(weighted(model), (a, b, 3))
        raise_if_index_role_in_target_position(weighted(model, ("day",)), (a, Integer.ref("d"), 3))

    def test_value_left_out(self, model, concepts):
        a, b = concepts
        with pytest.raises(TypeError) as info:
            raise_if_weighted_binary_call_omits_value(weighted(model), (a, b.ref()), "direct call form Rel(source, target, value)")
        assert str(info.value).startswith(
            "'qty' is a weighted-binary relationship (2 concepts + 1 value), so the direct call form "
            "Rel(source, target, value) takes 3 arguments; 2 were given, both concepts, leaving no value argument."
        )
        with pytest.raises(TypeError) as info:
            raise_if_weighted_binary_call_omits_value(weighted(model, ("day",)), (a, b), SPELLING)
        assert str(info.value) == (
            "'qty' is a weighted-binary relation indexed by day, so the " + SPELLING + " takes 4 "
            "arguments (source, target, 1 index value(s), value); 2 were given, both concepts, leaving "
            "no index or value argument."
        )
        raise_if_weighted_binary_call_omits_value(weighted(model), (a, 5), SPELLING)

    @pytest.mark.parametrize(
        "member",
        [
            Member(is_concept_to_concept=False, target_type=Float, extra_primitive_roles=[("Integer", "d")]),
            Member(is_concept_to_concept=True),
        ],
        ids=["not-concept-to-concept", "no-value-type"],
    )
    def test_members_that_are_not_weighted_pass_every_check(self, concepts, member):
        a, b = concepts
        raise_if_extra_index_roles_called(member, 9, 3, SPELLING)
        raise_if_index_role_in_target_position(member, (a, Integer.ref("x"), 1))
        raise_if_weighted_binary_call_omits_value(member, (a, b), SPELLING)

    def test_member_without_name_is_shown_as_question_mark(self, concepts):
        a, b = concepts
        member = Member(is_concept_to_concept=True, value_type="Float")
        with pytest.raises(TypeError, match=r"^'\?' is a weighted-binary"):
            raise_if_weighted_binary_call_omits_value(member, (a, b), SPELLING)


class TestPropertyCalls:
    def test_arities_of_a_weighted_binary(self, model, concepts):
        a, b = concepts
        prop = weighted(model)
        call = prop(a, b, 5)
        assert isinstance(call.prop_ref, PropertyReference)
        assert (call.prop_ref.concept_ref, call.prop_ref.name, call.prop_ref.prop_obj) == (a, "qty", prop)
        assert call.target == (b, 5)
        assert prop().prop_ref is prop and prop().target == ()
        assert prop(a, 5).target == (a, 5)
        with pytest.raises(TypeError):
            prop(a, b)

    def test_index_values_follow_the_value(self, model, concepts):
        a, b = concepts
        prop = weighted(model, ("day",))
        assert prop(a, b, "d", "v").target == (b, "v", "d")
        short = prop(a, b, "v")
        assert short.prop_ref is prop and short.target == (a, b, "v")
        with pytest.raises(TypeError):
            prop(a, b, "d", "v", "w")

    def test_single_concept_property_takes_any_arguments(self, model, concepts):
        prop = Property(model, "{Concept:A} has {Primitive:Integer:age}", sync=False)
        for args in [(), (1,), (1, 2, 3, 4, 5)]:
            call = prop(*args)
            assert isinstance(call, PropertyReferenceCall) and call.prop_ref is prop and call.target == args

    def test_operators(self, model, concepts):
        prop = Property(model, "{Concept:A} has {Primitive:Integer:age}", sync=False)
        assert prop == prop and not (prop != prop)
        assert hash(prop) == id(prop)
        eq = prop == 5
        assert isinstance(eq, Expression) and (eq.op, eq.right) == ("=", 5)
        assert isinstance(eq.left, PropertyReference) and eq.left.concept_ref is None and eq.left.prop_obj is prop
        first, second = prop < 3, prop < 3
        assert first.left is not second.left
        for build, op, left_is_ref in [
            (lambda p: p <= 1, "<=", True), (lambda p: p > 1, ">", True), (lambda p: p >= 1, ">=", True),
            (lambda p: p + 1, "+", True), (lambda p: p - 1, "-", True), (lambda p: p * 1, "*", True),
            (lambda p: p / 1, "/", True), (lambda p: 1 + p, "+", False), (lambda p: 1 - p, "-", False),
            (lambda p: 1 * p, "*", False), (lambda p: p != 1, "!=", True),
            (lambda p: p.isin([1]), "in", True), (lambda p: p.not_in([1]), "not in", True),
        ]:
            node = build(prop)
            assert node.op == op
            ref = node.left if left_is_ref else node.right
            assert isinstance(ref, PropertyReference) and ref.prop_obj is prop
        with pytest.raises(TypeError):
            1 / prop
        with pytest.raises(ValueError, match="not_in\\(\\) received a list containing None"):
            prop.not_in([1, None])


@pytest.fixture
def salary(model):
    Concept(model, "P", identify_by={"pid": Integer})
    return Relationship(model, "{Concept:P} earns {Primitive:Integer:year} {Primitive:Float:salary}")


class TestRelationshipCalls:
    def test_indexed_value_relationship_counts_arguments(self, model, salary):
        call = salary("p", 2024, 10.5)
        assert isinstance(call, RelationshipCall) and call.rel is salary and list(call.args) == ["p", 2024, 10.5]
        with pytest.raises(TypeError) as info:
            salary("p", 10.5)
        assert str(info.value) == (
            "'salary' is indexed by year, so it takes 3 arguments (source, 1 index value(s), value); 2 were given."
        )

    def test_concept_to_concept_with_index_roles_takes_its_ends_indexes_and_value(self, model, concepts):
        rel = Relationship(
            model, "{Concept:A} to {Concept:B} on {Primitive:Integer:day} has {Primitive:Float:qty}",
            mapped_to=__import__("morvik_duckdb.dsl.relationship", fromlist=["JoinTable"]).JoinTable("w", "s", "t"),
        )
        assert isinstance(rel(*range(4)), RelationshipCall)
        for count in (1, 3, 5):
            with pytest.raises(TypeError, match=r"takes 4 arguments \(source, target, 1 index value\(s\), value\); "):
                rel(*range(count))

    def test_operators(self, model, salary):
        eq = salary == 5
        assert (eq.left, eq.op, eq.right) == (salary, "==", 5)
        assert (salary == salary) is True and (salary != salary) is False
        other = Relationship(model, "{Concept:P} is tall")
        assert isinstance(salary == other, Expression)
        sub = 3 - salary
        assert (sub.left, sub.op, sub.right) == (3, "-", salary)
        assert hash(salary) == id(salary)

    def test_path_patterns(self, model, concepts, path_patterns):
        rel = Relationship(model, "{Concept:A} knows {Concept:A}")
        assert rel.repeat(2).max_hops == 2 and rel.repeat(2, None).max_hops == 2
        assert rel.repeat(0, 3).max_hops == 3
        for args in [(0,), (0, 0)]:
            with pytest.raises(ValueError, match=r"^\.repeat\(0\) means 'exactly 0 hops'"):
                rel.repeat(*args)
        assert rel.label().label == "knows" and rel.label("k").label == "k"
        assert (rel.star().min_hops, rel.star().max_hops) == (0, None)
        assert (rel.plus().min_hops, rel.opt().max_hops) == (1, 1)

    def test_union_typed_relationship_refuses_path_patterns(self, model, concepts, path_patterns):
        rel = Relationship(model, "{Concept:A} knows {Concept:B}", mapped_to=None)
        rel._is_union_typed = True
        for build, method in [
            (lambda r: r.star(), "star"), (lambda r: r.repeat(0), "repeat"), (lambda r: r >> 1, "label"),
            (lambda r: 1 >> r, "label"),
        ]:
            with pytest.raises(NotImplementedError) as info:
                build(rel)
            assert str(info.value) == (
                "'knows'." + method + "() -- RPQ traversal through a concept_union(...)-typed "
                "relationship is not supported yet"
            )
