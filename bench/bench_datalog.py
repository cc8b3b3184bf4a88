"""Recursive rules through the DSL (`where(...).define(...)`, then a query) against a hand-written recursive CTE.

Three programs:
- transitive closure: reach(a, b) from edge(a, b) and reach(a, b), edge(b, c);
- the same closure queried for one source only ("pinned": `a.id == s` in the query; the CTE starts
  from that source's edges), s the node with the most out-edges (node 0 on a chain);
- single-source shortest paths under the tropical semiring from a source node s:
  dist(s) = 0, dist(b) = min(dist(a) + w) over roads a -> b (weights in [1, 10)).
Two kinds of graph of m edges:
- "random": sparse, m edges between random nodes; n = 2m nodes for the closure (so that its size
  stays near linear), n = m / 2 for shortest paths (most nodes reached); the source is the node with
  the most out-edges;
- "chain": 0 -> 1 -> ... -> n-1 with a back edge i -> i - 50 every 100 nodes (cycles all along),
  source 0. It needs one round per link. Its closure has about n^2 / 2 rows, so the closure is only
  run on chains up to --max-chain-closure edges.
The DSL side times the first `to_df()` of a query over the derived relation after the rules are
defined (the settle registers and evaluates the rules, then the query runs); the SQL side times the
recursive CTE (closure with UNION; shortest paths with USING KEY, keeping improved distances) read
into a DataFrame with the same rows. Row counts must agree. The DSL side also reports the time
spent inside the engine's evaluation statements ("eval s", the rest being the library's own work:
registration, rule analysis, query compilation), and a pinned row its time against the unpinned
closure's on the same graph ("vs all"). Each measurement runs in a fresh process
whose library modules are imported first, by the same program on a ten-edge graph, so that the
time is the evaluation's and not the interpreter's first imports. Both sides run with DuckDB at 2 threads and under the same
DuckDB memory_limit, so a side that needs more fails instead of swapping ("out of memory"); a side
that takes longer than --timeout seconds is stopped. Peak memory is the child process's peak
resident set size, the library and DuckDB included.

With --repeat N each cell is measured N times, each in a fresh process, and the median is shown (on a
loaded machine single measurements of the small cells vary by 2x or more).

With --statements GRAPH PROGRAM EDGES, one define and first query prints every statement DuckDB ran
(the library's and the engine's), read from DuckDB's query log, each with the time until the next.

With --negation, the nodes without an outgoing edge, on a random graph of as many edges as nodes
(--sizes then counts nodes), in one process at 2 threads, interleaved medians of --repeat turns:
- the filter `where(n, not_exists(q).where(edge(n, q)))`: the library's statement (its `to_sql()`
  text run on the raw connection), its `to_df()` (warm: a plan-cache hit), the hand-written form
  with the bridge joined inside the negation, and (up to --max-nested nodes) the doubly correlated
  form `NOT EXISTS (... WHERE EXISTS (<bridge row>))` the compiler wrote before;
- the filter `where(n, exists(q).where(edge(n, q)))`: the library's statement against the
  hand-written EXISTS with the bridge joined inside;
- the rule `Sink(n) :- Node(n), not_exists(q).where(edge(n, q))`: define it on a fresh model and
  read the sinks (`to_df()`), against the hand-written form into a DataFrame; the fresh model and
  its rows are made outside the timed part.

Run: PYTHONPATH=src python bench/bench_datalog.py [--sizes 10000,100000,1000000] [--graphs random,chain] [--repeat 5]
"""

import argparse
import json
import resource
import statistics
import sys
import time

from timing_support import child_result

BUSIEST = "SELECT src_id FROM road GROUP BY src_id ORDER BY count(*) DESC, src_id LIMIT 1"
CLOSURE_CTE = (
    "WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t) SELECT s, t FROM c"
)
PINNED_CTE = (
    "WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node WHERE source_id = ? UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t) SELECT s, t FROM c"
)
BUSIEST_SOURCE = "SELECT source_id FROM rel_node_edge_node GROUP BY source_id ORDER BY count(*) DESC, source_id LIMIT 1"
SHORTEST_CTE = (
    "WITH RECURSIVE d(id, dist) USING KEY (id) AS (SELECT ?::BIGINT, 0.0::DOUBLE UNION "
    "SELECT r.dst_id, min(d.dist + r.w) FROM d JOIN road r ON r.src_id = d.id "
    "LEFT JOIN recurring.d AS best ON best.id = r.dst_id "
    "GROUP BY r.dst_id HAVING min(d.dist + r.w) < coalesce(min(best.dist), 'Infinity'::DOUBLE)) "
    "SELECT id, dist FROM d WHERE dist >= 0"
)


