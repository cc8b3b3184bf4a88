"""Set operations answer as SQL's UNION, UNION ALL, INTERSECT and EXCEPT do, on a small fixture.

Rows are compared as multisets, in order where the query orders. Every case
also runs its `to_sql()` text on the raw connection.
"""

import pytest

from row_values import frame_rows, same_multiset, sql_rows
from morvik_duckdb import Parameter, concat, except_, intersect, union
from morvik_duckdb.std.aggregates import count, desc, sum, top

_P = "SELECT name FROM person WHERE "


def _names(model, concept, condition=None):
    query = model.where(condition) if condition is not None else model
    return query.select(concept.name)


# (id, build(model, Person, Pet), oracle SQL, result columns)
SET_OPERATIONS = [
    (
        "union of two",
        lambda m, P, Pet: union(_names(m, P, P.age > 30), _names(m, P, P.age < 25)),
        _P + "age > 30 UNION " + _P + "age < 25",
        ["name"],
    ),
    (
        "concat keeps duplicates",
        lambda m, P, Pet: concat(_names(m, P, P.city == "oslo"), _names(m, P, P.age == 40)),
        _P + "city = 'oslo' UNION ALL " + _P + "age = 40",
        ["name"],
    ),
    (
        "intersect",
        lambda m, P, Pet: intersect(_names(m, P, P.city == "oslo"), _names(m, P, P.age >= 35)),
        _P + "city = 'oslo' INTERSECT " + _P + "age >= 35",
        ["name"],
    ),
    (
        "except keeps the unknown age",
        lambda m, P, Pet: except_(m.select(P.age), m.where(P.age > 30).select(P.age)),
        "SELECT age FROM person EXCEPT SELECT age FROM person WHERE age > 30",
        ["age"],
    ),
    (
        "union of three over two concepts",
        lambda m, P, Pet: union(_names(m, P, P.city == "rome"), _names(m, Pet), _names(m, P, P.age > 36)),
        _P + "city = 'rome' UNION SELECT name FROM pet UNION " + _P + "age > 36",
        ["name"],
    ),
    (
        "aliased projections name the columns",
        lambda m, P, Pet: union(
            m.where(P.city == "oslo").select(P.name.alias("who"), P.age.alias("n")),
            m.select(Pet.name.alias("who"), Pet.tag.alias("n")),
        ),
        "SELECT name AS who, age AS n FROM person WHERE city = 'oslo' UNION SELECT name, tag FROM pet",
        ["who", "n"],
    ),
    (
        "nested member",
        lambda m, P, Pet: concat(union(_names(m, P, P.age > 30), _names(m, Pet)), _names(m, P, P.age < 25)),
        "(" + _P + "age > 30 UNION SELECT name FROM pet) UNION ALL " + _P + "age < 25",
        ["name"],
    ),
    (
        "union of one answers a set",
        lambda m, P, Pet: union(_names(m, P, P.age >= 0)),
        "SELECT DISTINCT name FROM person WHERE age >= 0",
        ["name"],
    ),
    (
        "concat of one keeps every row",
        lambda m, P, Pet: concat(_names(m, P, P.age >= 0)),
        _P + "age >= 0",
        ["name"],
    ),
    (
        "intersect of one answers a set",
        lambda m, P, Pet: intersect(m.select(P.age)),
        "SELECT age FROM person INTERSECT SELECT age FROM person",
        ["age"],
    ),
    (
        "except of one answers a set",
        lambda m, P, Pet: except_(m.select(P.age)),
        "SELECT DISTINCT age FROM person",
        ["age"],
    ),
    (
        "model union",
        lambda m, P, Pet: m.union(_names(m, Pet), _names(m, P, P.city == "rome")),
        "SELECT name FROM pet UNION " + _P + "city = 'rome'",
        ["name"],
    ),
    (
        "model intersect",
        lambda m, P, Pet: m.intersect(_names(m, Pet), _names(m, P)),
        "SELECT name FROM pet INTERSECT SELECT name FROM person",
        ["name"],
    ),
    (
        "model except",
        lambda m, P, Pet: m.except_(_names(m, P), _names(m, Pet)),
        "SELECT name FROM person EXCEPT SELECT name FROM pet",
        ["name"],
    ),
]


