"""The engine within DuckDB's memory_limit: workloads whose results or structures grow with the data
either complete within the limit plus a small margin, or stop with the clear "needs about N bytes,
memory_limit is M" error before they allocate.

Each workload runs in an interpreter of its own, whose peak resident memory is its whole footprint
(DuckDB, the engine, Python)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# What a fresh interpreter with DuckDB and the engine loaded holds besides the workload.
MARGIN_MIB = 300

PRELUDE = textwrap.dedent(
    """
    import json, resource, sys, tempfile, duckdb
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    # What DuckDB spills under the memory limit goes to a scratch folder, not the working directory.
    con.execute("SET temp_directory = '" + tempfile.mkdtemp(prefix="vesk_memory_") + "'")
    con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
    con.execute("SET enable_progress_bar = false")
    def peak_mib():
        # The high-water mark of this process's own memory (ru_maxrss would also count what the
        # parent held when it forked).
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    def finish(outcome):
        outcome["peak_mib"] = peak_mib()
        print(json.dumps(outcome))
    """
)

# A chain of {n} nodes as a graph of the engine, under memory_limit {limit}; `options` describes it.
GRAPH_SETUP = """
n = {n}
con.execute(f"CREATE TABLE node AS SELECT range AS id FROM range({{n}})")
con.execute(f"CREATE TABLE edge AS SELECT range AS id, range AS src, range + 1 AS dst FROM range({{n - 1}})")
con.execute("SELECT vesk_register_concept('Node', 'node', 'id', '')").fetchall()
con.execute("SELECT vesk_register_concept('Edge', 'edge', 'id', '')").fetchall()
con.execute("SELECT vesk_register_relationship('Edge', 'src', 'Node', 'FK:src')").fetchall()
con.execute("SELECT vesk_register_relationship('Edge', 'dst', 'Node', 'FK:dst')").fetchall()
con.execute("SET memory_limit = '{limit}'")
options = ['node_concept', 'Node', 'edge_concept', 'Edge', 'src_rel', 'src', 'dst_rel', 'dst', 'directed', '1',
           'weighted', '0', 'param_full', 'Node']
"""

GRAPH_CHAIN = GRAPH_SETUP + """
try:
    rows = con.execute("SELECT node_u, node_v FROM vesk_graph_algorithm('{algorithm}', ?, []::VARCHAR[][]) "
                       "LIMIT {rows}", [options]).fetchall()
    finish({{"rows": len(rows), "first": rows[:2]}})
except duckdb.Error as error:
    finish({{"error": str(error)}})
"""

# A chain of {n} links with the closure rules (the base rule keeps source 1 only when {pinned}),
# under memory_limit {limit}.
DATALOG_SETUP = """
sys.path.insert(0, sys.argv[2])
from test_datalog_engine_evaluation import CATALOG, SCHEMA, TC_BASE, TC_STEP, body, edge, evaluate, is_source
from test_datalog_engine_evaluation import link, register, rule, var
n = {n}
con.execute(SCHEMA)
con.execute(f"INSERT INTO node (id) SELECT range FROM range(1, {{n + 2}})")
con.execute(f"INSERT INTO edge SELECT range, range + 1, 1.0 FROM range(1, {{n + 1}})")
for fn, *args in CATALOG:
    con.execute(f"SELECT {{fn}}({{', '.join('?' * len(args))}})", args).fetchall()
pinned = {pinned}
base = rule("tc_base", link("reach", "a", "b"), body([var("a"), var("b")], edge("a", "b"), is_source("a")))
register(con, base if pinned else TC_BASE, TC_STEP)
con.execute("SET memory_limit = '{limit}'")
"""

DATALOG_CHAIN = DATALOG_SETUP + """
con.execute("SET vesk_datalog_graph_road = {graph_road}")
try:
    evaluate(con)
    finish({{"rows": con.execute("SELECT count(*) FROM reach").fetchone()[0]}})
except duckdb.Error as error:
    finish({{"error": str(error)}})
