"""The tabular estimator's views and its in-database call over a flattened root concept."""

import gc
import math

import duckdb
import numpy as np
import pandas as pd
import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.reasoners.predictive import predictive_labels
from morvik_duckdb.reasoners.predictive import predictive_tabicl as pt
from morvik_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from engine_release import close_model_and_connection


@pytest.fixture
def model():
    m = Model("tabular", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}),
              require_extension=False)
    yield m
    close_model_and_connection(m)


def customers(model, n=40):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    model.Property(f"{customer} has {Float:spend}")
    model.Property(f"{customer} has {String:tier}")
    model.Property(f"{customer} has {String:churned}")
    rows = []
    for i in range(n):
        spend = float(i)
        rows.append((i * 7919 % 1000, spend, "gold" if i % 2 else "basic", "yes" if spend >= n / 2 else "no"))
    model.con.execute("SELECT 1")  # flushes the declarations
    for r in rows:
        model.con.execute(f"INSERT INTO customer (id, spend, tier, churned) VALUES ({r[0]}, {r[1]}, '{r[2]}', '{r[3]}')")
    return customer, pd.DataFrame(rows, columns=["id", "spend", "tier", "churned"])


def data_view(est, customer, labeled):
    est._build_flatten_view(customer)
    view = "vesk_tabicl_data_" + est.tabicl_name
    pk_col, features = est._build_data_view(customer, "churned", labeled, view)
    return view, pk_col, features


def test_flatten_data_view_and_tabular_call_predict_every_entity(model):
    customer, truth = customers(model)
    est = TabICL(model)
    labeled = truth.iloc[::2][["id", "churned"]].reset_index(drop=True)
    view, pk_col, features = data_view(est, customer, labeled)
    assert pk_col == "id" and "churned" not in features and "__tabicl_rowid" not in features
    est._ensure_extension_loaded()
    out = est._run_tabfm(view, pk_col, "churned", features)
    assert list(out.columns) == ["yhat", "yhat_score", "proba", "id"]
    assert sorted(out["id"]) == sorted(truth["id"])
    merged = out.merge(truth, on="id")
    assert (merged["yhat"] == merged["churned"]).mean() >= 0.9
    again = est._run_tabfm(view, pk_col, "churned", features)
    pd.testing.assert_frame_equal(out, again)


def test_regression_call_has_no_proba(model):
    customer, truth = customers(model)
    est = TabICL(model, task_type="regression")
    labeled = truth[["id", "spend"]].iloc[::3].reset_index(drop=True)
    est._build_flatten_view(customer)
    view = "vesk_tabicl_data_" + est.tabicl_name
    pk_col, features = est._build_data_view(customer, "spend", labeled, view)
    est._ensure_extension_loaded()
    out = est._run_tabfm(view, pk_col, "spend", features)
    assert list(out.columns) == ["yhat", "yhat_score", "id"]


def test_row_ids_follow_hash_then_key(model):
    customer, truth = customers(model)
    est = TabICL(model)
    view, _, _ = data_view(est, customer, truth[["id", "churned"]])
    got = model.con.execute(f'SELECT id, __tabicl_rowid FROM "{view}" ORDER BY __tabicl_rowid').fetchall()
    want = model.con.execute(
        "SELECT id, ROW_NUMBER() OVER (ORDER BY hash(id), id) FROM customer ORDER BY 2").fetchall()
    assert got == want


def test_no_labelled_rows_refused_before_the_call(model):
    customer, truth = customers(model)
    est = TabICL(model)
    empty = truth[["id", "churned"]].iloc[:0]
    view, pk_col, features = data_view(est, customer, empty)
    with pytest.raises(ValueError, match="has no non-NULL"):
        est._run_tabfm(view, pk_col, "churned", features)
    names = {r[0] for r in model.con.execute("SELECT view_name FROM duckdb_views()").fetchall()}
    assert view + "_train" in names and view + "_test" not in names


def test_names_stay_unique_after_estimators_are_freed(model):
    seen = set()
    for _ in range(50):
        est = TabICL(model)
        assert est.tabicl_name not in seen
        seen.add(est.tabicl_name)
        del est
        gc.collect()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"task_type": "ranking"}, "task_type must be"),
        ({"tabfm_model": "tabfm-v1"}, "tabfm_model must be one of"),
        ({"task_type": "regression", "multi_label": True}, "multi_label=True requires"),
        ({"label_history": object()}, "label_history requires cutoff_col"),
        ({"eval_metric": "rmse"}, "is a regression metric"),
        ({"eval_metric": "nope"}, "not a supported metric"),
    ],
)
def test_constructor_refusals(model, kwargs, message):
    with pytest.raises(ValueError, match=message):
        TabICL(model, **kwargs)


def test_eval_metric_normalised(model):
    assert TabICL(model, eval_metric="  ROC_AUC ").eval_metric == "roc_auc"


@pytest.mark.parametrize(
    "labels, encoded",
    [
        (["tech", "sports"], "sports|tech"),
        (np.array(["sports", "tech"]), "sports|tech"),
        (["a", "a"], "a"),  # a set: a repeated label counts once
        ([2, 10], "10|2"),
        ([], ""),
        (None, ""),
        (float("nan"), ""),
        ("ba", "ba"),  # a text cell is one label, never its characters
    ],
)
def test_powerset_encoding(labels, encoded):
    assert predictive_labels.encode_labeled_powerset(labels) == encoded


@pytest.mark.parametrize("encoded, labels", [("|a", ["", "a"]), ("", []), ("sports|tech", ["sports", "tech"]), ("x", ["x"])])
def test_powerset_decoding(encoded, labels):
    assert predictive_labels.decode_labeled_powerset(encoded) == labels


@pytest.mark.parametrize(
    "actual, scores, want",
    [
        ([1, 0, 1, 0], [0.5, 0.5, 0.5, 0.5], 0.5),
        ([1, 1, 0, 0], [0.9, 0.8, 0.2, 0.1], 1.0),
        ([1, 1, 0, 0], [0.1, 0.2, 0.8, 0.9], 0.0),
        ([1, 1, 1], [0.1, 0.2, 0.3], math.nan),
        ([1, 0, 0], [float("nan"), 0.2, 0.3], math.nan),
    ],
)
def test_binary_auroc(actual, scores, want):
    got = pt._binary_auroc(np.array(actual, dtype=bool), scores)
    assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want)
