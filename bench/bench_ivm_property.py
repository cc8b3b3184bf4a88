"""The long run of the incremental-view property test: 10,000 random edge inserts, weight updates
and deletes through a model's connection, on a cyclic graph behind a recursive Boolean view
(reachability) and a tropical view (shortest distance from node 1). After every 100 operations
both views, and the relation and column that queries read, must equal hand-written recursive SQL.

It runs once per spelling of the reachability rule (`p.reach(q)` and `reach(p, q)`), side by side:
both must take the view's road, so their times per operation should match (`x member` near 1).

Run: python bench/bench_ivm_property.py [operations, default 10000] [seed, default 18]
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests" / "library" / "ivm"))

from ivm_graph import (  # noqa: E402
    NODES, SPELLINGS, START, build_graph, distance_rules, reach_rules, run_operations, settle)


def run(operations, seed, spelling):
    g = build_graph(NODES, START)
    reach_rules(g, spelling)
    distance_rules(g)
    settle(g)
    start = time.perf_counter()
    checks = run_operations(g, operations, seed=seed, check_every=100)
    elapsed = time.perf_counter() - start
    failures = getattr(g.model, "fivm_propagation_failures", None) or []
    assert not failures, failures[:3]
    g.model.close()
    return checks, elapsed


def main(operations, seed):
    print("| spelling | operations | checks | seconds | ms per operation | x member |")
    print("|---|---:|---:|---:|---:|---:|")
    first = None
    for spelling in SPELLINGS:
        checks, elapsed = run(operations, seed, spelling)
        first = first or elapsed
        print("| {} | {} | {} | {:.2f} | {:.3f} | {:.2f} |".format(
            spelling, operations, checks, elapsed, elapsed * 1000 / operations, elapsed / first))
        sys.stdout.flush()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10000, int(sys.argv[2]) if len(sys.argv) > 2 else 18)
