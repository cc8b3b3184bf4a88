"""A transitive closure kept as an incremental view through a model, against recomputing it with
DuckDB's own recursive CTE, side by side for each size in one run.

The graph has m edges in chains of 10 nodes, each chain closed into a cycle by its last edge, so the
closure holds 10 rows per node (10 * m rows) and a write touches one chain or two. Reachability is
defined by two rules on a Node concept (`--spelling member`: `p.reach(q)`, `relationship`:
`reach(p, q)`), which the model keeps as an incremental view (`--rule twice`: the recursive rule
`reach(p, q), reach(q, r), edge(r, s)` instead, reading the relation twice, which the view keeps in
the engine's own store rather than in the relation's table; the rows are then the pairs joined by a
walk of odd length, 5 per node). Per size, two fresh processes under
the same DuckDB settings (2 threads, memory_limit 2GB):

- cte: the closure counted by `WITH RECURSIVE ... UNION` over the edge table (the time of
  recomputing it), and that process's peak resident memory;
- view: creating and filling the view (the first query through the model after the rules were
  defined), then one-edge INSERTs and DELETEs each followed by the next query through the model
  (what a user waits for after a write), and that process's peak resident memory. After every
  write the relation's table must hold the rows the CTE gives.

Columns: `fill x` = fill / CTE, `insert x` and `delete x` = CTE / (write + next query), `fill mem x`
= the view process's peak once the view is filled / CTE peak, `mem x` = its peak at the end of the
run (which includes the recursive CTE the run itself computes after every write to check the
table); `... above start` the same over what each process held once set up, before any data (the
model's process starts with the library and its imports, a bare DuckDB without them). Inserts and deletes are medians of five (the first delete, which may build what later
ones reuse, is shown apart). A view the engine refuses for memory says so in the row.

`--engine` times the engine alone instead: one insert and one delete handed to
`vesk_fivm_propagate` on a raw connection, against the CTE. `--weighted` times the engine's weighted
views alone: a chain of the given number of roads fed one at a time, then one road deleted.

Run: PYTHONPATH=src python bench/bench_ivm.py [sizes, default 1000,10000,100000] [--spelling member|relationship]
     [--rule closure|twice]
     [--engine | --weighted | --orders [--runs N]]   (10^6 edges: add 1000000; it takes minutes and a few GB)
"""

import json
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

from timing_support import record_ratio

REPO = Path(__file__).resolve().parents[1]
CHAIN = 10
SAMPLES = 5

SETUP = textwrap.dedent(
    """
    import json, os, resource, statistics, sys, tempfile, time, warnings
    sys.path.insert(0, {src!r})
    edges, spelling, side, rule = {edges}, {spelling!r}, {side!r}, {rule!r}
    CHAIN, SAMPLES = {chain}, {samples}
    chains = edges // CHAIN
    EDGES = (f"SELECT c * {{CHAIN}} + i AS s, c * {{CHAIN}} + (i + 1) % {{CHAIN}} AS d "
             f"FROM range({{chains}}) AS a(c), range({{CHAIN}}) AS b(i)")
    if rule == "closure":
        CLOSURE = ("WITH RECURSIVE r(s, d) AS (SELECT source_id, target_id FROM rel_node_edge_node UNION "
                   "SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node AS e ON e.source_id = r.d) "
                   "SELECT count(*) FROM r")
    else:
        # reach(p, s) :- reach(p, q), reach(q, r), edge(r, s) from reach = edge: the pairs joined by
        # a walk of odd length.
        CLOSURE = ("WITH RECURSIVE r(s, d, odd) AS (SELECT source_id, target_id, true FROM rel_node_edge_node "
                   "UNION SELECT r.s, e.target_id, NOT r.odd FROM r JOIN rel_node_edge_node AS e "
                   "ON e.source_id = r.d) SELECT count(*) FROM r WHERE odd")
    SETTINGS = ("SET threads = 2", "SET memory_limit = '2GB'", "SET enable_progress_bar = false",
                "SET temp_directory = '" + tempfile.mkdtemp(prefix="vesk_ivm_bench_") + "'")

    def timed(fn):
        start = time.perf_counter()
        value = fn()
        return time.perf_counter() - start, value

    def peak_mib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

    def resident_mib():
        return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    """
)

