"""Fixtures of the engine tests: the built vesk extension loaded into DuckDB connections."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import duckdb
import pytest

from engine_files import EXTENSION_ENV, engine_file, required, sql_literal

REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def extension_path():
    return Path(required(engine_file(), "vesk", EXTENSION_ENV))


@pytest.fixture
def connect(extension_path):
    """Factory: a connection (in memory unless a path is given) with vesk loaded.

    Every connection it made has its engine connections released and is closed at teardown.
    """
    opened = []

    def make(database=":memory:"):
        con = duckdb.connect(str(database), config={"allow_unsigned_extensions": "true"})
        con.execute(f"LOAD {sql_literal(extension_path)}")
        opened.append(con)
        return con

    yield make
    for con in opened:
        try:
            con.execute("SELECT vesk_release()").fetchall()
        except duckdb.Error:
            pass
        con.close()


@pytest.fixture
def con(connect):
    return connect()


@pytest.fixture
def run_python(extension_path):
    """Runs a Python snippet in a fresh interpreter with a time limit, so that a hang fails the
    test instead of hanging the suite. The snippet sees VESK (the extension path) and
    `connect(path)`; returns the completed process."""

    prelude = textwrap.dedent(
        f"""
        import duckdb
        VESK = {str(extension_path)!r}
        def connect(path=":memory:"):
            con = duckdb.connect(path, config={{"allow_unsigned_extensions": "true"}})
            con.execute("LOAD '" + VESK.replace("'", "''") + "'")
            return con
        """
    )

    def run(code, timeout=60):
        try:
            return subprocess.run(
                [sys.executable, "-c", prelude + textwrap.dedent(code)],
                capture_output=True,
                text=True,
                timeout=timeout,
                env=dict(os.environ),
            )
        except subprocess.TimeoutExpired as exc:
            pytest.fail(f"the snippet did not finish within {timeout} s (hang?): {exc}")

    return run
