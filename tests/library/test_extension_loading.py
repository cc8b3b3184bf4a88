"""Finding and loading the engine file, and the setup that follows a load."""

import os
import sys
import types

import pytest

import morvik_duckdb as md_package
from morvik_duckdb.compiler import catalog_sync
from morvik_duckdb.compiler import vesk_join_optimizer
from morvik_duckdb.model import model_connection as mc
from morvik_duckdb.sql import session

RELEASE = os.path.join("build", "release", "extension", "vesk", "vesk.duckdb_extension")
DEBUG = os.path.join("build", "debug", "extension", "vesk", "vesk.duckdb_extension")


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """A checkout at tmp/repo (package at repo/src/morvik_duckdb) and a working dir."""
    repo = tmp_path / "repo"
    package = repo / "src" / "morvik_duckdb"
    package.mkdir(parents=True)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setattr(mc, "_package_dir", lambda: str(package))

    def put(base, rel):
        path = os.path.join(str(base), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").close()
        return os.path.abspath(path)

    return types.SimpleNamespace(repo=repo, package=package, work=work, put=put)


def _loads(model):
    return [s for s in model.con.statements if s.startswith("LOAD")]


def test_candidate_order(layout):
    paths = mc._candidate_paths()
    r = str(layout.repo)
    assert paths == [
        os.path.join(r, RELEASE),
        os.path.join(r, DEBUG),
        os.path.join(str(layout.package), "vesk.duckdb_extension"),
    ]


def test_release_build_of_the_checkout_wins(layout, scripted_model, capsys):
    rel = layout.put(layout.repo, RELEASE)
    layout.put(layout.repo, DEBUG)
    layout.put(layout.package, "vesk.duckdb_extension")
    model = scripted_model()
    assert mc.load_vesk_extension(model) is True
    assert _loads(model) == [f"LOAD '{rel}';"]
    assert capsys.readouterr().out.splitlines()[0] == "LOADED VESK FROM: " + rel


def test_a_build_in_the_working_directory_is_never_loaded(layout, scripted_model, capsys):
    # Native code is loaded from the checkout or the package only, never from wherever the
    # program happens to run.
    layout.put(layout.work, RELEASE)
    layout.put(layout.work, DEBUG)
    copy = layout.put(layout.package, "vesk.duckdb_extension")
    model = scripted_model()
    assert mc.load_vesk_extension(model) is True
    assert _loads(model) == [f"LOAD '{copy}';"]
    assert str(layout.work) not in capsys.readouterr().out


def test_package_copy_alone_is_found_silently(layout, scripted_model, capsys):
    copy = layout.put(layout.package, "vesk.duckdb_extension")
    model = scripted_model()
    assert mc.load_vesk_extension(model) is True
    assert _loads(model) == [f"LOAD '{copy}';"]
    assert capsys.readouterr().out == "LOADED VESK FROM: " + copy + "\n"


def test_checkout_build_found_before_package_copy(layout, scripted_model):
    dev = layout.put(layout.repo, DEBUG)
    layout.put(layout.package, "vesk.duckdb_extension")
    model = scripted_model()
    mc.load_vesk_extension(model)
    assert _loads(model) == [f"LOAD '{dev}';"]


def test_unloadable_file_reported_then_by_name(layout, scripted_model, capsys):
    rel = layout.put(layout.repo, RELEASE)
    model = scripted_model(lambda sql: RuntimeError("bad file") if sql.startswith("LOAD") else None)
    assert mc.load_vesk_extension(model) is False
    assert _loads(model) == [f"LOAD '{rel}';", "LOAD vesk;"]
    assert capsys.readouterr().out.splitlines() == [
        f"Error loading {rel}: bad file",
        "Error loading vesk: bad file",
    ]
    assert not any("vesk_clear_catalog" in s for s in model.con.statements)


def test_engine_refusing_a_new_user_is_a_failed_load(layout, scripted_model, capsys):
    # Once the last user released the engine on this database it refuses new users: the model
    # must not be built as if the engine worked.
    model = scripted_model(lambda sql: RuntimeError("vesk: ... released ...") if "vesk_retain" in sql else None)
    assert mc.load_vesk_extension(model) is False
    assert model.con.statements == ["LOAD vesk;", "SELECT vesk_retain()"]
    assert capsys.readouterr().out == "Error loading vesk: vesk: ... released ...\n"


def test_load_by_name_success_prints_nothing(layout, scripted_model, capsys):
    model = scripted_model()
    assert mc.load_vesk_extension(model) is True
    assert _loads(model) == ["LOAD vesk;"]
    assert capsys.readouterr().out == ""


def test_path_with_quote_is_doubled(tmp_path, monkeypatch, scripted_model):
    odd = tmp_path / "it's"
    monkeypatch.setattr(mc, "_package_dir", lambda: str(odd / "src" / "morvik_duckdb"))
    path = os.path.join(str(odd), RELEASE)
    os.makedirs(os.path.dirname(path))
    open(path, "wb").close()
    model = scripted_model()
    mc.load_vesk_extension(model)
    assert _loads(model)[0] == "LOAD '" + path.replace("'", "''") + "';"


@pytest.mark.parametrize(
    "shared,clears",
    [(False, [session._DATABASE_LIST_SQL, "SELECT vesk_clear_catalog();"]), (True, [])],
    ids=["only-user", "other-users-live"],
)
def test_post_load_steps_in_order(scripted_model, monkeypatch, shared, clears):
    # The clear (after the probe that finds the database's catalog lock) and the epoch bump
    # happen only when no other user holds the engine: live models keep their registrations.
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: "/opt/o'rt/libonnxruntime.so.1")
    monkeypatch.setattr(mc, "find_geos_library", lambda: "/opt/g'eos/libgeos_c.so.1")
    monkeypatch.setattr(vesk_join_optimizer, "_is_vesk_join_enabled", 0)
    before = catalog_sync._SYNC_EPOCH[0]
    model = scripted_model()
    mc._post_load_vesk_extension(model, shared=shared)
    # the settings go in one text
    assert model.con.statements == clears + [" ".join(_SETTINGS)]
    assert catalog_sync._SYNC_EPOCH[0] == before + (0 if shared else 1)


