"""Wire-AST compile time of the engine, beside the time DuckDB takes to bind the SQL it gives.

Run from the checkout root after building the engine:

    PYTHONPATH=src python bench/bench_compile.py [--repeat N]

The wire texts are those of the compiler's oracle fixture (tests/engine/test_compile_oracle.py)
plus one synthetic query of about 200 nodes. Per AST it prints the node count, the median time of
`SELECT vesk_compile_ast(?)` minus the median of a trivial scalar call (`SELECT length(?)`) on the
same connection, the batch time per compile (one column of N copies compiled in one statement on
one thread, minus the same statement with `length`), the median time of `PREPARE` of the
resulting SQL, and the ratio compile / PREPARE. Goal: under 100 microseconds for a typical
query of about 20 nodes.
"""

import argparse
import statistics
import sys
from pathlib import Path

from timing_support import median_time

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests" / "engine"))


def wire_of(query):
    """The wire text the library hands to the engine for `query` (its `vesk_query_` table name)."""
    statement = query._compile_table_name_statement()
    prefix = 'SELECT * FROM "vesk_query_'
    assert statement.startswith(prefix) and statement.endswith('"')
    return statement[len(prefix):-1].replace('""', '"')


def node_count(wire):
    return wire.count("[")


def big_query(world):
    """A query of about 200 wire nodes: many filters and projections over navigated variables."""
    from morvik_duckdb.std import aggregates as agg

    p = world.person.ref()
    c = world.company.ref()
    filters = [p.employer == c]
    for i in range(16):
        filters.append((p.age + i > i) | (p.salary * 2 < 1000 + i))
    projections = [p.name, c.cname, agg.count(p).alias("n"), agg.sum(p.salary).alias("s")]
    return world.model.where(*filters).select(*projections)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=300)
    parser.add_argument("--batch", type=int, default=2000)
    args = parser.parse_args()

    from morvik_duckdb.model.model import Model
    from test_compile_oracle import CASES, World

    model = Model("bench_compile")
    world = World(model)
    con = model.con
    con.execute("SET threads = 1")

    wires = []
    for name, builder, _oracle, _options in CASES:
        query, _ = builder(world)
        try:
            wire = query if isinstance(query, str) else wire_of(query)
            con.execute("SELECT vesk_compile_ast(?)", [wire]).fetchone()
        except Exception as error:  # a shape the library rewrites before compiling (splits)
            print(f"skip {name}: {type(error).__name__}")
            continue
        wires.append((name, wire))
    wires.append(("synthetic_200", wire_of(big_query(world))))

    trivial = median_time(lambda: con.execute("SELECT length(?)", ["x"]).fetchone(), args.repeat)
    prepare_trivial = median_time(lambda: con.execute("PREPARE vesk_b AS SELECT 1"), args.repeat)

    print(f"trivial scalar call: {trivial * 1e6:.1f} us, trivial PREPARE: {prepare_trivial * 1e6:.1f} us")
    print(f"{'ast':32} {'nodes':>5} {'compile us':>11} {'batch us':>9} {'prepare us':>11} {'ratio':>6}")
    typical = []
    for name, wire in wires:
        call = median_time(lambda: con.execute("SELECT vesk_compile_ast(?)", [wire]).fetchone(), args.repeat)
        compile_us = max(call - trivial, 0.0) * 1e6
        con.execute("CREATE OR REPLACE TEMP TABLE vesk_bench_wires AS SELECT ?::VARCHAR AS a FROM range(?)",
                    [wire, args.batch])
        batch = median_time(
            lambda: con.execute("SELECT sum(length(vesk_compile_ast(a))) FROM vesk_bench_wires").fetchone(), 5)
        base = median_time(lambda: con.execute("SELECT sum(length(a)) FROM vesk_bench_wires").fetchone(), 5)
        batch_us = max(batch - base, 0.0) / args.batch * 1e6
        (sql,) = con.execute("SELECT vesk_compile_ast(?)", [wire]).fetchone()
        prepare = median_time(lambda: con.execute("PREPARE vesk_b AS " + sql), args.repeat)
        prepare_us = prepare * 1e6
        ratio = batch_us / prepare_us if prepare_us else float("nan")
        nodes = node_count(wire)
        if 10 <= nodes <= 30:
            typical.append(batch_us)
        print(f"{name:32} {nodes:5d} {compile_us:11.1f} {batch_us:9.1f} {prepare_us:11.1f} {ratio:6.3f}")
    if typical:
        figure = statistics.median(typical)
        verdict = "meets" if figure < 100 else "MISSES"
        print(f"typical query (10-30 nodes, {len(typical)} ASTs): median batch compile {figure:.1f} us "
              f"({verdict} the 100 us goal)")
    model.close()


if __name__ == "__main__":
    main()
