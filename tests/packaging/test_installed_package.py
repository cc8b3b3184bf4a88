"""The installed package carries its own engine and loads it outside the working tree."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

SCRIPT = """
import os, morvik_duckdb
from morvik_duckdb import Model
here = os.path.dirname(morvik_duckdb.__file__)
assert os.path.isfile(os.path.join(here, "vesk.duckdb_extension")), here
m = Model("installed")
print(m.exec_sql("SELECT 1 AS one", raise_on_error=True))
m.close()
"""


def _installed_location():
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    probe = subprocess.run(
        [sys.executable, "-c", "import morvik_duckdb, os; print(os.path.dirname(morvik_duckdb.__file__))"],
        cwd="/", env=env, capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        return None, env
    return Path(probe.stdout.strip()), env


def test_installed_package_loads_its_own_engine(tmp_path):
    location, env = _installed_location()
    if location is None or ROOT in location.parents:
        pytest.skip("the package is not installed (pip install .)")
    result = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert f"LOADED VESK FROM: {location / 'vesk.duckdb_extension'}" in result.stdout
    assert '[{"one":1}]' in result.stdout
