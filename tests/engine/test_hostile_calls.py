"""Every SQL function of the engine and of anofox_tabfm called with hostile arguments.

One table per function: a plausible call, then each argument in turn replaced by NULL, empty, huge,
negative, NaN, malformed and wrong-typed values and by a 10 MB text (or list of such texts); then
the plausible call under a tiny memory_limit; then every function once more after `vesk_release()`.
Each function's calls run in an interpreter of their own, so a crash or a hang fails that
function's row and nothing else. A call may succeed or
be refused with an ordinary error; it must not crash, hang, leave the database unusable, or answer
with a message that repeats a long argument.

The same table runs under the sanitized build (`make test-engine-sanitize`), which points
VESK_EXTENSION_PATH and TABFM_EXTENSION_PATH at its own files and preloads the sanitizer runtime.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from engine_files import engine_file, tabfm_file

VESK_PATH = engine_file()
TABFM_PATH = tabfm_file()
# A sanitized build runs several times slower.
TIMEOUT = float(os.environ.get("VESK_HOSTILE_TIMEOUT", "120"))
# An error message may quote a short prefix of an argument, never a long argument whole.
MAX_MESSAGE = 2000

BIG = "repeat('x', 10485760)"
DEEP = "repeat('[', 10485760)"

# Hostile values per parameter kind, as SQL text.
HOSTILE = {
    "text": ["NULL", "''", "'-1'", "'NaN'", "'[[[1,'", "'\"; DROP TABLE node; --'", "'\\xff'", BIG, DEEP, "42"],
    "bigint": ["NULL", "-1", "0", "9223372036854775807", "-9223372036854775808", "'abc'"],
    "integer": ["NULL", "-1", "0", "2147483647"],
    "double": ["NULL", "'NaN'::DOUBLE", "'inf'::DOUBLE", "-1.0", "0.0", "1e308"],
    "bool": ["NULL"],
    "textlist": ["NULL", "[]::VARCHAR[]", "[NULL]::VARCHAR[]", "['']", "[" + BIG + "]", "[1, 2]"],
    "textlistlist": ["NULL", "[]::VARCHAR[][]", "[[NULL]]::VARCHAR[][]", "[['from_', " + BIG + "]]"],
    "geometry": ["NULL", "'POINT EMPTY'::GEOMETRY", "'LINESTRING(0 0, 1 1)'::GEOMETRY", "st_point('NaN', 'inf')"],
    "intlist": ["NULL", "[]::INTEGER[]", "[NULL]::INTEGER[]", "[-1]", "[2147483647]"],
    "bigintlist": ["NULL", "[]::BIGINT[]", "[NULL]::BIGINT[]", "[-9223372036854775808]"],
    "map": ["NULL", "MAP {}::MAP(VARCHAR, VARCHAR)", "MAP {'seed': 'x'}", "MAP {'context_rows': '-1'}",
            "MAP {'context_rows': '0'}", "MAP {'seed': " + BIG + "}"],
}

# Tables and catalog entries the plausible calls refer to, so that hostile values reach past the
# first checks.
SETUP = """
SET memory_limit = '2GB';
CREATE TABLE node (id BIGINT PRIMARY KEY, name VARCHAR, x DOUBLE);
INSERT INTO node VALUES (1, 'a', 1.0), (2, 'b', 2.0), (3, 'c', NULL);
CREATE TABLE edge (eid VARCHAR PRIMARY KEY, src BIGINT, dst BIGINT, w DOUBLE);
INSERT INTO edge VALUES ('e1', 1, 2, 1.0), ('e2', 2, 3, 2.0), ('e3', 3, 1, 1.0);
CREATE TABLE tr (f DOUBLE, g VARCHAR, y VARCHAR, __tabicl_rowid BIGINT);
INSERT INTO tr VALUES (1, 'p', 'a', 0), (2, 'q', 'b', 1), (3, 'p', 'a', 2), (NULL, NULL, NULL, 3);
CREATE TABLE te (f DOUBLE, g VARCHAR, __tabicl_rowid BIGINT);
INSERT INTO te VALUES (1.5, 'p', 0), (NULL, 'z', 1);
CREATE TABLE only_label (id BIGINT, label VARCHAR);
INSERT INTO only_label VALUES (1, 'a'), (2, 'b'), (3, NULL);
SELECT vesk_register_concept('Node', 'node', 'id', '');
SELECT vesk_register_concept('Edge', 'edge', 'eid', '');
SELECT vesk_register_relationship('Edge', 'src', 'Node', 'FK:src');
SELECT vesk_register_relationship('Edge', 'dst', 'Node', 'FK:dst');
SELECT vesk_register_property('Edge', 'w', 'w');
SELECT vesk_create_incremental_view_recursive('reach', '"src" BIGINT, "dst" BIGINT',
  'SELECT r.src, e.dst FROM reach r JOIN edge e ON r.dst = e.src', 'boolean');
