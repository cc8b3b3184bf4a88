"""Ensemble prediction end to end: each window's tabular call made by hand over hand-written views,
the windows merged by hand in SQL, and the estimator's stored predictions compared with it."""

import pandas as pd
import pytest
from tabular_fixtures import FrameRelation, churn_customers, model  # noqa: F401 (the fixture)

from morvik_duckdb.reasoners.predictive.predictive_tabicl import TabICL


FEATURES = {"churned": ["spend", "tier"], "spend": ["tier", "churned"]}


def hand_window_results(model, windows, target):
    """Table hand_res (w, id, yhat, proba): every window's call over a view written here."""
    function = "tabfm_classify" if target == "churned" else "tabfm_regress"
    features = FEATURES[target]
    proba = ", t.proba" if target == "churned" else ""
    for i, window in enumerate(windows):
        frame = window.copy()
        frame.columns = ["id", "y"]
        model.con.register("hand_frame", frame)
        model.con.execute(f"CREATE OR REPLACE TABLE hand_labels_{i} AS SELECT * FROM hand_frame")
        model.con.unregister("hand_frame")
        model.con.execute(
            f"CREATE OR REPLACE VIEW hand_data_{i} AS SELECT c.id, " + ", ".join("c." + f for f in features)
            + ", ROW_NUMBER() OVER (ORDER BY hash(c.id), c.id) AS __tabicl_rowid, l.y AS " + target
            + f" FROM customer c LEFT JOIN hand_labels_{i} l ON c.id = l.id")
        model.con.execute(f"CREATE OR REPLACE VIEW hand_train_{i} AS SELECT * FROM hand_data_{i} WHERE {target} IS NOT NULL")
        model.con.execute(f"CREATE OR REPLACE VIEW hand_test_{i} AS SELECT * EXCLUDE ({target}) FROM hand_data_{i}")
        feature_list = ", ".join(f"'{f}'" for f in features + ["__tabicl_rowid"])
        model.con.execute(
            ("CREATE TABLE hand_res AS " if i == 0 else "INSERT INTO hand_res ")
            + f"SELECT {i} AS w, d.id, t.yhat{proba} FROM {function}('hand_train_{i}', '{target}',"
            f" test := 'hand_test_{i}', model := 'tabicl-v2', features := [{feature_list}],"
            f" opts := MAP {{'seed': '42'}}) AS t JOIN hand_data_{i} AS d USING (__tabicl_rowid)")


def hand_weights(model, weights):
    model.con.execute("CREATE OR REPLACE TABLE hand_weights (w INTEGER, wt DOUBLE)")
    for i, w in enumerate(weights):
        model.con.execute("INSERT INTO hand_weights VALUES (?, ?)", [i, w])


def stored(model, est):
    return model.con.execute(
        f'SELECT id, probs, predicted_label, predicted_value FROM "vesk_tabicl_pred_{est.tabicl_name}" ORDER BY id'
    ).df()


HAND_CLASSIFICATION = """
    WITH entries AS (
        SELECT r.id, wt, unnest(map_entries(r.proba)) AS e FROM hand_res r JOIN hand_weights USING (w)),
    sums AS (SELECT id, e.key AS label, sum(wt * e.value) AS p FROM entries GROUP BY id, e.key),
    ranked AS (SELECT id, label, p, count(*) OVER (PARTITION BY id, p) AS tied,
                      max(p) OVER (PARTITION BY id) AS top FROM sums)
    SELECT CAST(id AS VARCHAR) AS id,
           coalesce(max(p) FILTER (WHERE label = 'yes'), 0.0) AS probs,
           max(label) FILTER (WHERE p = top AND tied = 1) AS predicted_label
    FROM ranked GROUP BY id ORDER BY id
"""


def labeled_customers(model, target, every=4):
    """Three of every `every` customers labeled, by key order."""
    frame = model.con.execute(f"SELECT id, {target} FROM customer ORDER BY id").df()
    return frame[frame.index % every != 0].reset_index(drop=True)


