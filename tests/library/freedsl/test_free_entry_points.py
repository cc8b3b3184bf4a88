"""The DSL without naming a model: which model a call runs against, and the node builders."""

import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer, Model, String
from morvik_duckdb.dsl.expression import AliasedExpression, DistinctExpression, NegatedExpression
from morvik_duckdb.model.semantic_helpers import _infer_model
from morvik_duckdb.query import query as query_module
from morvik_duckdb.std.aggregates import RankExpression

MIXED = r"combines concepts of two models, Model .m1. and Model .m2. -- "
MIXED_ANY = r"combines concepts of two models, Model .\w+. and Model .\w+. -- "
NO_ACTIVE = "No active Model defined. Initialize a Model first."


def _person_model(name, rows):
    model = Model(name)
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} has {String:name}")
    for pid, age, who in rows:
        model.con.execute("INSERT INTO person VALUES (?, ?, ?)", [pid, age, who])
    return model, person


@pytest.fixture
def two_models():
    """M1 with three people, then M2 (made later, so active) with one."""
    m1, p1 = _person_model("m1", [(1, 30, "ann"), (2, 17, "bob"), (3, 45, "cy")])
    m2, p2 = _person_model("m2", [(9, 99, "zed")])
    yield m1, p1, m2, p2
    m1.close()
    m2.close()


@pytest.fixture
def no_active_model():
    saved = getattr(query_module._active_model_local, "model", None)
    query_module.set_active_model(None)
    yield
    query_module.set_active_model(saved)


def test_query_of_an_earlier_model_runs_on_that_model(two_models):
    m1, p1, m2, _ = two_models
    assert query_module.get_active_model() is m2
    q = md.where(p1.age > 18).select(p1.name)
    assert q.model is m1
    assert sorted(q.to_df()["name"]) == ["ann", "cy"]
    assert md.select(p1.name).model is m1
    ref = p1.ref()
    assert md.where(ref.age > 40).model is m1


@pytest.mark.parametrize("call", [
    lambda p1, p2: md.where(p1.age == p2.age),
    lambda p1, p2: md.where(p1.age > 1, p2.age > 1),
    lambda p1, p2: md.select(p1.name, p2.name),
    lambda p1, p2: md.define(p1.age == p2.age),
    lambda p1, p2: md.require(p1.age == p2.age),
], ids=["where-one-filter", "where-two-filters", "select", "define", "require"])
def test_concepts_of_two_models_are_refused(two_models, call):
    m1, p1, m2, p2 = two_models
    before = (m1.ref_counter, m2.ref_counter, len(m1.requirements), len(m2.requirements))
    with pytest.raises(ValueError, match=MIXED):
        call(p1, p2)
    assert (m1.ref_counter, m2.ref_counter, len(m1.requirements), len(m2.requirements)) == before


def test_two_models_on_one_database_are_two_models(tmp_path, clean_env):
    path = str(tmp_path / "shared.duckdb")
    m1 = Model("a", db_path=path)
    m2 = Model("b", connection=m1.con._con)
    try:
        a = m1.Concept("A", identify_by={"aid": Integer})
        b = m2.Concept("B", identify_by={"bid": Integer})
        with pytest.raises(ValueError, match=MIXED_ANY):
            md.where(a.aid == b.bid)
    finally:
        m2.close()
        m1.close()


@pytest.mark.parametrize("args", [(), (1, "x")], ids=["nothing", "literals-only"])
def test_no_concept_means_the_active_model(two_models, args):
    _, _, m2, _ = two_models
    assert _infer_model(*args, None) is None
    assert md.select(*args).model is m2
    assert md.where().model is m2


@pytest.mark.parametrize("call", [
    lambda: md.where(),
    lambda: md.select(1),
    lambda: md.require(md.Parameter("p") > 1),
])
def test_no_concept_and_no_active_model_is_a_clear_error(no_active_model, call):
    with pytest.raises(ValueError, match=NO_ACTIVE):
        call()


def test_a_nested_query_carries_its_model(two_models):
    m1, p1, m2, _ = two_models
    inner = m1.where(p1.age > 18).select(p1.pid)
    assert md.select(md.count(inner)).model is m1
    set_operation = md.union(inner, m1.where(p1.age < 18).select(p1.pid))
    assert _infer_model(set_operation) is m1
    entity = p1.new(pid=4)
    assert _infer_model(entity) is m1


def test_require_names_each_condition(two_models):
    m1, p1, _, _ = two_models
    one = md.require(p1.age >= 0)
    assert one.req_tuple[0].startswith("requirement_" + str(id(m1)))
    assert md.require(p1.age < 200, "cap").req_tuple[0] == "cap"
    assert md.require(p1.age < 201, name="cap2").req_tuple[0] == "cap2"
    assert md.require(p1.age < 202, "cap3", name=None).req_tuple[0] == "cap3"
    for form in (lambda: md.require(p1.age > -1, p1.age < 300, "lim"),
                 lambda: md.require(p1.age > -1, p1.age < 300, name="lim")):
        results = form()
        assert [r.req_tuple[0] for r in results] == ["lim_1", "lim_2"]
    assert {"cap", "cap2", "cap3", "lim_1", "lim_2"} <= set(m1.constraints)