SELECT vesk_add_incremental_view_rule('reach', 'SELECT src, dst FROM edge');
"""

RULE = (
    "'[22,r,,[14,reach,a,[5,,b]][4,,,[8,,,[0,a,Node][0,b,Node]]"
    "[9,,,[1,src,e]]]]'"
)
GRAPH_OPTIONS = (
    "['node_concept', 'Node', 'edge_concept', 'Edge', 'src_rel', 'src', 'dst_rel', 'dst', "
    "'directed', 'true', 'weighted', 'false']"
)

# name -> (kind, [(parameter kind, plausible SQL value)], named arguments as [(name, kind, value)])
FUNCTIONS = {
    "vesk_add_edge": ("scalar", [("text", "'edge'"), ("text", "'src'"), ("text", "'dst'"), ("text", "'1'"),
                                 ("text", "'2'")], []),
    "vesk_add_incremental_view_rule": ("scalar", [("text", "'reach'"), ("text", "'SELECT src, dst FROM edge'")], []),
    "vesk_asserted_key_compile_count": ("scalar", [], []),
    "vesk_check_mapping": ("scalar", [("text", "'FK:src'")], []),
    "vesk_clear_catalog": ("scalar", [], []),
    "vesk_compile_ast": ("scalar", [("text", "'[4,,,[8,,,[0,n,Node]][9,,,[1,id,n]]]'")], []),
    "vesk_create_incremental_view": ("scalar", [("text", "'v2'"), ("text", "'SELECT src, dst FROM edge'"),
                                                ("text", "'boolean'")], []),
    "vesk_create_incremental_view_recursive": ("scalar", [("text", "'v3'"), ("text", "'\"a\" BIGINT'"),
                                                          ("text", "'SELECT src FROM edge'"), ("text", "'tropical'")], []),
    "vesk_datalog_dependencies": ("table", [], []),
    "vesk_error_kinds": ("table", [], []),
    "vesk_evaluate_datalog_rules": ("scalar", [("bigint", "100")], []),
    "vesk_fivm_boolean_views_for_table": ("scalar", [("text", "'edge'")], []),
    "vesk_fivm_propagate": ("scalar", [("text", "'reach'"), ("text", "'edge'"), ("bigint", "1"),
                                       ("textlist", "['1', '2']"), ("text", "'true'"), ("bool", "false")], []),
    "vesk_fivm_record_changes": ("scalar", [("text", "'reach'")], []),
    "vesk_fivm_reset": ("scalar", [("text", "'reach'")], []),
    "vesk_drop_incremental_view": ("scalar", [("text", "'gone'")], []),
    "vesk_fivm_closure_rule_sql": ("scalar", [("text", "'reach'"), ("textlist", "['reach']"), ("textlist", "['held']"),
                                              ("text", "'edge'"), ("text", "'d'"), ("text", "'h'")], []),
    "vesk_fivm_rule_sql": ("scalar", [("text", "'reach'"), ("textlist", "['reach']"), ("textlist", "['held']"),
                                      ("text", "'edge'"), ("text", "'d'"), ("text", "'h'")], []),
    "vesk_fivm_view": ("table", [("text", "'reach'")], []),
    "vesk_walk_values": ("table", [("bigint", "1")], []),
    "vesk_fivm_view_changes": ("table", [("text", "'reach'")], []),
    "vesk_fivm_view_columns": ("scalar", [("text", "'reach'"), ("text", "'edge'")], []),
    "vesk_fivm_view_names": ("scalar", [], []),
    "vesk_fivm_view_tables": ("scalar", [("text", "'reach'")], []),
    "vesk_fivm_views_for_table": ("scalar", [("text", "'edge'")], []),
    "vesk_fivm_created_count_address": ("scalar", [], []),
    "vesk_get_constraints": ("scalar", [], []),
    "vesk_gnn_infer": ("table", [("text", "'/nonexistent.onnx'"), ("text", "'Node'"),
                                 ("text", "'SELECT 1 AS src, 2 AS dst'"), ("text", "'{}'"), ("text", "'regression'")],
                       []),
    "vesk_graph_algorithm": ("table", [("text", "'reachable'"), ("textlist", GRAPH_OPTIONS),
                                       ("textlistlist", "[['from_', '1']]::VARCHAR[][]")], []),
    "vesk_has_onnxruntime": ("scalar", [], []),
    "vesk_last_compile_was_contradiction": ("scalar", [], []),
    "vesk_mark_concept_synthetic": ("scalar", [("text", "'Node'")], []),
    "vesk_mark_identity_checked": ("scalar", [("text", "'Node'")], []),
    "vesk_mark_primary_key_unheld": ("scalar", [("text", "'Node'")], []),
    "vesk_onnx_quantile_regress": ("table", [("text", "'/nonexistent.onnx'"), ("text", "'SELECT id, x FROM node'"),
                                             ("text", "'SELECT x FROM node LIMIT 1'")], []),
    "vesk_register_concept": ("scalar", [("text", "'C'"), ("text", "'node'"), ("text", "'id'"), ("text", "''")], []),
    "vesk_register_concept_known": ("scalar", [("text", "'C'"), ("text", "'node'"), ("text", "'id'"), ("text", "''"),
                                               ("text", "'BIGINT'")], []),
    "vesk_register_catalog": ("scalar", [("textlist", "['vesk_register_concept', 'vesk_register_property']"),
                                         ("textlist", "['C', 'node', 'id', '', 'C', 'name', 'name']")], []),
    "vesk_register_rows": ("scalar", [("textlist", "['vesk_register_concept', 'vesk_register_fk']"),
                                      ("textlist", "['C', 'node', 'id', '', 'edge', 'src', 'node', 'id']")], []),
    "vesk_register_constraint": ("scalar", [("text", "'k'"), ("text", "'SELECT 1'")], []),
    "vesk_register_datalog_rule": ("scalar", [("text", "'r'"), ("text", RULE)], []),
    "vesk_register_fk": ("scalar", [("text", "'edge'"), ("text", "'src'"), ("text", "'node'"), ("text", "'id'")], []),
    "vesk_register_fk_known": ("scalar", [("text", "'edge'"), ("text", "'src'"), ("text", "'node'"), ("text", "'id'")],
                               []),
    "vesk_register_property": ("scalar", [("text", "'Node'"), ("text", "'name'"), ("text", "'name'")], []),
    "vesk_register_relationship": ("scalar", [("text", "'Edge'"), ("text", "'to'"), ("text", "'Node'"),
                                              ("text", "'FK:dst'")], []),
    "vesk_register_relationship_property": ("scalar", [("text", "'Edge.src'"), ("text", "'w'")], []),
    "vesk_replace_datalog_rules": ("scalar", [("textlist", "['r']"), ("textlist", "[" + RULE + "]")], []),
    "vesk_register_view": ("scalar", [("text", "'v'"), ("text", "'SELECT 1'")], []),
    "vesk_retain": ("scalar", [], []),
    "vesk_rpq_walk": ("scalar", [("bigintlist", "[1, 2, 3]::BIGINT[]"), ("bigintlist", "[2, 3, 1]::BIGINT[]"),
                                 ("intlist", "[0, 0, 0]"), ("bigintlist", "[1]::BIGINT[]"), ("textlist", "[]::VARCHAR[]"),
                                 ("textlist", "['a']"), ("text", "'`a`+'"), ("text", "'ANY_SHORTEST'"),
                                 ("bigint", "0"), ("text", "'WALK'")], []),
    "vesk_scan_sql": ("scalar", [("text", "'[4,,,[8,,,[0,n,Node]][9,,,[1,id,n]]]'")], []),
    "vesk_solve_prescriptive": ("table", [("text", "'[30,p]'"), ("bool", "false"), ("integer", "1")],
                                [("time_limit_sec", "double", "10.0"), ("keep", "text", "'tok'")]),
    "vesk_solve_release": ("scalar", [("text", "'tok'")], []),
    "vesk_solve_rows": ("table", [("text", "'tok'"), ("text", "'variable'"), ("text", "'x'")], []),
    "vesk_soundex": ("scalar", [("text", "'Robert'")], []),
    "vesk_function_sql_name": ("scalar", [("text", "'split'")], []),
    "vesk_database_id": ("scalar", [], []),
    "vesk_last_compile_checked_identities": ("scalar", [], []),
    "vesk_compile_outcome_address": ("scalar", [], []),
    "vesk_note_statement_mark": ("scalar", [("bigint", "1"), ("bigint", "2")], []),
    "vesk_note_untracked_writer": ("scalar", [], []),
    "vesk_note_writes": ("scalar", [], []),
    "vesk_own_read_statements": ("scalar", [], []),
    "vesk_own_read_transactions": ("scalar", [], []),
    "vesk_own_write_statements": ("scalar", [], []),
    "vesk_own_write_transactions": ("scalar", [], []),
    "vesk_statement_mark_address": ("scalar", [], []),
    "vesk_statement_mark_limit": ("scalar", [("bigint", "txid_current()"), ("bigint", "current_query_id()")], []),
    "st_point": ("scalar", [("double", "1.0"), ("double", "2.0")], []),
    "st_x": ("scalar", [("geometry", "st_point(1, 2)")], []),
    "st_y": ("scalar", [("geometry", "st_point(1, 2)")], []),
    "st_area": ("scalar", [("geometry", "'POLYGON((0 0, 1 0, 1 1, 0 0))'::GEOMETRY")], []),
    "st_distance": ("scalar", [("geometry", "st_point(0, 0)"), ("geometry", "st_point(1, 1)")], []),
    "st_intersects": ("scalar", [("geometry", "st_point(0, 0)"), ("geometry", "st_point(1, 1)")], []),
    "st_contains": ("scalar", [("geometry", "st_point(0, 0)"), ("geometry", "st_point(1, 1)")], []),
    "st_equals": ("scalar", [("geometry", "st_point(0, 0)"), ("geometry", "st_point(1, 1)")], []),
    "st_centroid": ("scalar", [("geometry", "'LINESTRING(0 0, 2 2)'::GEOMETRY")], []),
    "st_boundary": ("scalar", [("geometry", "'LINESTRING(0 0, 2 2)'::GEOMETRY")], []),
    "st_buffer": ("scalar", [("geometry", "st_point(0, 0)"), ("double", "1.0")], []),
    "vesk_release": ("scalar", [], []),
    "tabfm_classify": ("table", [("text", "'tr'"), ("text", "'y'")],
                       [("test", "text", "'te'"), ("features", "textlist", "['f', 'g', '__tabicl_rowid']"),
                        ("opts", "map", "MAP {'seed': '1'}"), ("model", "text", "'tabicl-v2'")]),
    "tabfm_regress": ("table", [("text", "'tr'"), ("text", "'f'")],
                      [("test", "text", "'te'"), ("features", "textlist", "['g', '__tabicl_rowid']"),
                       ("opts", "map", "MAP {'context_rows': '2'}"), ("model", "text", "'tabicl-v2'")]),
    "tabfm_download": ("scalar", [("text", "'x'")], []),
    "tabfm_register_model": ("scalar", [("text", "'x'")], []),
}

# Functions that need none of the engine's connections keep working after the last release.
USABLE_AFTER_RELEASE = {
    "vesk_release", "vesk_solve_release", "vesk_has_onnxruntime", "vesk_soundex", "vesk_function_sql_name", "vesk_rpq_walk",
    "vesk_last_compile_was_contradiction", "vesk_asserted_key_compile_count", "vesk_last_compile_checked_identities",
    "vesk_note_statement_mark", "vesk_statement_mark_limit", "vesk_statement_mark_address",
    "vesk_compile_outcome_address", "vesk_error_kinds", "vesk_fivm_created_count_address",
} | {
    name for name in FUNCTIONS if name.startswith("st_")
}

# Calls of a particular shape beyond the generated ones.
EXTRA = {
    "tabfm_classify": [
        "SELECT * FROM tabfm_classify('only_label', 'label', test := 'only_label', features := ['__tabicl_rowid'])",
        "SELECT * FROM tabfm_classify('only_label', 'label', test := 'only_label', features := [])",
        "SELECT * FROM tabfm_classify('only_label', 'label', test := 'only_label')",
        "SELECT * FROM tabfm_classify('tr', 'y', test := 'te', features := ['y'])",
        "SELECT * FROM tabfm_classify('tr', 'y', test := 'only_label', features := ['f'])",
    ],
    "tabfm_regress": [
        "SELECT * FROM tabfm_regress('only_label', 'id', test := 'only_label', features := ['__tabicl_rowid'])",
        "SELECT * FROM tabfm_regress('tr', 'f', test := 'te')",
    ],
    "vesk_rpq_walk": [
        # Every walk on a cycle with a pattern of no upper length.
        "SELECT vesk_rpq_walk([1, 2]::BIGINT[], [2, 1]::BIGINT[], [0, 0], [1]::BIGINT[], [], ['a'], '`a`*', "
        "'ALL_PATHS', 3, 'WALK')",
        "SELECT vesk_rpq_walk([1, 2]::BIGINT[], [2, 1]::BIGINT[], [0, 0], [1]::BIGINT[], [], ['a'], '`a`+', "
        "'ALL_PATHS', 0, 'WALK')",
        "SELECT vesk_rpq_walk([1, 2]::BIGINT[], [2, 1]::BIGINT[], [0, 0], [1]::BIGINT[], [], ['a'], '`a`*', "
        "'ALL_SHORTEST', 0, 'WALK')",
        "SELECT vesk_rpq_walk([1]::BIGINT[], [1]::BIGINT[], [0], [1]::BIGINT[], [], ['a'], '`a`{2,}', "
        "'SHORTEST_K', 9223372036854775807, 'WALK')",
        "SELECT vesk_rpq_walk([1]::BIGINT[], [1]::BIGINT[], [0], [1]::BIGINT[], [], ['a'], '`a`{0,1000000}', "
        "'ANY', 0, 'WALK')",
        "SELECT vesk_rpq_walk([1, 2]::BIGINT[], [2, 3]::BIGINT[], [0, 0], [1]::BIGINT[], [], ['a'], '`a`*', "
        "'ANY_SHORTEST', 0, 'WALK')",
    ],
    "vesk_graph_algorithm": [
        "SELECT * FROM vesk_graph_algorithm('pagerank', " + GRAPH_OPTIONS.replace("]", ", 'param_max_iter', '-1']")
        + ", []::VARCHAR[][])",
        "SELECT * FROM vesk_graph_algorithm('pagerank', " + GRAPH_OPTIONS.replace("]", ", 'param_damping_factor', "
        "'nan']") + ", []::VARCHAR[][])",
        "SELECT * FROM vesk_graph_algorithm('louvain', " + GRAPH_OPTIONS.replace("]", ", 'param_max_levels', "
        "'99999999999999999999']") + ", []::VARCHAR[][])",
        "SELECT * FROM vesk_graph_algorithm('betweenness_centrality', " + GRAPH_OPTIONS.replace(
            "]", ", 'param_num_pivots', '0']") + ", []::VARCHAR[][])",
        "SELECT * FROM vesk_graph_algorithm('jaccard', " + GRAPH_OPTIONS + ", [['full']]::VARCHAR[][])",
        "SELECT * FROM vesk_graph_algorithm('reachable', ['node_concept'], [['from_', '1']]::VARCHAR[][])",
    ],
}


def call_sql(name, kind, positional, named):
    args = list(positional) + [f"{n} := {v}" for n, v in named]
    text = f"{name}({', '.join(args)})"
    return f"SELECT * FROM {text}" if kind == "table" else f"SELECT {text}"


def cases_of(name):
    """Every call of the function's table: the plausible call, then one argument at a time replaced."""
    kind, params, named = FUNCTIONS[name]
    plain = [v for _, v in params]
    plain_named = [(n, v) for n, _, v in named]
    calls = [call_sql(name, kind, plain, plain_named)]
    for i, (param_kind, _) in enumerate(params):
        for value in HOSTILE[param_kind]:
            calls.append(call_sql(name, kind, plain[:i] + [value] + plain[i + 1:], plain_named))
    for j, (_, param_kind, _) in enumerate(named):
        for value in HOSTILE[param_kind]:
            calls.append(call_sql(name, kind, plain, plain_named[:j] + [(named[j][0], value)] + plain_named[j + 1:]))
        calls.append(call_sql(name, kind, plain, plain_named[:j] + plain_named[j + 1:]))
    if params:
        # Too few arguments: the binder refuses the call.
        calls.append(call_sql(name, kind, plain[:-1], plain_named))
    calls.extend(EXTRA.get(name, []))
    return calls


