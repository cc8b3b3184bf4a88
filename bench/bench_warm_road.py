"""Where a warm one-row `to_df()` spends its time beside its statement (`bench_road`'s shapes).

Two tables:
- python: per shape, the median time of a warm `to_df()` outside the read of its statement
  (`read_frame`: the statement and its frame), each run minus its own read, the shapes taking
  turns (every other turn reversed); so DuckDB's share and the machine's swings mostly drop out;
- limit: the hit's statement of the one-row look-up on a raw connection, parsed once, with each
  form of LIMIT after it (the mark's, and the pieces of it), interleaved: what each form adds.

Run: PYTHONPATH=src python bench/bench_warm_road.py [runs] [shape ...]   (default 1500 runs;
shapes of bench_road: one_row, one_row_keyless, one_row_required)
"""

import statistics
import sys
import time

from bench_road import build, dsl_query
from timing_support import interleaved

SHAPES = ("one_row", "one_row_keyless", "one_row_required")
ROWS = 10_000

# The LIMIT forms after the hit's statement: the mark's, and what it is made of.
LIMIT_FORMS = {
    "none": "",
    "LIMIT NULL": "LIMIT NULL",
    "LIMIT CASE WHEN 1 > 0 THEN NULL END": "LIMIT CASE WHEN 1 > 0 THEN NULL END",
    "LIMIT CASE WHEN txid_current() > 0 THEN NULL END": "LIMIT CASE WHEN txid_current() > 0 THEN NULL END",
    "LIMIT CASE WHEN current_query_id() > 0 THEN NULL END": "LIMIT CASE WHEN current_query_id() > 0 THEN NULL END",
    "LIMIT CASE WHEN random() < 2 THEN NULL END": "LIMIT CASE WHEN random() < 2 THEN NULL END",
    "the mark (both numbers)": "LIMIT vesk_statement_mark_limit(txid_current(), current_query_id())",
    "the mark, transaction number and a constant": "LIMIT vesk_statement_mark_limit(txid_current(), 0::UBIGINT)",
}


def warm_query(name):
    model, company, person = build(ROWS, name)
    query = dsl_query(name, model, company, person)
    for _ in range(20):
        query.to_df()
    return model, query


def python_outside_the_read(shapes, runs):
    """{shape: (median us outside the read, median ms of the whole run)}."""
    import morvik_duckdb.query.query as road

    clock = time.perf_counter
    inside = [0.0]
    read = road.read_frame

    def timed_read(*args, **kwargs):
        start = clock()
        try:
            return read(*args, **kwargs)
        finally:
            inside[0] += clock() - start

    road.read_frame = timed_read
    try:
        built = [(name, *warm_query(name), [], []) for name in shapes]
        for turn in range(runs):
            for _name, _model, query, outside, whole in (built if turn % 2 == 0 else built[::-1]):
                inside[0] = 0.0
                start = clock()
                query.to_df()
                took = clock() - start
                outside.append(took - inside[0])
                whole.append(took)
    finally:
        road.read_frame = read
    result = {name: (statistics.median(outside) * 1e6, statistics.median(whole) * 1e3)
              for name, _model, _query, outside, whole in built}
    for _name, model, *_rest in built:
        model.close()
    return result


def limit_forms(runs):
    """{form: median ms} of the one-row hit's statement with each LIMIT form, on a raw connection."""
    from morvik_duckdb.sql.execution import parse_one_statement

    model, _query = warm_query("one_row")
    entry = next(e for e in model._plan_cache.values() if isinstance(e, dict) and "scan_sql" in e)
    raw = model.con._con
    calls = []
    for tail in LIMIT_FORMS.values():
        parsed = parse_one_statement(raw, entry["scan_sql"] + "\n" + tail)
        calls.append(lambda parsed=parsed: raw.execute(parsed).df())
    medians, _cpu, _rows = interleaved(calls, runs)
    model.close()
    return dict(zip(LIMIT_FORMS, medians))


def main():
    args = sys.argv[1:]
    runs = int(args[0]) if args and args[0].isdigit() else 1500
    shapes = tuple(a for a in args if not a.isdigit()) or SHAPES
    unknown = set(shapes) - set(SHAPES)
    if unknown:
        sys.exit(f"unknown shapes {sorted(unknown)}; known: {', '.join(SHAPES)}")
    with open("/proc/loadavg") as load:
        print("load average", " ".join(load.read().split()[:3]))
    print(f"\n{'shape':<18} {'python us':>10} {'run ms':>8}")
    for name, (outside, whole) in python_outside_the_read(shapes, runs).items():
        print(f"{name:<18} {outside:10.1f} {whole:8.3f}")
    forms = limit_forms(runs)
    bare = forms["none"]
    print(f"\n{'the one-row statement with':<52} {'ms':>7} {'added us':>9}")
    for form, ms in forms.items():
        print(f"{form:<52} {ms:7.3f} {(ms - bare) * 1e3:9.1f}")


if __name__ == "__main__":
    main()
