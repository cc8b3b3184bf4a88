import re

import pytest

from dsl_fakes import run_as_module
from morvik_duckdb.dsl import types as types_module
from morvik_duckdb.dsl.expression import Expression
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.types import (
    Any,
    Boolean,
    Date,
    DateTime,
    Float,
    Integer,
    Number,
    PrimitiveReference,
    String,
    Type,
    resolve_primitive_type_name,
    resolve_sql_type,
    resolve_type_role,
)

VALID = "Valid names: Boolean, Date, DateTime, Float, Integer, String."


@pytest.mark.parametrize("name", ["x", "_", "_tmp1", "minPrice", "limit", "select"])
def test_parameter_names_accepted(name):
    assert Parameter(name).name == name


@pytest.mark.parametrize("name", ["", "1x", "a-b", "a b", "$x", "näme", "x\n", "x!"])
def test_parameter_names_refused(name):
    with pytest.raises(ValueError) as info:
        Parameter(name)
    assert str(info.value) == (
        f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or "
        "underscore and contain only letters, digits, and underscores, matching DuckDB's own "
        "named-parameter syntax ($name)."
    )


def test_parameter_is_an_expression_node():
    p = Parameter("minPrice")
    assert repr(p) == "Parameter(minPrice)"
    node = p < 5
    assert isinstance(node, Expression) and node.left is p and node.op == "<"
    with pytest.raises(TypeError):
        bool(p)
    with pytest.raises(TypeError):
        Parameter(5)


@pytest.mark.parametrize(
    "instance, name, sql_type",
    [(Float, "Float", "DOUBLE"), (Integer, "Integer", "BIGINT"), (String, "String", "VARCHAR"),
     (Boolean, "Boolean", "BOOLEAN"), (Date, "Date", "DATE"), (DateTime, "DateTime", "TIMESTAMP"),
     (Any, "Any", "DOUBLE")],
)
def test_shared_type_instances(instance, name, sql_type):
    assert (instance.name, instance.sql_type) == (name, sql_type)
    assert repr(instance) == name and str(instance) == "{Primitive:" + name + "}"


def test_placeholders():
    assert f"{Float}" == "{Primitive:Float}"
    assert f"{Integer:age}" == "{Primitive:Integer:age}"
    decimal = Number.size(10, 2)
    assert (decimal.name, decimal.sql_type) == ("Number.size(10,2)", "DECIMAL(10,2)")
    assert f"{decimal}" == "{Primitive:Number.size(10,2)}"
    assert Number.size(10, 2) is not decimal and Number.size(10, 2) != decimal
    n = Integer.ref("n")
    assert f"{n}" == "{Primitive:Integer:n}" and f"{n:r}" == "{Primitive:Integer:n:r}"
    assert repr(n) == "n" and str(n) == "n"
    assert Any is not Float and Any.sql_type == Float.sql_type
    with pytest.raises(TypeError):
        Type("Only")


def test_generated_reference_names():
    first, second = Integer.ref(), Integer.ref()
    assert re.fullmatch(r"val_ref_[0-9a-f]{8}", first.var_name)
    assert first.var_name != second.var_name
    assert Integer.ref("").var_name == ""
    assert first.type_obj is Integer


def test_reference_equality_depends_on_caller():
    a, b, c = Integer.ref("n"), Integer.ref("n"), Integer.ref("m")
    assert (a == a) is True
    for other in (b, c, 5):
        node = a == other
        assert isinstance(node, Expression) and node.left is a and node.op == "="
    ns = run_as_module(
        "morvik_duckdb.compiler.unify", "same = (a == b); differ = (a == c); value = (a == 5)",
        a=a, b=b, c=c,
    )
    assert ns["same"] is True and ns["differ"] is False
    assert isinstance(ns["value"], Expression)
    assert hash(a) == hash(b) and a._dedup_key() == b._dedup_key() == ("PrimitiveReference", "n")


def test_type_name_resolution_hints():
    assert resolve_primitive_type_name("Integer") is Integer
    with pytest.raises(ValueError) as info:
        resolve_primitive_type_name("Int")
    assert str(info.value) == (
        "Unrecognized primitive type name 'Int'. Did you mean 'Integer'? " + VALID
    )
    with pytest.raises(ValueError) as info:
        resolve_primitive_type_name(5)
    assert str(info.value) == "Unrecognized primitive type name 5. " + VALID


@pytest.mark.parametrize(
    "name, hint",
    [("Integr", "Integer"), ("integer", "Integer"), ("float", "Float"), ("Floats", "Float"),
     ("Bool", "Boolean"), ("Datetime", "DateTime"), ("Str", "String"), ("Strings", "String"),
     ("Dat", "Date"), ("date", "Date"), ("Any", None), ("Decimal", None), ("Number", None),
     ("Timestamp", None), ("Double", None), ("Int64", None), ("BOOLEAN", None)],
)
def test_close_match_suggestions(name, hint):
    with pytest.raises(ValueError) as info:
        resolve_primitive_type_name(name)
    suggestion = f" Did you mean {hint!r}?" if hint else ""
    assert str(info.value) == f"Unrecognized primitive type name {name!r}.{suggestion} {VALID}"


@pytest.mark.parametrize(
    "args, expected",
    [((None,), "VARCHAR"), ((None, "BIGINT"), "BIGINT"), ((Float,), "DOUBLE"),
     ((Number.size(38, 14),), "DECIMAL(38,14)"), (("Number.size(10,2)",), "DECIMAL(10,2)"),
     (("Number.size(10, 2)",), "DECIMAL(10,2)"), (("Number.size(10,2)x",), "DECIMAL(10,2)"),
     (("Any",), "DOUBLE"), (("Date",), "DATE")],
)
def test_resolve_sql_type(args, expected):
    assert resolve_sql_type(*args) == expected


@pytest.mark.parametrize("name", ["Number.size(10)", "Number.size( 10,2)", "Strng"])
def test_resolve_sql_type_refuses_unknown_text(name):
    with pytest.raises(ValueError, match="^Unrecognized primitive type name " + re.escape(repr(name))):
        resolve_sql_type(name)


def test_resolve_type_role():
    assert resolve_type_role("String") is String
    assert resolve_type_role(Float) is Float
    decimal = resolve_type_role("Number.size(10,2)")
    assert (decimal.name, decimal.sql_type) == ("Number.size(10,2)", "DECIMAL(10,2)")
    spaced = resolve_type_role("Number.size(10, 2)")
    assert (spaced.name, spaced.sql_type) == ("Number.size(10, 2)", "DECIMAL(10,2)")
    for unchanged in ["Number.size(10,2)x", "Number.size(10,2)\n", "Any", "Strng"]:
        assert resolve_type_role(unchanged) == unchanged
    assert resolve_type_role("Number.size(1,0)") is not resolve_type_role("Number.size(1,0)")
    assert types_module._NUMBER_SIZE_RE is not None
