"""Random inserts and deletes through the model's connection keep both views equal to a recomputation."""

from ivm_graph import NODES, START, run_operations, settle


def test_random_writes_keep_the_views_equal_to_a_recomputation(graph):
    g = graph(nodes=NODES, edges=START)
    settle(g)
    assert run_operations(g, 1000, seed=18, check_every=100) == 10
    assert getattr(g.model, "fivm_propagation_failures", None) in (None, [])