@pytest.mark.parametrize("call, message", [
    (lambda p: md.require(p.age > 0, "n", name="m"), "require() got a name both positionally and as a keyword"),
    (lambda p: md.require(), "require() needs at least one condition"),
    (lambda p: md.require("only a name"), "require() needs at least one condition"),
])
def test_require_call_form_errors(two_models, call, message):
    with pytest.raises(TypeError) as caught:
        call(two_models[1])
    assert str(caught.value) == message


def test_require_resolves_each_condition_on_its_own_model(two_models):
    m1, p1, m2, p2 = two_models
    first, second = md.require(p1.age >= 0, p2.age >= 0, "adult")
    assert (first.model, second.model) == (m1, m2)
    assert "adult_1" in m1.constraints and "adult_2" in m2.constraints
    assert "adult_1" not in m2.constraints


def test_require_keeps_conditions_registered_before_a_failing_one(two_models):
    m1, p1, _, p2 = two_models
    with pytest.raises(ValueError, match=MIXED):
        md.require(p1.age >= 0, p1.age == p2.age, "pair")
    assert "pair_1" in m1.constraints


def test_negation_builders(two_models):
    _, p1, _, _ = two_models
    single = md.not_(p1.age > 3)
    assert isinstance(single, NegatedExpression) and single.strict_sql is False
    assert single.expr.op == ">"
    both = md.not_sql(p1.age > 3, p1.age < 9)
    assert both.strict_sql is True
    assert both.expr.op == "&" and both.expr.left.op == ">" and both.expr.right.op == "<"
    for builder, name in ((md.not_, "not_"), (md.not_sql, "not_sql")):
        with pytest.raises(ValueError) as caught:
            builder()
        assert str(caught.value) == name + " requires at least one expression"
    for wrapped in (lambda: md.not_(p1.age.isin([1, None])),
                    lambda: md.not_(p1.age > 0, p1.age.isin([1, None]))):
        with pytest.raises(ValueError, match="contains None"):
            wrapped()


def test_not_sql_differs_from_not_only_on_null(two_models):
    m1, p1, _, _ = two_models
    m1.con.execute("INSERT INTO person VALUES (4, NULL, 'dee')")
    lenient = md.where(md.not_(p1.age == 30)).select(p1.name).to_df()
    strict = md.where(md.not_sql(p1.age == 30)).select(p1.name).to_df()
    assert sorted(lenient["name"]) == ["bob", "cy", "dee"]
    assert sorted(strict["name"]) == ["bob", "cy"]


def test_alias_distinct_rank_and_new(two_models):
    _, p1, _, _ = two_models
    with pytest.raises(ValueError) as caught:
        md.alias(None, "total")
    assert str(caught.value) == (
        "alias(expr, 'total') received expr=None -- did you forget to build the expression before "
        "aliasing it?"
    )
    unnamed = md.alias(p1.age, None)
    assert isinstance(unnamed, AliasedExpression) and unnamed.alias_name is None
    name = p1.name
    one = md.distinct(name)
    assert isinstance(one, DistinctExpression)
    assert type(one.exprs) is tuple and len(one.exprs) == 1 and one.exprs[0] is name
    assert md.distinct().exprs == ()
    ranked = md.rank_desc(p1.age, p1.name)
    assert isinstance(ranked, RankExpression)
    assert [(k.direction, k.expr.name) for k in ranked.sort_keys] == [("DESC", "age"), ("DESC", "name")]
    assert [k.direction for k in md.rank_asc(p1.age).sort_keys] == ["ASC"]
    assert list(md.rank_asc().sort_keys) == []
    created = md.New(p1, pid=7, name="eve")
    assert created._concept is p1 and created._properties == {"pid": 7, "name": "eve"}


def test_ranks_order_rows(two_models):
    _, p1, _, _ = two_models
    frame = md.select(p1.name, md.alias(md.rank_desc(p1.age), "r")).to_df()
    assert dict(zip(frame["name"], frame["r"])) == {"cy": 1, "ann": 2, "bob": 3}


def test_define_states_the_rule_on_the_model_it_reads(two_models):
    m1, p1, m2, p2 = two_models
    builder = md.define(p1.age == 5)
    assert builder.model is m1 and builder in m1._pending_rules
    m1.flush_pending_rules()
    assert m1.con.execute("SELECT DISTINCT age FROM person").fetchall() == [(5,)]
    assert m2.con.execute("SELECT age FROM person").fetchall() == [(99,)]
