"""Model construction, connection choice, change tracking and closing."""

import os
import subprocess
import sys
import textwrap
import threading

import duckdb
import pytest

from morvik_duckdb import Model
from morvik_duckdb.compiler.vesk_join_optimizer import is_vesk_join_enabled
from morvik_duckdb.model import model as model_module
from morvik_duckdb.model import model_connection as mc
from morvik_duckdb.sql import connections
from morvik_duckdb.model.model import _DirtyAppendList, _DirtySetDict
from morvik_duckdb.query.query import get_active_model, set_active_model

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _db_file(model):
    rows = model.con._con.execute("PRAGMA database_list").fetchall()
    return [r[2] for r in rows if r[1] not in ("system", "temp")][0]


@pytest.fixture
def no_engine(monkeypatch):
    """Make every way of loading the engine fail."""
    monkeypatch.setattr(mc, "_candidate_paths", lambda: [])
    monkeypatch.setattr(mc, "_running_under_pyodide", lambda: False)


@pytest.fixture
def captured_options(monkeypatch):
    seen = []
    real = model_module._open_connection

    def spy(db_path, options):
        seen.append((db_path, dict(options)))
        return real(db_path, options)

    monkeypatch.setattr(model_module, "_open_connection", spy)
    return seen


def test_default_model_is_in_memory(clean_env, captured_options):
    m = Model(require_extension=False)
    assert captured_options == [(":memory:", {"allow_unsigned_extensions": "true"})]
    assert _db_file(m) is None
    m.close()


def test_env_replaces_only_the_default_path(clean_env, tmp_path, captured_options):
    env_db = str(tmp_path / "env.duckdb")
    clean_env.setenv("VESK_DB_PATH", env_db)
    m = Model(require_extension=False)
    assert _db_file(m) == env_db
    m.close()
    own = str(tmp_path / "own.duckdb")
    m2 = Model(db_path=own, require_extension=False)
    assert _db_file(m2) == own
    m2.close()


@pytest.mark.parametrize("config", [{}, [], "text"])
def test_config_that_is_not_a_mapping_gives_default_options(clean_env, captured_options, config):
    Model(config=config, require_extension=False).close()
    assert captured_options[-1][1] == {"allow_unsigned_extensions": "true"}


def test_config_dict_merged_and_callers_dict_untouched(clean_env, captured_options):
    config = {"threads": "2"}
    Model(config=config, require_extension=False).close()
    assert captured_options[-1][1] == {"allow_unsigned_extensions": "true", "threads": "2"}
    assert config == {"threads": "2"}


def test_callers_unsigned_false_wins_and_blocks_the_engine(clean_env, captured_options):
    set_active_model(None)
    before = Model(require_extension=False)
    with pytest.raises(RuntimeError, match=r"^vesk extension could not be loaded -- "):
        Model(config={"allow_unsigned_extensions": "false"})
    assert captured_options[-1][1]["allow_unsigned_extensions"] == "false"
    assert get_active_model() is before
    before.close()


def test_adopted_connection_is_wrapped_as_is(clean_env, tmp_path):
    clean_env.setenv("VESK_DB_PATH", str(tmp_path / "ignored.duckdb"))
    raw = duckdb.connect()
    m = Model(connection=raw, db_path=str(tmp_path / "also-ignored"), config={"bad": 1}, require_extension=False)
    assert m.con._con is raw
    m.close()
    assert raw.execute("SELECT 1").fetchone() == (1,)  # the caller's connection stays open
    assert not os.path.exists(tmp_path / "ignored.duckdb")


class _Session:
    def __init__(self, con):
        self.con = con


class _Config:
    def __init__(self, con=None, error=None):
        self._con, self._error, self.asked = con, error, []

    def get_connection(self, arg):
        self.asked.append(arg)
        if self._error:
            raise self._error
        return type("Conn", (), {"get_session": lambda s: _Session(self._con)})()


def test_config_object_connection_is_adopted(clean_env):
    raw = duckdb.connect()
    cfg = _Config(con=raw)
    m = Model(config=cfg, require_extension=False)
    assert cfg.asked == [None] and m.con._con is raw


def test_failing_config_connection_raises_instead_of_opening_a_fresh_database(clean_env, captured_options):
    cause = ValueError("pool exhausted")
    with pytest.raises(RuntimeError, match="pool exhausted") as info:
        Model(config=_Config(error=cause), require_extension=False)
    assert info.value.__cause__ is cause
    assert captured_options == []


