"""The built engine, loaded into a raw DuckDB connection (tests that drive it without a model).

A missing engine fails the test that asks for it: `make engine` builds it.
"""

import os

import duckdb
import pytest

ENGINE_FILE = os.path.abspath(os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "extension", "vesk", "vesk.duckdb_extension"))


def engine_connection():
    """A raw DuckDB connection with the built engine loaded."""
    if not os.path.exists(ENGINE_FILE):
        pytest.fail(f"the vesk engine is not built ({ENGINE_FILE} is missing): run make engine")
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + ENGINE_FILE.replace("'", "''") + "'")
    return con
