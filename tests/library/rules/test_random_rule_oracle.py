"""Randomized differential test of what rules derive: a random program of rules over a small
random graph, read back through queries and compared with a Python fixpoint over the stored rows.

Each seed builds a model of nodes (an optional weight, tag and parent on every node) linked by an
`edge` bridge, and a random program drawn from the rule families below: the closure of the edges
(left-linear, right-linear or doubling, optionally gated by a condition on the node reached), the
pairs it misses (negation), the nodes without outgoing edges (absence), a derived concept grown
along the edges from a seed condition, the ancestors along the parent property, the symmetric
closure of one step, per-node counts and sums over the closure (aggregates in a rule body), and
entities of a concept of their own created per edge, with a field read from the edge's target.
The data has NULLs in every non-identity column, duplicated edges (on the tables without key
constraints), self-loops, cycles, links and parents that name no node, and empty tables. After the
first comparison a few random writes (insert, delete, update through `model.con`) change the
tables, and every derived relation is compared again after each: the writes take support away
as well as give it (an edge out of a sink, an edge or a seed of the grown concept gone, a node
deleted, a field a created entity copies changed), and what rules derived must go with it. Every seed also runs with the
incremental views (`enable_fivm_bridge`).

The oracle never asks the engine: it reads the rows with the plain DuckDB connection and derives
each relation in Python. A link or parent whose end is no stored node is no link.

`SEEDS` run in the suite; `MORVIK_RULE_FUZZ_SEEDS` set to a count (`300`) or a range (`100-400`)
hunts with more, and `MORVIK_RULE_FUZZ_FAMILIES=reach,miss` draws only those families.
"""

import os
import random
from collections import Counter

import pandas as pd
import pytest

from fuzz_seeds import fuzz_seeds
import morvik_duckdb as md
from morvik_duckdb import Integer, String
from morvik_duckdb.std import aggregates as agg

SEEDS = list(range(10))

WEIGHTS = [1, 2, 2, 5, None]
TAGS = ["x", "y", "x", None]
FAMILIES = ["reach", "miss", "sink", "hot", "anc", "sym", "fanout", "wsum", "made"]
# families resting on the closure
NEEDS_REACH = {"miss", "fanout", "wsum"}

KEYLESS_DDL = """
CREATE TABLE node (id BIGINT, w BIGINT, tag VARCHAR, parent_id BIGINT);
CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT);
CREATE TABLE made (mid BIGINT, far BIGINT);
"""


def _families():
    text = os.environ.get("MORVIK_RULE_FUZZ_FAMILIES")
    return text.split(",") if text else FAMILIES


# ---------------------------------------------------------------------------
# Node conditions, as the language writes them and as Python reads them
# ---------------------------------------------------------------------------

CONDITIONS = {
    "w>=2": (lambda n: n.w >= 2, lambda row: row["w"] is not None and row["w"] >= 2),
    "w==2": (lambda n: n.w == 2, lambda row: row["w"] == 2),
    "w!=None": (lambda n: n.w != None, lambda row: row["w"] is not None),  # noqa: E711
    "tag==x": (lambda n: n.tag == "x", lambda row: row["tag"] == "x"),
    "tag!=x": (lambda n: n.tag != "x", lambda row: row["tag"] is not None and row["tag"] != "x"),
    "w<5|tag==y": (lambda n: (n.w < 5) | (n.tag == "y"),
                   lambda row: (row["w"] is not None and row["w"] < 5) or row["tag"] == "y"),
}


