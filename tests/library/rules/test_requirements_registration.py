"""Registering requirements: names, the model's records, the engine's registration, narrowing."""

import json

import pytest

from morvik_duckdb.reasoners.rules.model_requirements import RequirementWrapper
from morvik_duckdb.query.query import Query


def engine_constraints(model):
    return json.loads(model.con.execute("SELECT vesk_get_constraints()").fetchall()[0][0])


@pytest.mark.parametrize("args, kwargs, expected", [
    (("N", "cond"), {}, "N"),
    (("cond", "N"), {}, "N"),
    (("cond", "A"), {"name": "B"}, "B"),
    (("N", "cond"), {"name": "X"}, "N"),
    (("cond",), {"name": "B"}, "B"),
    (("cond",), {"name": ""}, "default"),
    (("cond", ""), {}, ""),
    (("", "cond"), {}, ""),
], ids=["name-first", "name-second", "keyword-wins", "string-first-wins", "keyword",
        "empty-keyword", "empty-second", "empty-first"])
def test_requirement_names(shop, args, kwargs, expected):
    model = shop.model
    condition = shop.order.amount > 0
    args = tuple(condition if a == "cond" else a for a in args)
    wrapper = model.require(*args, **kwargs)
    name = wrapper.req_tuple[0]
    if expected == "default":
        assert name == "requirement_" + str(id(model)) + "_1"
    else:
        assert name == expected
    assert wrapper.req_tuple[1] is condition
    assert model.requirements[-1] is wrapper.req_tuple


def test_default_names_count_per_model(shop, model):
    from morvik_duckdb.model.model import Model

    o = shop.order
    first = model.require(o.amount > 0).req_tuple[0]
    model.require("named", o.amount > 0)
    second = model.require(o.qty >= 0).req_tuple[0]
    prefix = "requirement_" + str(id(model)) + "_"
    assert (first, second) == (prefix + "1", prefix + "2")
    other = Model("other")
    try:
        thing = other.Concept("Thing", identify_by={"k": "Integer"})
        assert other.require(thing.k > 0).req_tuple[0] == "requirement_" + str(id(other)) + "_1"
    finally:
        other.close()


def test_require_records_and_registers(shop):
    model = shop.model
    wrapper = model.require("positive", shop.order.amount > 0)
    assert isinstance(wrapper, RequirementWrapper) and wrapper.model is model
    name, condition, violation_query = wrapper.req_tuple
    assert isinstance(violation_query, Query)
    assert model.constraints["positive"] == violation_query.to_sql()
    assert engine_constraints(model)["positive"] == model.constraints["positive"]
    assert model._build_violation_sql(condition)[0] == model.constraints["positive"]


def test_a_failing_registration_still_records(monkeypatch, shop):
    """The engine refusing the statement changes nothing on the model's side."""
    from morvik_duckdb.reasoners.rules import model_requirements

    model = shop.model
    seen = []

    def refuse(m, name, sql):
        seen.append(name)
        try:
            m.con.execute("SELECT vesk_no_such_function(?, ?)", [name, sql]).fetchall()
        except Exception:
            pass

    monkeypatch.setattr(model_requirements, "_register_constraint", refuse)
    wrapper = model.require("kept", shop.order.amount > 0)
    assert seen == ["kept"] and model.requirements == [wrapper.req_tuple]
    assert "kept" in model.constraints and "kept" not in engine_constraints(model)


def test_the_registration_statement_swallows_engine_errors(shop):
    from morvik_duckdb.reasoners.rules.model_requirements import _register_constraint

    _register_constraint(shop.model, "n", None)  # the engine refuses a NULL SQL text
    assert "n" not in engine_constraints(shop.model)


def test_a_second_requirement_under_one_name(shop):
    model = shop.model
    model.require("r", shop.order.amount > 0)
    model.require("r", shop.order.qty > 0)
    assert [t[0] for t in model.requirements] == ["r", "r"]
    assert model.constraints["r"] == model.requirements[1][2].to_sql()


def test_a_refused_condition_records_nothing(shop):
    model = shop.model
    for bad, error in ((shop.order.amount + 1, TypeError), (5, TypeError), (None, ValueError)):
        with pytest.raises(error):
            model.require(bad)
        with pytest.raises(error):
            model.require("named", bad)
    assert model.requirements == [] and dict(model.constraints) == {}
    assert model.require(shop.order.amount > 0).req_tuple[0].endswith("_1")


# -- narrowing ------------------------------------------------------------------


def test_where_without_filters_recompiles_and_registers(shop):
    model = shop.model
    wrapper = model.require("r", shop.order.amount > 0)
    violation_query = wrapper.req_tuple[2]
    filters = list(violation_query.filters)
    model.constraints.data["r"] = "stale"
    assert wrapper.where() is wrapper
    assert violation_query._original_filters == filters
    assert violation_query._prescriptive_filters == filters
    assert model.constraints["r"] == violation_query.to_sql()
    assert engine_constraints(model)["r"] == model.constraints["r"]


def test_successive_where_calls_accumulate(shop):
    o = shop.order
    wrapper = shop.model.require("r", o.amount > 0)
    violation_query = wrapper.req_tuple[2]
    before = list(violation_query.filters)
    f1, f2 = o.qty > 0, o.qty < 9
    assert wrapper.where(f1).where(f2) is wrapper
    assert violation_query._original_filters == before
    assert violation_query._prescriptive_filters[-2:] == [f1, f2]
    assert violation_query._prescriptive_filters is not violation_query.filters


def test_wrapper_require_is_a_separate_requirement(shop):
    o = shop.order
    first = shop.model.require("a", o.amount > 0).where(o.qty > 0)
    second = first.require("b", o.amount > 1)
    assert isinstance(second, RequirementWrapper) and second is not first
    assert second.req_tuple[0] == "b"
    assert not any(f is first.req_tuple[2].filters[-1] for f in second.req_tuple[2].filters)


def test_where_on_a_requirement_without_query_does_nothing(shop):
    wrapper = RequirementWrapper(shop.model, ("u", None, None))
    assert wrapper.where(shop.order.amount > 0) is wrapper
    assert "u" not in shop.model.constraints


def test_narrowed_sql_is_what_the_check_runs(shop, rows):
    """An aggregate narrowed with where registers SQL that checks the narrowed rows, not an
    empty query."""
    from morvik_duckdb.std import aggregates as agg

    o, c = shop.order.ref(), shop.customer.ref()
    join = o.customer == c
    wrapper = shop.model.require("cap", agg.sum(o.amount).per(c) <= 100).where(join)
    registered = shop.model.constraints["cap"]
    assert registered.startswith("SELECT 1 FROM (")
    assert len(rows(shop.model, registered)) == 1  # customer 1: 120
    assert engine_constraints(shop.model)["cap"] == registered
    assert wrapper.req_tuple[2].filters == [join]


def test_concept_and_query_require_reach_the_model(shop):
    o = shop.order.ref()
    assert shop.customer.require(shop.customer.name) is shop.customer
    assert shop.model.requirements[-1][0] == "Customer_requirement"
    wrapper = shop.model.where(o.amount > 50).require(o.qty > 0, name="q")
    name, condition, violation_query = wrapper.req_tuple
    assert name == "q" and condition is violation_query
    assert violation_query._original_condition.op == ">"
