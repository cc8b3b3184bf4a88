"""The engine's logic files on their own, compiled from their sources without DuckDB and run:
the catalog (clear keeps foreign keys, last registration wins, name lists, quoting, the total
flag of a key) and the edge cache."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
SOURCES = REPO_ROOT / "extension" / "vesk" / "src"


@pytest.mark.parametrize(
    "driver,sources",
    [
        ("catalog_logic_test.cpp", ["catalog/catalog.cpp"]),
        ("edge_cache_test.cpp", ["graph/edge_cache.cpp"]),
    ],
)
def test_logic(tmp_path, driver, sources):
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler found (set CXX) to build the engine's logic checks")
    binary = tmp_path / "logic_test"
    build = subprocess.run(
        [compiler, "-std=c++17", "-O1", "-Wall", "-pthread", "-I", str(SOURCES),
         str(Path(__file__).with_name(driver)), *(str(SOURCES / s) for s in sources), "-o", str(binary)],
        capture_output=True, text=True, timeout=300,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stdout.strip() == "OK", run.stdout + run.stderr
