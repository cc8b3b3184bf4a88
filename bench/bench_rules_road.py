"""The rules road against DuckDB's recursive CTE: `define` of the rules and the first `to_df()` of
what they derive, each side in a fresh process, the two sides interleaved.

Three programs, each over a graph of m edges:
- closure: reach(a, b) from edge(a, b) and reach(a, b), edge(b, c), on a random graph (m edges
  between 2m nodes, so that the closure stays near linear in size);
- same generation: sg(x, y) from parent(x, p), parent(y, p) and parent(x, a), sg(a, b), parent(y, b),
  on a forest of complete binary trees of height 5 (31 nodes and 30 links each, 340 pairs per
  tree);
- shortest paths from one source: dist(s) = 0, dist(b) = min(dist(a) + w) over roads a -> b
  (weights in [1, 10)), on a random graph of m roads between m / 2 nodes, s the busiest source.
The model of each program declares only what it uses. The DSL side times the rules' `define`
calls and the first `to_df()` of a query over the derived relation (the settle registers and
evaluates the rules, then the query runs); the SQL side times the same program as one recursive
CTE read into a DataFrame (closure and same generation with UNION; shortest paths with USING KEY,
keeping improved distances). Row counts must agree.

Each measurement runs in a fresh process whose modules are imported, and the same program run on
a ten-edge graph, before the timed part, so the time is the road's and not the interpreter's first
imports. Both sides run with DuckDB at 2 threads under the same memory_limit. The cells of one
size are interleaved: turn by turn, DSL then CTE, then CTE then DSL. Each cell is the median of
--repeat turns; peak memory is the child process's peak resident set size (library and DuckDB
included), its median. "stmts" is the number of statements DuckDB ran for the DSL side's define
and first query (all connections, read from its query log in a run of its own). "gc ms" is the
median time Python's garbage collector ran inside the DSL side's timed part: in a fresh process the
young objects of the imports and of the model's start are still uncollected when the road begins,
and the road's allocations set off a collection of them (one of generation 1, 1.5-3 ms, in every
road measured at 10^3 and 10^4 edges), a cost of the process's start that lands on whichever
statement follows. With --collect-first a full collection runs before each timed part, both sides,
and the cells show the road without it.

With --before CHECKOUT, the DSL side of another checkout (its src/ and its engine build, e.g. the
tree before a change) is measured too, interleaved with the other two in the same turns.

With --statements PROGRAM EDGES, every statement of one road is printed with the time to the next;
with --phases PROGRAM EDGES, the library's phases of the road (settle, registration and rule texts,
the evaluation's call, the query's check, plan key, compile, run and fetch) among those statements,
each line with the time since the one before.

Run: PYTHONPATH=src python bench/bench_rules_road.py [--sizes 1000,10000,100000] [--programs closure,samegen,shortest] [--repeat 7]
"""

import argparse
import gc
import importlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time

from bench_datalog import BUSIEST, CLOSURE_CTE, SHORTEST_CTE
from timing_support import child_result

TREE_HEIGHT = 5
TREE_NODES = 2 ** TREE_HEIGHT - 1

SAMEGEN_CTE = (
    "WITH RECURSIVE sg(x, y) AS (SELECT p.source_id, q.source_id FROM rel_node_parent_node p "
    "JOIN rel_node_parent_node q ON p.target_id = q.target_id UNION "
    "SELECT p.source_id, q.source_id FROM sg JOIN rel_node_parent_node p ON p.target_id = sg.x "
    "JOIN rel_node_parent_node q ON q.target_id = sg.y) SELECT x, y FROM sg"
)


