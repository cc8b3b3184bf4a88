"""One edge insert and one edge delete propagated to a maintained transitive-closure view, against
full re-evaluation of the closure (a recursive CTE over the same table).

The graph has m edges in chains of 10 nodes (each chain closed into a cycle by its last edge), so
the closure stays at 10 rows per node and a write touches one chain. The view is filled by
propagating every edge once; then one insert (an edge closing a chain into the next) and one
delete (a cycle edge, which must retract through the cycle) are timed, each against the
recursive CTE that recomputes the closure from scratch. Both must agree on the row count.
Goal: the insert at least 100 times faster than the recomputation at 10^5 edges.

Run: python bench/bench_ivm.py [edges, default 100000]
"""

import sys
import time
from pathlib import Path

import duckdb

EXTENSION = Path(__file__).resolve().parents[1] / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"
CHAIN = 10
CLOSURE_CTE = (
    "WITH RECURSIVE r(src, dst) AS (SELECT src, dst FROM edge UNION "
    "SELECT r.src, e.dst FROM r JOIN edge AS e ON e.src = r.dst) SELECT count(*) FROM r"
)


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def main(edges):
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"LOAD '{EXTENSION}'")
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
    print(results)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100000)
