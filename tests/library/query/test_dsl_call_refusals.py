"""DSL calls that refuse, where they are written, what used to compile to wrong rows or fail deep inside.

Filters that are not conditions, constant grouping keys, arithmetic and
numeric aggregates over text, relationship calls with the wrong number of
ends, member calls with arguments they would drop or compare as a list, bare
strings selected as columns, declarations called directly without a source,
and `params` that do not match the query's parameters. The accepted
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


# -- member calls and direct calls of a declaration --------------------------


@pytest.fixture(scope="module")
def staff():
    """People with a boss (a concept-valued property) and employers (a relationship)."""
    import types

    from morvik_duckdb import Integer, Model
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.property import Property

    m = Model()
    person = Concept(m, "Person", identify_by={"pid": Integer})
    company = Concept(m, "Company", identify_by={"cid": Integer})
    age = Property(m, "{Concept:Person} has {Primitive:Integer:age}")
    name = Property(m, "{Concept:Person} has {Primitive:String:name}")
    boss = Property(m, "{Concept:Person} has {Concept:Person:boss}")
    works = m.Relationship(f"{person} works at {company}")
    m.con.execute(
        "INSERT INTO person (pid, age, name, boss_id) VALUES (1, 40, 'ann', NULL), (2, 20, 'bob', 1), "
        "(3, 30, 'cy', 2), (4, NULL, 'di', 1)"
    )
    m.con.execute("INSERT INTO company (cid) VALUES (10), (20)")
    m.con.execute("INSERT INTO rel_person_works_at_company VALUES (1, 10), (2, 10), (3, 20)")
    yield types.SimpleNamespace(
        m=m, P=person, C=company, p=person.ref(), q=person.ref(), c=company.ref(),
        age=age, name=name, boss=boss, works=works,
    )
    m.close()


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda s: s.p.age(1, 2), r"^'age' holds one value: p\.age\(v\) is the same as p\.age == v.*; 2 arguments"),
        (lambda s: s.p.name("ann", "bob", "cy"), r"^'name' holds one value.*; 3 arguments were given"),
        (lambda s: s.P.age(s.p, 1, 2), r"^'age' holds one value.*; 3 arguments were given"),
        (lambda s: s.p.works_at(s.q, s.c), r"\.works_at\(\.\.\.\) on an instance takes its target only"),
        (lambda s: s.p.boss(s.q, s.p), r"\.boss\(\.\.\.\) on an instance takes its target only.*2 arguments"),
        (lambda s: s.P.works_at(s.p, s.c, s.q), r"^works_at\(\.\.\.\) takes 2 arguments \(source, target\); 3"),
        (lambda s: s.P.boss(s.p, s.q, s.p), r"^boss\(\.\.\.\) takes 2 arguments \(source, target\); 3"),
    ],
)
def test_member_calls_that_would_drop_or_list_arguments_are_refused(staff, build, message):
    with pytest.raises(TypeError, match=message):
        build(staff)


@pytest.mark.parametrize(
    "condition, sql",
    [
        (lambda s: s.p.age(40), "SELECT name FROM person WHERE age = 40"),
        (lambda s: s.P.age(s.p, 20), "SELECT name FROM person WHERE age = 20"),
        (lambda s: s.age(s.p, 30), "SELECT name FROM person WHERE age = 30"),
        (lambda s: s.name(s.p, "di"), "SELECT name FROM person WHERE name = 'di'"),
        (lambda s: s.p.works_at(s.c) & (s.c.cid == 10),
         "SELECT p.name FROM person p JOIN rel_person_works_at_company r ON r.source_id = p.pid "
         "WHERE r.target_id = 10"),
        (lambda s: s.P.works_at(s.p, s.c) & (s.c.cid == 20),
         "SELECT p.name FROM person p JOIN rel_person_works_at_company r ON r.source_id = p.pid "
         "WHERE r.target_id = 20"),
        (lambda s: s.works(s.p, s.c) & (s.c.cid == 10),
         "SELECT p.name FROM person p JOIN rel_person_works_at_company r ON r.source_id = p.pid "
         "WHERE r.target_id = 10"),
        (lambda s: s.p.works_at(s.p, s.c) & (s.c.cid == 10),
         "SELECT p.name FROM person p JOIN rel_person_works_at_company r ON r.source_id = p.pid "
         "WHERE r.target_id = 10"),
        (lambda s: s.boss(s.p, s.q) & (s.q.name == "ann"),
         "SELECT p.name FROM person p JOIN person b ON p.boss_id = b.pid WHERE b.name = 'ann'"),
        (lambda s: s.p.boss(s.q) & (s.q.name == "bob"),
         "SELECT p.name FROM person p JOIN person b ON p.boss_id = b.pid WHERE b.name = 'bob'"),
    ],
)
def test_accepted_call_forms_keep_their_rows(staff, condition, sql):
    df = staff.m.where(condition(staff)).select(staff.p.name).to_df()
    assert _names(df) == sorted(r[0] for r in staff.m.con.execute(sql).fetchall())


@pytest.mark.parametrize(
    "call, where, message",
    [
        (lambda s: s.name(s.p), True, r"^name\(\.\.\.\) called on the declaration takes its source first: "
         r"name\(p, v\), the same as p\.name == v; 1 argument was given"),
        (lambda s: s.age(s.p), False, r"^age\(\.\.\.\) called on the declaration.*1 argument was given"),
        (lambda s: s.age(), True, r"^age\(\.\.\.\) called on the declaration.*0 arguments were given"),
        (lambda s: s.age(1, 2), True, r"^age\(\.\.\.\) called on the declaration.*2 arguments were given"),
        (lambda s: s.age(s.p, 1, 2), True, r"^age\(\.\.\.\) called on the declaration.*3 arguments"),
    ],
)
def test_declaration_calls_without_a_source_are_refused_when_written(staff, call, where, message):
    node = call(staff)
    q = staff.m.where(node).select(staff.p.name) if where else staff.m.select(node)
    with pytest.raises(TypeError, match=message):
        q.to_df()
    with pytest.raises(TypeError, match=message):
        q.to_sql()


@pytest.mark.parametrize(
    "projections",
    [lambda s: ("name",), lambda s: (s.p.name, "age"), lambda s: (s.p.name, "")],
)
def test_bare_strings_are_not_selected_as_columns(staff, projections):
    selected = projections(staff)
    text = [p for p in selected if isinstance(p, str)][0]
    q = staff.m.select(*selected)
    message = r"^select\(" + repr(text) + r"\) received a bare string -- that's SQL syntax, not Morvik"
    with pytest.raises(TypeError, match=message):
        q.to_df()
    with pytest.raises(TypeError, match=message):
        q.to_sql()
    nested = staff.m.where(staff.p.age > staff.m.where(staff.q.age > 1).select("x")).select(staff.p.name)
    with pytest.raises(TypeError, match=r"^select\('x'\) received a bare string"):
        nested.to_df()


def test_a_string_value_of_a_case_arm_is_still_selected(staff):
    s = staff
    label = (s.m.where(s.p.age > 25).select("senior") | "junior").alias("band")
    df = s.m.select(s.p.name, label).to_df()
    want = s.m.con.execute(
        "SELECT name, CASE WHEN age > 25 THEN 'senior' ELSE 'junior' END FROM person"
    ).fetchall()
    assert sorted(zip(df["name"], df["band"])) == sorted(want)
