"""The benchmark guard: today's ratios beside those of the last landed run.

Runs a fixed set of benchmarks, each at a size that keeps the whole run to a
few minutes, and collects the ratios they report through
`timing_support.record_ratio` (our time over the reference's: raw SQL,
DuckDB's own ingest, igraph; lower is better). It prints them beside the ratios
kept in bench/baseline.json and flags every ratio more than 25% worse than
its baseline. `--update` writes today's ratios into the baseline, for the run
that lands.

Run: PYTHONPATH=src python bench/guard.py [--only bench_load ...] [--update] [--strict]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from timing_support import RATIOS_FILE_ENV

HERE = os.path.dirname(os.path.abspath(__file__))
BASELINE = os.path.join(HERE, "baseline.json")
# A ratio this much above its baseline is flagged.
TOLERANCE = 1.25

# (script, arguments): sizes chosen so that the guard finishes in minutes.
RUNS = (
    ("bench_load.py", ["--rows", "1000000", "--repeat", "3"]),
    ("bench_graph.py", ["--edges", "100000", "--repeat", "5", "--networkx-max", "0", "--algorithms", "wcc", "degree",
                        "distance"]),
    ("bench_road.py", ["10000"]),
    # A statement on the raw connection before each model query (which the library cannot see).
    ("bench_tpch.py", ["--sf", "0.1", "--repeat", "5", "--no-variants", "--raw-connection", "--only", "1,3,6,12,18"]),
    # A query built anew on each call, its SQL run on the raw connection before each.
    ("bench_fresh_query.py", ["--repeat", "60", "--after-raw"]),
    # The first run of a query on tables without key constraints: its identity checks read them.
    ("bench_tpch.py", ["--sf", "0.1", "--first-run", "--kinds", "no keys", "--only", "1,3,12"]),
    # A closure view's writes in every order, each with the next query: a one-edge insert after a
    # delete, an update or a batch costs what it changes, not a read of the whole closure.
    ("bench_ivm.py", ["100000", "--orders", "--runs", "2"]),
)


def run_benchmarks(only):
    """Every ratio the chosen benchmarks report: {name: ratio}."""
    ratios = {}
    for script, args in RUNS:
        if only and script.removesuffix(".py") not in only:
            continue
        with tempfile.NamedTemporaryFile("r", suffix=".jsonl") as sink:
            env = dict(os.environ, **{RATIOS_FILE_ENV: sink.name})
            print(f"== {script} {' '.join(args)}", flush=True)
            subprocess.run([sys.executable, os.path.join(HERE, script), *args], env=env, check=True)
            for line in sink:
                entry = json.loads(line)
                ratios[entry["name"]] = entry["ratio"]
    return ratios


def load_baseline():
    try:
        with open(BASELINE, encoding="utf-8") as source:
            return json.load(source).get("ratios", {})
    except FileNotFoundError:
        return {}


def compare(today, baseline):
    """The table's rows (name, baseline, today, change, flag) and the names flagged worse."""
    rows, worse = [], []
    for name in sorted(set(today) | set(baseline)):
        before, now = baseline.get(name), today.get(name)
        if before is None or now is None:
            rows.append((name, before, now, None, "new" if before is None else "not run"))
            continue
        change = now / before if before else float("inf")
        flag = ""
        if change > TOLERANCE:
            flag = "WORSE"
            worse.append(name)
        elif change < 1 / TOLERANCE:
            flag = "better"
        rows.append((name, before, now, change, flag))
    return rows, worse


def print_table(rows):
    width = max([len("ratio")] + [len(row[0]) for row in rows])

    def shown(value, form):
        return format(value, form) if value is not None else "-"

    print(f"\n{'ratio':<{width}} {'baseline':>9} {'today':>9} {'change':>8}")
    for name, before, now, change, flag in rows:
        factor = shown(change, "7.2f") + ("x" if change is not None else "")
        print(f"{name:<{width}} {shown(before, '9.2f'):>9} {shown(now, '9.2f'):>9} {factor:>8}  {flag}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", default=None, help="only these benchmarks (e.g. bench_load)")
    parser.add_argument("--update", action="store_true", help="keep today's ratios as the baseline")
    parser.add_argument("--strict", action="store_true", help="exit with 1 when a ratio is flagged worse")
    args = parser.parse_args()
    today = run_benchmarks(set(args.only or ()))
    baseline = load_baseline()
    rows, worse = compare(today, baseline)
    print_table(rows)
    if worse:
        print(f"\n{len(worse)} ratio(s) more than {TOLERANCE - 1:.0%} worse than the baseline: " + ", ".join(worse))
    if args.update:
        kept = dict(baseline)
        kept.update(today)
        with open(BASELINE, "w", encoding="utf-8") as out:
            json.dump({"ratios": dict(sorted(kept.items()))}, out, indent=2)
            out.write("\n")
        print(f"baseline updated: {BASELINE}")
    if worse and args.strict:
        sys.exit(1)


if __name__ == "__main__":
    main()
