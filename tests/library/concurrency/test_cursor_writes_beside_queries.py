"""Threads that each write through a cursor of their own and through the model's `define`, and read
through the model's queries at the same time: each thread's query, run right after its own write,
sees exactly the rows that thread wrote so far (its company's count and sum), and the table ends
holding every write once. On tables with and without key constraints."""

import threading

import pytest

from morvik_duckdb.std import aggregates as agg
from people_model import people_model

THREADS = 6
WRITES = 12


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_each_thread_reads_its_own_writes_and_no_write_is_lost(keyless):
    m, person, company, _ = people_model([(i, f"c{i}", None) for i in range(THREADS)], [], [], keyless)
    errors, wrong = [], []
    start = threading.Barrier(THREADS)

    def work(i):
        try:
            cursor = m.con.cursor()
            start.wait()
            for k in range(WRITES):
                pid = i * 1000 + k
                if k % 3 == 0:
                    m.define(person.new(pid=pid, salary=float(k), employer=company.lookup(cid=i)))
                else:
                    cursor.execute("INSERT INTO person (pid, salary, employer_id) VALUES (?, ?, ?)", [pid, float(k), i])
                p, c = person.ref(), company.ref()
                frame = m.where(p.employer == c, c.cid == i).select(
                    agg.count(p).alias("n"), agg.sum(p.salary).alias("s")).to_df()
                seen = (int(frame["n"][0]), float(frame["s"][0]))
                if seen != (k + 1, float(sum(range(k + 1)))):
                    wrong.append((i, k, seen))
            cursor.close()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(repr(exc))

    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        assert wrong == []
        stored = sorted(m.con.execute("SELECT pid, salary, employer_id FROM person").fetchall())
        assert stored == sorted((i * 1000 + k, float(k), i) for i in range(THREADS) for k in range(WRITES))
    finally:
        m.close()
