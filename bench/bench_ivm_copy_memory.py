"""Resident memory of an incremental view's fill in the engine's store, per row, with and without twins.

Cases, each in a fresh process (DuckDB at 2 threads): a Boolean view of the closure rules over
chains of 10 edges closed into cycles (10 view rows per edge), and a tropical view fed a chain of
roads from one seed (one key per road); each with every table row once, and with every row twice
(two table rows agreeing on every column: one row of the engine's copy, standing for two). The
figure is the process's resident memory after the statement propagating every row, less before it.
Give several engine files to compare them: the runs alternate between them, forward then
backward, so that a change in the machine's load falls on each alike.

Run: PYTHONPATH=src python bench/bench_ivm_copy_memory.py [--rounds 2] [engine file ...]
     (default: the developer build of this checkout)
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
VESK = REPO / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"

CELL = r'''
import sys, duckdb, json
ext, kind, n, twice = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
con.execute("LOAD '" + ext.replace("'", "''") + "'")
con.execute("SET threads = 2")
con.execute("SET enable_progress_bar = false")
# Per view: its table, its definition (then any rule or seed), the statement propagating every row.
SETUPS = {
    "boolean": ("edge", "SELECT c * 10 + i AS src, c * 10 + (i + 1) % 10 AS dst FROM range(" + str(n // 10) + ") a(c), "
                "range(10) b(i)",
                ["SELECT vesk_create_incremental_view_recursive('view', '\"src\" BIGINT, \"dst\" BIGINT', "
                 "'SELECT p1.\"src\", e.\"dst\" FROM \"view\" AS p1 JOIN \"edge\" AS e ON e.\"src\" = p1.\"dst\"', 'boolean')",
                 "SELECT vesk_add_incremental_view_rule('view', 'SELECT e.\"src\", e.\"dst\" FROM \"edge\" AS e')"],
                "[src::VARCHAR, dst::VARCHAR], 'true'"),
    "tropical": ("road", "SELECT range AS src, range + 1 AS dst, 1.0::DOUBLE AS w FROM range(" + str(n) + ")",
                 ["SELECT vesk_create_incremental_view_recursive('view', '\"id\" BIGINT', "
                  "'SELECT e.\"dst\" FROM \"view\" AS p1 JOIN \"road\" AS e ON e.\"src\" = p1.\"id\"', 'tropical')",
                  "SELECT vesk_fivm_propagate('view', 'view', 1, ['0'], '0.0')"],
                 "[src::VARCHAR, dst::VARCHAR, w::VARCHAR], w::VARCHAR, false"),
}
table, rows_sql, definition, arguments = SETUPS[kind]
con.execute("CREATE TABLE " + table + " AS " + rows_sql)
if twice:
    con.execute("INSERT INTO " + table + " SELECT * FROM " + table)
for statement in definition:
    con.execute(statement).fetchall()
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
before = rss()
con.execute("SELECT count(vesk_fivm_propagate('view', '" + table + "', 1, " + arguments + ")) FROM " + table).fetchall()
after = rss()
rows = con.execute("SELECT count(*) FROM vesk_fivm_view('view')").fetchone()[0]
print(json.dumps({"bytes": after - before, "rows": rows}))
'''

CASES = [("boolean", 100000, "0"), ("boolean", 100000, "1"), ("tropical", 20000, "0"), ("tropical", 20000, "1")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("extensions", nargs="*", default=[str(VESK)])
    args = parser.parse_args()
    results = {}
    for turn in range(args.rounds):
        order = args.extensions if turn % 2 == 0 else list(reversed(args.extensions))
        for extension in order:
            for kind, n, twice in CASES:
                proc = subprocess.run([sys.executable, "-c", CELL, extension, kind, str(n), twice],
                                      capture_output=True, text=True)
                lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
                if proc.returncode or not lines:
                    print(extension, kind, n, twice, "failed:", (proc.stderr.strip().splitlines() or ["?"])[-1])
                    continue
                results.setdefault((extension, kind, n, twice), []).append(json.loads(lines[-1]))
    print("| engine | view | table rows | each row | view rows | MiB (runs) | bytes per table row |")
    print("|---|---|---:|---|---:|---|---:|")
    for (extension, kind, n, twice), runs in results.items():
        table_rows = n * (2 if twice == "1" else 1)
        median = statistics.median(r["bytes"] for r in runs)
        print("| {} | {} | {:,} | {} | {:,} | {} | {:.0f} |".format(
            extension, kind, table_rows, "twice" if twice == "1" else "once", runs[0]["rows"],
            ", ".join("%.1f" % (r["bytes"] / 2**20) for r in runs), median / table_rows))


if __name__ == "__main__":
    main()
