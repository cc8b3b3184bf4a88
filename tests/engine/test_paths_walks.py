"""Path walks (`Model.path(...).all_paths()`) against hand-written recursive SQL on a cyclic graph."""

import os
import random

import pytest

# 1 -> 2 -> 3 -> 1 (a cycle), 3 -> 4, 2 -> 4, 4 -> 5, and 6 alone.
EDGES = [(1, 2), (2, 3), (3, 1), (3, 4), (2, 4), (4, 5)]

# Every walk of min..max hops (nodes may repeat).
BOUNDED_SQL = """
WITH RECURSIVE w(nodes) AS (
    SELECT [pid] FROM item
    UNION ALL
    SELECT list_append(w.nodes, r.target_id) FROM w JOIN rel_item_next_item r ON r.source_id = w.nodes[-1]
    WHERE len(w.nodes) <= {max}
)
SELECT nodes FROM w WHERE len(nodes) - 1 BETWEEN {min} AND {max}
"""

# Without a maximum: no node twice, except a last hop back to the start, which ends the path.
UNBOUNDED_SQL = """
WITH RECURSIVE w(nodes, closed) AS (
    SELECT [pid], false FROM item
    UNION ALL
    SELECT list_append(w.nodes, r.target_id), r.target_id = w.nodes[1]
    FROM w JOIN rel_item_next_item r ON r.source_id = w.nodes[-1]
    WHERE NOT w.closed AND (r.target_id = w.nodes[1] OR NOT list_contains(w.nodes, r.target_id))
)
SELECT nodes FROM w WHERE len(nodes) - 1 >= {min}
"""


@pytest.fixture(scope="module")
def items(extension_path):
    from morvik_duckdb import Integer
    from morvik_duckdb.model.model import Model

    model = Model("path_walks")
    item = model.Concept("Item", identify_by={"pid": Integer})
    model.Relationship("{Concept:Item} links to {Concept:Item:next}")
    model.con.execute("INSERT INTO item (pid) SELECT range FROM range(1, 7)")
    model.con.execute(
        "INSERT INTO rel_item_next_item (source_id, target_id) VALUES "
        + ", ".join("(" + str(s) + ", " + str(t) + ")" for s, t in EDGES)
    )
    yield model, item
    model.close()


def _walks_of(df):
    """The node lists of the walk rows, one per path id."""
    walks = {}
    for rec in sorted(df.to_dict("records"), key=lambda r: (r["path_id"], r["step"])):
        walks.setdefault(rec["path_id"], []).append(int(rec["node"]))
    return sorted(tuple(nodes) for nodes in walks.values())


def _expected(model, sql):
    return sorted(tuple(int(n) for n in row[0]) for row in model.con.execute(sql).fetchall())


@pytest.mark.parametrize("low, high", [(1, 1), (1, 3), (0, 2), (2, 4), (3, 3)])
def test_bounded_walks_equal_recursive_sql(items, low, high):
    model, item = items
    p = model.path(item.next.repeat(low, high)).all_paths()
    df = model.select(p.path_id, p.nodes["index"].alias("step"), p.nodes(0).alias("node")).to_df()
    assert _walks_of(df) == _expected(model, BOUNDED_SQL.format(min=low, max=high))


@pytest.mark.parametrize("low", [0, 1, 2])
def test_unbounded_walks_are_bounded_by_the_graph(items, low):
    from morvik_duckdb.dsl.path import RepeatPattern

    model, item = items
    p = model.path(RepeatPattern(item.next, low, None)).all_paths()
    df = model.select(p.path_id, p.nodes["index"].alias("step"), p.nodes(0).alias("node")).to_df()
    assert _walks_of(df) == _expected(model, UNBOUNDED_SQL.format(min=low))