# Marks the start of the outcomes on the runner's output.
OUTCOMES = "\nhostile call outcomes: "

# Runs in a fresh interpreter: every call, then the database must still answer, then (for vesk
# functions) the plausible call again after vesk_release().
RUNNER = textwrap.dedent(
    """
    import json, sys, tempfile, duckdb
    job = json.loads(sys.stdin.read())
    OUTCOMES = job["marker"]
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("SET enable_progress_bar = false")
    # What DuckDB spills under the memory limit goes to a scratch folder, not the working directory.
    con.execute("SET temp_directory = '" + tempfile.mkdtemp(prefix="vesk_hostile_") + "'")
    for path in job["load"]:
        con.execute("LOAD '" + path.replace("'", "''") + "'")
    for statement in job["setup"].split(";"):
        if statement.strip():
            con.execute(statement).fetchall()
    outcomes = []
    def run(sql):
        try:
            rows = con.execute(sql).fetchmany(5)
            outcomes.append({"sql": sql[:200], "ok": True, "message": ""})
        except duckdb.Error as exc:
            outcomes.append({"sql": sql[:200], "ok": False, "message": str(exc)[:100000],
                             "kind": type(exc).__name__})
        assert con.execute("SELECT 42").fetchone()[0] == 42, "the database stopped answering after " + sql[:200]
    for sql in job["calls"]:
        run(sql)
    # The plausible call again under a memory_limit far below what anything needs: a refusal
    # (the engine's own or DuckDB's), never a crash or a raw allocation failure.
    con.execute("SET memory_limit = '2MB'")
    run(job["calls"][0])
    con.execute("SET memory_limit = '2GB'")
    if job["after_release"]:
        con.execute("SELECT vesk_release()").fetchall()
        run(job["after_release"])
    con.close()
    print(OUTCOMES + json.dumps(outcomes))
    """
)


