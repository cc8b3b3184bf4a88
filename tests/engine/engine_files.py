"""The engine files under test: the ones a model would load, unless the environment names others.

Set VESK_EXTENSION_PATH (and TABFM_EXTENSION_PATH) to a file to test that one, a sanitized build
say; otherwise the tests load what the library loads: the developer build of this tree or the
installed package's copy.
"""

import os

import pytest

from morvik_duckdb.reasoners.predictive.tabfm_loading import find_tabfm_extension
from morvik_duckdb.model.model_connection import find_vesk_extension

EXTENSION_ENV = "VESK_EXTENSION_PATH"
TABFM_ENV = "TABFM_EXTENSION_PATH"


def sql_literal(text):
    """`text` as a quoted SQL text literal."""
    return "'" + str(text).replace("'", "''") + "'"


def engine_file():
    """The vesk file under test, or None when there is none."""
    return os.environ.get(EXTENSION_ENV) or find_vesk_extension()


def tabfm_file():
    """The anofox_tabfm file under test, or None when there is none."""
    return os.environ.get(TABFM_ENV) or find_tabfm_extension()


def required(path, name, env):
    """`path`, failing the test that needs it when there is no such file."""
    if path is None or not os.path.isfile(path):
        pytest.fail(
            f"no {name} extension to test ({path or 'none built or installed'}): build it with "
            f"make engine, install the package, or set {env} to the file"
        )
    return path
