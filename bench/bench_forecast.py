"""`TabICLForecaster` against seasonal-naive on generated daily series with a weekly season.

Each case: 196 days of history, 14 days held out, five seeds. A series is
level + 10 sin(2 pi t / 7) + Gaussian noise; one series (level 50) or three at different levels
(20, 50, 120), with low noise (sd 0.3) or high noise (sd 3). The table shows the forecaster's mean
absolute error over the held-out days, seasonal-naive's (the last week repeated), their ratio, how
often each forecaster was chosen, and the time per forecast. `--learner-only` runs the recursive
learner alone (the forecaster before it chose among baselines).

Goal: the ratio is at most 1.0 in every case.

Run: PYTHONPATH=src python bench/bench_forecast.py [--learner-only] [--seeds 5]
"""

import argparse
import collections
import sys
import time

import duckdb
import numpy as np
import pandas as pd

from morvik_duckdb import Model
from morvik_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

N, H, PERIOD = 196, 14, 7
CASES = [
    ("one series, low noise", (50.0,), 0.3),
    ("one series, high noise", (50.0,), 3.0),
    ("three levels, low noise", (20.0, 50.0, 120.0), 0.3),
    ("three levels, high noise", (20.0, 50.0, 120.0), 3.0),
]


def one(levels, noise, seed, learner_only):
    rng = np.random.default_rng(seed)
    t = np.arange(N + H)
    frames, truth = [], {}
    for i, level in enumerate(levels):
        y = level + 10 * np.sin(2 * np.pi * t / PERIOD) + rng.normal(0, noise, N + H)
        frames.append(pd.DataFrame({"item": "s%d" % i, "ds": pd.date_range("2024-01-01", periods=N, freq="D"),
                                    "y": y[:N]}))
        truth["s%d" % i] = y
    model = Model("bench_forecast", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}),
                  require_extension=False)
    try:
        model.con.register("series_df", pd.concat(frames, ignore_index=True))
        model.con.execute("CREATE TABLE series AS SELECT * FROM series_df")
        f = TabICLForecaster(model, "series", "y", "ds", item_id_col="item")
        start = time.perf_counter()
        if learner_only:
            f._tabicl._ensure_extension_loaded()
            f._init_working_table()
            out = f._recursive_forecast(H, None).rename(columns={"target_col": "predicted_value"})
            chosen = "learner"
        else:
            out = f.forecast(H)
            chosen = f.chosen_method_
        elapsed = time.perf_counter() - start
    finally:
        model.close()
    ours = naive = 0.0
    for item, y in truth.items():
        rows = out[out["item_id"] == item].sort_values("step")
        ours += np.abs(rows["predicted_value"].to_numpy() - y[N:]).mean()
        naive += np.abs(np.array([y[N - PERIOD + i % PERIOD] for i in range(H)]) - y[N:]).mean()
    return ours / len(truth), naive / len(truth), chosen, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--learner-only", action="store_true")
    parser.add_argument("--seeds", type=int, default=5)
    args = parser.parse_args()
    print(f"{'case':<26}{'MAE':>8}{'naive':>8}{'ratio':>8}{'s/forecast':>12}  chosen", flush=True)
    ok = True
    for label, levels, noise in CASES:
        runs = [one(levels, noise, seed, args.learner_only) for seed in range(args.seeds)]
        ours = float(np.mean([r[0] for r in runs]))
        naive = float(np.mean([r[1] for r in runs]))
        chosen = collections.Counter(r[2] for r in runs)
        secs = float(np.mean([r[3] for r in runs]))
        ok = ok and ours <= naive
        print(f"{label:<26}{ours:>8.3f}{naive:>8.3f}{ours / naive:>8.3f}{secs:>12.2f}  "
              + ", ".join("%s %d" % kv for kv in sorted(chosen.items())), flush=True)
    print("goal met" if ok else "GOAL MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
