"""Ensemble prediction without the database: coverage windows, window weights and the merge of
window results."""

import math

import pandas as pd
import pytest

from morvik_duckdb.reasoners.predictive import predictive_ensemble as pe


def labeled(n):
    return pd.DataFrame({"id": list(range(100, 100 + n)), "y": ["a" if i % 2 else "b" for i in range(n)]})


# ---------------------------------------------------------------------------------------------
# coverage windows


@pytest.mark.parametrize("n, members, cap, sizes", [
    (10, 3, None, [3, 3, 3]),      # a third of the rows each
    (2, 5, None, [1, 1, 1, 1, 1]),  # never fewer than one row
    (10, 3, 4, [4, 4, 4]),
    (10, 2, 50, [10, 10]),         # a cap above the row count takes every row
])
def test_independent_windows_are_seeded_samples(n, members, cap, sizes):
    train = labeled(n)
    windows = pe.make_coverage_windows(train, members, "independent", cap, 42)
    assert [len(w) for w in windows] == sizes
    for i, window in enumerate(windows):
        pd.testing.assert_frame_equal(window, train.sample(n=sizes[i], random_state=42 + i))
        assert not window.index.duplicated().any()  # no row twice within a window
    again = pe.make_coverage_windows(train, members, "independent", cap, 42)
    assert all(a.equals(b) for a, b in zip(windows, again))


def test_independent_windows_with_every_row_differ_in_order():
    windows = pe.make_coverage_windows(labeled(10), 3, "independent", 10, 42)
    assert all(sorted(w["id"]) == list(range(100, 110)) for w in windows)
    assert len({tuple(w["id"]) for w in windows}) > 1


@pytest.mark.parametrize("n, members, cap, sizes, covered", [
    (10, 3, None, [4, 3, 3], 10),  # the first chunks take the remainder
    (10, 3, 2, [2, 2, 2], 6),      # the cap trims each chunk; the rest is in no window
    (4, 4, None, [1, 1, 1, 1], 4),
    (7, 1, None, [7], 7),
])
def test_disjoint_windows_cut_one_shuffle(n, members, cap, sizes, covered):
    train = labeled(n)
    windows = pe.make_coverage_windows(train, members, "disjoint", cap, 7)
    assert [len(w) for w in windows] == sizes
    ids = [i for w in windows for i in w["id"]]
    assert len(ids) == len(set(ids)) == covered
    shuffled = train.sample(frac=1.0, random_state=7).reset_index(drop=True)
    start = 0
    for i, window in enumerate(windows):
        chunk = n // members + (1 if i < n % members else 0)
        pd.testing.assert_frame_equal(window, shuffled.iloc[start:start + len(window)])
        start += chunk


def test_windows_refuse_an_empty_training_frame():
    with pytest.raises(ValueError, match=r"^predict_ensemble\(\): no labeled training rows to sample windows from\.$"):
        pe.make_coverage_windows(labeled(0), 3, "independent", None, 42)


# ---------------------------------------------------------------------------------------------
# scoring and weights


def class_result(keys, labels):
    return pd.DataFrame({"id": keys, "yhat": labels, "yhat_score": [1.0] * len(keys),
                         "proba": [{label: 1.0} for label in labels]})


def validation(n=10):
    return pd.DataFrame({"vid": list(range(n)), "label": ["a"] * n})


def with_hits(hits, n=10):
    return class_result(list(range(n)), ["a"] * hits + ["b"] * (n - hits))


def test_mean_weights_read_no_validation():
    assert pe.determine_ensemble_weights([with_hits(1)] * 3, "mean", None, "id", "classification") == \
        pytest.approx([1 / 3] * 3)


