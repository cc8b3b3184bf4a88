"""Timing shared by the benchmarks, and the ratios they hand to the benchmark guard (guard.py)."""

import json
import os
import statistics
import subprocess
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


def interleaved(runs, repeat):
    """Median wall time and median CPU time in ms of each of `runs`, called in turn `repeat` times
    (forward, then backward), and their last results. The CPU time is the process's, DuckDB's
    worker threads included: a busy machine stretches the wall time of a run, hardly the work it
    does."""
    times, cpu, results = [[] for _ in runs], [[] for _ in runs], [None for _ in runs]
    for turn in range(repeat):
        # Every other turn runs them in the reverse order: none always follows the same one.
        order = range(len(runs)) if turn % 2 == 0 else reversed(range(len(runs)))
        for i in order:
            run = runs[i]
            start, start_cpu = time.perf_counter(), time.process_time()
            results[i] = run()
            times[i].append((time.perf_counter() - start) * 1000.0)
            cpu[i].append((time.process_time() - start_cpu) * 1000.0)
    return [statistics.median(t) for t in times], [statistics.median(c) for c in cpu], results


def record_ratio(name, ratio):
    """Hand one ratio of this run to the guard: our time over the reference's, so lower is better.

    Outside a guard run (no ratios file named) nothing is written.
    """
    path = os.environ.get(RATIOS_FILE_ENV)
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps({"name": name, "ratio": float(ratio)}) + "\n")


def child_result(command, timeout, env=None):
    """The JSON object a benchmark's child process prints last, or {"error": why} when it takes longer
    than `timeout` seconds or fails (the last line of its error output). `env`: the child's
    environment (None: this process's)."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"error": f"over {timeout:g} s"}
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["failed"])[-1][:60]}
    return json.loads(done.stdout.strip().splitlines()[-1])
