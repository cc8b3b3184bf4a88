"""DSL calls that refuse, where they are written, what used to compile to wrong rows or fail deep inside.

Filters that are not conditions, constant grouping keys, arithmetic and
numeric aggregates over text, relationship calls with the wrong number of
ends, and `params` that do not match the query's parameters. The accepted
neighbours run end to end and are checked against hand-written SQL.
"""

import pytest





@pytest.fixture(scope="module")
def w():
    import types

    from morvik_duckdb import Integer, Model, String
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.property import Property

    m = Model()
    person = Concept(m, "Person", identify_by={"pid": Integer})
    company = Concept(m, "Company", identify_by={"cid": Integer})
    Property(m, "{Concept:Person} has {Primitive:Integer:age}")
    name = Property(m, "{Concept:Person} has {Primitive:String:name}")
    Property(m, "{Concept:Person} has {Primitive:Boolean:flag}")
    Property(m, "{Concept:Person} has {Primitive:Date:born}")
    works = m.Relationship(f"{person} works at {company}")
    adult = m.Relationship(f"{person} is adult")
    speaks = m.Relationship(f"{person} speaks {String:language}")
    rated = m.Relationship(f"{person} rated {company} with {Integer:score}")
    m.con.execute(
        "INSERT INTO person (pid, age, name, flag, born) VALUES (1, 40, 'ann', true, DATE '1984-01-02'), "
        "(2, 20, 'bob', false, NULL), (3, NULL, 'cy', NULL, NULL)"
    )
    yield types.SimpleNamespace(
        m=m, P=person, C=company, p=person.ref(), c=company.ref(), name=name, works=works,
        adult=adult, speaks=speaks, rated=rated,
    )
    m.close()


def _names(df):
    return sorted(df.iloc[:, 0].tolist())


def _sql_names(w, where):
    return sorted(r[0] for r in w.m.con.execute("SELECT name FROM person WHERE " + where).fetchall())


# -- filters ---------------------------------------------------------------

NOT_A_CONDITION = r"where\(\.\.\.\) received {} where a condition was expected -- "


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda w, agg: w.m.where(5), NOT_A_CONDITION.format(r"5 \(int\)")),
        (lambda w, agg: w.m.select(w.p.name).where(2.5), NOT_A_CONDITION.format(r"2\.5 \(float\)")),
        (lambda w, agg: w.m.where("age > 3"), r"where\('age > 3'\) received a bare string -- that's SQL syntax"),
        (lambda w, agg: w.m.where(w.p.age + 1), NOT_A_CONDITION.format("an arithmetic expression")),
        (lambda w, agg: w.m.where(agg.count(w.p)), NOT_A_CONDITION.format("an aggregate")),
        (lambda w, agg: w.m.where(agg.sum(w.p.age).alias("n")), NOT_A_CONDITION.format("an aggregate")),
        (lambda w, agg: w.m.where(agg.rank(agg.desc(w.p.age))), NOT_A_CONDITION.format("a ranking or window value")),
        (lambda w, agg: agg.count(w.p).where(7), NOT_A_CONDITION.format(r"7 \(int\)")),
        (lambda w, agg: agg.exists(w.p).where("flag"), r"where\('flag'\) received a bare string"),
        (lambda w, agg: w.m.where(w.p.age > 1).require(5), r"require\(\.\.\.\) received 5 \(int\) where a condition"),
    ],
)
def test_non_conditions_are_refused_at_the_call(w, build, message):
    from morvik_duckdb.std import aggregates

    with pytest.raises(TypeError, match=message):
        build(w, aggregates)


def test_a_refused_filter_leaves_the_query_unchanged(w):
    q = w.m.where(w.p.age > 30)
    with pytest.raises(TypeError):
        q.where(w.p.flag, 5)
    assert len(q.filters) == 1


