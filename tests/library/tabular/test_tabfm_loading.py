"""Loading the tabular extension: only from an explicit setting, the package or the source tree's build."""

import types

import duckdb
import pytest

from morvik_duckdb.reasoners.predictive import tabfm_loading
from morvik_duckdb.reasoners.predictive.tabfm_loading import TABFM_PATH_ENV, load_anofox_tabfm_extension


class RecordingCon:
    def __init__(self, con):
        self.con = con
        self.statements = []

    def execute(self, sql):
        self.statements.append(sql)
        return self.con.execute(sql)


@pytest.fixture
def model():
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    yield types.SimpleNamespace(con=RecordingCon(con))
    con.close()


def test_working_directory_files_are_never_loaded(model, tmp_path, monkeypatch, capsys):
    planted = tmp_path / "third_party" / "anofox_tabfm_extension" / "anofox_tabfm.duckdb_extension"
    planted.parent.mkdir(parents=True)
    planted.write_bytes(b"not an extension")
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv(TABFM_PATH_ENV, raising=False)
    assert load_anofox_tabfm_extension(model) is True
    assert all(str(tmp_path) not in s for s in model.con.statements)
    assert "LOADED ANOFOX_TABFM FROM: " in capsys.readouterr().out
    model.con.execute("SELECT * FROM duckdb_functions() WHERE function_name = 'tabfm_classify'").fetchall()


@pytest.mark.parametrize("explicit", ["missing", "broken"])
def test_explicit_setting_is_the_only_candidate_and_nothing_is_installed(model, tmp_path, monkeypatch, explicit):
    path = tmp_path / "anofox_tabfm.duckdb_extension"
    if explicit == "broken":
        path.write_bytes(b"not an extension")
    monkeypatch.setenv(TABFM_PATH_ENV, str(path))
    assert load_anofox_tabfm_extension(model) is False
    assert not any("INSTALL" in s.upper() for s in model.con.statements)
    assert all(str(path) in s for s in model.con.statements)


def test_no_file_anywhere_reports_false_without_install(model, monkeypatch, capsys):
    monkeypatch.delenv(TABFM_PATH_ENV, raising=False)
    monkeypatch.setattr(tabfm_loading, "_tabfm_candidate_paths", lambda: ["/nonexistent/anofox_tabfm.duckdb_extension"])
    assert load_anofox_tabfm_extension(model) is False
    assert model.con.statements == []
    assert "Error loading anofox_tabfm" in capsys.readouterr().out