@pytest.mark.parametrize("build, oracle, columns", [c[1:] for c in SET_OPERATIONS], ids=[c[0] for c in SET_OPERATIONS])
def test_set_operation_matches_sql(world, build, oracle, columns):
    model, person, pet = world
    expected = sql_rows(model, oracle)
    u = build(model, person, pet)
    df = u.to_df()
    assert list(df.columns) == columns
    assert same_multiset(frame_rows(df), expected)
    assert same_multiset(sql_rows(model, u.to_sql()), expected)
    assert same_multiset([tuple(r.values()) for r in u.to_dict()], expected)


@pytest.mark.parametrize(
    "combine, word",
    [(union, "UNION"), (intersect, "INTERSECT"), (except_, "EXCEPT")],
    ids=["union", "intersect", "except"],
)
def test_set_operation_as_a_filter_fans_out_per_member(world, combine, word):
    """where(set operation, other filters): each member's filters with the query's own."""
    model, person, _ = world
    p = person.ref()
    members = combine(model.where(p.city == "oslo"), model.where(p.age < 36))
    df = model.where(members, p.name != "cy").select(p.name).to_df()
    expected = sql_rows(
        model,
        _P + "city = 'oslo' AND name <> 'cy' " + word + " " + _P + "age < 36 AND name <> 'cy'",
    )
    assert same_multiset(frame_rows(df), expected)


def test_union_columns_are_read_by_another_query(world):
    model, person, pet = world
    u = union(
        model.where(person.age > 30).select(person.name.alias("who"), person.age.alias("n")),
        model.select(pet.name.alias("who"), pet.tag.alias("n")),
    )
    inner = "(SELECT name AS who, age AS n FROM person WHERE age > 30 UNION SELECT name, tag FROM pet)"
    outer = model.where(u[1] > 2).select(u[0].alias("who"), (u[1] + 1).alias("next"))
    df = outer.to_df()
    assert list(df.columns) == ["who", "next"]
    expected = sql_rows(model, "SELECT who, n + 1 FROM " + inner + " WHERE n > 2")
    assert same_multiset(frame_rows(df), expected)
    assert same_multiset(sql_rows(model, outer.to_sql()), expected)

    ordered = model.where(top(2, desc(u[1]))).select(u[0].alias("who"), u[1].alias("n"))
    assert frame_rows(ordered.to_df()) == sql_rows(
        model, "SELECT who, n FROM " + inner + " ORDER BY n DESC LIMIT 2"
    )


@pytest.mark.parametrize(
    "aggregate, combine, oracle",
    [
        (lambda u: sum(u[0]), union, "SELECT sum(age) FROM (SELECT age FROM person WHERE city = 'oslo' UNION SELECT age FROM person WHERE age < 30)"),
        (lambda u: sum(u[0]), concat, "SELECT sum(age) FROM (SELECT age FROM person WHERE city = 'oslo' UNION ALL SELECT age FROM person WHERE age < 30)"),
        (lambda u: sum(u), concat, "SELECT sum(age) FROM (SELECT age FROM person WHERE city = 'oslo' UNION ALL SELECT age FROM person WHERE age < 30)"),
        (lambda u: count(u[0]), union, "SELECT count(age) FROM (SELECT age FROM person WHERE city = 'oslo' UNION SELECT age FROM person WHERE age < 30)"),
        (lambda u: count(u[0]), concat, "SELECT count(age) FROM (SELECT age FROM person WHERE city = 'oslo' UNION ALL SELECT age FROM person WHERE age < 30)"),
    ],
    ids=["sum of union column", "sum of concat column", "sum of concat", "count of union column", "count of concat column"],
)
def test_aggregate_over_a_one_column_set_operation(world, aggregate, combine, oracle):
    model, person, _ = world
    u = combine(
        model.where(person.city == "oslo").select(person.age), model.where(person.age < 30).select(person.age)
    )
    df = model.select(aggregate(u).alias("v")).to_df()
    assert frame_rows(df) == sql_rows(model, oracle)


