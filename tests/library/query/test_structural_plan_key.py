"""The structural plan-cache key of queries built anew, against hand-written SQL.

A query built anew on every call finds its plan by a key of its structure; the
plan cache must never answer one query with another's plan. Every shape below
runs twice, interleaved with the others, and each run is checked against the
same question asked of DuckDB directly.
"""

import copy
import math

import pytest

from morvik_duckdb import Integer, Model, Parameter, String, concat, union
from morvik_duckdb.compiler.alias_canon import structural_plan_cache_key
from morvik_duckdb.std.aggregates import bottom, count, sum, top


@pytest.fixture(scope="module")
def world():
    model = Model("structural_key")
    company = model.Concept("Company", identify_by={"cid": Integer})
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{company} has {String:cname}")
    model.Property(f"{company} has {String:city}")
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} works at {company:employer}")
    con = model.con
    con.execute("INSERT INTO company (cid, cname, city) VALUES (1, 'Acme', 'Oslo'), (2, 'Bolt', NULL), (3, 'Cogs', 'Rome')")
    con.execute(
        "INSERT INTO person (pid, name, age, employer_id) VALUES (1, 'ann', 31, 1), (2, 'bob', 45, 1), (3, 'cy', 30, 2),"
        " (4, 'di', NULL, 3), (5, 'ed', 52, NULL), (6, NULL, 40, 3)"
    )
    yield model, company, person
    model.close()


# name -> (builder over (model, Company, Person), the same question in SQL)
SHAPES = {
    "base": (
        lambda m, c, p: (lambda x: m.where(x.age > 30).select(x.name.alias("n")))(p.ref()),
        "SELECT name AS n FROM person WHERE age > 30",
    ),
    "other_constant": (
        lambda m, c, p: (lambda x: m.where(x.age > 40).select(x.name.alias("n")))(p.ref()),
        "SELECT name AS n FROM person WHERE age > 40",
    ),
    "other_operator": (
        lambda m, c, p: (lambda x: m.where(x.age >= 30).select(x.name.alias("n")))(p.ref()),
        "SELECT name AS n FROM person WHERE age >= 30",
    ),
    "other_alias": (
        lambda m, c, p: (lambda x: m.where(x.age > 30).select(x.name.alias("m")))(p.ref()),
        "SELECT name AS m FROM person WHERE age > 30",
    ),
    "navigation_city": (
        lambda m, c, p: (lambda x: m.where(x.age > 30).select(x.employer.city.alias("n")))(p.ref()),
        "SELECT c.city AS n FROM person p JOIN company c ON p.employer_id = c.cid WHERE p.age > 30",
    ),
    "navigation_name": (
        lambda m, c, p: (lambda x: m.where(x.age > 30).select(x.employer.cname.alias("n")))(p.ref()),
        "SELECT c.cname AS n FROM person p JOIN company c ON p.employer_id = c.cid WHERE p.age > 30",
    ),
    "count_per_company": (
        lambda m, c, p: (lambda x, y: m.where(x.employer == y).select(
            y.cname.alias("n"), count(x).per(y).alias("v")))(p.ref(), c.ref()),
        "SELECT c.cname AS n, count(*) AS v FROM person p JOIN company c ON p.employer_id = c.cid"
        " GROUP BY c.cid, c.cname",
    ),
    "sum_per_company": (
        lambda m, c, p: (lambda x, y: m.where(x.employer == y).select(
            y.cname.alias("n"), sum(x.age).per(y).alias("v")))(p.ref(), c.ref()),
        "SELECT c.cname AS n, sum(p.age) AS v FROM person p JOIN company c ON p.employer_id = c.cid"
        " GROUP BY c.cid, c.cname",
    ),
    # One variable twice against two variables of one concept: the sharing is part of the key.
    "one_variable": (
        lambda m, c, p: (lambda x: m.where(x.age > 30, x.age < 50).select(x.name.alias("n")))(p.ref()),
        "SELECT name AS n FROM person WHERE age > 30 AND age < 50",
    ),
    # Two objects of one variable (a copy keeps its alias): one variable, as the SQL names it.
    "one_variable_two_objects": (
        lambda m, c, p: (lambda x: m.where(x.age > 30, copy.copy(x).age < 50).select(x.name.alias("n")).cross_join())(
            p.ref()),
        "SELECT name AS n FROM person WHERE age > 30 AND age < 50",
    ),
    "two_variables": (
        lambda m, c, p: (lambda x, y: m.where(x.age > 30, y.age < 50).select(x.name.alias("n")).cross_join())(
            p.ref(), p.ref()),
        "SELECT x.name AS n FROM person x, person y WHERE x.age > 30 AND y.age < 50",
    ),
}