def test_missing_engine_raises_and_changes_nothing(clean_env, no_engine, capsys):
    set_active_model(None)
    prior = Model(require_extension=False)
    opened = []
    real = model_module._open_connection
    model_module._open_connection = lambda p, o: opened.append(real(p, o)) or opened[-1]
    try:
        with pytest.raises(RuntimeError) as info:
            Model()
    finally:
        model_module._open_connection = real
    message = str(info.value)
    assert message.startswith(
        "vesk extension could not be loaded -- this Model cannot compile queries without it "
        "(see the 'Error loading vesk: ...' message above for the specific cause)."
    )
    assert message.endswith("model.extension_loaded reports the actual state either way.")
    assert "allow_unsigned_extensions" in message
    assert "Error loading vesk: " in capsys.readouterr().out
    assert get_active_model() is prior
    with pytest.raises(duckdb.ConnectionException):
        opened[0].execute("SELECT 1")  # the failed model's own connection was closed


def test_degraded_model_is_complete(clean_env, no_engine):
    m = Model(name="m", require_extension=False)
    assert m.extension_loaded is False and get_active_model() is m
    assert m.name == "m" and m.ref_counter == 0 and m.use_cpp_compiler is True
    assert m._schema_dirty is True and m.datalog_dirty is False and m._datalog_data_dirty is True
    for registry in (m._concepts, m.views, m.constraints, m._requirements, m._pending_rules,
                     m.datalog_rules, m._extra_catalog_syncs):
        assert len(registry) == 0
    from morvik_duckdb.compiler.plan_cache import BoundedPlanCache

    assert isinstance(m._plan_cache, BoundedPlanCache) and len(m._plan_cache) == 0
    assert m.Enum.__name__ == "BoundEnum" and m.Enum._model is m


def test_two_models_in_one_thread(clean_env):
    a = Model(require_extension=False)
    b = Model(require_extension=False)
    assert get_active_model() is b
    assert a.Enum is not b.Enum and a.Enum._model is a and b.Enum._model is b


def test_active_model_is_per_thread(clean_env):
    main = Model(require_extension=False)
    seen = {}

    def other():
        try:
            get_active_model()
        except ValueError as exc:
            seen["before"] = str(exc)
        seen["own"] = Model(require_extension=False)
        seen["after"] = get_active_model()

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen["before"] == "No active Model defined. Initialize a Model first."
    assert seen["after"] is seen["own"] and get_active_model() is main
    set_active_model(None)
    with pytest.raises(ValueError):
        get_active_model()


def test_bare_model_reads_defaults():
    bare = Model.__new__(Model)
    assert bare._schema_dirty is True and bare.datalog_dirty is False and bare.con is None


def test_con_setter_drains_pending_batch_through_previous_connection(monkeypatch):
    from morvik_duckdb.schema import catalog_batch

    drained = []
    monkeypatch.setattr(catalog_batch, "drain", lambda model, con: drained.append(con))
    bare = Model.__new__(Model)
    bare.con = "first"
    assert drained == []
    bare._pending_catalog_batch = object()
    bare.con = "second"
    assert drained == ["first"] and bare.con == "second"

    fresh = Model.__new__(Model)
    fresh._pending_catalog_batch = object()
    fresh.con = "new"
    assert drained[-1] == "new"

    none_pending = Model.__new__(Model)
    none_pending._pending_catalog_batch = None
    none_pending.con = "x"
    assert len(drained) == 2


def test_con_setter_keeps_old_connection_when_drain_fails(monkeypatch):
    from morvik_duckdb.schema import catalog_batch

    def boom(model, con):
        raise RuntimeError("drain failed")

    monkeypatch.setattr(catalog_batch, "drain", boom)
    bare = Model.__new__(Model)
    bare.con = "old"
    bare._pending_catalog_batch = object()
    with pytest.raises(RuntimeError):
        bare.con = "new"
    assert bare.con == "old"


def test_dirty_set_dict_flags_every_change():
    m = Model.__new__(Model)
    d = _DirtySetDict(m)
    m._schema_dirty = False
    d["a"] = 1
    assert m._schema_dirty is True
    m._schema_dirty = False
    assert d.pop("missing", None) is None and d.setdefault("a", 5) == 1 and m._schema_dirty is False
    with pytest.raises(KeyError):
        del d["missing"]
    assert m._schema_dirty is False
    assert d.pop("a") == 1 and m._schema_dirty is True
    m._schema_dirty = False
    d.clear()
    assert m._schema_dirty is False
    d.update(b=2)
    assert m._schema_dirty is True
    m._schema_dirty = 0
    assert m._schema_dirty == 0 and m._schema_dirty is not False