class Program:
    """A model with a random program of rules, the queries that read what they derive, and the
    Python oracle for each."""

    def __init__(self, rng, keyless, bridge):
        m = self.model = md.Model()
        if keyless:
            m.con.execute(KEYLESS_DDL)
        self.bridge = bridge
        if bridge:
            m.enable_fivm_bridge = True
        node = self.node = m.Concept("Node", identify_by={"id": Integer})
        m.Property(f"{node} has {Integer:w}")
        m.Property(f"{node} has {String:tag}")
        m.Property(f"{node} has {node:parent}")
        self.edge = m.Relationship(f"{node} links {node:edge}")
        drawn = _families()
        chosen = [f for f in drawn if rng.random() < 0.5] or [rng.choice(drawn)]
        if NEEDS_REACH & set(chosen) and "reach" not in chosen:
            chosen.append("reach")
        self.families = sorted(chosen, key=FAMILIES.index)
        self.choices = {}
        self.queries = {}
        self.written = False
        for family in self.families:
            getattr(self, "_rule_" + family)(rng)

    def describe(self):
        return ", ".join(f"{f}{self.choices.get(f, '')}" for f in self.families)

    # -- the rules ----------------------------------------------------------

    def _rule_reach(self, rng):
        m, node, edge = self.model, self.node, self.edge
        reach = self.reach = m.Relationship(f"{node} reaches {node:reach}")
        form = rng.choice(["left", "right", "doubling"])
        gate = rng.choice([None, None] + list(CONDITIONS))
        self.choices["reach"] = f"({form}, gate {gate})"
        self.reach_form, self.reach_gate = form, gate
        cond = CONDITIONS[gate][0] if gate else None
        p, q, r = node.ref(), node.ref(), node.ref()
        m.where(edge(p, q), *([cond(q)] if cond else [])).define(reach(p, q))
        if form == "left":
            m.where(reach(p, q), edge(q, r), *([cond(r)] if cond else [])).define(reach(p, r))
        elif form == "right":
            m.where(edge(p, q), reach(q, r), *([cond(q)] if cond else [])).define(reach(p, r))
        else:
            m.where(reach(p, q), reach(q, r)).define(reach(p, r))
        a, b = node.ref(), node.ref()
        self.queries["reach"] = m.where(reach(a, b)).select(a.id, b.id.alias("t"))

    def _rule_miss(self, rng):
        m, node = self.model, self.node
        miss = m.Relationship(f"{node} misses {node:miss}")
        a, b = node.ref(), node.ref()
        m.where(a.id != b.id, md.not_(self.reach(a, b))).define(miss(a, b))
        c, d = node.ref(), node.ref()
        self.queries["miss"] = m.where(miss(c, d)).select(c.id, d.id.alias("t"))

    def _rule_sink(self, rng):
        m, node = self.model, self.node
        sink = m.Concept("Sink", extends=[node])
        p, q = node.ref(), node.ref()
        m.where(agg.not_exists(q).where(self.edge(p, q))).define(sink(p))
        s = sink.ref()
        self.queries["sink"] = m.select(s.id)

    def _rule_hot(self, rng):
        m, node = self.model, self.node
        hot = m.Concept("Hot", extends=[node])
        seed = rng.choice(list(CONDITIONS))
        self.choices["hot"] = f"(seed {seed})"
        self.hot_seed = seed
        p, q = node.ref(), node.ref()
        m.where(CONDITIONS[seed][0](p)).define(hot(p))
        # a member read through a subconcept's reference is the subconcept's own storage; the
        # growth follows the nodes' edges, so it tests the membership of a node
        m.where(hot(p), self.edge(p, q)).define(hot(q))
        k = hot.ref()
        self.queries["hot"] = m.select(k.id)

    def _rule_anc(self, rng):
        m, node = self.model, self.node
        anc = m.Relationship(f"{node} descends from {node:anc}")
        p, q, r = node.ref(), node.ref(), node.ref()
        m.where(p.parent == q).define(anc(p, q))
        m.where(anc(p, q), q.parent == r).define(anc(p, r))
        a, b = node.ref(), node.ref()
        self.queries["anc"] = m.where(anc(a, b)).select(a.id, b.id.alias("t"))

    def _rule_sym(self, rng):
        m, node = self.model, self.node
        sym = m.Relationship(f"{node} touches {node:sym}")
        p, q = node.ref(), node.ref()
        m.where(self.edge(p, q)).define(sym(p, q))
        m.where(self.edge(q, p)).define(sym(p, q))
        a, b = node.ref(), node.ref()
        self.queries["sym"] = m.where(sym(a, b)).select(a.id, b.id.alias("t"))

    def _rule_fanout(self, rng):
        m, node = self.model, self.node
        m.Property(f"{node} has {Integer:fanout}")
        c, d = node.ref(), node.ref()
        m.where(c.id >= 0).define(c.fanout(agg.count(d).where(self.reach(c, d))))
        n = node.ref()
        self.queries["fanout"] = m.where(n.fanout >= 0).select(n.id, n.fanout)

    def _rule_wsum(self, rng):
        m, node = self.model, self.node
        m.Property(f"{node} has {Integer:wsum}")
        c, d = node.ref(), node.ref()
        m.where(self.reach(c, d)).define(c.wsum(agg.sum(d.w).per(c)))
        n = node.ref()
        self.queries["wsum"] = m.where(n.wsum != None).select(n.id, n.wsum)  # noqa: E711

    def _rule_made(self, rng):
        m, node = self.model, self.node
        made = m.Concept("Made", identify_by={"mid": Integer})
        m.Property(f"{made} has {Integer:far}")
        p, q = node.ref(), node.ref()
        m.where(self.edge(p, q)).define(made.new(mid=p.id * 100 + q.id, far=q.w))
        k = made.ref()
        self.queries["made"] = m.select(k.mid, k.far)

    # -- the oracle ---------------------------------------------------------

    def expected(self):
        raw = self.model.con._con
        rows = raw.execute("SELECT id, w, tag, parent_id FROM node").fetchall()
        nodes = {r[0]: {"w": r[1], "tag": r[2], "parent": r[3]} for r in rows if r[0] is not None}
        edges = {(s, t) for s, t in raw.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()
                 if s in nodes and t in nodes}
        out = {}
        reach = set()
        if "reach" in self.families:
            gate = CONDITIONS[self.reach_gate][1] if self.reach_gate else (lambda row: True)
            steps = {(s, t) for s, t in edges if gate(nodes[t])}
            reach = _closure(steps)
            out["reach"] = Counter(reach)
        if "miss" in self.families:
            out["miss"] = Counter((a, b) for a in nodes for b in nodes if a != b and (a, b) not in reach)
        if "sink" in self.families:
            out["sink"] = Counter((n,) for n in nodes if not any(s == n for s, _ in edges))
        if "hot" in self.families:
            test = CONDITIONS[self.hot_seed][1]
            hot = {n for n, row in nodes.items() if test(row)}
            frontier = set(hot)
            while frontier:
                frontier = {t for s, t in edges if s in frontier} - hot
                hot |= frontier
            out["hot"] = Counter((n,) for n in hot)
        if "anc" in self.families:
            parents = {(n, row["parent"]) for n, row in nodes.items() if row["parent"] in nodes}
            out["anc"] = Counter(_closure(parents))
        if "sym" in self.families:
            out["sym"] = Counter(edges | {(t, s) for s, t in edges})
        if "fanout" in self.families:
            out["fanout"] = Counter((n, sum(1 for s, _ in reach if s == n)) for n in nodes if n >= 0)
        if "made" in self.families:
            out["made"] = Counter((s * 100 + t, nodes[t]["w"]) for s, t in edges)
        if "wsum" in self.families:
            sums = {}
            for s, t in reach:
                if nodes[t]["w"] is not None:
                    sums[s] = sums.get(s, 0) + nodes[t]["w"]
            out["wsum"] = Counter(sums.items())
        return out

    def check(self, context):
        expected = self.expected()
        failures = []
        for family, query in self.queries.items():
            try:
                got = Counter(tuple(_cell(v) for v in row) for row in query.to_df().itertuples(index=False, name=None))
            except Exception as error:  # an error is a finding too
                failures.append(f"{context} [{self.describe()}] {family}: {type(error).__name__}: {error}")
                continue
            if got != expected[family]:
                missing = sorted((expected[family] - got).elements())
                extra = sorted((got - expected[family]).elements())
                failures.append(f"{context} [{self.describe()}] {family}: missing {missing[:8]} extra {extra[:8]}")
        return failures


