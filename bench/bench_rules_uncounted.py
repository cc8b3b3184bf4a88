"""A repeated closure query on a model given its DuckDB connection (a road whose writes the library
does not count), against the same query on a model that opened its own connection, and against
the same given-connection model made to evaluate its rules before every query (as it did before
its rules stood on DuckDB's numbers). Random edges over twice as many nodes, 2 threads, the three
timed in alternation; medians in ms.

`--beside`: the same repeated query on a model that opened a database file, with another model
open on that file beside it, which handed out a cursor (a road neither model counts, so the first
reads a mark before each query); the rules evaluated, and kept by an incremental view
(`enable_fivm_bridge`), each against the same model alone on its file.

    PYTHONPATH=src python bench/bench_rules_uncounted.py [edges ...] [--beside]
"""

import os
import tempfile

import sys

import duckdb

from morvik_duckdb import Integer, Model
from timing_support import interleaved


def build(edges, given, path=None, bridge=False):
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"}) if given else None
    if given:
        m = Model("bench_uncounted", connection=con)
    elif path is not None:
        m = Model("bench_uncounted", db_path=path)
    else:
        m = Model("bench_uncounted")
    m.enable_fivm_bridge = bridge
    m.con.execute("SET threads = 2")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    m.con.execute(f"INSERT INTO node (id) SELECT i FROM range({2 * edges}) t(i)")
    m.con.execute(
        "INSERT INTO rel_node_edge_node SELECT DISTINCT (hash(2 * i) % {n})::BIGINT, (hash(2 * i + 1) % {n})::BIGINT "
        "FROM range({e}) t(i)".format(n=2 * edges, e=edges))
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m, node, con


def query(m, node, forget=False):
    def run():
        if forget:
            m._rules_standing = None
        a, b = node.ref(), node.ref()
        return len(m.where(a.reach(b)).select(a.id.alias("a")).to_df())
    return run


def main(sizes):
    for edges in sizes:
        own, own_node, _ = build(edges, False)
        given, given_node, con = build(edges, True)
        runs = [query(own, own_node), query(given, given_node), query(given, given_node, forget=True)]
        for run in runs:
            run()
        wall, cpu, rows = interleaved(runs, 10)
        assert rows[0] == rows[1] == rows[2]
        with open("/proc/loadavg") as f:
            load = f.read().split()[:3]
        print(f"{edges} edges, {rows[0]} pairs: own connection {wall[0]:.1f} ms, given connection "
              f"{wall[1]:.1f} ms, given connection evaluating every query {wall[2]:.1f} ms "
              f"(cpu {cpu[0]:.1f} / {cpu[1]:.1f} / {cpu[2]:.1f}); load {' '.join(load)}")
        own.close()
        given.close()
        con.close()


def main_beside(sizes):
    with tempfile.TemporaryDirectory() as folder:
        for edges in sizes:
            for bridge in (False, True):
                alone, alone_node, _ = build(edges, False, os.path.join(folder, f"alone{edges}{bridge}.db"), bridge)
                path = os.path.join(folder, f"beside{edges}{bridge}.db")
                beside, beside_node, _ = build(edges, False, path, bridge)
                other = Model("bench_uncounted_other", db_path=path)
                cursor = other.con.cursor()
                runs = [query(alone, alone_node), query(beside, beside_node)]
                for run in runs:
                    run()
                wall, cpu, rows = interleaved(runs, 10)
                assert rows[0] == rows[1]
                with open("/proc/loadavg") as f:
                    load = f.read().split()[:3]
                kept = "incremental view" if bridge else "evaluated"
                print(f"{edges} edges, {rows[0]} pairs, {kept}: alone on its file {wall[0]:.1f} ms, another model "
                      f"beside with a cursor {wall[1]:.1f} ms (cpu {cpu[0]:.1f} / {cpu[1]:.1f}); load {' '.join(load)}")
                cursor.close()
                other.close()
                beside.close()
                alone.close()


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:] if not a.startswith("--")] or [10_000, 100_000]
    (main_beside if "--beside" in sys.argv else main)(sizes)
