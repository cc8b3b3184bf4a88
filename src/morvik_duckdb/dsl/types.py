"""Primitive value types, typed value variables and type-name resolution."""

import re

from .expression import BaseExpression, Expression, caller_is_internal_ast_code
from .later_classes import later
from .nodes import register_kind
from ..sql.refusals import DeclarationError


@register_kind
class Type:
    """A primitive value type: the name users write and its DuckDB type name."""

    def __init__(self, name, sql_type):
        self.name = name
        self.sql_type = sql_type

    def ref(self, alias=None):
        """A typed value variable of this type; a name is generated when none is given."""
        if alias is None:
            import uuid

            alias = "val_ref_" + uuid.uuid4().hex[:8]
        return PrimitiveReference(self, alias)

    def __str__(self):
        return "{Primitive:" + str(self.name) + "}"

    def __repr__(self):
        return self.name

    def __format__(self, format_spec):
        if not format_spec:
            return "{Primitive:" + str(self.name) + "}"
        return "{Primitive:" + str(self.name) + ":" + str(format_spec) + "}"


class PrimitiveReference(BaseExpression, fields=("type_obj", "var_name")):
    """A variable standing for a value of a primitive type in queries and rules."""

    def __init__(self, type_obj, alias):
        self.type_obj = type_obj
        self.var_name = alias

    def __eq__(self, other):
        if other is self:
            return True
        if isinstance(other, PrimitiveReference) and caller_is_internal_ast_code():
            return self.var_name == other.var_name
        return Expression(self, "=", other)

    def __hash__(self):
        return hash(self.var_name)

    def _dedup_key(self):
        return ("PrimitiveReference", self.var_name)

    def __repr__(self):
        return self.var_name

    def __format__(self, format_spec):
        text = "{Primitive:" + str(self.type_obj.name) + ":" + str(self.var_name)
        if format_spec:
            text += ":" + str(format_spec)
        return text + "}"


later.PrimitiveReference = PrimitiveReference


Float = Type("Float", "DOUBLE")
Integer = Type("Integer", "BIGINT")
String = Type("String", "VARCHAR")
Boolean = Type("Boolean", "BOOLEAN")
Date = Type("Date", "DATE")
DateTime = Type("DateTime", "TIMESTAMP")
Any = Type("Any", "DOUBLE")


class NumberType:
    """Maker of decimal types: Number.size(precision, scale)."""

    def size(self, precision, scale):
        return Type(
            "Number.size(" + str(precision) + "," + str(scale) + ")",
            "DECIMAL(" + str(precision) + "," + str(scale) + ")",
        )


Number = NumberType()

PRIMITIVE_TYPE_NAMES = {
    "Float": Float,
    "Integer": Integer,
    "String": String,
    "Boolean": Boolean,
    "Date": Date,
    "DateTime": DateTime,
}

_NUMBER_SIZE_RE = None


def resolve_primitive_type_name(name):
    """The shared Type for a simple type name; any other name is refused with a hint."""
    if name in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[name]
    hint = ""
    if isinstance(name, str):
        import difflib

        matches = difflib.get_close_matches(name, list(PRIMITIVE_TYPE_NAMES), n=1)
        if matches:
            hint = " Did you mean " + repr(matches[0]) + "?"
    valid = ", ".join(sorted(PRIMITIVE_TYPE_NAMES))
    raise DeclarationError(
        "Unrecognized primitive type name " + repr(name) + "." + hint + " Valid names: " + valid + "."
    )


def resolve_declared_type_name(name):
    """The Type a declaration's placeholder names: a primitive type, `Number.size(p,s)` or `Any` (a DOUBLE column).

    `Any` is exported and writes its placeholder like every type, so a reading
    may name it; the name table of `resolve_primitive_type_name` stays without it.
    """
    if name == Any.name:
        return Any
    declared = resolve_type_role(name)
    if isinstance(declared, Type):
        return declared
    return resolve_primitive_type_name(name)


def resolve_sql_type(target_type, default="VARCHAR"):
    """The DuckDB column type for a declared target type (a Type or a type-name text)."""
    if target_type is None:
        return default
    if hasattr(target_type, "sql_type"):
        return target_type.sql_type
    if isinstance(target_type, str):
        if target_type.startswith("Number.size("):
            match = re.match(r"Number\.size\((\d+)\s*,\s*(\d+)\)", target_type)
            if match:
                return "DECIMAL(" + match.group(1) + "," + match.group(2) + ")"
        elif target_type == "Any":
            return "DOUBLE"
    return resolve_primitive_type_name(target_type).sql_type


def resolve_type_role(value):
    """An identity-scheme value as a Type where one can be made, else unchanged."""
    global _NUMBER_SIZE_RE
    if not isinstance(value, str):
        return value
    if value in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[value]
    if not value.startswith("Number.size("):
        return value
    if _NUMBER_SIZE_RE is None:
        _NUMBER_SIZE_RE = re.compile(r"^Number\.size\((\d+)\s*,\s*(\d+)\)$")
    match = _NUMBER_SIZE_RE.fullmatch(value)
    if not match:
        return value
    return Type(value, "DECIMAL(" + match.group(1) + "," + match.group(2) + ")")
