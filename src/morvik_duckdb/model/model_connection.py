"""Loading the vesk engine into a model's connection, and releasing it.

Loading never raises for a missing or unusable engine file: every outcome is
reported by lines on standard output and by the boolean result, and the model
constructor decides what to do.

The engine keeps connections of its own to each database it is loaded into;
they keep the database (and a file database's lock) alive after its user
closes it. Every connection to one database shares them, so each model's
connection counts itself as a user once the engine is loaded
(`vesk_retain()`), and `release_vesk` ends that connection's use: the engine
closes its connections with the release of its last user. The one way the
library closes a connection it opened is `close_managed_connection`;
connections the library opened are also released at interpreter exit
(`sql.connections`).
"""

import importlib.util
import logging
import os
import sys

from ..sql.extension_load import load_first_file
from ..sql.session import DATABASE_LIST_VALUE_SQL, invalidate_sync_epoch, note_database_list
from .geos_library import find_geos_library

_log = logging.getLogger(__name__)

__all__ = [
    "find_vesk_extension",
    "load_vesk_extension",
]

_EXTENSION_FILE = "vesk.duckdb_extension"
_RETAIN_SQL = "SELECT vesk_retain()"
# The engine's number for the database, with the addresses of the connection's mark slot and of
# this thread's compile outcome slot, which the connection proxy reads without statements.
_DATABASE_ID_COLUMNS = ("vesk_database_id(), vesk_statement_mark_address(), vesk_compile_outcome_address(), "
                        "vesk_fivm_created_count_address()")
# The count as a user, those numbers and the attached databases (which name the model's database
# to the library's locks) in one statement, for the library's proxy.
_RETAIN_AND_DATABASE_ID_SQL = "SELECT vesk_retain(), " + _DATABASE_ID_COLUMNS + ", " + DATABASE_LIST_VALUE_SQL
_PROC_MAPS = "/proc/self/maps"


def _package_dir():
    """The morvik_duckdb package directory (where an installed engine copy lives)."""
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _candidate_paths():
    """Engine files to try, in order, each absolute.

    The developer builds of the checkout that holds the package, then the copy an installed
    package keeps beside its modules. Nothing is looked for relative to the working directory:
    a file there would be native code loaded into the process from wherever it happens to run.
    """
    package_dir = _package_dir()
    repo_root = os.path.dirname(os.path.dirname(package_dir))
    release = os.path.join("build", "release", "extension", "vesk", _EXTENSION_FILE)
    debug = os.path.join("build", "debug", "extension", "vesk", _EXTENSION_FILE)
    return [os.path.abspath(p) for p in (
        os.path.join(repo_root, release),
        os.path.join(repo_root, debug),
        os.path.join(package_dir, _EXTENSION_FILE),
    )]


def find_vesk_extension():
    """The engine file a model would load first (installed copy or developer build), or None.

    Tools that load the engine into a raw DuckDB connection use it to find the same file the
    library loads.
    """
    return next((path for path in _candidate_paths() if os.path.isfile(path)), None)


def _running_under_pyodide():
    """True when the interpreter runs under Pyodide."""
    try:
        import pyodide_js  # noqa: F401
    except ImportError:
        return False
    return True


def _sql_quote(text):
    return "'" + str(text).replace("'", "''") + "'"


def load_vesk_extension(model):
    """Load the engine into `model.con`; True when it loaded.

    The connection's statement lock is held throughout, so that models being
    built on one connection in several threads load one after the other.
    """
    from morvik_duckdb.sql.session import _connection_lock

    with _connection_lock(model):
        if _running_under_pyodide():
            from .model_connection_pyodide import load_vesk_extension_pyodide

            return _after_load(model) if load_vesk_extension_pyodide(model) else False
        return _after_load(model) if _load_native(model) else False


def _load_native(model):
    loaded = load_first_file(model.con, _candidate_paths(), "VESK") is not None
    if not loaded:
        try:
            model.con.execute("LOAD vesk;")
            loaded = True
        except Exception as exc:
            print("Error loading vesk: " + str(exc))
    return loaded


