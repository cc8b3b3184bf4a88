"""The stamped engine file against DuckDB's own LOAD checks."""
from __future__ import annotations

import importlib.util
import shutil
from pathlib import Path

import os

import duckdb
import pytest

from morvik_duckdb.model.model_connection import find_vesk_extension

ROOT = Path(__file__).resolve().parents[2]


def _stamp_module():
    spec = importlib.util.spec_from_file_location("stamp_extension", ROOT / "tools" / "stamp_extension.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


stamp_extension = _stamp_module()


@pytest.fixture(scope="module")
def stamped():
    """The engine file a model loads (or the one VESK_EXTENSION_PATH names)."""
    path = os.environ.get("VESK_EXTENSION_PATH") or find_vesk_extension()
    if path is None or not os.path.isfile(path):
        pytest.fail("no vesk extension to test: build it with make engine, install the package, "
                    "or set VESK_EXTENSION_PATH to the file")
    return Path(path)


@pytest.fixture(scope="module")
def stripped(stamped, tmp_path_factory):
    """The engine's shared library as the linker wrote it: the stamped file without its footer."""
    path = tmp_path_factory.mktemp("stripped") / "vesk.stripped.so"
    path.write_bytes(stamped.read_bytes()[:-stamp_extension.FOOTER_SIZE])
    return path


def _connect(allow_unsigned: bool = True):
    config = {"allow_unsigned_extensions": "true"} if allow_unsigned else {}
    return duckdb.connect(config=config)


def _restamp(stripped: Path, tmp_path: Path, **overrides) -> Path:
    fields = dict(platform=duckdb.execute("PRAGMA platform").fetchone()[0], api_version="v1.5.6",
                  extension_version="v0.1.0", abi_type="C_STRUCT")
    fields.update(overrides)
    dest = tmp_path / "vesk.duckdb_extension"
    stamp_extension.stamp(stripped, dest, **fields)
    return dest


def test_built_file_carries_our_metadata(stamped, stripped):
    meta = stamp_extension.read_footer(stamped)
    assert meta is not None
    assert meta["magic"] == "4"
    assert meta["platform"] == duckdb.execute("PRAGMA platform").fetchone()[0]
    assert meta["api_version"] == "v1.5.6"
    assert meta["abi_type"] == "C_STRUCT"
    assert stamp_extension.FOOTER_SIZE == 534
    # One footer only: the library under it is an ELF file that carries none.
    assert stamp_extension.read_footer(stripped) is None
    assert stripped.read_bytes()[:4] == b"\x7fELF"


def test_stamped_file_loads(stripped, tmp_path):
    path = _restamp(stripped, tmp_path)
    con = _connect()
    con.execute(f"LOAD '{path}'")
    assert con.execute("SELECT vesk_clear_catalog()").fetchone() == (True,)
    con.execute("SELECT vesk_release()")
    con.close()


@pytest.mark.parametrize("overrides, message", [
    ({"platform": "linux_arm64"},
     "The file was built for the platform 'linux_arm64', but we can only load extensions built for platform"),
    ({"api_version": "v1.9.0"}, "built for DuckDB C API version 'v1.9.0'"),
])
def test_load_refuses_mismatched_metadata(stripped, tmp_path, overrides, message):
    path = _restamp(stripped, tmp_path, **overrides)
    con = _connect()
    with pytest.raises(duckdb.Error, match=message.replace("(", r"\(").replace(")", r"\)")):
        con.execute(f"LOAD '{path}'")
    # The refusal leaves the database usable.
    assert con.execute("SELECT 42").fetchone() == (42,)


def test_load_refuses_a_file_without_footer(stripped, tmp_path):
    path = tmp_path / "vesk.duckdb_extension"
    shutil.copyfile(stripped, path)
    con = _connect()
    with pytest.raises(duckdb.Error, match="The file is not a DuckDB extension. The metadata at the end of the file is invalid"):
        con.execute(f"LOAD '{path}'")


def test_unsigned_file_needs_the_setting(stripped, tmp_path):
    path = _restamp(stripped, tmp_path)
    con = _connect(allow_unsigned=False)
    with pytest.raises(duckdb.Error, match="unsigned extensions are disabled by configuration"):
        con.execute(f"LOAD '{path}'")


def test_unknown_abi_type_is_refused(stripped, tmp_path):
    # DuckDB treats this as an internal error that invalidates the database: use one of its own.
    path = _restamp(stripped, tmp_path, abi_type="C_STRUKT")
    con = _connect()
    with pytest.raises(duckdb.Error):
        con.execute(f"LOAD '{path}'")


def test_footer_round_trip_and_field_limit(tmp_path):
    footer = stamp_extension.build_footer("linux_amd64", "v1.5.6", "v9", "C_STRUCT")
    assert len(footer) == stamp_extension.FOOTER_SIZE
    target = tmp_path / "f.bin"
    target.write_bytes(b"\x7fELF" + footer)
    assert stamp_extension.read_footer(target) == {
        "magic": "4", "platform": "linux_amd64", "api_version": "v1.5.6",
        "extension_version": "v9", "abi_type": "C_STRUCT"}
    with pytest.raises(ValueError):
        stamp_extension.build_footer("x" * 33, "v1.5.6", "v9", "C_STRUCT")


def test_restamping_replaces_the_file_instead_of_rewriting_it(stripped, tmp_path):
    """A process that has the engine loaded keeps a valid mapping while a rebuild lands."""
    import mmap

    first = _restamp(stripped, tmp_path)
    with open(first, "rb") as handle, mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        before = bytes(mapped[-64:])
        inode = first.stat().st_ino
        _restamp(stripped, tmp_path, extension_version="v9.9.9")
        assert first.stat().st_ino != inode
        assert bytes(mapped[-64:]) == before
    assert stamp_extension.read_footer(first)["extension_version"] == "v9.9.9"
