"""The aggregate, grouping, ranking, top-K and window vocabulary."""

import inspect
import types

import numpy as np
import pytest

from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.expression import (
    BaseExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    PropertyReference,
)
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.nodes import Node
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.std import aggregates as agg


@pytest.fixture
def world():
    from morvik_duckdb.model.model import Model

    model = Model("aggregates")
    person = Concept(model, "Person", sync=False)
    for reading in ("{Primitive:Integer:age}", "{Primitive:String:name}", "{Primitive:Boolean:active}"):
        Property(model, "{Concept:Person} has " + reading, sync=False)
    yield types.SimpleNamespace(
        model=model,
        person=person,
        age=person.age,
        name=person.name,
        active=person.active,
    )
    model.close()


EXPECTED_NAMES = (
    "count exists not_exists sum min max avg product stddev_samp string_join desc asc rank "
    "dense_rank percent_rank cume_dist row_number first_value last_value nth_value top bottom "
    "top_distinct bottom_distinct limit order_by cumsum_asc cummax_asc cummin_asc sum_over "
    "avg_over min_over max_over count_over lag lead grouping grouping_id median mode entropy "
    "stddev_pop var_pop var_samp approx_count_distinct"
).split()


def test_public_names_are_the_exact_ordered_surface():
    assert isinstance(agg.PUBLIC_NAMES, tuple)
    assert list(agg.PUBLIC_NAMES) == EXPECTED_NAMES
    assert len(set(agg.PUBLIC_NAMES)) == 45
    for name in agg.PUBLIC_NAMES:
        assert inspect.isfunction(getattr(agg, name)), name
    assert "per" not in agg.PUBLIC_NAMES and callable(agg.per)
    for cls in ("PerBuilder", "SortKey", "RankExpression", "TopExpression", "CumsumExpression",
                "CumulativeExpression", "WindowAggExpression", "LagLeadExpression",
                "ValueWindowExpression"):
        assert isinstance(getattr(agg, cls), type)
        assert cls not in agg.PUBLIC_NAMES
    assert not hasattr(agg, "__all__")


def test_node_classes_derive_only_from_base_expression():
    for cls in (agg.RankExpression, agg.TopExpression, agg.CumsumExpression,
                agg.CumulativeExpression, agg.WindowAggExpression, agg.LagLeadExpression,
                agg.ValueWindowExpression):
        assert cls.__bases__ == (BaseExpression,)
    # A sort key is a node with declared fields, but no expression.
    assert agg.SortKey.__bases__ == (Node,)
    assert agg.PerBuilder.__bases__ == (object,)


# ---------------------------------------------------------------------------
# Plain aggregate builders

AGGREGATE_BUILDERS = [
    ("count", "COUNT"), ("sum", "SUM"), ("min", "MIN"), ("max", "MAX"), ("avg", "AVG"),
    ("product", "PRODUCT"), ("stddev_samp", "STDDEV_SAMP"), ("string_join", "STRING_JOIN"),
    ("median", "MEDIAN"), ("mode", "MODE"), ("entropy", "ENTROPY"),
    ("stddev_pop", "STDDEV_POP"), ("var_pop", "VAR_POP"), ("var_samp", "VAR_SAMP"),
    ("approx_count_distinct", "APPROX_COUNT_DISTINCT"),
]


@pytest.mark.parametrize("name, func", AGGREGATE_BUILDERS)
def test_aggregate_builders_keep_last_argument_and_leading_ones(world, name, func):
    build = getattr(agg, name)
    single = build(world.age)
    assert type(single) is AggregateExpression
    assert (single.func, single.arg, single._per, single._filters) == (func, world.age, [], [])
    assert not hasattr(single, "_over")

    several = build(world.person, world.name, world.age)
    assert several.arg is world.age
    assert type(several._over) is list
    assert several._over[0] is world.person and several._over[1] is world.name
    assert several is not build(world.person, world.name, world.age)
    assert hasattr(single, "_sep") == (name == "string_join")


def test_count_without_or_with_none_argument(world):
    for node in (agg.count(), agg.count(None)):
        assert (node.func, node.arg) == ("COUNT", None)
        assert not hasattr(node, "_over")