def _after_load(model):
    """Count the connection as a user of the engine, then set it up; False when refused.

    The engine refuses once its last user released it on this database (it
    cannot open connections again until the database is closed): that is
    reported like a failed load.
    """
    # The library's proxy keys its write reports by the engine's number for the database, read in
    # the same statement; any other connection object reports no writes.
    follows = hasattr(model.con, "set_engine_database")
    fresh = _opened_in_memory(model)
    if follows and fresh and _retain_with_settings(model):
        return True
    try:
        rows = model.con.execute(_RETAIN_AND_DATABASE_ID_SQL if follows else _RETAIN_SQL).fetchall()
    except Exception as exc:
        print("Error loading vesk: " + str(exc))
        return False
    others = rows[0][0] if rows else 0
    if follows and rows:
        _follow_writes(model, rows[0][1:5])
        note_database_list(model, rows[0][5])
    _post_load_vesk_extension(model, shared=bool(others), fresh=fresh)
    return True


# The database list of a private in-memory database as the first model of the process to open one
# read it: every such database lists alike (one database, "memory", with no file).
_fresh_database_list = []


def _retain_with_settings(model):
    """On a database of the model's own (`_opened_in_memory`), the connection's settings and its
    count as a user in one text, the settings first; True when that ran. False when any of it
    failed (nothing is taken from the answer): the statements then run one by one, as elsewhere,
    each failure reported on its own."""
    settings = _settings(model, fresh=True)
    known_list = _fresh_database_list[0] if _fresh_database_list else None
    select = _RETAIN_AND_DATABASE_ID_SQL if known_list is None else "SELECT vesk_retain(), " + _DATABASE_ID_COLUMNS
    try:
        rows = model.con.execute(" ".join([statement for _name, statement in settings] + [select])).fetchall()
    except Exception:
        return False
    if not rows:
        return False
    _follow_writes(model, rows[0][1:5])
    if known_list is None:
        _fresh_database_list.append(rows[0][5])
    note_database_list(model, rows[0][5] if known_list is None else known_list)
    _invalidate_sync_epoch_after_load(model)
    return True


def _opened_in_memory(model):
    """Whether the model opened its connection on a private in-memory database: no other
    connection can reach that database, so the engine just loaded into it holds an empty catalog."""
    return model.__dict__.get("_connection_finalizer") is not None and model.__dict__.get("_in_memory") is True


def _follow_writes(model, database_id):
    """Key the connection's write reports by the engine's number for its database (`database_id`:
    the values of `_DATABASE_ID_COLUMNS`).

    A connection the model adopted (given by the caller, or by `config`) may
    also be written through directly, past the proxy: the engine is told so,
    and then checks the stored rows before it reuses anything it kept, and a
    result the caller leaves unread on it keeps its rows across the model's
    statements.
    """
    con = model.con
    con.set_engine_database(*database_id)
    if model.__dict__.get("_connection_finalizer") is None:
        con.declare_untracked_writer()
        con.keep_callers_pending_result()


def _post_load_vesk_extension(model, shared=False, fresh=False):
    """Connection setup that needs the engine; each step warns and goes on.

    The catalog is cleared, and every model sent into a full resynchronisation,
    only when no other user holds the engine on this database (`shared` false):
    what live models registered stays theirs. The clear runs under the
    database's catalog lock, so it never lands inside another model's query.
    On a database only this model's connection reaches, with the engine loaded
    just now (`fresh`), the catalog is empty already: only the resynchronisation
    is asked for.
    """
    if fresh:
        _invalidate_sync_epoch_after_load(model)
    elif not shared:
        from morvik_duckdb.sql.session import _catalog_lock, _connection_lock

        with _connection_lock(model), _catalog_lock(model):
            _clear_catalog_after_load(model)
    _apply_settings(model, _settings(model, fresh))


