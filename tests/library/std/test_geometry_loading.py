"""Finding the GEOS library of the installed shapely package, and handing it to the engine."""

import sys

import pytest

from morvik_duckdb.model import geos_library
from morvik_duckdb.model import model_connection as mc


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A site directory that stands for site-packages, searched instead of the real one."""
    monkeypatch.delitem(sys.modules, "shapely", raising=False)
    monkeypatch.setattr(sys, "path", [str(tmp_path)])
    return tmp_path


def _files(root, *names):
    for name in names:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"")


@pytest.mark.parametrize(
    "files,expected",
    [
        # Linux wheels keep the libraries beside the package; the C API library is the one wanted.
        (["shapely/__init__.py", "shapely.libs/libgeos-d1e8.so.3.14.1", "shapely.libs/libgeos_c-ac38.so.1.20.5"],
         "shapely.libs/libgeos_c-ac38.so.1.20.5"),
        # macOS wheels keep them inside the package.
        (["shapely/__init__.py", "shapely/.dylibs/libgeos_c.1.20.5.dylib"], "shapely/.dylibs/libgeos_c.1.20.5.dylib"),
        # shapely built against a system GEOS ships none: nothing to hand over.
        (["shapely/__init__.py"], None),
        # No shapely at all.
        ([], None),
    ],
    ids=["linux-wheel", "macos-wheel", "no-bundled-geos", "no-shapely"],
)
def test_find_geos_library(site, files, expected):
    _files(site, *files)
    found = geos_library.find_geos_library()
    assert found == (str(site / expected) if expected else None)
    assert "shapely" not in sys.modules  # found without importing shapely


def test_the_path_is_set_globally_and_quoted(scripted_model, monkeypatch):
    monkeypatch.setattr(mc, "find_geos_library", lambda: "/opt/it's/libgeos_c.so.1")
    model = scripted_model()
    mc._post_load_vesk_extension(model, shared=True)
    # the settings go in one text, the GEOS path last
    assert model.con.statements[-1].endswith("; SET GLOBAL vesk_geos_library_path = '/opt/it''s/libgeos_c.so.1';")


def test_without_geos_nothing_is_set(scripted_model, monkeypatch):
    monkeypatch.setattr(mc, "find_geos_library", lambda: None)
    model = scripted_model()
    mc._post_load_vesk_extension(model, shared=True)
    assert not any("geos" in s for s in model.con.statements)


def test_a_refused_setting_is_a_warning(scripted_model, monkeypatch, logged):
    monkeypatch.setattr(mc, "find_geos_library", lambda: "/opt/libgeos_c.so.1")
    model = scripted_model(lambda sql: RuntimeError("unknown setting") if "geos" in sql else None)
    mc._post_load_vesk_extension(model, shared=True)
    assert "setting vesk_geos_library_path failed after loading vesk: unknown setting" in (
        logged()
    )
