"""A closure derived by rules and stored straight from the engine's walk, small (emptied and
refilled) and large (from 5,000 pairs on the bridge is made anew), checked against networkx: both
spellings of the rule, a link table without keys holding repeated rows, NULL ends, ends that are no
entity, self-loops and cycles, the whole closure and a pinned source, before and after writes."""

import random
from collections import Counter

import networkx as nx
import pytest

from morvik_duckdb import Integer, Model


def expected_closure(nodes, pairs):
    """(a, b) for a path of one or more links a -> ... -> b between entities."""
    g = nx.DiGraph()
    g.add_edges_from((a, b) for a, b in pairs if a in nodes and b in nodes)
    out = set()
    for a, b in g.edges:
        out.add((a, b))
        out.update((a, c) for c in nx.descendants(g, b))
    return out


def random_links(rng, nodes, count):
    links = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(count)]
    links += [(7, 7), (links[0][1], links[0][0])]  # a self-loop and a cycle
    links += links[:5]  # repeated rows
    return links + [(3, None), (None, 4), (None, None), (2, nodes + 50), (nodes + 60, 1)]


def model_with(links, nodes, spelling):
    m = Model("closure_walk")
    m.con.execute("SET threads = 2")
    node = m.Concept("Node", identify_by={"id": Integer})
    edge = m.Relationship(f"{node} links {node:edge}")
    reach = m.Relationship(f"{node} reaches {node:reach}")
    m.con.execute(f"INSERT INTO node (id) SELECT i FROM range({nodes}) t(i)")
    # The link table keeps every row given: no key, NULL ends allowed.
    m.con.execute("CREATE OR REPLACE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT)")
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(p) for p in links])
    a, b, c = node.ref(), node.ref(), node.ref()
    if spelling == "member call":
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    else:
        m.where(edge(a, b)).define(reach(a, b))
        m.where(reach(a, b), edge(b, c)).define(reach(a, c))
    return m, node, reach


def closure_read(m, node, reach, source=None):
    a, b = node.ref(), node.ref()
    query = m.where(reach(a, b)) if source is None else m.where(reach(a, b), a.id == source)
    frame = query.select(a.id.alias("a"), b.id.alias("b")).to_df()
    pairs = list(zip(frame["a"].tolist(), frame["b"].tolist()))
    assert len(pairs) == len(set(pairs))
    return set(pairs)


@pytest.mark.parametrize("spelling", ["member call", "relationship call"])
@pytest.mark.parametrize("nodes, count", [(40, 60), (1_500, 1_200)], ids=["small closure", "large closure"])
def test_a_closure_stored_from_the_walk_is_exact(spelling, nodes, count):
    rng = random.Random(nodes)
    links = random_links(rng, nodes, count)
    m, node, reach = model_with(links, nodes, spelling)
    try:
        ids = set(range(nodes))
        for write in range(3):
            want = expected_closure(ids, links)
            if nodes > 100:
                assert len(want) > 5_000
            source = Counter(a for a, _ in want).most_common(1)[0][0]
            assert closure_read(m, node, reach, source) == {p for p in want if p[0] == source}
            assert closure_read(m, node, reach) == want
            if write == 0:
                new = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(20)]
                m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(p) for p in new])
                links += new
            elif write == 1:
                gone = links[10]
                m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", list(gone))
                links = [p for p in links if p != gone]
                m.con.execute("DELETE FROM node WHERE id = ?", [links[0][1]])
                ids.discard(links[0][1])
    finally:
        m.close()


@pytest.mark.parametrize("threads", [1, 3])
def test_a_closure_walked_on_the_threads_duckdb_is_given_is_exact(threads):
    # Enough sources (over 4,096 per thread) for the walks to split over every thread allowed.
    nodes, count = 30_000, 20_000
    links = random_links(random.Random(threads), nodes, count)
    m, node, reach = model_with(links, nodes, "member call")
    try:
        m.con.execute(f"SET threads = {threads}")
        want = expected_closure(set(range(nodes)), links)
        assert len({a for a, _ in want}) > 4_096 * threads
        assert closure_read(m, node, reach) == want
    finally:
        m.close()
