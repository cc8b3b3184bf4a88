import pytest

from morvik_duckdb.dsl import dsl_validation
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import BaseExpression, DistinctExpression, PropertyReference
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.dsl.types import Boolean, Integer, String
from morvik_duckdb.std import aggregates

NONE_MESSAGE = (
    "{method}(...) received None where a Morvik expression/column was expected -- check for a "
    "variable that was never assigned, or a typo'd attribute access that silently returned None."
)
PER_BUILDER_MESSAGE = (
    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was "
    "expected -- .per(...)'s argument is always the raw column(s) to group by, not another "
    "grouping object. Did you mean to pass the column directly instead of wrapping it in per(...)?"
)


class Node(BaseExpression):
    def __init__(self, text="x"):
        self.text = text

    def __repr__(self):
        return self.text


@pytest.fixture
def person(model):
    person = Concept(model, "Person")
    for member in ("{Primitive:Integer:age}", "{Primitive:Integer:rank}", "{Primitive:String:title}"):
        Property(model, "{Concept:Person} has " + member)
    return person


def declared(model, type_name):
    """A reference to a member `n` of a concept, declared with the value type `type_name` (or none)."""
    Concept(model, "Holder")
    value = "{Primitive:" + type_name + ":n}" if type_name else "{Concept:Holder:n}"
    return PropertyReference(None, "n", Property(model, "{Concept:Holder} has " + value))


def test_aggregate_fields_and_chaining():
    x, g1, g2, c = Node("x"), Node("g1"), Node("g2"), Node("c")
    agg = AggregateExpression("COUNT", x)
    assert (agg.func, agg.arg, agg._per, agg._filters) == ("COUNT", x, [], [])
    assert agg.per() is agg and agg.where() is agg and agg._per == []
    assert agg.per(g1).per(g2, g1) is agg and agg._per == [g1, g2, g1]
    assert agg.where(c) is agg and agg._filters == [c]
    assert not hasattr(agg, "_sep") and not hasattr(agg, "_over")


def test_aggregate_repr_puts_filter_before_group_by():
    agg = AggregateExpression("SUM", Node("x"))
    assert repr(agg) == "SUM(x)"
    agg.per(Node("g")).where(Node("c"))
    assert repr(agg) == "SUM(x) FILTER ([c]) GROUP BY [g]"


def test_aggregate_refuses_a_bare_string():
    with pytest.raises(TypeError) as info:
        AggregateExpression("SUM", "amount")
    assert str(info.value) == (
        "sum('amount') received a bare string -- that's SQL syntax, not Morvik; a string literal "
        "never identifies rows to aggregate over (extract_variables can't resolve one to a "
        "concept, so it silently compiles with no FROM clause at all). Pass the concept or "
        "property directly instead, e.g. sum(Sale)."
    )


def test_copy_without_constructor_behaves_alike():
    copy = AggregateExpression.__new__(AggregateExpression)
    copy.func, copy.arg, copy._per, copy._filters = "MAX", Node("v"), [], []
    copy.where(Node("c")).per(Node("g"))
    assert repr(copy) == "MAX(v) FILTER ([c]) GROUP BY [g]"


def test_per_and_where_refusals_leave_the_node_unchanged():
    agg = AggregateExpression("COUNT", Node())
    builder = aggregates.per(Node("g"))
    for args in [(None, builder), (builder, None), (Node(), builder)]:
        with pytest.raises(ValueError) as info:
            agg.per(*args)
        assert str(info.value) == PER_BUILDER_MESSAGE
    with pytest.raises(ValueError) as info:
        agg.per(Node(), None)
    assert str(info.value) == NONE_MESSAGE.replace("{method}", "per")
    with pytest.raises(ValueError) as info:
        agg.where(Node(), None)
    assert str(info.value) == NONE_MESSAGE.replace("{method}", "where")
    assert agg._per == [] and agg._filters == []


@pytest.mark.parametrize("values", [[], [0, "", False, []]])
def test_reject_none_passes_falsy_values(values):
    dsl_validation.reject_none(values, "select")


def test_reject_none_names_the_call():
    with pytest.raises(ValueError) as info:
        dsl_validation.reject_none([1, None], "select")
    assert str(info.value) == NONE_MESSAGE.replace("{method}", "select")