CTE = SETUP + textwrap.dedent(
    """
    import duckdb
    con = duckdb.connect()
    for setting in SETTINGS:
        con.execute(setting)
    base = resident_mib()
    con.execute("CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT)")
    con.execute("INSERT INTO rel_node_edge_node " + EDGES)
    seconds, rows = timed(lambda: con.execute(CLOSURE).fetchone()[0])
    print(json.dumps({{"cte_s": seconds, "rows": rows, "cte_mib": peak_mib(), "base_mib": base}}))
    """
)

VIEW = SETUP + textwrap.dedent(
    """
    from morvik_duckdb import Integer, Model
    model = Model()
    model.enable_fivm_bridge = True
    for setting in SETTINGS:
        model.con.execute(setting)
    node = model.Concept("Node", identify_by={{"id": Integer}})
    edge = model.Relationship("{{Concept:Node}} links {{Concept:Node:edge}}")
    reach = model.Relationship("{{Concept:Node}} reaches {{Concept:Node:reach}}")
    con = model.con
    con.execute("SELECT 1").fetchall()
    base = resident_mib()
    con.execute(f"INSERT INTO node (id) SELECT range FROM range({{chains * CHAIN + CHAIN}})")
    con.execute("INSERT INTO rel_node_edge_node (source_id, target_id) " + EDGES)
    p, q, r, s = node.ref(), node.ref(), node.ref(), node.ref()
    if rule == "twice":
        model.where(p.edge(q)).define(p.reach(q))
        model.where(p.reach(q), q.reach(r), r.edge(s)).define(p.reach(s))
    elif spelling == "member":
        model.where(p.edge(q)).define(p.reach(q))
        model.where(p.reach(q), q.edge(r)).define(p.reach(r))
    else:
        model.where(edge(p, q)).define(reach(p, q))
        model.where(reach(p, q), edge(q, r)).define(reach(p, r))

    def query():
        n = node.ref()
        model.where(n.id == 0).select(n.id).to_df()

    # The rows are checked through the model's connection, as a user reads them: the library counts
    # those reads as its own, so they leave the next query's check standing (a read on the raw
    # connection under the model would make the next query check again, 2 to 3 ms).
    def held():
        return con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0]

    result = {{}}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fill, _ = timed(query)
    refused = [str(w.message) for w in caught if "was refused" in str(w.message)]
    result.update(fill_s=fill, fill_mib=peak_mib(), refused=refused[0] if refused else None)
    if not refused:
        insert = "INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)"
        delete = "DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?"
        # Each insert joins two chains nothing else joins; each delete opens one cycle.
        writes = [("insert", insert, (2 * CHAIN * k + CHAIN - 1, 2 * CHAIN * k + CHAIN)) for k in range(SAMPLES)]
        first = CHAIN * (2 * SAMPLES + 1)
        writes.append(("first_delete", delete, (first, first + 1)))
        writes += [("delete", delete, (CHAIN * (2 * SAMPLES + 2 + k), CHAIN * (2 * SAMPLES + 2 + k) + 1))
                   for k in range(SAMPLES)]
        samples = {{}}
        for label, sql, pair in writes:
            write, _ = timed(lambda: con.execute(sql, list(pair)))
            after, _ = timed(query)
            expected = con.execute(CLOSURE).fetchone()[0]
            assert held() == expected, (label, held(), expected)
            samples.setdefault(label, []).append((write, after))
        for label, values in samples.items():
            result[label + "_write_ms"] = statistics.median(w for w, _ in values) * 1000
            result[label + "_query_ms"] = statistics.median(a for _, a in values) * 1000
            result[label + "_ms"] = statistics.median(w + a for w, a in values) * 1000
    result["view_mib"] = peak_mib()
    result["base_mib"] = base
    print(json.dumps(result))
    model.close()
    """
)