_SETTINGS = [
    "SET enable_vesk_join = false;",
    "SET vesk_onnxruntime_override_path = '/opt/o''rt/libonnxruntime.so.1';",
    "SET GLOBAL vesk_geos_library_path = '/opt/g''eos/libgeos_c.so.1';",
]


def test_a_refused_setting_is_warned_alone_and_the_others_still_set(scripted_model, monkeypatch, logged):
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: "/opt/o'rt/libonnxruntime.so.1")
    monkeypatch.setattr(mc, "find_geos_library", lambda: "/opt/g'eos/libgeos_c.so.1")
    monkeypatch.setattr(vesk_join_optimizer, "_is_vesk_join_enabled", 0)
    model = scripted_model(lambda sql: RuntimeError("no such path") if "onnxruntime" in sql else None)
    mc._post_load_vesk_extension(model, shared=True)
    assert model.con.statements == [" ".join(_SETTINGS)] + _SETTINGS
    assert logged() == "setting vesk_onnxruntime_override_path failed after loading vesk: no such path\n"


def test_failing_clear_warns_and_the_rest_still_runs(scripted_model, monkeypatch, logged):
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: None)
    monkeypatch.setattr(mc, "find_geos_library", lambda: None)
    before = catalog_sync._SYNC_EPOCH[0]
    model = scripted_model(lambda sql: RuntimeError("no clear") if "clear" in sql else None)
    mc._post_load_vesk_extension(model)
    assert logged() == "vesk_clear_catalog() failed after loading vesk: no clear\n"
    assert catalog_sync._SYNC_EPOCH[0] == before + 1
    assert model.con.statements[-1] == "SET enable_vesk_join = true;"


def test_broken_onnxruntime_resolution_is_a_warning(scripted_model, monkeypatch, logged):
    def boom():
        raise OSError("maps unreadable")

    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", boom)
    mc._post_load_vesk_extension(scripted_model())
    assert "setting vesk_onnxruntime_override_path failed after loading vesk: maps unreadable" in (
        logged()
    )


