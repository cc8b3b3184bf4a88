"""Settings, the engine's kept connections, and their release."""

import json
import shutil
import subprocess

import duckdb
import pytest
from engine_files import TABFM_ENV, required, sql_literal, tabfm_file


@pytest.mark.parametrize(
    "name,default,statement,value",
    [
        ("enable_vesk_join", True, "SET enable_vesk_join = false", False),
        ("vesk_no_asserted_key_elimination", False, "SET vesk_no_asserted_key_elimination = true", True),
        (
            "vesk_onnxruntime_override_path",
            "",
            "SET vesk_onnxruntime_override_path = '/opt/o''brien/libonnxruntime.so.1'",
            "/opt/o'brien/libonnxruntime.so.1",
        ),
    ],
)
def test_settings_are_readable_and_settable_per_connection(con, name, default, statement, value):
    assert con.execute(f"SELECT current_setting('{name}')").fetchone() == (default,)
    other = con.cursor()
    con.execute(statement)
    assert con.execute(f"SELECT current_setting('{name}')").fetchone() == (value,)
    assert other.execute(f"SELECT current_setting('{name}')").fetchone() == (default,)
    con.execute(f"RESET {name}")
    assert con.execute(f"SELECT current_setting('{name}')").fetchone() == (default,)


def test_release_lets_a_file_database_reopen_at_once(run_python, tmp_path):
    path = str(tmp_path / "model.duckdb")
    result = run_python(
        f"""
        path = {path!r}
        con = connect(path)
        con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1)")
        con.execute("CREATE TABLE c (pid INTEGER NOT NULL); INSERT INTO c VALUES (1)")
        con.execute("SELECT vesk_register_fk('c', 'pid', 'p', 'id')").fetchall()
        con.execute("SELECT vesk_release()").fetchall()
        con.close()
        again = connect(path)
        print(again.execute("SELECT count(*) FROM c").fetchone()[0])
        print(again.execute("SELECT vesk_register_fk('c', 'pid', 'p', 'id')").fetchone()[0])
        again.execute("SELECT vesk_release()").fetchall()
        again.close()
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "True"]


@pytest.mark.parametrize("on_file", [True, False])
def test_the_last_release_closes_the_tabular_extensions_connection_too(connect, tmp_path, on_file):
    path = required(tabfm_file(), "anofox_tabfm", TABFM_ENV)
    con = connect(str(tmp_path / "both.duckdb")) if on_file else connect()
    con.execute("LOAD " + sql_literal(path))
    con.execute("CREATE TABLE tr AS SELECT range % 2 AS y, range * 1.0 AS f FROM range(20)")
    con.execute("SELECT vesk_retain()").fetchall()
    assert con.execute("SELECT vesk_release()").fetchone() == (True,)
    with pytest.raises(duckdb.Error, match=r"released on this database"):
        con.execute("SELECT * FROM tabfm_classify('tr', 'y', test := 'tr')").fetchall()
    # without the tabular extension loaded, the release is as before
    plain = connect()
    plain.execute("SELECT vesk_retain()").fetchall()
    assert plain.execute("SELECT vesk_release()").fetchone() == (True,)


def test_release_closes_the_engine_only_with_its_last_user(run_python, tmp_path):
    # Two connections to one file share one engine state: the first user's release must leave
    # the engine working for the second, and the last release must still free the file.
    path = str(tmp_path / "shared.duckdb")
    result = run_python(
        f"""
        path = {path!r}
        first, second = connect(path), connect(path)
        print(first.execute("SELECT vesk_retain()").fetchone()[0], second.execute("SELECT vesk_retain()").fetchone()[0])
        first.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1)")
        first.execute("CREATE TABLE c (pid INTEGER NOT NULL); INSERT INTO c VALUES (1)")
        print(first.execute("SELECT vesk_release()").fetchone()[0])
        first.close()
        print(second.execute("SELECT vesk_register_fk('c', 'pid', 'p', 'id')").fetchone()[0])
        print(second.execute("SELECT vesk_release()").fetchone()[0])
        second.close()
        again = connect(path)
        print(again.execute("SELECT count(*) FROM c").fetchone()[0])
        again.execute("SELECT vesk_release()").fetchall()
        again.close()
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "1", "False", "True", "True", "1"]