"""


def run_workload(extension_path, code, timeout=120):
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code), str(extension_path), os.path.dirname(__file__)],
        capture_output=True, text=True, timeout=timeout, env=dict(os.environ),
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def mib(limit):
    return int(limit.removesuffix("MB")) * 1000 * 1000 // (1024 * 1024)


@pytest.mark.parametrize("algorithm", ["reachable", "distance"])
def test_all_pairs_of_a_long_chain_stream_within_the_limit(extension_path, algorithm):
    """Every pair of a 30,000-node chain is 4.5 * 10^8 rows: read as a stream, a reader that stops
    early never holds them, so the call stays far inside memory_limit."""
    limit = "1000MB"
    outcome = run_workload(extension_path, GRAPH_CHAIN.format(n=30_000, limit=limit, algorithm=algorithm, rows=200_000))
    assert outcome.get("rows") == 200_000, outcome
    assert outcome["first"] == [["0", "0"], ["0", "1"]]
    assert outcome["peak_mib"] <= mib(limit) + MARGIN_MIB


def test_a_graph_larger_than_the_limit_allows_is_refused_with_its_size(extension_path):
    outcome = run_workload(extension_path, GRAPH_CHAIN.format(n=30_000, limit="8MB", algorithm="reachable", rows=10))
    assert "vesk_graph_algorithm: the graph of 30000 nodes and 29999 edges needs about" in outcome["error"]
    # The engine leaves half of the limit to DuckDB, and the message says so.
    assert "memory_limit is 7.6 MiB (the engine takes at most 3.8 MiB of it)" in outcome["error"]


@pytest.mark.parametrize("graph_road", ["true", "false"], ids=["graph road", "rounds"])
def test_datalog_closure_of_a_pinned_chain_within_the_limit(extension_path, graph_road):
    limit = "500MB"
    links = 10_000 if graph_road == "true" else 300  # the rounds take one statement set per link
    outcome = run_workload(extension_path, DATALOG_CHAIN.format(n=links, pinned=True, limit=limit, graph_road=graph_road))
    assert outcome.get("rows") == links, outcome
    assert outcome["peak_mib"] <= mib(limit) + MARGIN_MIB


def test_datalog_closure_of_an_unpinned_chain_within_the_limit(extension_path):
    """Every pair of a 2,000-link chain (2 * 10^6 rows) under a limit far below what DuckDB's own
    recursive CTE holds for the 10^4 chain."""
    limit = "500MB"
    outcome = run_workload(extension_path, DATALOG_CHAIN.format(n=2_000, pinned=False, limit=limit, graph_road="true"))
    if "error" in outcome:
        assert "memory_limit is" in outcome["error"] or "Out of Memory" in outcome["error"], outcome
    else:
        assert outcome["rows"] == 2_000 * 2_001 // 2
    assert outcome["peak_mib"] <= mib(limit) + MARGIN_MIB


# The engine's own Boolean view of the closure of a chain of {n} links (n^2 / 2 pairs), or with
# {cycle} > 0 of chains of {cycle} links closed into cycles ({cycle} pairs a link), fed by one
# statement under memory_limit {limit}; {table_rows} rows of a table that DuckDB holds beside it.
VIEW_SETUP = """
n, cycle = {n}, {cycle}
con.execute(f"CREATE TABLE edge AS SELECT range AS src, CASE WHEN {{cycle}} > 0 AND (range + 1) % {{cycle}} = 0 "
            f"THEN range + 1 - {{cycle}} ELSE range + 1 END AS dst FROM range({{n}})")
con.execute(f"CREATE TABLE held AS SELECT range AS v FROM range({table_rows})")
con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\\"src\\" BIGINT, \\"dst\\" BIGINT', "
            "'SELECT p.\\"src\\", e.\\"dst\\" FROM \\"reach\\" AS p JOIN \\"edge\\" AS e ON e.\\"src\\" = p.\\"dst\\"', "
            "'boolean')").fetchall()
con.execute("SELECT vesk_add_incremental_view_rule('reach', 'SELECT e.\\"src\\", e.\\"dst\\" FROM \\"edge\\" AS e')")
con.execute("SET memory_limit = '{limit}'")
"""

VIEW_CHAIN = VIEW_SETUP + """
stage = "fill"
try:
    con.execute("SELECT count(vesk_fivm_propagate('reach', 'edge', 1, [src::VARCHAR, dst::VARCHAR], 'true')) "
                "FROM edge").fetchall()
    stage = "read"
    finish({{"rows": con.execute("SELECT count(*) FROM vesk_fivm_view('reach')").fetchone()[0]}})
except duckdb.Error as error:
    finish({{"error": str(error), "stage": stage}})
