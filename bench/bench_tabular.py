"""The tabular extension's learner against scikit-learn's HistGradientBoosting (default settings).

Datasets: the ones that ship inside scikit-learn (iris, wine, breast_cancer: accuracy; diabetes:
R²) and two generated sets of 20,000 rows (make_classification with 20 features, 8 informative and
4 redundant, two classes: accuracy; make_friedman1 with noise 1.0: R²). Each over fixed 75/25
splits (random_state 0..4 for the bundled sets, 0..2 for the generated ones, stratified for
classification); the table shows the mean score of `tabfm_classify` / `tabfm_regress` (seed 42), of
HistGradientBoosting (random_state 0), their difference and the wall time per call of both (the
learner's time includes reading the views). Where the `lightgbm` package can be imported (it is no
dependency of the project), LightGBM's score and time (default settings, one thread) are shown too.

Goal: the learner reaches at least HistGradientBoosting's score minus 0.02 on every dataset.

Forecasting: see bench/bench_forecast.py.

Run: PYTHONPATH=src python bench/bench_tabular.py [--datasets iris friedman1 ...]
"""

import argparse
import os
import sys
import time

import duckdb
import numpy as np
import pandas as pd

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TABFM = os.environ.get("MORVIK_TABFM_EXTENSION") or os.path.join(
    ROOT, "build", "release", "extension", "tabfm", "anofox_tabfm.duckdb_extension")


def lit(text):
    return "'" + str(text).replace("'", "''") + "'"


def peers(Xtr, ytr, Xte, yte, classify):
    """(HistGradientBoosting score, seconds, LightGBM score or None, seconds or None)."""
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.metrics import accuracy_score, r2_score

    score = accuracy_score if classify else r2_score
    start = time.perf_counter()
    hgb = (HistGradientBoostingClassifier if classify else HistGradientBoostingRegressor)(random_state=0)
    hgb_score = score(yte, hgb.fit(Xtr, ytr).predict(Xte))
    hgb_time = time.perf_counter() - start
    try:
        import lightgbm
    except ImportError:
        return hgb_score, hgb_time, None, None
    start = time.perf_counter()
    lgb = (lightgbm.LGBMClassifier if classify else lightgbm.LGBMRegressor)(random_state=0, n_jobs=1, verbose=-1)
    lgb_score = score(yte, lgb.fit(Xtr, ytr).predict(Xte))
    return hgb_score, hgb_time, lgb_score, time.perf_counter() - start


def run(con, X, y, split, classify):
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
    else:
        ours = r2_score(yte, out["yhat"].to_numpy())
    return (ours, elapsed) + peers(Xtr, ytr, Xte, yte, classify)


def dataset(name):
    """(X, y, classify, splits)."""
    from sklearn import datasets

    if name == "classification":
        X, y = datasets.make_classification(n_samples=20_000, n_features=20, n_informative=8, n_redundant=4,
                                            random_state=0)
        return X, y, True, 3
    if name == "friedman1":
        X, y = datasets.make_friedman1(n_samples=20_000, noise=1.0, random_state=0)
        return X, y, False, 3
    X, y = getattr(datasets, "load_" + name)(return_X_y=True)
    return X, y, name != "diabetes", 5


DATASETS = ["iris", "wine", "breast_cancer", "diabetes", "classification", "friedman1"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--datasets", nargs="+", default=DATASETS)
    args = parser.parse_args()
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD " + lit(TABFM))
    ok = True
    print(f"{'dataset':<15}{'metric':<10}{'tabfm':>8}{'HGB':>8}{'diff':>8}{'LGBM':>8}"
          f"{'s/call':>9}{'HGB s':>8}{'LGBM s':>8}", flush=True)
    for name in args.datasets:
        X, y, classify, splits = dataset(name)
        runs = [run(con, X, y, split, classify) for split in range(splits)]
        ours, secs, peer, peer_secs = (float(np.mean([r[i] for r in runs])) for i in range(4))
        lgb = "%8.4f" % np.mean([r[4] for r in runs]) if runs[0][4] is not None else "%8s" % "-"
        lgb_secs = "%8.3f" % np.mean([r[5] for r in runs]) if runs[0][5] is not None else "%8s" % "-"
        ok = ok and ours >= peer - 0.02
        metric = "accuracy" if classify else "r2"
        print(f"{name:<15}{metric:<10}{ours:>8.4f}{peer:>8.4f}{ours - peer:>+8.4f}{lgb}{secs:>9.3f}{peer_secs:>8.3f}"
              f"{lgb_secs}", flush=True)
    print("goal met" if ok else "GOAL MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
