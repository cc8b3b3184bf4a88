"""Ensemble prediction for the tabular estimator: several context windows drawn from the labeled
rows, one in-database call per window, and the window results weighted and merged into one
result that is written back like a single prediction."""

import math

import pandas as pd

from .predictive_data import get_df
from .predictive_labels import gather_label_sets, positive_class
from ...sql.refusals import OptionError, ReasonerInputError

__all__ = [
    "combine_window_results",
    "determine_ensemble_weights",
    "ensemble_selection_weights",
    "make_coverage_windows",
    "predict_ensemble",
    "score_window_on_validation",
]

_WEIGHT_FLOOR = 1e-6
_NOT_FINITE_MESSAGE = (
    "predict_ensemble(): a coverage window scored -inf against validation (no validation rows overlapped its"
    " predictions) -- check that val_rel's ids match the root concept's primary key."
)


def predict_ensemble(est, domain=None, context_rows=None, coverage_members=3, coverage_mode="independent",
                     combiner="mean"):
    """Predict every row of the root concept once per context window and write back the weighted
    combination of the windows' predictions; returns the `predictions` relationship."""
    if coverage_mode not in est._COVERAGE_MODES:
        raise OptionError(
            "coverage_mode must be one of " + str(sorted(est._COVERAGE_MODES)) + ", got " + repr(coverage_mode))
    if combiner not in est._COMBINERS:
        raise OptionError("combiner must be one of " + str(sorted(est._COMBINERS)) + ", got " + repr(combiner))
    if combiner != "mean" and est.val_rel is None:
        raise OptionError(
            "predict_ensemble(combiner=" + repr(combiner) + ") requires self.val_rel to score windows against.")
    if coverage_members < 1:
        raise OptionError("coverage_members must be >= 1, got " + str(coverage_members))
    root_concept, target_col, train_df = est._resolve_predict_inputs()
    if coverage_mode == "disjoint" and coverage_members > len(train_df):
        raise ReasonerInputError(
            "coverage_members (" + str(coverage_members) + ") must be <= the number of labeled training rows ("
            + str(len(train_df)) + ") for coverage_mode='disjoint'.")
    windows = make_coverage_windows(train_df, coverage_members, coverage_mode, context_rows, est.seed)
    pk_col = None
    result_dfs = []
    for i, window in enumerate(windows):
        view = est._data_view_name() + "_w" + str(i)
        pk_col, feature_cols = est._build_data_view(root_concept, target_col, window, view)
        result_dfs.append(est._run_tabfm(view, pk_col, target_col, feature_cols, context_rows=context_rows))
    val_df = None
    if combiner != "mean":
        val_df = get_df(est, est.val_rel)
        if est.multi_label:
            val_df = gather_label_sets(val_df)
    weights = determine_ensemble_weights(result_dfs, combiner, val_df, pk_col, est.task_type)
    result_df = combine_window_results(result_dfs, weights, pk_col, est.task_type)
    if domain is not None:
        result_df = est._narrow_to_domain(result_df, pk_col, domain)
    stored_class = positive_class(train_df, est.task_type)
    return est._materialize_predictions(root_concept, pk_col, result_df, stored_class)