def test_dirty_append_list_flags_append_only():
    m = Model.__new__(Model)
    items = _DirtyAppendList(m, [1, 2])
    m._schema_dirty = False
    items.extend([3])
    items.insert(0, 0)
    assert m._schema_dirty is False
    items.append(4)
    assert m._schema_dirty is True and items == [0, 1, 2, 3, 4]


def test_rule_flag_and_rule_only_blocks():
    m = Model.__new__(Model)
    m._datalog_data_dirty = False
    with m.rule_only_change() as inner_model:
        assert inner_model is m
        m.datalog_dirty = True
    assert m._datalog_data_dirty is False and m.datalog_dirty is True
    m.datalog_dirty = False
    assert m._datalog_data_dirty is False
    m.datalog_dirty = 1
    assert m.datalog_dirty == 1 and m._datalog_data_dirty is True

    with pytest.raises(KeyError):
        with m.rule_only_change():
            with m.rule_only_change():
                raise KeyError("inner")
    assert m._marking_rule_only is False
    with m.rule_only_change():
        with m.rule_only_change():
            pass
        assert m._marking_rule_only is True
    assert m._marking_rule_only is False


def test_registry_views(clean_env):
    m = Model(require_extension=False)
    m._schema_dirty = False
    listed = m.concepts
    listed.append("nothing")
    assert m.concepts == [] and m.concepts is not m.concepts
    m.concept_index["C"] = "concept"
    assert m._schema_dirty is True and m.concepts == ["concept"]
    assert m.requirements is m._requirements
    assert Model.exec_gql is Model.exec_sql
    assert m.exec_gql("SELECT 1 AS one") == '[{"one":1}]'


def test_close_is_idempotent_and_leaves_adopted_connections(clean_env):
    m = Model(require_extension=False)
    raw = m.con._con
    m.close()
    m.close()
    with pytest.raises(duckdb.ConnectionException):
        raw.execute("SELECT 1")


def test_engine_loads_and_settings_follow_the_switch(clean_env, monkeypatch, capsys):
    from morvik_duckdb.compiler import vesk_join_optimizer

    m = Model()
    assert m.extension_loaded is True
    assert "LOADED VESK FROM: " in capsys.readouterr().out
    setting = "SELECT value FROM duckdb_settings() WHERE name = 'enable_vesk_join'"
    assert m.con.execute(setting).fetchone()[0] == "true"
    monkeypatch.setattr(vesk_join_optimizer, "_is_vesk_join_enabled", 0)
    m2 = Model()
    assert m2.con.execute(setting).fetchone()[0] == "false"
    assert m.con.execute(setting).fetchone()[0] == "true"
    m.close()
    m2.close()


def _run(code, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO_ROOT, "src"))
    env.pop("VESK_DB_PATH", None)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=timeout,
    )


def test_closed_file_database_reopens_at_once(tmp_path):
    db = str(tmp_path / "m.duckdb")
    result = _run(f"""
        import duckdb
        from morvik_duckdb import Model
        for i in range(3):
            m = Model(db_path={db!r})
            assert m.extension_loaded
            m.con.execute("CREATE TABLE IF NOT EXISTS t (i INTEGER)")
            m.con.execute("INSERT INTO t VALUES (?)", [i])
            m.close()
        raw = duckdb.connect({db!r})
        print(raw.execute("SELECT list(i ORDER BY i) FROM t").fetchone()[0])
        raw.close()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "[0, 1, 2]"


def test_dropped_model_releases_its_file_database(tmp_path):
    db = str(tmp_path / "dropped.duckdb")
    result = _run(f"""
        import gc
        import duckdb
        from morvik_duckdb import Model
        from morvik_duckdb.query.query import set_active_model
        m = Model(db_path={db!r})
        m.con.execute("CREATE TABLE t AS SELECT 5 AS v")
        del m
        set_active_model(None)
        gc.collect()
        print(duckdb.connect({db!r}).execute("SELECT v FROM t").fetchone()[0])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "5"


def test_database_left_open_is_released_at_exit(tmp_path):
    db = str(tmp_path / "exit.duckdb")
    writer = _run(f"""
        from morvik_duckdb import Model
        m = Model(db_path={db!r})
        m.con.execute("CREATE TABLE t AS SELECT 7 AS v")
    """)
    assert writer.returncode == 0, writer.stderr
    reader = _run(f"""
        import duckdb
        print(duckdb.connect({db!r}).execute("SELECT v FROM t").fetchone()[0])
    """)
    assert reader.returncode == 0, reader.stderr
    assert reader.stdout.strip() == "7"


def test_release_helper_tolerates_missing_engine_and_closed_connections():
    raw = duckdb.connect()
    assert connections.release_vesk(raw) is False
    connections.register_managed_connection(raw)
    connections.close_managed_connection(raw)
    connections.close_managed_connection(raw)
    assert raw not in connections._MANAGED
    connections._release_managed_connections_at_exit()


def test_closing_through_the_proxy_releases_the_engine(tmp_path):
    """model.con.close() must release the engine so the file re-opens at once."""
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent(f"""
        from morvik_duckdb import Model
        path = {str(tmp_path / 'p.db')!r}
        for _ in range(2):
            m = Model("p", db_path=path)
            m.con.execute("CREATE TABLE IF NOT EXISTS t (a INT)")
            m.con.execute("INSERT INTO t VALUES (1)")
            m.con.close()
        import duckdb
        print(duckdb.connect(path).execute("SELECT count(*) FROM t").fetchone()[0])
    """)
    import os
    from pathlib import Path
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[2] / "src"))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env=env, cwd=str(Path(__file__).resolve().parents[2]))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "2"


