"""One edge insert and one edge delete propagated to a maintained transitive-closure view, against
full re-evaluation of the closure (a recursive CTE over the same table).

The graph has m edges in chains of 10 nodes (each chain closed into a cycle by its last edge), so
the closure stays at 10 rows per node and a write touches one chain. The view is filled by
propagating every edge once; then one insert (an edge closing a chain into the next) and one
delete (a cycle edge, which must retract through the cycle) are timed, each against the
recursive CTE that recomputes the closure from scratch. Both must agree on the row count.
Goal: the insert at least 100 times faster than the recomputation at 10^5 edges.

`--library` times the same writes through a model instead: reachability defined by two rules on
a Node concept, kept as a view by the model's incremental-view bridge, and the writes plain
INSERT and DELETE statements on the edge relationship's table through the model's connection.
It also reports what the next query pays to copy the view into the relation's table, and what the
same statement costs on the raw connection against a table no view reads (the floor of a write
through the library). Inserts and steady deletes are medians of three.

Run: python bench/bench_ivm.py [edges, default 100000] [--library]
"""

import statistics
import sys
import time
from pathlib import Path

import duckdb

EXTENSION = Path(__file__).resolve().parents[1] / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"
CHAIN = 10
SAMPLES = 3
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


def library(edges):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))
    from morvik_duckdb import Integer, Model

    model = Model()
    model.enable_fivm_bridge = True
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Relationship("{Concept:Node} links {Concept:Node:edge}")
    model.Relationship("{Concept:Node} reaches {Concept:Node:reach}")
    con = model.con
    chains = edges // CHAIN
    con.execute(f"INSERT INTO node (id) SELECT range FROM range({chains * CHAIN + CHAIN})")
    con.execute(
        f"INSERT INTO rel_node_edge_node (source_id, target_id) SELECT c * {CHAIN} + i, c * {CHAIN} + (i + 1) % {CHAIN} "
        f"FROM range({chains}) AS a(c), range({CHAIN}) AS b(i)"
    )
    p, q, r = node.ref(), node.ref(), node.ref()
    model.where(p.edge(q)).define(p.reach(q))
    model.where(p.reach(q), q.edge(r)).define(p.reach(r))

    def settle():
        n = node.ref()
        model.where(n.id == 0).select(n.id).to_df()

    closure = CLOSURE_CTE.replace("FROM edge", "FROM (SELECT source_id AS src, target_id AS dst FROM rel_node_edge_node)")
    closure = closure.replace("JOIN edge AS e", "JOIN (SELECT source_id AS src, target_id AS dst FROM rel_node_edge_node) AS e")
    register, _ = timed(settle)
    results = {"edges": edges, "register_and_fill_s": round(register, 3)}
    # The floor: the same statements on the raw connection, into a table no view reads.
    con._con.execute("CREATE TABLE plain_edge AS SELECT * FROM rel_node_edge_node")
    insert = "INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)"
    delete = "DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?"
    # Each insert joins two chains that nothing else joins; the first delete of the view also
    # builds its lookup index.
    writes = [("insert", insert, (2 * CHAIN * k + CHAIN - 1, 2 * CHAIN * k + CHAIN)) for k in range(SAMPLES)]
    writes.append(("first_delete", delete, (CHAIN * (2 * SAMPLES + 1), CHAIN * (2 * SAMPLES + 1) + 1)))
    writes += [("delete", delete, (CHAIN * (2 * SAMPLES + 2 + k), CHAIN * (2 * SAMPLES + 2 + k) + 1))
               for k in range(SAMPLES)]
    samples = {}
    for label, sql, pair in writes:
        incremental, _ = timed(lambda: con.execute(sql, list(pair)))
        plain, _ = timed(lambda: con._con.execute(sql.replace("rel_node_edge_node", "plain_edge"), list(pair)))
        full, expected = timed(lambda: con._con.execute(closure).fetchone()[0])
        copy_back, _ = timed(settle)
        count = con._con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0]
        assert count == expected, (label, count, expected)
        for key, value in (("write", incremental), ("plain_statement", plain), ("recompute", full),
                           ("copy_back", copy_back)):
            samples.setdefault((label, key), []).append(value)
    for (label, key), values in samples.items():
        results[f"{label}_{key}_ms"] = round(statistics.median(values) * 1000, 3)
    for label in ("insert", "first_delete", "delete"):
        results[f"{label}_ratio"] = round(results[f"{label}_recompute_ms"] / results[f"{label}_write_ms"], 1)
    print(results)
    model.close()


if __name__ == "__main__":
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    size = int(arguments[0]) if arguments else 100000
    (library if "--library" in sys.argv else main)(size)
