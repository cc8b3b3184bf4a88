"""Procedures on random graphs against the same steps in hand-written SQL and networkx.

The tables are made before the model, with key constraints or without: on the keyless copy some
bridge rows are stored twice, and rows with a NULL end or an end that is no node stand beside the
edges. Distances hold NULLs. A breadth-first fixpoint loop gives networkx's levels, a closure loop
gives networkx's reachable pairs, and a random sequence of assigns, upserts and empties leaves the
tables as the hand-written statements of the same changes leave a plain DuckDB database.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random
from collections import Counter

import duckdb
import networkx as nx
import pytest

from morvik_duckdb import Integer, Model

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "4")))
NO_NODE = 999


def setup_sql(rng, keyless):
    """The statements that make and fill the tables, and the edges between nodes."""
    key = "" if keyless else " PRIMARY KEY"
    pair_key = "" if keyless else ", PRIMARY KEY (source_id, target_id)"
    ids = rng.sample(range(1, 30), rng.randint(2, 8))
    statements = [
        f"CREATE TABLE node (id BIGINT{key}, dist BIGINT)",
        f"CREATE TABLE rel_node_next_node (source_id BIGINT, target_id BIGINT{pair_key})",
        f"CREATE TABLE rel_node_reach_node (source_id BIGINT, target_id BIGINT{pair_key})",
    ]
    for n in ids:
        dist = rng.choice([None, 0, 1, 2, 5, 9])
        statements.append(f"INSERT INTO node VALUES ({n}, {'NULL' if dist is None else dist})")
    edges = set()
    for _ in range(rng.randint(0, 14)):
        u, v = rng.choice(ids), rng.choice(ids + [NO_NODE])
        edges.add((u, v))
    for u, v in sorted(edges):
        copies = 2 if keyless and rng.random() < 0.3 else 1
        statements += [f"INSERT INTO rel_node_next_node VALUES ({u}, {v})"] * copies
    if keyless:
        statements.append(f"INSERT INTO rel_node_next_node VALUES (NULL, {ids[0]}), ({ids[-1]}, NULL), (NULL, NULL)")
    graph = nx.DiGraph()
    graph.add_nodes_from(ids)
    graph.add_edges_from((u, v) for u, v in edges if v in graph)
    return ids, statements, graph


class Fixture:
    def __init__(self, seed, keyless):
        self.rng, self.keyless = random.Random(seed * 17 + keyless), keyless
        self.ids, self.setup, self.graph = setup_sql(self.rng, keyless)
        self.m = Model("random_procedures")
        for sql in self.setup:
            self.m.con.execute(sql)
        self.node = self.m.Concept("Node", identify_by={"id": Integer})
        self.dist = self.m.Property(f"{self.node} has {Integer:dist}")
        self.next = self.m.Relationship(f"{self.node} links to {self.node:next}")
        self.reach = self.m.Relationship(f"{self.node} reaches {self.node:reach}")

    def tables(self, con):
        return {
            "node": sorted(con.execute("SELECT id, dist FROM node").fetchall(), key=repr),
            "next": Counter(con.execute("SELECT source_id, target_id FROM rel_node_next_node").fetchall()),
            "reach": Counter(con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall()),
        }

    def after_sql(self, statements):
        con = duckdb.connect()
        for sql in self.setup + statements:
            con.execute(sql)
        return self.tables(con)


@pytest.fixture(params=[(seed, keyless) for seed in SEEDS for keyless in (False, True)],
                ids=lambda p: f"{p[0]}-{'keyless' if p[1] else 'keyed'}")
def fixture(request):
    f = Fixture(*request.param)
    yield f
    f.m.close()


def test_breadth_first_levels_are_those_of_networkx(fixture):
    f, m = fixture, fixture.m
    start = f.rng.choice(f.ids)
    with m.procedure(f.dist) as p:
        a, b = f.node.ref(), f.node.ref()
        level = m.Property(f"{Integer:level}")
        p.empty(f.dist)
        p.assign(level(0))
        p.assign(a.dist(0), a.id == start)
        with p.loop():
            p.with_arity(0).upsert(b.dist(level + 1), a.next(b), a.dist == level, b.dist == None)  # noqa: E711
            p.assign(level(level + 1))
            p.break_if(a.dist == level, empty=True)
    levels = nx.single_source_shortest_path_length(f.graph, start)
    assert dict(m.con.execute("SELECT id, dist FROM node").fetchall()) == {n: levels.get(n) for n in f.ids}


def closure(f, m):
    with m.procedure(f.reach) as p:
        a, b, c = f.node.ref(), f.node.ref(), f.node.ref()
        step = m.Property(f"{Integer:step}")
        p.assign(step(0))
        p.assign(f.reach(a, b), a.next(b))
        with p.loop():
            p.with_arity(0).upsert(f.reach(a, c), f.reach(a, b), f.next(b, c))
            p.assign(step(step + 1))
            p.break_if(step >= len(f.ids))


def test_a_closure_loop_reaches_the_pairs_of_networkx(fixture):
    """A bridge without a key over its pair takes no upsert: the block is refused and takes back
    what it wrote before."""
    f, m = fixture, fixture.m
    if f.keyless:
        before = f.tables(m.con)
        with pytest.raises(ValueError, match="requires a UNIQUE/PRIMARY KEY constraint"):
            closure(f, m)
        assert f.tables(m.con) == before
        return
    closure(f, m)
    want = Counter((u, v) for u in f.ids for v in nx.descendants(f.graph, u) | (
        {u} if any(u in cycle for cycle in nx.simple_cycles(f.graph)) else set()))
    assert f.tables(m.con)["reach"] == want


def random_statement(rng, f):
    """(procedure statement over references a and b, the hand-written SQL of the same change)."""
    t, k, i = rng.choice([0, 1, 2, 5]), rng.choice([1, 3]), rng.choice(f.ids)
    return rng.choice([
        (lambda p, a, b: p.assign(a.dist(a.dist + k), a.dist >= t),
         [f"UPDATE node SET dist = CASE WHEN dist >= {t} THEN dist + {k} END"]),
        (lambda p, a, b: p.with_arity(0).upsert(a.dist(k), a.id == i),
         [f"UPDATE node SET dist = {k} WHERE id = {i}"]),
        (lambda p, a, b: p.with_arity(0).upsert(a.dist(a.dist * 2), a.dist < t),
         [f"UPDATE node SET dist = dist * 2 WHERE dist < {t}"]),
        (lambda p, a, b: p.empty(f.dist), ["UPDATE node SET dist = NULL"]),
        (lambda p, a, b: p.assign(a.dist(k), a.next(b)),
         [f"UPDATE node SET dist = CASE WHEN id IN (SELECT e.source_id FROM rel_node_next_node e "
          f"JOIN node n ON n.id = e.target_id) THEN {k} END"]),
        (lambda p, a, b: p.assign(f.next(a, b), a.next(b), a.id <= b.id),
         ["CREATE TEMP TABLE kept AS SELECT DISTINCT e.source_id, e.target_id FROM rel_node_next_node e "
          "JOIN node s ON s.id = e.source_id JOIN node d ON d.id = e.target_id WHERE s.id <= d.id",
          "DELETE FROM rel_node_next_node", "INSERT INTO rel_node_next_node SELECT * FROM kept",
          "DROP TABLE kept"]),
        (lambda p, a, b: p.empty(f.next), ["DELETE FROM rel_node_next_node"]),
    ] + ([] if f.keyless else [  # a bridge without a key over its pair takes no upsert
        (lambda p, a, b: p.with_arity(0).upsert(f.next(a, b), a.dist == b.dist + k),
         [f"INSERT INTO rel_node_next_node SELECT DISTINCT s.id, d.id FROM node s, node d "
          f"WHERE s.dist = d.dist + {k} AND NOT EXISTS (SELECT 1 FROM rel_node_next_node e "
          f"WHERE e.source_id = s.id AND e.target_id = d.id)"]),
    ]))


def test_random_statement_sequences_write_what_the_sql_writes(fixture):
    f, m = fixture, fixture.m
    steps = [random_statement(f.rng, f) for _ in range(f.rng.randint(2, 5))]
    with m.procedure(f.dist, f.next) as p:
        a, b = f.node.ref(), f.node.ref()
        for body, _ in steps:
            body(p, a, b)
    assert f.tables(m.con) == f.after_sql([sql for _, statements in steps for sql in statements])
