"""The engine's kinds of error and the library's classes of them: each kind, met by a real call,
is raised as its class, still caught as the class DuckDB gave it, with its message unchanged."""

import duckdb
import pytest

from morvik_duckdb.sql import errors
from morvik_duckdb.sql.errors import (
    ENGINE_ERROR_KINDS,
    DatalogRuleRefused,
    EngineError,
    EngineOutOfMemory,
    MemoryLimitExceeded,
    MorvikError,
    NotSupportedByCompiler,
    QueryError,
    RuleRefused,
    StatementUnfinished,
    ViewWithoutNotes,
    engine_error,
    engine_error_class,
    engine_message,
    refused_rule_name,
)

GRAPH = [
    "CREATE TABLE node AS SELECT range AS id FROM range(30000)",
    "CREATE TABLE link AS SELECT range AS id, range AS src, range + 1 AS dst FROM range(29999)",
    "SELECT vesk_register_concept('Node', 'node', 'id', '')",
    "SELECT vesk_register_concept('Link', 'link', 'id', '')",
    "SELECT vesk_register_relationship('Link', 'src', 'Node', 'FK:src')",
    "SELECT vesk_register_relationship('Link', 'dst', 'Node', 'FK:dst')",
    # A few threads: with many, DuckDB's own scan of the tables can run out of the 8 MB first, before
    # the engine weighs the graph against memory_limit.
    "SET threads = 2",
    "SET memory_limit = '8MB'",
]
GRAPH_OPTIONS = ["node_concept", "Node", "edge_concept", "Link", "src_rel", "src", "dst_rel", "dst", "directed", "1",
                 "weighted", "0", "param_full", "Node"]
CLOSURE = ("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', "
           "'SELECT p1.\"src\", e.\"dst\" FROM \"reach\" AS p1 JOIN \"edge\" AS e ON e.\"src\" = p1.\"dst\"', 'boolean')")
# A query whose projection is a node no expression takes.
UNSUPPORTED = "[9,,,[10,,,[20,,,]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]"

# (kind, setup statements, the failing statement and its parameters, its class, the DuckDB class)
CASES = [
    ("view_without_notes", ["CREATE TABLE edge (src BIGINT, dst BIGINT)", CLOSURE],
     ("SELECT * FROM vesk_fivm_view_changes('reach')", None), ViewWithoutNotes, duckdb.InvalidInputException),
    ("datalog_rule", [], ("SELECT vesk_register_datalog_rule('r', '[garbage')", None), DatalogRuleRefused,
     duckdb.InvalidInputException),
    ("view_rule", ["CREATE TABLE edge (src BIGINT, dst BIGINT)", CLOSURE],
     ("SELECT vesk_add_incremental_view_rule('reach', ?)",
      ['SELECT p1."src", e."dst" FROM "reach" AS p1 LEFT JOIN "edge" AS e ON e."src" = p1."dst"']),
     RuleRefused, duckdb.InvalidInputException),
    ("memory_limit", GRAPH, ("SELECT count(*) FROM vesk_graph_algorithm('reachable', ?, []::VARCHAR[][])",
                             [GRAPH_OPTIONS]), MemoryLimitExceeded, duckdb.InvalidInputException),
    ("not_supported", ["CREATE TABLE person (pid BIGINT PRIMARY KEY)",
                       "SELECT vesk_register_concept('Person', 'person', 'pid', '')"],
     ("SELECT vesk_compile_ast(?)", [UNSUPPORTED]), NotSupportedByCompiler, duckdb.InvalidInputException),
    ("not_supported", ["CREATE TABLE person (pid BIGINT PRIMARY KEY)",
                       "SELECT vesk_register_concept('Person', 'person', 'pid', '')"],
     ('SELECT * FROM "vesk_query_' + UNSUPPORTED + '"', None), NotSupportedByCompiler, duckdb.BinderException),
]


def _failure(con, setup, failing):
    for statement in setup:
        con.execute(statement).fetchall()
    sql, params = failing
    with pytest.raises(duckdb.Error) as caught:
        con.execute(sql, params).fetchall()
    return caught.value


def test_the_library_table_is_the_engines(con):
    engine = con.execute("SELECT code, marker FROM vesk_error_kinds()").fetchall()
    assert engine == [(code, marker) for code, marker, _klass in ENGINE_ERROR_KINDS]
    assert [klass.kind for _code, _marker, klass in ENGINE_ERROR_KINDS] == [code for code, _m in engine]


@pytest.mark.parametrize(("kind", "setup", "failing", "klass", "duckdb_class"), CASES,
                         ids=[case[0] + "_" + case[4].__name__ for case in CASES])