def _loads(name):
    if name.startswith("tabfm"):
        return [str(VESK_PATH), str(TABFM_PATH)]
    return [str(VESK_PATH)]


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_hostile_calls_neither_crash_nor_hang(name):
    for path in _loads(name):
        if not Path(path).is_file():
            pytest.fail(f"{path} is missing; build the engine first (make engine)")
    calls = cases_of(name)
    after_release = None
    if not name.startswith("tabfm") and name not in USABLE_AFTER_RELEASE:
        after_release = calls[0]
    job = {"load": _loads(name), "setup": SETUP, "calls": calls, "after_release": after_release, "marker": OUTCOMES}
    try:
        proc = subprocess.run([sys.executable, "-c", RUNNER], input=json.dumps(job), capture_output=True, text=True,
                              timeout=TIMEOUT, env=dict(os.environ))
    except subprocess.TimeoutExpired:
        pytest.fail(f"{name}: the hostile calls did not finish within {TIMEOUT} s (a hang or a slow refusal)")
    assert proc.returncode == 0, f"{name}: the process ended with {proc.returncode}:\n{proc.stderr[-4000:]}"
    outcomes = json.loads(proc.stdout.split(OUTCOMES, 1)[1])
    assert len(outcomes) == len(calls) + 1 + (1 if after_release else 0)
    problems = []
    for outcome in outcomes:
        message = outcome["message"]
        # DuckDB's own binder lists every overload of a function it could not match; that quotes no argument.
        if len(message) > MAX_MESSAGE and "No function matches" not in message:
            problems.append(f"a message of {len(message)} characters: {message[:200]}...")
        elif "INTERNAL" in message or "bad_alloc" in message:
            problems.append(message[:300])
        else:
            continue
        problems[-1] = f"{outcome['sql']!r}: " + problems[-1]
    if after_release:
        last = outcomes[-1]
        if last["ok"] or "released" not in last["message"]:
            problems.append(f"after vesk_release: {last}")
    assert not problems, f"{name}:\n" + "\n".join(problems)


