"""exec_sql on 1,000,000 rows: JSON built in the database vs. in Python.

Run: PYTHONPATH=src python bench/bench_exec_sql.py [rows]
"""

import json
import sys
import time

from morvik_duckdb import Model
from morvik_duckdb.sql import execution

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
QUERY = (
    "SELECT i AS id, 'name_' || i AS name, i * 0.5 AS score, i % 7 = 0 AS flag "
    f"FROM range({ROWS}) r(i) ORDER BY i"
)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    model = Model(require_extension=False)
    model.exec_sql(QUERY)  # warm up
    fast_s, fast = timed(lambda: model.exec_sql(QUERY))
    slow_s, slow = timed(lambda: execution._fallback(model, QUERY))
    fast_rows, slow_rows = json.loads(fast), json.loads(slow)
    assert len(fast_rows) == len(slow_rows) == ROWS
    assert fast_rows[-1] == slow_rows[-1]
    print(f"rows: {ROWS:,}")
    print(f"in-database JSON (exec_sql): {fast_s:.3f} s")
    print(f"Python fallback:             {slow_s:.3f} s")
    print(f"ratio (fallback / in-database): {slow_s / fast_s:.1f}x")
    model.close()


if __name__ == "__main__":
    main()
