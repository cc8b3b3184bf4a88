"""The long run of the incremental-view property test: 10,000 random edge inserts, weight updates
and deletes through a model's connection, on a cyclic graph behind a recursive Boolean view
(reachability) and a tropical view (shortest distance from node 1). After every 100 operations
both views, and the relation and column that queries read, must equal hand-written recursive SQL.

Run: python bench/bench_ivm_property.py [operations, default 10000] [seed, default 18]
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests" / "library" / "ivm"))

from ivm_graph import NODES, START, build_graph, distance_rules, reach_rules, run_operations, settle  # noqa: E402


def main(operations, seed):
    g = build_graph(NODES, START)
    reach_rules(g)
    distance_rules(g)
    settle(g)
    start = time.perf_counter()
    checks = run_operations(g, operations, seed=seed, check_every=100)
    elapsed = time.perf_counter() - start
    failures = getattr(g.model, "fivm_propagation_failures", None) or []
    assert not failures, failures[:3]
    print({"operations": operations, "checks": checks, "seconds": round(elapsed, 2),
           "ms_per_operation": round(elapsed * 1000 / operations, 3)})
    g.model.close()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10000, int(sys.argv[2]) if len(sys.argv) > 2 else 18)
