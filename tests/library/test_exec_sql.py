"""exec_sql: rows as JSON text, the in-database path and the Python fallback."""

import json
import types

import duckdb
import pytest

from morvik_duckdb.sql import execution
from morvik_duckdb.sql.execution import default_serializer, exec_sql


class RecordingCon:
    """A raw connection that records every statement it is given."""

    def __init__(self, con=None):
        self._raw = con or duckdb.connect()
        self.statements = []

    def execute(self, sql, *args, **kwargs):
        self.statements.append(sql)
        return self._raw.execute(sql, *args, **kwargs)


@pytest.fixture
def shell():
    return types.SimpleNamespace(con=RecordingCon())


def test_select_rows_in_order_with_column_names(shell):
    out = exec_sql(shell, "SELECT * FROM (VALUES (2, 'b'), (1, 'a')) t(n, s) ORDER BY n")
    assert json.loads(out) == [{"n": 1, "s": "a"}, {"n": 2, "s": "b"}]
    assert len(shell.con.statements) == 1
    assert shell.con.statements[0].startswith("SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY")


def test_empty_select_is_empty_array_from_the_fast_path(shell):
    assert exec_sql(shell, "SELECT 1 AS x WHERE false") == "[]"
    assert len(shell.con.statements) == 1


def test_order_survives_beyond_one_row_group(shell):
    n = 300_000
    out = json.loads(exec_sql(shell, f"SELECT i FROM range({n}) r(i) ORDER BY i DESC"))
    assert len(out) == n
    assert [r["i"] for r in out[:3]] == [n - 1, n - 2, n - 3]
    assert all(out[k]["i"] > out[k + 1]["i"] for k in range(n - 1))


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 0 AS a; SELECT 1 AS a;", [{"a": 1}]),
        ("CREATE TABLE t (a INTEGER)", []),
        ("INSERT INTO t0 VALUES (1), (2)", [{"Count": 2}]),
        ("PRAGMA table_info('t0')", None),
    ],
)
def test_unwrappable_statements_take_the_fallback(shell, sql, expected):
    shell.con._raw.execute("CREATE TABLE t0 (x INTEGER)")
    out = json.loads(exec_sql(shell, sql, raise_on_error=True))
    assert shell.con.statements[-1] == sql
    if expected is not None:
        assert out == expected
    if sql.startswith("PRAGMA"):
        assert out[0]["name"] == "x"


def test_fallback_without_result_set_writes_rows_as_arrays():
    class Result:
        description = None

        def fetchall(self):
            return [(1, "a"), (2, "b")]

    class Con:
        def execute(self, sql, *a):
            if sql.startswith("SELECT COALESCE"):
                raise RuntimeError("cannot wrap")
            return Result()

    assert json.loads(exec_sql(types.SimpleNamespace(con=Con()), "X")) == [[1, "a"], [2, "b"]]


def test_fallback_duplicate_names_keep_the_later_value(shell):
    out = json.loads(exec_sql(shell, "SELECT 0; SELECT 1 AS a, 2 AS a"))
    assert out == [{"a": 2}]


def test_fallback_value_forms(shell):
    out = json.loads(
        exec_sql(
            shell,
            "SELECT 0; SELECT 1.25::DECIMAL(5,2) AS d, DATE '2024-01-31' AS dt, "
            "TIMESTAMP '2024-01-31 10:11:12' AS ts, '9a1b2c3d-0000-4000-8000-00000000000a'::UUID AS u, "
            "TIME '10:00:00.5' AS t",
        )
    )
    assert out == [{"d": 1.25, "dt": "2024-01-31", "ts": "2024-01-31T10:11:12",
                    "u": "9a1b2c3d-0000-4000-8000-00000000000a", "t": "10:00:00.500000"}]


@pytest.mark.parametrize(
    "expr, text",
    [
        ("'9a1b2c3d-0000-4000-8000-00000000000a'::UUID", "9a1b2c3d-0000-4000-8000-00000000000a"),
        ("TIME '10:00:00'", "10:00:00"),
        ("INTERVAL '14 months 3 days'", "1 year 2 months 3 days"),
        ("'a\\x00'::BLOB", "a\\x00"),
    ],
)
def test_a_statement_ending_in_semicolons_keeps_the_database_s_json(shell, expr, text):
    for sql in (f"SELECT {expr} AS v;", f"SELECT {expr} AS v ; ;\n"):
        assert json.loads(exec_sql(shell, sql)) == [{"v": text}]


@pytest.mark.parametrize("expr", ["INTERVAL 1 DAY", "'\\x00'::BLOB"])
def test_fallback_refuses_unknown_types(shell, expr):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        exec_sql(shell, f"SELECT 0; SELECT {expr} AS v", raise_on_error=True)
    with pytest.raises(RuntimeError, match=r"^Model\.exec_sql\(\): the statement failed and returned no rows "
                       r"-- TypeError: Object of type \w+ is not JSON serializable -- correct the statement"):
        exec_sql(shell, f"SELECT 0; SELECT {expr} AS v")


@pytest.mark.parametrize("bad", ["SELECT * FROM no_such_table", "SELEC 1"])
def test_failure_on_both_paths_is_raised_never_answered_as_no_rows(shell, capsys, bad):
    with pytest.raises(RuntimeError) as failed:
        exec_sql(shell, bad)
    assert str(failed.value).startswith("Model.exec_sql(): the statement failed and returned no rows -- ")
    assert str(failed.value).endswith(
        " -- correct the statement; raise_on_error=True raises the database's own exception instead.")
    assert isinstance(failed.value.__cause__, duckdb.Error)
    with pytest.raises(duckdb.Error):
        exec_sql(shell, bad, raise_on_error=True)
    assert capsys.readouterr() == ("", "")


def test_failed_secret_statement_is_not_echoed(shell, capsys):
    stmt = "CREATE SECRET s (TYPE nosuchtype, KEY_ID 'AKIA-hunter2')"
    with pytest.raises(RuntimeError) as failed:
        exec_sql(shell, stmt)
    assert "hunter2" not in str(failed.value) and "withheld" in str(failed.value)
    assert failed.value.__cause__ is None and failed.value.__suppress_context__
    assert "hunter2" not in "".join(capsys.readouterr())


def test_interrupt_in_fast_path_propagates():
    class Interrupting:
        calls = 0

        def execute(self, sql, *a):
            Interrupting.calls += 1
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        exec_sql(types.SimpleNamespace(con=Interrupting()), "SELECT 1")
    assert Interrupting.calls == 1


def test_default_serializer():
    from datetime import date, datetime, timezone
    from decimal import Decimal

    assert default_serializer(Decimal("2.5")) == 2.5
    assert default_serializer(date(2024, 1, 2)) == "2024-01-02"
    assert default_serializer(datetime(2024, 1, 2, 3, 4, tzinfo=timezone.utc)) == "2024-01-02T03:04:00+00:00"
    with pytest.raises(TypeError, match="^Object of type set is not JSON serializable$"):
        default_serializer({1})


def test_wrapped_statement_text():
    assert execution._WRAP_HEAD + "Q" + execution._WRAP_TAIL == (
        "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') "
        "FROM (SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM ("
        "Q) sub) __exec_sql_numbered"
    )
