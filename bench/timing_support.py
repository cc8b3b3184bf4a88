"""Timing shared by the benchmarks."""

import statistics
import time


def median_time(fn, repeat):
    """The median wall time of `repeat` calls of `fn`, in seconds."""
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)