@pytest.mark.parametrize(
    "build, member, refused",
    [
        (agg.sum, "name", True),
        (agg.avg, "name", True),
        (agg.avg, "active", True),
        (agg.product, "active", True),
        (agg.stddev_samp, "name", True),
        (agg.var_pop, "name", True),
        (lambda arg: agg.per(arg).avg(arg), "name", True),
        # DuckDB sums truth values (the count of true ones); the type-generic
        # aggregates take anything; numbers pass everywhere.
        (agg.sum, "active", False),
        (agg.min, "name", False),
        (agg.max, "active", False),
        (agg.count, "name", False),
        (agg.mode, "name", False),
        (agg.median, "name", False),
        (agg.string_join, "name", False),
        (agg.avg, "age", False),
        (agg.stddev_pop, "age", False),
    ],
)
def test_numeric_aggregates_refuse_text_and_truth_members(world, build, member, refused):
    arg = getattr(world, member)
    if not refused:
        assert build(arg).arg is arg
        return
    with pytest.raises(TypeError, match=r"^\w+\(\.\.\.\) requires a numeric argument; '" + member + "' is a "):
        build(arg)


def test_numeric_aggregate_of_a_computed_value_is_left_to_the_database(world):
    computed = FunctionCallExpression("upper", [world.name])
    assert agg.sum(computed).arg is computed


@pytest.mark.parametrize("sep", [",", " | ", None, 3])
def test_string_join_separator_is_stored_unchanged(world, sep):
    default = agg.string_join(world.name)
    assert default._sep == ","
    assert agg.string_join(world.name, sep=sep)._sep == sep


def test_string_join_with_positional_separator_is_a_bare_string(world):
    with pytest.raises(TypeError) as error:
        agg.string_join(world.name, ", ")
    assert str(error.value).startswith("string_join(', ') received a bare string")


def test_bare_string_is_refused_with_the_builder_name():
    with pytest.raises(TypeError) as error:
        agg.count("Ticket")
    message = str(error.value)
    assert message.startswith("count('Ticket') received a bare string -- that's SQL syntax")
    assert message.endswith("e.g. count(Sale).")


@pytest.mark.parametrize("negate, name", [(False, "exists"), (True, "not_exists")])
def test_exists_wraps_a_count_and_chains_on_it(world, negate, name):
    node = getattr(agg, name)(world.person)
    assert type(node) is ExistsExpression
    assert node._agg.func == "COUNT" and node._agg.arg is world.person
    assert (node.op, node.right) == (("==" if negate else "!="), 0)
    condition = world.age > 3
    assert node.where(condition) is node
    assert node.per(world.name) is node
    assert node._agg._filters == [condition]
    assert node._agg._per[0] is world.name
    assert getattr(agg, name)()._agg.arg is None


# ---------------------------------------------------------------------------
# Prefix grouping and grouping functions


@pytest.mark.parametrize("method, func", [("count", "COUNT"), ("sum", "SUM"), ("min", "MIN"),
                                          ("max", "MAX"), ("avg", "AVG")])
def test_prefix_grouping_builds_the_same_node_as_the_suffix_form(world, method, func):
    builder = agg.per(world.person, world.name)
    assert type(builder) is agg.PerBuilder
    prefix = getattr(builder, method)(world.age)
    suffix = getattr(agg, method)(world.age).per(world.person, world.name)
    for node in (prefix, suffix):
        assert (node.func, node.arg, node._filters) == (func, world.age, [])
        assert node._per[0] is world.person and node._per[1] is world.name
        assert not hasattr(node, "_over")
    again = getattr(builder, method)(world.age)
    assert again is not prefix and again._per is not prefix._per


def test_prefix_grouping_edge_cases(world):
    assert agg.per(world.person).count().arg is None
    assert agg.per().count(world.age)._per == []
    builder = agg.per(None)
    assert builder.grouping == (None,)
    with pytest.raises(ValueError, match=r"^per\(\.\.\.\) received None"):
        builder.count(world.age)
    with pytest.raises(TypeError, match="bare string"):
        builder.count("s")  # the value is checked before the grouping
    with pytest.raises(ValueError, match=r"^\.per\(\.\.\.\) received a PerBuilder object"):
        agg.per(agg.per(world.person)).count(world.age)
    with pytest.raises(ValueError, match=r"^\.per\(\.\.\.\) received a PerBuilder object"):
        agg.count(world.age).per(agg.per(world.person))
    with pytest.raises(TypeError):
        agg.per(world.person).sum()


@pytest.mark.parametrize("func_name", ["grouping", "grouping_id"])
def test_grouping_functions(world, func_name):
    build = getattr(agg, func_name)
    node = build(world.name, world.age)
    assert type(node) is FunctionCallExpression
    assert node.func_name == func_name
    assert type(node.args) is list and node.args[0] is world.name and node.args[1] is world.age
    assert build().args == []
    for bad in (world.person, ConceptReference(world.person, "p")):
        with pytest.raises(TypeError) as error:
            build(world.name, bad)
        assert str(error.value) == (
            func_name + "() requires a specific property, not a bare concept reference like "
            + repr(bad) + " -- pass the column directly instead, e.g. " + func_name
            + "(SomeConcept.some_property)."
        )


