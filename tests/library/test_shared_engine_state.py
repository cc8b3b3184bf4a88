"""Models sharing one database or one connection: engine users, catalog clears, locks, results.

Several models in one process may reach one database (the same file opened twice shares one
database instance, and with it the engine's connections and catalog) or even one DuckDB
connection. None of them may take the engine away from the others, clear the catalog under
their queries, interleave statements with them, or leave a result open on the connection.
The thread tests run a fixed number of operations; none of them measures time.
"""

import os
import subprocess
import sys
import textwrap
import threading

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Catalog, Integer, Model, Parameter, String
from morvik_duckdb.query.query import set_active_model

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# A model over a table of `rows` people whose names are the text of id * factor.
_BUILD = """
def build(name, factor, rows=20, **where):
    m = Model(name, **where)
    return m, declare(m, factor, rows)

def declare(m, factor, rows=20):
    table = "people_" + str(factor)
    m.con.execute("CREATE TABLE IF NOT EXISTS " + table + " (id INTEGER PRIMARY KEY, name VARCHAR)")
    m.con.execute("INSERT INTO " + table + " SELECT range, CAST(range * " + str(factor)
                  + " AS VARCHAR) FROM range(" + str(rows) + ") ON CONFLICT DO NOTHING")
    concept = m.Concept("Person" + str(factor), table_name=table, identify_by={"id": Integer})
    concept.name = m.Property(f"{concept} has {String:name}")
    return concept

def name_of(m, concept, key):
    p = concept.ref()
    return m.where(p.id == key).select(p.name).to_df()["name"].tolist()
"""
exec(_BUILD)  # the same helpers in this process and in the scripts below


def _run(code, timeout=120):
    prelude = "from morvik_duckdb import Integer, Model, String\n" + _BUILD
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO_ROOT, "src"))
    env.pop("VESK_DB_PATH", None)
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=timeout,
    )


@pytest.fixture
def connect():
    """Factory: a raw connection that allows the engine; released and closed at teardown,
    as a raw-connection user must."""
    opened = []

    def make():
        con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        opened.append(con)
        return con

    yield make
    for con in opened:
        try:
            con.execute("SELECT vesk_release()").fetchall()
        except duckdb.Error:
            pass
        con.close()


def _run_threads(target, count):
    errors = []

    def guarded(index):
        try:
            target(index)
        except Exception as exc:  # collected and asserted on by the caller
            errors.append(repr(exc))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


# -- one model's close or collection leaves the engine to the others ----------------


@pytest.mark.parametrize("drop", ["b.close()", "del b, b_people; set_active_model(None); gc.collect()"],
                         ids=["closed", "collected"])
def test_dropping_one_model_keeps_the_engine_for_the_others(tmp_path, drop):
    path = str(tmp_path / "shared.duckdb")
    result = _run(f"""
        import gc
        import duckdb
        from morvik_duckdb.query.query import set_active_model
        path = {path!r}
        b, b_people = build("b", 3, db_path=path)
        print(name_of(b, b_people, 4))
        a, people = build("a", 2, db_path=path)
        print(name_of(a, people, 4))
        {drop}
        # A new declaration makes the next query register the whole model again, which needs
        # the engine's own connections.
        more_people = declare(a, 5)
        print(name_of(a, people, 7), name_of(a, more_people, 7))
        a.close()
        # The last user's release let the file go: it opens again at once.
        print(duckdb.connect(path).execute("SELECT count(*) FROM people_2").fetchone()[0])
    """)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith("LOADED")]
    assert lines == ["['12']", "['8']", "['14'] ['35']", "20"], result.stdout


def test_a_query_after_the_last_release_names_the_release(connect):
    raw = connect()
    m, people = build("m", 2, connection=raw)
    assert name_of(m, people, 3) == ["6"]
    # A raw-connection user ends its use of the engine; it held the only use, so the engine's
    # connections close for good.
    assert raw.execute("SELECT vesk_release()").fetchall() == [(True,)]
    for declare_more in (False, True):
        if declare_more:
            declare(m, 3)
        with pytest.raises(duckdb.Error) as info:
            name_of(m, people, 3)
        assert "released" in str(info.value) and "unknown concept" not in str(info.value)


