"""Incremental views written from several threads at once: no write is lost.

Threads insert and delete edges of their own through the model's connection (or, half of them,
through cursors of it, which the library does not see: `flush()` then brings the rules up to date),
while another thread queries the closure; afterwards the reachability view, the distance view and
what queries read equal the recursive SQL over the edges that stand. With and without a small
memory_limit, with each spelling of the closure rule.
"""

import random
import threading

import pytest

from ivm_graph import CLOSURE_SQL, SPELLINGS, dist_view, distances_sql, raw, reach_view, settle

THREADS = 4
WRITES = 10
NODES = 16


@pytest.mark.parametrize("cursors", [False, True], ids=["connection", "cursors"])
@pytest.mark.parametrize("memory_limit", [None, "64MB"])
@pytest.mark.parametrize("spelling", SPELLINGS[:2])
def test_views_written_from_threads_lose_no_write(graph, spelling, memory_limit, cursors):
    g = graph(nodes=range(1, NODES + 1), edges=((1, 2, 1.0), (2, 3, 1.0), (3, 1, 2.0)), spelling=spelling)
    if memory_limit:
        g.model.con._con.execute(f"SET memory_limit = '{memory_limit}'")
    settle(g)
    errors = []
    start = threading.Barrier(THREADS + 1)

    def writer(i):
        rng = random.Random(i)
        try:
            con = g.model.con.cursor() if cursors and i % 2 else g.model.con
            start.wait()
            mine = []
            for _ in range(WRITES):
                if mine and rng.random() < 0.3:
                    s, d = mine.pop(rng.randrange(len(mine)))
                    con.execute("DELETE FROM edges WHERE src = ? AND dst = ?", [s, d])
                else:
                    # Thread i owns the edges leaving the nodes i + 1 + k * THREADS.
                    s = rng.choice(range(i + 1, NODES + 1, THREADS))
                    d = rng.randint(1, NODES)
                    if (s, d) in mine or (s, d) in ((1, 2), (2, 3), (3, 1)):
                        continue
                    con.execute("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", [s, d, float(rng.randint(1, 4))])
                    mine.append((s, d))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(repr(exc))

    def reader():
        try:
            start.wait()
            for _ in range(WRITES):
                p, q = g.Node.ref(), g.Node.ref()
                g.model.where(g.reaches(p, q)).select(p.id, q.id).to_df()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(repr(exc))

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(THREADS)] + [threading.Thread(target=reader)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    if cursors:
        g.model.flush()
    settle(g)
    closure = raw(g, CLOSURE_SQL)
    assert reach_view(g) == closure
    assert dist_view(g) == raw(g, distances_sql(NODES))
    p, q = g.Node.ref(), g.Node.ref()
    frame = g.model.where(g.reaches(p, q)).select(p.id, q.id).to_df()
    assert sorted(tuple(int(v) for v in r) for r in frame.itertuples(index=False)) == closure
    assert getattr(g.model, "fivm_propagation_failures", None) in (None, [])