@pytest.mark.parametrize("hits, want", [
    ([8, 6, 7], [0.200001 / 0.300003, 0.000001 / 0.300003, 0.100001 / 0.300003]),
    ([5, 5], [0.5, 0.5]),
])
def test_validation_performance_weights(hits, want):
    results = [with_hits(h) for h in hits]
    got = pe.determine_ensemble_weights(results, "val_performance_weighting", validation(), "id", "classification")
    assert got == pytest.approx(want, rel=1e-6)


@pytest.mark.parametrize("combiner", ["val_performance_weighting", "ensemble_selection"])
def test_window_without_validation_overlap_is_refused(combiner):
    results = [with_hits(5), class_result([50, 51], ["a", "a"])]
    with pytest.raises(ValueError, match="scored -inf against validation"):
        pe.determine_ensemble_weights(results, combiner, validation(), "id", "classification")
    assert pe.determine_ensemble_weights(results, "mean", validation(), "id", "classification") == [0.5, 0.5]


def test_regression_window_with_a_missing_prediction_is_refused():
    good = pd.DataFrame({"id": [0, 1], "yhat": [1.0, 2.0], "yhat_score": [None, None]})
    bad = pd.DataFrame({"id": [0, 1], "yhat": [1.0, None], "yhat_score": [None, None]})
    val = pd.DataFrame({"vid": [0, 1], "y": [1.0, 2.0]})
    assert pe.score_window_on_validation(good, val, "id", "regression") == 0.0
    with pytest.raises(ValueError, match="scored -inf"):
        pe.determine_ensemble_weights([good, bad], "val_performance_weighting", val, "id", "regression")


@pytest.mark.parametrize("val_ids, keys, matched", [
    ([7], [7], True),
    ([7], ["7"], True),      # keys match by their text form
    ([7.0], [7], False),     # 7.0 is not the text 7
    (["x"], ["x"], True),
])
def test_validation_ids_match_keys_by_text(val_ids, keys, matched):
    score = pe.score_window_on_validation(
        class_result(keys, ["a"]), pd.DataFrame({"v": val_ids, "y": ["a"]}), "id", "classification")
    assert score == (1.0 if matched else -math.inf)


def test_validation_columns_after_the_second_are_ignored():
    val = pd.DataFrame({"v": [0, 1], "y": ["a", "b"], "note": ["x", "y"]})
    assert pe.score_window_on_validation(class_result([0, 1], ["a", "a"]), val, "id", "classification") == 0.5


def test_regression_score_is_minus_rmse():
    result = pd.DataFrame({"id": [1, 2, 3], "yhat": ["1.0", 2.0, 6.0], "yhat_score": [None] * 3})
    val = pd.DataFrame({"id": [1, 2, 3], "y": [2.0, 2.0, 2.0]})
    assert pe.score_window_on_validation(result, val, "id", "regression") == pytest.approx(-math.sqrt(17 / 3))


@pytest.mark.parametrize("windows, rounds", [(1, 2), (2, 4), (4, 8), (7, 10), (11, 11)])
def test_selection_round_count(monkeypatch, windows, rounds):
    calls = []
    real = pe.combine_window_results

    def counting(*args):
        calls.append(1)
        return real(*args)

    monkeypatch.setattr(pe, "combine_window_results", counting)
    pe.ensemble_selection_weights([with_hits(1, n=2)] * windows, validation(2), "id", "classification")
    assert len(calls) == rounds * windows


def test_selection_keeps_the_earliest_best_round():
    # row truths a, a, b; windows 0 and 1 each get one 'a' row right, together all three
    val = pd.DataFrame({"v": [1, 2, 3], "y": ["a", "a", "b"]})

    def window(*probas):
        return pd.DataFrame({"id": [1, 2, 3], "yhat": [max(p, key=p.get) for p in probas],
                             "yhat_score": [max(p.values()) for p in probas], "proba": list(probas)})

    strong, weak, flat = {"a": 0.9, "b": 0.1}, {"a": 0.4, "b": 0.6}, {"a": 0.45, "b": 0.55}
    results = [window(strong, weak, weak), window(weak, strong, weak), window(flat, flat, flat)]
    assert pe.ensemble_selection_weights(results, val, "id", "classification") == [0.5, 0.5, 0.0]
    assert pe.determine_ensemble_weights(results, "ensemble_selection", val, "id", "classification") == \
        [0.5, 0.5, 0.0]


