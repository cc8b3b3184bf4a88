"""Declared children, the one child iterator, and every walker over trees deeper than the
interpreter's recursion limit, on a real model."""

import sys

import pytest

from morvik_duckdb.compiler import main as compiler_main
from morvik_duckdb.compiler.alias_canon import canonical_plan_cache_key
from morvik_duckdb.dsl.ast_clone import clone_expression
from morvik_duckdb.compiler.ast_serializer import serialize_node
from morvik_duckdb.compiler.ast_serializer_query import serialize_query
from morvik_duckdb.dsl.node_utils import extract_variables, get_canonical_str
from morvik_duckdb.dsl.expression import Expression, NegatedExpression
from morvik_duckdb.dsl.later_classes import LaterClasses, later
from morvik_duckdb.dsl.nodes import (
    aggregate_kinds,
    iter_children,
    iter_operands,
    kind,
    kind_name,
    node_classes,
    walk,
    window_kinds,
)
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.query.query_errors import QueryError
from morvik_duckdb.std import aggregates as agg

DEPTH = 3000
TOO_DEEP = "too deeply nested"


@pytest.fixture(scope="module")
def world():
    from morvik_duckdb import Integer, Model, String

    model = Model("node_walks")
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} has {String:name}")
    model.con.execute(
        "INSERT INTO " + str(person.table_name) + " (pid, age, name) VALUES "
        "(1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c'), (4, NULL, 'd')"
    )
    yield model, person
    model.close()


def _sum_chain(value, depth=DEPTH):
    chain = value
    for _ in range(depth):
        chain = chain + value
    return chain


def _and_chain(person, depth=DEPTH):
    chain = person.age > 0
    for i in range(depth):
        chain = chain & (person.age > i % 15)
    return chain


def _or_chain_right_deep(person, depth=DEPTH):
    chain = person.age > 25
    for _ in range(depth):
        chain = (person.age < 0) | chain
    return chain


# ---------------------------------------------------------------------------
# Declared children


def test_each_node_kind_yields_its_declared_children(world):
    model, person = world
    c = node_classes()
    age, name = person.age, person.name
    key = agg.desc(age)
    total = agg.sum(age).per(name).where(age > 1)
    cases = [
        (Expression(age, "+", 1), [age, 1]),
        (age.alias("a"), [age]),
        (NegatedExpression(age > 1), None),
        (key, [age]),
        (agg.rank(key).per(name), [key, name]),
        (agg.top(2, key), [key]),
        (agg.cumsum_asc(age, key), [age, key]),
        (agg.sum_over(age).per(name), [age, name]),
        (agg.lag(age, key), [age, key]),
        (agg.first_value(age, key), [age, key]),
        (total, [age, name, total._filters[0]]),
        (age, [age.concept_ref]),
    ]
    for node, expected in cases:
        children = list(iter_children(node))
        if expected is None:
            assert len(children) == 1 and children[0].op == ">"
        else:
            assert [id(x) for x in children] == [id(x) for x in expected], node
    # Every window and aggregate kind declares its children.
    for kind in aggregate_kinds():
        assert kind._children
    assert set(window_kinds()) == set(aggregate_kinds()) - {c.AggregateExpression}


def test_lists_stand_for_their_items_but_a_tuple_argument_is_one_value(world):
    _, person = world
    from morvik_duckdb.dsl.expression import FunctionCallExpression

    age = person.age
    pair = (age, 1)
    call = FunctionCallExpression("f", [[age, 2], pair, None, age])
    assert [id(x) for x in iter_children(call)] == [id(age), id(2), id(pair), id(age)]
    assert [id(x) for x in iter_operands(call)] == [id(age), id(2), id(pair), id(None), id(age)]


def test_kinds_are_told_apart_by_class_not_by_name(world):
    _, person = world
    real = agg.top(1, person.age)
    look_alike = type("TopExpression", (), {})()
    assert kind_name(real) == "TopExpression"
    assert kind_name(look_alike) is None
    wire = serialize_node(agg.top(1, person.age).per(person.name))
    assert wire.startswith("[6,top,1,")


_BUILT_SUBSYSTEM_KINDS = [
    "DataColumnReference", "DataFrameWrapper", "PathRelationshipFieldsField",
    "PathRelationshipFieldsFieldIndex", "PathRelationshipFieldsIndex", "PathTraversal",
    "PathTraversalNodeAt", "PathTraversalNodeIndex", "RpqPathResult", "RpqQuery",
    "UnionColumnReference", "UnionQuery",
]