@pytest.mark.parametrize("target_type", [String, "String", Boolean, "Boolean"])
def test_running_sum_refuses_text_and_truth_values(model, target_type):
    Concept(model, "Holder")
    prop = Property(model, "{Concept:Holder} has {Primitive:" + getattr(target_type, "name", target_type)
                    + ":title}")
    if isinstance(target_type, str):  # a type written as its name, as a declaration may hold it
        prop.target_type = target_type
    ref = PropertyReference(None, "title", prop)
    type_name = getattr(target_type, "name", target_type)
    with pytest.raises(ValueError) as info:
        dsl_validation.reject_non_numeric_property(ref, "sum_over")
    assert str(info.value) == (
        f"sum_over(...) requires a numeric argument to sum; 'title' is a {type_name} property "
        "-- running sums only make sense over numeric quantities."
    )


@pytest.mark.parametrize(
    "arg",
    [
        lambda model: declared(model, "Integer"),
        lambda model: declared(model, None),
        lambda model: Node() + 1,
        lambda model: 5,
    ],
    ids=["integer", "no_value_type", "expression", "literal"],
)
def test_running_sum_passes_numbers_and_unknowns(model, arg):
    dsl_validation.reject_non_numeric_property(arg(model), "avg_over")


@pytest.mark.parametrize("func", ["sum", "SUM", "Avg", "min", "MAX"])
@pytest.mark.parametrize(
    "projections, count",
    [
        (lambda p: (), 0),
        (lambda p: (p.age, p.rank), 2),
        (lambda p: (DistinctExpression((p.age, p.rank)),), 2),
    ],
    ids=["none", "two", "distinct_two"],
)
def test_single_value_aggregate_over_query_needs_one_column(model, person, func, projections, count):
    p = person.ref()
    query = model.where(p.age > 0)
    if projections(p):
        query = query.select(*projections(p))
    with pytest.raises(ValueError) as info:
        AggregateExpression(func, query)
    lower = func.lower()
    assert str(info.value) == (
        f"{lower}(<query>) requires the query to select exactly one column -- got {count}. A "
        "query with no .select(...) implicitly projects every column of its base concept, which "
        f"has no single well-defined value to {lower}. Select the one column you mean, e.g. "
        f"{lower}(where(...).select(SomeConcept.some_property))."
    )


def test_single_value_aggregate_over_a_one_column_query_reads_its_column(model, person):
    """The query's one column is read through a one-member set operation."""
    from morvik_duckdb.query.union_query import UnionColumnReference, UnionQuery

    p = person.ref()
    query = model.where(p.age > 0).select(p.age)
    column = AggregateExpression("SUM", query).arg
    assert isinstance(column, UnionColumnReference) and column.idx == 0
    assert isinstance(column.union_query, UnionQuery) and column.union_query.queries == [query]
    union = column.union_query
    assert AggregateExpression("MAX", union).arg.union_query is union
    # count and the other aggregates keep the query as given
    untouched = model.where(p.age > 0).select(p.age, p.rank)
    assert AggregateExpression("COUNT", untouched).arg is untouched
    assert AggregateExpression("MEDIAN", untouched).arg is untouched


def test_filter_checks():
    sort_key = aggregates.asc(Node())
    distinct = DistinctExpression((Node(),))
    with pytest.raises(ValueError, match=r"^where\(\.\.\.\) received a sort marker"):
        dsl_validation.reject_sort_key_or_distinct([Node(), sort_key, distinct])
    with pytest.raises(ValueError, match=r"^where\(\.\.\.\) received a distinct\(\.\.\.\)"):
        dsl_validation.reject_sort_key_or_distinct([distinct, sort_key])
    def top():
        return aggregates.top(1, aggregates.desc(Node()))

    dsl_validation.reject_multiple_top_filters([Node(), top(), Node()])
    with pytest.raises(ValueError) as info:
        dsl_validation.reject_multiple_top_filters([top(), Node(), top()])
    assert str(info.value) == (
        "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter "
        "-- only the first is honored, silently ignoring the rest, so this is rejected instead. "
        "Use a single top(k, ...)/bottom(k, ...) call to combine sorting and limiting in one "
        "filter."
    )
