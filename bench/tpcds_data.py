"""TPC-DS data and the official query texts for bench/bench_tpcds.py.

The project's own DuckDB carries no TPC-DS generator, and DuckDB's `tpcds`
extension is published on PyPI (`duckdb-extension-tpcds`) only for the 1.5
line. So this script makes a throw-away virtual environment with DuckDB 1.5.5
and that package, loads the packaged extension file (an `INSTALL` would need
the network at run time), generates the data into a DuckDB file and writes the
official query texts and answers beside it as JSON. The bench then opens the
file with the project's DuckDB, which reads the older storage format.

Run: python bench/tpcds_data.py [--sf 1] [--dir ~/.cache/morvik_duckdb/tpcds]
Nothing here is needed by the tests.
"""

import argparse
import json
import os
import subprocess
import sys
import venv

DUCKDB_VERSION = "1.5.5"
DEFAULT_DIR = os.path.join(os.path.expanduser("~"), ".cache", "morvik_duckdb", "tpcds")

# Runs inside the throw-away environment: argv = extension file, database file, sf, queries file.
_GENERATE = r"""
import json, sys
import duckdb
extension, database, sf, queries = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
con = duckdb.connect(database)
con.execute("LOAD '" + extension.replace("'", "''") + "'")
con.execute("CALL dsdgen(sf = ?)", [sf])
texts = {int(n): q for n, q in con.execute("SELECT query_nr, query FROM tpcds_queries()").fetchall()}
con.close()
with open(queries, "w") as out:
    json.dump({"duckdb": duckdb.__version__, "sf": sf, "queries": texts}, out)
"""


def paths(directory, sf):
    """The database file and the query-text file for scale factor `sf` under `directory`."""
    tag = ("%g" % sf).replace(".", "_")
    return (os.path.join(directory, f"tpcds_sf{tag}.duckdb"),
            os.path.join(directory, f"tpcds_sf{tag}_queries.json"))


def run_generator(extension_name, script, directory, database, *arguments):
    """Write `database` by running `script` with DuckDB 1.5.5 and its `extension_name` extension.

    The throw-away environment lives under `directory` and is made on first use. The script gets
    the packaged extension file, the partial database file and `arguments`; the file is moved into
    place only once the script succeeded, so a cut-off run leaves nothing that looks complete.
    """
    os.makedirs(directory, exist_ok=True)
    env_dir = os.path.join(directory, "venv-duckdb-" + DUCKDB_VERSION)
    python = os.path.join(env_dir, "bin", "python")
    package = "duckdb_extension_" + extension_name
    probe = [python, "-c", f"import {package}"]
    if not os.path.exists(python) or subprocess.run(probe, capture_output=True).returncode != 0:
        if not os.path.exists(python):
            venv.EnvBuilder(with_pip=True, clear=True).create(env_dir)
        subprocess.run([python, "-m", "pip", "install", "--quiet", f"duckdb=={DUCKDB_VERSION}",
                        f"duckdb-extension-{extension_name}=={DUCKDB_VERSION}"], check=True)
    located = subprocess.run(
        [python, "-c", f"import {package}, os; print(os.path.dirname({package}.__file__))"],
        check=True, capture_output=True, text=True).stdout.strip()
    extension = os.path.join(located, "extensions", "v" + DUCKDB_VERSION, f"{extension_name}.duckdb_extension")
    partial = database + ".partial"
    for stale in (partial, partial + ".wal"):
        if os.path.exists(stale):
            os.remove(stale)
    subprocess.run([python, "-c", script, extension, partial, *map(str, arguments)], check=True)
    os.replace(partial, database)


def ensure_data(sf=1.0, directory=DEFAULT_DIR):
    """Generate the sf `sf` database once (kept in `directory`); returns (database, queries file)."""
    database, queries = paths(directory, sf)
    if os.path.exists(database) and os.path.exists(queries):
        return database, queries
    run_generator("tpcds", _GENERATE, directory, database, sf, queries)
    return database, queries


def load_queries(queries):
    """The official query texts, by query number."""
    with open(queries) as source:
        return {int(n): q for n, q in json.load(source)["queries"].items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=1.0)
    parser.add_argument("--dir", default=DEFAULT_DIR)
    args = parser.parse_args()
    database, queries = ensure_data(args.sf, args.dir)
    print(database)
    print(queries)


if __name__ == "__main__":
    sys.exit(main())
