"""What a write costs once a recursive rule is declared, with integer and with text identities.

A logistics model: N depots linked by 2N random roads, a `reaches` closure over them, and sites
that no rule reads. Each cell runs in a fresh process (so no cell warms another) and reports the
median of --repeat turns of:
- "site define": a 400-row define of new sites from a frame, then one statement (which settles
  whatever the define left to settle);
- "site insert": a 400-row INSERT ... SELECT into the sites' table, then one statement;
- "road define": a define of one new road (an input of the rule), then a count of the closure
  (which evaluates the rule again).
beside the engine evaluations each ran ("evals"), for the model with the rule and without it. A
write no rule reads should cost the same with the rule as without it, and text ids what integer
ids cost.

Run: PYTHONPATH=src python bench/bench_writes_beside_rules.py [--depots 1000] [--repeat 3]
"""

import argparse
import json
import statistics
import subprocess
import sys
import time

CELLS = [(kind, rule) for kind in ("int", "text") for rule in (True, False)]


def _cell(depots, kind, rule, repeat):
    import numpy as np
    import pandas as pd

    from morvik_duckdb import Integer, Model, String
    from morvik_duckdb.reasoners.rules import datalog_compiler

    ident = (lambda i: f"D{i:05d}") if kind == "text" else int
    m = Model("logistics")
    m.con.execute("SET threads = 2")
    depot = m.Concept("Depot", identify_by={"id": String if kind == "text" else Integer})
    road = m.Relationship(f"{depot} road {depot:to}")
    reach = m.Relationship(f"{depot} reaches {depot:reached}")
    site = m.Concept("Site", identify_by={"sid": Integer})
    m.Property(f"{site} has {String:label}")
    rng = np.random.default_rng(7)
    m.define(depot.new(id=m.data(pd.DataFrame({"id": [ident(i) for i in range(depots)]})).id))
    ends = m.data(pd.DataFrame({"a": [ident(int(i)) for i in rng.integers(0, depots, 2 * depots)],
                                "b": [ident(int(i)) for i in rng.integers(0, depots, 2 * depots)]}))
    m.define(depot.lookup(id=ends.a).to(depot.lookup(id=ends.b)))
    a, b, c = depot.ref(), depot.ref(), depot.ref()
    if rule:
        m.where(road(a, b)).define(reach(a, b))
        m.where(reach(a, b), road(b, c)).define(reach(a, c))
    started = time.perf_counter()
    pairs = m.con.execute("SELECT count(*) FROM rel_depot_reached_depot").fetchone()[0] if rule else 0
    first = time.perf_counter() - started

    evaluations = [0]
    real = datalog_compiler._run_evaluation

    def counted(model):
        evaluations[0] += 1
        return real(model)

    datalog_compiler._run_evaluation = counted
    next_sid = [0]

    def site_define():
        sids = range(next_sid[0], next_sid[0] + 400)
        next_sid[0] += 400
        frame = m.data(pd.DataFrame({"sid": list(sids), "label": [f"s{i}" for i in sids]}))
        m.define(site.new(sid=frame.sid, label=frame.label))
        m.con.execute("SELECT count(*) FROM site").fetchall()

    def site_insert():
        start = next_sid[0]
        next_sid[0] += 400
        m.con.execute(f"INSERT INTO site (sid, label) SELECT i, 'x' FROM range({start}, {start + 400}) t(i)")
        m.con.execute("SELECT count(*) FROM site").fetchall()

    def road_define():
        i, j = (int(x) for x in rng.integers(0, depots, 2))
        frame = m.data(pd.DataFrame({"a": [ident(i)], "b": [ident(j)]}))
        m.define(depot.lookup(id=frame.a).to(depot.lookup(id=frame.b)))
        m.con.execute("SELECT count(*) FROM rel_depot_reached_depot").fetchall()

    out = {"first": first, "pairs": pairs}
    for name, run in (("site define", site_define), ("site insert", site_insert), ("road define", road_define)):
        times, evals = [], []
        for _ in range(repeat):
            before = evaluations[0]
            started = time.perf_counter()
            run()
            times.append(time.perf_counter() - started)
            evals.append(evaluations[0] - before)
        out[name] = (statistics.median(times), max(evals))
    m.close()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--depots", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cell", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cell:
        kind, rule = args.cell.split(",")
        print(json.dumps(_cell(args.depots, kind, rule == "rule", args.repeat)))
        return
    print(f"{args.depots} depots, {2 * args.depots} roads; median of {args.repeat}; seconds (engine evaluations)")
    print(f"{'ids':<5} {'rule':<8} {'closure':>9} {'first':>7} {'site define':>16} {'site insert':>16} {'road define':>16}")
    for kind, rule in CELLS:
        cell = kind + "," + ("rule" if rule else "none")
        done = subprocess.run([sys.executable, __file__, "--depots", str(args.depots), "--repeat", str(args.repeat),
                               "--cell", cell], capture_output=True, text=True, check=True)
        result = json.loads(done.stdout.strip().splitlines()[-1])
        cells = "".join(f"{result[n][0]:>11.3f} ({result[n][1]:>2})" for n in ("site define", "site insert", "road define"))
        print(f"{kind:<5} {'reaches' if rule else 'none':<8} {result['pairs']:>9} {result['first']:>7.2f} {cells}")


if __name__ == "__main__":
    main()
