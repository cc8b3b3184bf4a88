import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import (
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReferenceCall,
    RelationshipCall,
)
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.dsl.relationship import Relationship

NEGATED_ISIN_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL in "
    "the list matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost "
    "never what 'exclude these values' means. Drop None from the list first, e.g. "
    "isin([v for v in values if v is not None])."
)


class Node(BaseExpression):
    def __init__(self, text="n"):
        self.text = text

    def __repr__(self):
        return self.text


class SqlText:
    """Anything with a SQL text: the rewrite reads only `to_sql()` (see the real query's case below)."""

    def __init__(self, sql):
        self.sql = sql

    def to_sql(self):
        return self.sql


@pytest.mark.parametrize(
    "build",
    [
        lambda n: n.isin([1, None]),
        lambda n: n.isin((None,)),
        lambda n: n.isin({None, 2}),
        lambda n: (n > 1) & ((n < 0) | ((n > 5) & n.isin([None]))),
        lambda n: n.isin([None]) | (n > 1),
    ],
)
@pytest.mark.parametrize("strict", [False, True])
def test_negation_refuses_isin_with_none(build, strict):
    with pytest.raises(ValueError) as info:
        NegatedExpression(build(Node()), strict)
    assert str(info.value) == NEGATED_ISIN_MESSAGE


def test_negation_accepts_safe_conditions():
    n = Node()
    for condition in [n.isin([1, 2]), n == None, None, NegatedExpression(n.isin([1]))]:  # noqa: E711
        node = NegatedExpression(condition)
        assert node.expr is condition and node.strict_sql is False
    assert NegatedExpression(n > 1, True).strict_sql is True
    # the search does not look inside other kinds of nodes
    inner = Expression(n.isin([None]), "+", 1)
    assert NegatedExpression(inner).expr is inner


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT a FROM t", "SELECT DISTINCT a FROM t"),
        ("   select a FROM t", "SELECT DISTINCT a FROM t"),
        ("WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x"),
        ("SELECT\na FROM t", "SELECT\na FROM t"),
    ],
)
def test_distinct_to_sql(sql, expected):
    assert DistinctExpression((SqlText(sql),)).to_sql() == expected


@pytest.mark.parametrize("exprs", [(), (SqlText("SELECT 1"), SqlText("SELECT 2")), (Node(),)])
def test_distinct_to_sql_refuses_other_shapes(exprs):
    with pytest.raises(NotImplementedError) as info:
        DistinctExpression(exprs).to_sql()
    assert str(info.value) == "to_sql is only supported on DistinctExpression wrapping a Query object"


def test_distinct_to_sql_of_a_real_query(model):
    Concept(model, "Person")
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    p = model._concepts["Person"].ref()
    query = model.where(p.age > 0).select(p.age)
    sql = query.to_sql()
    assert sql.startswith("SELECT ")
    assert DistinctExpression((query,)).to_sql() == "SELECT DISTINCT " + sql[len("SELECT "):]


def knows(model):
    Concept(model, "A")
    return Relationship(model, "{Concept:A} knows")


def test_relationship_call_optional(model):
    rel = knows(model)
    args = [Node()]
    call = RelationshipCall(rel, args)
    assert call.rel is rel and call.args is args and call.is_optional is False
    assert call.optional() is call and call.is_optional is True
    assert call.optional() is call and call.is_optional is True


@pytest.mark.parametrize(
    "node, text",
    [
        (AliasedExpression(Node("x"), "total"), "x AS total"),
        (PresenceExpression(Node("x")), "(x IS NOT NULL)"),
        (DistinctExpression((Node("a"), Node("b"))), "DISTINCT a, b"),
        (NegatedExpression(Node("x") > 1), "NOT ((x > 1))"),
        (FunctionCallExpression("least", [Node("a"), Node("b")]), "least(a, b)"),
        (PropertyReferenceCall(Node("p.f"), (Node("a"), 2)), "p.f((a, 2))"),
    ],
)
def test_node_reprs(node, text):
    assert repr(node) == text


def test_relationship_call_repr(model):
    assert repr(RelationshipCall(knows(model), [Node("a")])) == "knows(a)"


def test_wrapper_fields_keep_their_inputs():
    n = Node()
    args = [n, 1]
    call = FunctionCallExpression("lower", args)
    assert call.func_name == "lower" and call.args is args
    exprs = (n,)
    assert DistinctExpression(exprs).exprs is exprs
    assert PropertyReferenceCall(n, True).target is True


def test_kinds_are_found_by_name_and_look_alikes_take_no_name():
    from morvik_duckdb.dsl.nodes import kind
    from morvik_duckdb.dsl.rpq import RpqQuery

    class Concept(BaseExpression):  # a class of the same name outside the package
        pass

    real = {"Expression": Expression, "Property": Property, "Relationship": Relationship, "RpqQuery": RpqQuery}
    real["Concept"] = globals()["Concept"]
    for name, klass in real.items():
        assert kind(name) is klass
    with pytest.raises(LookupError, match="'NoSuchKind'"):
        kind("NoSuchKind")
