"""Model-bound enumerations on a real model: a concept per enumeration, a row per member."""

import duckdb
import pytest

from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.types import Integer
from morvik_duckdb.model.model_helpers import Enum, EnumMeta


@pytest.fixture
def model():
    from morvik_duckdb.model.model import Model

    m = Model("enum")
    yield m
    m.close()


def rows(model, table):
    return model.con.execute(f'SELECT id, name FROM "{table}" ORDER BY id').fetchall()


def test_declaration_creates_concept_rows_and_member_references(model):
    class Color(model.Enum):
        RED = 1
        GREEN = 2
        _hidden = 3
        ratio = 0.5

        def method(self):
            return "m"

    concept = model._concepts["Color"]
    assert dict(concept.identify_by) == {"id": Integer}
    assert concept.properties["name"].fstring == "{Concept:Color} has {Primitive:String:name}"
    assert isinstance(concept.name, PropertyReference) and concept.name.prop_obj is concept.properties["name"]
    assert rows(model, "color") == [(1, "RED"), (2, "GREEN")]
    assert Color.RED.lookup_fields == {"id": 1} and Color.RED is Color.RED
    assert [r.lookup_fields for r in Color] == [{"id": 1}, {"id": 2}]
    assert Color._members == {"RED": 1, "GREEN": 2}
    assert Color._hidden == 3 and Color.ratio == 0.5
    assert str(Color) == repr(Color) == "Color"
    assert f"{Color:fav}" == "{Concept:Color:fav}" and format(Color, "") == "{Concept:Color}"
    concept.color_hint = "from the concept"
    assert Color.color_hint == "from the concept"  # other names are read on the concept


def test_duplicate_values_share_one_row(model):
    class Level(model.Enum):
        LOW = 1
        ALSO_LOW = 1
        FLAG = True

    assert rows(model, "level") == [(1, "LOW")]
    assert Level.ALSO_LOW.lookup_fields == {"id": 1}
    assert Level._members["FLAG"] is True


def test_lookup(model):
    class Size(model.Enum):
        S = 1
        M = 2

    assert Size.lookup("M").lookup_fields == {"id": 2}
    assert Size.lookup("XL").lookup_fields == {"name": "XL"}
    assert Size.lookup(2).lookup_fields == {"name": 2}


def test_subclass_inherits_base_values_and_order(model):
    class Base(model.Enum):
        A = 1
        B = 2

    class Child(Base):
        C = 3
        A = 9

    assert list(Child._members.items()) == [("C", 3), ("A", 1), ("B", 2)]
    assert rows(model, "child") == [(1, "A"), (2, "B"), (3, "C")]
    assert model._concepts["Child"] is not model._concepts["Base"]


def test_redeclaration_keeps_existing_rows(model):
    class Tone(model.Enum):
        RED = 1

    class Tone(model.Enum):  # noqa: F811
        CRIMSON = 1
        BLUE = 2

    assert rows(model, "tone") == [(1, "RED"), (2, "BLUE")]


def test_bound_and_user_named_bases(model):
    assert list(model.Enum) == []
    with pytest.raises(AttributeError, match="^Enum BoundEnum has no attribute missing$"):
        model.Enum.missing

    class BoundEnum(model.Enum):
        X = 1

    assert "BoundEnum" not in model._concepts

    class Enum(model.Enum):  # noqa: F811
        Y = 1

    assert "Enum" in model._concepts and rows(model, "enum") == []


def test_unbound_enum_subclass_fails_before_declaring(model):
    with pytest.raises(AttributeError):
        class Loose(Enum):
            A = 1
    assert model.concepts == []


def test_failing_member_insert_propagates_and_keeps_earlier_rows(model):
    with pytest.raises(duckdb.ConversionException):
        class Mixed(model.Enum):
            ONE = 1
            TWO = "two"

    assert rows(model, "mixed") == [(1, "ONE")]


def test_metaclass_merge_helper():
    class A:
        _members = {"x": 1, "y": 2}

    class B:
        _members = {"y": 5, "z": 3}

    current = {"y": 0, "w": 4}
    merged = EnumMeta.get_members_dict((A, object, B), current)
    assert merged is current and list(merged.items()) == [("y", 5), ("w", 4), ("x", 1), ("z", 3)]


def test_enumeration_used_by_a_model_end_to_end(model):
    from morvik_duckdb.dsl.types import String

    class Color(model.Enum):
        RED = 1
        GREEN = 2

    assert isinstance(Color.name, PropertyReference) and Color.name.prop_obj is Color._concept.properties["name"]
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Property(f"{person} has {String:pname}")
    model.Property(f"{person} likes {Color:fav}")
    model.con.execute("INSERT INTO person (id, pname, fav_id) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 1)")
    p, c = person.ref(), Color.ref()
    assert sorted(model.where(p.fav == Color.RED).select(p.pname).to_df()["pname"]) == ["a", "c"]
    assert list(model.where(p.fav == c, c.name == "GREEN").select(p.pname).to_df()["pname"]) == ["b"]
    named = model.select(p.pname, p.fav.name.alias("color")).to_df()
    assert sorted(named.itertuples(index=False, name=None)) == model.con.execute(
        "SELECT p.pname, c.name FROM person p JOIN color c ON c.id = p.fav_id ORDER BY p.pname"
    ).fetchall()


def test_text_of_an_enumeration_without_concept_fails(model):
    for text in (str, repr):
        with pytest.raises(AttributeError):
            text(model.Enum)