@pytest.mark.parametrize("name", _BUILT_SUBSYSTEM_KINDS)
def test_set_operation_data_input_and_path_kinds_are_known_by_class(name):
    klass = getattr(node_classes(), name)
    assert kind_name(object.__new__(klass)) == name
    assert kind_name(type(name, (), {})()) is None


@pytest.mark.parametrize("name, fields", [
    ("UnionQuery", {"queries": [], "set_op": "UNION", "alias": "u"}),
    ("DataFrameWrapper", {"_wrapper_name": "df"}),
])
def test_a_look_alike_of_a_built_kind_is_written_as_no_node(name, fields):
    look_alike = type(name, (), {})()
    look_alike.__dict__.update(fields)
    with pytest.raises(TypeError, match="^cannot write a value of type"):
        serialize_node(look_alike)


_ALL_KINDS_FOUND = """
import importlib, pkgutil
import morvik_duckdb
from morvik_duckdb.dsl.expression import BaseExpression
from morvik_duckdb.dsl.nodes import node_classes

registered = {v for v in vars(node_classes()).values() if isinstance(v, type)}
for module in pkgutil.walk_packages(morvik_duckdb.__path__, "morvik_duckdb."):
    importlib.import_module(module.name)
found, stack = set(), [BaseExpression]
while stack:
    for sub in stack.pop().__subclasses__():
        if sub not in found and sub.__module__.startswith("morvik_duckdb."):
            found.add(sub)
            stack.append(sub)
missing = sorted(k.__module__ + "." + k.__qualname__ for k in found - registered)
print(len(found), missing)
"""


def test_every_expression_kind_of_the_package_is_found_without_a_list():
    # In a fresh interpreter, the kinds are read before any other module of the
    # package loads: a kind whose module `node_classes` does not import is missed.
    import os
    import subprocess

    import morvik_duckdb

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(morvik_duckdb.__file__)))
    done = subprocess.run(
        [sys.executable, "-c", _ALL_KINDS_FOUND], env=env, capture_output=True, text=True, check=True
    )
    count, missing = done.stdout.split(" ", 1)
    assert int(count) > 20 and missing.strip() == "[]"


@pytest.mark.parametrize("name", LaterClasses.__slots__)
def test_each_class_handed_down_to_the_lower_modules_is_the_class_of_its_name(name):
    # The walks and checks low in `dsl` test and build these classes by identity: a slot left
    # empty fails at the first use, one holding another class answers wrongly.
    assert getattr(later, name) is kind(name)
    assert getattr(later, name).__name__ == name


def test_a_subclass_defined_outside_the_package_is_no_kind_of_its_own():
    class Tagged(Expression):
        pass

    registered = set(vars(node_classes()).values())
    assert Tagged not in registered
    assert kind_name(Tagged(1, "+", 2)) == "Expression"


# ---------------------------------------------------------------------------
# Deep trees through each walker


DEEP_TREES = {
    "sum": lambda p: _sum_chain(p.age),
    "and": _and_chain,
    "right_deep_or": _or_chain_right_deep,
    "sum_under_top": lambda p: agg.top(2, _sum_chain(p.age)).per(p.name),
    "sum_under_rank": lambda p: agg.rank(agg.desc(_sum_chain(p.age))),
    "aggregate_of_sum": lambda p: agg.sum(_sum_chain(p.age)).per(p.name),
    "aggregate_filtered_by_and": lambda p: agg.count(p).where(_and_chain(p)),
    "parameter_at_the_bottom": lambda p: _sum_chain(Parameter("bottom")) + p.age,
}


WALKERS = {
    "walk": lambda model, tree: sum(1 for _ in walk(tree)) > DEPTH,
    "clone": lambda model, tree: serialize_node(clone_expression(tree)) == serialize_node(tree),
    "serialize": lambda model, tree: len(serialize_node(tree)) > DEPTH,
    # Window nodes keep the default object text; every other node writes its whole tree.
    "text": lambda model, tree: (len(repr(tree)) > DEPTH) is not isinstance(tree, window_kinds())
    and str(tree) == repr(tree),
    "free_variables": lambda model, tree: _free_variables(tree) == {id(model._concepts["Person"])},
    "find_in_query": lambda model, tree: compiler_main.find_in_query(
        tree, lambda obj: obj is model._concepts["Person"]
    ) is model._concepts["Person"],
    "aggregate_or_window_below": lambda model, tree: compiler_main._contains_aggregate_or_window(
        tree
    ) is isinstance(tree, aggregate_kinds()),
    "plan_cache_key": lambda model, tree: (
        _plan_cache_key(model, tree) == _plan_cache_key(model, tree)
    ),
}