def build(program, size, memory_limit, keys="integer"):
    """The model of `program` over a graph of `size` edges, loaded; (model, node, the source). With
    `keys` "text" the nodes are identified by text ('n' and the number) instead of the number."""
    from morvik_duckdb import Float, Integer, Model, String

    model = Model("bench_rules_road")
    node = model.Concept("Node", identify_by={"id": String if keys == "text" else Integer})
    con = model.con
    con.execute(f"SET memory_limit = '{memory_limit}'")
    con.execute("SET threads = 2")
    con.execute("SELECT setseed(0.42)")

    def key(number):
        return f"('n' || ({number}))" if keys == "text" else f"({number})::BIGINT"

    source = None
    if program == "closure":
        model.Relationship(f"{node} links {node:edge}")
        model.Relationship(f"{node} reaches {node:reach}")
        nodes = 2 * size
        con.execute(f"INSERT INTO node (id) SELECT {key('i')} FROM range({nodes}) t(i)")
        con.execute(f"INSERT INTO rel_node_edge_node SELECT DISTINCT {key(f'floor(random() * {nodes})::BIGINT')}, "
                    f"{key(f'floor(random() * {nodes})::BIGINT')} FROM range({size})")
    elif program == "samegen":
        model.Relationship(f"{node} has parent {node:parent}")
        model.Relationship(f"{node} same generation {node:samegen}")
        trees = max(1, size // (TREE_NODES - 1))
        con.execute(f"INSERT INTO node (id) SELECT {key('i')} FROM range({trees * TREE_NODES}) t(i)")
        # Tree t holds the nodes t * 31 + k for k in 0..30, node k's parent being (k - 1) // 2.
        con.execute(f"INSERT INTO rel_node_parent_node SELECT {key(f't * {TREE_NODES} + k')}, "
                    f"{key(f't * {TREE_NODES} + (k - 1) // 2')} FROM range({trees}) a(t), range(1, {TREE_NODES}) b(k)")
    else:
        model.Property(f"{node} has {Float:dist}")
        road = model.Concept("Road", identify_by={"id": Integer})
        model.Property(f"{road} has {node:src}")
        model.Property(f"{road} has {node:dst}")
        model.Property(f"{road} has {Float:w}")
        nodes = max(2, size // 2)
        con.execute(f"INSERT INTO node (id) SELECT {key('i')} FROM range({nodes}) t(i)")
        con.execute(f"INSERT INTO road (id, src_id, dst_id, w) SELECT i, {key(f'floor(random() * {nodes})::BIGINT')}, "
                    f"{key(f'floor(random() * {nodes})::BIGINT')}, 1 + floor(random() * 9) FROM range({size}) t(i)")
        source = con._con.execute(BUSIEST).fetchone()[0]
        model.road = road
    return model, node, source


def dsl_road(model, node, program, source):
    """The rules' define and the first read of what they derive, as a user writes them."""
    if program == "closure":
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(a.edge(b)).define(a.reach(b))
        model.where(a.reach(b), b.edge(c)).define(a.reach(c))
        a, b = node.ref(), node.ref()
        return model.where(a.reach(b)).select(a.id, b.id).to_df()
    if program == "samegen":
        x, y, p, a, b = (node.ref() for _ in range(5))
        model.where(x.parent(p), y.parent(p)).define(x.samegen(y))
        model.where(x.parent(a), a.samegen(b), y.parent(b)).define(x.samegen(y))
        x, y = node.ref(), node.ref()
        return model.where(x.samegen(y)).select(x.id, y.id).to_df()
    from morvik_duckdb.std import aggregates as agg

    n, p, q, r = node.ref(), node.ref(), node.ref(), model.road.ref()
    model.where(n.id == source).define(n.dist(0.0))
    model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
    n = node.ref()
    return model.where(n.dist >= 0).select(n.id, n.dist).to_df()


def cte_road(model, program, source):
    raw = model.con._con
    if program == "closure":
        return raw.execute(CLOSURE_CTE).df()
    if program == "samegen":
        return raw.execute(SAMEGEN_CTE).df()
    return raw.execute(SHORTEST_CTE.replace("?::BIGINT", "?::VARCHAR" if isinstance(source, str) else "?::BIGINT"),
                       [source]).df()


class Collections:
    """The garbage collections of Python that run while the block runs: (generation, wall seconds)
    each, in `taken`; with `events`, each start and stop also noted there as (wall time, text)."""

    def __init__(self, events=None):
        self.taken, self.events, self._start = [], events, None

    def _note(self, phase, info):
        now = time.time()
        if phase == "start":
            self._start = now
        elif self._start is not None:
            self.taken.append((info["generation"], now - self._start))
            self._start = None
        if self.events is not None:
            self.events.append((now, f"{'>' if phase == 'start' else '<'} garbage collection, generation "
                                     f"{info['generation']}"))

    def __enter__(self):
        gc.callbacks.append(self._note)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self._note)

    def seconds(self):
        return sum(seconds for _, seconds in self.taken)


def run(program, size, side, memory_limit, log=False, keys="integer", collect_first=False, collections=None):
    """One road in this process: (seconds, rows, the statements logged or None). `collect_first`:
    a full garbage collection before the timed part; `collections`, a Collections, takes those of
    the timed part."""
    model, node, source = build(program, size, memory_limit, keys)
    raw = model.con._con
    if log:
        raw.execute("CALL enable_logging('QueryLog')")
    if collect_first:
        gc.collect()
    with collections if collections is not None else Collections():
        start = time.perf_counter()
        frame = dsl_road(model, node, program, source) if side == "dsl" else cte_road(model, program, source)
        elapsed = time.perf_counter() - start
    statements = None
    if log:
        raw.execute("CALL disable_logging()")
        logged = raw.execute("SELECT timestamp, connection_id, message FROM duckdb_logs "
                             "WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()
        statements = [(start, connection, " ".join(text.split())) for start, connection, text in logged
                       if "enable_logging" not in text and "disable_logging" not in text]
    model.close()
    return elapsed, len(frame), statements


def run_side(program, size, side, memory_limit, keys, collect_first=False):
    run(program, 10, side, memory_limit, keys=keys)  # imports and first-use set-up, not measured
    collections = Collections()
    try:
        seconds, rows, _ = run(program, size, side, memory_limit, keys=keys, collect_first=collect_first,
                               collections=collections)
        out = {"seconds": seconds, "rows": rows, "gc": collections.seconds()}
    except Exception as error:  # noqa: BLE001 - reported in the table
        text = str(error)
        out = {"error": "out of memory" if "Out of Memory" in text else text[:60]}
    out["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return out


def measure_once(program, size, side, keys, args, library=None):
    """One measurement in a fresh process; `library` a checkout whose library (and engine) the DSL
    side runs instead of this one's."""
    command = [sys.executable, __file__, "--side", program, str(size), side, "--memory-limit", args.memory_limit,
               "--keys", keys] + (["--collect-first"] if args.collect_first else [])
    return child_result(command, args.timeout, library_env(library))


def library_env(library):
    """The environment of a child that imports the library of checkout `library` (None: as this process)."""
    if library is None:
        return None
    return dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(library), "src"))


def statement_count(program, size, keys, args, library=None):
    command = [sys.executable, __file__, "--count", program, str(size), "--memory-limit", args.memory_limit,
               "--keys", keys]
    done = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout, env=library_env(library))
    if done.returncode != 0:
        return None
    return int(done.stdout.strip().splitlines()[-1])


