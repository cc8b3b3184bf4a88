"""The dependency graph of rule members and its strongly connected components."""

import sys
import types

import pytest

from morvik_duckdb.reasoners.rules.datalog_scc import compute_sccs, is_recursive_component


class Node:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def rule(heads, *reads):
    """A rule writing `heads` from `reads`, each a node or a (node, kind) pair."""
    body = {r if isinstance(r, tuple) else (r, "normal") for r in reads}
    return types.SimpleNamespace(head_properties=set(heads), body_properties=body)


def assert_topological(sccs, adj):
    where = {}
    for i, component in enumerate(sccs):
        for node in component:
            assert node not in where
            where[node] = i
    assert set(where) == set(adj)
    for read, written in ((r, w) for r, ws in adj.items() for w in ws):
        assert where[read] <= where[written]


A, B, C = Node("A"), Node("B"), Node("C")


def test_empty_rule_list():
    assert compute_sccs([]) == ([], {}, {}, set(), set())


@pytest.mark.parametrize("rules, components, recursive", [
    ([rule([A])], [[A]], [False]),
    ([rule([A], A)], [[A]], [True]),
    ([rule([C], B), rule([B], A)], [[A], [B], [C]], [False, False, False]),
    ([rule([B], A), rule([C], B)], [[A], [B], [C]], [False, False, False]),
])
def test_components_in_dependency_order(rules, components, recursive):
    sccs, defining, adj, _, _ = compute_sccs(rules)
    assert sccs == components
    assert [is_recursive_component(c, adj) for c in sccs] == recursive
    for r in rules:
        for head in r.head_properties:
            assert r in defining[head]


def test_a_cycle_is_one_component_ending_at_its_root():
    sccs, _, adj, _, _ = compute_sccs([rule([A], B), rule([B], A)])
    (component,) = sccs
    assert set(component) == {A, B} and is_recursive_component(component, adj)
    # The walk enters the cycle at the first node it meets; that root is popped last.
    assert component[-1] is A


def test_negated_and_aggregate_edges():
    negation = rule([A], (B, "negated"))
    back = rule([B], A)
    two_heads = rule([B, C], (A, "aggregate"))
    both_ways = rule([C], (B, "normal"), (B, "negated"))
    sccs, defining, adj, negated, aggregated = compute_sccs([negation, back, two_heads, both_ways])
    assert (B, A) in negated and (B, C) in negated and len(negated) == 2
    assert aggregated == {(A, B), (A, C)}
    assert defining[B] == [back, two_heads] and defining[C] == [two_heads, both_ways]
    assert adj[B] == {A, C}
    assert {frozenset(c) for c in sccs} == {frozenset({A, B}), frozenset({C})}


def test_only_head_members_define_rules():
    _, defining, adj, _, _ = compute_sccs([rule([B], A)])
    assert list(defining) == [B] and adj == {B: set(), A: {B}}


def test_chain_of_thousands_of_rules_without_recursion():
    nodes = [Node("p" + str(i)) for i in range(5000)]
    rules = [rule([nodes[i + 1]], nodes[i]) for i in range(len(nodes) - 1)]
    rules.reverse()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100)
    try:
        sccs, _, adj, _, _ = compute_sccs(rules)
    finally:
        sys.setrecursionlimit(limit)
    assert sccs == [[n] for n in nodes]
    assert not any(is_recursive_component(c, adj) for c in sccs)


def test_big_cycle_with_tails_is_one_component():
    ring = [Node("r" + str(i)) for i in range(3000)]
    rules = [rule([ring[(i + 1) % len(ring)]], ring[i]) for i in range(len(ring))]
    before, after = Node("before"), Node("after")
    rules += [rule([ring[0]], before), rule([after], ring[1500])]
    sccs, _, adj, _, _ = compute_sccs(rules)
    assert sccs[0] == [before] and sccs[-1] == [after]
    assert len(sccs) == 3 and set(sccs[1]) == set(ring)
    assert is_recursive_component(sccs[1], adj)
    assert_topological(sccs, adj)


def test_random_graphs_are_split_soundly():
    import random

    rng = random.Random(7)
    for _ in range(30):
        nodes = [Node(str(i)) for i in range(40)]
        rules = [rule([rng.choice(nodes)], *rng.sample(nodes, rng.randint(0, 3))) for _ in range(50)]
        sccs, _, adj, _, _ = compute_sccs(rules)
        assert_topological(sccs, adj)
        # Two nodes share a component exactly when each reaches the other.
        reach = {n: _reachable(n, adj) for n in adj}
        for component in sccs:
            for x in component:
                for y in component:
                    assert y in reach[x]
        where = {n: i for i, comp in enumerate(sccs) for n in comp}
        for x in adj:
            for y in reach[x]:
                if x in reach[y]:
                    assert where[x] == where[y]


def _reachable(start, adj):
    seen, stack = {start}, [start]
    while stack:
        for w in adj[stack.pop()]:
            if w not in seen:
                seen.add(w)
                stack.append(w)
    return seen


def test_a_body_entry_that_is_no_pair_raises():
    bad = types.SimpleNamespace(head_properties={A}, body_properties={"x"})
    with pytest.raises(ValueError):
        compute_sccs([bad])
