"""Relationship declaration: shapes, names, binding, and the name's string forms."""

import re

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.relationship import JoinTable, Relationship, RelationshipName
from morvik_duckdb.dsl.types import Boolean, Float, Integer


@pytest.fixture
def person(model):
    return Concept(model, "Person", identify_by={"pid": Integer})


@pytest.mark.parametrize(
    "reading, short_name, expected",
    [
        ("{Concept:Person} is parent of {Concept:Person}", None,
         dict(name="is_parent_of", c2c=True, prim=False, target="Person", ttype=None, vtype=None)),
        ("{Concept:Person} is parent of {Concept:Person:child}", None, dict(name="child")),
        ("{Concept:Person} is parent of {Concept:Person:child}", "kid", dict(name="kid")),
        ("{Concept:Person} is parent of {Concept:Person:child}", "", dict(name="is_parent_of")),
        ("{Concept:Person} is active", None,
         dict(name="is_active", c2c=False, prim=False, target=None, ttype=Boolean, column="is_active")),
        ("{Concept:Person:who} is active", None, dict(name="is_active")),
        ("{Concept:Person} scores {Primitive:Float:points}", "ignored",
         dict(name="points", c2c=False, prim=True, ttype=Float, column="points")),
        ("{Concept:Person} rates {Concept:Person} {Primitive:Float}", None,
         dict(name="rates", c2c=True, vtype="Float", vcol="value", roles=[], ttype=None)),
        ("{Concept:Person} rates {Concept:Person} {Primitive:Integer:year} {Primitive:Float:score}", None,
         dict(vtype="Float", vcol="score", roles=[("Integer", "year")])),
        ("{Concept:Person} gives {Concept:Person} to {Concept:Person} {Primitive:Float:x}", None,
         dict(name="gives_to", c2c=True, vtype=None, roles=[], target="Person")),
    ],
)
def test_shapes_and_names(model, person, reading, short_name, expected):
    rel = Relationship(model, reading, short_name=short_name)
    actual = dict(
        name=rel.name, c2c=rel.is_concept_to_concept, prim=rel.is_primitive_valued,
        target=rel.target_concept_name, ttype=rel.target_type, vtype=rel.value_type,
        vcol=rel.value_column_name, roles=rel.extra_primitive_roles,
        column=getattr(rel, "column_name", None),
    )
    for key, value in expected.items():
        assert actual[key] == value, key
    assert isinstance(rel.name, RelationshipName)
    assert person.properties[rel.name] is rel
    assert isinstance(person.__dict__[rel.name], PropertyReference)


def test_anonymous_name_and_unattached_relationships(model):
    rel = Relationship(model, "{Concept:Nowhere}{Concept:Nowhere}")
    assert rel.name == "rel_anon_" + str(id(rel))
    assert rel.mapped_to is None and not hasattr(rel, "_concept_bridges")


def test_unrecognised_value_type_attaches_nothing(model, person):
    with pytest.raises(ValueError, match="^Unrecognized primitive type name 'Flaot'"):
        Relationship(model, "{Concept:Person} scores {Primitive:Flaot:points}")
    assert "points" not in person.properties


def test_union_typed_target(model, person):
    union = Concept(model, "U", sync=False)
    union._is_concept_union = True
    union._union_members = {"Person": ("person", "pid")}
    rel = Relationship(model, "{Concept:Person} likes {Concept:U}", fk_on_source=False, mapped_to=JoinTable("l", "s", "t"))
    assert rel._is_union_typed and rel.fk_on_source and rel._union_members is union._union_members


