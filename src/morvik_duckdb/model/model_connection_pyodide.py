"""Loading the vesk engine under Pyodide.

Pyodide loads DuckDB's native module with local symbol visibility, so the
engine could not resolve DuckDB's symbols; the module is first promoted to
global visibility through Emscripten's loader. DuckDB's LOAD by path wants a
name ending in `.duckdb_extension`, while the build is `.wasm`, so the file is
copied into DuckDB's extension directory and loaded by name.
"""

import os
import sys
from ..sql.refusals import StateError

__all__ = ["load_vesk_extension_pyodide"]

_DUCKDB_VERSION = "v1.5.4"
_PLATFORM_TAG = "wasm_eh_pyodide"
_WASM_NAME = "vesk.duckdb_extension.wasm"
_INSTALLED_NAME = "vesk.duckdb_extension"


def _promote_duckdb_module_to_global():
    """Make the already loaded `_duckdb` module's symbols globally visible."""
    import pyodide_js
    import js
    from pyodide.ffi import to_js

    module = pyodide_js._module
    registry = module.LDSO.loadedLibsByName
    key = None
    for candidate in registry.object_keys():
        if "_duckdb." in candidate:
            key = candidate
            break
    if key is None:
        raise StateError(
            "could not find _duckdb's own module in Pyodide's LDSO.loadedLibsByName -- "
            "was `import duckdb` done before constructing this Model?"
        )
    entry = getattr(registry, key)
    if entry.global_:
        return
    options = to_js({"global": True, "nodelete": True}, dict_converter=js.Object.fromEntries)
    module.loadDynamicLibrary(key, options)


def _find_bundled_extension_wasm():
    """Absolute path of the first `.wasm` engine build found, or None."""
    candidates = []
    for entry in sys.path:
        if not entry:
            continue
        candidates.append(os.path.join(entry, _WASM_NAME))
        candidates.append(os.path.join(entry, "morvik_duckdb", _WASM_NAME))
    build = os.path.join("build", _PLATFORM_TAG, "extension", "vesk", _WASM_NAME)
    candidates.append(build)
    candidates.append(os.path.join(".", build))
    for path in candidates:
        path = os.path.abspath(path)
        if os.path.exists(path):
            return path
    return None


def _extension_dir():
    return os.path.join(
        os.path.expanduser("~"), ".duckdb", "extensions", _DUCKDB_VERSION, _PLATFORM_TAG
    )


def _install_copy(source, destination):
    """Copy `source` to `destination` unless an identical copy is there already."""
    with open(source, "rb") as src:
        data = src.read()
    if os.path.exists(destination):
        try:
            if os.path.getsize(destination) == len(data):
                with open(destination, "rb") as dst:
                    if dst.read() == data:
                        return
        except OSError:
            pass
    with open(destination, "wb") as dst:
        dst.write(data)


def load_vesk_extension_pyodide(model):
    """Install the `.wasm` engine into DuckDB's extension directory and load it."""
    _promote_duckdb_module_to_global()
    source = _find_bundled_extension_wasm()
    if source is None:
        print("Error loading vesk: could not find " + _WASM_NAME + " on sys.path")
        return False
    directory = _extension_dir()
    os.makedirs(directory, exist_ok=True)
    destination = os.path.join(directory, _INSTALLED_NAME)
    _install_copy(source, destination)
    try:
        model.con.execute("LOAD vesk;")
    except Exception as exc:
        print("Error loading vesk: " + str(exc))
        return False
    print("LOADED VESK FROM: " + destination)
    return True
