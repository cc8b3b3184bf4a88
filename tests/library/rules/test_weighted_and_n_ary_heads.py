"""Rule heads on relationships that carry a value or link more than two concepts, against oracles.

- All-pairs least distances over a relationship with a length, `dist(p, q, min(l))` and
  `dist(p, r, min(d + l))`, against networkx on cycles, zero lengths, parallel links, missing
  lengths and unreachable pairs, in both spellings of the base rule.
- A recursion whose values would grow without end is refused quickly, naming the fix (checked in
  a thread with a time limit, so that a hang fails the test instead of blocking the run).
- Heads of two, three and four concepts, and of two with a value, against hand-written SQL on a
  plain DuckDB connection holding the same links; the rows follow the data.
"""

import re
import threading

import duckdb
import networkx as nx
import pandas as pd
import pytest

from morvik_duckdb import Float, Integer, Model
from morvik_duckdb.std.aggregates import min as min_

NODES = [1, 2, 3, 4, 5]


@pytest.fixture
def roads():
    m = Model("roads")
    node = m.Concept("Node", identify_by={"id": Integer})
    rels = {
        "road": m.Relationship(f"{node} road {node:to} {Float:len}"),
        "ferry": m.Relationship(f"{node} ferry {node:port} {Float:len}"),
        "dist": m.Relationship(f"{node} dist {node:dto} {Float:d}"),
        "dist0": m.Relationship(f"{node} dist0 {node:dto0} {Float:d}"),
    }
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [[n] for n in NODES])
    yield m, node, rels
    m.close()


def _load(m, rel, edges):
    if edges:
        m.con.executemany(
            "INSERT INTO " + rel.mapped_to.table_name + " VALUES (?, ?, ?)", [list(e) for e in edges]
        )


def _shortest_paths_rules(m, node, rels, dist, plus_zero):
    p, q, r = node.ref(), node.ref(), node.ref()
    length, d = Float.ref(), Float.ref()
    for base in ("road", "ferry"):
        step = rels[base]
        m.where(step(p, q, length)).define(rels[dist](p, q, min_(length + 0.0) if plus_zero else min_(length)))
        m.where(rels[dist](p, q, d), step(q, r, length)).define(rels[dist](p, r, min_(d + length)))


def _least_distances(edges):
    """(a, b) -> least length of a path of one link or more; links without a length are no links."""
    g = nx.DiGraph()
    g.add_nodes_from(NODES)
    for a, b, w in edges:
        if w is not None and (not g.has_edge(a, b) or w < g[a][b]["weight"]):
            g.add_edge(a, b, weight=w)
    below = dict(nx.all_pairs_dijkstra_path_length(g))
    out = {}
    for a, b, data in g.edges(data=True):
        for c, rest in below[b].items():
            total = data["weight"] + rest
            if total < out.get((a, c), float("inf")):
                out[(a, c)] = total
    return out


GRAPHS = {
    "cycle": ([(1, 2, 1.0), (2, 3, 2.0), (3, 4, 1.5), (4, 1, 1.0)], []),
    "acyclic": ([(1, 2, 1.0), (2, 3, 2.0), (3, 4, 1.5), (1, 3, 4.0)], []),
    "zero lengths and a zero cycle": ([(1, 2, 0.0), (2, 1, 0.0), (2, 3, 0.0), (3, 4, 2.0)], []),
    "parallel links": ([(1, 2, 5.0), (2, 3, 1.0)], [(1, 2, 1.5), (2, 3, 4.0), (3, 1, 0.5)]),
    "missing lengths": ([(1, 2, None), (2, 3, 1.0), (1, 3, 4.0), (3, 4, None)], []),
    "unreachable pairs": ([(1, 2, 1.0), (3, 4, 2.0), (4, 5, 0.5)], []),
}


@pytest.mark.parametrize("graph", list(GRAPHS))
def test_least_distances_match_networkx(roads, graph):
    m, node, rels = roads
    road_edges, ferry_edges = GRAPHS[graph]
    _load(m, rels["road"], road_edges)
    _load(m, rels["ferry"], ferry_edges)
    # The base rule in both spellings, min(l) for dist and min(l + 0.0) for dist0.
    _shortest_paths_rules(m, node, rels, "dist", plus_zero=False)
    _shortest_paths_rules(m, node, rels, "dist0", plus_zero=True)

    def distances(dist):
        got = m.con.execute("SELECT source_id, target_id, d FROM " + rels[dist].mapped_to.table_name).fetchall()
        assert len({(a, b) for a, b, _ in got}) == len(got)
        return {(a, b): d for a, b, d in got}

    for dist in ("dist", "dist0"):
        assert distances(dist) == pytest.approx(_least_distances(road_edges + ferry_edges))
    # The distances follow the data: a new shortcut shortens what goes through it.
    _load(m, rels["road"], [(5, 1, 0.25)])
    for dist in ("dist", "dist0"):
        assert distances(dist) == pytest.approx(_least_distances(road_edges + ferry_edges + [(5, 1, 0.25)]))