def make_coverage_windows(train_df, coverage_members, coverage_mode, context_rows, seed):
    """The context windows: seeded samples of the labeled rows that may overlap ("independent"),
    or one seeded shuffle cut into non-overlapping chunks (any other mode)."""
    n = len(train_df)
    if n == 0:
        raise ReasonerInputError("predict_ensemble(): no labeled training rows to sample windows from.")
    if coverage_mode == "independent":
        if context_rows is not None:
            size = min(context_rows, n)
        else:
            size = max(1, n // coverage_members)
        return [train_df.sample(n=size, random_state=seed + i, replace=False) for i in range(coverage_members)]
    shuffled = train_df.sample(frac=1.0, random_state=seed).reset_index(drop=True)
    base_size, remainder = divmod(n, coverage_members)
    windows = []
    start = 0
    for i in range(coverage_members):
        chunk_size = base_size + 1 if i < remainder else base_size
        chunk = shuffled.iloc[start:start + chunk_size]
        if context_rows is not None and len(chunk) > context_rows:
            chunk = chunk.iloc[:context_rows]
        windows.append(chunk)
        start += chunk_size
    return windows


def score_window_on_validation(result_df, val_df, pk_col, task_type):
    """One number, higher better: accuracy for classification, minus the RMSE for regression,
    negative infinity when no validation id is among the predicted keys (matched by text)."""
    val = val_df.iloc[:, :2].copy()  # further columns of the validation relation play no part
    val.columns = ["id", "actual"]
    val["id"] = val["id"].astype(str)
    result = result_df.copy()
    result[pk_col] = result[pk_col].astype(str)
    joined = val.merge(result, left_on="id", right_on=pk_col, how="inner")
    if len(joined) == 0:
        return -math.inf
    if task_type == "classification":
        return float((joined["actual"].astype(str) == joined["yhat"].astype(str)).mean())
    errors = joined["yhat"].astype(float) - joined["actual"].astype(float)
    return -float(math.sqrt(float((errors ** 2).mean(skipna=False))))


def determine_ensemble_weights(result_dfs, combiner, val_df, pk_col, task_type):
    """One weight per window, summing to 1: equal ("mean"), by validation score shifted above
    the worst window ("val_performance_weighting"), or by greedy selection (otherwise)."""
    m = len(result_dfs)
    if combiner == "mean":
        return [1.0 / m] * m
    scores = [score_window_on_validation(r, val_df, pk_col, task_type) for r in result_dfs]
    if any(not math.isfinite(s) for s in scores):
        raise ReasonerInputError(_NOT_FINITE_MESSAGE)
    if combiner == "val_performance_weighting":
        floor = min(scores)
        shifted = [s - floor + _WEIGHT_FLOOR for s in scores]
        total = sum(shifted)
        return [s / total for s in shifted]
    return ensemble_selection_weights(result_dfs, val_df, pk_col, task_type)


def ensemble_selection_weights(result_dfs, val_df, pk_col, task_type):
    """Greedy forward selection with replacement: each round adds the window whose addition scores
    best on the validation rows; the weights are the counts of the shortest prefix of rounds that
    reached the best score."""
    val_ids = set(val_df.iloc[:, 0].astype(str))
    val_result_dfs = [r[r[pk_col].astype(str).isin(val_ids)] for r in result_dfs]
    m = len(result_dfs)
    num_rounds = max(m, min(2 * m, 10))
    counts = [0] * m
    best_score = -math.inf
    best_counts = [1] * m
    for _ in range(num_rounds):
        candidate, candidate_score = None, -math.inf
        for i in range(m):
            trial_counts = list(counts)
            trial_counts[i] += 1
            total = sum(trial_counts)
            trial_weights = [c / total for c in trial_counts]
            combined = combine_window_results(val_result_dfs, trial_weights, pk_col, task_type)
            if len(combined) == 0:
                continue
            trial_score = score_window_on_validation(combined, val_df, pk_col, task_type)
            if trial_score > candidate_score:
                candidate, candidate_score = i, trial_score
        if candidate is None:
            break  # no window can be added with a usable score
        counts[candidate] += 1
        if candidate_score > best_score:
            best_score = candidate_score
            best_counts = list(counts)
    total = sum(best_counts)
    return [c / total for c in best_counts]


def combine_window_results(result_dfs, weights, pk_col, task_type):
    """Merge the window results on the key (keys every window predicted, in the first window's
    order): weighted class probabilities, or a weighted vote where no window gave probabilities,
    for classification; the weighted sum of the predictions for regression."""
    classify = task_type == "classification"
    columns = [pk_col, "yhat", "yhat_score"] + (["proba"] if classify else [])
    joined = None
    for i, frame in enumerate(result_dfs):
        suffixed = frame.rename(columns={c: c + "__" + str(i) for c in frame.columns if c != pk_col})
        joined = suffixed if joined is None else joined.merge(suffixed, on=pk_col, how="inner")
    if joined is None or len(joined) == 0:
        return pd.DataFrame({c: [] for c in columns})
    rows = []
    keys = joined[pk_col].tolist()
    for pos, key in enumerate(keys):
        if classify:
            rows.append([key, *_combine_classes(joined, pos, weights)])
        else:
            yhat = sum(w * float(joined["yhat__" + str(i)].iat[pos]) for i, w in enumerate(weights))
            rows.append([key, yhat, None])
    return pd.DataFrame(rows, columns=columns)


def _combine_classes(joined, pos, weights):
    """(yhat, yhat_score, proba) of one joined row; the first class to reach the top value wins a tie."""
    combined = {}
    for i, w in enumerate(weights):
        column = "proba__" + str(i)
        proba = joined[column].iat[pos] if column in joined.columns else None
        if isinstance(proba, dict):
            for label, p in proba.items():
                combined[label] = combined.get(label, 0.0) + w * float(p)
    if combined:
        best = max(combined, key=combined.get)  # max keeps the first of equal values
        return best, combined[best], combined
    votes = {}
    for i, w in enumerate(weights):
        label = joined["yhat__" + str(i)].iat[pos]
        votes[label] = votes.get(label, 0.0) + w
    best = max(votes, key=votes.get)
    return best, votes[best], {}
