"""The statements of a closure's evaluation at 10^3 edges, each on a plain DuckDB connection.

The data is the rules road's closure at 1,000 edges (bench_rules_road.py): 2,000 nodes, 1,000
random links, and the 1,811 pairs its closure stores. Each piece runs in turn with the others, round
after round (so load hits them alike), on one connection at 2 threads:
- BEGIN, an empty COMMIT and a `SELECT 1`: what a statement costs by itself;
- the input marks as the evaluation read them by a statement of their own (count and largest
  rowid of the links, the row count of the derived bridge), one part of them, a bare count;
- the pairs stored into the keyed bridge by INSERT ... SELECT in autocommit, the same between
  BEGIN and COMMIT, and into a table without a key;
- the evaluation's reads as two statements (the marks, then the keys and links) against one (the
  marks as rows of columns of their own after the links' read), each between BEGIN and COMMIT;
- the one read as the evaluation took it before (the links' count and largest rowid and the
  bridge's count as aggregate parts) against the read it takes now: the links' rows carry their
  rowid (the mark counted from them) and the bridge is asked for one row (LIMIT 1) instead of a
  count.

Run: python bench/bench_evaluation_statements.py [--rounds 100]
"""

import argparse
import random
import statistics
import time

import duckdb

LINKS = "rel_node_edge_node"
BRIDGE = "rel_node_reach_node"
MARKS = (f"SELECT 0, count(*), coalesce(max(rowid), -1) FROM {LINKS} "
         f"UNION ALL SELECT 1, count(*), -1 FROM {BRIDGE}")
READ = ('SELECT "k" AS "a", NULL AS "s", NULL AS "t" FROM (SELECT "id" AS "k" FROM node) '
        f'UNION ALL SELECT NULL, source_id, target_id FROM {LINKS}')
READ_WITH_MARKS = (f"SELECT *, NULL::BIGINT, NULL::BIGINT, NULL::BIGINT FROM ({READ}) "
                   f"UNION ALL SELECT NULL, NULL, NULL, * FROM ({MARKS})")
READ_WITH_ROWIDS = ('SELECT "k" AS "a", NULL AS "s", NULL AS "t", NULL::BIGINT, NULL::BIGINT, NULL::BIGINT '
                    'FROM (SELECT "id" AS "k" FROM node) '
                    f"UNION ALL SELECT NULL, source_id, target_id, NULL, NULL, rowid FROM {LINKS} "
                    "UNION ALL SELECT NULL, NULL, NULL, * FROM (SELECT 1::BIGINT, 1::BIGINT, -1::BIGINT "
                    f"FROM (SELECT 1 FROM {BRIDGE} LIMIT 1))")


def setup():
    con = duckdb.connect()
    con.execute("SET threads = 2")
    con.execute("CREATE TABLE node (id BIGINT PRIMARY KEY)")
    con.execute("INSERT INTO node SELECT range FROM range(2000)")
    con.execute(f"CREATE TABLE {LINKS} (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    rng = random.Random(1)
    links = sorted({(rng.randrange(2000), rng.randrange(2000)) for _ in range(1000)})
    con.executemany(f"INSERT INTO {LINKS} VALUES (?, ?)", links)
    con.execute(f"CREATE TABLE {BRIDGE} (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    # 1,811 distinct pairs, as many as the closure stores.
    con.execute("CREATE TABLE pairs AS SELECT range // 7 AS s, range AS t FROM range(1811)")
    return con


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=100)
    args = parser.parse_args()
    con = setup()

    def run(*statements):
        # Rows fetched as columns: the engine reads chunks, not Python tuples.
        for sql in statements:
            result = con.execute(sql)
            if result.description:
                result.fetchnumpy()

    def fresh_bridge(keyed=True):
        key = ", PRIMARY KEY (source_id, target_id)" if keyed else ""
        con.execute(f"CREATE OR REPLACE TABLE {BRIDGE} (source_id BIGINT, target_id BIGINT{key})")

    def stored(*statements, keyed=True):
        return lambda: run(*statements), lambda: fresh_bridge(keyed)

    insert = f"INSERT INTO {BRIDGE} SELECT * FROM pairs"
    pieces = {
        "SELECT 1": (lambda: run("SELECT 1"), None),
        "BEGIN": (lambda: run("BEGIN TRANSACTION"), None),
        "COMMIT (empty)": (lambda: run("COMMIT"), None),
        "marks, own statement": (lambda: run(MARKS), None),
        "marks, one table": (lambda: run(f"SELECT count(*), coalesce(max(rowid), -1) FROM {LINKS}"), None),
        "count(*) alone": (lambda: run(f"SELECT count(*) FROM {LINKS}"), None),
        "keyed INSERT, autocommit": stored(insert),
        "keyed BEGIN+INSERT+COMMIT": stored("BEGIN", insert, "COMMIT"),
        "plain INSERT, autocommit": stored(insert, keyed=False),
        "reads: marks + edges": (lambda: run("BEGIN", MARKS, READ, "COMMIT"), None),
        "reads: edges with marks": (lambda: run("BEGIN", READ_WITH_MARKS, "COMMIT"), None),
        "read with marks, alone": (lambda: run(READ_WITH_MARKS), None),
        "read with rowids, alone": (lambda: run(READ_WITH_ROWIDS), None),
    }
    times = {name: [] for name in pieces}
    names = list(pieces)
    for turn in range(args.rounds):
        order = names if turn % 2 == 0 else names[::-1]
        for name in order:
            if name == "COMMIT (empty)":
                continue
            timed, reset = pieces[name]
            if name == "BEGIN":
                start = time.perf_counter()
                timed()
                times[name].append((time.perf_counter() - start) * 1e3)
                start = time.perf_counter()
                run("COMMIT")
                times["COMMIT (empty)"].append((time.perf_counter() - start) * 1e3)
                continue
            start = time.perf_counter()
            timed()
            times[name].append((time.perf_counter() - start) * 1e3)
            if reset:
                reset()
    warm = max(1, args.rounds // 20)
    print(f"medians of {args.rounds - warm} alternating rounds, ms (25th-75th percentile)")
    for name, values in times.items():
        values = sorted(values[warm:])
        q = len(values) // 4
        print(f"  {name:28s} {statistics.median(values):6.2f}  ({values[q]:.2f}-{values[-q - 1]:.2f})")
    con.close()


if __name__ == "__main__":
    main()
