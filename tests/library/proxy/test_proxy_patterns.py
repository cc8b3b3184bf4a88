import pytest

from morvik_duckdb.proxy import proxy as px
from morvik_duckdb.proxy import write_propagation as wp


def test_fivm_update_pattern():
    assert wp._FIVM_UPDATE_PATTERN.search("UPDATE t SET note = 'from me' WHERE c = 3") is None
    assert wp._FIVM_UPDATE_PATTERN.search("UPDATE t SET a = s.a FROM s WHERE t.c = s.c") is None
    m = wp._FIVM_UPDATE_PATTERN.search("UPDATE t SET a = 1, b = 2 WHERE c = 3")
    assert m.group(2) == "a = 1, b = 2" and m.group(3) == "c = 3"
    m = wp._FIVM_UPDATE_PATTERN.search("UPDATE t SET note = 'x where y' WHERE c = 3")
    assert m.group(2) == "note = 'x"


def test_fivm_delete_and_insert_patterns():
    m = wp._FIVM_DELETE_PATTERN.search("DELETE FROM t WHERE a = 1 AND b = ?;")
    assert m.group(2) == "a = 1 AND b = ?"
    assert wp._FIVM_DELETE_PATTERN.search("DELETE FROM t\nWHERE a = 1").group(2) == "a = 1"
    assert wp._FIVM_DELETE_PATTERN.search("DELETE FROM t WHERE a = 1\nAND b = 2") is None
    m = wp._FIVM_INSERT_PATTERN.search("INSERT INTO t VALUES\n(1, 2)")
    assert m.group(2) is None and m.group(3) == "(1, 2)"
    m = wp._FIVM_INSERT_PATTERN.search("INSERT INTO t (a, b) VALUES (1, 2), (3, 4);")
    assert m.group(2) == "a, b" and m.group(3) == "(1, 2), (3, 4);"
    assert wp._FIVM_INSERT_PATTERN.search("WITH x AS (SELECT 1) INSERT INTO t VALUES (1)")
    assert wp._FIVM_INSERT_PATTERN.search("INSERT INTO s.t VALUES (1)") is None


@pytest.mark.parametrize(
    "text,groups",
    [("a = ?", ("a", "?")), ('"A" = 1', ("A", "1")), ("a = 1 OR b = 2", ("a", "1 OR b = 2")), ("a.b = 1", None)],
)
def test_equality_pattern(text, groups):
    m = wp._FIVM_EQUALITY_PATTERN.match(text)
    assert (m.groups() if m else None) == groups


def test_and_split():
    assert wp._FIVM_AND_SPLIT.split("a = 1 AND b = 2 and c=3") == ["a = 1", "b = 2", "c=3"]


def test_write_target_patterns():
    m = wp._FIVM_RETURNING_TARGET_RE.match('insert into main."t" VALUES (1)')
    assert (m.group(1), m.group(2), m.group(3)) == ("insert into", None, "t")
    m = wp._FIVM_RETURNING_TARGET_RE.match("DELETE FROM t WHERE x")
    assert (m.group(1), m.group(2), m.group(3)) == (None, "DELETE FROM", "t")
    assert wp._FIVM_RETURNING_TARGET_RE.match("INSERT INTO my-t VALUES (1)").group(3) == "my-t"
    m = wp._FIVM_ANY_WRITE_TARGET_RE.search("WITH x AS (SELECT 1) UPDATE s.t SET a=1")
    assert m.group(2) == "t"
    assert wp._FIVM_ANY_WRITE_TARGET_RE.search("DELETE FROM t").group(3) == "t"
    assert wp._FIVM_ANY_WRITE_TARGET_RE.search("update set x") is None
    assert wp._FIVM_ANY_WRITE_TARGET_RE.search("UPDATE t") is None
    assert wp._FIVM_UPSERT_DO_UPDATE_RE.search("INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 1")
    assert wp._FIVM_UPSERT_DO_UPDATE_RE.search("INSERT OR REPLACE INTO t VALUES (1)")
    assert wp._FIVM_UPSERT_DO_UPDATE_RE.search("INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING") is None


@pytest.mark.parametrize(
    "stmt,groups",
    [
        ("UPDATE main.t AS x SET a = 1", ("main", "t", "x", None)),
        ("UPDATE t x SET a = 1", (None, "t", None, "x")),
        ("UPDATE t SET a = 1", (None, "t", None, None)),
    ],
)
def test_update_target(stmt, groups):
    assert wp._FIVM_UPDATE_TARGET_RE.match(stmt).groups() == groups


def test_misc_patterns():
    assert px._DOLLAR_QUOTE_RE.match("$$").group(1) is None
    assert px._DOLLAR_QUOTE_RE.match("$tag$").group(1) == "tag"
    assert px._DOLLAR_QUOTE_RE.match("$1") is None
    text = "SELECT vesk_create_incremental_view('p', 'x'); SELECT vesk_create_incremental_view_recursive ('q')"
    assert wp._FIVM_CREATE_VIEW_NAME_RE.findall(text) == ["p", "q"]
    assert px._WRITE_STATEMENT_RE.match("insert_x") is None
    assert px._WRITE_STATEMENT_RE.match("WITH x AS (SELECT 1) INSERT INTO t VALUES (1)") is None
    assert px._DDL_TABLE_RE.match('CREATE TABLE IF NOT EXISTS "T" (a INT)').group(1) == "T"
    assert px._DDL_TABLE_RE.match("DROP VIEW v;").group(2) == "v"
    assert px._DDL_TABLE_RE.match("DROP TABLE main.t") is None
    assert px._DDL_TABLE_RE.match("create global temporary table t(a int)") is None
    assert px._DDL_TABLE_RE.match("ALTER TABLE t ADD COLUMN c INT")
    assert px._SCHEMA_CONTEXT_RE.match("SET schema_x = 1") is None
    assert px._FIVM_VIEW_REGISTRATION_RE.search("SELECT VESK_ADD_INCREMENTAL_VIEW_RULE('v', 'x')")
    assert px._FIVM_VIEW_REGISTRATION_RE.search("SELECT vesk_create_incremental_view_recursive('v')")
    # Propagations and catalog registrations change no view list.
    assert px._FIVM_VIEW_REGISTRATION_RE.search("SELECT vesk_fivm_propagate(1)") is None
    assert px._FIVM_VIEW_REGISTRATION_RE.search("SELECT vesk_register_concept(1)") is None
    assert px._CREATE_TABLE_PLAIN_RE.match("CREATE TABLE s.t (a INT)") is None


def test_class_shape():
    cls = px.ConnectionProxy
    assert cls.__bases__ == (object,)
    assert cls._SQL_PASSTHROUGHS == {"begin", "commit", "cursor", "execute_many", "executemany",
                                     "from_query", "query", "rollback", "sql"}
    assert cls._WRITE_CAPABLE_PASSTHROUGHS < cls._SQL_PASSTHROUGHS