@pytest.mark.parametrize("combine, keyword", [(union, "UNION"), (concat, "UNION ALL")])
def test_a_query_joined_on_a_one_member_set_operation_column(world, combine, keyword):
    """x == union(q)[0] reads q as SQL reads it: a set under UNION, every row under UNION ALL."""
    model, person, pet = world
    ages = combine(model.where(person.city == "rome").select(person.age))
    pt = pet.ref()
    q = model.where(pt.tag * 10 + 10 == ages[0]).select(pt.name)
    expected = sql_rows(
        model,
        "SELECT pet.name FROM pet JOIN (SELECT age FROM person WHERE city = 'rome' "
        + keyword + " SELECT age FROM person WHERE false) AS u ON pet.tag * 10 + 10 = u.age",
    )
    assert sorted(expected) == ([("cy",), ("rex",)] if keyword == "UNION" else [("cy",), ("rex",), ("rex",)])
    assert same_multiset(frame_rows(q.to_df()), expected)
    assert same_multiset(sql_rows(model, q.to_sql()), expected)


def test_a_plain_query_as_an_aggregate_argument_reads_its_one_column(world):
    model, person, _ = world
    df = model.select(sum(model.where(person.city == "rome").select(person.age)).alias("v")).to_df()
    assert frame_rows(df) == sql_rows(model, "SELECT sum(age) FROM (SELECT age FROM person WHERE city = 'rome')")


def test_parameters_are_bound_on_both_roads(world):
    model, person, pet = world
    u = union(
        model.where(person.age > Parameter("lo")).select(person.name), _names(model, pet)
    )
    expected = sql_rows(model, _P + "age > $lo UNION SELECT name FROM pet", {"lo": 36})
    assert same_multiset(frame_rows(u.to_df({"lo": 36})), expected)
    assert same_multiset(sql_rows(model, u.to_sql(), {"lo": 36}), expected)
    with pytest.raises(ValueError, match="no 'params' dict"):
        u.to_df()
    with pytest.raises(ValueError, match="a value for 'hi', which no Parameter of this query names"):
        u.to_df({"lo": 1, "hi": 2})


def test_pivot_reads_the_combined_rows(world):
    model, person, _ = world
    u = concat(
        model.where(person.city == "oslo").select(person.city.alias("c"), person.age.alias("a"), person.pid.alias("i")),
        model.where(person.city == "rome").select(person.city.alias("c"), person.age.alias("a"), person.pid.alias("i")),
    )
    df = u.pivot(0, 1, 2, {20: "young", 40: "old"}).to_df()
    assert list(df.columns)[1:] == ["young", "old"]
    expected = sql_rows(
        model,
        "SELECT city, sum(pid) FILTER (WHERE age = 20), sum(pid) FILTER (WHERE age = 40) FROM person GROUP BY city",
    )
    assert same_multiset(frame_rows(df), expected)


def test_violated_requirement_stops_the_run_but_not_the_text(world):
    model, person, _ = world
    model.require(person.age < 39)
    u = union(_names(model, person))
    assert u.to_sql().startswith("SELECT")
    with pytest.raises(ValueError, match="violated"):
        u.to_df()


def test_rules_are_settled_before_the_rows_are_read(world):
    """A member reading derived rows sees what the rules derive, in the first run after the rule."""
    from morvik_duckdb import Integer

    model, person, pet = world
    senior = model.Concept("Senior", identify_by={"pid": Integer})
    p = person.ref()
    model.where(p.age > 36).define(senior.new(pid=p.pid))
    u = union(model.select(senior.pid), model.where(pet.name == "rex").select(pet.tag))
    assert same_multiset(frame_rows(u.to_df()), sql_rows(
        model, "SELECT pid FROM person WHERE age > 36 UNION SELECT tag FROM pet WHERE name = 'rex'"
    ))