@pytest.mark.parametrize("combiner", ["mean", "val_performance_weighting"])
def test_independent_windows_match_hand_calls(model, combiner):
    customer = churn_customers(model)
    train = labeled_customers(model, "churned")
    val = train.iloc[::2].reset_index(drop=True)
    est = TabICL(model, train=FrameRelation(customer, "churned", train),
                 validation=FrameRelation(customer, "churned", val))
    est.predict_ensemble(combiner=combiner)
    windows = [train.sample(n=len(train) // 3, random_state=42 + i) for i in range(3)]
    hand_window_results(model, windows, "churned")
    if combiner == "mean":
        weights = [1 / 3] * 3
    else:
        model.con.register("hand_val", val)
        accuracy = model.con.execute(
            "SELECT r.w, avg(CASE WHEN r.yhat = v.churned THEN 1.0 ELSE 0.0 END) FROM hand_res r"
            " JOIN hand_val v ON r.id = v.id GROUP BY r.w ORDER BY r.w").fetchall()
        floor = min(a for _, a in accuracy)
        shifted = [a - floor + 1e-6 for _, a in accuracy]
        weights = [s / sum(shifted) for s in shifted]
    hand_weights(model, weights)
    want = model.con.execute(HAND_CLASSIFICATION).df()
    got = stored(model, est)
    assert got["id"].tolist() == want["id"].tolist() and len(got) == 40
    assert got["probs"].tolist() == pytest.approx(want["probs"].tolist())
    untied = want["predicted_label"].notna()
    assert untied.sum() >= 30
    assert got["predicted_label"][untied].tolist() == want["predicted_label"][untied].tolist()
    views = {r[0] for r in model.con.execute("SELECT view_name FROM duckdb_views()").fetchall()}
    data = "vesk_tabicl_data_" + est.tabicl_name
    assert {data + "_w0", data + "_w1", data + "_w2", data + "_w0_train", data + "_w2_test"} <= views
    # the mirrored root columns follow the stored predictions
    assert model.con.execute(
        f'SELECT count(*) FROM customer c JOIN "vesk_tabicl_pred_{est.tabicl_name}" p ON CAST(c.id AS VARCHAR) = p.id'
        " WHERE c.predictions_probs IS NOT DISTINCT FROM p.probs").fetchone()[0] == 40


def test_disjoint_regression_windows_match_hand_calls(model):
    customer = churn_customers(model)
    train = labeled_customers(model, "spend")
    est = TabICL(model, task_type="regression", train=FrameRelation(customer, "spend", train))
    est.predict_ensemble(coverage_mode="disjoint", coverage_members=2, context_rows=12)
    shuffled = train.sample(frac=1.0, random_state=42).reset_index(drop=True)
    half = len(train) // 2
    hand_window_results(model, [shuffled.iloc[:12], shuffled.iloc[half:half + 12]], "spend")
    want = model.con.execute(
        "SELECT CAST(id AS VARCHAR) AS id, sum(0.5 * CAST(yhat AS DOUBLE)) AS v FROM hand_res GROUP BY id ORDER BY id"
    ).df()
    got = stored(model, est)
    assert got["id"].tolist() == want["id"].tolist()
    assert got["predicted_value"].tolist() == pytest.approx(want["v"].tolist())
    assert set(got["probs"]) == {1.0}


def test_ensemble_selection_and_domain(model):
    customer = churn_customers(model)
    train = labeled_customers(model, "churned")
    est = TabICL(model, train=FrameRelation(customer, "churned", train),
                 validation=FrameRelation(customer, "churned", train))
    keys = train["id"].iloc[:5].tolist()
    # integer ids in the domain match the text keys of the combined result
    domain = pd.DataFrame({"id": keys + [123456]})

    class Domain:
        def to_df(self):
            return domain

    rel = est.predict_ensemble(domain=Domain(), combiner="ensemble_selection", coverage_members=4)
    assert rel.name == "predictions"
    got = stored(model, est)
    assert sorted(got["id"]) == sorted(str(k) for k in keys)
    truth = dict(zip(train["id"].astype(str), train["churned"]))
    assert sum(truth[i] == label for i, label in zip(got["id"], got["predicted_label"])) >= 4


def test_fewer_windows_replace_lower_window_views_only(model):
    customer = churn_customers(model, n=12)
    est = TabICL(model, train=FrameRelation(customer, "churned", labeled_customers(model, "churned")))
    est.predict_ensemble(coverage_members=3)
    est.predict_ensemble(coverage_members=2, coverage_mode="disjoint")
    data = "vesk_tabicl_data_" + est.tabicl_name
    views = {r[0] for r in model.con.execute("SELECT view_name FROM duckdb_views()").fetchall()}
    assert {data + "_w0", data + "_w1", data + "_w2"} <= views
    labels = model.con.execute(f'SELECT count(*) FROM "vesk_tabicl_labels_{est.tabicl_name}"').fetchone()[0]
    assert labels == 4  # the last window of the second call: half of the nine labeled rows, rounded down


@pytest.mark.parametrize("kwargs, validation, message", [
    ({"coverage_mode": "Independent"},
     False, r"^coverage_mode must be one of \['disjoint', 'independent'\], got 'Independent'$"),
    ({"combiner": "median"},
     False, r"^combiner must be one of \['ensemble_selection', 'mean', 'val_performance_weighting'\], got 'median'$"),
    ({"combiner": "ensemble_selection"},
     False, r"^predict_ensemble\(combiner='ensemble_selection'\) requires self.val_rel to score windows against\.$"),
    ({"coverage_members": 0}, True, r"^coverage_members must be >= 1, got 0$"),
])
def test_refusals_come_before_any_database_object(model, kwargs, validation, message):
    customer = churn_customers(model, n=6)
    rel = FrameRelation(customer, "churned", labeled_customers(model, "churned"))
    est = TabICL(model, train=rel, validation=rel if validation else None)
    with pytest.raises(ValueError, match=message):
        est.predict_ensemble(**kwargs)
    assert model.con.execute(
        "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'vesk_tabicl%'").fetchone()[0] == 0


@pytest.mark.parametrize("rows, mode, message", [
    (0, "independent", r"^predict_ensemble\(\): no labeled training rows to sample windows from\.$"),
    (0, "disjoint", r"^coverage_members \(3\) must be <= the number of labeled training rows \(0\)"
                    r" for coverage_mode='disjoint'\.$"),
    (2, "disjoint", r"^coverage_members \(3\) must be <= the number of labeled training rows \(2\)"),
])
def test_too_few_labeled_rows(model, rows, mode, message):
    customer = churn_customers(model, n=6)
    train = labeled_customers(model, "churned").iloc[:rows]
    est = TabICL(model, train=FrameRelation(customer, "churned", train))
    with pytest.raises(ValueError, match=message):
        est.predict_ensemble(coverage_mode=mode)


def test_mean_never_reads_the_validation_relation(model):
    customer = churn_customers(model, n=12)

    class Unreadable:
        def to_df(self):
            raise AssertionError("the validation relation was read")

    est = TabICL(model, train=FrameRelation(customer, "churned", labeled_customers(model, "churned")),
                 validation=Unreadable())
    est.predict_ensemble()
    assert len(stored(model, est)) == 12
