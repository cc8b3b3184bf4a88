"""Graph algorithms read right after writes from several threads, some through the model's
connection and some through cursors of their own, while other threads read the same graph: a
thread that wrote its k-th edge out of its own node finds that node's out-degree k at once (the
kept graph must never hide a committed write), every reader sees edge counts that never fall, and
the graph ends holding every write once. Under a memory_limit too."""

import threading

import pytest

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph

WRITERS = 4
READERS = 2
WRITES = 10


def write_edge(con, writer, k):
    edge = f"e{writer}_{k}"
    con.execute("INSERT INTO edge (id) VALUES (?)", [edge])
    con.execute("INSERT INTO rel_edge_src_node (source_id, target_id) VALUES (?, ?)", [edge, f"w{writer}"])
    con.execute("INSERT INTO rel_edge_dst_node (source_id, target_id) VALUES (?, ?)", [edge, "hub"])


@pytest.mark.parametrize("memory_limit", [None, "256MB"])
def test_a_writer_finds_its_own_edges_at_once_and_readers_never_go_back(memory_limit):
    m = md.Model()
    try:
        if memory_limit:
            m.con.execute(f"SET memory_limit = '{memory_limit}'")
        g = Graph(m, directed=True, weighted=False)
        m.con.execute("INSERT INTO node (id) SELECT 'w' || i FROM range(?) t(i)", [WRITERS])
        m.con.execute("INSERT INTO node (id) VALUES ('hub')")
        assert g.num_edges().to_dict() == [{"var_0": 0}]
        errors, wrong = [], []
        start = threading.Barrier(WRITERS + READERS)
        done = threading.Event()

        def writer(i):
            try:
                cursor = m.con.cursor() if i % 2 else None
                start.wait()
                for k in range(WRITES):
                    write_edge(cursor or m.con, i, k)
                    degrees = dict(g.outdegree().to_df().itertuples(index=False, name=None))
                    if degrees.get(f"w{i}") != k + 1:
                        wrong.append((i, k, degrees.get(f"w{i}")))
                if cursor is not None:
                    cursor.close()
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(repr(exc))

        def reader():
            try:
                start.wait()
                last = 0
                while not done.is_set():
                    (count,), = g.num_edges().to_df().itertuples(index=False, name=None)
                    if count < last:
                        wrong.append(("fell", last, count))
                    last = count
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(repr(exc))

        writers = [threading.Thread(target=writer, args=(i,)) for i in range(WRITERS)]
        readers = [threading.Thread(target=reader) for _ in range(READERS)]
        for thread in writers + readers:
            thread.start()
        for thread in writers:
            thread.join()
        done.set()
        for thread in readers:
            thread.join()
        assert errors == []
        assert wrong == []
        degrees = dict(g.outdegree().to_df().itertuples(index=False, name=None))
        assert degrees == {**{f"w{i}": WRITES for i in range(WRITERS)}, "hub": 0}
        assert g.num_edges().to_dict() == [{"var_0": WRITERS * WRITES}]
    finally:
        m.close()
