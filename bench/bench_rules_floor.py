"""What DuckDB alone pays to store a derived relation and read it back, against the recursive CTE.

The rules keep what they derive in the relation's own table and a query reads it from there; the
CTE derives and reads in one statement and stores nothing. This bench times, in plain DuckDB with
no library, the least any road of that layout can cost: the CTE's own rows inserted into the
relation's (existing, empty) table, then read into a DataFrame. Four forms, each a bound the
library's road cannot beat:
- `stored, key, joined`: the table with its primary key on the pair, the INSERT in a transaction
  of its own (BEGIN, INSERT, COMMIT), the read joined to the node table on both ends, as a query
  over the relation reads it;
- `stored, no key, joined`: the same without the key;
- `stored, key, bare`: the key kept, the pairs read without the node joins;
- `stored, no key, bare`: one INSERT and one bare read, the floor of any store-then-read road.

Same graphs as `bench_rules_road.py` (closure on m random edges between 2m nodes, same generation
on a forest of complete binary trees of height 5), integer or text node ids, DuckDB at 2 threads.
The forms and the CTE run interleaved in one process, the order turning each round; cells are the
median of --repeat rounds and their ratio to the CTE's median.

Run: python bench/bench_rules_floor.py [--sizes 1000,10000] [--keys integer,text] [--repeat 15]
"""

import argparse
import statistics
import time

import duckdb

TREE_NODES = 31

CLOSURE = ("WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM edge UNION "
           "SELECT c.s, e.target_id FROM c JOIN edge e ON e.source_id = c.t) SELECT s, t FROM c")
SAMEGEN = ("WITH RECURSIVE sg(x, y) AS (SELECT p.source_id, q.source_id FROM edge p "
           "JOIN edge q ON p.target_id = q.target_id UNION "
           "SELECT p.source_id, q.source_id FROM sg JOIN edge p ON p.target_id = sg.x "
           "JOIN edge q ON q.target_id = sg.y) SELECT x, y FROM sg")
JOINED = ("SELECT a.id, b.id FROM derived d JOIN node a ON a.id = d.source_id "
          "JOIN node b ON b.id = d.target_id")
BARE = "SELECT source_id, target_id FROM derived"
FORMS = (("stored, key, joined", True, JOINED), ("stored, no key, joined", False, JOINED),
         ("stored, key, bare", True, BARE), ("stored, no key, bare", False, BARE))


def build(program, size, keys):
    con = duckdb.connect()
    con.execute("SET threads = 2")
    con.execute("SELECT setseed(0.42)")
    kind = "VARCHAR" if keys == "text" else "BIGINT"

    def key(number):
        return f"('n' || ({number}))" if keys == "text" else f"({number})::BIGINT"

    con.execute(f"CREATE TABLE node (id {kind} PRIMARY KEY)")
    con.execute(f"CREATE TABLE edge (source_id {kind}, target_id {kind})")
    if program == "closure":
        nodes = 2 * size
        con.execute(f"INSERT INTO node SELECT {key('i')} FROM range({nodes}) t(i)")
        con.execute(f"INSERT INTO edge SELECT DISTINCT {key(f'floor(random() * {nodes})::BIGINT')}, "
                    f"{key(f'floor(random() * {nodes})::BIGINT')} FROM range({size})")
    else:
        trees = max(1, size // (TREE_NODES - 1))
        con.execute(f"INSERT INTO node SELECT {key('i')} FROM range({trees * TREE_NODES}) t(i)")
        con.execute(f"INSERT INTO edge SELECT {key(f't * {TREE_NODES} + k')}, "
                    f"{key(f't * {TREE_NODES} + (k - 1) // 2')} FROM range({trees}) a(t), range(1, {TREE_NODES}) b(k)")
    return con, kind


def timed(function):
    start = time.perf_counter()
    rows = function()
    return (time.perf_counter() - start) * 1000.0, rows


def run_cell(program, size, keys, repeat):
    con, kind = build(program, size, keys)
    cte = CLOSURE if program == "closure" else SAMEGEN
    sides = [("CTE", None, None)] + list(FORMS)
    times = {name: [] for name, _key, _read in sides}
    counts = set()
    for turn in range(repeat):
        order = sides if turn % 2 == 0 else list(reversed(sides))
        for name, keyed, read in order:
            if keyed is None:
                took, rows = timed(lambda: len(con.execute(cte).df()))
            else:
                constraint = ", PRIMARY KEY (source_id, target_id)" if keyed else ""
                con.execute(f"CREATE OR REPLACE TABLE derived (source_id {kind} NOT NULL, "
                            f"target_id {kind} NOT NULL{constraint})")

                def road(keyed=keyed, read=read):
                    if keyed:
                        con.execute("BEGIN")
                    con.execute("INSERT INTO derived " + cte)
                    if keyed:
                        con.execute("COMMIT")
                    return len(con.execute(read).df())

                took, rows = timed(road)
            times[name].append(took)
            counts.add(rows)
    con.close()
    if len(counts) != 1:
        raise SystemExit(f"row counts differ for {program} at {size}: {sorted(counts)}")
    return {name: statistics.median(values) for name, values in times.items()}, counts.pop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--programs", default="closure,samegen")
    parser.add_argument("--keys", default="integer,text")
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    print(f"{'program':9} {'edges':>7} {'keys':8} {'pairs':>7}  " + "  ".join(f"{n:>22}" for n, _k, _r in FORMS)
          + f"  {'CTE ms':>7}")
    for program in args.programs.split(","):
        for size in (int(s) for s in args.sizes.split(",")):
            for keys in args.keys.split(","):
                cells, pairs = run_cell(program, size, keys, args.repeat)
                cte = cells["CTE"]
                shown = "  ".join(f"{cells[n]:8.2f} ms {cells[n] / cte:6.2f}x    " for n, _k, _r in FORMS)
                print(f"{program:9} {size:7,} {keys:8} {pairs:7,}  {shown}  {cte:7.2f}", flush=True)


if __name__ == "__main__":
    main()