def _plan_cache_key(model, tree):
    query = model.where(model._concepts["Person"]).select(tree)
    key = canonical_plan_cache_key(query, serialize_query)
    assert key.startswith("r\x00[") and len(key) > DEPTH
    return key


def _free_variables(tree):
    found = set()
    extract_variables(tree, found)
    return {id(v) for v in found}


@pytest.mark.parametrize("walker", list(WALKERS))
@pytest.mark.parametrize("tree_name", list(DEEP_TREES))
def test_walkers_run_on_trees_deeper_than_the_recursion_limit(world, walker, tree_name):
    model, person = world
    assert DEPTH > sys.getrecursionlimit()
    tree = DEEP_TREES[tree_name](person)
    assert WALKERS[walker](model, tree)


def test_deep_walks_find_what_lies_at_the_bottom(world):
    _, person = world
    bottom = Parameter("bottom")
    tree = agg.top(2, _sum_chain(bottom) + person.age)
    assert compiler_main.find_in_query(tree, lambda obj: obj is bottom) is bottom
    assert compiler_main.query_holds_parameter(type("Q", (), {"filters": [tree]})())
    assert any(node is bottom for node in walk(tree))
    assert compiler_main._contains_aggregate_or_window(_sum_chain(person.age) + agg.count(person))
    assert get_canonical_str(_and_chain(person)).count("&") == DEPTH
    assert NegatedExpression(_and_chain(person)).expr.op == "&"


# ---------------------------------------------------------------------------
# Deep trees through to_sql and to_df


def _rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


def _names(frame):
    return sorted((name,) for name in frame["name"])


@pytest.mark.parametrize(
    "build, expected_sql",
    [
        (lambda m, p: m.where(_and_chain(p)).select(p.name),
         "SELECT name FROM person WHERE age > 14"),
        (lambda m, p: m.where(_or_chain_right_deep(p)).select(p.name),
         "SELECT name FROM person WHERE age > 25"),
        (lambda m, p: m.where(p, ~_and_chain(p)).select(p.name),
         "SELECT name FROM person WHERE NOT (age > 14)"),
        (lambda m, p: m.where(p).select(agg.count(p).where(_and_chain(p)).alias("name")),
         "SELECT count(*) FROM person WHERE age > 14"),
    ],
    ids=["and_chain", "right_deep_or", "negated_and_chain", "aggregate_filtered_by_and"],
)
def test_deep_conditions_give_the_rows_of_the_plain_query(world, build, expected_sql):
    model, person = world
    query = build(model, person)
    assert query.to_sql()
    frame = query.to_df()
    assert _names(frame) == _rows(model, expected_sql)


@pytest.mark.parametrize(
    "build",
    [
        lambda m, p: m.where(p).select(p.name, _sum_chain(p.age).alias("s")),
        lambda m, p: m.where(p, agg.top(2, _sum_chain(p.age))).select(p.name),
        lambda m, p: m.where(p, agg.order_by(_sum_chain(p.age))).select(p.name),
        lambda m, p: m.where(p).select(p.name, agg.rank(agg.desc(_sum_chain(p.age))).alias("r")),
        lambda m, p: m.where(p, agg.top(2, p.age)).select(agg.sum(_sum_chain(p.age)).alias("s")),
        lambda m, p: m.where(p).select(agg.sum(_sum_chain(p.age)).per(p.name).alias("s")),
    ],
    ids=["projection", "under_top", "under_order_by", "under_rank", "top_k_aggregate_split",
         "grouped_aggregate"],
)
@pytest.mark.parametrize("run", ["to_sql", "to_df"])
def test_deep_arithmetic_is_refused_by_the_engine_not_by_python(world, build, run):
    model, person = world
    with pytest.raises(QueryError, match=TOO_DEEP):
        getattr(build(model, person), run)()
