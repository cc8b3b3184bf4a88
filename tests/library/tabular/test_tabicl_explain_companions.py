"""Explanation answers stored as companion concepts, and the comparison of two tabular runs that
turns them into per-row importances."""

import math

import pandas as pd
import pytest

from morvik_duckdb import Integer, String
from morvik_duckdb.reasoners.predictive.predictive_tabicl_explain import (
    _importance_delta,
    _materialize_explain_context,
    _materialize_explain_feature,
)
from tabicl_outside_fixtures import items, model  # noqa: F401


def columns(model, table):
    return [(r[0], r[1]) for r in model.con.execute(f'DESCRIBE "{table}"').fetchall()]


def rows(model, table, order):
    return [tuple(r) for r in model.con.execute(f'SELECT * FROM "{table}" ORDER BY {order}').fetchall()]


def feature_rows(key_values, key="id"):
    return pd.DataFrame({key: key_values, "feature": ["a"] * len(key_values),
                         "importance": [float(i) for i in range(len(key_values))]})


def test_feature_concept_over_an_id_keyed_root(model):
    item = items(model, [(1, 1.0, 2.0, 0.0), (2, 3.0, 4.0, 1.0)])
    long_df = pd.DataFrame({"id": ["2", "1"], "feature": ["a", "b"], "importance": [0.25, 1]})
    concept = _materialize_explain_feature(model, "e1", item, "id", long_df)
    table = "vesk_tabicl_explainfeat_e1"
    assert concept.table_name == table and concept._concept_name == "TabICLExplainFeature_e1"
    assert columns(model, table) == [("id", "VARCHAR"), ("feature", "VARCHAR"), ("importance", "DOUBLE")]
    assert rows(model, table, "id") == [("1", "b", 1.0), ("2", "a", 0.25)]
    assert set(concept.properties) == {"feature", "importance", "row"}
    row = concept.properties["row"]
    assert row.is_concept_to_concept and row.mapped_to.column_name == "id"
    # the relation reaches the root's own properties
    got = model.select(concept.feature, concept.row.a).to_df()
    assert sorted(map(tuple, got.to_numpy().tolist())) == [("a", 3.0), ("b", 1.0)]


def test_feature_concept_over_an_integer_root_with_its_own_key_name(model):
    shop = model.Concept("Shop", identify_by={"shop_id": Integer})
    model.Property(f"{shop} has {String:city}")
    model.con.execute("SELECT 1")
    model.con.execute("INSERT INTO shop VALUES (42, 'Oslo'), (7, 'Bergen')")
    concept = _materialize_explain_feature(model, "e2", shop, "shop_id", feature_rows([42, 7, 42], "shop_id"))
    table = "vesk_tabicl_explainfeat_e2"
    assert [c for c, _ in columns(model, table)] == ["id", "feature", "importance", "shop_id"]
    assert dict(columns(model, table))["shop_id"] == dict(columns(model, "shop"))["shop_id"]
    assert rows(model, table, "importance") == [("42", "a", 0.0, 42), ("7", "a", 1.0, 7), ("42", "a", 2.0, 42)]
    got = model.select(concept.importance, concept.row.city).to_df()
    assert sorted(map(tuple, got.to_numpy().tolist())) == [(0.0, "Oslo"), (1.0, "Bergen"), (2.0, "Oslo")]


def test_key_text_that_does_not_convert_leaves_the_relation_empty(model):
    shop = model.Concept("Shop", identify_by={"shop_id": Integer})
    model.con.execute("SELECT 1")
    concept = _materialize_explain_feature(model, "e3", shop, "shop_id", feature_rows(["x-1", "2"], "shop_id"))
    assert concept is not None
    assert rows(model, "vesk_tabicl_explainfeat_e3", "importance") == [("x-1", "a", 0.0, None), ("2", "a", 1.0, None)]


def test_zero_rows_still_make_the_table_and_properties(model):
    item = items(model, [])
    concept = _materialize_explain_feature(model, "e4", item, "id", feature_rows([]))
    assert columns(model, "vesk_tabicl_explainfeat_e4") == [("id", "VARCHAR"), ("feature", "VARCHAR"),
                                                            ("importance", "DOUBLE")]
    assert rows(model, "vesk_tabicl_explainfeat_e4", "id") == []
    assert set(concept.properties) == {"feature", "importance", "row"}
    ctx = _materialize_explain_context(model, "e4", item, pd.DataFrame(columns=["query_id", "context_id", "weight"]))
    assert [c for c, _ in columns(model, ctx.table_name)] == ["query_id", "context_id", "weight", "query_row_fk",
                                                              "context_row_fk"]


def test_a_table_of_the_same_name_is_replaced(model):
    item = items(model, [(1, 1.0, 2.0, 0.0)])
    _materialize_explain_feature(model, "e5", item, "id", feature_rows([1, 1]))
    concept = _materialize_explain_feature(model, "e5", item, "id", feature_rows([1]))
    assert rows(model, "vesk_tabicl_explainfeat_e5", "id") == [("1", "a", 0.0)]
    assert model._concepts["TabICLExplainFeature_e5"] is concept