def test_endpoints_bind_the_first_and_last_node(items):
    model, item = items
    u, v = item.ref(), item.ref()
    p = model.path(u, item.next.repeat(2, 2), v).all_paths()
    df = model.where(u.pid == 1).select(u.pid.alias("start"), v.pid.alias("end"), p.path_id, p.length).to_df()
    assert set(df["start"]) == {1}
    got = sorted({(int(r.path_id), int(r.end), int(r.length)) for r in df.itertuples()})
    ends = sorted(w[-1] for w in _expected(model, BOUNDED_SQL.format(min=2, max=2)) if w[0] == 1)
    assert sorted(end for _, end, _ in got) == ends
    assert {length for _, _, length in got} == {2}


def test_node_references_read_each_node_of_the_walk(items):
    model, item = items
    u, v = item.ref(), item.ref()
    p = model.path(u, item.next.repeat(1, 2), v).all_paths()
    df = model.where(u.pid == 3, v.pid == 5).select(p.path_id, p.nodes["index"].alias("step"), item(p.nodes).pid.alias("node")).to_df()
    nodes = [int(r.node) for r in sorted(df.itertuples(), key=lambda r: r.step)]
    assert nodes == [3, 4, 5]


def test_walk_counts_match_across_two_independent_walks(items):
    model, item = items
    first = model.path(item.next.repeat(1, 1)).all_paths()
    second = model.path(item.next.repeat(1, 1)).all_paths()
    assert first._var_name != second._var_name
    from morvik_duckdb.std.aggregates import count

    df = model.select(count(first.path_id).alias("n")).to_df()
    assert int(df["n"][0]) == len(EDGES) * 2  # one row per node of each one-hop walk


SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))


def _oracle_walks(graph, low, high):
    """Node lists of the walks of low..high hops (high None: no node twice but a last hop back to
    the start) from every node, over networkx's graph of the edges (each edge once)."""
    found = []
    for start in graph.nodes:
        stack = [(start,)]
        while stack:
            nodes = stack.pop()
            hops = len(nodes) - 1
            if hops >= low and (high is None or hops <= high):
                found.append(nodes)
            if high is not None and hops == high:
                continue
            if high is None and hops and nodes[-1] == start:
                continue
            for t in graph.successors(nodes[-1]):
                if high is None and t in nodes and t != start:
                    continue
                stack.append(nodes + (t,))
    return sorted(found)


@pytest.mark.parametrize("seed", SEEDS)
def test_random_walks_on_keyless_edges_match_networkx(extension_path, seed):
    """Walks over a relationship whose rows repeat (the same edge, stated twice) or hold a NULL
    end (no edge), on tables without keys, against networkx's walks of the edges."""
    import networkx as nx

    from morvik_duckdb import Integer
    from morvik_duckdb.dsl.path import RepeatPattern
    from morvik_duckdb.model.model import Model

    rng = random.Random(seed)
    model = Model("path_walks_keyless")
    try:
        model.con.execute("CREATE TABLE item (pid BIGINT)")
        model.con.execute("CREATE TABLE rel_item_next_item (source_id BIGINT, target_id BIGINT)")
        item = model.Concept("Item", identify_by={"pid": Integer})
        model.Relationship("{Concept:Item} links to {Concept:Item:next}")
        n = rng.randint(2, 6)
        graph = nx.DiGraph()
        graph.add_nodes_from(range(n))
        model.con.execute(f"INSERT INTO item (pid) SELECT range FROM range({n})")
        for _ in range(rng.randint(1, 2 * n)):
            s, t = rng.randrange(n), rng.randrange(n)
            graph.add_edge(s, t)
            for _ in range(rng.choice([1, 1, 2])):
                model.con.execute("INSERT INTO rel_item_next_item VALUES (?, ?)", [s, t])
        model.con.execute("INSERT INTO rel_item_next_item VALUES (NULL, 0), (0, NULL)")
        for _ in range(3):
            low = rng.randint(0, 2)
            high = rng.choice([None, max(low, 1), low + 1, low + 2])
            pattern = RepeatPattern(item.next, low, high) if high is None else item.next.repeat(low, high)
            p = model.path(pattern).all_paths()
            df = model.select(p.path_id, p.nodes["index"].alias("step"), p.nodes(0).alias("node")).to_df()
            assert _walks_of(df) == _oracle_walks(graph, low, high), (low, high, sorted(graph.edges))
    finally:
        model.close()