class TestBindName:
    def test_value_relationship_moves_to_the_new_name(self, model, person):
        rel = Relationship(model, "{Concept:Person} has tag {Primitive:String:tag}")
        person.label = rel
        assert "tag" not in person.properties and "tag" not in person.__dict__
        assert person.properties["label"] is rel and rel.column_name == "label"

    def test_concept_to_concept_keeps_both_names(self, model, person):
        rel = Relationship(model, "{Concept:Person} knows {Concept:Person}")
        person.friend = rel
        assert person.properties["knows"] is rel and person.properties["friend"] is rel
        assert rel.name == "friend" and rel.source_concept_name == "Person"

    def test_reserved_name_changes_nothing(self, model, person):
        rel = Relationship(model, "{Concept:Person} knows {Concept:Person}")
        with pytest.raises(ValueError, match="is reserved"):
            rel.bind_name(person, "properties")
        assert rel.name == "knows" and rel.source_concept_name == "Person"


class TestNameForms:
    def test_name_is_a_plain_string(self, model, person):
        rel = Relationship(model, "{Concept:Person} is parent of {Concept:Person}")
        assert rel.name == "is_parent_of" and {"is_parent_of": 1}[rel.name] == 1
        assert rel.name.upper() == "IS_PARENT_OF" and str(rel) == "is_parent_of"
        assert f"{rel}" == "{Concept:is_parent_of}" and f"{rel:friend}" == "{Concept:is_parent_of:friend}"

    def test_mistaken_attribute_explains_itself(self, model, person):
        rel = Relationship(model, "{Concept:Person} is parent of {Concept:Person}")
        with pytest.raises(AttributeError) as info:
            rel.name.alias
        assert str(info.value) == (
            "'is_parent_of.name' is the relationship's OWN name (the string 'is_parent_of'), so it has "
            "no '.alias' -- it is not Person's 'name' property, which is the usual intent. A "
            "Relationship has no projectable properties of its own; bind the concept to a reference "
            "and project from that instead:\n    customer = Person.ref()\n    "
            "....where(is_parent_of(customer)).select(customer.name.alias('customer'))"
        )
        assert not hasattr(rel.name, "alias")
        with pytest.raises(AttributeError) as info:
            rel.name._private
        assert str(info.value) == "_private"
        with pytest.raises(AttributeError, match=re.escape("'RelationshipName' object has no attribute 'alias'")):
            RelationshipName("x").alias

    def test_assigning_names(self, model, person):
        first = Relationship(model, "{Concept:Person} knows {Concept:Person}")
        Concept(model, "Org", identify_by={"oid": Integer})
        other = Relationship(model, "{Concept:Org} hires {Concept:Person}")
        first.name = other.name
        assert first.name is other.name
        with pytest.raises(AttributeError, match="it is not Org's 'name' property"):
            first.name.alias
        first.name = "renamed"
        assert str(first) == "renamed" and person.properties["knows"] is first

    def test_table_name(self, model, person):
        rel = Relationship(model, "{Concept:Person} knows {Concept:Later}")
        assert rel.table_name is None
        Concept(model, "Later", identify_by={"lid": Integer})
        assert rel.table_name == "rel_person_knows_later"


@pytest.mark.parametrize("declare", ["Relationship", "Property"])
@pytest.mark.parametrize(
    "inverse, shown",
    [
        (lambda person: person.knows, "'knows'"),  # a member read from the concept
        (lambda person: person.properties["knows"], "'knows'"),  # the relationship object
        (lambda person: 7, "'<member name>'"),
    ],
)
def test_an_inverse_given_as_an_object_is_refused_at_the_declaration(model, person, declare, inverse, shown):
    person.knows = Relationship(model, "{Concept:Person} knows {Concept:Person:knows}")
    reading = "{Concept:Person} is known by {Concept:Person:known_by}"
    if declare == "Property":
        reading = "{Concept:Person} has {Concept:Person:known_by}"
    with pytest.raises(TypeError) as raised:
        getattr(model, declare)(reading, inverse=inverse(person))
    assert str(raised.value).startswith(declare + "(inverse=...) takes the name of the opposite member")
    assert str(raised.value).endswith("write inverse=" + shown + ".")
    assert "known_by" not in person.properties