# ---------------------------------------------------------------------------
# Sort keys and ranking


def test_sort_keys(world):
    key = agg.desc(world.age)
    assert (key.expr, key.direction) == (world.age, "DESC")
    assert repr(agg.asc(world.age)) == format(world.age, "") + " ASC"
    nested = agg.asc(key)
    assert nested.expr is key
    with pytest.raises(TypeError):
        agg.SortKey(world.age)


@pytest.mark.parametrize("name", ["rank", "dense_rank", "percent_rank", "cume_dist", "row_number"])
def test_rank_family(world, name):
    a, d = agg.asc(world.age), agg.desc(world.name)
    node = getattr(agg, name)(world.age, a, d)
    assert type(node) is agg.RankExpression
    assert node.func == name and node.grouping == []
    assert node.sort_keys[0] is world.age and node.sort_keys[1] is a and node.sort_keys[2] is d
    assert isinstance(node.sort_keys, tuple)
    assert node.per(world.person) is node
    assert node.per() is node
    assert node.per(world.name) is node
    assert node.grouping[0] is world.person and node.grouping[1] is world.name
    assert type(node < 3) is Expression
    with pytest.raises(AttributeError):
        node.where(world.age > 1)
    assert agg.rank().sort_keys == ()
    assert agg.RankExpression(()).func == "rank"


# ---------------------------------------------------------------------------
# Top-K, limits and ordering


@pytest.mark.parametrize("name, kind", [("top", "top"), ("bottom", "bottom"),
                                        ("top_distinct", "top_distinct"),
                                        ("bottom_distinct", "bottom_distinct"),
                                        ("limit", "top")])
def test_top_k_builders(world, name, kind):
    key = agg.asc(world.age)
    node = getattr(agg, name)(3, world.name, key)
    assert type(node) is agg.TopExpression
    assert (node.limit, node.kind, node.grouping) == (3, kind, [])
    assert node.sort_keys[0] is world.name and node.sort_keys[1] is key
    assert node.per(world.person) is node and node.per(world.age) is node
    assert node.grouping[0] is world.person and node.grouping[1] is world.age
    assert getattr(agg, name)(5).sort_keys == ()


@pytest.mark.parametrize("k", [0, True, Parameter("k"), None])
def test_top_k_accepts_integers_parameters_and_none(k):
    assert agg.top(k).limit is k


@pytest.mark.parametrize("k, text", [(2.5, "2.5"), ("3", "'3'"), (np.int64(2), repr(np.int64(2)))])
def test_top_k_refuses_other_types(k, text):
    for build in (agg.top, agg.bottom_distinct):
        with pytest.raises(TypeError) as error:
            build(k)
        assert str(error.value) == (
            "top()/bottom()/limit() require an integer (or Parameter) k, got " + text
        )


def test_top_k_refuses_negative_k():
    with pytest.raises(ValueError) as error:
        agg.limit(-1)
    assert str(error.value) == (
        'top()/bottom()/limit() require a non-negative k -- got -1. "at most k rows" has no '
        "meaning for a negative k."
    )


ORDER_BY_PER_MESSAGE = (
    "order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering isn't "
    "supported yet; use top(k, ...)/bottom(k, ...).per(...) with an explicit limit instead."
)


def test_order_by_wraps_bare_keys_ascending_and_refuses_per(world):
    key = agg.desc(world.name)
    node = agg.order_by(world.age, key)
    assert (node.limit, node.kind) == (None, "top")
    first, second = node.sort_keys
    assert type(first) is agg.SortKey and (first.expr, first.direction) == (world.age, "ASC")
    assert second is key
    assert agg.order_by().sort_keys == ()
    for unlimited in (node, agg.order_by(), agg.top(None, world.age)):
        with pytest.raises(ValueError) as error:
            unlimited.per()
        assert str(error.value) == ORDER_BY_PER_MESSAGE
    assert agg.top(None, world.age).sort_keys[0] is world.age
    with pytest.raises(AttributeError):
        node.where(world.age > 1)


# ---------------------------------------------------------------------------
# Window expressions

WINDOW_WHERE_MESSAGE = (
    "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window "
    "aggregate (SQL's AGG(x) FILTER (WHERE p) OVER (...)) has no Morvik spelling yet. In the "
    "un-partitioned case, a plain (non-windowed) aggregate's own .where() is a usable "
    "substitute (e.g. min(x).where(cond) instead of min_over(x).where(cond)) -- but that "
    "substitute doesn't generalize once a real .per(...) partition is involved."
)


