"""A query pinning the one source of a left-linear closure narrows the rules with its own comparison.

No table of keys and no extra concept: the rules take `a.id == value` as a filter for the one
evaluation; the rules stay dirty, and the next statement evaluates them whole. The rows are checked against networkx
and a hand-written recursive CTE, on adopted tables without key constraints holding cycles, a
self-loop, a duplicate edge, NULL endpoints and an edge into a node that is not an entity.
"""

import threading

import networkx as nx
import pytest

from morvik_duckdb import Integer, Model
from adopted_graph import adopted_graph
from engine_release import release_and_close

NODES = [1, 2, 3, 4, 5, 6, 7]
EDGES = [(1, 2), (1, 2), (2, 3), (3, 1), (3, 4), (4, 4), (4, 5), (5, 6), (6, 5), (3, 99), (2, None), (None, 3)]
CTE = (
    "WITH RECURSIVE c(s, t) AS (SELECT e.source_id, e.target_id FROM rel_node_edge_node e "
    "JOIN node a ON a.id = e.source_id JOIN node b ON b.id = e.target_id UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t "
    "JOIN node b ON b.id = e.target_id) SELECT s, t FROM c"
)
REACH = "SELECT source_id, target_id FROM rel_node_reach_node"


def oracle(source=None):
    graph = nx.DiGraph()
    graph.add_nodes_from(NODES)
    graph.add_edges_from((a, b) for a, b in EDGES if a in NODES and b in NODES)
    pairs = nx.transitive_closure(graph, reflexive=False).edges()
    return sorted((a, b) for a, b in pairs if source is None or a == source)


@pytest.fixture
def g():
    con = adopted_graph(NODES, EDGES)
    model = Model("pinned", connection=con)
    node = model.Concept("Node", table_name="node", identify_by={"id": Integer})
    model.Relationship(f"{node} links {node:edge}")
    model.Relationship(f"{node} reaches {node:reach}")
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(a.edge(b)).define(a.reach(b))
    model.where(a.reach(b), b.edge(c)).define(a.reach(c))
    yield model, node
    model.close()
    release_and_close(con)


def raw(model, sql):
    return sorted(tuple(r) for r in model.con._con.execute(sql).fetchall())


def pinned(model, node, source):
    a, b = node.ref(), node.ref()
    frame = model.where(a.reach(b), a.id == source).select(a.id, b.id).to_df()
    return sorted((int(s), int(t)) for s, t in frame.itertuples(index=False))


def statements(model, monkeypatch):
    sent = []
    proxy_class = type(model.con)
    execute = proxy_class.execute

    def spy(self, sql, *args, **kwargs):
        sent.append(str(sql))
        return execute(self, sql, *args, **kwargs)

    monkeypatch.setattr(proxy_class, "execute", spy)
    return sent


@pytest.mark.parametrize("source", [1, 3, 4, 5, 7, 99])
def test_a_pinned_closure_is_exact_and_narrowed_without_a_table_of_keys(g, monkeypatch, source):
    model, node = g
    sent = statements(model, monkeypatch)
    assert pinned(model, node, source) == oracle(source)
    assert oracle(source) == [row for row in raw(model, CTE) if row[0] == source]
    # Narrowed: only the pinned source's rows were derived, and the rules wait for a full evaluation.
    assert raw(model, REACH) == oracle(source)
    assert model.datalog_dirty and model._datalog_data_dirty
    assert not [s for s in sent if "magic" in s.lower()]
    assert not [t for (t,) in raw(model, "SELECT table_name FROM duckdb_tables()") if "magic" in t]
    # The filters were taken back: the next statement evaluates the whole rules.
    assert [len(rule.query.filters) for rule in model.datalog_rules] == [1, 2]
    assert sorted(tuple(r) for r in model.con.execute(REACH).fetchall()) == oracle() == raw(model, CTE)
    assert not model.datalog_dirty


def test_pinned_and_unpinned_queries_in_turn_follow_writes(g):
    model, node = g
    a, b = node.ref(), node.ref()
    unpinned = lambda: sorted(  # noqa: E731
        (int(s), int(t)) for s, t in model.where(a.reach(b)).select(a.id, b.id).to_df().itertuples(index=False))
    assert pinned(model, node, 5) == oracle(5)
    assert unpinned() == oracle()
    assert not model.datalog_dirty
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (6, 7), (7, 1)")
    EDGES.extend([(6, 7), (7, 1)])
    try:
        assert pinned(model, node, 5) == oracle(5) == [row for row in raw(model, CTE) if row[0] == 5]
        assert pinned(model, node, 7) == oracle(7)
        assert unpinned() == oracle() == raw(model, CTE)
    finally:
        del EDGES[-2:]


def test_pinned_queries_from_several_threads(g):
    model, node = g
    results, errors = {}, []

    def run(source):
        try:
            for _ in range(3):
                results.setdefault(source, []).append(pinned(model, node, source))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(source,)) for source in (1, 4, 5, 7)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert {source: rows for source, rows in results.items()} == {s: [oracle(s)] * 3 for s in (1, 4, 5, 7)}


def test_a_failed_evaluation_puts_the_whole_rules_back(g, monkeypatch, engine_down):
    model, node = g
    proxy_class, execute = engine_down(model)
    with pytest.raises(Exception, match="engine down"):
        pinned(model, node, 5)
    monkeypatch.setattr(proxy_class, "execute", execute)
    assert [len(rule.query.filters) for rule in model.datalog_rules] == [1, 2]
    assert model.datalog_dirty
    assert sorted(tuple(r) for r in model.con.execute(REACH).fetchall()) == oracle()