def _closure(pairs):
    reach = set(pairs)
    by_source = {}
    for s, t in pairs:
        by_source.setdefault(s, set()).add(t)
    frontier = set(reach)
    while frontier:
        new = {(s, u) for s, t in frontier for u in by_source.get(t, ()) if (s, u) not in reach}
        reach |= new
        frontier = new
    return reach


def _cell(value):
    if value is None or value is pd.NA:
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, float):
        if value != value:
            return None
        if value == int(value):
            return int(value)
    return value


# ---------------------------------------------------------------------------
# Data and writes
# ---------------------------------------------------------------------------

def fill(rng, m, keyless):
    con = m.con
    ids = rng.sample(range(1, 16), rng.choice([0, 1, 4, 8, 12]))
    rows = [(i, rng.choice(WEIGHTS), rng.choice(TAGS), _ref(rng, ids)) for i in ids]
    if rows:
        con.executemany("INSERT INTO node (id, w, tag, parent_id) VALUES (?, ?, ?, ?)", rows)
    pairs = []
    if ids:
        for _ in range(rng.choice([0, 3, 8, 15, 30])):
            s = rng.choice(ids)
            roll = rng.random()
            t = s if roll < 0.1 else (99 if roll < 0.15 else rng.choice(ids))
            pairs.append((s, t))
    if keyless:
        pairs += pairs[: rng.choice([0, 2, 4])]
    else:
        pairs = sorted(set(pairs))
    if pairs:
        con.executemany("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)", pairs)