# -- a model's start-up never clears the catalog under another model's query ---------------


def test_models_started_on_a_database_leave_its_running_queries_alone(tmp_path):
    path = str(tmp_path / "busy.duckdb")
    first, people = build("first", 2, db_path=path)
    started = []
    wrong = []

    def work(index):
        if index == 0:
            for key in range(60):
                answer = name_of(first, people, key % 20)
                if answer != [str(2 * (key % 20))]:
                    wrong.append((key, answer))
        else:
            for round_ in range(8):
                m, own = build("late" + str(index) + str(round_), 10 + index, db_path=path)
                started.append(m)
                if name_of(m, own, 5) != [str(5 * (10 + index))]:
                    wrong.append(("late", index))

    try:
        errors = _run_threads(work, 3)
    finally:
        for m in started + [first]:
            m.close()
        set_active_model(None)
    assert errors == [] and wrong == []


# -- models on one connection share its statement lock ---------------------------------


def test_models_sharing_a_connection_answer_right_from_many_threads(connect):
    raw = connect()
    models = [build("m" + str(i), i + 2, connection=raw) for i in range(4)]
    wrong = []

    def work(index):
        m, people = models[index]
        for step in range(30):
            key = (step * 7 + index) % 20
            answer = name_of(m, people, key)
            if answer != [str(key * (index + 2))]:
                wrong.append((index, key, answer))

    errors = _run_threads(work, len(models))
    assert errors == [] and wrong == []


def test_models_built_at_once_on_one_connection_all_load(connect, capsys):
    raw = connect()
    raw.execute("CREATE TABLE people_2 (id INTEGER PRIMARY KEY, name VARCHAR)")
    barrier = threading.Barrier(6)
    built = []

    def work(index):
        barrier.wait()
        built.append(Model("m" + str(index), connection=raw))

    errors = _run_threads(work, 6)
    assert errors == [] and all(m.extension_loaded for m in built) and len(built) == 6
    assert "Error loading" not in capsys.readouterr().out


def test_proxies_over_one_connection_hand_out_one_lock(connect):
    raw = connect()
    first = Model("a", connection=raw)
    second = Model("b", connection=raw)
    over_proxy = Model("c", connection=first.con)
    other = Model("d", connection=connect())
    lock = first.con.statement_lock()
    assert second.con.statement_lock() is lock and over_proxy.con.statement_lock() is lock
    assert other.con.statement_lock() is not lock


# -- no result is left open on the user's connection --------------------------------------


def _declare_scalar(m, people):
    m.Relationship(f"threshold is {Integer}")


def _query(m, people):
    name_of(m, people, 3)


def _query_with_params(m, people):
    p = people.ref()
    m.where(p.id == Parameter("k")).select(p.name).to_df({"k": 3})


def _to_sql(m, people):
    p = people.ref()
    m.where(p.id == 3).select(p.name).to_sql()


def _edge_insert(m, people):
    m.con.execute("CREATE TABLE knows (src INTEGER, dst INTEGER)")
    m.con.execute("INSERT INTO knows (src, dst) VALUES (1, 2)")


@pytest.mark.parametrize(
    "operation",
    [
        lambda m, people: None,
        _declare_scalar,
        _query,
        _query_with_params,
        _to_sql,
        lambda m, people: m.exec_sql("SELECT * FROM people_2"),
        lambda m, people: m.exec_sql("CREATE TABLE t (i INTEGER)"),
        lambda m, people: m.register_fks(),
        lambda m, people: Catalog(m).get_constraints(),
        lambda m, people: Catalog(m).clear(),
        _edge_insert,
    ],
    ids=["start-up", "scalar variable", "query", "query with parameters", "to_sql", "exec_sql select",
         "exec_sql ddl", "register_fks", "constraints", "catalog clear", "two-column insert"],
)
def test_library_leaves_no_result_open_on_the_users_connection(connect, operation):
    raw = connect()
    m, people = build("m", 2, connection=raw)
    operation(m, people)
    frame = pd.DataFrame({"a": [1, 2]})
    raw.register("probe", frame)
    m.con.register("probe_too", frame)
    assert raw.execute("SELECT count(*) FROM probe").fetchall() == [(2,)]