@pytest.mark.parametrize(
    "filters, where",
    [
        (lambda w: [True], "true"),
        (lambda w: [False], "false"),
        (lambda w: [w.p.flag], "flag"),
        (lambda w: [w.p.age], "age IS NOT NULL"),
        (lambda w: [w.p.age > 30], "age > 30"),
        (lambda w: [w.adult(w.p, False), w.p.age < 30], "NOT is_adult AND age < 30"),
    ],
)
def test_conditions_keep_their_rows(w, filters, where):
    df = w.m.where(*filters(w)).select(w.p.name).to_df()
    assert _names(df) == _sql_names(w, where)


# -- grouping keys ---------------------------------------------------------


@pytest.mark.parametrize(
    "build",
    [
        lambda w, agg: agg.count(w.p).per(5),
        lambda w, agg: agg.count(w.p).per(w.p.name, "name"),
        lambda w, agg: agg.per(5).count(w.p),
        lambda w, agg: agg.exists(w.p).per(1.5),
        lambda w, agg: w.m.select(w.p.name, agg.count(w.p)).rollup(5),
    ],
)
def test_constant_grouping_keys_are_refused(w, build):
    from morvik_duckdb.std import aggregates

    with pytest.raises(TypeError, match=r"^\.(per|rollup)\(.*\) received a constant where a grouping key"):
        build(w, aggregates)


def test_grouping_by_a_column_still_groups(w):
    from morvik_duckdb.std.aggregates import count

    df = w.m.select(w.p.flag, count(w.p).per(w.p.flag).alias("n")).to_df()
    got = sorted(zip(df["flag"].astype(object).where(df["flag"].notna(), None), df["n"]), key=str)
    want = sorted(w.m.con.execute("SELECT flag, count(*) FROM person GROUP BY flag").fetchall(), key=str)
    assert got == want


# -- arithmetic and numeric aggregates -----------------------------------------


@pytest.mark.parametrize(
    "build, op, label, type_name",
    [
        (lambda w, String: w.p.name + 1, "+", "name", "String"),
        (lambda w, String: 1 + w.p.name, "+", "name", "String"),
        (lambda w, String: w.p.name * 2, "*", "name", "String"),
        (lambda w, String: w.p.flag - 1, "-", "flag", "Boolean"),
        (lambda w, String: 2 / w.p.flag, "/", "flag", "Boolean"),
        (lambda w, String: w.P.name / w.p.age, "/", "name", "String"),
        (lambda w, String: String.ref("s") + 1, "+", "s", "String"),
        (lambda w, String: w.name + 1, "+", "name", "String"),
        (lambda w, String: w.speaks - 1, "-", "language", "String"),
    ],
)
def test_arithmetic_on_text_or_truth_values_is_refused(w, build, op, label, type_name):
    from morvik_duckdb import String

    with pytest.raises(TypeError) as info:
        build(w, String)
    assert str(info.value).startswith(f"'{op}' on '{label}': it is a {type_name} property, and arithmetic")


@pytest.mark.parametrize(
    "build, sql",
    [
        (lambda w: w.p.age + 1, "age + 1"),
        (lambda w: 100 - w.p.age, "100 - age"),
        (lambda w: w.p.age * w.p.age, "age * age"),
        (lambda w: w.p.born + 1, "born + 1"),
    ],
)
def test_arithmetic_on_numbers_and_dates_still_runs(w, build, sql):
    df = w.m.where(w.p.age > 30).select(build(w).alias("v")).to_df()
    want = w.m.con.execute("SELECT " + sql + " AS v FROM person WHERE age > 30").df()
    assert df["v"].tolist() == want["v"].tolist()


def test_numeric_aggregate_of_text_is_refused_and_of_truth_values_sums_them(w):
    from morvik_duckdb.std.aggregates import avg, sum

    with pytest.raises(TypeError, match=r"^avg\(\.\.\.\) requires a numeric argument; 'name' is a String property"):
        avg(w.p.name)
    df = w.m.select(sum(w.p.flag).alias("n")).to_df()
    assert df["n"].tolist() == [w.m.con.execute("SELECT sum(flag) FROM person").fetchone()[0]]