def _ref(rng, ids):
    roll = rng.random()
    if roll < 0.3 or not ids:
        return None
    if roll < 0.35:
        return 99
    return rng.choice(ids)


def random_write(rng, m, keyless):
    """One random write through the model's connection; returns its text."""
    raw = m.con._con
    ids = [r[0] for r in raw.execute("SELECT id FROM node WHERE id IS NOT NULL").fetchall()]
    links = raw.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()
    roll = rng.random()
    if roll < 0.3 and ids:
        s, t = rng.choice(ids), rng.choice(ids)
        if (s, t) in links and not keyless:
            return None
        sql = f"INSERT INTO rel_node_edge_node (source_id, target_id) VALUES ({s}, {t})"
    elif roll < 0.5 and links:
        s, t = rng.choice(links)
        sql = f"DELETE FROM rel_node_edge_node WHERE source_id = {s} AND target_id = {t}"
    elif roll < 0.65 and ids:
        column, values = rng.choice([("w", WEIGHTS), ("tag", TAGS), ("parent_id", ids + [None, 99])])
        value = rng.choice(values)
        text = "NULL" if value is None else (f"'{value}'" if isinstance(value, str) else str(value))
        sql = f"UPDATE node SET {column} = {text} WHERE id = {rng.choice(ids)}"
    elif roll < 0.8:
        new = max(ids + [0]) + 1
        sql = f"INSERT INTO node (id, w, tag, parent_id) VALUES ({new}, {rng.choice([1, 2, 5])}, 'x', NULL)"
    elif ids:
        victim = rng.choice(ids)
        sql = (f"DELETE FROM rel_node_edge_node WHERE source_id = {victim} OR target_id = {victim}; "
               f"DELETE FROM node WHERE id = {victim}")
    else:
        return None
    m.con.execute(sql)
    return sql


