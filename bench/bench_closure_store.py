"""A closure's pairs stored into its link bridge, and its first read, on a plain DuckDB connection.

The closure of the rules road's random graph (m edges between 2m nodes, `setseed(0.42)`), computed
once by a recursive CTE and held in a temp table; then, turn by turn (interleaved, each variant on a
bridge made anew), the ways the evaluation could store it and the first query could read it back:

store (the pairs inserted in key order, as the evaluation's appender gives them):
- keyed, in a transaction: the bridge as the library makes it (PRIMARY KEY over its two ends),
  BEGIN, the INSERT, COMMIT: the road's store today;
- keyed, autocommit: the same INSERT as a statement of its own (no BEGIN, no COMMIT statement);
- plain, in a transaction: NOT NULL ends and no key (the definition a bridge of 5,000 pairs or
  more is made anew with);
- plain, key added after: the plain bridge filled, then `ALTER TABLE ... ADD PRIMARY KEY`, then
  COMMIT (the key kept, built over the stored rows instead of checked row by row);
- plain, committed, keyed after: the plain bridge filled and committed, then `ALTER TABLE ... ADD
  PRIMARY KEY` as a statement of its own (the key built once over committed rows: DuckDB's index
  build, not its per-row check; two transactions, so not a store the evaluation could take as is);
- made by CTAS, keyed in the transaction: BEGIN, `CREATE OR REPLACE TABLE ... AS SELECT` of the
  pairs, `ADD PRIMARY KEY`, COMMIT (the table made with its rows, the key built in the same
  transaction);
"insert" is the time until the COMMIT statement starts (for the committed-then-keyed form, until
the ALTER starts), "commit" the COMMIT itself (the ALTER there).

key cost (--key-cost): keyed against plain, in a transaction, over 1 to 4,000 pairs in key order:
what the key adds per pair, and whether any of it is a fixed cost.

first read (into a DataFrame, the bridge as the keyed store leaves it):
- with the node joins: the bridge joined with the node table at both ends, as a query of the
  relation between two entity variables is compiled;
- the same with no index scan: the joins read with the session's `index_scan_max_count` at 0
  (DuckDB reads a table of at most that many rows, 2,048 by default, through its primary key's
  index when the join's statistics give its scan a range filter);
- the bridge alone: what a first read could return where every stored pair is a pair of
  entities and nothing wrote the bridge or the node table since the evaluation.

Run: python bench/bench_closure_store.py [--edges 1000,10000] [--repeat 31] [--key-cost]
"""

import argparse
import statistics
import time

import duckdb

KEYED = "CREATE OR REPLACE TABLE bridge (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))"
PLAIN = "CREATE OR REPLACE TABLE bridge (source_id BIGINT NOT NULL, target_id BIGINT NOT NULL)"
INSERT = "INSERT INTO bridge SELECT s, t FROM pairs"
ADD_KEY = "ALTER TABLE bridge ADD PRIMARY KEY (source_id, target_id)"
CLOSURE = (
    "CREATE OR REPLACE TEMP TABLE pairs AS WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM edge "
    "WHERE source_id IN (SELECT id FROM node) AND target_id IN (SELECT id FROM node) UNION "
    "SELECT c.s, e.target_id FROM c JOIN edge e ON e.source_id = c.t WHERE e.target_id IN (SELECT id FROM node)) "
    "SELECT s, t FROM c ORDER BY s, t"
)
JOINED = ("SELECT a.id AS a, b.id AS b FROM bridge JOIN node AS a ON a.id = bridge.source_id "
          "JOIN node AS b ON b.id = bridge.target_id")
# Each read: (its SQL, the session's index_scan_max_count while it runs).
READS = {
    "with the node joins": (JOINED, 2048),
    "the same, no index scan": (JOINED, 0),
    "the bridge alone": ("SELECT source_id AS a, target_id AS b FROM bridge", 2048),
}


def store(con, ddl, transaction=True, key_after=False):
    """(insert ms, commit ms) of one store into a bridge made anew as `ddl`."""
    con.execute(ddl)
    start = time.perf_counter()
    if transaction:
        con.execute("BEGIN")
    con.execute(INSERT)
    if key_after:
        con.execute(ADD_KEY)
    middle = time.perf_counter()
    if transaction:
        con.execute("COMMIT")
    end = time.perf_counter()
    return (middle - start) * 1000.0, (end - middle) * 1000.0


def store_then_key(con):
    """The plain bridge filled and committed, then keyed by a statement of its own."""
    con.execute(PLAIN)
    start = time.perf_counter()
    con.execute("BEGIN")
    con.execute(INSERT)
    con.execute("COMMIT")
    middle = time.perf_counter()
    con.execute(ADD_KEY)
    end = time.perf_counter()
    return (middle - start) * 1000.0, (end - middle) * 1000.0


