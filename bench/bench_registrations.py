"""Sending a model's registrations to the engine: batched against one statement per call.

The registrations of 200 concepts with 10 properties each are queued in a `CatalogBatch` and
flushed (multi-row statements, up to 1000 rows each); the same calls are then sent one
statement per call.

Run: PYTHONPATH=src python bench/bench_registrations.py [concepts] [properties]
"""

import sys
import time

from morvik_duckdb import Model
from morvik_duckdb.schema.catalog_batch import CatalogBatch

CONCEPTS = int(sys.argv[1]) if len(sys.argv) > 1 else 200
PROPERTIES = int(sys.argv[2]) if len(sys.argv) > 2 else 10


class CountingConnection:
    """Counts the statements that reach the raw connection."""

    def __init__(self, con):
        self._con = con
        self.count = 0

    def execute(self, *args, **kwargs):
        self.count += 1
        return self._con.execute(*args, **kwargs)


def calls():
    for c in range(CONCEPTS):
        yield "vesk_register_concept", (f"C{c}", f"c{c}", "key", "")
        for p in range(PROPERTIES):
            yield "vesk_register_property", (f"C{c}", f"p{p}", f"p{p}")


def main():
    model = Model("bench_registrations")
    raw = model.con._con
    batch = CatalogBatch()
    for function, args in calls():
        batch.add(function, args)
    counting = CountingConnection(raw)
    start = time.perf_counter()
    failures = batch.flush(counting)
    batched = time.perf_counter() - start
    assert not failures, failures[:3]

    count = 0
    start = time.perf_counter()
    for function, args in calls():
        marks = ", ".join("?" for _ in args)
        raw.execute(f"SELECT {function}({marks})", list(args)).fetchall()
        count += 1
    single = time.perf_counter() - start

    print(f"{CONCEPTS} concepts x {PROPERTIES} properties = {count} registrations")
    print(f"batched:                {counting.count:5d} statements  {batched:.3f} s")
    print(f"one statement per call: {count:5d} statements  {single:.3f} s  "
          f"({single / batched:.1f}x the batched time)")
    model.close()


if __name__ == "__main__":
    main()
