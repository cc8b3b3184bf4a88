"""Look-ups of subsystems not built yet: quiet only while their module is absent."""

import sys
import types

import pytest

from morvik_duckdb import unbuilt


@pytest.fixture
def collaborator(monkeypatch):
    """Point the look-up of "Widget" at a module name of the test's choice."""

    def point_at(module_name, module=None):
        monkeypatch.setitem(unbuilt._MODULES, "Widget", module_name)
        if module is not None:
            monkeypatch.setitem(sys.modules, module_name, module)

    return point_at


def test_absent_module_is_none_and_required_is_not_implemented(collaborator):
    collaborator("morvik_duckdb.no_such_subsystem")
    assert unbuilt.lookup("Widget") is None
    with pytest.raises(NotImplementedError, match="Widget is not available in this build"):
        unbuilt.require("Widget")


def test_present_module_gives_its_name(collaborator):
    module = types.ModuleType("widget_home")
    module.Widget = object
    collaborator("widget_home", module)
    assert unbuilt.lookup("Widget") is object and unbuilt.require("Widget") is object


def test_present_module_without_the_name_raises(collaborator):
    collaborator("widget_home", types.ModuleType("widget_home"))
    with pytest.raises(ImportError, match="widget_home does not define Widget"):
        unbuilt.lookup("Widget")


def test_module_that_fails_to_import_raises(collaborator, tmp_path, monkeypatch):
    (tmp_path / "broken_widget_home.py").write_text("import morvik_duckdb_missing_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    collaborator("broken_widget_home")
    with pytest.raises(ModuleNotFoundError, match="morvik_duckdb_missing_dependency"):
        unbuilt.lookup("Widget")


def test_every_collaborator_names_one_module_that_is_not_built():
    for name, module_name in unbuilt._MODULES.items():
        assert module_name.startswith("morvik_duckdb.")
        assert unbuilt.lookup(name) is None, name + " is built: import it directly and drop its row"
