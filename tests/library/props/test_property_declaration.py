"""Property declaration: classification, naming, binding and the sync trigger."""

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.property import ForeignKey, Property
from morvik_duckdb.dsl.relationship import JoinTable
from morvik_duckdb.dsl.types import Float, Integer


@pytest.fixture
def person(model):
    return Concept(model, "Person", identify_by={"pid": Integer})


@pytest.mark.parametrize(
    "reading, kwargs, expected",
    [
        (
            "{Concept:Person} has {Primitive:Integer:age}",
            {},
            dict(name="age", c2c=False, target=None, ttype="Integer", column="age", placeholder="age"),
        ),
        (
            "{Concept:Person} is parent of {Concept:Person}",
            {},
            dict(name="is_parent_of", c2c=True, target="Person", ttype=None, column="is_parent_of_id", placeholder=None),
        ),
        (
            "{Concept:Person} has parent {Concept:Person:parent}",
            {},
            dict(name="parent", c2c=True, target="Person", ttype=None, column="parent_id", placeholder="parent"),
        ),
        (
            "{Concept:Person:child} has parent {Concept:Person:parent}",
            {},
            dict(name="child", c2c=True, target="Person", ttype=None, column="child_id", placeholder="child"),
        ),
        (
            "{Concept:Person:me} is self",
            {},
            dict(name="me", c2c=True, target="Person", ttype=None, column="me_id", placeholder="me"),
        ),
        (
            "{Concept:Person:who} scores {Primitive:Float}",
            {},
            dict(name="who", c2c=False, target="Person", ttype="Float", column="who", placeholder="who"),
        ),
        (
            "{Concept:Person:who} scores {Primitive:Float:pts}",
            {"short_name": "points"},
            dict(name="points", c2c=False, target="Person", ttype="Float", column="points", placeholder="points"),
        ),
        (
            "{Concept:Person} has {Primitive:Number.size(10,2):total}",
            {},
            dict(name="total", c2c=False, target=None, ttype="Number.size(10,2)", column="total", placeholder="total"),
        ),
        (
            "{Concept:Person} is parent of {Concept:Person}",
            {"column_name": "mother_ref"},
            dict(name="is_parent_of", c2c=True, target="Person", ttype=None, column="mother_ref", placeholder=None),
        ),
    ],
)
def test_classification_and_naming(model, person, reading, kwargs, expected):
    prop = Property(model, reading, **kwargs)
    assert prop.name == expected["name"]
    assert prop.is_concept_to_concept is expected["c2c"]
    assert prop.target_concept_name == expected["target"]
    ttype = prop.target_type
    assert (getattr(ttype, "name", ttype)) == expected["ttype"]
    assert prop.column_name == expected["column"]
    assert prop.placeholder_name == prop.name  # binding makes the bound name explicit
    assert person.properties[prop.name] is prop
    ref = person.__dict__[prop.name]
    assert isinstance(ref, PropertyReference) and ref.prop_obj is prop and ref.concept_ref is person


def test_concept_valued_column_reuses_a_real_column(model):
    model.con.execute("CREATE TABLE person (pid BIGINT PRIMARY KEY, is_parent_of BIGINT)")
    Concept(model, "Person", identify_by={"pid": Integer})
    prop = Property(model, "{Concept:Person} is parent of {Concept:Person}")
    assert prop.column_name == "is_parent_of"


def test_weighted_binary_needs_a_join_table(model, person):
    Concept(model, "Item", identify_by={"iid": Integer})
    reading = "{Concept:Person} to {Concept:Item} on {Primitive:Integer:t} has {Primitive:Float:qty}"
    prop = Property(
        model, reading, mapped_to=JoinTable("shipments", "person_key", "item_key")
    )
    assert (prop.name, prop.target, prop.target_type, prop.column_name) == ("qty", "Item", Float, "qty")
    assert prop.extra_primitive_roles == [("Integer", "t")]
    with pytest.raises(ValueError, match="needs an explicit mapped_to=JoinTable"):
        Property(model, reading.replace("qty", "other"))