# Runs in a fresh interpreter: every function's plausible call, and calls nested in another engine
# call's rows, from eight threads at once on cursors of one connection.
THREADED_RUNNER = textwrap.dedent(
    """
    import json, sys, threading, duckdb
    job = json.loads(sys.stdin.read())
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("SET enable_progress_bar = false")
    for path in job["load"]:
        con.execute("LOAD '" + path.replace("'", "''") + "'")
    for statement in job["setup"].split(";"):
        if statement.strip():
            con.execute(statement).fetchall()
    calls, problems = job["calls"], []
    def worker(k):
        cursor = con.cursor()
        for _ in range(4):
            for sql in calls[k % 3::3] if k < 6 else calls:
                try:
                    cursor.execute(sql).fetchmany(5)
                except duckdb.Error as exc:
                    if "INTERNAL" in str(exc) or "bad_alloc" in str(exc):
                        problems.append(sql[:200] + ": " + str(exc)[:300])
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert con.execute("SELECT 42").fetchone()[0] == 42
    print(job["marker"] + json.dumps(problems))
    """
)

# Engine calls in the rows or the FROM of another engine call.
NESTED = [
    "SELECT vesk_fivm_propagate('reach', 'edge', 1, [src::VARCHAR, dst::VARCHAR], 'true') FROM vesk_fivm_view('reach')",
    "SELECT count(*) FROM vesk_graph_algorithm('reachable', " + GRAPH_OPTIONS + ", [['from_', '1']]::VARCHAR[][]) g, "
    "vesk_fivm_view('reach') v",
    "SELECT vesk_evaluate_datalog_rules(100) FROM vesk_fivm_view('reach')",
    "SELECT vesk_compile_ast('[4,,,[8,,,[0,n,Node]][9,,,[1,id,n]]]') FROM range(50)",
    "SELECT count(vesk_fivm_propagate('reach', 'edge', -1, [src::VARCHAR, dst::VARCHAR], 'true')) "
    "FROM vesk_fivm_view('reach')",
]