def _in_time(run, seconds=60):
    """What `run()` raised, within `seconds`; a hang fails the test."""
    outcome = []

    def target():
        try:
            run()
            outcome.append(None)
        except Exception as exc:  # noqa: BLE001 - returned to the test
            outcome.append(exc)

    worker = threading.Thread(target=target, daemon=True)
    worker.start()
    worker.join(seconds)
    assert outcome, "the evaluation did not end within " + str(seconds) + " s"
    return outcome[0]


def _growing_distance(m, node, rels):
    p, q, r = node.ref(), node.ref(), node.ref()
    length, d = Float.ref(), Float.ref()
    m.where(rels["road"](p, q, length)).define(rels["dist"](p, q, length))
    m.where(rels["dist"](p, q, d), rels["road"](q, r, length)).define(rels["dist"](p, r, d + length))
    return "Node.dto give more than one value for the pair .*min\\(d \\+ w\\) in the recursive one"


def _growing_level(m, node, rels):
    m.Property(f"{node} has {Float:level}")
    p, q = node.ref(), node.ref()
    m.where(p.id == 1).define(p.level(0.0))
    m.where(rels["road"](p, q, Float.ref())).define(q.level(p.level + 1.0))
    return "Node.level give more than one value for the entity .*min\\(\\.\\.\\.\\) or max"


def _growing_scores(m, node, rels):
    score = m.Relationship(f"{node} has {Integer:score}")
    p, q, k = node.ref(), node.ref(), Integer.ref()
    m.where(p.id == 1).define(score(p, 0))
    m.where(rels["road"](p, q, Float.ref()), score(p, k)).define(score(q, k + 1))
    return "within 256 rounds: they keep computing new values of a relation that holds several values"


@pytest.mark.parametrize("rules", [_growing_distance, _growing_level, _growing_scores],
                         ids=["weighted link", "property", "several values"])
def test_a_value_growing_round_a_cycle_is_refused_not_spun(roads, rules):
    m, node, rels = roads
    _load(m, rels["road"], GRAPHS["cycle"][0])
    message = rules(m, node, rels)
    error = _in_time(lambda: m.con.execute("SELECT count(*) FROM node").fetchall())
    assert isinstance(error, ValueError)
    assert re.search(message, str(error)), str(error)
    assert "taken back" in str(error)
    # Reported once: the model answers, and holds what the rules before the refused one give (the
    # base rule's one-link distances, no level).
    assert m.con.execute("SELECT count(*) FROM node").fetchall() == [(5,)]
    base = sorted(GRAPHS["cycle"][0]) if rules is _growing_distance else []
    assert sorted(m.con.execute("SELECT * FROM " + rels["dist"].mapped_to.table_name).fetchall()) == base


# -- links of two, three and four concepts --------------------------------------------------------

CHAIN = [(1, 2), (2, 3), (3, 4), (4, 5)]


@pytest.fixture
def chain():
    m = Model("chain")
    n = m.Concept("N", identify_by={"id": Integer})
    rels = {
        "edge": m.Relationship(f"{n} edge {n:dst}"),
        "hop2": m.Relationship(f"{n} hop2 {n:two}"),
        "hopw": m.Relationship(f"{n} hopw {n:wto} {Integer:via}"),
        "tri": m.Relationship(f"{n} tri {n:t2} via {n:t3}"),
        "quad": m.Relationship(f"{n} q {n:q2} q {n:q3} q {n:q4}"),
    }
    m.con.executemany("INSERT INTO n (id) VALUES (?)", [[i] for i in range(1, 7)])
    m.con.executemany('INSERT INTO "' + rels["edge"].mapped_to.table_name + '" VALUES (?, ?)', CHAIN)
    plain = duckdb.connect()
    plain.execute("CREATE TABLE edge (a BIGINT, b BIGINT)")
    plain.executemany("INSERT INTO edge VALUES (?, ?)", CHAIN)
    yield m, n, rels, plain
    plain.close()
    m.close()


def _two(m, n, rels):
    a, b, c = n.ref(), n.ref(), n.ref()
    m.where(rels["edge"](a, b), rels["edge"](b, c)).define(rels["hop2"](a, c))
    return "hop2", "SELECT x.a, y.b FROM edge x JOIN edge y ON x.b = y.a"


def _two_with_value(m, n, rels):
    a, b, c = n.ref(), n.ref(), n.ref()
    m.where(rels["edge"](a, b), rels["edge"](b, c)).define(rels["hopw"](a, c, b.id))
    return "hopw", "SELECT x.a, y.b, x.b FROM edge x JOIN edge y ON x.b = y.a"


def _three(m, n, rels):
    a, b, c = n.ref(), n.ref(), n.ref()
    m.where(rels["edge"](a, b), rels["edge"](b, c)).define(rels["tri"](a, b, c))
    return "tri", "SELECT x.a, CAST(x.b AS VARCHAR), y.b FROM edge x JOIN edge y ON x.b = y.a"