def test_a_new_model_has_every_setting_the_engine_needs(clean_env, monkeypatch):
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: "/opt/o'rt/libonnxruntime.so.1")
    monkeypatch.setattr(mc, "find_geos_library", lambda: "/opt/g'eos/libgeos_c.so.1")
    m = Model()
    try:
        names = ("enable_vesk_join", "vesk_onnxruntime_override_path", "vesk_geos_library_path")
        read = "SELECT " + ", ".join("current_setting('" + name + "')" for name in names)
        assert m.con.execute(read).fetchone() == (
            is_vesk_join_enabled(),
            "/opt/o'rt/libonnxruntime.so.1",
            "/opt/g'eos/libgeos_c.so.1",
        )
    finally:
        m.close()


_SETTINGS_READ = ("SELECT current_setting('enable_vesk_join'), current_setting('vesk_onnxruntime_override_path'), "
                  "current_setting('vesk_geos_library_path')")


def _start_state(m):
    """What a model's start leaves behind: its settings, its database key, the engine counting it as
    a user (its number for the database followed by the proxy) and writes reported to the engine."""
    from morvik_duckdb.sql import session

    rows = m.con._con.execute(session._DATABASE_LIST_SQL).fetchall()
    m.con.execute("CREATE TABLE t (x INTEGER)")
    m.con.execute("INSERT INTO t VALUES (1)")
    return (m.con.execute(_SETTINGS_READ).fetchone(), session._known_database_key(m) == session._key_from_database_list(rows),
            m.con.__dict__.get("_engine_database") is not None, m.con.execute("SELECT count(*) FROM t").fetchone()[0])


@pytest.mark.parametrize("switch", [True, False])
def test_a_model_of_its_own_database_starts_as_any_other(clean_env, tmp_path, monkeypatch, switch):
    # A model on a database of its own sends its settings and its count as a user in one text and
    # leaves the switch at the engine's default out; a named database and a file take them one by
    # one. Each of several models must end alike.
    from morvik_duckdb.compiler import vesk_join_optimizer

    monkeypatch.setattr(vesk_join_optimizer, "_is_vesk_join_enabled", switch)
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: "/opt/o'rt/libonnxruntime.so.1")
    models = [Model(), Model(), Model(db_path=":memory:start_" + str(os.getpid())),
              Model(db_path=str(tmp_path / "start.duckdb"))]
    try:
        states = [_start_state(m) for m in models]
        first = states[0]
        assert first[0][:2] == (switch, "/opt/o'rt/libonnxruntime.so.1") and first[1:] == (True, True, 1)
        assert states == [first] * len(states)
    finally:
        for m in models:
            m.close()


def test_a_setting_refused_at_start_is_warned_of_alone(clean_env, monkeypatch, caplog):
    # The one text fails: the statements go one by one, the refused one warned of by name, the
    # others applied, the model counted as the engine's user.
    real = mc._settings
    monkeypatch.setattr(mc, "_settings", lambda model, fresh=False: real(model, fresh) + [
        ("vesk_no_such_setting", "SET vesk_no_such_setting = 1;")])
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: "/opt/ort/libonnxruntime.so.1")
    with caplog.at_level("WARNING", logger=mc.__name__):
        m = Model()
    try:
        warned = [r.getMessage() for r in caplog.records if r.name == mc.__name__]
        assert len(warned) == 1 and warned[0].startswith("setting vesk_no_such_setting failed after loading vesk")
        state = _start_state(m)
        assert state[0][1] == "/opt/ort/libonnxruntime.so.1" and state[1:] == (True, True, 1)
    finally:
        m.close()
