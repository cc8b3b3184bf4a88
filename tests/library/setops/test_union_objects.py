"""Building set operations: names, column references, the model they belong to, and refusals."""

import re

import pytest

from morvik_duckdb import Integer, Model, concat, except_, intersect, union
from morvik_duckdb.dsl.expression import DistinctExpression
from morvik_duckdb.model.set_operations import find_primitive_references
from morvik_duckdb.query.union_query import UnionColumnReference, UnionQuery
from morvik_duckdb.query.query import Query
from morvik_duckdb.std.aggregates import sum


def _ages(model, person):
    return model.select(person.age)


@pytest.mark.parametrize(
    "combine, set_op, prefix",
    [(union, "UNION", "union_"), (concat, "UNION ALL", "union_all_"), (intersect, "INTERSECT", "intersect_"),
     (except_, "EXCEPT", "except_")],
)
def test_each_function_gives_its_operation_and_a_numbered_one_word_alias(world, combine, set_op, prefix):
    model, person, _ = world
    first, second = _ages(model, person), _ages(model, person)
    u = combine(first, second)
    assert u.queries == [first, second] and u.set_op == set_op and u.projections == []
    assert u.alias == prefix + str(model.ref_counter)
    after = UnionQuery([first], set_op="union")
    assert after.set_op == "union" and after.alias == "union_" + str(model.ref_counter)
    assert model.ref_counter == int(u.alias.rsplit("_", 1)[1]) + 1


def test_column_references(world):
    model, person, _ = world
    u = union(_ages(model, person))
    a, b = u[0], u[0]
    assert a is not b and hash(a) == hash(b) and a._dedup_key() == b._dedup_key()
    twin = union(_ages(model, person))
    assert twin[0]._dedup_key() != a._dedup_key()
    assert str(u[1]) == "UnionCol(" + u.alias + ", 1)"
    u.alias = "renamed_9"
    assert str(u[1]) == "UnionCol(renamed_9, 1)"
    u[7]  # no check until a query that uses it is compiled
    assert isinstance(u[0] + 1, type(person.age + 1))


def test_model_is_the_first_members_and_read_only(world):
    model, person, _ = world
    inner = union(_ages(model, person))
    outer = union(inner, _ages(model, person))
    assert outer.model is model
    with pytest.raises(AttributeError):
        outer.model = None


def test_empty_union_fails_and_changes_nothing(world):
    model, _, _ = world
    before = model.ref_counter
    with pytest.raises(IndexError):
        UnionQuery([])
    with pytest.raises(IndexError):
        union()
    assert model.ref_counter == before


REFUSALS = [
    ("select", lambda m, P, Pet: union(_ages(m, P)).select(P.age), ValueError,
     r"^UnionQuery\.select\(\.\.\.\) \(calling \.select\(\) directly on a union\(\)/concat\(\)/intersect\(\)/except_\(\) "
     r"result\) is not supported -- .* Index into the union instead"),
    ("iteration", lambda m, P, Pet: list(union(_ages(m, P))), TypeError, r"^a UnionQuery is not iterable"),
    ("different widths", lambda m, P, Pet: intersect(_ages(m, P), m.select(P.age, P.name)), ValueError,
     r"^intersect\(\.\.\.\) combines queries of different widths: member 1 selects 1 column, member 2 selects "
     r"2 columns -- "),
    ("different widths through distinct", lambda m, P, Pet: union(
        m.select(DistinctExpression((P.age, P.name))), _ages(m, P)), ValueError,
     r"member 1 selects 2 columns, member 2 selects 1 column"),
    ("bare aggregate", lambda m, P, Pet: union(sum(P.age), sum(Pet.tag)), TypeError,
     r"^union\(\.\.\.\) received SUM\(\{Concept:Person\}\.age\), a bare aggregate expression, not a query -- "
     r"union\(\.\.\.\) combines the ROW SETS .* not union\(sum\(a\), sum\(b\), sum\(c\)\)\.$"),
    ("bare aggregate under arithmetic", lambda m, P, Pet: concat(2 * sum(P.age) - 1, _ages(m, P)), TypeError,
     r"^union all\(\.\.\.\) received .*a bare aggregate expression.* not union all\(sum\(a\), sum\(b\), sum\(c\)\)\.$"),
    ("bare property", lambda m, P, Pet: except_(P.pid, P.age), TypeError,
     r"^except\(\.\.\.\) received \{Concept:Person\}\.pid, which isn't something this can turn into a query "
     r"column -- .* e\.g\. except\(where\(\.\.\.\)\.select\(A\.id\.alias\('id'\)\), \.\.\.\)\.$"),
    ("not a query", lambda m, P, Pet: union(_ages(m, P), [1, 2]), TypeError,
     r"^union\(\.\.\.\) received \[1, 2\], which is not a query"),
]