def _window_nodes(world):
    k = agg.desc(world.name)
    return [
        (agg.cumsum_asc(world.age, k), agg.CumsumExpression, None),
        (agg.cummax_asc(world.age, k), agg.CumulativeExpression, "max"),
        (agg.cummin_asc(world.age, k), agg.CumulativeExpression, "min"),
        (agg.sum_over(world.age), agg.WindowAggExpression, "sum"),
        (agg.avg_over(world.age), agg.WindowAggExpression, "avg"),
        (agg.min_over(world.age), agg.WindowAggExpression, "min"),
        (agg.max_over(world.age), agg.WindowAggExpression, "max"),
        (agg.count_over(world.age), agg.WindowAggExpression, "count"),
        (agg.lag(world.age, k), agg.LagLeadExpression, "lag"),
        (agg.lead(world.age, k), agg.LagLeadExpression, "lead"),
        (agg.first_value(world.age, k), agg.ValueWindowExpression, "first_value"),
        (agg.last_value(world.age, k), agg.ValueWindowExpression, "last_value"),
        (agg.nth_value(world.age, 2, k), agg.ValueWindowExpression, "nth_value"),
    ]


def test_window_builders_fill_their_nodes(world):
    for node, cls, func in _window_nodes(world):
        assert type(node) is cls
        assert node.arg is world.age and node.grouping == []
        if func is None:
            assert not hasattr(node, "func")
        else:
            assert node.func == func
        if cls is not agg.WindowAggExpression:
            assert len(node.sort_keys) == 1 and node.sort_keys[0].direction == "DESC"
        with pytest.raises(NotImplementedError) as error:
            node.where()
        assert str(error.value) == WINDOW_WHERE_MESSAGE
        with pytest.raises(NotImplementedError):
            node.where(world.age > 1)
        assert node.grouping == []
        builder = agg.per(world.person)
        assert node.per(None, builder) is node and node.per() is node
        assert node.grouping[0] is None and node.grouping[1] is builder


def test_window_argument_details(world):
    k1, k2 = world.name, agg.desc(world.age)
    lag = agg.lag(world.age, k1, k2)
    assert (lag.sort_keys, lag.offset, lag.default) == ((k1, k2), 1, None)
    lead = agg.lead(world.age, k1, offset=3, default=0)
    assert (lead.offset, lead.default) == (3, 0)
    nth = agg.nth_value(world.age, 2, k1)
    assert (nth.index, nth.sort_keys) == (2, (k1,))
    assert agg.first_value(world.age).index is None and agg.first_value(world.age).sort_keys == ()
    count_rows = agg.count_over()
    assert (count_rows.func, count_rows.arg) == ("count", None)


@pytest.mark.parametrize("name", ["cumsum_asc", "sum_over", "avg_over"])
@pytest.mark.parametrize("field", ["name", "active"])
def test_running_and_broadcast_sums_refuse_text_and_booleans(world, name, field):
    read = getattr(world, field)
    with pytest.raises(ValueError) as error:
        getattr(agg, name)(read)
    assert str(error.value).startswith(name + "(...) requires a numeric argument to sum; ")


@pytest.mark.parametrize("name", ["cummax_asc", "cummin_asc", "min_over", "max_over", "count_over"])
def test_other_windows_accept_text(world, name):
    assert getattr(agg, name)(world.name).arg is world.name


def test_window_constructors_accept_the_cloners_placeholders():
    assert agg.CumsumExpression(None, []).sort_keys == []
    node = agg.LagLeadExpression("lead", None, [], 4, 9)
    assert (node.offset, node.default, node.grouping) == (4, 9, [])
    assert agg.ValueWindowExpression("nth_value", None, [], 3).index == 3
    top = agg.TopExpression(2, [], "bottom")
    assert (top.limit, top.sort_keys, top.kind) == (2, [], "bottom")


@pytest.mark.parametrize("name", ["sum", "avg", "min", "max"])
def test_single_value_aggregate_of_a_query_reads_its_one_column(world, name):
    """A one-column query is read as column 0 of a one-member set operation over it."""
    from morvik_duckdb.query.union_query import UnionColumnReference
    from morvik_duckdb.query.query import Query

    model, age = world.model, world.age
    query = Query(model).select(age)
    column = getattr(agg, name)(query).arg
    assert type(column) is UnionColumnReference and column.idx == 0
    assert column.union_query.queries == [query]
    # a query of several columns keeps its own message
    with pytest.raises(ValueError, match="requires the query to select exactly one column -- got 2"):
        getattr(agg, name)(Query(model).select(age, age))