def _four(m, n, rels):
    a, b, c, d = n.ref(), n.ref(), n.ref(), n.ref()
    m.where(rels["edge"](a, b), rels["edge"](b, c), rels["edge"](c, d)).define(rels["quad"](a, b, c, d))
    return "quad", ("SELECT x.a, CAST(x.b AS VARCHAR), CAST(y.b AS VARCHAR), z.b FROM edge x "
                    "JOIN edge y ON x.b = y.a JOIN edge z ON y.b = z.a")


@pytest.mark.parametrize("head", [_two, _two_with_value, _three, _four], ids=["2", "2 with a value", "3", "4"])
def test_heads_of_several_concepts_match_hand_sql(chain, head):
    m, n, rels, plain = chain
    name, sql = head(m, n, rels)
    table = rels[name].mapped_to.table_name

    def stored():
        return sorted(m.con.execute('SELECT * FROM "' + table + '"').fetchall())

    assert stored() == sorted(plain.execute(sql).fetchall())
    # The rows follow the data, with a NULL-free link added on both sides.
    m.con.execute('INSERT INTO "' + rels["edge"].mapped_to.table_name + '" VALUES (5, 6)')
    plain.execute("INSERT INTO edge VALUES (5, 6)")
    assert stored() == sorted(plain.execute(sql).fetchall())


def test_the_bridge_of_four_concepts_keeps_every_end(chain):
    m, _n, rels, _plain = chain
    columns = [c for c, *_ in m.con.execute('DESCRIBE "' + rels["quad"].mapped_to.table_name + '"').fetchall()]
    assert columns == ["source_id", "field_1", "field_2", "target_id"]


def test_facts_of_three_concepts_keep_the_middle_end(chain):
    m, n, rels, _plain = chain
    m.define(rels["tri"](n.lookup(id=1), n.lookup(id=3), n.lookup(id=5)))
    frame = m.data(pd.DataFrame({"a": [2, 4], "b": [3, 5], "c": [4, 6]}))
    m.define(rels["tri"](n.lookup(id=frame.a), n.lookup(id=frame.b), n.lookup(id=frame.c)))
    assert sorted(m.con.execute('SELECT * FROM "' + rels["tri"].mapped_to.table_name + '"').fetchall()) == [
        (1, "3", 5), (2, "3", 4), (4, "5", 6)]


def test_a_recursive_head_of_three_concepts_is_refused_once(chain):
    m, n, rels, _plain = chain
    a, b, c, d = n.ref(), n.ref(), n.ref(), n.ref()
    m.where(rels["edge"](a, b), rels["edge"](b, c)).define(rels["tri"](a, b, c))
    m.where(rels["tri"](a, b, c), rels["edge"](c, d)).define(rels["tri"](a, c, d))
    with pytest.raises(ValueError, match="a recursion over it is not evaluated.* taken back"):
        m.con.execute("SELECT 1")
    # The recursive rule went; the first one stays and answers.
    assert len(m.datalog_rules) == 1
    assert sorted(m.con.execute('SELECT * FROM "' + rels["tri"].mapped_to.table_name + '"').fetchall()) == [
        (1, "2", 3), (2, "3", 4), (3, "4", 5)]


def test_a_query_reading_the_middle_of_three_concepts_is_refused(chain):
    m, n, rels, _plain = chain
    a, b, c = n.ref(), n.ref(), n.ref()
    with pytest.raises(Exception, match=r"tri|t3\(\.\.\.\) with 3 ends"):
        m.where(rels["tri"](a, b, c)).select(a.id, b.id, c.id).to_df()
    assert m.con.execute("SELECT count(*) FROM n").fetchall() == [(6,)]


def test_an_aggregate_of_a_link_value_groups_by_the_head(roads):
    # Not recursive: min(l) of a value bound in the body, per pair and, with per(p), per source.
    m, node, rels = roads
    _load(m, rels["road"], [(1, 2, 3.0), (1, 3, 2.0), (2, 3, None), (3, 4, 1.0)])
    p, q, length = node.ref(), node.ref(), Float.ref()
    m.where(rels["road"](p, q, length)).define(rels["dist"](p, q, min_(length)))
    m.where(rels["road"](p, q, length)).define(rels["dist0"](p, q, min_(length).per(p)))
    links = rels["road"].mapped_to.table_name

    def stored(dist):
        return sorted(m.con.execute("SELECT * FROM " + rels[dist].mapped_to.table_name).fetchall())

    assert stored("dist") == sorted(m.con.execute(
        "SELECT source_id, target_id, min(len) FROM " + links + " GROUP BY ALL HAVING min(len) IS NOT NULL").fetchall())
    assert stored("dist0") == sorted(m.con.execute(
        "SELECT l.source_id, l.target_id, s.m FROM " + links + " l JOIN (SELECT source_id, min(len) AS m FROM "
        + links + " GROUP BY ALL) s USING (source_id) WHERE s.m IS NOT NULL GROUP BY ALL").fetchall())