def _ages_per_name(m, p, set_operation, bound):
    """The age total per name over a set operation of two queries of people (a channel union)."""
    x, y = p.ref(), p.ref()
    both = set_operation(m.where(x.age > bound).select(x.name.alias("n"), x.age.alias("a")),
                         m.where(y.age < 35).select(y.name.alias("n"), y.age.alias("a")))
    total = sum(both[1]).per(both[0])
    return m.select(both[0].alias("n"), total.alias("v"))


_AGES_PER_NAME_SQL = ("SELECT n, sum(a) AS v FROM (SELECT name AS n, age AS a FROM person WHERE age > {bound}"
                      " {op} SELECT name, age FROM person WHERE age < 35) GROUP BY n")

# The same keys and limit, ordered the other way: a top-K is no bottom-K.
SHAPES.update({
    "top_two_by_age": (
        lambda m, c, p: (lambda x: m.where(x.age > 0, top(2, x.age)).select(x.name.alias("n")))(p.ref()),
        "SELECT name AS n FROM person WHERE age > 0 ORDER BY age DESC LIMIT 2",
    ),
    "bottom_two_by_age": (
        lambda m, c, p: (lambda x: m.where(x.age > 0, bottom(2, x.age)).select(x.name.alias("n")))(p.ref()),
        "SELECT name AS n FROM person WHERE age > 0 ORDER BY age ASC LIMIT 2",
    ),
    # Two columns in the other order.
    "name_then_age": (
        lambda m, c, p: (lambda x: m.where(x.age > 30).select(x.name.alias("n"), x.age.alias("a")))(p.ref()),
        "SELECT name AS n, age AS a FROM person WHERE age > 30",
    ),
    "age_then_name": (
        lambda m, c, p: (lambda x: m.where(x.age > 30).select(x.age.alias("a"), x.name.alias("n")))(p.ref()),
        "SELECT age AS a, name AS n FROM person WHERE age > 30",
    ),
})

# Set operations: the generated name of each is a generated name of the key.
SHAPES.update({
    "set_operation": (
        lambda m, c, p: (lambda x, y: m.union(
            m.where(x.age > 40).select(x.name.alias("n")),
            m.where(y.age < 31).select(y.name.alias("n")),
        ))(p.ref(), p.ref()),
        "SELECT name AS n FROM person WHERE age > 40 UNION SELECT name FROM person WHERE age < 31",
    ),
    "over_concat": (lambda m, c, p: _ages_per_name(m, p, concat, 30),
                    _AGES_PER_NAME_SQL.format(bound=30, op="UNION ALL")),
    "over_concat_other_member": (lambda m, c, p: _ages_per_name(m, p, concat, 40),
                                 _AGES_PER_NAME_SQL.format(bound=40, op="UNION ALL")),
    "over_union": (lambda m, c, p: _ages_per_name(m, p, union, 30),
                   _AGES_PER_NAME_SQL.format(bound=30, op="UNION")),
})


def rows(df):
    def cell(value):
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return None
        return value.item() if hasattr(value, "item") else value

    return sorted((tuple(cell(v) for v in row) for row in df.itertuples(index=False)), key=repr)


def test_equal_builds_share_a_key_and_every_difference_splits_it(world):
    model, company, person = world
    keys = {}
    for name, (builder, _sql) in SHAPES.items():
        key = structural_plan_cache_key(builder(model, company, person))
        assert key is not None, name
        assert key == structural_plan_cache_key(builder(model, company, person)), name
        keys[name] = key
    assert len(set(keys.values())) == len(keys)


@pytest.mark.parametrize("cross", [False, True], ids=["plain", "cross_join_flag"])
def test_a_flag_set_after_building_splits_the_key(world, cross):
    model, company, person = world
    builder = SHAPES["base"][0]
    query = builder(model, company, person)
    if cross:
        query.cross_join()
    key = structural_plan_cache_key(query)
    plain = structural_plan_cache_key(builder(model, company, person))
    assert (key == plain) is not cross


def test_a_query_that_ran_keeps_its_key_and_its_one_plan(world):
    """What a run writes on the query (its contradiction and unsolvable flags) is an answer, not
    part of the question: run again, the same object and one built anew find the first plan."""
    model, company, person = world
    builder, sql = SHAPES["navigation_city"]
    query = builder(model, company, person)
    key = structural_plan_cache_key(query)
    for _ in range(3):
        assert rows(query.to_df()) == rows(model.con.execute(sql).df())
        assert structural_plan_cache_key(query) == key
    assert structural_plan_cache_key(builder(model, company, person)) == key
    assert [k for k in model._plan_cache if k == key] == [key]
    assert set(model._plan_cache[key]) >= {"sql", "scan_sql"}