def build(graph, program, size, memory_limit):
    from morvik_duckdb import Float, Integer, Model

    model = Model("bench_datalog")
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property(f"{node} has {Float:dist}")
    model.Relationship(f"{node} links {node:edge}")
    model.Relationship(f"{node} reaches {node:reach}")
    road = model.Concept("Road", identify_by={"id": Integer})
    model.Property(f"{road} has {node:src}")
    model.Property(f"{road} has {node:dst}")
    model.Property(f"{road} has {Float:w}")
    con = model.con
    con.execute(f"SET memory_limit = '{memory_limit}'")
    con.execute("SET threads = 2")
    if graph == "random":
        nodes = size // 2 if program == "shortest" else 2 * size
        pairs = f"SELECT floor(random() * {nodes})::BIGINT AS a, floor(random() * {nodes})::BIGINT AS b FROM range({size})"
        con.execute("SELECT setseed(0.42)")
    else:
        nodes = size
        pairs = (f"SELECT i AS a, i + 1 AS b FROM range({nodes - 1}) t(i) "
                 f"UNION ALL SELECT i, i - 50 FROM range(100, {nodes}, 100) t(i)")
    con.execute(f"INSERT INTO node (id) SELECT i FROM range({nodes}) t(i)")
    con.execute(f"CREATE TEMP TABLE pairs AS {pairs}")
    if program != "shortest":
        con.execute("INSERT INTO rel_node_edge_node SELECT DISTINCT a, b FROM pairs")
    else:
        con.execute("INSERT INTO road (id, src_id, dst_id, w) "
                    "SELECT row_number() OVER (), a, b, 1 + floor(random() * 9) FROM pairs")
    con.execute("DROP TABLE pairs")
    return model, node, road


