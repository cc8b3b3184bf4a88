"""Settings, the engine's kept connections, and their release."""

import duckdb
import pytest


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


def test_functions_needing_a_connection_fail_clearly_after_release(run_python):
    result = run_python(
        """
        con = connect()
        con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid INTEGER)")
        con.execute("SELECT vesk_register_concept('P', 'p', 'id', '')").fetchall()
        con.execute("SELECT vesk_release()").fetchall()
        statements = [
            # these two read the database on an engine connection
            "SELECT vesk_register_fk('c', 'pid', 'p', 'id')",
            "SELECT vesk_register_concept('P', 'p', 'id', '')",
            # these run no SQL of their own
            "SELECT vesk_register_constraint('k', 'SELECT 1')",
            "SELECT vesk_register_relationship('P', 'r', 'P', 'FK:pid')",
            "SELECT vesk_check_mapping('JT:t:a:b')",
            "SELECT vesk_compile_ast('[9,,,[10,,,[1,pid,x]][13,,,[0,x,P]]]') IS NOT NULL",
            "SELECT count(*) FROM p",
        ]
        for statement in statements:
            try:
                print("ran:", con.execute(statement).fetchone()[0])
            except duckdb.Error as error:
                print("refused:", error)
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == ["refused"] * 2 + ["ran"] * 5, lines
    assert all("connections were released (vesk_release)" in line for line in lines[:2]), lines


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
