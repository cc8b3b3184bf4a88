"""Per-statement overhead of the connection proxy against the raw duckdb connection.

Run: PYTHONPATH=src python bench/bench_proxy.py [statements]
"""

import sys
import time

from morvik_duckdb import Model

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000


def per_statement(con, sql, params=None):
    start = time.perf_counter()
    for i in range(N):
        if params is None:
            con.execute(sql).fetchall()
        else:
            con.execute(sql, params(i)).fetchall()
    return (time.perf_counter() - start) / N


def main():
    model = Model("bench_proxy")
    proxy, raw = model.con, model.con._con
    proxy.execute("CREATE TABLE t (a INTEGER, b VARCHAR)")
    cases = [
        ("trivial SELECT", "SELECT 1", None),
        ("one-row INSERT", "INSERT INTO t VALUES (?, ?)", lambda i: [i, "x"]),
    ]
    print(f"statements per case: {N:,}")
    for label, sql, params in cases:
        per_statement(raw, sql, params)  # warm up
        raw_s = per_statement(raw, sql, params)
        proxy_s = per_statement(proxy, sql, params)
        print(f"{label:<15} raw {raw_s * 1e6:8.1f} us   proxy {proxy_s * 1e6:8.1f} us   "
              f"ratio {proxy_s / raw_s:5.2f}x")
    model.close()


if __name__ == "__main__":
    main()
