"""Trivial questions answered isolated, one after another: every one must answer.

An in-memory demo model, the same small question each time, each run in a new child that
rebuilds the model from its declarations. Prints how many answered, the failures by message
and the time per question. With --drop-caches (root only) the kernel's dentry and inode
caches are dropped while the questions run, the condition under which a child once lost its
/proc folder to Landlock.

Run: PYTHONPATH=src python bench/bench_nlq_repeat.py [count] [--drop-caches]
"""

import collections
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "library", "nlq"))

import nlq_demo_world  # noqa: E402

from morvik_duckdb.nlq import NLQGenerationError, answer_question  # noqa: E402

CODE = "p = Person.ref()\nresult = where(p.age > 50).select(p.name).to_dict()"


def drop_caches_until(stop):
    while not stop.wait(0.5):
        with open("/proc/sys/vm/drop_caches", "w") as caches:
            caches.write("2")


def main():
    counts = [int(arg) for arg in sys.argv[1:] if arg.isdigit()]
    count = counts[0] if counts else 200
    model = nlq_demo_world.build(":memory:")
    stop = threading.Event()
    if "--drop-caches" in sys.argv:
        threading.Thread(target=drop_caches_until, args=(stop,), daemon=True).start()
    failures = collections.Counter()
    start = time.perf_counter()
    try:
        for _ in range(count):
            try:
                outcome = answer_question(model, "Who is over fifty?", lambda prompt: CODE,
                                          max_retries=0, timeout_seconds=60)
                if outcome.result != [{"name": "Dmitri"}]:
                    failures["wrong answer: " + repr(outcome.result)[:120]] += 1
            except NLQGenerationError as error:
                failures[error.last_error[:160]] += 1
    finally:
        stop.set()
        model.close()
    elapsed = time.perf_counter() - start
    print(f"{count - sum(failures.values())} of {count} answered, "
          f"{1000 * elapsed / count:.0f} ms per question")
    for message, times in failures.most_common():
        print(f"  {times} x {message}")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
