"""Small objects the rule and requirement entry points hand back for chaining, and enumerations.

A class statement deriving from a model's `Enum` declares a concept named after
the class (identity `id` Integer, property `name` String), one table row per
member, and one lookup reference per member as a class attribute.

A `RuleBuilder` is what a body-less `define` returns: it waits on the model's
pending list until `where` gives it a body or the next settle applies it.
"""

import pandas as pd

__all__ = ["Enum", "EnumMeta", "RequirementWrapper", "RuleBuilder", "has_dataframe_wrapper"]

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
    from morvik_duckdb.compiler.utils import read_field

    stack = [expr]
    seen = set()
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        if _is_data(node, read_field):
            return True
        if isinstance(node, (list, tuple)):
            stack.extend(reversed(node))
        elif isinstance(node, dict):
            stack.extend(reversed(list(node.values())))
        elif type(node).__name__ in ("ConceptReference", "Variable"):
            # Lookup values are looked at, not searched: a reference stands for a fixed entity.
            fields = read_field(node, "lookup_fields")
            if fields and any(_is_data(value, read_field) for value in fields.values()):
                return True
        else:
            below = _DATA_OPERANDS.get(type(node).__name__)
            if below is not None:
                stack.extend(reversed(below(node)))
    return False


def _is_data(value, read_field):
    """A pandas object, or a column of a data input (anything carrying a `wrapper`).

    The field is read without member lookups: asking a reference for a name it
    does not hold could resolve a traversal and change the tree.
    """
    return isinstance(value, (pd.Series, pd.DataFrame)) or read_field(value, "wrapper") is not None


# Class name -> the values `has_dataframe_wrapper` searches below a node, in order.
# By name: the classes live in modules that import this one.
_DATA_OPERANDS = {
    "EntityCreation": lambda node: list(node._properties.values()),
    "PropertyReferenceCall": lambda node: [node.target, node.prop_ref.concept_ref],
    "RelationshipCall": lambda node: list(node.args),
    "Expression": lambda node: [node.left, node.right],
}


class RuleBuilder:
    """A body-less `define` waiting on its model: `where` gives it a body, or a settle applies it."""

    def __init__(self, model, consequences, written=False):
        self.model = model
        self.consequences = consequences
        # Facts of looked-up entities are written when `define` is called; such a builder waits for nothing.
        self.written = written
        if written:
            return
        if not hasattr(model, "_pending_rules"):
            model._pending_rules = []
        model._pending_rules.append(self)

    def where(self, *filters):
        """Define the consequences with these filters as the body; returns the model."""
        from morvik_duckdb.query.query import Query

        if self.written:
            if filters:
                raise ValueError(
                    "model.define(...) named only entities found by lookup and plain values, so its facts "
                    "were written when define was called -- a where(...) after it can't condition them. "
                    "State the condition first: model.where(...).define(...)."
                )
            return self.model

        pending = getattr(self.model, "_pending_rules", None)
        if pending is not None:
            for i, queued in enumerate(pending):
                if queued is self:
                    del pending[i]
                    break
        Query(self.model, list(filters)).define(*self.consequences)
        return self.model


# ---------------------------------------------------------------------------
# Requirement wrappers


class RequirementWrapper:
    """One registered requirement: narrow it with `where`, or register another with `require`."""

    def __init__(self, model, req_tuple):
        self.model = model
        self.req_tuple = req_tuple

    def require(self, arg1, arg2=None, name=None):
        """Register a further, independent requirement on the same model."""
        return self.model.require(arg1, arg2, name)

    def where(self, *filters):
        """Check the requirement only over the rows the filters admit; returns the wrapper.

        The filters are kept on the requirement's violation query, which every
        later check reads, and the narrowed violation SQL is registered again.
        """
        from ..query.query import Query
        from .model_requirements import _register_constraint, narrowed_violation_sql

        name, condition, violation_query = self.req_tuple
        if not isinstance(violation_query, Query):
            return self
        if "_original_filters" not in violation_query.__dict__:
            violation_query._original_filters = list(violation_query.filters)
        violation_query.filters.extend(filters)
        violation_query._prescriptive_filters = list(violation_query.filters)
        sql = narrowed_violation_sql(self.model, condition, violation_query)
        self.model.constraints[name] = sql
        _register_constraint(self.model, name, sql)
        return self
