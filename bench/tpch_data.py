"""TPC-H database files from DuckDB's own `dbgen`, for bench/bench_tpch.py at large scale factors.

The test fixture's generator builds whole tables in memory (sf 10 needs about 30 GB), so for
`bench_tpch.py --database/--keyed-database` this script writes the files once with DuckDB 1.5.5's
`tpch` extension from PyPI, in the same throw-away environment as bench/tpcds_data.py: first the
tables as `dbgen` writes them (no key constraints, as Parquet or CSV give them), then, with the
project's DuckDB, a copy whose tables are declared with their primary keys. The keyed copy is
filled table by table, the large tables in ranges of their leading key in key order, so that the
key's index is built a range at a time under `--memory-limit` (one INSERT of the 60 million line
items of sf 10 into a keyed table, or an `ALTER TABLE ... ADD PRIMARY KEY`, runs out of 4 GB).

Run: python bench/tpch_data.py [--sf 10] [--dir ~/.cache/morvik_duckdb/tpch] [--memory-limit 8GB]
(sf 10: about 9 minutes, 7.6 GB of peak memory and 8.5 GB of files on a 15-core machine under load.)
Prints the keyless file and the keyed file. Nothing here is needed by the tests.
"""

import argparse
import os
import sys

import duckdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from fixtures.tpch_data import PRIMARY_KEYS  # noqa: E402
from tpcds_data import run_generator  # noqa: E402

DEFAULT_DIR = os.path.join(os.path.expanduser("~"), ".cache", "morvik_duckdb", "tpch")

# Runs inside the throw-away environment: argv = extension file, database file, sf.
_GENERATE = r"""
import sys
import duckdb
extension, database, sf = sys.argv[1], sys.argv[2], float(sys.argv[3])
con = duckdb.connect(database)
con.execute("SET memory_limit = '6GB'")
con.execute("LOAD '" + extension.replace("'", "''") + "'")
con.execute("CALL dbgen(sf = ?)", [sf])
con.close()
"""

# Rows per INSERT of the keyed copy's large tables (ranges of the leading key column).
_RANGE_ROWS = 10_000_000


def paths(directory, sf):
    """The keyless and the keyed database file for scale factor `sf` under `directory`."""
    tag = ("%g" % sf).replace(".", "_")
    return (os.path.join(directory, f"tpch_sf{tag}.duckdb"),
            os.path.join(directory, f"tpch_sf{tag}_keys.duckdb"))


def _quoted(name):
    return '"' + name.replace('"', '""') + '"'


def _keyed_copy(source, target, memory_limit):
    partial = target + ".partial"
    for stale in (partial, partial + ".wal"):
        if os.path.exists(stale):
            os.remove(stale)
    con = duckdb.connect(partial)
    try:
        con.execute("SET memory_limit = ?", [memory_limit])
        con.execute("SET preserve_insertion_order = false")
        con.execute("ATTACH ? AS generated (READ_ONLY)", [source])
        for table, keys in PRIMARY_KEYS.items():
            columns = con.execute(
                "SELECT column_name, data_type FROM duckdb_columns() "
                "WHERE database_name = 'generated' AND table_name = ? ORDER BY column_index", [table]).fetchall()
            definition = ", ".join(f"{_quoted(c)} {t}" for c, t in columns)
            key = ", ".join(_quoted(c) for c in keys)
            con.execute(f"CREATE TABLE {_quoted(table)} ({definition}, PRIMARY KEY ({key}))")
            lead = _quoted(keys[0])
            low, high, rows = con.execute(
                f"SELECT min({lead}), max({lead}), count(*) FROM generated.{_quoted(table)}").fetchone()
            parts = max(1, -(-rows // _RANGE_ROWS)) if rows else 1
            step = (high - low) // parts + 1 if rows else 1
            for part in range(parts):
                start = (low or 0) + part * step
                con.execute(
                    f"INSERT INTO {_quoted(table)} SELECT * FROM generated.{_quoted(table)} "
                    f"WHERE {lead} >= ? AND {lead} < ? ORDER BY {key}", [start, start + step])
            con.execute("CHECKPOINT")
        con.execute("DETACH generated")
    finally:
        con.close()
    os.replace(partial, target)


def ensure_files(sf=10.0, directory=DEFAULT_DIR, memory_limit="8GB"):
    """Generate the sf `sf` files once (kept in `directory`); returns (keyless file, keyed file)."""
    keyless, keyed = paths(directory, sf)
    if not os.path.exists(keyless):
        run_generator("tpch", _GENERATE, directory, keyless, sf)
    if not os.path.exists(keyed):
        _keyed_copy(keyless, keyed, memory_limit)
    return keyless, keyed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=10.0)
    parser.add_argument("--dir", default=DEFAULT_DIR)
    parser.add_argument("--memory-limit", default="8GB", help="for the keyed copy's inserts")
    args = parser.parse_args()
    for path in ensure_files(args.sf, args.dir, args.memory_limit):
        print(path)


if __name__ == "__main__":
    sys.exit(main())