def test_every_engine_call_names_the_release_after_it(run_python):
    # After the last user's release the engine is finished on this database: each call says so,
    # rather than failing later as if a concept had never been registered.
    result = run_python(
        """
        con = connect()
        con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid INTEGER)")
        con.execute("SELECT vesk_retain()").fetchall()
        print(con.execute("SELECT vesk_release()").fetchone()[0])
        for sql in [
            "SELECT vesk_register_fk('c', 'pid', 'p', 'id')",
            "SELECT vesk_register_concept('P', 'p', 'id', '')",
            "SELECT vesk_register_constraint('k', 'SELECT 1')",
            "SELECT vesk_clear_catalog()",
            "SELECT vesk_retain()",
            "SELECT * FROM vesk_query_x",
        ]:
            try:
                con.execute(sql).fetchall()
                print("ran:", sql)
            except duckdb.Error as error:
                print("released" in str(error) and "unknown concept" not in str(error))
        # Releasing again is harmless, and the database itself keeps working.
        print(con.execute("SELECT vesk_release()").fetchone()[0])
        print(con.execute("SELECT count(*) FROM p").fetchone()[0])
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"] + ["True"] * 6 + ["True", "0"]


def test_users_retaining_and_releasing_from_many_threads(run_python):
    # Every connection retains before any releases; then each works and releases at once.
    # Exactly the last release closes the engine, and no call in between meets a closed one.
    result = run_python(
        """
        import threading
        con = connect()
        con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p SELECT range FROM range(50)")
        con.execute("CREATE TABLE c (pid INTEGER NOT NULL); INSERT INTO c SELECT range % 50 FROM range(200)")
        cursors = [con.cursor() for _ in range(8)]
        for cursor in cursors:
            cursor.execute("SELECT vesk_retain()").fetchall()
        closed, errors = [], []
        def work(cursor):
            try:
                for _ in range(5):
                    cursor.execute("SELECT vesk_register_fk('c', 'pid', 'p', 'id')").fetchall()
                closed.append(cursor.execute("SELECT vesk_release()").fetchone()[0])
            except Exception as exc:
                errors.append(repr(exc))
        threads = [threading.Thread(target=work, args=(cursor,)) for cursor in cursors]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(sorted(closed), errors[:1])
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str([False] * 7 + [True]) + " []"


def test_concurrent_connections_checking_keys_do_not_hang(run_python):
    result = run_python(
        """
        import threading
        con = connect()
        con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p SELECT range FROM range(100)")
        con.execute("CREATE TABLE c (pid INTEGER NOT NULL); INSERT INTO c SELECT range % 100 FROM range(1000)")
        errors = []
        def work(worker):
            try:
                cursor = con.cursor()
                sql = ("SELECT bool_and(vesk_register_fk(a0, a1, a2, a3)) FROM (VALUES "
                       + ", ".join(["(?, ?, ?, ?)"] * 50) + ") AS t(a0, a1, a2, a3)")
                for _ in range(4):
                    assert cursor.execute(sql, ["c", "pid", "p", "id"] * 50).fetchone() == (True,)
                    cursor.execute("SELECT vesk_register_constraint(?, ?)", [f"w{worker}", "SELECT 1"]).fetchall()
            except Exception as exc:
                errors.append(repr(exc))
        threads = [threading.Thread(target=work, args=(w,)) for w in range(12)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(len(errors), errors[:1])
        con.execute("SELECT vesk_release()").fetchall()
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0 []"


def test_a_statement_notes_its_mark_in_its_connection_slot(connect, tmp_path):
    """The slot holds the transaction and statement numbers of the last statement that noted its
    mark, and the engine's reads for that connection; each connection has its own slot."""
    import ctypes

    first = connect(tmp_path / "marks.duckdb")
    second = first.cursor()
    slots = [
        (ctypes.c_int64 * 4).from_address(con.execute("SELECT vesk_statement_mark_address()").fetchall()[0][0])
        for con in (first, second)
    ]
    assert first.execute("SELECT vesk_statement_mark_address()").fetchall()[0][0] == ctypes.addressof(slots[0])
    note = "vesk_note_statement_mark(CAST(txid_current() AS BIGINT), CAST(current_query_id() AS BIGINT))"
    rows = first.execute(
        "SELECT i, txid_current(), current_query_id() FROM range(5000) t(i) WHERE " + note + " ORDER BY i"
    ).fetchall()
    assert [r[0] for r in rows] == list(range(5000))
    reads = first.execute("SELECT vesk_own_read_transactions(), vesk_own_read_statements()").fetchall()[0]
    assert tuple(slots[0]) == (rows[0][1], rows[0][2]) + tuple(reads)
    assert tuple(slots[1]) == (0, 0, 0, 0)
    # A statement without rows evaluates no filter and notes nothing.
    before = tuple(slots[0])
    assert first.execute("SELECT 1 WHERE false AND " + note).fetchall() == []
    assert tuple(slots[0]) == before
    second.execute("SELECT 1 WHERE " + note).fetchall()
    assert tuple(slots[0]) == before and slots[1][1] > before[1]
    second.close()


def test_the_mark_takes_duckdbs_unsigned_numbers_as_they_come(connect, tmp_path):
    """The uncast numbers note the same mark as the cast ones, and the LIMIT form keeps every row in
    its order; an unsigned number beyond the signed range is refused rather than noted as a
    negative one."""
    import ctypes

    con = connect(tmp_path / "unsigned.duckdb")
    slot = (ctypes.c_int64 * 4).from_address(con.execute("SELECT vesk_statement_mark_address()").fetchall()[0][0])
    ordered = "SELECT i, txid_current(), current_query_id() FROM range(5000) t(i) ORDER BY i DESC"
    for limit in (
        "vesk_statement_mark_limit(txid_current(), current_query_id())",
        "(CASE WHEN vesk_note_statement_mark(txid_current(), current_query_id()) THEN NULL END)",
        "(CASE WHEN vesk_note_statement_mark(CAST(txid_current() AS BIGINT), CAST(current_query_id() AS BIGINT))"
        " THEN NULL END)",
    ):
        rows = con.execute("SELECT * FROM (" + ordered + ") LIMIT " + limit).fetchall()
        assert [r[0] for r in rows] == list(range(4999, -1, -1)), limit
        assert tuple(slot)[:2] == rows[0][1:], limit
    before = tuple(slot)
    with pytest.raises(duckdb.Error, match="below 2\\^63"):
        con.execute("SELECT vesk_note_statement_mark(CAST(9223372036854775808 AS UBIGINT), 1::UBIGINT)").fetchall()
    with pytest.raises(duckdb.Error, match="below 2\\^63"):
        con.execute("SELECT vesk_statement_mark_limit(1::UBIGINT, CAST(9223372036854775808 AS UBIGINT))").fetchall()
    assert tuple(slot) == before


# Makes the process's thread creation fail for every other thread once the file ARM names exists,
# as on a machine out of threads; DuckDB's worker pool then runs short of its `threads` setting.
_REFUSING_THREADS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>
static atomic_uint calls;
int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    const char *arm = getenv("REFUSE_THREADS_ARM");
    if (arm && access(arm, F_OK) == 0 && atomic_fetch_add(&calls, 1) % 2) return EAGAIN;
    return real(t, a, f, arg);
}
"""


def _refuse_threads_when_armed(tmp_path, monkeypatch):
    """Preloads, for the snippets run_python starts, a library that refuses every second thread
    while the returned file exists; skips without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the thread-refusing library")
    library = tmp_path / "refuse_threads.so"
    source = tmp_path / "refuse_threads.c"
    source.write_text(_REFUSING_THREADS_C)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    arm = tmp_path / "arm"
    monkeypatch.setenv("LD_PRELOAD", str(library))
    monkeypatch.setenv("REFUSE_THREADS_ARM", str(arm))
    return arm


def test_release_and_close_survive_threads_that_cannot_start(run_python, tmp_path, monkeypatch):
    # With DuckDB's workers short of the setting, each statement's clean-up restarts them; the
    # release once closed the engine's connections on a worker, whose restart joined that very
    # thread and aborted the process.
    arm = _refuse_threads_when_armed(tmp_path, monkeypatch)
    result = run_python(
        f"""
        import threading
        open({str(arm)!r}, "w").close()
        answers = []
        def user(n):
            for round in range(8):
                try:
                    con = connect({str(tmp_path)!r} + f"/db{{n}}.duckdb")
                    con.execute("SET threads = 8")
                    con.execute("CREATE TABLE IF NOT EXISTS t AS SELECT range AS i FROM range(50000)")
                    con.execute("SELECT sum(i) FROM t").fetchall()
                    answers.append(con.execute("SELECT vesk_release()").fetchone()[0])
                    con.close()
                except (duckdb.Error, RuntimeError):
                    pass  # a statement may fail for want of a thread; the process must live on
        users = [threading.Thread(target=user, args=(n,)) for n in range(3)]
        for t in users:
            try:
                t.start()
            except RuntimeError:
                pass
        for t in users:
            if t.ident:
                t.join()
        print(len(answers), all(answers))
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    count, all_closed = result.stdout.split()
    assert int(count) > 0 and all_closed == "True"


def test_rules_evaluate_correctly_after_an_evaluation_whose_threads_could_not_start(run_python, tmp_path, monkeypatch):
    # A statement that DuckDB ends for want of a thread once left the engine's connection refusing
    # every later statement ("open result") or inside the transaction its evaluation began: every
    # later evaluation of the model failed. An evaluation runs on one of DuckDB's workers, and while
    # they are short of threads each statement's end restarts them, which fails there even once
    # threads can be had again: the next evaluation failed too. And the rules were taken back as if
    # they were at fault. The failure must surface once, naming the relation, and the next
    # evaluations must derive the ancestors that a recursive CTE derives.
    arm = _refuse_threads_when_armed(tmp_path, monkeypatch)
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "1")
    result = run_python(
        f"""
        import json
        import os
        import morvik_duckdb as md
        from morvik_duckdb import Integer
        arm = {str(arm)!r}
        open(arm, "w").close()  # DuckDB's workers start short of the setting: statements restart them
        m = md.Model()
        node = m.Concept("Node", identify_by={{"id": Integer}})
        m.Property(f"{{node}} has {{node:parent}}")
        anc = m.Relationship(f"{{node}} descends from {{node:anc}}")
        p, q, r = node.ref(), node.ref(), node.ref()
        m.where(p.parent == q).define(anc(p, q))
        m.where(anc(p, q), q.parent == r).define(anc(p, r))
        a, b = node.ref(), node.ref()
        query = m.where(anc(a, b)).select(a.id, b.id.alias("t"))
        errors = []
        for k in range(40):
            if os.path.exists(arm) and k == 30:
                os.remove(arm)
            try:
                if k == 0:  # the first statement evaluates the new rules
                    m.con.execute("INSERT INTO node (id, parent_id) SELECT i, CASE WHEN i % 7 = 0 THEN NULL "
                                  "ELSE i - 1 END FROM range(1, 40) t(i)")
                m.con.execute(f"INSERT INTO node (id, parent_id) VALUES ({{100 + k}}, {{99 + k if k else 'NULL'}})")
                query.to_df()
            except Exception as exc:
                if os.path.exists(arm):
                    os.remove(arm)
                    errors.append(str(exc))
                else:
                    errors.append("after the threads came back: " + str(exc))
        want = sorted(m.con.execute(
            "WITH RECURSIVE a(s, t) AS ("
            " SELECT id, parent_id FROM node WHERE parent_id IN (SELECT id FROM node)"
            " UNION SELECT a.s, n.parent_id FROM a JOIN node n ON n.id = a.t"
            " WHERE n.parent_id IN (SELECT id FROM node)) SELECT s, t FROM a").fetchall())
        got = sorted(query.to_df().itertuples(index=False, name=None))
        print(json.dumps(errors))
        print(got == want, len(want))
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    errors_line, verdict = result.stdout.strip().splitlines()[-2:]
    errors = json.loads(errors_line)
    assert not any(e.startswith("after the threads came back") for e in errors), errors
    assert all("open result" not in e for e in errors), errors
    # No rule is to blame for a thread the system refused: none is taken back.
    assert all("taken back" not in e for e in errors), errors
    assert all("Datalog rules of {Node.anc}" in e for e in errors if "Datalog" in e), errors
    same, count = verdict.split()
    assert same == "True" and int(count) > 0, verdict