def test_without_onnxruntime_no_override_statement(scripted_model, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    assert mc._resolve_onnxruntime_lib_path() is None
    model = scripted_model()
    mc._post_load_vesk_extension(model)
    assert not any("onnxruntime" in s for s in model.con.statements)


def test_a_model_hands_the_engine_the_installed_runtime_without_importing_it():
    # Importing onnxruntime costs about a tenth of a second; its package directory is found instead.
    pytest.importorskip("onnxruntime")
    import subprocess

    code = (
        "import sys, os, importlib.util\n"
        "import morvik_duckdb as md\n"
        "m = md.Model()\n"
        "assert 'onnxruntime' not in sys.modules, 'onnxruntime imported'\n"
        "(path,) = m.con.execute(\"SELECT current_setting('vesk_onnxruntime_override_path')\").fetchone()\n"
        "capi = os.path.join(importlib.util.find_spec('onnxruntime').submodule_search_locations[0], 'capi')\n"
        "assert os.path.dirname(path) == capi and os.path.basename(path).startswith('libonnxruntime.so.'), path\n"
        "m.close()\n"
    )
    src = os.path.dirname(os.path.dirname(os.path.abspath(md_package.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [src, os.environ.get("PYTHONPATH", "")] if p))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


@pytest.fixture
def fake_onnxruntime(tmp_path, monkeypatch):
    pkg = tmp_path / "onnxruntime"
    capi = pkg / "capi"
    capi.mkdir(parents=True)
    module = types.ModuleType("onnxruntime")
    module.__file__ = str(pkg / "__init__.py")
    monkeypatch.setitem(sys.modules, "onnxruntime", module)
    monkeypatch.setattr(mc, "_PROC_MAPS", str(tmp_path / "no-maps"))
    return pkg


def test_onnxruntime_regular_file_preferred_over_link(fake_onnxruntime):
    capi = fake_onnxruntime / "capi"
    real = capi / "libonnxruntime.so.1.20.0"
    real.write_bytes(b"x")
    (capi / "libonnxruntime.so.1").symlink_to(real)
    assert mc._resolve_onnxruntime_lib_path() == str(real)


def test_onnxruntime_only_links_gives_first_sorted(fake_onnxruntime, tmp_path):
    capi = fake_onnxruntime / "capi"
    target = tmp_path / "elsewhere.so"
    target.write_bytes(b"x")
    (capi / "libonnxruntime.so.2").symlink_to(target)
    (capi / "libonnxruntime.so.1").symlink_to(target)
    assert mc._resolve_onnxruntime_lib_path() == str(capi / "libonnxruntime.so.1")


def test_onnxruntime_empty_capi_gives_none(fake_onnxruntime):
    assert mc._resolve_onnxruntime_lib_path() is None


def test_onnxruntime_memory_map_inside_package_only(fake_onnxruntime, tmp_path, monkeypatch):
    inside = fake_onnxruntime / "capi" / "libonnxruntime.so.1.20.0"
    inside.write_bytes(b"x")
    foreign = tmp_path / "other" / "libonnxruntime.so.1.9"
    foreign.parent.mkdir()
    foreign.write_bytes(b"x")
    maps = tmp_path / "maps"
    maps.write_text(
        f"7f00-7f01 r-xp 00000000 08:01 1 {foreign}\n"
        "7f01-7f02 r-xp 00000000 08:01 2 /usr/lib/libc.so.6\n"
        f"7f02-7f03 r-xp 00000000 08:01 3 {inside}\n"
    )
    monkeypatch.setattr(mc, "_PROC_MAPS", str(maps))
    # Only the package's own runtime is handed over, never another one in the process.
    (fake_onnxruntime / "capi" / "libonnxruntime.so.0").write_bytes(b"x")
    assert mc._resolve_onnxruntime_lib_path() == str(inside)


@pytest.mark.parametrize("beside", [None, "link", "second file"])
def test_onnxruntime_single_file_is_kept_without_reading_the_map_again(fake_onnxruntime, tmp_path, monkeypatch,
                                                                        beside):
    capi = fake_onnxruntime / "capi"
    only = capi / "libonnxruntime.so.1.20.0"
    only.write_bytes(b"x")
    if beside == "link":
        (capi / "libonnxruntime.so.1").symlink_to(only)
    elif beside == "second file":
        (capi / "libonnxruntime.so.1.19.0").write_bytes(b"x")
    first = mc._resolve_onnxruntime_lib_path()
    assert first == str(sorted(p for p in capi.iterdir() if not p.is_symlink())[0])
    # Another library of the package mapped since: found only where the package holds several
    # names; with its one file, the answer is that file and the map is not read again.
    mapped = capi / "libonnxruntime.so.1.21.0"
    mapped.write_bytes(b"x")
    maps = tmp_path / "no-maps"
    maps.write_text(f"7f00-7f01 r-xp 00000000 08:01 1 {mapped}\n")
    assert mc._resolve_onnxruntime_lib_path() == (first if beside is None else str(mapped))


def test_running_under_pyodide_follows_the_import(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyodide_js", None)
    assert mc._running_under_pyodide() is False
    monkeypatch.setitem(sys.modules, "pyodide_js", types.ModuleType("pyodide_js"))
    assert mc._running_under_pyodide() is True


def _raw_with_stale_constraint(path):
    import duckdb

    raw = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    raw.execute("LOAD '" + mc.find_vesk_extension().replace("'", "''") + "'")
    raw.execute("SELECT vesk_register_constraint('stale', 'SELECT 1')").fetchall()
    return raw


# A database that another connection reaches may hold registrations made before the model came
# (here a raw connection's): the model's start clears them. A database of the model's own
# (":memory:") cannot, and is sent no clear; every model resynchronises in full either way.
@pytest.mark.parametrize(
    "opened, clears",
    [(":memory:", False), (":memory:gload_named", True), ("adopted", True)],
    ids=["own in-memory", "named in-memory", "adopted connection"],
)
def test_only_a_database_others_may_reach_is_cleared_at_start(monkeypatch, opened, clears):
    from morvik_duckdb import Model

    raw = None if opened == ":memory:" else _raw_with_stale_constraint(":memory:gload_named" if opened != "adopted" else ":memory:")
    sent = []
    clear = mc._clear_catalog_after_load
    monkeypatch.setattr(mc, "_clear_catalog_after_load", lambda model: (sent.append(model), clear(model)))
    before = catalog_sync._SYNC_EPOCH[0]
    model = Model(connection=raw) if opened == "adopted" else Model(db_path=opened)
    try:
        assert model.con.execute("SELECT vesk_get_constraints()").fetchone()[0] == "{}"
        assert (len(sent) == 1) == clears
        assert catalog_sync._SYNC_EPOCH[0] > before
    finally:
        model.close()
        if raw is not None:
            raw.close()
