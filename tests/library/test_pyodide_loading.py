"""Loading the engine under Pyodide, with small fakes of Pyodide's modules."""

import os
import sys
import types

import pytest

from morvik_duckdb.model import model_connection as mc
from morvik_duckdb.sql import session
from morvik_duckdb.model import model_connection_pyodide as mcp

WASM = "vesk.duckdb_extension.wasm"


class _Entry:
    def __init__(self, is_global):
        self.global_ = is_global


class _Registry:
    """Stands in for LDSO.loadedLibsByName: keys plus attribute access."""

    def __init__(self, entries):
        self._keys = list(entries)
        for key, entry in entries.items():
            setattr(self, key, entry)

    def object_keys(self):
        return list(self._keys)


class FakePyodide:
    def __init__(self, entries):
        self.registry = _Registry(entries)
        self.loaded = []
        module = types.SimpleNamespace(
            LDSO=types.SimpleNamespace(loadedLibsByName=self.registry),
            loadDynamicLibrary=self._load,
        )
        self.pyodide_js = types.ModuleType("pyodide_js")
        self.pyodide_js._module = module
        self.js = types.ModuleType("js")
        self.js.Object = types.SimpleNamespace(fromEntries="fromEntries")
        self.ffi = types.ModuleType("pyodide.ffi")
        self.ffi.to_js = lambda value, dict_converter=None: ("js-object", dict(value), dict_converter)
        self.pyodide = types.ModuleType("pyodide")
        self.pyodide.ffi = self.ffi

    def _load(self, key, options):
        self.loaded.append((key, options))
        getattr(self.registry, key).global_ = True

    def install(self, monkeypatch):
        for name, mod in [("pyodide_js", self.pyodide_js), ("js", self.js),
                          ("pyodide", self.pyodide), ("pyodide.ffi", self.ffi)]:
            monkeypatch.setitem(sys.modules, name, mod)


DUCKDB_KEY = "/lib/python3.12/site-packages/duckdb/_duckdb.cpython-312-wasm32-emscripten.so"


@pytest.fixture
def pyodide(monkeypatch, tmp_path):
    fake = FakePyodide({"/lib/libc.so": _Entry(True), DUCKDB_KEY: _Entry(False)})
    fake.install(monkeypatch)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    work = tmp_path / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setattr(sys, "path", [])
    fake.home = home
    fake.ext_dir = home / ".duckdb" / "extensions" / "v1.5.4" / "wasm_eh_pyodide"
    return fake


def _wasm(directory, content=b"wasm-v1"):
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / WASM
    path.write_bytes(content)
    return str(path)


def test_model_load_installs_copy_and_runs_post_load(pyodide, tmp_path, scripted_model, monkeypatch, capsys):
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: None)
    monkeypatch.setattr(mc, "find_geos_library", lambda: None)
    site = tmp_path / "site"
    _wasm(site / "morvik_duckdb")
    sys.path[:] = [str(site)]
    model = scripted_model()
    assert mc.load_vesk_extension(model) is True
    installed = pyodide.ext_dir / "vesk.duckdb_extension"
    assert installed.read_bytes() == b"wasm-v1"
    assert model.con.statements == [
        "LOAD vesk;",
        "SELECT vesk_retain()",
        session._DATABASE_LIST_SQL,
        "SELECT vesk_clear_catalog();",
        "SET enable_vesk_join = true;",
    ]
    assert capsys.readouterr().out == f"LOADED VESK FROM: {installed}\n"
    assert pyodide.loaded == [
        (DUCKDB_KEY, ("js-object", {"global": True, "nodelete": True}, "fromEntries"))
    ]


def test_second_model_neither_promotes_nor_copies(pyodide, tmp_path, scripted_model):
    site = tmp_path / "site"
    _wasm(site)
    sys.path[:] = [str(site)]
    assert mcp.load_vesk_extension_pyodide(scripted_model())
    installed = pyodide.ext_dir / "vesk.duckdb_extension"
    stamp = installed.stat().st_mtime_ns
    os.utime(installed, ns=(stamp - 10**9, stamp - 10**9))
    assert mcp.load_vesk_extension_pyodide(scripted_model())
    assert len(pyodide.loaded) == 1
    assert installed.stat().st_mtime_ns == stamp - 10**9


def test_changed_build_replaces_the_installed_copy(pyodide, tmp_path, scripted_model):
    site = tmp_path / "site"
    _wasm(site, b"old build")
    sys.path[:] = [str(site)]
    mcp.load_vesk_extension_pyodide(scripted_model())
    _wasm(site, b"new build")
    mcp.load_vesk_extension_pyodide(scripted_model())
    assert (pyodide.ext_dir / "vesk.duckdb_extension").read_bytes() == b"new build"


def test_search_order(pyodide, tmp_path):
    first, second = tmp_path / "a", tmp_path / "b"
    direct = _wasm(first)
    _wasm(first / "morvik_duckdb")
    _wasm(second)
    sys.path[:] = ["", str(first), str(second)]
    assert mcp._find_bundled_extension_wasm() == direct
    os.remove(direct)
    assert mcp._find_bundled_extension_wasm() == str(first / "morvik_duckdb" / WASM)


def test_empty_path_entry_skipped_and_build_dir_found(pyodide, tmp_path):
    cwd = tmp_path / "cwd"
    _wasm(cwd)
    sys.path[:] = [""]
    assert mcp._find_bundled_extension_wasm() is None
    built = _wasm(cwd / "build" / "wasm_eh_pyodide" / "extension" / "vesk")
    assert mcp._find_bundled_extension_wasm() == built


def test_no_wasm_reports_and_creates_nothing(pyodide, scripted_model, capsys):
    model = scripted_model()
    assert mcp.load_vesk_extension_pyodide(model) is False
    assert capsys.readouterr().out == (
        "Error loading vesk: could not find vesk.duckdb_extension.wasm on sys.path\n"
    )
    assert not (pyodide.home / ".duckdb").exists()
    assert model.con.statements == []


def test_failing_load_is_reported_without_post_load(pyodide, tmp_path, scripted_model, capsys):
    site = tmp_path / "site"
    _wasm(site)
    sys.path[:] = [str(site)]
    model = scripted_model(lambda sql: RuntimeError("symbol not found"))
    assert mc.load_vesk_extension(model) is False
    assert model.con.statements == ["LOAD vesk;"]
    assert capsys.readouterr().out == "Error loading vesk: symbol not found\n"


def test_missing_duckdb_module_stops_before_any_search(monkeypatch, scripted_model, tmp_path):
    fake = FakePyodide({"/lib/libc.so": _Entry(True)})
    fake.install(monkeypatch)
    searched = []
    monkeypatch.setattr(mcp, "_find_bundled_extension_wasm", lambda: searched.append(1))
    with pytest.raises(RuntimeError, match=r"^could not find _duckdb's own module in Pyodide's LDSO"):
        mc.load_vesk_extension(scripted_model())
    assert searched == []


def test_model_construction_fails_when_duckdb_module_missing(monkeypatch, clean_env):
    from morvik_duckdb import Model

    FakePyodide({}).install(monkeypatch)
    with pytest.raises(RuntimeError, match="was `import duckdb` done before constructing this Model"):
        Model(require_extension=False)


def test_already_global_module_is_left_alone(monkeypatch):
    fake = FakePyodide({DUCKDB_KEY: _Entry(True)})
    fake.install(monkeypatch)
    mcp._promote_duckdb_module_to_global()
    assert fake.loaded == []