# `--orders`: writes in every order, each followed by the next query: one-edge writes, batches of 100
# edges, and a one-edge insert after each kind (after anything but an insert the view's state may
# have had to be read again). Medians of SAMPLES turns; the closure is checked after each turn.
ORDERS = VIEW.split("\nresult = {{}}")[0] + textwrap.dedent(
    """
    result = {{}}
    fill, _ = timed(query)
    result["fill_s"] = fill
    insert = "INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)"
    delete = "DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?"
    update = "UPDATE rel_node_edge_node SET target_id = ? WHERE source_id = ? AND target_id = ?"
    # Chain k is the nodes 10k .. 10k + 9; an insert joins the last node of one chain to the first of
    # the next, a delete opens a cycle, an update moves an edge's target to the next node but one.
    free = iter(range(0, chains - 1, 2))
    opened = iter(range(chains - 1, 0, -1))

    def joined():
        k = next(free)
        return (CHAIN * k + CHAIN - 1, CHAIN * k + CHAIN)

    def one_insert():
        con.execute(insert, list(joined()))

    def one_delete():
        k = next(opened)
        con.execute(delete, [CHAIN * k, CHAIN * k + 1])

    def one_update():
        k = next(opened)
        con.execute(update, [CHAIN * k + 2, CHAIN * k, CHAIN * k + 1])

    # The batch joins the same 100 pairs of chains each turn, and its delete takes them apart again.
    batched = [joined() for _ in range(100)]

    def batch():
        con.execute(insert.split(" VALUES")[0] + " VALUES " + ", ".join("(%d, %d)" % p for p in batched))

    def batch_delete():
        sources = ", ".join(str(s) for s, _d in batched)
        con.execute("DELETE FROM rel_node_edge_node WHERE source_id IN (" + sources + ") AND target_id = source_id + 1")

    samples = {{}}

    def measure(label, write):
        seconds, _ = timed(lambda: (write(), query()))
        samples.setdefault(label, []).append(seconds)

    measure("insert after fill", one_insert)
    for turn in range(SAMPLES):
        measure("insert", one_insert)
        measure("delete", one_delete)
        measure("insert after delete", one_insert)
        measure("update", one_update)
        measure("insert after update", one_insert)
        measure("batch of 100", batch)
        measure("insert after batch of 100", one_insert)
        measure("batch delete of 100", batch_delete)
        measure("insert after batch delete", one_insert)
        expected = con.execute(CLOSURE).fetchone()[0]
        assert held() == expected, (turn, held(), expected)
    for label, values in samples.items():
        result[label] = statistics.median(values) * 1000
    print(json.dumps(result))
    model.close()
    """
)