# -- relationship calls ----------------------------------------------------


@pytest.mark.parametrize(
    "rel, args, message",
    [
        ("works", lambda w: (), r"works_at\(\.\.\.\) takes 2 arguments \(source, target\); 0 were given"),
        ("works", lambda w: (w.p,), r"works_at\(\.\.\.\) takes 2 arguments \(source, target\); 1 was given"),
        ("works", lambda w: (w.p, w.c, 1), r"takes 2 arguments \(source, target\); 3 were given"),
        ("adult", lambda w: (), r"is_adult\(\.\.\.\) takes 1 or 2 arguments \(source, optionally the truth value\)"),
        ("adult", lambda w: (w.p, True, 3), r"is_adult\(\.\.\.\) takes 1 or 2 arguments"),
        ("speaks", lambda w: (w.p,), r"language\(\.\.\.\) takes 2 arguments \(source, value\); 1 was given"),
        ("speaks", lambda w: (w.p, "en", "fr"), r"language\(\.\.\.\) takes 2 arguments"),
        ("rated", lambda w: (w.p, 3), r"rated_with\(\.\.\.\) takes 3 arguments \(source, target, value\); 2 were"),
        ("rated", lambda w: (w.p, w.c, 3, 4), r"rated_with\(\.\.\.\) takes 3 arguments"),
    ],
)
def test_relationship_calls_with_the_wrong_number_of_ends_are_refused(w, rel, args, message):
    with pytest.raises(TypeError, match=message):
        getattr(w, rel)(*args(w))


@pytest.mark.parametrize(
    "rel, args",
    [("works", lambda w: (w.p, w.c)), ("adult", lambda w: (w.p,)), ("adult", lambda w: (w.p, False)),
     ("speaks", lambda w: (w.p, "en")), ("rated", lambda w: (w.p, w.c, 3))],
)
def test_relationship_calls_with_every_end_are_built(w, rel, args):
    from morvik_duckdb.dsl.expression import RelationshipCall

    assert isinstance(getattr(w, rel)(*args(w)), RelationshipCall)


# -- parameters ------------------------------------------------------------


@pytest.mark.parametrize(
    "params, problem",
    [
        ({"y": 1}, r"no value for 'x'; a value for 'y', which no Parameter of this query names"),
        ({}, r"no value for 'x'\."),
        ({"x": 30, "lim": 1}, r"a value for 'lim', which no Parameter"),
    ],
)
def test_params_must_name_exactly_the_query_parameters(w, params, problem):
    from morvik_duckdb import Parameter

    q = w.m.where(w.p.age > Parameter("x")).select(w.p.name)
    with pytest.raises(ValueError, match=r"^to_df\(params=\.\.\.\) does not match the query's parameters: " + problem):
        q.to_df(params)
    assert _names(q.to_df({"x": 30})) == _sql_names(w, "age > 30")


def test_params_are_found_in_a_top_limit_and_must_be_a_dict(w):
    from morvik_duckdb import Parameter
    from morvik_duckdb.std.aggregates import desc, top

    q = w.m.where(w.p.age > Parameter("x"), top(Parameter("k"), desc(w.p.age))).select(w.p.name)
    with pytest.raises(ValueError, match=r"no value for 'k'\. This query's parameters are: 'k', 'x'"):
        q.to_df({"x": 0})
    assert _names(q.to_df({"x": 0, "k": 1})) == ["ann"]
    with pytest.raises(TypeError, match=r"^to_df\(params=\.\.\.\) takes a dict of parameter values by name, got list"):
        q.to_df([0, 1])


@pytest.mark.parametrize("name", [3, None, b"x", 1.5])
def test_parameter_names_that_are_not_text_are_a_type_error(name):
    from morvik_duckdb import Parameter

    with pytest.raises(TypeError) as info:
        Parameter(name)
    assert str(info.value).startswith(f"Parameter({name!r}) is not a valid parameter name -- must start with")