def test_context_concept_keeps_its_two_relations_apart(model):
    item = items(model, [(1, 10.0, 0.0, 0.0), (2, 20.0, 0.0, 0.0), (3, 30.0, 0.0, 0.0)])
    long_df = pd.DataFrame({"query_id": [1, 1, 3], "context_id": ["2", "3", "2"], "weight": [0.5, 0, 2]})
    ctx = _materialize_explain_context(model, "e6", item, long_df)
    table = "vesk_tabicl_explainctx_e6"
    assert ctx.table_name == table and ctx._concept_name == "TabICLExplainContext_e6"
    assert columns(model, table) == [("query_id", "VARCHAR"), ("context_id", "VARCHAR"), ("weight", "DOUBLE"),
                                     ("query_row_fk", "BIGINT"), ("context_row_fk", "BIGINT")]
    assert rows(model, table, "query_id, context_id") == [("1", "2", 0.5, 1, 2), ("1", "3", 0.0, 1, 3),
                                                          ("3", "2", 2.0, 3, 2)]
    query_row, context_row = ctx.properties["query_row"], ctx.properties["context_row"]
    assert (query_row.name, context_row.name) == ("query_row", "context_row")
    assert query_row.mapped_to.column_name == "query_row_fk"
    assert context_row.mapped_to.column_name == "context_row_fk"
    through_query = model.select(ctx.weight, ctx.query_row.a).to_df()
    through_context = model.select(ctx.weight, ctx.context_row.a).to_df()
    assert sorted(map(tuple, through_query.to_numpy().tolist())) == [(0.0, 10.0), (0.5, 10.0), (2.0, 30.0)]
    assert sorted(map(tuple, through_context.to_numpy().tolist())) == [(0.0, 30.0), (0.5, 20.0), (2.0, 20.0)]


def run(keys, yhat, score=None, proba=None):
    frame = pd.DataFrame({"yhat": yhat})
    if score is not None:
        frame["yhat_score"] = score
    if proba is not None:
        frame["proba"] = proba
    frame["k"] = keys
    return frame


@pytest.mark.parametrize("case, base, pert, want", [
    ("regression moves either way",
     run([1, 2], [10.0, 10.0]), run([1, 2], [7.5, 12.5]), {"1": 2.5, "2": 2.5}),
    ("class probability falls",
     run([1], ["yes"], [0.9], [{"yes": 0.9, "no": 0.1}]), run([1], ["yes"], [0.6], [{"yes": 0.6, "no": 0.4}]),
     {"1": 0.3}),
    ("class probability rises",
     run([1], ["yes"], [0.6], [{"yes": 0.6}]), run([1], ["yes"], [0.8], [{"yes": 0.8}]), {"1": 0.0}),
    ("baseline class absent from the perturbed mapping",
     run([1], ["yes"], [0.7], [{"yes": 0.7}]), run([1], ["no"], [1.0], [{"no": 1.0}]), {"1": 0.7}),
    ("integer mapping keys meet a text class",
     run([1], ["1"], [0.8], [{1: 0.8}]), run([1], ["1"], [0.5], [{1: 0.5, 0: 0.5}]), {"1": 0.3}),
    ("no mapping, label changed",
     run([1, 2], ["a", "b"], [0.9, 0.9], [None, None]), run([1, 2], ["b", "b"], [0.9, 0.9], [None, None]),
     {"1": 1.0, "2": 0.0}),
    ("no proba column at all",
     run([1], [1], [0.9]), run([1], ["1"], [0.9]), {"1": 0.0}),
    ("keys only in one run are left out; integer keys come back as text",
     run([42, 7], [1.0, 2.0]), run(["42", "9"], [4.0, 0.0]), {"42": 3.0}),
])
def test_importance_delta(case, base, pert, want):
    task = "regression" if isinstance(base["yhat"].iloc[0], float) else "classification"
    base_copy, pert_copy = base.copy(), pert.copy()
    got = _importance_delta(base, pert, "k", task)
    assert list(got.columns) == ["k", "importance"]
    assert dict(zip(got["k"], got["importance"])) == pytest.approx(want)
    assert all(isinstance(k, str) for k in got["k"])
    pd.testing.assert_frame_equal(base, base_copy)
    pd.testing.assert_frame_equal(pert, pert_copy)


def test_importance_delta_keeps_the_baseline_order_and_any_other_task_is_regression():
    base = run([3, 1, 2], [1.0, 2.0, 3.0])
    pert = run([1, 2, 3], [2.5, 3.0, 0.0])
    got = _importance_delta(base, pert, "k", "Classification")
    assert got["k"].tolist() == ["3", "1", "2"]
    assert got["importance"].tolist() == [1.0, 0.5, 0.0]
    assert not any(math.isnan(v) for v in got["importance"])