def _settings(model, fresh=False):
    """The (name, SET statement) pairs the connection needs, a failure to find one warned of.
    On a database of the model's own (`fresh`), a switch at the engine's default is left out: no
    one else can have set it there."""
    settings = []
    try:
        from morvik_duckdb.compiler.vesk_join_optimizer import is_vesk_join_enabled

        enabled = is_vesk_join_enabled()
        if not (fresh and enabled is True):
            flag = "true" if enabled else "false"
            settings.append(("enable_vesk_join", "SET enable_vesk_join = " + flag + ";"))
    except Exception as exc:
        _log.warning("setting enable_vesk_join failed after loading vesk: " + str(exc))

    try:
        path = _resolve_onnxruntime_lib_path()
        if isinstance(path, str) and path:
            settings.append(
                ("vesk_onnxruntime_override_path", "SET vesk_onnxruntime_override_path = " + _sql_quote(path) + ";")
            )
    except Exception as exc:
        _log.warning("setting vesk_onnxruntime_override_path failed after loading vesk: " + str(exc))

    # GLOBAL, so that the engine's own connections (which evaluate rules) see it too.
    try:
        path = find_geos_library()
        if path:
            settings.append(("vesk_geos_library_path", "SET GLOBAL vesk_geos_library_path = " + _sql_quote(path) + ";"))
    except Exception as exc:
        _log.warning("setting vesk_geos_library_path failed after loading vesk: " + str(exc))
    return settings


def _apply_settings(model, settings):
    """Run the SET statements in one text; when that fails, each alone, warning of each that fails."""
    if not settings:
        return
    try:
        model.con.execute(" ".join(statement for _name, statement in settings))
        return
    except Exception:
        pass
    for name, statement in settings:
        try:
            model.con.execute(statement)
        except Exception as exc:
            _log.warning("setting " + name + " failed after loading vesk: " + str(exc))


def _clear_catalog_after_load(model):
    try:
        model.con.execute("SELECT vesk_clear_catalog();").fetchall()
    except Exception as exc:
        _log.warning("vesk_clear_catalog() failed after loading vesk: " + str(exc))
    _invalidate_sync_epoch_after_load(model)


def _invalidate_sync_epoch_after_load(model):
    try:
        invalidate_sync_epoch(model)
    except Exception as exc:
        _log.warning("invalidate_sync_epoch() failed after loading vesk: " + str(exc))


# The runtime library of onnxruntime found mapped into this process, by (package directory,
# memory map read): a loaded extension module's libraries stay mapped, so every later model is
# handed the same file without reading the process's memory map again (about 1.6 ms a model).
# Also the package's only library file when none is mapped: whatever maps one later maps that
# file (the engine is handed it, and the package has no other), so the map need not be read
# again at every model's start (about 2.3 ms).
_mapped_onnxruntime = {}


def _onnxruntime_init_file():
    """The `__init__.py` of the installed onnxruntime package, or None. The package is found, not
    imported: importing it costs about 120 ms, at every process's first model, and what the engine
    is handed is a file of the package's directory either way."""
    loaded = sys.modules.get("onnxruntime")
    if loaded is not None:
        return getattr(loaded, "__file__", None)
    try:
        spec = importlib.util.find_spec("onnxruntime")
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin or not os.path.isfile(spec.origin):
        return None
    return spec.origin


def _resolve_onnxruntime_lib_path():
    """The runtime library file of the installed onnxruntime package, or None."""
    init_file = _onnxruntime_init_file()
    if init_file is None:
        return None

    package_dir = os.path.realpath(os.path.dirname(init_file))
    known = _mapped_onnxruntime.get((package_dir, _PROC_MAPS))
    if known is not None and os.path.isfile(known):
        return known

    try:
        with open(_PROC_MAPS, "r") as maps:
            for line in maps:
                if "libonnxruntime.so" not in line:
                    continue
                fields = line.rstrip("\n").split()
                if not fields:
                    continue
                mapped = fields[-1]
                real = os.path.realpath(mapped)
                if os.path.isfile(real) and (
                    real == package_dir or real.startswith(package_dir + "/")
                ):
                    _mapped_onnxruntime[(package_dir, _PROC_MAPS)] = mapped
                    return mapped
    except OSError:
        pass

    import glob

    capi = os.path.join(os.path.dirname(init_file), "capi")
    found = glob.glob(os.path.join(capi, "libonnxruntime.so.*"))
    found += glob.glob(os.path.join(capi, "libonnxruntime*.dylib"))
    found.sort()
    files = [path for path in found if os.path.isfile(path) and not os.path.islink(path)]
    if len(files) == 1 and len(found) == 1:
        _mapped_onnxruntime[(package_dir, _PROC_MAPS)] = files[0]
    if files:
        return files[0]
    return found[0] if found else None