@pytest.mark.parametrize("build, error, pattern", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_misuse_is_refused_with_the_form_to_use(world, build, error, pattern):
    model, person, pet = world
    with pytest.raises(error, match=pattern):
        build(model, person, pet)


@pytest.fixture
def other_world():
    model = Model()
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    yield model, person
    model.close()


@pytest.mark.parametrize(
    "build",
    [
        lambda m, P, m2, P2: union(m.select(P.age), m2.select(P2.age)),
        lambda m, P, m2, P2: union(P.age > 3, P2.age > 3),
        lambda m, P, m2, P2: union(m.select(P.age), P2.age > 3),
        lambda m, P, m2, P2: m.union(m.select(P.age), union(m2.select(P2.age))),
    ],
    ids=["two queries", "two conditions", "query and condition", "nested union"],
)
def test_members_of_two_models_are_refused(world, other_world, build):
    """Two models with a table of one name: the second member would silently read the first's rows."""
    model, person, _ = world
    other, other_person = other_world
    with pytest.raises(ValueError, match=r"^union\(\.\.\.\) combines concepts of two models, Model "):
        build(model, person, other, other_person)


def test_conditions_become_one_filter_queries_on_the_model_they_read(world, other_world):
    model, person, _ = world
    later, _ = other_world  # constructed after `model`: the active model
    x = Integer.ref("x")
    u = later.union(person.age > 30, person.age < 25)
    assert u.model is model
    assert all(type(q) is Query and q.model is model for q in u.queries)
    assert [q.filters for q in u.queries][0][0].op == ">"
    query_first = union(person.age > 30, model.select(person.age))
    assert query_first.queries[0].model is model
    free = union(x > 3, x < 1)
    assert free.model is later
    assert [q.projections for q in free.queries] == [[x], [x]]
    accepted = union(sum(x))
    assert accepted.queries[0].projections == [x]


def test_no_model_anywhere_is_refused(monkeypatch):
    from morvik_duckdb.query import query

    monkeypatch.setattr(query._active_model_local, "model", None)
    x = Integer.ref("x")
    with pytest.raises(ValueError, match="No active Model defined"):
        union(x > 3)


def test_primitive_references_are_found_once_in_order():
    x, y = Integer.ref("x"), Integer.ref("y")
    assert find_primitive_references((x > 3) & (y < x) & (Integer.ref("x") != 0)) == [x, y]
    assert find_primitive_references(sum(y).where(x > 1)) == [y, x]
    assert find_primitive_references(None) == []


def test_the_package_root_exports_the_four_functions():
    import morvik_duckdb
    from morvik_duckdb.model import set_operations

    for name in ("union", "concat", "intersect", "except_"):
        assert getattr(morvik_duckdb, name) is getattr(set_operations, name) and name in morvik_duckdb.__all__
    assert not hasattr(morvik_duckdb.Model, "concat")


@pytest.mark.parametrize("idx", [2, -1, "0", True])
def test_a_column_the_set_operation_lacks_is_refused_when_compiled(world, idx):
    model, person, _ = world
    u = union(model.select(person.name, person.age))
    reading = model.select(u[idx].alias("v"))
    with pytest.raises(ValueError, match=r"^vesk: column " + re.escape(repr(idx)) + " does not exist in "
                       r"the set operation or nested query it indexes -- that has 2 column\(s\), numbered "
                       r"from 0\.$"):
        reading.to_df()