def median_of(results):
    timed = [r for r in results if "seconds" in r]
    if len(timed) < len(results):
        return next(r for r in results if "seconds" not in r)
    out = dict(timed[0])
    for key in ("seconds", "peak", "gc"):
        if all(key in r for r in timed):
            out[key] = statistics.median(r[key] for r in timed)
    return out


def print_statements(program, size, memory_limit, keys):
    run(program, 10, "dsl", memory_limit, keys=keys)
    seconds, rows, logged = run(program, size, "dsl", memory_limit, log=True, keys=keys)
    print(f"{len(logged)} statements, {seconds * 1000:.1f} ms in all, {rows} rows")
    for (start, connection, text), following in zip(logged, logged[1:] + [None]):
        gap = "" if following is None else f"{(following[0] - start).total_seconds() * 1000:8.2f} ms"
        print(f"{gap:>11}  connection {connection}  {text[:150]}")


# The library's phases of the road that --phases times: (module, attribute, name in the timeline).
# Each is wrapped where the road looks it up; one not found is reported and left out.
PHASES = (
    ("morvik_duckdb.reasoners.rules.model_rules", "evaluate_datalog_rules", "settle"),
    ("morvik_duckdb.reasoners.rules.datalog_compiler", "sync_rules_to_cpp", "registration and rule texts"),
    ("morvik_duckdb.reasoners.rules.datalog_compiler", "_run_evaluation", "evaluation call"),
    ("morvik_duckdb.query.query", "Query._check_requirements", "query check"),
    ("morvik_duckdb.query.query", "open_plan_bracket", "plan key"),
    ("morvik_duckdb.query.query", "Query._compile_table_name_statement", "query compile"),
    ("morvik_duckdb.query.query", "Query._frame_of", "query run and fetch"),
)