def test_a_query_run_again_unchanged_is_not_walked_again(world, monkeypatch):
    """A run leaves the query as it was (its result flags aside), so from its second key on the
    query's key is vouched for by its snapshot: a run of any shape that changed a node in passing
    would walk it every time."""
    from morvik_duckdb.compiler import alias_canon

    model, company, person = world
    walked = []
    walk = alias_canon._structural_key

    def counted(query, snapshot=None):
        walked.append(query)
        return walk(query, snapshot)

    monkeypatch.setattr(alias_canon, "_structural_key", counted)
    for name, (builder, sql) in SHAPES.items():
        query = builder(model, company, person)
        for _ in range(2):
            assert rows(query.to_df()) == rows(model.con.execute(sql).df()), name
        del walked[:]
        for _ in range(3):
            assert rows(query.to_df()) == rows(model.con.execute(sql).df()), name
        assert not [q for q in walked if q is query], name


def test_queries_built_anew_answer_each_their_own_question(world):
    model, company, person = world
    con = model.con
    for _ in range(2):
        for name, (builder, sql) in SHAPES.items():
            got = builder(model, company, person).to_df()
            assert list(got.columns) == [d[0] for d in con.execute(sql).description], name
            assert rows(got) == rows(con.execute(sql).df()), name


class Opaque:
    """An object of another library: the key cannot tell what it holds."""


def _with_opaque_value(query):
    query.extra = Opaque()
    return query


# Queries keyed by their serialized text instead, each with the same question in SQL.
UNKEYED = {
    "generated_name_as_text": (
        lambda m, c, p: (lambda x: m.where(x.age > 30, x.name != str(x.alias)).select(
            x.name.alias("n")))(p.ref()),
        "SELECT name AS n FROM person WHERE age > 30 AND name IS NOT NULL",
    ),
    "foreign_value": (
        lambda m, c, p: (lambda x: _with_opaque_value(m.where(x.age > 30).select(x.name.alias("n"))))(
            p.ref()),
        "SELECT name AS n FROM person WHERE age > 30",
    ),
}


@pytest.mark.parametrize("name", list(UNKEYED))
def test_what_the_key_cannot_vouch_for_is_keyed_by_its_text_and_answers_right(world, name):
    model, company, person = world
    builder, sql = UNKEYED[name]
    assert structural_plan_cache_key(builder(model, company, person)) is None
    for _ in range(2):
        got = builder(model, company, person).to_df()
        assert rows(got) == rows(model.con.execute(sql).df())


# In-place changes to a query after it ran: name -> (build over (model, Company, Person) giving
# (query, what the change needs), the change, the question before and after it in SQL). The same
# object runs before and after; the key must follow the change and never answer with the old plan.
def _isin_names(m, c, p):
    x = p.ref()
    names = {"ann", "bob"}
    return m.where(x.name.isin(names)).select(x.name.alias("n")), names


def _isin_list(m, c, p):
    x = p.ref()
    names = ["ann", "bob"]
    return m.where(x.name.isin(names)).select(x.name.alias("n")), names


def _filters_replaced_then_edited(q, state):
    """The query's filter list is swapped for an equal copy (a run in between keys it anew), then
    the copy is edited in place: the key must follow the list the query holds now."""
    q.filters = list(q.filters)
    q.to_df()
    q.to_df()
    q.filters[0] = state[0].age < 40


def _older_than(m, c, p, bound=30):
    x = p.ref()
    condition = x.age > bound
    return m.where(condition).select(x.name.alias("n")), (x, condition)


def _with_employer(m, c, p):
    x = p.ref()
    employer_name = x.employer.cname
    return m.select(x.name.alias("n"), employer_name.alias("e")), employer_name.concept_ref


def _aliased(m, c, p):
    x = p.ref()
    column = x.name.alias("n")
    return m.where(x.age > 30).select(column), column


