"""Generated code for a question: the isolated runner's added cost over the in-process runner.

A model of 100,000 people (1,000 companies) on a database file; two questions' code, one
aggregate and one filtered list. The isolated figure is a question's run when the child
started ahead of it has loaded the library (as it has while a language model writes the
code), and a cold one when no child waits. Goal: at most 300 ms added per question.

Run: PYTHONPATH=src python bench/bench_nlq.py [rows]
"""

import os
import sys
import tempfile
import time

from timing_support import median_time

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.nlq import execute_morvik_code, execute_morvik_code_isolated
from morvik_duckdb.nlq import sandbox

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
REPEAT = 7
# What a language model takes to write the next question's code, at the least.
THINKING_SECONDS = 3.0

QUESTIONS = {
    "people per company": (
        "p, c = Person.ref(), Company.ref()\n"
        "result = where(p.employer(c)).select(c.name, count(p).per(c).alias('people')).to_dict()"),
    "people over 95": (
        "p = Person.ref()\nresult = where(p.age > 95).select(p.name, p.age).to_dict()"),
}


def declare(model):
    company = model.Concept("Company", identify_by={"id": Integer})
    model.Property(f"{company} has {String:name}")
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {Integer:age}")
    model.Relationship(f"{person} works for {company:employer}")


def rebuild(connection):
    model = Model("bench_nlq", connection=connection)
    declare(model)
    return model


def build(path, rows):
    model = Model("bench_nlq", db_path=path)
    declare(model)
    companies = max(rows // 100, 1)
    model.con.execute(f"INSERT INTO company (id, name) SELECT i, 'company ' || i FROM range({companies}) t(i)")
    model.con.execute(f"INSERT INTO person (id, name, age) SELECT i, 'person ' || i, i % 100 "
                      f"FROM range({rows}) t(i)")
    model.con.execute(f"INSERT INTO rel_person_employer_company (source_id, target_id) "
                      f"SELECT i, i % {companies} FROM range({rows}) t(i)")
    model.con.execute("CHECKPOINT")
    return model


def isolated_warm(path, rebuild_fn, code):
    """Median of runs that each find a child that has finished starting up."""
    samples = []
    for _ in range(REPEAT):
        sandbox.warm_isolated_worker()
        time.sleep(THINKING_SECONDS)
        start = time.perf_counter()
        execute_morvik_code_isolated(path, rebuild_fn, code)
        samples.append(time.perf_counter() - start)
    samples.sort()
    return samples[len(samples) // 2]


def isolated_cold(path, rebuild_fn, code):
    sandbox._discard_spare()
    start = time.perf_counter()
    execute_morvik_code_isolated(path, rebuild_fn, code)
    elapsed = time.perf_counter() - start
    sandbox._discard_spare()
    return elapsed


def main():
    import bench_nlq  # the child imports the rebuild function by this module's name

    folder = tempfile.mkdtemp(prefix="bench-nlq-")
    path = os.path.join(folder, "model.db")
    model = build(path, ROWS)
    print(f"rows: {ROWS:,} people; database file {os.path.getsize(path) / 2 ** 20:.1f} MiB")
    for name, code in QUESTIONS.items():
        in_process = execute_morvik_code(model, code)
        isolated = execute_morvik_code_isolated(path, bench_nlq.rebuild, code)
        assert sorted(map(str, in_process)) == sorted(map(str, isolated)), name
        local = median_time(lambda: execute_morvik_code(model, code), REPEAT)
        warm = isolated_warm(path, bench_nlq.rebuild, code)
        cold = isolated_cold(path, bench_nlq.rebuild, code)
        print(f"{name} ({len(in_process)} rows): in process {local * 1000:.0f} ms, "
              f"isolated {warm * 1000:.0f} ms (added {(warm - local) * 1000:.0f} ms), "
              f"isolated with no child waiting {cold * 1000:.0f} ms")
    model.close()


if __name__ == "__main__":
    main()