def made_with_rows_then_keyed(con):
    """The bridge made with its rows by CREATE TABLE AS, then keyed, in one transaction."""
    con.execute(PLAIN)
    start = time.perf_counter()
    con.execute("BEGIN")
    con.execute("CREATE OR REPLACE TABLE bridge AS SELECT s AS source_id, t AS target_id FROM pairs")
    con.execute(ADD_KEY)
    middle = time.perf_counter()
    con.execute("COMMIT")
    end = time.perf_counter()
    return (middle - start) * 1000.0, (end - middle) * 1000.0


def key_cost(repeat):
    """Keyed against plain stores of n pairs, in a transaction, interleaved: medians, ms."""
    con = duckdb.connect()
    con.execute("SET threads = 2")
    print(f"key cost: keyed against plain, BEGIN to COMMIT; medians of {repeat} interleaved turns, ms")
    for n in (1, 100, 500, 1000, 1811, 4000):
        con.execute(f"CREATE OR REPLACE TEMP TABLE pairs AS SELECT (i // 7)::BIGINT AS s, "
                    f"(i * 13 % 100003)::BIGINT AS t FROM range({n}) r(i) ORDER BY s, t")
        times = {"keyed": [], "plain": []}
        for turn in range(repeat):
            for name in (["keyed", "plain"] if turn % 2 == 0 else ["plain", "keyed"]):
                insert, commit = store(con, KEYED if name == "keyed" else PLAIN)
                times[name].append(insert + commit)
        keyed, plain = statistics.median(times["keyed"]), statistics.median(times["plain"])
        print(f"  {n:>6,} pairs  keyed {keyed:6.2f}  plain {plain:6.2f}  key {keyed - plain:5.2f}"
              f"  per pair {(keyed - plain) / n * 1000:7.2f} us")
    con.close()


STORES = {
    "keyed, in a transaction": lambda con: store(con, KEYED),
    "keyed, autocommit": lambda con: store(con, KEYED, transaction=False),
    "plain, in a transaction": lambda con: store(con, PLAIN),
    "plain, key added after": lambda con: store(con, PLAIN, key_after=True),
    "plain, committed, keyed after": store_then_key,
    "made by CTAS, keyed in it": made_with_rows_then_keyed,
}


def graph(edges):
    con = duckdb.connect()
    con.execute("SET threads = 2")
    con.execute("SELECT setseed(0.42)")
    nodes = 2 * edges
    con.execute("CREATE TABLE node (id BIGINT PRIMARY KEY)")
    con.execute(f"INSERT INTO node SELECT i FROM range({nodes}) t(i)")
    con.execute("CREATE TABLE edge (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    con.execute(f"INSERT INTO edge SELECT DISTINCT floor(random() * {nodes})::BIGINT, "
                f"floor(random() * {nodes})::BIGINT FROM range({edges})")
    con.execute(CLOSURE)
    return con


def measure(edges, repeat):
    con = graph(edges)
    pairs = con.execute("SELECT count(*) FROM pairs").fetchone()[0]
    stored = {name: ([], []) for name in STORES}
    for turn in range(repeat):
        names = list(STORES) if turn % 2 == 0 else list(reversed(STORES))
        for name in names:
            insert, commit = STORES[name](con)
            stored[name][0].append(insert)
            stored[name][1].append(commit)
    store(con, KEYED)
    read = {name: [] for name in READS}
    counts = {}
    for turn in range(repeat):
        names = list(READS) if turn % 2 == 0 else list(reversed(READS))
        for name in names:
            sql, index_scan_max_count = READS[name]
            con.execute(f"SET SESSION index_scan_max_count = {index_scan_max_count}")
            start = time.perf_counter()
            frame = con.execute(sql).df()
            read[name].append((time.perf_counter() - start) * 1000.0)
            counts[name] = len(frame)
    assert len(set(counts.values())) == 1, counts
    con.close()
    print(f"{edges:,} edges, {pairs:,} pairs; medians of {repeat} interleaved turns, ms")
    for name, (insert, commit) in stored.items():
        i, c = statistics.median(insert), statistics.median(commit)
        print(f"  store  {name:<26} insert {i:6.2f}  commit {c:6.2f}  together {i + c:6.2f}")
    for name, times in read.items():
        print(f"  read   {name:<26} {statistics.median(times):6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edges", default="1000,10000", help="edge counts")
    parser.add_argument("--repeat", type=int, default=31)
    parser.add_argument("--key-cost", action="store_true", help="the key's cost by the number of pairs")
    args = parser.parse_args()
    if args.key_cost:
        key_cost(args.repeat)
        return
    for edges in (int(e) for e in args.edges.split(",")):
        measure(edges, args.repeat)


if __name__ == "__main__":
    main()