def test_plausible_and_nested_calls_from_many_threads():
    """Writes and reads of the catalog, the views, the rules and the graph interleave on eight
    threads: each call answers or is refused, none crashes, hangs or runs out of memory raw."""
    if not Path(VESK_PATH).is_file():
        pytest.fail(f"{VESK_PATH} is missing; build the engine first (make engine)")
    # Calls that end or empty the engine for every thread are left out.
    left_out = {"vesk_release", "vesk_retain", "vesk_clear_catalog"}
    calls = [cases_of(name)[0] for name in sorted(FUNCTIONS) if not name.startswith("tabfm") and name not in left_out]
    job = {"load": [str(VESK_PATH)], "setup": SETUP, "calls": calls + NESTED, "marker": OUTCOMES}
    try:
        proc = subprocess.run([sys.executable, "-c", THREADED_RUNNER], input=json.dumps(job), capture_output=True,
                              text=True, timeout=TIMEOUT, env=dict(os.environ))
    except subprocess.TimeoutExpired:
        pytest.fail(f"the threaded calls did not finish within {TIMEOUT} s")
    assert proc.returncode == 0, f"the process ended with {proc.returncode}:\n{proc.stderr[-4000:]}"
    assert json.loads(proc.stdout.split(OUTCOMES, 1)[1]) == []
