"""Random inserts and deletes through the model's connection keep both views equal to a recomputation."""

import random

from ivm_graph import CLOSURE_SQL, distances_sql, raw, reach_view, dist_view, settle

NODES = range(1, 13)
# Two cycles joined one way, so that deletes have to retract through cycles.
START = [(1, 2, 1.0), (2, 3, 2.0), (3, 1, 1.0), (3, 4, 3.0), (4, 5, 1.0), (5, 6, 2.0), (6, 4, 1.0),
         (7, 8, 1.0), (8, 7, 4.0), (9, 10, 2.0)]


def run_operations(g, operations, seed, check_every):
    rng = random.Random(seed)
    present = {(s, d): w for s, d, w in START}
    con = g.model.con
    checks = 0
    for step in range(1, operations + 1):
        # Evaluation waits for the checkpoints: each write alone goes through the proxy.
        g.model.auto_evaluate_rules = False
        if present and rng.random() < 0.45:
            s, d = rng.choice(sorted(present))
            con.execute("DELETE FROM edges WHERE src = ? AND dst = ?", [s, d])
            del present[(s, d)]
        else:
            s, d = rng.choice(NODES), rng.choice(NODES)
            if (s, d) in present:
                w = float(rng.randint(1, 5))
                con.execute("UPDATE edges SET w = ? WHERE src = ? AND dst = ?", [w, s, d])
            else:
                w = float(rng.randint(1, 5))
                con.execute("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", [s, d, w])
            present[(s, d)] = w
        if step % check_every == 0:
            closure = raw(g, CLOSURE_SQL)
            distances = raw(g, distances_sql(len(NODES)))
            assert reach_view(g) == closure, "step " + str(step)
            assert [(n, c) for n, c in dist_view(g)] == distances, "step " + str(step)
            g.model.auto_evaluate_rules = True
            settle(g)
            # What queries read: the relation's table and the property's column.
            assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == closure
            assert raw(g, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == distances
            checks += 1
    return checks


def test_random_writes_keep_the_views_equal_to_a_recomputation(graph):
    g = graph(nodes=NODES, edges=START)
    settle(g)
    assert run_operations(g, 1000, seed=18, check_every=100) == 10
    assert getattr(g.model, "fivm_propagation_failures", None) in (None, [])
