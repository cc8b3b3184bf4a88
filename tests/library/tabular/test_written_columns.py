"""What an estimator or explainer writes into the model never becomes a feature of a later call:
the mirrored prediction columns, saved embeddings and the companion concepts of predictions and
explanations, whether found by their names or by who wrote them."""

import warnings

import pandas as pd
import pytest

from morvik_duckdb import Float
from morvik_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete
from morvik_duckdb.reasoners.predictive.predictive_data import _node_select
from morvik_duckdb.reasoners.predictive.predictive_flatten import build_flatten_sql
from morvik_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from morvik_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer
from morvik_duckdb.reasoners.predictive.predictive_written import (
    is_written_column,
    record_written_column,
)
from tabicl_outside_fixtures import items, labelled, model  # noqa: F401

WRITTEN = {"predictions_probs", "predictions_predicted_labels", "predictions_predicted_value"}


def planted_rows(n=60):
    # y is 3 * a; b is noise that y does not follow
    return [(i, float(i % 9), float((i * 37) % 13), 3.0 * (i % 9)) for i in range(1, n + 1)]


def importances(model, concept):
    frame = model.con.execute(f'SELECT feature, AVG(importance) FROM "{concept.table_name}" GROUP BY feature').df()
    return dict(zip(frame.iloc[:, 0], frame.iloc[:, 1]))


def test_predict_then_explain_leaves_the_written_columns_out(model):
    item = items(model, planted_rows())
    train = labelled(model, item, range(1, 41))
    explainer = TabICLExplainer(model, train=train, task_type="regression")
    before = importances(model, explainer.explain_features(sample_size=20))
    TabICL(model, train=train, task_type="regression").predict()
    root_columns = {r[0] for r in model.con.execute(f'DESCRIBE "{item.table_name}"').fetchall()}
    assert WRITTEN <= root_columns  # the prediction was mirrored onto the root
    after = importances(model, explainer.explain_features(sample_size=20))
    assert set(after) == {"a", "b"} == set(before)
    assert after["a"] == pytest.approx(before["a"])
    assert after["a"] > 10 * after["b"]
    # a second estimator on the same root neither sees the first one's columns nor its companion
    sql = build_flatten_sql(model, item)
    assert not any(name in sql for name in WRITTEN) and "TabICLPredictions_" not in sql


def test_autocomplete_and_graph_features_leave_the_written_columns_out(model):
    item = items(model, planted_rows(20))
    TabICL(model, train=labelled(model, item, range(1, 15)), task_type="regression").predict()
    auto = TabICLAutocomplete(model, item, "y", "id", task_type="regression")
    assert auto._resolve_feature_cols() == ["a", "b"]
    select = _node_select(item, "id")
    assert not any(name in select for name in WRITTEN)


def test_a_column_written_under_a_free_name_is_known_by_provenance(model):
    item = items(model, planted_rows(6))
    model.con.execute(f'ALTER TABLE "{item.table_name}" ADD COLUMN vec DOUBLE')
    model.Property(f"{item} has {Float:vec}")
    model.con.execute("SELECT 1")
    assert not is_written_column(model, item.table_name, "vec")
    assert '"vec"' in build_flatten_sql(model, item)
    record_written_column(model, item.table_name.upper(), "VEC")  # names compare as the database does
    assert is_written_column(model, item.table_name, "vec")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert '"vec"' not in build_flatten_sql(model, item)
    # another model on another database knows nothing of it
    assert is_written_column(model, item.table_name, "predictions_probs")
    assert not is_written_column(object.__new__(type("Other", (), {})), item.table_name, "vec")


def test_explanation_companions_are_no_children_of_the_root(model):
    item = items(model, planted_rows(20))
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 15)), task_type="regression")
    explainer.explain_features(sample_size=3)
    explainer.explain_context(sample_size=2, max_context_rows=3)
    sql = build_flatten_sql(model, item)
    assert "TabICLExplain" not in sql and "vesk_tabicl_explain" not in sql
    frame = pd.DataFrame(model.con.execute(f"SELECT * FROM ({sql}) LIMIT 1").df())
    assert list(frame.columns) == ["id", "a", "b", "y"]
