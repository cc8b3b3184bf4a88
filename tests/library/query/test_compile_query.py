"""`compile_query`: plan-cache halves, asserted-key bracket, flags, failures."""

import pytest

from morvik_duckdb.compiler import ast_serializer_query
from morvik_duckdb.compiler import catalog_sync as cs
from morvik_duckdb.compiler.main import (
    _asserted_key_compile_count,
    _contains_aggregate_or_window,
    _strip_postprocess_only_columns,
    compile_query,
)
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.expression import AliasedExpression, Expression, FunctionCallExpression
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.query.query import Query
from morvik_duckdb.sql.model_session import session_of

from query_fakes import EngineCon, Result, engine_model, fake_serialize, isolate_compile_side


@pytest.fixture
def model(monkeypatch):
    isolate_compile_side(monkeypatch)
    return engine_model()


def _query(model, value=1):
    return Query(model).where(Expression(Parameter("p"), "=", value))


def test_miss_then_hit_and_parameters_become_placeholders(model):
    model.con.compiled_sql = "SELECT 1 WHERE a = '__VESK_PARAM_p__'"
    q = _query(model)
    assert compile_query(q) == "SELECT 1 WHERE a = $p"
    sent = len(model.con.statements)
    again = _query(model)
    assert compile_query(again) == "SELECT 1 WHERE a = $p"
    assert len(model.con.statements) == sent  # the hit sends nothing
    assert "is_contradiction" not in again.__dict__  # only flags the entry holds
    (entry,) = session_of(model).compiling.plan_cache.values()
    entry["_graph_ctes"] = {"c": "SELECT 2"}
    compile_query(again)
    assert again._graph_ctes == {"c": "SELECT 2"}


def test_for_sql_text_and_execution_compiles_have_separate_entries(model):
    q = _query(model)
    compile_query(q)
    compile_query(q, for_sql_text=True)
    keys = list(session_of(model).compiling.plan_cache.keys())
    assert len(keys) == 2 and any(isinstance(k, tuple) and k[0] == "for_sql_text" for k in keys)


def test_table_name_half_survives_and_an_asserted_key_drops_both(model):
    q = _query(model)
    compile_query(q)
    (key,) = session_of(model).compiling.plan_cache.keys()
    session_of(model).compiling.plan_cache[key]["sql"] = "SELECT * FROM table_name_road"
    compile_query(_query(model, value=2))  # another key; leaves the first alone
    session_of(model).compiling.plan_cache.clear()
    session_of(model).compiling.plan_cache[key] = {"sql": "S"}
    compile_query(q)  # an entry without compiled_sql is a miss, then filled
    assert session_of(model).compiling.plan_cache[key]["sql"] == "S" and "compiled_sql" in session_of(model).compiling.plan_cache[key]
    session_of(model).compiling.plan_cache[key].pop("compiled_sql")
    model.con.count_step = 1
    compile_query(q)
    assert key not in session_of(model).compiling.plan_cache


@pytest.mark.parametrize("counter", [None, "not a number"])
def test_unreadable_count_caches_nothing(model, counter):
    model.con.count = counter
    compile_query(_query(model))
    assert len(session_of(model).compiling.plan_cache) == 0


def test_contradiction_sets_the_flag_and_is_stored(model):
    q = _query(model)
    q.is_contradiction = False
    model.con.contradiction = True
    compile_query(q)
    assert q.is_contradiction is True
    (entry,) = session_of(model).compiling.plan_cache.values()
    assert entry["is_contradiction"] is True


def test_dirty_schema_empties_the_cache(model, monkeypatch):
    session_of(model).compiling.plan_cache["other"] = {"compiled_sql": "x"}
    session_of(model).schema.dirty = True
    monkeypatch.setattr(cs, "_sync_catalog_to_cpp_locked", lambda m, force=False: None)
    compile_query(_query(model))
    assert "other" not in session_of(model).compiling.plan_cache


@pytest.mark.parametrize("answer", [None, ("",), (None,)])
def test_no_sql_from_the_engine_is_refused(model, answer):
    original = model.con.execute

    def execute(sql, params=None):
        if "vesk_compile_ast" in sql:
            return Result(answer)
        return original(sql, params)

    model.con.execute = execute
    with pytest.raises(ValueError, match="C\\+\\+ AST compilation failed"):
        compile_query(_query(model))
    assert len(session_of(model).compiling.plan_cache) == 0


@pytest.mark.parametrize("value", ["__VESK_PARAM_p__", "x __VESK_PARAM_other__ y"])
def test_user_text_shaped_like_a_placeholder_is_refused(model, value):
    with pytest.raises(ValueError, match="reserves for query parameters"):
        compile_query(Query(model).where(Expression(Parameter("p"), "=", value)))
    assert model.con.sent("vesk_compile_ast") == []


@pytest.mark.parametrize("row, expected", [((3,), 3), (("7",), 7), ((2.9,), 2), (None, None), ((None,), None), (("x",), None)])
def test_asserted_key_count(row, expected):
    class Con:
        def execute(self, sql):
            return Result(row)

    class Model:
        con = Con()

    assert _asserted_key_compile_count(Model()) == expected


def test_failing_counter_statement_is_none():
    class Con:
        def execute(self, sql):
            raise RuntimeError("no such function")

    class Model:
        con = Con()

    assert _asserted_key_compile_count(Model()) is None


@pytest.mark.parametrize(
    "origin, kept",
    [
        ("top", ["__group_key_12"]),
        ("top_per_group", []),
        ("rank", []),
        ("none", []),
    ],
)
def test_strip_keeps_aggregate_sort_keys_of_an_ungrouped_top_and_other_projections(model, origin, kept):
    """Keys of an ungrouped top-K that hold an aggregate group the query and stay; a ranking's or a
    top-K per group's keys only serve the post-processing and go, like every plain key."""
    from morvik_duckdb.std import aggregates as agg

    count = AggregateExpression("COUNT", None)
    plain = Expression(1, "+", 1)
    q = Query(model)
    if origin.startswith("top"):
        top = agg.top(2, agg.desc(count))
        q = q.where(top.per(plain) if origin == "top_per_group" else top)
    projections = [
        AliasedExpression(plain, "__sort_key_0"),
        AliasedExpression(count, "__group_key_12"),
        AliasedExpression(plain, "__sort_key_"),
        AliasedExpression(plain, "__sort_key_1x"),
        AliasedExpression(plain, "x__sort_key_1"),
        AliasedExpression(plain, "__SORT_KEY_1"),
        plain,
    ]
    if origin == "rank":
        projections.append(AliasedExpression(agg.rank(agg.desc(count)), "r"))
    q = q.select(*projections)
    old = q.projections
    assert _strip_postprocess_only_columns(q) == kept
    assert [getattr(p, "alias_name", None) for p in q.projections][: 5 + len(kept)] == kept + [
        "__sort_key_", "__sort_key_1x", "x__sort_key_1", "__SORT_KEY_1", None]
    assert len(old) == len(projections)


@pytest.mark.parametrize(
    "node, expected",
    [
        (None, False),
        (AggregateExpression("COUNT", None), True),
        (Expression(1, "+", AggregateExpression("SUM", None)), True),
        (FunctionCallExpression("f", [1, [2, AggregateExpression("MAX", None)]]), True),
        (FunctionCallExpression("f", [1, (2, 3)]), False),
    ],
)
def test_contains_aggregate_or_window(node, expected):
    assert _contains_aggregate_or_window(node) is expected
