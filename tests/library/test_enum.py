"""Model-bound enumerations, over small stand-ins for concepts and properties."""

import sys
import types

import duckdb
import pytest

from morvik_duckdb.model.model_helpers import Enum, EnumMeta


class FakeType:
    def __init__(self, name):
        self.name = name

    def __format__(self, spec):
        return "{Primitive:" + self.name + (":" + spec if spec else "") + "}"


class FakeRef:
    def __init__(self, concept, fields):
        self.concept, self.lookup_fields = concept, fields


class FakeConcept:
    def __init__(self, name, identify_by):
        self._concept_name = name
        self.table_name = name.lower()
        self.identify_by = identify_by
        self.color_hint = "from the concept"

    def lookup(self, **fields):
        return FakeRef(self, fields)

    def __format__(self, spec):
        return "{Concept:" + self._concept_name + (":" + spec if spec else "") + "}"


class FakeModel:
    def __init__(self):
        self.con = duckdb.connect()
        self.concepts = {}
        self.declared = []

    def Concept(self, name, identify_by=None):
        if name not in self.concepts:
            self.concepts[name] = FakeConcept(name, identify_by)
        return self.concepts[name]

    def Property(self, fstring):
        self.declared.append(fstring)
        return ("property", fstring)

    def rows(self, table):
        return self.con.execute(f'SELECT id, name FROM "{table}" ORDER BY id').fetchall()


@pytest.fixture
def model(monkeypatch):
    types_module = types.ModuleType("morvik_duckdb.dsl.types")
    types_module.Integer = FakeType("Integer")
    types_module.String = FakeType("String")
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.types", types_module)
    m = FakeModel()
    m.Enum = type("BoundEnum", (Enum,), {"_model": m})
    return m


def test_declaration_creates_concept_rows_and_member_references(model):
    class Color(model.Enum):
        RED = 1
        GREEN = 2
        _hidden = 3
        ratio = 0.5

        def method(self):
            return "m"

    concept = model.concepts["Color"]
    assert concept.identify_by == {"id": sys.modules["morvik_duckdb.dsl.types"].Integer}
    assert model.declared == ["{Concept:Color} has {Primitive:String:name}"]
    assert concept.name == ("property", model.declared[0])
    assert model.rows("color") == [(1, "RED"), (2, "GREEN")]
    assert Color.RED.lookup_fields == {"id": 1} and Color.RED is Color.RED
    assert [r.lookup_fields for r in Color] == [{"id": 1}, {"id": 2}]
    assert Color._members == {"RED": 1, "GREEN": 2}
    assert Color._hidden == 3 and Color.ratio == 0.5
    assert str(Color) == repr(Color) == "Color"
    assert f"{Color:fav}" == "{Concept:Color:fav}" and format(Color, "") == "{Concept:Color}"
    assert Color.color_hint == "from the concept"


def test_duplicate_values_share_one_row(model):
    class Level(model.Enum):
        LOW = 1
        ALSO_LOW = 1
        FLAG = True

    assert model.rows("level") == [(1, "LOW")]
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
    assert model.rows("child") == [(1, "A"), (2, "B"), (3, "C")]
    assert model.concepts["Child"] is not model.concepts["Base"]


def test_redeclaration_keeps_existing_rows(model):
    class Tone(model.Enum):
        RED = 1

    class Tone(model.Enum):  # noqa: F811
        CRIMSON = 1
        BLUE = 2

    assert model.rows("tone") == [(1, "RED"), (2, "BLUE")]


def test_bound_and_user_named_bases(model):
    assert list(model.Enum) == []
    with pytest.raises(AttributeError, match="^Enum BoundEnum has no attribute missing$"):
        model.Enum.missing

    class BoundEnum(model.Enum):
        X = 1

    assert "BoundEnum" not in model.concepts

    class Enum(model.Enum):  # noqa: F811
        Y = 1

    assert "Enum" in model.concepts and model.rows("enum") == []


def test_unbound_enum_subclass_fails_before_declaring(model):
    with pytest.raises(AttributeError):
        class Loose(Enum):
            A = 1
    assert model.concepts == {}


def test_failing_member_insert_propagates_and_keeps_earlier_rows(model):
    with pytest.raises(duckdb.ConversionException):
        class Mixed(model.Enum):
            ONE = 1
            TWO = "two"

    assert model.rows("mixed") == [(1, "ONE")]


def test_metaclass_merge_helper():
    class A:
        _members = {"x": 1, "y": 2}

    class B:
        _members = {"y": 5, "z": 3}

    current = {"y": 0, "w": 4}
    merged = EnumMeta.get_members_dict((A, object, B), current)
    assert merged is current and list(merged.items()) == [("y", 5), ("w", 4), ("x", 1), ("z", 3)]
