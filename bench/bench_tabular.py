"""The tabular extension's learner against scikit-learn's HistGradientBoosting (default settings).

On the datasets that ship inside scikit-learn (iris, wine, breast_cancer: accuracy; diabetes:
R²), each over five fixed 75/25 splits (random_state 0..4, stratified for classification), the
table shows the mean score of `tabfm_classify` / `tabfm_regress` (seed 42), of
HistGradientBoosting, their difference and the learner's wall time per call.

Goal: the learner reaches at least HistGradientBoosting's score minus 0.02 on every dataset.

Forecasting: `TabICLForecaster` (default lags and windows) on a generated daily series with a weekly
season and Gaussian noise, 196 days of history and 14 days ahead, five seeds; the table shows the
MAE ratio of the recursive forecast to seasonal-naive (last week repeated), without and with a
linear trend. Goal: the ratio is below 1 on the series without trend.

Run: PYTHONPATH=src python bench/bench_tabular.py
"""

import os
import sys
import time

import duckdb
import numpy as np
import pandas as pd

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TABFM = os.path.join(ROOT, "build", "release", "extension", "tabfm", "anofox_tabfm.duckdb_extension")


def lit(text):
    return "'" + str(text).replace("'", "''") + "'"


def run(con, X, y, split, classify):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.metrics import accuracy_score, r2_score
    from sklearn.model_selection import train_test_split

    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=split, stratify=y if classify else None)
    cols = [f"f{i}" for i in range(X.shape[1])]
    train_df = pd.DataFrame(Xtr, columns=cols)
    train_df["y"] = ytr
    test_df = pd.DataFrame(Xte, columns=cols)
    test_df["__tabicl_rowid"] = np.arange(len(test_df))
    con.register("train_df", train_df)
    con.register("test_df", test_df)
    con.execute("CREATE OR REPLACE TABLE tr AS SELECT * FROM train_df")
    con.execute("CREATE OR REPLACE TABLE te AS SELECT * FROM test_df")
    fn = "tabfm_classify" if classify else "tabfm_regress"
    feats = "[" + ", ".join(lit(c) for c in cols + ["__tabicl_rowid"]) + "]"
    start = time.perf_counter()
    out = con.execute(
        f"SELECT * FROM {fn}('tr', 'y', test := 'te', model := 'tabicl-v2', features := {feats}, "
        "opts := MAP {'seed': '42'})"
    ).df().sort_values("__tabicl_rowid")
    elapsed = time.perf_counter() - start
    if classify:
        ours = accuracy_score(yte.astype(str), out["yhat"].to_numpy())
        peer = accuracy_score(yte, HistGradientBoostingClassifier(random_state=0).fit(Xtr, ytr).predict(Xte))
    else:
        ours = r2_score(yte, out["yhat"].to_numpy())
        peer = r2_score(yte, HistGradientBoostingRegressor(random_state=0).fit(Xtr, ytr).predict(Xte))
    return ours, peer, elapsed


def main():
    from sklearn import datasets

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD " + lit(TABFM))
    ok = True
    print(f"{'dataset':<15}{'metric':<10}{'tabfm':>8}{'HGB':>8}{'diff':>8}{'ms/call':>10}")
    for name, classify in [("iris", True), ("wine", True), ("breast_cancer", True), ("diabetes", False)]:
        X, y = getattr(datasets, "load_" + name)(return_X_y=True)
        runs = [run(con, X, y, split, classify) for split in range(5)]
        ours = float(np.mean([r[0] for r in runs]))
        peer = float(np.mean([r[1] for r in runs]))
        ms = 1000 * float(np.mean([r[2] for r in runs]))
        ok = ok and ours >= peer - 0.02
        metric = "accuracy" if classify else "r2"
        print(f"{name:<15}{metric:<10}{ours:>8.4f}{peer:>8.4f}{ours - peer:>+8.4f}{ms:>10.1f}")
    ok = forecast_table() and ok
    print("goal met" if ok else "GOAL MISSED")
    return 0 if ok else 1


def forecast_ratio(trend, seed, n=196, h=14, period=7):
    from morvik_duckdb import Model
    from morvik_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

    model = Model("bench_forecast", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}),
                  require_extension=False)
    try:
        rng = np.random.default_rng(seed)
        t = np.arange(n + h)
        y = 50 + trend * t + 10 * np.sin(2 * np.pi * t / period) + rng.normal(0, 1.0, n + h)
        model.con.register("series_df", pd.DataFrame({"ds": pd.date_range("2024-01-01", periods=n, freq="D"),
                                                      "y": y[:n]}))
        model.con.execute("CREATE TABLE series AS SELECT * FROM series_df")
        out = TabICLForecaster(model, "series", "y", "ds").forecast(h)
        truth = y[n:]
        naive = np.array([y[n - period + i % period] for i in range(h)])
        return np.abs(out["predicted_value"].to_numpy() - truth).mean(), np.abs(naive - truth).mean()
    finally:
        model.close()


def forecast_table():
    print(f"\n{'series':<24}{'MAE':>8}{'naive':>8}{'ratio':>8}")
    ok = True
    for label, trend in [("weekly season", 0.0), ("weekly season + trend", 0.05)]:
        pairs = [forecast_ratio(trend, seed) for seed in range(5)]
        ours = float(np.mean([p[0] for p in pairs]))
        naive = float(np.mean([p[1] for p in pairs]))
        if trend == 0.0:
            ok = ours < naive
        print(f"{label:<24}{ours:>8.3f}{naive:>8.3f}{ours / naive:>8.3f}")
    return ok


if __name__ == "__main__":
    sys.exit(main())
