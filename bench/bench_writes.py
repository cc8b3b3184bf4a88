"""Throughput of procedures and defines from 1, 4 and 8 threads.

Each case runs the same number of operations split evenly over the threads,
on one model shared by them, and on one model per thread over one database
file. A procedure is the two-step transfer of the write workload, a define one
link fact of two looked-up accounts. Writes of one database are serialised, so
more threads cannot write faster; the ratio shows what the queueing costs. The
last row of each kind runs one thread over the models in turn: what switching
between models costs without any queueing.

Run: PYTHONPATH=src python bench/bench_writes.py [operations]
"""

import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "library", "concurrency"))

from write_workload import ACCOUNTS, Bank  # noqa: E402

from morvik_duckdb import Model  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 240
THREADS = (1, 4, 8)


def _op(kind, i):
    source = i % ACCOUNTS + 1
    target = (i + 1 + i // ACCOUNTS) % ACCOUNTS + 1
    if source == target:
        target = source % ACCOUNTS + 1
    return ("transfer", source, target, 1) if kind == "procedure" else ("link", source, target)


def _timed(banks, kind):
    """Seconds to run N operations of `kind`, thread t running every len(banks)-th one on banks[t]."""
    count = len(banks)
    start = threading.Barrier(count + 1)

    def work(t):
        start.wait()
        for i in range(t, N, count):
            banks[t].run(_op(kind, i))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - began


def _timed_in_turn(banks, kind):
    """Seconds for one thread to run the N operations on the banks in turn: the cost of switching models."""
    began = time.perf_counter()
    for i in range(N):
        banks[i % len(banks)].run(_op(kind, i))
    return time.perf_counter() - began


def main():
    print(f"operations per case: {N}")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.duckdb")
        keeper = Model("keeper", db_path=path)
        Bank(keeper)
        shared = Bank(Model("shared", db_path=path), fill=False)
        extra = [Bank(Model("m" + str(i), db_path=path), fill=False) for i in range(max(THREADS))]
        for kind in ("procedure", "define"):
            _timed([shared], kind)  # warm up
            for layout in ("one model", "model per thread"):
                base = None
                for count in THREADS:
                    banks = [shared] * count if layout == "one model" else extra[:count]
                    rate = N / _timed(banks, kind)
                    base = base or rate
                    print(f"{kind:<9} {layout:<16} {count} thread(s) {rate:8.1f} ops/s   "
                          f"ratio {rate / base:4.2f}")
            rate = N / _timed_in_turn(extra, kind)
            print(f"{kind:<9} {len(extra)} models in turn, 1 thread {rate:8.1f} ops/s   "
                  f"ratio {rate / base:4.2f}")
        for bank in extra + [shared]:
            bank.m.close()
        keeper.close()


if __name__ == "__main__":
    main()