def run_seed(seed, keyless, bridge, writes=3):
    rng = random.Random(f"rules:{seed}")
    program = Program(rng, keyless, bridge)
    m = program.model
    failures = []
    try:
        fill(rng, m, keyless)
        failures += program.check(f"seed {seed}")
        done = []
        for _ in range(writes):
            sql = random_write(rng, m, keyless)
            if sql is None:
                continue
            done.append(sql)
            program.written = True
            failures += program.check(f"seed {seed} after {done}")
    except Exception as error:  # a refusal while building or writing is reported with its seed
        failures.append(f"seed {seed} [{program.describe()}]: {type(error).__name__}: {error}")
    finally:
        m.close()
    return failures


@pytest.mark.parametrize("keyless, bridge", [(False, False), (True, False), (False, True)],
                         ids=["keyed", "keyless", "incremental"])
def test_random_rule_programs_match_a_python_fixpoint(keyless, bridge):
    failures = []
    for seed in fuzz_seeds("MORVIK_RULE_FUZZ_SEEDS", SEEDS):
        failures += run_seed(seed, keyless, bridge)
    assert not failures, f"{len(failures)} mismatches:\n" + "\n\n".join(failures[:15])


# ---------------------------------------------------------------------------
# Shrunk findings, kept as named cases
# ---------------------------------------------------------------------------

def _node_model(bridge=False):
    m = md.Model()
    if bridge:
        m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Integer:w}")
    m.Property(f"{node} has {node:parent}")
    edge = m.Relationship(f"{node} links {node:edge}")
    return m, node, edge


def _ids(query):
    return sorted(tuple(_cell(v) for v in row) for row in query.to_df().itertuples(index=False, name=None))


@pytest.mark.parametrize("write", ["a self-loop on the sink", "the sink deleted", "incremental"])
def test_a_derived_concept_drops_members_whose_support_went(write):
    """Sinks are the nodes without an outgoing edge. A self-loop added on node 2 makes it no sink;
    deleting node 2 makes it no node at all: either way it is no sink any more. Under the
    incremental views the nodes written before their edges are kept up to date between the two
    statements, and node 1 stays a sink after its edge arrives."""
    m, node, edge = _node_model(bridge=write == "incremental")
    try:
        sink = m.Concept("Sink", extends=[node])
        p, q = node.ref(), node.ref()
        m.where(agg.not_exists(q).where(edge(p, q))).define(sink(p))
        m.con.execute("INSERT INTO node (id) VALUES (1), (2)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
        s = sink.ref()
        assert _ids(m.select(s.id)) == [(2,)]
        if write == "incremental":
            return
        if write == "a self-loop on the sink":
            m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 2)")
        else:
            m.con.execute("DELETE FROM rel_node_edge_node WHERE target_id = 2; DELETE FROM node WHERE id = 2")
        s = sink.ref()
        assert _ids(m.select(s.id)) == ([] if write == "a self-loop on the sink" else [(1,)])
    finally:
        m.close()


@pytest.mark.parametrize("shape", ["closure gated by a value", "closure along a property"])
def test_incremental_views_keep_a_closure_with_a_condition(shape):
    """A closure whose recursive rule carries a condition (on the node reached, or the join along
    the parent property) under the incremental views: declared, derived and read back."""
    m, node, edge = _node_model(bridge=True)
    try:
        reach = m.Relationship(f"{node} reaches {node:reach}")
        p, q, r = node.ref(), node.ref(), node.ref()
        if shape == "closure gated by a value":
            m.where(edge(p, q), q.w == 2).define(reach(p, q))
            m.where(reach(p, q), edge(q, r), r.w == 2).define(reach(p, r))
        else:
            m.where(p.parent == q).define(reach(p, q))
            m.where(reach(p, q), q.parent == r).define(reach(p, r))
        m.Property(f"{node} has {Integer:later}")  # a declaration after the rules
        m.con.execute("INSERT INTO node (id, w, parent_id) VALUES (1, 2, 2), (2, 2, 3), (3, 2, NULL)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
        a, b = node.ref(), node.ref()
        assert _ids(m.where(reach(a, b)).select(a.id, b.id)) == [(1, 2), (1, 3), (2, 3)]
    finally:
        m.close()