VESK = REPO / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"
CLOSURE_CTE = (
    "WITH RECURSIVE r(src, dst) AS (SELECT src, dst FROM edge UNION "
    "SELECT r.src, e.dst FROM r JOIN edge AS e ON e.src = r.dst) SELECT count(*) FROM r"
)


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def engine(edges):
    """The engine alone: one insert and one delete propagated by hand, against the CTE."""
    import duckdb

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"LOAD '{VESK}'")
    con.execute("SET enable_progress_bar = false")
    chains = edges // CHAIN
    con.execute(
        f"CREATE TABLE edge AS SELECT c * {CHAIN} + i AS src, c * {CHAIN} + (i + 1) % {CHAIN} AS dst "
        f"FROM range({chains}) AS a(c), range({CHAIN}) AS b(i)"
    )
    con.execute(
        "SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, 'boolean')",
        ['SELECT p1."src", e."dst" FROM "reach" AS p1 JOIN "edge" AS e ON e."src" = p1."dst"'],
    ).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', 'SELECT e.\"src\", e.\"dst\" FROM \"edge\" AS e')")
    fill, _ = timed(lambda: con.execute(
        "SELECT count(vesk_fivm_propagate('reach', 'edge', 1, [src::VARCHAR, dst::VARCHAR], 'true')) FROM edge"
    ).fetchall())

    def view_count():
        return con.execute("SELECT count(*) FROM vesk_fivm_view('reach')").fetchone()[0]

    def recompute():
        return con.execute(CLOSURE_CTE).fetchone()[0]

    results = {"edges": edges, "fill_s": round(fill, 3)}
    # The first delete also builds the view's lookup index on its first column (once per view);
    # the second shows the steady cost.
    writes = (("insert", 1, (CHAIN - 1, CHAIN)), ("first_delete", -1, (0, 1)), ("delete", -1, (2 * CHAIN, 2 * CHAIN + 1)))
    for label, op, (src, dst) in writes:
        if op > 0:
            con.execute("INSERT INTO edge VALUES (?, ?)", [src, dst])
        else:
            con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", [src, dst])
        incremental, _ = timed(lambda: con.execute(
            "SELECT vesk_fivm_propagate('reach', 'edge', ?, ?, 'true')", [op, [str(src), str(dst)]]
        ).fetchall())
        full, expected = timed(recompute)
        assert view_count() == expected, (label, view_count(), expected)
        results[f"{label}_incremental_ms"] = round(incremental * 1000, 3)
        results[f"{label}_recompute_ms"] = round(full * 1000, 3)
        results[f"{label}_ratio"] = round(full / incremental, 1)
    # Steady writes: the same edge inserted and deleted again, medians of 21 each.
    src, dst = 3 * CHAIN, 3 * CHAIN + 1
    samples = {1: [], -1: []}
    for _ in range(21):
        for op in (-1, 1):
            seconds, _ = timed(lambda: con.execute(
                "SELECT vesk_fivm_propagate('reach', 'edge', ?, ?, 'true')", [op, [str(src), str(dst)]]
            ).fetchall())
            samples[op].append(seconds * 1000)
    assert view_count() == recompute()
    results["steady_insert_ms"] = round(statistics.median(samples[1]), 3)
    results["steady_delete_ms"] = round(statistics.median(samples[-1]), 3)
    results["peak_mib"] = [int(line.split()[1]) // 1024 for line in open("/proc/self/status")
                           if line.startswith("VmHWM:")][0]
    print(results)



def weighted_chain(links, semiring):
    """The engine alone: a weighted view of path sums (real) or shortest paths (tropical) seeded at node 0,
    fed a chain 0 -> 1 -> ... one road at a time, then a road in the middle deleted."""
    import duckdb

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"LOAD '{VESK}'")
    con.execute("CREATE TABLE road (src BIGINT, dst BIGINT, w DOUBLE)")
    con.execute(
        "SELECT vesk_create_incremental_view_recursive('dist', '\"id\" BIGINT', ?, ?)",
        ['SELECT e."dst" FROM "dist" AS p1 JOIN "road" AS e ON e."src" = p1."id"', semiring],
    ).fetchall()
    propagate = "SELECT vesk_fivm_propagate('dist', ?, ?, ?, ?, false)"
    con.execute(propagate, ["dist", 1, ["0"], "1.0"]).fetchall()
    inserts, _ = timed(lambda: [con.execute(propagate, ["road", 1, [str(i), str(i + 1), "1.0"], "1.0"]).fetchall()
                                for i in range(links)])
    middle = links // 2
    delete, _ = timed(lambda: con.execute(propagate, ["road", -1, [str(middle), str(middle + 1), "1.0"], "1.0"]).fetchall())
    rows = con.execute("SELECT count(*) FROM vesk_fivm_view('dist')").fetchone()[0]
    print({"semiring": semiring, "links": links, "inserts_s": round(inserts, 3), "delete_ms": round(delete * 1000, 2),
           "rows": rows})


def run(code, timeout=3600):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def cell(edges, spelling, side, rule="closure", src=REPO / "src"):
    code = {"cte": CTE, "view": VIEW, "orders": ORDERS}[side].format(
        src=str(src), edges=edges, spelling=spelling, side=side, rule=rule, chain=CHAIN, samples=SAMPLES)
    return run(code)


