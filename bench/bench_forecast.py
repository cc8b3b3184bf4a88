"""`TabICLForecaster` against seasonal-naive on generated daily series with a weekly season.

Each case: 196 days of history, 14 days held out, five seeds. A series is
level + slope t + 10 sin(2 pi t / 7) + Gaussian noise; one series or several at different
levels, with low noise (sd 0.3) or high noise (sd 3), without trend or with one; in the last case
six days are missing from the table. Per seed the
forecaster's mean absolute error over the held-out days is divided by seasonal-naive's (the last
week repeated); the table shows the median and the largest of these ratios over the seeds, the
mean errors, which forecaster each series took, and the time per forecast. `--learner-only` runs
the recursive learner alone.

Goals: a median ratio of at most 0.9 on the noisy series without trend (one and several), and at
most 1.0 in every case.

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
# (label, (level, slope) per series, noise sd, whether the 0.9 goal applies)
CASES = [
    ("one series, low noise", ((50.0, 0.0),), 0.3, False),
    ("one series, high noise", ((50.0, 0.0),), 3.0, True),
    ("two levels, high noise", ((20.0, 0.0), (120.0, 0.0)), 3.0, True),
    ("three levels, low noise", ((20.0, 0.0), (50.0, 0.0), (120.0, 0.0)), 0.3, False),
    ("three levels, high noise", ((20.0, 0.0), (50.0, 0.0), (120.0, 0.0)), 3.0, True),
    ("one series, trend, high noise", ((50.0, 0.5),), 3.0, False),
    ("three levels, trend, low noise", ((20.0, 0.3), (50.0, 0.5), (120.0, 1.0)), 0.3, False),
    ("flat and rising, high noise", ((20.0, 0.0), (50.0, 0.0), (120.0, 1.0)), 3.0, False),
    ("one series, low noise, 6 days", ((50.0, 0.0),), 0.3, False),
]
# Days left out of the history table (not written as rows), by case label.
MISSING_DAYS = {"one series, low noise, 6 days": (20, 50, 51, 90, 130, 170)}


def one(series, noise, seed, learner_only, missing=()):
    rng = np.random.default_rng(seed)
    t = np.arange(N + H)
    frames, truth = [], {}
    for i, (level, slope) in enumerate(series):
        y = level + slope * t + 10 * np.sin(2 * np.pi * t / PERIOD) + rng.normal(0, noise, N + H)
        frames.append(pd.DataFrame({"item": "s%d" % i, "ds": pd.date_range("2024-01-01", periods=N, freq="D"),
                                    "y": y[:N]}).drop(index=list(missing)))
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
            chosen = ["learner"] * len(truth)
        else:
            out = f.forecast(H)
            # (a forecaster of before the choice per series has only `chosen_method_`)
            chosen = list(getattr(f, "chosen_methods_", {}).values()) or [f.chosen_method_] * len(truth)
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
    print(f"{'case':<32}{'median':>8}{'max':>7}{'MAE':>8}{'naive':>8}{'s/fc':>7}  series took", flush=True)
    ok = True
    for label, series, noise, strict in CASES:
        runs = [one(series, noise, seed, args.learner_only, MISSING_DAYS.get(label, ()))
                for seed in range(args.seeds)]
        ratios = [r[0] / r[1] for r in runs]
        median = float(np.median(ratios))
        chosen = collections.Counter(m for r in runs for m in r[2])
        ok = ok and median <= (0.9 if strict else 1.0)
        print(f"{label:<32}{median:>8.3f}{max(ratios):>7.3f}{np.mean([r[0] for r in runs]):>8.3f}"
              f"{np.mean([r[1] for r in runs]):>8.3f}{np.mean([r[3] for r in runs]):>7.2f}  "
              + ", ".join("%s %d" % kv for kv in sorted(chosen.items())), flush=True)
    print("goals met" if ok else "GOAL MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
