"""The geometry vocabulary builds function-call nodes and computes nothing."""

import inspect

import pytest

import morvik_duckdb
from morvik_duckdb import std
from morvik_duckdb.compiler.ast_serializer import serialize_node
from morvik_duckdb.dsl.expression import FunctionCallExpression
from morvik_duckdb.std import geometry

# name -> parameters, in the module's order.
FUNCTIONS = {
    "st_point": ("x_expr", "y_expr"),
    "st_distance": ("geom1", "geom2"),
    "st_area": ("geom_expr",),
    "st_intersects": ("geom1", "geom2"),
    "st_centroid": ("geom_expr",),
    "st_asgeojson": ("geom_expr",),
    "st_astext": ("geom_expr",),
    "st_boundary": ("geom_expr",),
    "st_buffer": ("geom_expr", "distance"),
    "st_contains": ("geom1", "geom2"),
    "st_equals": ("geom1", "geom2"),
    "st_x": ("geom_expr",),
    "st_y": ("geom_expr",),
}


def test_module_holds_the_thirteen_functions_in_order_and_nothing_else():
    own = [n for n, v in vars(geometry).items() if inspect.isfunction(v) and v.__module__ == geometry.__name__]
    assert own == list(FUNCTIONS)
    public = sorted(n for n in vars(geometry) if not n.startswith("__"))
    assert public == sorted(list(FUNCTIONS) + ["FunctionCallExpression"])
    assert geometry.__doc__ is None and not hasattr(geometry, "__all__")


@pytest.mark.parametrize("name,params", FUNCTIONS.items(), ids=list(FUNCTIONS))
def test_each_function_passes_its_arguments_in_declared_order(name, params):
    function = getattr(geometry, name)
    signature = inspect.signature(function)
    assert tuple(signature.parameters) == params
    assert all(p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    values = [object() for _ in params]
    by_position = function(*values)
    by_keyword = function(**dict(reversed(list(zip(params, values)))))
    for node in (by_position, by_keyword):
        assert type(node) is FunctionCallExpression
        assert node.func_name == name
        assert len(node.args) == len(values) and all(a is v for a, v in zip(node.args, values))
    assert by_position is not by_keyword and by_position.args is not by_keyword.args
    with pytest.raises(TypeError):
        function(*values[:-1])
    with pytest.raises(TypeError):
        function(*values, None)


def test_arguments_are_stored_unchanged():
    assert geometry.st_point(1.5, 2.0).args == [1.5, 2.0]
    assert geometry.st_buffer("g", 10).args[1] == 10 and type(geometry.st_buffer("g", 10).args[1]) is int
    assert geometry.st_x(None).args == [None]
    assert geometry.st_contains("a", "b").args == ["a", "b"]
    assert geometry.st_contains("b", "a").args == ["b", "a"]


def test_docstrings():
    assert geometry.st_point.__doc__ == "Constructs a 2D point geometry from coordinate coordinates."
    assert geometry.st_buffer.__doc__ == (
        "Returns a geometry representing all points within a given distance from geom_expr."
    )
    assert geometry.st_contains.__doc__ == "Returns True if geom1 completely contains geom2."


def test_wire_text_names_the_function_and_its_arguments_in_order():
    assert serialize_node(geometry.st_distance(geometry.st_point(1, 2), "POINT (0 0)")) == (
        "[6,st_distance,,[6,st_point,,[5,,1][5,,2]][5,,%27POINT%20%280%200%29%27]]"
    )


def test_reachable_as_geometry_module_from_std_and_the_package():
    assert std.geometry_module is geometry
    assert "geometry_module" in std.__all__
    assert morvik_duckdb.geometry_module is geometry
    assert "geometry_module" in morvik_duckdb.__all__
