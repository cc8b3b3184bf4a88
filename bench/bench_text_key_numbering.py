"""Text keys read for the graph walk: as text (the engine numbers them with its own hash table as
it reads them) against numbered in SQL before the read (the keys numbered by a window function,
the edges joined to the numbers twice), with the integer read beside them.

A plain DuckDB connection at 2 threads; m random edges between 2m nodes identified by 'n' and the
number. Each line is the median of --repeat reads of the whole result into Arrow.

Run: python bench/bench_text_key_numbering.py [--edges 100000] [--repeat 7]
"""

import argparse
import statistics
import time

import duckdb

READS = {
    "text read as it is": "SELECT id AS a, NULL AS s, NULL AS t FROM node UNION ALL SELECT NULL, s, t FROM edge",
    "integer read": "SELECT id AS a, NULL AS s, NULL AS t FROM inode UNION ALL SELECT NULL, s, t FROM iedge",
    "numbered by row_number()": (
        "WITH k AS (SELECT id, row_number() OVER () AS n FROM node) SELECT n AS a, NULL AS s, NULL AS t FROM k "
        "UNION ALL SELECT NULL, ks.n, kt.n FROM edge JOIN k ks ON ks.id = edge.s JOIN k kt ON kt.id = edge.t"),
    "numbered by dense_rank()": (
        "WITH k AS (SELECT id, dense_rank() OVER (ORDER BY id) AS n FROM node) SELECT n AS a, NULL AS s, NULL AS t "
        "FROM k UNION ALL SELECT NULL, ks.n, kt.n FROM edge JOIN k ks ON ks.id = edge.s JOIN k kt ON kt.id = edge.t"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edges", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    con = duckdb.connect()
    con.execute("SET threads = 2")
    con.execute("SELECT setseed(0.42)")
    nodes = 2 * args.edges
    con.execute(f"CREATE TABLE node AS SELECT 'n' || i AS id FROM range({nodes}) t(i)")
    con.execute(f"CREATE TABLE edge AS SELECT DISTINCT 'n' || floor(random() * {nodes})::BIGINT AS s, "
                f"'n' || floor(random() * {nodes})::BIGINT AS t FROM range({args.edges})")
    con.execute(f"CREATE TABLE inode AS SELECT i AS id FROM range({nodes}) t(i)")
    con.execute("CREATE TABLE iedge AS SELECT substr(s, 2)::BIGINT AS s, substr(t, 2)::BIGINT AS t FROM edge")
    for name, sql in READS.items():
        samples = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            con.sql(sql).to_arrow_table()
            samples.append(time.perf_counter() - start)
        print(f"{name:26} {statistics.median(samples) * 1000:8.1f} ms")


if __name__ == "__main__":
    main()