def test_each_kind_is_raised_as_its_class(con, kind, setup, failing, klass, duckdb_class):
    original = _failure(con, setup, failing)
    assert type(original) is duckdb_class
    raised = engine_error(original)
    assert type(raised).__mro__[1] is klass and raised.kind == kind
    # Caught by what caught it before, and by the package's own bases.
    for base in (duckdb_class, duckdb.Error, EngineError, MorvikError):
        assert isinstance(raised, base)
    assert str(raised) == str(original) and raised.args == original.args
    assert engine_error(raised) is raised
    # A query's refusal of the kind is a QueryError of the kind too, in the engine's words.
    as_query = engine_error_class(original, QueryError)(engine_message(original))
    assert isinstance(as_query, QueryError) and isinstance(as_query, klass)
    assert str(as_query).startswith(("vesk", "Invalid Input Error: vesk"))
    # The connection stays usable.
    assert con.execute("SELECT 1").fetchall() == [(1,)]


def test_the_refused_rule_is_named(con):
    original = _failure(con, [], ("SELECT vesk_register_datalog_rule('a''b', '[garbage')", None))
    assert refused_rule_name(original) is None  # the name holds a quote: not told
    original = _failure(con, [], ("SELECT vesk_register_datalog_rule('reach_2', '[garbage')", None))
    assert refused_rule_name(original) == "reach_2"


@pytest.mark.parametrize(
    ("text", "name"),
    [
        ("vesk: Datalog rule 'r': bad", "r"),
        ("Invalid Input Error: vesk: Datalog rule 'r' negates x; vesk: Datalog rule 's': bad", "s"),
        ("vesk: Datalog rule 'r' negates x", None),
        ("vesk: Datalog rule 'r", None),
        ("nothing of a rule", None),
    ],
)
def test_refused_rule_name_reads_the_first_named_refusal(text, name):
    assert refused_rule_name(text) == name


@pytest.mark.parametrize(
    ("error", "expected"),
    [
        (duckdb.InvalidInputException("Invalid Input Error: vesk: out of memory: more"), EngineOutOfMemory),
        # The first kind of the table wins: a view rule's text that mentions memory_limit is a rule's.
        (duckdb.InvalidInputException("Invalid Input Error: rule 'x' needs 1 MiB, memory_limit is 0"), RuleRefused),
        (duckdb.CatalogException("Catalog Error: Table with name t does not exist!"), None),
        # A statement DuckDB gave up on, and the pool that such statements left without a connection.
        (duckdb.InvalidInputException("Invalid Input Error: vesk: evaluating the Datalog rules of {Node.anc}: vesk: "
                                      "statement failed (ended unfinished by DuckDB, without an error; it may have "
                                      "been unable to start a thread)"), StatementUnfinished),
        (duckdb.InvalidInputException("Invalid Input Error: vesk: every engine connection to this database was "
                                      "taken out of use, each left behind by a statement ended unfinished by DuckDB"),
         StatementUnfinished),
    ],
)
def test_messages_are_told_by_the_first_marker_of_the_table(error, expected):
    raised = engine_error(error)
    if expected is None:
        assert raised is error
    else:
        assert isinstance(raised, expected) and isinstance(raised, type(error)) and str(raised) == str(error)


def test_other_errors_pass_unchanged():
    plain = ValueError("rule 'x' memory_limit is")
    assert engine_error(plain) is plain
    assert errors.EmptyVariableError.__mro__[1:3] == (MorvikError, ValueError)


@pytest.mark.parametrize(
    ("message", "readable"),
    [
        ("Binder Error: Error in replacement scan: vesk: z\n\nLINE 1: SELECT * FROM x", "vesk: z"),
        ("Invalid Input Error: vesk: a\nLINE 2 is no context", "vesk: a\nLINE 2 is no context"),
        ("Binder Error: no engine words\n\nLINE 1: SELECT", "Binder Error: no engine words"),
        ("Some Error: Error in replacement scan: other", "Some Error: Error in replacement scan: other"),
        ("vesk: as is  ", "vesk: as is"),
        ("Error in replacement scan: vesk: scan", "vesk: scan"),
        ("Binder Error: vesk: one\n\n\nLINE 12: two", "vesk: one"),
    ],
)
def test_engine_message_drops_duckdbs_wrapping(message, readable):
    assert engine_message(message) == readable


def test_what_duckdb_set_beside_the_message_is_kept():
    error = duckdb.HTTPException("HTTP Error: rule 'x' was fetched")
    error.status_code = 404
    raised = engine_error(error)
    assert isinstance(raised, RuleRefused) and isinstance(raised, duckdb.HTTPException)
    assert raised.status_code == 404 and str(raised) == str(error)
