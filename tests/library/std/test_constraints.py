"""Declarative constraints: the Boolean combinators and registered uniqueness."""

import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.dsl.expression import Expression, NegatedExpression
from morvik_duckdb.proxy.proxy import ConnectionProxy
from morvik_duckdb.std.constraints import anyof, exclusive, oneof, unique
from morvik_duckdb.sql.model_session import session_of


class People:
    """Person (id, first, last, age, manager) and Club (id, first), with a few rows."""

    def __init__(self, db_path=":memory:"):
        m = Model("constraints", db_path=db_path)
        self.person = m.Concept("Person", identify_by={"id": Integer})
        self.club = m.Concept("Club", identify_by={"id": Integer})
        m.Property(f"{self.person} has {String:first}")
        m.Property(f"{self.person} has {String:last}")
        m.Property(f"{self.person} has {Integer:age}")
        m.Property(f"{self.person} reports to {self.person:manager}")
        m.Property(f"{self.club} has {String:first}")
        self.tags = m.Relationship(f"{self.person} is tagged {String:tag}")
        m.con.execute(
            "INSERT INTO person (id, first, last, age) VALUES (1, 'Ann', 'Lee', 15), (2, 'Ann', 'Ray', 30), "
            "(3, 'Bo', NULL, NULL), (4, 'Bo', NULL, 12)"
        )
        self.m = m

    def holds(self):
        try:
            self.m.check_requirements()
        except ValueError as violated:
            return str(violated)
        return True


@pytest.fixture
def people():
    made = People()
    yield made
    made.m.close()


# -- combinators ---------------------------------------------------------------------------------


def _shape(node):
    """The combinator structure of a node: operators and negations, operands by their text."""
    if isinstance(node, NegatedExpression):
        return ("not", _shape(node.expr))
    if isinstance(node, Expression) and node.op in ("&", "|"):
        return (node.op, _shape(node.left), _shape(node.right))
    return str(node)


def test_combinator_shapes(people):
    p = people.person
    a, b, c = p.age > 10, p.age < 20, p.first == "Bo"
    assert anyof(a) is a
    assert _shape(anyof(a, b, c)) == ("|", ("|", str(a), str(b)), str(c))
    assert _shape(exclusive(a, b)) == ("not", ("&", str(a), str(b)))
    assert _shape(exclusive(a, b, c)) == (
        "&", ("&", ("not", ("&", str(a), str(b))), ("not", ("&", str(a), str(c)))), ("not", ("&", str(b), str(c))))
    assert _shape(oneof(a, b)) == ("&", ("|", str(a), str(b)), ("not", ("&", str(a), str(b))))


@pytest.mark.parametrize("call, message", [
    (lambda a: anyof(), "anyof() requires at least one argument"),
    (lambda a: exclusive(a), "exclusive() requires at least two arguments"),
    (lambda a: oneof(), "anyof() requires at least one argument"),
    (lambda a: oneof(a), "exclusive() requires at least two arguments"),
])
def test_combinator_refusals(people, call, message):
    with pytest.raises(ValueError) as refused:
        call(people.person.age > 1)
    assert str(refused.value) == message


# (combinator, the same condition written in SQL over age: a = age > 10, b = age < 20, c = first = 'Bo')
SELECTIONS = [
    (anyof, "(age > 10) OR (age < 20) OR (first = 'Bo')"),
    (exclusive, "NOT ((age > 10) AND (age < 20)) AND NOT ((age > 10) AND (first = 'Bo')) "
                "AND NOT ((age < 20) AND (first = 'Bo'))"),
    (oneof, "((age > 10) OR (age < 20) OR (first = 'Bo')) AND NOT ((age > 10) AND (age < 20)) "
            "AND NOT ((age > 10) AND (first = 'Bo')) AND NOT ((age < 20) AND (first = 'Bo'))"),
]


@pytest.mark.parametrize("combinator, sql", SELECTIONS, ids=[s[0].__name__ for s in SELECTIONS])
def test_combinators_select_the_rows_the_sql_selects(people, combinator, sql):
    p = people.person.ref()
    got = people.m.where(combinator(p.age > 10, p.age < 20, p.first == "Bo")).select(p.id).to_df()
    expected = people.m.con.execute("SELECT id FROM person WHERE " + sql + " ORDER BY id").fetchall()
    assert sorted(got["id"].tolist()) == [row[0] for row in expected]


# -- unique ----------------------------------------------------------------------------------------