class _EvaluationTimer:
    """The raw connection, timing the engine's evaluation statements that pass through it."""

    def __init__(self, con):
        self._con = con
        self.seconds = 0.0

    def execute(self, sql, *args, **kwargs):
        if "vesk_evaluate_datalog_rules" not in str(sql):
            return self._con.execute(sql, *args, **kwargs)
        start = time.perf_counter()
        try:
            return self._con.execute(sql, *args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start

    def __getattr__(self, name):
        return getattr(self._con, name)


def print_statement_log(raw):
    """Every statement DuckDB logged since logging was switched on, with the time until the next one
    started (which includes the work in the process between them), and on which connection."""
    raw.execute("CALL disable_logging()")
    logged = raw.execute("SELECT timestamp, connection_id, message FROM duckdb_logs WHERE type = 'QueryLog' "
                         "ORDER BY timestamp").fetchall()
    print(f"{len(logged) - 1} statements")
    for (start, connection, text), (following, _, _) in zip(logged, logged[1:]):
        text = " ".join(text.split())
        print(f"{(following - start).total_seconds() * 1000:8.2f} ms  connection {connection}  {text[:140]}")


def run(graph, program, size, side, memory_limit, log=False):
    from morvik_duckdb.std import aggregates as agg

    model, node, road = build(graph, program, size, memory_limit)
    raw = model.con._con
    if graph == "chain":
        source = 0
    elif program == "shortest":
        source = int(raw.execute(BUSIEST).fetchone()[0])
    elif program == "pinned":
        source = int(raw.execute(BUSIEST_SOURCE).fetchone()[0])
    else:
        source = 0
    timer = _EvaluationTimer(raw)
    model.con._con = timer
    if log:
        raw.execute("CALL enable_logging('QueryLog')")
    start = time.perf_counter()
    if side == "sql":
        if program == "closure":
            frame = raw.execute(CLOSURE_CTE).df()
        elif program == "pinned":
            frame = raw.execute(PINNED_CTE, [source]).df()
        else:
            frame = raw.execute(SHORTEST_CTE, [source]).df()
    elif program in ("closure", "pinned"):
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(a.edge(b)).define(a.reach(b))
        model.where(a.reach(b), b.edge(c)).define(a.reach(c))
        a, b = node.ref(), node.ref()
        query = model.where(a.reach(b), a.id == source) if program == "pinned" else model.where(a.reach(b))
        frame = query.select(a.id, b.id).to_df()
    else:
        n, p, q, r = node.ref(), node.ref(), node.ref(), road.ref()
        model.where(n.id == source).define(n.dist(0.0))
        model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
        n = node.ref()
        frame = model.where(n.dist >= 0).select(n.id, n.dist).to_df()
    elapsed = time.perf_counter() - start
    model.con._con = raw
    if log:
        print_statement_log(raw)
    model.close()
    return elapsed, len(frame), timer.seconds


SINK_JOINED = ("SELECT n.id FROM node n WHERE NOT EXISTS (SELECT 1 FROM node q JOIN rel_node_edge_node b "
               "ON b.target_id = q.id WHERE b.source_id = n.id)")
HAS_EDGE_JOINED = ("SELECT n.id FROM node n WHERE EXISTS (SELECT 1 FROM node q JOIN rel_node_edge_node b "
                   "ON b.target_id = q.id WHERE b.source_id = n.id)")
SINK_NESTED = ("SELECT n.id FROM node n WHERE NOT EXISTS (SELECT 1 FROM node q WHERE EXISTS (SELECT 1 FROM "
               "rel_node_edge_node b WHERE b.source_id = n.id AND b.target_id = q.id))")


def negation_model(nodes):
    """Nodes 0..nodes-1 and as many edges between random nodes (a fixed draw)."""
    from morvik_duckdb import Integer, Model

    model = Model("bench_negation")
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Relationship(f"{node} links {node:edge}")
    con = model.con
    con.execute("SET threads = 2")
    con.execute(f"INSERT INTO node SELECT range FROM range({nodes})")
    con.execute(f"INSERT INTO rel_node_edge_node SELECT hash(range) % {nodes}, hash(range + {nodes}) % {nodes} "
                f"FROM range({nodes})")
    return model, node, edge


def negation_bench(args):
    from morvik_duckdb.std import aggregates as agg

    from timing_support import interleaved

    print(f"load {open('/proc/loadavg').read().split()[:3]}, 2 threads, medians of {args.repeat} interleaved turns (ms)")
    header = (f"{'nodes':>8} {'filter stmt':>11} {'to_df':>8} {'hand':>8} {'stmt/hand':>9} {'nested':>9} "
              f"{'rule':>9} {'hand':>8} {'rule/hand':>9} {'sinks':>8} {'exists stmt':>11} {'hand':>8} {'ratio':>7}")
    print(header)
    print("-" * len(header))
    for nodes in (int(s) for s in args.sizes.split(",")):
        model, node, edge = negation_model(nodes)
        raw = model.con._con
        n, q = node.ref(), node.ref()
        query = model.where(n, agg.not_exists(q).where(edge(n, q))).select(n.id)
        text = query.to_sql()
        runs = [lambda: len(raw.execute(text).df()), lambda: len(query.to_df()),
                lambda: len(raw.execute(SINK_JOINED).df())]
        if nodes <= args.max_nested:
            runs.append(lambda: len(raw.execute(SINK_NESTED).df()))
        wall, _, counts = interleaved(runs, args.repeat)
        if len(set(counts)) != 1:
            raise SystemExit(f"{nodes} nodes: the forms disagree: {counts}")
        n, q = node.ref(), node.ref()
        has_edge = model.where(n, agg.exists(q).where(edge(n, q))).select(n.id).to_sql()
        exists_wall, _, found = interleaved([lambda: len(raw.execute(has_edge).df()),
                                             lambda: len(raw.execute(HAS_EDGE_JOINED).df())], args.repeat)
        if found[0] != found[1] or found[0] + counts[0] != nodes:
            raise SystemExit(f"{nodes} nodes: the exists forms disagree: {found}, {counts[0]} sinks")
        model.close()
        rule, hand = [], []
        for turn in range(args.repeat):
            model, node, edge = negation_model(nodes)
            raw = model.con._con
            sink = model.Concept("Sink", extends=[node])

            def by_rule():
                p, q = node.ref(), node.ref()
                model.where(agg.not_exists(q).where(edge(p, q))).define(sink(p))
                return len(model.select(sink.ref().id).to_df())

            def by_hand():
                return len(raw.execute(SINK_JOINED).df())

            for fn, samples in ((by_rule, rule), (by_hand, hand)) if turn % 2 == 0 else ((by_hand, hand), (by_rule, rule)):
                start = time.perf_counter()
                found = fn()
                samples.append((time.perf_counter() - start) * 1000.0)
                if found != counts[0]:
                    raise SystemExit(f"{nodes} nodes: the rule found {found} sinks, the filter {counts[0]}")
            model.close()
        rule_ms, hand_ms = statistics.median(rule), statistics.median(hand)
        nested = f"{wall[3]:9.1f}" if len(wall) > 3 else f"{'-':>9}"
        print(f"{nodes:>8,} {wall[0]:11.1f} {wall[1]:8.1f} {wall[2]:8.1f} {wall[0] / wall[2]:8.2f}x {nested} "
              f"{rule_ms:9.1f} {hand_ms:8.1f} {rule_ms / hand_ms:8.2f}x {counts[0]:>8,} "
              f"{exists_wall[0]:11.1f} {exists_wall[1]:8.1f} {exists_wall[0] / exists_wall[1]:6.2f}x", flush=True)


def run_side(graph, program, size, side, memory_limit):
    run(graph, program, 10, side, memory_limit)  # imports and first-use set-up, not measured
    try:
        seconds, rows, evaluation = run(graph, program, size, side, memory_limit)
        out = {"seconds": seconds, "rows": rows, "evaluation": evaluation}
    except Exception as error:  # noqa: BLE001 - reported in the table
        text = str(error)
        out = {"error": "out of memory" if "Out of Memory" in text or "memory" in text.lower() else text[:60]}
    out["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return out


def measure_once(graph, program, size, side, args):
    command = [sys.executable, __file__, "--side", graph, program, str(size), side, "--memory-limit", args.memory_limit]
    return child_result(command, args.timeout)


def measure(graph, program, size, side, args):
    """The median of --repeat measurements (times and peak memory each the median of its own)."""
    results = [measure_once(graph, program, size, side, args) for _ in range(args.repeat)]
    timed = [r for r in results if "seconds" in r]
    if len(timed) < len(results):
        return next(r for r in results if "seconds" not in r)
    out = dict(timed[0])
    for key in ("seconds", "evaluation", "peak"):
        out[key] = statistics.median(r[key] for r in timed)
    return out


def cell(result):
    return f"{result['seconds']:.3f}" if "seconds" in result else result["error"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10000,100000,1000000", help="edge counts")
    parser.add_argument("--graphs", default="random,chain")
    parser.add_argument("--programs", default="closure,pinned,shortest")
    parser.add_argument("--max-chain-closure", type=int, default=10000, help="largest chain whose closure is run")
    parser.add_argument("--memory-limit", default="2GB", help="DuckDB memory_limit of both sides")
    parser.add_argument("--timeout", type=float, default=120, help="seconds per measurement")
    parser.add_argument("--repeat", type=int, default=1, help="measurements per cell, each in a fresh process (median)")
    parser.add_argument("--side", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--statements", nargs=3, metavar=("GRAPH", "PROGRAM", "EDGES"),
                        help="print every statement of one define and first query, with its time")
    parser.add_argument("--negation", action="store_true",
                        help="the nodes without an outgoing edge, as a filter and as a rule (sizes count nodes)")
    parser.add_argument("--max-nested", type=int, default=10000,
                        help="largest graph on which --negation also times the doubly correlated form")
    args = parser.parse_args()
    if args.negation:
        negation_bench(args)
        return
    if args.statements:
        graph, program, size = args.statements
        run(graph, program, 10, "dsl", args.memory_limit)
        seconds, rows, _ = run(graph, program, int(size), "dsl", args.memory_limit, log=True)
        print(f"{seconds * 1000:.1f} ms in all, {rows} rows")
        return
    if args.side:
        graph, program, size, side = args.side
        print(json.dumps(run_side(graph, program, int(size), side, args.memory_limit)))
        return
    header = (f"{'graph':<7} {'program':<9} {'edges':>9} {'DSL s':>9} {'eval s':>8} {'CTE s':>9} {'DSL/CTE':>8} "
              f"{'eval/CTE':>8} {'vs all':>7} {'DSL MiB':>8} {'CTE MiB':>8} {'rows':>11}")
    print(header)
    print("-" * len(header))
    for graph in args.graphs.split(","):
        for size in (int(s) for s in args.sizes.split(",")):
            unpinned = None
            for program in args.programs.split(","):
                if graph == "chain" and program == "closure" and size > args.max_chain_closure:
                    continue
                dsl = measure(graph, program, size, "dsl", args)
                sql = measure(graph, program, size, "sql", args)
                if "rows" in dsl and "rows" in sql and dsl["rows"] != sql["rows"]:
                    raise SystemExit(f"{graph} {program} {size}: rows differ: DSL {dsl['rows']}, CTE {sql['rows']}")
                both = "seconds" in dsl and "seconds" in sql
                ratio = f"{dsl['seconds'] / sql['seconds']:.2f}x" if both else "-"
                eval_ratio = f"{dsl['evaluation'] / sql['seconds']:.2f}x" if both else "-"
                evaluation = f"{dsl['evaluation']:.3f}" if "evaluation" in dsl else "-"
                if program == "closure":
                    unpinned = dsl
                versus = "-"
                if program == "pinned" and "seconds" in dsl and unpinned is not None:
                    versus = f"{dsl['seconds'] / unpinned['seconds']:.2f}x" if "seconds" in unpinned else "faster"
                peaks = [f"{r['peak'] / 2**20:.0f}" if "peak" in r else "-" for r in (dsl, sql)]
                rows = dsl.get("rows", sql.get("rows", "-"))
                print(f"{graph:<7} {program:<9} {size:>9,} {cell(dsl):>9} {evaluation:>8} {cell(sql):>9} {ratio:>8} "
                      f"{eval_ratio:>8} {versus:>7} {peaks[0]:>8} {peaks[1]:>8} {rows:>11}", flush=True)


if __name__ == "__main__":
    main()
