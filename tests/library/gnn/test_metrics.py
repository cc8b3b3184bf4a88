"""Metric registry, label alignment and metric values."""

import pytest

from morvik_duckdb.reasoners.predictive.predictive_metrics import (
    align_classification_labels,
    compute_metric,
    format_metric,
    validate_eval_metric,
)


@pytest.mark.parametrize("name, task, expected", [
    (None, "nonsense", None),
    ("  ROC_AUC ", "binary_classification", "roc_auc"),
    ("r2", "regression", "r2"),
])
def test_validate_eval_metric_normalises(name, task, expected):
    assert validate_eval_metric(name, task) == expected


@pytest.mark.parametrize("name, task, message", [
    ("auc", "regression",
     "eval_metric='auc' is not a supported metric. Supported for task_type='regression': mae, mse, r2, rmse."),
    ("RMSE", "binary_classification",
     "eval_metric='RMSE' is a regression metric, but task_type='binary_classification' is a classification "
     "task. Supported here: accuracy, f1, macro_f1, precision, recall, roc_auc."),
    ("r2", "Regression", "eval_metric='r2' is a regression metric"),
    ("", "regression", "eval_metric='' is not a supported metric"),
])
def test_validate_eval_metric_refuses(name, task, message):
    with pytest.raises(ValueError) as info:
        validate_eval_metric(name, task)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("truth, pred, want_truth, want_pred", [
    (["1", "0", "1"], [1, 0, 1], [1, 0, 1], [1, 0, 1]),
    (["1.0", 0.5, 1.5, 2.5], [1, 0, 2, 2], [1, 0, 2, 2], [1, 0, 2, 2]),
    (["fraud", "legit"], [0, 1], [0, 1], [0, 1]),
    ([0, 1], ["fraud", "legit"], [0, 1], [0, 1]),
    (["true", "false"], [1, 0], [1, 0], [1, 0]),
    (["a", "b"], ["b", "c"], [0, 1], [1, 2]),
])
def test_align_classification_labels(truth, pred, want_truth, want_pred):
    t, p = align_classification_labels(truth, pred)
    assert t.tolist() == want_truth and p.tolist() == want_pred


@pytest.mark.parametrize("name, truth, pred, score, expected", [
    ("roc_auc", [0, 0, 1, 1], None, [0.1, 0.4, 0.35, 0.8], 0.75),
    ("roc_auc", [0, 1, 0, 1], None, [0.5, 0.5, 0.2, 0.9], 0.875),
    ("roc_auc", [0, 1, 0, 1], None, [0.3, 0.3, 0.3, 0.3], 0.5),
    ("roc_auc", [1, 1, 1], None, [0.1, 0.2, 0.3], None),
    ("roc_auc", [0, 1, 2], None, [0.1, 0.2, 0.3], None),
    ("accuracy", [], [], None, None),
    ("precision", [0, 0, 1], [0, 0, 0], None, 0.0),
    ("f1", [0, 1, 1], [0, 1, 2], None, pytest.approx(0.0)),
    ("macro_f1", [0, 1], [0, 1], None, 1.0),
    ("r2", [2.0, 2.0], [1.0, 3.0], None, None),
    ("r2", [1.0, 3.0], [1.0, 3.0], None, 1.0),
    ("rmse", ["1.5", 2.0], [1.5, 4.0], None, pytest.approx(2 ** 0.5)),
    ("RMSE", [1.0], [1.0], None, None),
])
def test_compute_metric(name, truth, pred, score, expected):
    assert compute_metric(name, truth, y_pred=pred, y_score=score) == expected


@pytest.mark.parametrize("value, text", [
    (0.1234567, "rmse: 0.123457"),
    (3, "rmse: 3.000000"),
    (None, "rmse: not computable on this validation split"),
])
def test_format_metric(value, text):
    assert format_metric("rmse", value) == text