@pytest.mark.parametrize("results, want", [
    ([with_hits(6)], [1.0]),
    ([with_hits(6), with_hits(6)], [1.0, 0.0]),  # identical windows: the first every round
    ([with_hits(3), with_hits(9)], [0.0, 1.0]),
])
def test_selection_weights(results, want):
    assert pe.ensemble_selection_weights(results, validation(), "id", "classification") == want


# ---------------------------------------------------------------------------------------------
# combination


def frame(keys, yhat, proba=None):
    data = {"id": keys, "yhat": yhat, "yhat_score": [0.0] * len(keys)}
    if proba is not None:
        data["proba"] = proba
    return pd.DataFrame(data)


def test_probabilities_are_summed_by_weight():
    out = pe.combine_window_results(
        [frame([1], ["a"], [{"a": 0.6, "b": 0.4}]), frame([1], ["b"], [{"a": 0.3, "b": 0.7}])],
        [0.5, 0.5], "id", "classification")
    assert list(out.columns) == ["id", "yhat", "yhat_score", "proba"]
    assert out["yhat"].iat[0] == "b" and out["yhat_score"].iat[0] == pytest.approx(0.55)
    assert out["proba"].iat[0] == pytest.approx({"a": 0.45, "b": 0.55})


@pytest.mark.parametrize("probas, weights, yhat, score, proba", [
    # a tie goes to the class that entered the combined map first
    ([[{"b": 0.5, "a": 0.5}]], [1.0], "b", 0.5, {"b": 0.5, "a": 0.5}),
    # no window has probabilities: a weighted vote of the windows' classes
    ([None, None], [0.3, 0.7], "y", 0.7, {}),
    ([[None], [float("nan")]], [0.3, 0.7], "y", 0.7, {}),
    # a window of weight 0 still names its classes
    ([[{"a": 1.0}], [{"c": 1.0}]], [1.0, 0.0], "a", 1.0, {"a": 1.0, "c": 0.0}),
    # integer class labels stay integers
    ([[{1: 0.2, 0: 0.8}], [{1: 0.9, 0: 0.1}]], [0.5, 0.5], 1, 0.55, {1: 0.55, 0: 0.45}),
])
def test_classification_combination_cases(probas, weights, yhat, score, proba):
    labels = ["x", "y"]
    frames = [frame([5], [labels[i % 2]], p) for i, p in enumerate(probas)]
    out = pe.combine_window_results(frames, weights, "id", "classification")
    assert out["yhat"].iat[0] == yhat
    assert out["yhat_score"].iat[0] == pytest.approx(score)
    assert out["proba"].iat[0] == pytest.approx(proba)


def test_regression_combination_and_key_join():
    first = frame([3, 1, 2], [2.0, 10.0, 0.0])
    second = frame([1, 3, 9], ["20.0", 4.0, 1.0])
    out = pe.combine_window_results([first, second], [0.25, 0.75], "id", "regression")
    assert list(out.columns) == ["id", "yhat", "yhat_score"]
    assert out["id"].tolist() == [3, 1]  # keys every window predicted, in the first window's order
    assert isinstance(out["id"].iat[0], int) or str(out["id"].dtype) == "int64"
    assert out["yhat"].tolist() == pytest.approx([3.5, 17.5])
    assert out["yhat_score"].isna().all()


def test_combination_without_a_common_key_is_empty():
    out = pe.combine_window_results([frame([1], ["a"], [{}]), frame([2], ["a"], [{}])], [0.5, 0.5], "id",
                                    "classification")
    assert len(out) == 0 and list(out.columns) == ["id", "yhat", "yhat_score", "proba"]
