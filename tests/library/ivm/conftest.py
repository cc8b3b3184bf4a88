"""Fixtures of the incremental-view tests."""

import pytest

from ivm_graph import build_graph, distance_rules, reach_rules


@pytest.fixture
def graph():
    made = []

    def make(nodes=range(1, 7), edges=((1, 2, 1.0), (2, 3, 2.0), (3, 1, 1.0), (1, 3, 5.0), (3, 4, 1.5)),
             bridge=True, rules=("reach", "dist"), spelling="member"):
        g = build_graph(nodes, edges, bridge)
        if "reach" in rules:
            reach_rules(g, spelling)
        if "dist" in rules:
            distance_rules(g)
        made.append(g)
        return g

    yield make
    for g in made:
        g.model.close()