"""

# What a refusal of the fill and of the read says.
VIEW_REFUSALS = {
    "fill": "incremental view 'reach' (with the other views) needs about",
    "read": "vesk_fivm_view of view 'reach' (2001000 rows, with the views) needs about",
}


@pytest.mark.parametrize("n, limit, table_rows, refused", [
    # 125,000 pairs, about 3 MiB held.
    (500, "60MB", 0, None),
    # 2 * 10^6 pairs, about 46 MiB held and half as much again while they are read out.
    (2_000, "128MB", 0, None),
    # The view fits beside DuckDB, but its rows read out beside it would pass the limit.
    (2_000, "64MB", 0, "read"),
    # The same beside a table DuckDB holds in memory (about 23 MiB of it).
    (2_000, "64MB", 3_000_000, "fill"),
    # 4.5 * 10^6 pairs, about 100 MiB.
    (3_000, "64MB", 0, "fill"),
    # 10^5 links in cycles of 10: 10^6 pairs, about 42 MiB with 10^5 distinct values, and 30 MiB more
    # while they are read out (10^6 links under 2GB: bench_engine_memory).
    (100_000, "128MB", 0, None),
], ids=["fits", "fits large", "read refused", "refused beside DuckDB's table", "refused", "cycles"])
def test_the_engine_view_of_a_chain_within_the_limit_or_refused(extension_path, n, limit, table_rows, refused):
    """The engine's view state, the copy of its rows a read hands out, and what DuckDB holds share
    memory_limit: what fits is done whole; what does not stops with its size before it allocates."""
    cycle = 10 if n == 100_000 else 0
    outcome = run_workload(extension_path, VIEW_CHAIN.format(n=n, cycle=cycle, limit=limit, table_rows=table_rows))
    if refused is None:
        assert outcome.get("rows") == (n * cycle if cycle else n * (n + 1) // 2), outcome
    else:
        assert outcome.get("stage") == refused and VIEW_REFUSALS[refused] in outcome["error"], outcome
        assert ", memory_limit is " in outcome["error"] and " MiB (DuckDB holds " in outcome["error"]
    assert outcome["peak_mib"] <= mib(limit) + MARGIN_MIB


# A linear problem of {n} bounded variables with one row each, grounded and solved by the engine
# through the library, under memory_limit {limit}; the optimum is the sum of the bounds.
SOLVE = """
from morvik_duckdb import Float, Integer, Model, sum
from morvik_duckdb.reasoners.prescriptive import Problem
m = Model()
Item = m.Concept("Item", identify_by={{"id": Integer}})
Item.cap = m.Property(f"{{Item}} has {{Float:cap}}")
Item.x = m.Property(f"{{Item}} has {{Float:x}}")
m.con.execute("INSERT INTO item (id, cap) SELECT range, 1 + range % 7 FROM range({n})")
m.con.execute("SET memory_limit = '{limit}'")
problem = Problem(m)
problem.solve_for(Item.x, lower=0)
problem.satisfy(Item.x <= Item.cap, name="cap")
problem.maximize(sum(Item.x))
try:
    problem.solve()
    info = problem.solve_info()
    finish({{"status": info.termination_status, "objective": info.objective_value,
             "expected": m.con.execute("SELECT sum(cap) FROM item").fetchone()[0]}})
except Exception as error:
    finish({{"error": str(error)}})
"""


@pytest.mark.parametrize("n, limit, fits", [(300_000, "1000MB", True), (300_000, "40MB", False)],
                         ids=["within", "refused"])
def test_solver_grounding_and_solve_within_the_limit_or_refused(extension_path, n, limit, fits):
    """The grounded rows and the solve are sized against memory_limit as they grow: a problem that
    fits is solved to the oracle's optimum within the limit; one that does not stops with its size."""
    outcome = run_workload(extension_path, SOLVE.format(n=n, limit=limit), timeout=300)
    if fits:
        assert outcome.get("status") == "OPTIMAL", outcome
        assert outcome["objective"] == pytest.approx(outcome["expected"])
    else:
        assert "vesk_solve_prescriptive: the grounded problem" in outcome["error"], outcome
        assert "needs about" in outcome["error"] and "memory_limit is 38.1 MiB" in outcome["error"]
    assert outcome["peak_mib"] <= mib(limit) + MARGIN_MIB
