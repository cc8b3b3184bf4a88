"""A writer killed with SIGKILL at a random point leaves a file that holds a prefix of its writes.

Every write acknowledged before the kill is there, and nothing of a write
that was cut off is: the reopened file equals the state after the first n
operations, n the acknowledged count or one more (the write in flight may
have committed before its acknowledgement was printed).
"""

import os
import random
import signal
import subprocess
import sys
import threading
import time

import duckdb
import pytest

import morvik_duckdb

from write_workload import kill_ops, state_after, state_of

HERE = os.path.dirname(os.path.abspath(__file__))



def _closure(edges):
    """The pairs joined by a path of the edges, by repeated extension until nothing is added."""
    pairs = set(edges)
    while True:
        longer = {(s, t2) for s, t in pairs for s2, t2 in edges if t == s2} - pairs
        if not longer:
            return sorted(pairs)
        pairs |= longer


def _kill_midway(path, kind, seed):
    """Start the writer, kill it after a seeded delay; the number of operations it acknowledged."""
    env = dict(os.environ)
    # The writer imports the package from where this process found it, and the workload from here.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(morvik_duckdb.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([HERE, package_root] + sys.path)
    errors = open(path + ".stderr", "w+")
    child = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "kill_child.py"), path, kind, str(seed)],
        stdout=subprocess.PIPE, stderr=errors, text=True, env=env, cwd=os.getcwd(),
    )

    def error_text():
        errors.seek(0)
        return errors.read()[-2000:]

    acked = []
    ready, first_ack = threading.Event(), threading.Event()

    def read():
        for line in child.stdout:
            if line.startswith("ready"):
                ready.set()
            elif line.startswith("done"):
                acked.append(int(line.split()[1]))
                first_ack.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    if not ready.wait(60):
        child.kill()
        pytest.fail("the writer never got ready: " + error_text())
    # The kill lands at a random point after the first acknowledged write, however slow the machine.
    first_ack.wait(60)
    time.sleep(random.Random(seed).uniform(0.3, 1.2))
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    reader.join(10)
    assert child.returncode == -signal.SIGKILL, "the writer failed: " + error_text()
    assert acked, "the writer acknowledged nothing before the kill: " + error_text()
    errors.close()
    return acked[-1]


@pytest.mark.parametrize("kind, seed", [
    ("define", 11), ("procedure", 12), ("load", 13), ("view", 14),
])
def test_a_killed_writer_leaves_a_prefix_of_its_writes(tmp_path, kind, seed):
    path = str(tmp_path / (kind + ".duckdb"))
    acked = _kill_midway(path, kind, seed)
    ops = kill_ops(kind, seed)
    con = duckdb.connect(path)
    try:
        if kind != "view":
            state = state_of(con)
            assert state in (state_after(kind, ops[:acked]), state_after(kind, ops[:acked + 1]))
            return
        edges = con.execute("SELECT source_id, target_id FROM rel_node_dst_node").fetchall()
        assert sorted(edges) in (sorted(ops[:acked]), sorted(ops[:acked + 1]))
        # The rule's table holds the closure of a prefix of the edges: copied back whole, or not at all.
        reach = con.execute("SELECT source_id, target_id FROM rel_node_far_node").fetchall()
        assert sorted(reach) in [_closure(ops[:count]) for count in range(len(edges) + 1)]
    finally:
        con.close()