_NAMES_IN_SQL = "SELECT name AS n FROM person WHERE name IN ({})"
_OLDER_SQL = "SELECT name AS n FROM person WHERE age > {}"
MUTATIONS = {
    "a_set_in_isin_grows": (
        _isin_names, lambda q, names: names.add("cy"),
        _NAMES_IN_SQL.format("'ann', 'bob'"), _NAMES_IN_SQL.format("'ann', 'bob', 'cy'"),
    ),
    "a_set_in_isin_swaps_a_member": (
        _isin_names, lambda q, names: (names.discard("bob"), names.add("cy")),
        _NAMES_IN_SQL.format("'ann', 'bob'"), _NAMES_IN_SQL.format("'ann', 'cy'"),
    ),
    "a_list_in_isin_swaps_a_member_in_place": (
        _isin_list, lambda q, names: names.__setitem__(1, "cy"),
        _NAMES_IN_SQL.format("'ann', 'bob'"), _NAMES_IN_SQL.format("'ann', 'cy'"),
    ),
    "a_comparison_gets_another_constant": (
        _older_than, lambda q, state: setattr(state[1], "right", 44),
        _OLDER_SQL.format(30), _OLDER_SQL.format(44),
    ),
    "a_comparison_gets_another_operator": (
        _older_than, lambda q, state: setattr(state[1], "op", "<"),
        _OLDER_SQL.format(30), "SELECT name AS n FROM person WHERE age < 30",
    ),
    "a_comparison_gets_a_new_field_dict": (
        _older_than, lambda q, state: setattr(state[1], "__dict__", dict(vars(state[1]), right=44)),
        _OLDER_SQL.format(30), _OLDER_SQL.format(44),
    ),
    "a_filter_list_is_replaced_then_edited": (
        _older_than, _filters_replaced_then_edited,
        _OLDER_SQL.format(30), "SELECT name AS n FROM person WHERE age < 40",
    ),
    "a_filter_is_replaced": (
        _older_than, lambda q, state: q.filters.__setitem__(0, state[0].age < 40),
        _OLDER_SQL.format(30), "SELECT name AS n FROM person WHERE age < 40",
    ),
    "a_filter_is_added": (
        _older_than, lambda q, state: q.where(state[0].age < 50),
        _OLDER_SQL.format(30), "SELECT name AS n FROM person WHERE age > 30 AND age < 50",
    ),
    "a_navigation_is_made_optional": (
        _with_employer, lambda q, employer: employer.optional(),
        "SELECT p.name AS n, c.cname AS e FROM person p JOIN company c ON p.employer_id = c.cid",
        "SELECT p.name AS n, c.cname AS e FROM person p LEFT JOIN company c ON p.employer_id = c.cid",
    ),
    "a_column_is_renamed": (
        _aliased, lambda q, column: setattr(column, "alias_name", "m"),
        "SELECT name AS n FROM person WHERE age > 30", "SELECT name AS m FROM person WHERE age > 30",
    ),
}


def _answers(model, query, sql):
    got = query.to_df()
    expected = model.con.execute(sql)
    assert list(got.columns) == [d[0] for d in expected.description]
    assert rows(got) == rows(expected.df())


@pytest.mark.parametrize("name", list(MUTATIONS))
def test_a_query_changed_in_place_after_a_run_answers_its_new_question(world, name):
    model, company, person = world
    build, change, before, after = MUTATIONS[name]
    query, state = build(model, company, person)
    key = structural_plan_cache_key(query)
    # Run and keyed again and again first: a query reused holds its key while nothing changes.
    for _ in range(3):
        _answers(model, query, before)
        assert structural_plan_cache_key(query) == key
    change(query, state)
    assert structural_plan_cache_key(query) != key
    for _ in range(2):
        _answers(model, query, after)
    # The unchanged question, built anew, still finds its own plan.
    unchanged, _state = build(model, company, person)
    assert structural_plan_cache_key(unchanged) == key
    _answers(model, unchanged, before)


def test_a_node_given_another_class_after_runs_is_keyed_anew(world):
    """The key names each node's class: a node whose class is swapped in place (here for one the
    key cannot vouch for) must not keep the key its fields alone would still match."""
    model, company, person = world
    query, (_x, condition) = _older_than(model, company, person)
    key = structural_plan_cache_key(query)
    for _ in range(3):
        _answers(model, query, _OLDER_SQL.format(30))
        assert structural_plan_cache_key(query) == key
    condition.__class__ = type("Other", (type(condition),), {})
    assert structural_plan_cache_key(query) != key


def test_a_parameter_answers_each_binding_and_a_renamed_one_is_another_question(world):
    model, company, person = world
    bound = Parameter("bound")
    x = person.ref()
    query = model.where(x.age > bound).select(x.name.alias("n"))
    key = structural_plan_cache_key(query)
    for value in (30, 44, 30):
        got = model.where((lambda y: y.age > bound)(y := person.ref())).select(y.name.alias("n"))
        for q in (query, got):
            assert rows(q.to_df(params={"bound": value})) == rows(model.con.execute(_OLDER_SQL.format(value)).df())
        assert structural_plan_cache_key(got) == key
    bound.name = "other"
    assert structural_plan_cache_key(query) != key
    assert rows(query.to_df(params={"other": 44})) == rows(model.con.execute(_OLDER_SQL.format(44)).df())
