"""A stratified program (a recursive closure, a relation that negates it, a count over it) kept up
to date while random writes change the links between queries, against recursive SQL over the same
tables.

The writes insert and delete links (on a table without keys, a link stored twice among them) and
add nodes, through the model's connection and past it on the raw DuckDB connection (followed by the
model's `flush()`, which such writes ask for), one statement or several at a time, some inside a
transaction that commits or rolls back;
after each batch the closure, the pairs it misses and each node's count of reached nodes are read
through queries (both roads) and compared with the hand SQL. The closure is written with the member
call and with the relationship call, and evaluated in full and through the incremental views. Random writes per seed; MORVIK_RANDOM_SEEDS=200 runs seeds
0..199.
"""

import os
import random

import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer
from morvik_duckdb.std import aggregates as agg
from random_people import assert_rows_of_hand_sql

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))
N = 9

CLOSURE = ("WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node "
           "UNION SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.t) ")


def graph_model(spelling, keyless=False, bridge=False):
    m = md.Model()
    if keyless:
        m.con.execute("CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT)")
    if bridge:
        m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Integer:fanout}")
    edge = m.Relationship(f"{node} links {node:edge}")
    reach = m.Relationship(f"{node} reaches {node:reach}")
    miss = m.Relationship(f"{node} misses {node:miss}")
    p, q, r = node.ref(), node.ref(), node.ref()
    if spelling == "member":
        m.where(p.edge(q)).define(p.reach(q))
        m.where(p.reach(q), q.edge(r)).define(p.reach(r))
    else:
        m.where(edge(p, q)).define(reach(p, q))
        m.where(reach(p, q), edge(q, r)).define(reach(p, r))
    a, b = node.ref(), node.ref()
    m.where(a.id != b.id, md.not_(reach(a, b))).define(miss(a, b))
    c, d = node.ref(), node.ref()
    m.where(c.id >= 0).define(c.fanout(agg.count(d).where(reach(c, d))))
    for i in range(1, N + 1):
        m.con.execute("INSERT INTO node (id) VALUES (?)", [i])
    return m, node, reach, miss


def queries(m, node, reach, miss):
    a, b = node.ref(), node.ref()
    c, d = node.ref(), node.ref()
    n = node.ref()
    return [
        (m.where(reach(a, b)).select(a.id, b.id),
         CLOSURE + "SELECT DISTINCT a.id, b.id FROM r JOIN node a ON a.id = r.s JOIN node b ON b.id = r.t"),
        (m.where(miss(c, d)).select(c.id, d.id),
         CLOSURE + "SELECT a.id, b.id FROM node a, node b WHERE a.id <> b.id "
                   "AND NOT EXISTS (SELECT 1 FROM r WHERE r.s = a.id AND r.t = b.id)"),
        (m.where(n.fanout >= 0).select(n.id, n.fanout),
         CLOSURE + "SELECT a.id, (SELECT count(DISTINCT r.t) FROM r JOIN node b ON b.id = r.t WHERE r.s = a.id) "
                   "FROM node a"),
    ]


def write_batch(rng, m, nodes, links, keyless):
    """A few random writes, through the model's connection or on the raw connection (then the
    model's flush, as writes the library does not see ask for)."""
    statements = []
    for _ in range(rng.randint(1, 3)):
        roll = rng.random()
        if roll < 0.45:
            s, t = rng.choice(nodes), rng.choice(nodes)
            if (s, t) in links and not keyless:
                continue
            links.add((s, t))
            statements.append((f"INSERT INTO rel_node_edge_node (source_id, target_id) VALUES ({s}, {t})"))
        elif roll < 0.85:
            s = rng.choice(nodes)
            gone = sorted(t for a, t in links if a == s)[:1]
            links.difference_update((s, t) for t in gone)
            statements.append(f"DELETE FROM rel_node_edge_node WHERE source_id = {s} "
                              f"AND target_id IN (SELECT target_id FROM rel_node_edge_node WHERE source_id = {s} "
                              f"ORDER BY target_id LIMIT 1)")
        else:
            nodes.append(max(nodes) + 1)
            statements.append(f"INSERT INTO node (id) VALUES ({nodes[-1]})")
    raw = rng.random() < 0.4
    con = m.con._con if raw else m.con
    ending = rng.choice([None, None, "COMMIT", "ROLLBACK"]) if not raw else None
    if ending:
        con.execute("BEGIN")
    if rng.random() < 0.3 and statements:
        con.execute("; ".join(statements))
    else:
        for statement in statements:
            con.execute(statement)
    if ending:
        con.execute(ending)
        if ending == "ROLLBACK":
            links.clear()
            links.update(m.con._con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall())
            del nodes[len(m.con._con.execute("SELECT id FROM node").fetchall()):]
    if raw:
        m.flush()
    return statements, raw, ending


@pytest.mark.parametrize("keyless, bridge", [(False, False), (True, False), (False, True)],
                         ids=["keyed", "keyless", "incremental"])
@pytest.mark.parametrize("spelling", ["member", "relationship"])
@pytest.mark.parametrize("seed", SEEDS)
def test_stratified_rules_follow_random_writes(seed, spelling, keyless, bridge):
    rng = random.Random(seed + 14000)
    m, node, reach, miss = graph_model(spelling, keyless, bridge)
    nodes = list(range(1, N + 1))
    links = set()
    try:
        for s in range(1, N + 1):
            t = rng.choice(nodes)
            links.add((s, t))
            m.con.execute("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)", [s, t])
        history = []
        for step in range(5):
            history.append(write_batch(rng, m, nodes, links, keyless))
            for q, sql in queries(m, node, reach, miss):
                assert_rows_of_hand_sql(m, q, sql, (step, history))
    finally:
        m.close()