def test_two_bare_primitives_give_an_unnamed_weighted_binary(model):
    prop = Property(model, "{Concept:A} links {Concept:B} by {Primitive:Float} {Primitive:Integer}", sync=False)
    assert prop.is_concept_to_concept and prop.target_type is Float
    assert prop.extra_primitive_roles == [] and prop.name == "links_by"
    assert prop.placeholder_name is None  # unbound: the name was only inferred


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (
            {"column_name": ["a", "b"]},
            TypeError,
            "Property column_name must be a string, got list: ['a', 'b'] -- a composite (multi-column) "
            "foreign key mapping isn't supported yet.",
        ),
        (
            {"mapped_to": "fk_col"},
            TypeError,
            "Property mapped_to must be a ForeignKey or JoinTable instance, got str: 'fk_col'",
        ),
    ],
)
def test_argument_type_refusals(model, person, kwargs, error, message):
    with pytest.raises(error) as info:
        Property(model, "{Concept:Person} has {Primitive:Integer:age}", **kwargs)
    assert str(info.value) == message
    assert "age" not in person.properties


def test_unrecognised_type_binds_nothing(model, person):
    with pytest.raises(ValueError, match="Unrecognized primitive type name"):
        Property(model, "{Concept:Person} has {Primitive:Integr:x}")
    assert "x" not in person.properties


def test_the_exported_any_type_declares_a_double_value(model, person):
    from morvik_duckdb import Any

    prop = Property(model, "{Concept:Person} has {Primitive:Any:x}")
    assert prop.target_type is Any and person.properties["x"] is prop


def test_reserved_member_name_is_refused(model, person):
    with pytest.raises(ValueError, match="'model' is reserved on 'Person'"):
        Property(model, "{Concept:Person} has {Primitive:Integer:model}")
    assert "model" not in person.properties and not isinstance(person.model, PropertyReference)


def test_unbound_until_assigned_then_rebound(model, person, columns):
    prop = Property(model, "{Concept:Nobody} has {Primitive:Integer:age}")
    assert prop.source_concept_name == "Nobody" and "age" not in person.properties
    person.years = prop
    assert (prop.name, prop.column_name, prop.source_concept_name) == ("years", "years", "Person")
    person.years2 = prop
    assert set(person.properties) >= {"years", "years2"}
    assert ("years", "BIGINT") in columns(model, "person") and ("years2", "BIGINT") in columns(model, "person")


def test_property_on_a_relationship_holder(model, person):
    from morvik_duckdb.dsl.relationship import Relationship

    Concept(model, "Org", identify_by={"oid": Integer})
    works = Relationship(model, "{Concept:Person} works at {Concept:Org}")
    since = Property(model, f"{works} since {Integer:since}", sync=False)
    assert works.properties["since"] is since
    assert isinstance(works.since, PropertyReference)
    # A member named like one of the relationship's own fields never replaces it.
    Property(model, f"{works} has {Integer:name}", sync=False)
    assert works.name == "works_at" and "name" in works.properties


class TestSyncTrigger:
    def test_repeat_with_nothing_changed_is_skipped(self, model, person, monkeypatch):
        from morvik_duckdb.dsl import property as property_module

        calls = []
        real = property_module.sync_property_schema

        def counting(prop, concept):
            calls.append(concept)
            return real(prop, concept)

        monkeypatch.setattr(property_module, "sync_property_schema", counting)
        prop = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
        model._schema_dirty = False
        prop._sync_schema(person)
        assert len(calls) == 1 and model._schema_dirty is True

    def test_signature_records_the_default_foreign_key(self, model, person):
        prop = Property(model, "{Concept:Person} is parent of {Concept:Person}")
        signature = prop._completed_sync_signature
        assert signature[6:8] == ("ForeignKey", "is_parent_of_id")
        assert signature == prop._sync_signature(person)

    def test_false_result_records_nothing(self, model, person, columns):
        prop = Property(model, "{Concept:Person} works at {Concept:Later}")
        assert prop.mapped_to is None and not hasattr(prop, "_completed_sync_signature")
        later = Concept(model, "Later", identify_by={"lid": Integer})
        assert isinstance(prop.mapped_to, ForeignKey)
        assert ("works_at_id", "BIGINT") in columns(model, "person")
        assert later.table_name == "later"

    def test_unsynced_concept_has_no_physical_side(self, model):
        schema_only = Concept(model, "Ghost", sync=False)
        model._schema_dirty = False
        prop = Property(model, "{Concept:Ghost} has {Primitive:Integer:age}")
        assert schema_only.properties["age"] is prop
        assert model._schema_dirty is False and not hasattr(prop, "_completed_sync_signature")
