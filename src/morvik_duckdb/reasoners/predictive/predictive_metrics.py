"""Evaluation metrics shared by the predictive estimators: the registry, label alignment and the metrics.

Metrics are computed with plain NumPy so that tie handling (of the AUC in
particular) is explicit. A metric without a value on a split is None, never an
invented number.
"""

import numpy as np
from ...sql.refusals import OptionError

_METRICS = {
    "accuracy": {"applies_to": "classification", "higher_is_better": True},
    "roc_auc": {"applies_to": "classification", "higher_is_better": True},
    "macro_f1": {"applies_to": "classification", "higher_is_better": True},
    "f1": {"applies_to": "classification", "higher_is_better": True},
    "precision": {"applies_to": "classification", "higher_is_better": True},
    "recall": {"applies_to": "classification", "higher_is_better": True},
    "rmse": {"applies_to": "regression", "higher_is_better": False},
    "mse": {"applies_to": "regression", "higher_is_better": False},
    "mae": {"applies_to": "regression", "higher_is_better": False},
    "r2": {"applies_to": "regression", "higher_is_better": True},
}


def _task_kind(task_type):
    """"regression" for the task type "regression" exactly, "classification" for everything else."""
    return "regression" if task_type == "regression" else "classification"


def supported_metrics(task_type):
    """The metric names of the task's kind, sorted."""
    kind = _task_kind(task_type)
    return sorted(name for name, entry in _METRICS.items() if entry["applies_to"] == kind)


def validate_eval_metric(eval_metric, task_type):
    """The normalised metric name (stripped, lower-cased), None for None; ValueError for a wrong name."""
    if eval_metric is None:
        return None
    candidate = str(eval_metric).strip().lower()
    if candidate not in _METRICS:
        raise OptionError(
            "eval_metric=" + repr(eval_metric) + " is not a supported metric. Supported for task_type="
            + repr(task_type) + ": " + ", ".join(supported_metrics(task_type)) + "."
        )
    applies_to = _METRICS[candidate]["applies_to"]
    kind = _task_kind(task_type)
    if applies_to != kind:
        raise OptionError(
            "eval_metric=" + repr(eval_metric) + " is a " + applies_to + " metric, but task_type="
            + repr(task_type) + " is a " + kind + " task. Supported here: "
            + ", ".join(supported_metrics(task_type)) + "."
        )
    return candidate


def higher_is_better(name):
    return _METRICS[name]["higher_is_better"]


def format_metric(name, value):
    """One line of text for a score: the name, ": " and six decimals, or that it was not computable."""
    if value is None:
        return str(name) + ": not computable on this validation split"
    return str(name) + ": " + format(float(value), ".6f")


def _numeric(values):
    try:
        for v in values:
            float(v)
    except (TypeError, ValueError):
        return False
    return True


def _to_class(value):
    return int(round(float(value)))


def align_classification_labels(y_true, y_pred):
    """Both label sequences as integer class codes of one domain, truth first."""
    true_numeric = _numeric(y_true)
    pred_numeric = _numeric(y_pred)
    if true_numeric and pred_numeric:
        return (np.array([_to_class(v) for v in y_true], dtype=np.int64),
                np.array([_to_class(v) for v in y_pred], dtype=np.int64))
    if true_numeric or pred_numeric:
        categorical = y_pred if true_numeric else y_true
        codes = {text: i for i, text in enumerate(sorted({str(v) for v in categorical}))}
        encoded_cat = np.array([codes[str(v)] for v in categorical], dtype=np.int64)
        numeric = y_true if true_numeric else y_pred
        encoded_num = np.array([_to_class(v) for v in numeric], dtype=np.int64)
        return (encoded_num, encoded_cat) if true_numeric else (encoded_cat, encoded_num)
    codes = {text: i for i, text in enumerate(sorted({str(v) for v in list(y_true) + list(y_pred)}))}
    return (np.array([codes[str(v)] for v in y_true], dtype=np.int64),
            np.array([codes[str(v)] for v in y_pred], dtype=np.int64))


def _binary_roc_auc(y_true, scores):
    """Area under the ROC curve by the rank-sum identity, tied scores sharing their mean rank."""
    y_true = np.asarray(y_true)
    scores = np.asarray(scores, dtype=float)
    classes = np.unique(y_true)
    if len(classes) != 2:
        return None
    positive = classes[1]
    n_pos = int(np.sum(y_true == positive))
    n_neg = int(np.sum(y_true == classes[0]))
    if n_pos == 0 or n_neg == 0:
        return None
    order = np.argsort(scores, kind="mergesort")
    sorted_scores = scores[order]
    ranks = np.empty(len(scores), dtype=float)
    ranks[order] = np.arange(1, len(scores) + 1, dtype=float)
    i = 0
    while i < len(sorted_scores):
        j = i
        while j + 1 < len(sorted_scores) and sorted_scores[j + 1] == sorted_scores[i]:
            j += 1
        if j > i:
            ranks[order[i:j + 1]] = ranks[order[i:j + 1]].mean()
        i = j + 1
    rank_sum = float(ranks[y_true == positive].sum())
    return float((rank_sum - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _prf(y_true, y_pred, positive):
    tp = float(np.sum((y_pred == positive) & (y_true == positive)))
    fp = float(np.sum((y_pred == positive) & (y_true != positive)))
    fn = float(np.sum((y_pred != positive) & (y_true == positive)))
    precision = tp / (tp + fp) if tp + fp > 0 else 0.0
    recall = tp / (tp + fn) if tp + fn > 0 else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    return precision, recall, f1


def compute_metric(name, y_true, y_pred=None, y_score=None):
    """One metric as a float, or None where it has no value on this split."""
    truth = np.asarray(y_true)
    if truth.size == 0:
        return None
    if name == "roc_auc":
        if y_score is None or len(np.unique(truth)) > 2:
            return None
        return _binary_roc_auc(truth, y_score)
    if name in ("accuracy", "macro_f1", "f1", "precision", "recall"):
        if y_pred is None:
            return None
        pred = np.asarray(y_pred)
        if name == "accuracy":
            return float(np.mean(truth == pred))
        classes = np.unique(np.concatenate([truth, pred]))
        if name == "macro_f1":
            return float(np.mean([_prf(truth, pred, c)[2] for c in classes]))
        precision, recall, f1 = _prf(truth, pred, classes[-1])
        return float({"precision": precision, "recall": recall, "f1": f1}[name])
    if name in ("rmse", "mse", "mae", "r2"):
        if y_pred is None:
            return None
        pred = np.asarray(y_pred, dtype=float)
        t = truth.astype(float)
        err = t - pred
        if name == "mse":
            return float(np.mean(err ** 2))
        if name == "rmse":
            return float(np.sqrt(np.mean(err ** 2)))
        if name == "mae":
            return float(np.mean(np.abs(err)))
        denom = float(np.sum((t - t.mean()) ** 2))
        if denom == 0.0:
            return None
        return float(1.0 - np.sum(err ** 2) / denom)
    return None
