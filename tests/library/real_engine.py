"""The engine, loaded into a raw DuckDB connection (tests that drive it without a model).

The file is the one a model would load (the developer build of this tree or the installed package's
copy) unless VESK_EXTENSION_PATH names another. A missing engine fails the test that asks for it:
`make engine` builds it.
"""

import os

import duckdb
import pytest

from morvik_duckdb.model.model_connection import find_vesk_extension


def engine_file():
    """The engine file under test; fails the calling test when there is none."""
    path = os.environ.get("VESK_EXTENSION_PATH") or find_vesk_extension()
    if path is None or not os.path.isfile(path):
        pytest.fail(f"no vesk engine to test ({path or 'none built or installed'}): run make engine")
    return path


def engine_connection():
    """A raw DuckDB connection with the engine loaded."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine_file().replace("'", "''") + "'")
    return con
