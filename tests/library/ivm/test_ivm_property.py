"""Random inserts and deletes through the model's connection keep both views equal to a recomputation,
whichever way the recursive rule is spelled."""

import pytest

from ivm_graph import NODES, SPELLINGS, START, raw, run_operations, settle


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_random_writes_keep_the_views_equal_to_a_recomputation(graph, spelling):
    g = graph(nodes=NODES, edges=START, spelling=spelling)
    settle(g)
    # Both spellings are kept by the view, not evaluated again in full.
    assert ("__fivm__rel_node_reach_node",) in raw(g, "SELECT unnest(vesk_fivm_view_names())")
    assert run_operations(g, 1000, seed=18, check_every=100) == 10
    assert getattr(g.model, "fivm_propagation_failures", None) in (None, [])
