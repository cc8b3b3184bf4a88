"""Timing shared by the benchmarks, and the ratios they hand to the benchmark guard (guard.py)."""

import json
import os
import statistics
import time

# The file a benchmark run by the guard appends its ratios to, one JSON object per line.
RATIOS_FILE_ENV = "MORVIK_BENCH_RATIOS"


def median_time(fn, repeat):
    """The median wall time of `repeat` calls of `fn`, in seconds."""
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def record_ratio(name, ratio):
    """Hand one ratio of this run to the guard: our time over the reference's, so lower is better.

    Outside a guard run (no ratios file named) nothing is written.
    """
    path = os.environ.get(RATIOS_FILE_ENV)
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps({"name": name, "ratio": float(ratio)}) + "\n")