def orders(edges, spelling, runs):
    """`--orders` at one size: `runs` fresh processes of each side, interleaved; each cell the median
    of the view runs' medians over the median CTE. Hands each ratio to the guard."""
    ctes, views = [], []
    for _ in range(runs):
        ctes.append(cell(edges, spelling, "cte"))
        views.append(cell(edges, spelling, "orders"))
    failed = [side for side in ctes + views if "error" in side]
    if failed:
        print(edges, json.dumps(failed[0]))
        return
    cte_ms = statistics.median(c["cte_s"] for c in ctes) * 1000
    print(f"edges {edges:,}: CTE {cte_ms:.1f} ms, fill {statistics.median(v['fill_s'] for v in views):.3f} s")
    print("| write + next query | ms | x cheaper than the CTE |")
    print("|---|---:|---:|")
    for label in [k for k in views[0] if k != "fill_s"]:
        ms = statistics.median(v[label] for v in views)
        print(f"| {label} | {ms:.1f} | {cte_ms / ms:.1f} |")
        record_ratio(f"ivm {edges} {label} / recursive CTE", ms / cte_ms)
    sys.stdout.flush()


def above(side, peak):
    """The peak over the process's resident memory once it was set up, before any data (MiB, at least 1)."""
    return max(side[peak] - side["base_mib"], 1.0)


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    sizes = [int(s) for s in (arguments[0].split(",") if arguments else ["1000", "10000", "100000"])]
    spelling = sys.argv[sys.argv.index("--spelling") + 1] if "--spelling" in sys.argv else "member"
    rule = sys.argv[sys.argv.index("--rule") + 1] if "--rule" in sys.argv else "closure"
    if "--weighted" in sys.argv:
        for links in sizes:
            for semiring in ("real", "tropical"):
                weighted_chain(links, semiring)
        return
    if "--engine" in sys.argv:
        for edges in sizes:
            engine(edges)
        return
    if "--orders" in sys.argv:
        runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 2
        for edges in sizes:
            orders(edges, spelling, runs)
        return
    header = ("| edges | closure rows | CTE s | fill s | fill x | insert+query ms | insert x | first delete+query ms "
              "| delete+query ms | delete x | CTE MiB | fill MiB | fill mem x | fill mem x above start | view MiB "
              "| mem x | mem x above start |")
    print("spelling:", spelling, "rule:", rule)
    print(header)
    print("|" + "---:|" * (header.count("|") - 1))
    for edges in sizes:
        cte = cell(edges, spelling, "cte", rule)
        view = cell(edges, spelling, "view", rule)
        if "error" in cte or "error" in view:
            print("| " + str(edges) + " | " + json.dumps({"cte": cte, "view": view}) + " |")
            continue
        if view.get("refused"):
            # The fill stopped at the engine's share of memory_limit; the relation was then evaluated
            # in full by the rules (fill s covers both).
            print("| {:,} | {:,} | {:.3f} | {:.3f} | {:.2f} | refused: {} | | | | | {:.0f} | {:.0f} | {:.2f} |".format(
                edges, cte["rows"], cte["cte_s"], view["fill_s"], view["fill_s"] / cte["cte_s"], view["refused"],
                cte["cte_mib"], view["view_mib"], view["view_mib"] / cte["cte_mib"]) + " {:.2f} |".format(
                    above(view, "view_mib") / above(cte, "cte_mib")))
            continue
        cte_ms = cte["cte_s"] * 1000
        print("| {:,} | {:,} | {:.3f} | {:.3f} | {:.2f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.0f} | {:.0f} "
              "| {:.2f} | {:.2f} | {:.0f} | {:.2f} | {:.2f} |".format(
                  edges, cte["rows"], cte["cte_s"], view["fill_s"], view["fill_s"] / cte["cte_s"],
                  view["insert_ms"], cte_ms / view["insert_ms"], view["first_delete_ms"], view["delete_ms"],
                  cte_ms / view["delete_ms"], cte["cte_mib"], view["fill_mib"], view["fill_mib"] / cte["cte_mib"],
                  above(view, "fill_mib") / above(cte, "cte_mib"), view["view_mib"], view["view_mib"] / cte["cte_mib"],
                  above(view, "view_mib") / above(cte, "cte_mib")))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