def test_unique_writes_its_violation_query_and_requirement(people):
    m, p = people.m, people.person
    refs = m.ref_counter
    name = unique(p.first, p.last)
    assert name == "unique_" + str(id(m)) + "_1"
    assert m.constraints[name] == (
        'SELECT "first", "last" FROM "person" WHERE "first" IS NOT NULL AND "last" IS NOT NULL '
        'GROUP BY "first", "last" HAVING COUNT(*) > 1;'
    )
    entry_name, condition, query = m.requirements[-1]
    assert (entry_name, condition, query.filters) == (name, None, [])
    assert m.ref_counter == refs + 1
    assert name in m.con.execute("SELECT vesk_get_constraints()").fetchone()[0]


def test_names_count_per_model_object(tmp_path):
    path = str(tmp_path / "db.duckdb")
    first = People(path)
    try:
        names = [unique(first.person.first), unique(first.person.first)]
        assert names == ["unique_" + str(id(first.m)) + "_1", "unique_" + str(id(first.m)) + "_2"]
        assert len(first.m.requirements) == 2
    finally:
        first.m.close()
    second = Model("again", db_path=path)
    try:
        person = second.Concept("Person", identify_by={"id": Integer})
        assert unique(person.first) == "unique_" + str(id(second)) + "_1"
    finally:
        second.close()


# (label, properties of a People, how the message goes on after "violated", or None where the rows hold)
CHECKS = [
    ("first names repeat", lambda g, p: [p.first], " by 2 row(s): 'Ann', 'Bo'"),
    ("first and last together do not repeat", lambda g, p: [p.first, p.last], None),
    ("a NULL never counts", lambda g, p: [p.last], None),
    ("the same property twice", lambda g, p: [p.age, p.age], None),
    ("through a reference of the concept", lambda g, p: [g.person.ref().first], " by 2 row(s): 'Ann', 'Bo'"),
    ("a foreign key is compared on its column", lambda g, p: [p.manager], " by 1 row(s): 1"),
]


@pytest.mark.parametrize("label, props, broken", CHECKS, ids=[c[0] for c in CHECKS])
def test_the_requirement_check_runs_the_violation_query(people, label, props, broken):
    people.m.con.execute("UPDATE person SET manager_id = 1 WHERE id IN (2, 3)")
    name = unique(*props(people, people.person))
    assert people.holds() is True if broken is None else people.holds() == "Requirement '" + name + "' violated" + broken


def test_a_violation_stops_the_next_query(people):
    p = people.person
    unique(p.first)
    with pytest.raises(ValueError, match="^Requirement 'unique_.*_1' violated by 2 row\\(s\\): 'Ann', 'Bo'$"):
        people.m.where(p.id == 1).select(p.first).to_df()


def test_the_same_property_twice_repeats_its_column(people):
    name = unique(people.person.age, people.person.age)
    assert people.m.constraints[name].startswith('SELECT "age", "age" FROM "person" WHERE "age" IS NOT NULL AND "age"')


@pytest.mark.parametrize("args, message", [
    (lambda g: [], "unique() requires at least one property"),
    (lambda g: [g.person], "unique() arguments must be property references"),
    (lambda g: ["first"], "unique() arguments must be property references"),
    (lambda g: [g.person.first, 3], "unique() arguments must be property references"),
    (lambda g: [g.person.first, g.club.first], "unique() properties must belong to one concept: 'Person' and 'Club'"),
    (lambda g: [g.person.tag], "unique() property 'tag' is not stored in a column of its concept's table"),
], ids=["none", "a concept", "a string", "a number after a reference", "two concepts", "a bridge"])
def test_unique_refusals_leave_the_model_untouched(people, args, message):
    m = people.m
    with pytest.raises(ValueError) as refused:
        unique(*args(people))
    assert str(refused.value).startswith(message)
    assert dict(m.constraints) == {} and m.requirements == [] and session_of(m).compiling.unique_counter == 0


def test_a_failing_registration_still_declares_the_constraint(people, monkeypatch):
    real = ConnectionProxy.execute

    def no_engine(self, query, *args, **kwargs):
        if "vesk_register_constraint" in str(query):
            raise RuntimeError("no engine")
        return real(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", no_engine)
    name = unique(people.person.first)
    monkeypatch.undo()
    assert name in people.m.constraints
    assert people.holds() == "Requirement '" + name + "' violated by 2 row(s): 'Ann', 'Bo'"
