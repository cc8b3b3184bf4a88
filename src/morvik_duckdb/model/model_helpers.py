"""Enumerations, and how a value is told to be a data input.

A class statement deriving from a model's `Enum` declares a concept named after
the class (identity `id` Integer, property `name` String), one table row per
member, and one lookup reference per member as a class attribute.
"""

import pandas as pd

from ..dsl.concept_helpers import ConceptReference, EntityCreation
from ..dsl.expression import Expression, PropertyReferenceCall, RelationshipCall
from ..query.wrapper import DataColumnReference

__all__ = ["Enum", "EnumMeta", "has_dataframe_wrapper"]

_BASE_NAMES = ("Enum", "BoundEnum")


class EnumMeta(type):
    """Collects the members of an enumeration class statement."""

    def __new__(mcs, name, bases, attrs):
        if name in _BASE_NAMES:
            return super().__new__(mcs, name, bases, attrs)
        members = {}
        for key, value in dict(attrs).items():
            if not key.startswith("_") and isinstance(value, (int, str)):
                members[key] = value
        members = EnumMeta.get_members_dict(bases, members)
        attrs["_members"] = members
        return super().__new__(mcs, name, bases, attrs)

    @staticmethod
    def get_members_dict(bases, current_members):
        """Merge the bases' members into `current_members` (a base's value wins)."""
        for base in bases:
            if hasattr(base, "_members"):
                current_members.update(base._members)
        return current_members

    def __getattr__(cls, name):
        members = cls._members
        if name in members:
            return cls._concept.lookup(id=members[name])
        concept = cls._concept
        if concept is not None:
            return getattr(concept, name)
        raise AttributeError("Enum " + cls.__name__ + " has no attribute " + name)

    def __iter__(cls):
        return (getattr(cls, name) for name in list(cls._members))

    def __str__(cls):
        return cls._concept._concept_name

    def __repr__(cls):
        return cls._concept._concept_name

    def __format__(cls, format_spec):
        return cls._concept.__format__(format_spec)


class Enum(metaclass=EnumMeta):
    """Base of model-bound enumerations; derive from a model's `Enum`."""

    _model = None
    _concept = None
    _members = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__name__ == "BoundEnum":
            return
        from morvik_duckdb.dsl.types import Integer, String
        from morvik_duckdb.sql.quoting import quote_identifier

        model = cls._model
        concept = model.Concept(cls.__name__, identify_by={"id": Integer})
        fstring = format(concept, "") + " has " + format(String, "name")
        concept.name = model.Property(fstring)
        cls._concept = concept
        q_table = quote_identifier(concept.table_name)
        model.con.execute(
            "CREATE TABLE IF NOT EXISTS " + q_table + " (id INTEGER PRIMARY KEY, name VARCHAR)"
        )
        for member_name, value in cls._members.items():
            model.con.execute(
                "INSERT OR IGNORE INTO " + q_table + " (id, name) VALUES (?, ?)",
                [value, member_name],
            )
            setattr(cls, member_name, concept.lookup(id=value))

    @classmethod
    def lookup(cls, val):
        """A member name looks up by `id`; any other value by `name`."""
        if isinstance(val, str) and val in cls._members:
            return cls._concept.lookup(id=cls._members[val])
        return cls._concept.lookup(name=val)


# ---------------------------------------------------------------------------
# Rule builders


def has_dataframe_wrapper(expr):
    """Whether the expression (or value) reads in-memory data: a DataFrame, a Series or a data-input column."""
    stack = [expr]
    seen = set()
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        if _is_data(node):
            return True
        if isinstance(node, (list, tuple)):
            stack.extend(reversed(node))
        elif isinstance(node, dict):
            stack.extend(reversed(list(node.values())))
        elif type(node) is ConceptReference:
            # Lookup values are looked at, not searched: a reference stands for a fixed entity.
            fields = getattr(node, "lookup_fields", None)
            if fields and any(_is_data(value) for value in fields.values()):
                return True
        else:
            below = _DATA_OPERANDS.get(type(node))
            if below is not None:
                stack.extend(reversed(below(node)))
    return False


def _is_data(value):
    """A pandas object, or a column of a data input."""
    if isinstance(value, DataColumnReference):
        return value.wrapper is not None
    return isinstance(value, (pd.Series, pd.DataFrame))


# Exact node class -> the values `has_dataframe_wrapper` searches below a node, in order.
_DATA_OPERANDS = {
    EntityCreation: lambda node: list(node._properties.values()),
    PropertyReferenceCall: lambda node: [node.target, node.prop_ref.concept_ref],
    RelationshipCall: lambda node: list(node.args),
    Expression: lambda node: [node.left, node.right],
}