def wrap_phases(events):
    """Wraps the PHASES so that each entry and exit is noted in `events` as (wall time, text)."""
    for module_name, attribute, name in PHASES:
        owner = importlib.import_module(module_name)
        *path, function_name = attribute.split(".")
        for part in path:
            owner = getattr(owner, part, None)
        function = getattr(owner, function_name, None) if owner is not None else None
        if function is None:
            print(f"(no {module_name}.{attribute}: left out)")
            continue

        def wrapped(*args, _function=function, _name=name, **kwargs):
            events.append((time.time(), f"> {_name}"))
            try:
                return _function(*args, **kwargs)
            finally:
                events.append((time.time(), f"< {_name}"))

        setattr(owner, function_name, wrapped)


def print_phases(program, size, memory_limit, keys):
    """The road's timeline: the library's phases (PHASES), Python's garbage collections and every
    statement DuckDB ran (its query log's start times), in one list, each line with the time since
    the line before."""
    events = []
    run(program, 10, "dsl", memory_limit, keys=keys)
    wrap_phases(events)
    model, node, source = build(program, size, memory_limit, keys)
    raw = model.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    events.clear()
    with Collections(events):
        events.append((time.time(), "road begins"))
        frame = dsl_road(model, node, program, source)
        events.append((time.time(), "road ends"))
    raw.execute("CALL disable_logging()")
    logged = raw.execute("SELECT epoch_us(timestamp), connection_id, message FROM duckdb_logs "
                         "WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()
    model.close()
    events += [(start / 1e6, f"  connection {connection}  {' '.join(text.split())[:110]}")
               for start, connection, text in logged if "logging" not in text]
    events.sort(key=lambda event: event[0])
    first = previous = events[0][0]
    print(f"{len(frame)} rows; ms since the road began, then since the line before")
    for moment, text in events:
        print(f"{(moment - first) * 1000:8.2f} {(moment - previous) * 1000:7.2f}  {text}")
        previous = moment


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1000,10000,100000", help="edge counts")
    parser.add_argument("--programs", default="closure,samegen,shortest")
    parser.add_argument("--memory-limit", default="2GB", help="DuckDB memory_limit of both sides")
    parser.add_argument("--keys", default="integer",
                        help="the nodes' identity: integer (a number), text ('n' and the number), or both "
                             "(integer,text: measured in the same turns, with text's time over integer's)")
    parser.add_argument("--timeout", type=float, default=300, help="seconds per measurement")
    parser.add_argument("--repeat", type=int, default=7, help="interleaved turns per cell, each side a fresh process")
    parser.add_argument("--before", metavar="CHECKOUT",
                        help="a checkout (its src/ and build/) whose library is measured beside this one, interleaved")
    parser.add_argument("--collect-first", action="store_true",
                        help="a full garbage collection of Python before each timed road, both sides")
    parser.add_argument("--side", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--count", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--statements", nargs=2, metavar=("PROGRAM", "EDGES"),
                        help="print every statement of one define and first query, with the time to the next")
    parser.add_argument("--phases", nargs=2, metavar=("PROGRAM", "EDGES"),
                        help="print the library's phases of one define and first query among its statements")
    args = parser.parse_args()
    if args.side:
        program, size, side = args.side
        print(json.dumps(run_side(program, int(size), side, args.memory_limit, args.keys, args.collect_first)))
        return
    if args.count:
        program, size = args.count
        run(program, 10, "dsl", args.memory_limit, keys=args.keys)
        print(len(run(program, int(size), "dsl", args.memory_limit, log=True, keys=args.keys)[2]))
        return
    if args.statements:
        print_statements(args.statements[0], int(args.statements[1]), args.memory_limit, args.keys)
        return
    if args.phases:
        print_phases(args.phases[0], int(args.phases[1]), args.memory_limit, args.keys)
        return
    with open("/proc/loadavg") as load:
        print(f"load {' '.join(load.read().split()[:3])}, DuckDB at 2 threads on both sides, "
              f"medians of {args.repeat} interleaved turns"
              + (", a full garbage collection before each timed road" if args.collect_first else ""))
    kinds = args.keys.split(",")
    sides = ["dsl", "sql"] + (["before"] if args.before else [])
    header = (f"{'program':<9} {'keys':<8} {'edges':>9} {'DSL ms':>9} {'CTE ms':>9} {'DSL/CTE':>8} {'DSL MiB':>8} "
              f"{'CTE MiB':>8} {'mem':>6} {'stmts':>6} {'rows':>11}")
    if len(kinds) > 1:
        header += f" {'DSL/' + kinds[0]:>12}"
    if args.before:
        header += f" {'before ms':>10} {'before/CTE':>10} {'MiB':>6} {'stmts':>6}"
    header += f" {'gc ms':>6}" + (f" {'before':>6}" if args.before else "")
    print(header)
    print("-" * len(header))
    for size in (int(s) for s in args.sizes.split(",")):
        for program in args.programs.split(","):
            runs = [(side, keys) for keys in kinds for side in sides]
            samples = {run: [] for run in runs}
            for turn in range(args.repeat):
                for side, keys in runs if turn % 2 == 0 else reversed(runs):
                    library = args.before if side == "before" else None
                    samples[(side, keys)].append(
                        measure_once(program, size, "sql" if side == "sql" else "dsl", keys, args, library))
            for keys in kinds:
                print_cells(program, size, keys, {side: median_of(samples[(side, keys)]) for side in sides},
                            median_of(samples[("dsl", kinds[0])]) if len(kinds) > 1 else None, args)


def print_cells(program, size, keys, cells, first_keys, args):
    """The table's line of one program, size and kind of keys; `first_keys` the DSL cell of the
    first kind of keys, whose time the line's DSL time is given over (None: one kind only)."""
    dsl, sql = cells["dsl"], cells["sql"]
    for side, cell in cells.items():
        if "rows" in cell and "rows" in sql and cell["rows"] != sql["rows"]:
            raise SystemExit(f"{program} {size}: rows differ: {side} {cell['rows']}, CTE {sql['rows']}")

    def ms(r):
        return f"{r['seconds'] * 1000:.1f}" if "seconds" in r else r["error"]

    def ratio(r, of, key):
        return f"{r[key] / of[key]:.2f}x" if key in r and key in of else "-"

    def mib(r):
        return f"{r['peak'] / 2 ** 20:.0f}" if "peak" in r else "-"

    def collected(r):
        return f"{r['gc'] * 1000:.1f}" if "gc" in r else "-"

    line = (f"{program:<9} {keys:<8} {size:>9,} {ms(dsl):>9} {ms(sql):>9} {ratio(dsl, sql, 'seconds'):>8} "
            f"{mib(dsl):>8} {mib(sql):>8} {ratio(dsl, sql, 'peak'):>6} "
            f"{statement_count(program, size, keys, args) or '-':>6} "
            f"{dsl.get('rows', sql.get('rows', '-')):>11}")
    if first_keys is not None:
        line += f" {ratio(dsl, first_keys, 'seconds'):>12}"
    if args.before:
        before = cells["before"]
        line += (f" {ms(before):>10} {ratio(before, sql, 'seconds'):>10} {mib(before):>6} "
                 f"{statement_count(program, size, keys, args, args.before) or '-':>6}")
    line += f" {collected(dsl):>6}" + (f" {collected(cells['before']):>6}" if args.before else "")
    print(line, flush=True)


if __name__ == "__main__":
    main()
