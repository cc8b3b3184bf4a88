"""A large derived link bridge is stored without a key; every writer of it keeps it a set.

The closure here has more than 5,000 rows, so the evaluation stores its bridge made anew without
a primary key. The rows are checked against networkx and a hand-written recursive CTE. While rules
head the relation, other writers are refused; once the rules are gone the bridge stays unkeyed,
and the loaders and the procedural merge that write it must neither fail nor add a row twice.
"""

import networkx as nx
import pandas as pd
import pytest

from morvik_duckdb import Integer, Model

CHAIN = 120
# A chain with a back edge (a cycle through most nodes), a self-loop, a branch and an edge into
# a node that is not an entity (the rules read entities only).
EDGES = ([(i, i + 1) for i in range(CHAIN - 1)] + [(100, 20), (7, 7), (3, 500), (500, 501), (9, 9999)])
REACH = "SELECT source_id, target_id FROM rel_node_reach_node"
CTE = (
    "WITH RECURSIVE c(s, t) AS (SELECT e.source_id, e.target_id FROM rel_node_edge_node e "
    "JOIN node a ON a.id = e.source_id JOIN node b ON b.id = e.target_id UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t JOIN node b ON b.id = e.target_id) "
    "SELECT s, t FROM c"
)


def oracle(edges, nodes):
    graph = nx.DiGraph()
    graph.add_edges_from((a, b) for a, b in edges if a in nodes and b in nodes)
    return sorted(nx.transitive_closure(graph, reflexive=False).edges())


def _model(bridge_ddl=None):
    model = Model()
    if bridge_ddl:
        model.con.execute(bridge_ddl)
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Relationship(f"{node} links {node:edge}")
    model.Relationship(f"{node} reaches {node:reach}")
    nodes = set(range(CHAIN)) | {500, 501}
    model.con.execute("INSERT INTO node (id) SELECT unnest(?)", [sorted(nodes)])
    model.con.execute("INSERT INTO rel_node_edge_node SELECT * FROM (VALUES " +
                      ", ".join(f"({a}, {b})" for a, b in EDGES) + ")")
    return model, node, nodes


@pytest.fixture
def g():
    model, node, nodes = _model()
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(a.edge(b)).define(a.reach(b))
    model.where(a.reach(b), b.edge(c)).define(a.reach(c))
    yield model, node, nodes
    model.close()


def raw(model, sql):
    return sorted(tuple(r) for r in model.con._con.execute(sql).fetchall())


def queried(model, node):
    a, b = node.ref(), node.ref()
    frame = model.where(a.reach(b)).select(a.id, b.id).to_df()
    return sorted(tuple(int(v) for v in r) for r in frame.itertuples(index=False))


def has_key(model):
    return bool(raw(model, "SELECT 1 FROM duckdb_constraints() WHERE table_name = 'rel_node_reach_node' "
                           "AND constraint_type = 'PRIMARY KEY'"))


def test_the_closure_is_exact_and_stored_without_a_key(g):
    model, node, nodes = g
    expected = oracle(EDGES, nodes)
    assert len(expected) > 5_000
    assert queried(model, node) == expected == raw(model, CTE)
    assert raw(model, REACH) == expected
    assert not has_key(model)
    # A new edge: evaluated again, from the unkeyed bridge, to the new closure.
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (501, 0)")
    assert queried(model, node) == oracle(EDGES + [(501, 0)], nodes) == raw(model, CTE)


def _lookup_calls(model, node):
    model.define(node.lookup(id=0).reach(node.lookup(id=0)), node.lookup(id=0).reach(node.lookup(id=1)))


def _frame(model, node):
    w = model.data(pd.DataFrame({"a": [0, 0, 1, 0], "b": [0, 0, 0, 5]}))
    model.define(node.lookup(id=w.a).reach(node.lookup(id=w.b)))


def _relationship_fact(model, node):
    model.define(node.properties["reach"](node.lookup(id=0), node.lookup(id=0)))


def _entity(model, node):
    model.define(node.new(id=777, reach=node.lookup(id=0)))


def _merge(model, node):
    reach = node.properties["reach"]
    a, b = node.ref(), node.ref()
    with model.procedure(reach) as p:
        p.with_arity(0).upsert(reach(a, b), a.edge(b), b.id < 3)


@pytest.mark.parametrize("write, added", [
    (_lookup_calls, {(0, 0)}),
    (_frame, {(0, 0), (1, 0)}),
    (_relationship_fact, {(0, 0)}),
    (_entity, {(777, 0)}),
    (_merge, set()),
], ids=["lookup calls", "frame with repeats", "relationship fact", "entity with a link", "procedural merge"])
def test_writers_of_the_unkeyed_bridge_add_each_row_once(g, write, added):
    model, node, nodes = g
    expected = oracle(EDGES, nodes)
    assert queried(model, node) == expected and not has_key(model)
    with pytest.raises(ValueError, match="rule"):
        write(model, node)
    model.datalog_rules.clear()
    write(model, node)
    stored = raw(model, REACH)
    assert len(stored) == len(set(stored))
    assert set(stored) == set(expected) | added


@pytest.mark.parametrize("write, added", [
    (_lookup_calls, {(0, 0), (0, 1)}),
    (_frame, {(0, 1), (0, 0), (1, 0), (0, 5)}),
], ids=["lookup calls", "frame with repeats"])
def test_a_bridge_made_without_a_key_elsewhere_takes_each_row_once(write, added):
    # As a database file whose rules stored the bridge so in an earlier session, opened without them.
    model, node, _nodes = _model("CREATE TABLE rel_node_reach_node (source_id BIGINT NOT NULL, target_id BIGINT NOT NULL)")
    try:
        model.con.execute("INSERT INTO rel_node_reach_node VALUES (0, 1)")
        write(model, node)
        write(model, node)
        stored = raw(model, REACH)
        assert len(stored) == len(set(stored)) and set(stored) == added
    finally:
        model.close()
