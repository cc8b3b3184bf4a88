"""Datalog evaluation in the engine: rules registered as DATALOG_RULE text over a small graph model,
evaluated with vesk_evaluate_datalog_rules(), the derived tables compared with hand-written SQL and
with networkx on small graphs with cycles."""

import math
from urllib.parse import quote

import duckdb
import networkx as nx
import pytest

# ---------------------------------------------------------------------------------------------
# Rule text


def enc(text):
    return quote(str(text), safe="/")


def var(alias, concept="Node"):
    return f"[0,{enc(alias)},{enc(concept)}]"


def prim(name):
    return f"[0,{enc(name)},Primitive]"


def col(member, owner):
    return f"[1,{enc(member)},{enc(owner)}]"


def const(sql):
    return f"[5,,{enc(sql)}]"


def op(symbol, left, right):
    return f"[2,{enc(symbol)},,{left}{right}]"


def call(name, *args):
    return f"[6,{enc(name)},,{''.join(args)}]"


def link(rel, src, tgt):
    return f"[14,{enc(rel)},{enc(src)},[5,,{enc(tgt)}]]"


def weighted(rel, src, tgt, value):
    return f"[27,{enc(rel)},{enc(src)},[5,,{enc(tgt)}]{value}]"


def set_value(member, owner, value):
    return op("=", col(member, owner), value)


def create(concept, **fields):
    return f"[25,{enc(concept)},," + "".join(f"[7,{enc(k)},,{v}]" for k, v in fields.items()) + "]"


def body(variables, *filters):
    return f"[9,,,[10,,,][11,,,{''.join(filters)}][12,,,][13,,,{''.join(variables)}][15,,,]]"


def semiring(name, add, mult, zero, p_stable="", absorptive=False):
    return (
        f"[24,{enc(name)},{enc(add)},[6,{enc(mult)},weight][5,zero_literal,{enc(zero)}]"
        f"[5,p_stable,{enc(p_stable)}][5,absorptive,{1 if absorptive else 0}]]"
    )


def rule(name, heads, rule_body, ring=""):
    if isinstance(heads, str):
        heads = [heads]
    return f"[22,{enc(name)},,{''.join(heads)}{rule_body}{ring}]"


def edge(a, b, w="w"):
    """The edge filter a -> b binding its weight to the primitive variable w."""
    return weighted("edge", a, b, prim(w))


TROPICAL = semiring("tropical", "MIN", "+", "'Infinity'::DOUBLE", "1")
VITERBI = semiring("viterbi", "MAX", "*", "0.0", "1")
SPANNING = semiring("spanning", "MAX", "LEAST", "'-Infinity'::DOUBLE", "1")
BOOLEAN = semiring("boolean", "OR", "AND", "FALSE", "1", absorptive=True)
COUNTING = semiring("counting", "SUM", "+", "0")

# Transitive closure: reach(a, b) :- edge(a, b); reach(a, c) :- reach(a, b), edge(b, c).
TC_BASE = rule("tc_base", link("reach", "a", "b"), body([var("a"), var("b")], edge("a", "b")))
TC_STEP = rule(
    "tc_step",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], link("reach", "a", "b"), edge("b", "c")),
)

# ---------------------------------------------------------------------------------------------
# Model and helpers

SCHEMA = """
CREATE TABLE node (id BIGINT PRIMARY KEY, dist DOUBLE, best DOUBLE, cap DOUBLE, lit BOOLEAN,
                   paths BIGINT, hub BOOLEAN, depth BIGINT, boss BIGINT);
CREATE TABLE edge (src BIGINT, dst BIGINT, w DOUBLE);
CREATE TABLE reach (src BIGINT, dst BIGINT);
CREATE TABLE unreach (src BIGINT, dst BIGINT);
CREATE TABLE shortcut (src BIGINT, dst BIGINT);
CREATE TABLE far (src BIGINT, dst BIGINT, d DOUBLE);
CREATE TABLE tag (src BIGINT, label VARCHAR);
"""

CATALOG = [
    ("vesk_register_concept", "Node", "node", "id", ""),
    *[("vesk_register_property", "Node", p, p) for p in ("dist", "best", "cap", "lit", "paths", "hub", "depth")],
    ("vesk_register_relationship", "Node", "edge", "Node", "JT:edge:src:dst#w"),
    ("vesk_register_relationship", "Node", "reach", "Node", "JT:reach:src:dst"),
    ("vesk_register_relationship", "Node", "unreach", "Node", "JT:unreach:src:dst"),
    ("vesk_register_relationship", "Node", "shortcut", "Node", "JT:shortcut:src:dst"),
    ("vesk_register_relationship", "Node", "far", "Node", "JT:far:src:dst#d"),
    ("vesk_register_relationship", "Node", "boss", "Node", "FK:boss"),
    ("vesk_register_relationship", "Node", "tag", "", "JV:tag:src:label"),
]

# A small graph with two cycles (1 -> 2 -> 3 -> 1 and 5 <-> 6), a tail and an isolated node 8.
EDGES = [(1, 2, 1.0), (2, 3, 2.0), (3, 1, 1.0), (1, 3, 5.0), (3, 4, 1.5), (4, 5, 0.5), (5, 6, 2.0), (6, 5, 1.0),
         (6, 7, 4.0)]
NODES = range(1, 9)


def register(con, *rules):
    for text in rules:
        name = text[4 : text.index(",,")]
        con.execute("SELECT vesk_register_datalog_rule(?, ?)", [name, text]).fetchall()


def evaluate(con, max_iterations=None):
    if max_iterations is None:
        return con.execute("SELECT vesk_evaluate_datalog_rules()").fetchall()
    return con.execute("SELECT vesk_evaluate_datalog_rules(?)", [max_iterations]).fetchall()


def rows(con, sql):
    return sorted(con.execute(sql).fetchall())


def load_edges(con, edges):
    con.execute("DELETE FROM edge")
    if edges:
        con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [list(e) for e in edges])


@pytest.fixture
def graph(con):
    con.execute(SCHEMA)
    con.executemany("INSERT INTO node (id) VALUES (?)", [[n] for n in NODES])
    load_edges(con, EDGES)
    for fn, *args in CATALOG:
        con.execute(f"SELECT {fn}({', '.join('?' * len(args))})", args).fetchall()
    return con


def digraph(edges):
    g = nx.DiGraph()
    g.add_nodes_from(NODES)
    g.add_weighted_edges_from(edges)
    return g


def closure_oracle(edges):
    """Pairs (a, b) with a path of at least one edge from a to b."""
    g = digraph(edges)
    out = set()
    for a in g:
        for s in g.successors(a):
            out.add((a, s))
            out.update((a, b) for b in nx.descendants(g, s))
    return sorted(out)


CLOSURE_SQL = """
WITH RECURSIVE r(a, b) AS (
    SELECT src, dst FROM edge
    UNION
    SELECT r.a, e.dst FROM r JOIN edge e ON e.src = r.b)
SELECT a, b FROM r
"""


def fixpoint_oracle(edges, start, add, mult):
    """Values of a weighted recursion from `start` (node -> value), by rounds until nothing changes."""
    values = dict(start)
    changed = True
    while changed:
        changed = False
        for a, b, w in edges:
            if a in values:
                candidate = mult(values[a], w)
                new = candidate if b not in values else add(values[b], candidate)
                if new != values.get(b):
                    values[b] = new
                    changed = True
    return values


def column_values(con, column):
    return {n: v for n, v in con.execute(f"SELECT id, {column} FROM node WHERE {column} IS NOT NULL").fetchall()}


def is_source(alias="n", node_id=1):
    return op("=", col("id", alias), const(node_id))


def ring_rules(member, ring, start_value, step_value):
    """member(1) = start; member(b) = step(member(a), w) over edges a -> b, under `ring`."""
    return (
        rule(f"{member}_0", set_value(member, "n", start_value), body([var("n")], is_source()), ring),
        rule(
            f"{member}_1",
            set_value(member, "b", step_value),
            body([var("a"), var("b")], edge("a", "b")),
            ring,
        ),
    )


# ---------------------------------------------------------------------------------------------
# Non-recursive rules and facts


def test_non_recursive_rule_sets_a_property(graph):
    register(graph, rule("hub", set_value("hub", "a", const("True")),
                         body([var("a"), var("b")], edge("a", "b"), op(">=", prim("w"), const("2")))))
    evaluate(graph)
    assert rows(graph, "SELECT id FROM node WHERE hub") == rows(graph, "SELECT DISTINCT src FROM edge WHERE w >= 2")
    assert rows(graph, "SELECT count(*) FROM node WHERE hub IS NOT NULL") == [(4,)]


@pytest.mark.parametrize(
    "head",
    [link("boss", "b", "a"), set_value("boss", "b", var("a"))],
    ids=["link", "entity value"],
)
def test_rule_writes_a_foreign_key(graph, head):
    graph.execute("UPDATE node SET boss = 8")  # not derived: cleared by the evaluation
    register(graph, rule("boss", head, body([var("a"), var("b")], edge("a", "b"))))
    # Several edges into one node derive several bosses for it: a conflict in the rules, refused
    # with nothing written.
    (clash,) = graph.execute(
        "SELECT min(dst) FROM (SELECT dst FROM edge GROUP BY dst HAVING count(DISTINCT src) > 1)").fetchone()
    with pytest.raises(duckdb.Error, match=f"rules deriving Node.boss give more than one value for the entity {clash}"):
        evaluate(graph)
    assert rows(graph, "SELECT DISTINCT boss FROM node") == [(8,)]
    # One edge into each node: one boss each.
    graph.execute("DELETE FROM edge WHERE (src, dst) NOT IN (SELECT min(src), dst FROM edge GROUP BY dst)")
    evaluate(graph)
    assert rows(graph, "SELECT id, boss FROM node WHERE boss IS NOT NULL") == rows(
        graph, "SELECT dst, src FROM edge")


def test_rule_writes_a_value_bridge(graph):
    register(
        graph,
        rule("heavy", set_value("tag", "a", const("'heavy'")),
             body([var("a"), var("b")], edge("a", "b"), op(">", prim("w"), const(3)))),
        rule("loop", set_value("tag", "a", const("'loop'")), body([var("a")], link("reach", "a", "a"))),
        TC_BASE,
        TC_STEP,
    )
    evaluate(graph)
    assert rows(graph, "SELECT * FROM tag") == rows(
        graph,
        f"SELECT DISTINCT src, 'heavy' FROM edge WHERE w > 3 UNION SELECT a, 'loop' FROM ({CLOSURE_SQL}) WHERE a = b",
    )


def test_rules_with_the_same_head_union(graph):
    register(
        graph,
        rule("light", link("shortcut", "a", "b"), body([var("a"), var("b")], edge("a", "b"),
                                                          op("<", prim("w"), const("1.5")))),
        rule("heavy", link("shortcut", "a", "b"), body([var("a"), var("b")], edge("a", "b"),
                                                          op(">", prim("w"), const("4")))),
    )
    evaluate(graph)
    assert rows(graph, "SELECT * FROM shortcut") == rows(
        graph, "SELECT DISTINCT src, dst FROM edge WHERE w < 1.5 OR w > 4")


def test_aggregate_head_over_a_relation_of_an_earlier_stratum(graph):
    # depth(a) = count(b).per(a) for reach(a, b): aggregation across strata, after the closure.
    count_reached = rule(
        "count_reached",
        set_value("depth", "a", "[6,count,,[0,b,Node][12,,,[0,a,Node]]]"),
        body([var("a"), var("b")], link("reach", "a", "b")),
    )
    register(graph, count_reached, TC_BASE, TC_STEP)
    evaluate(graph)
    assert rows(graph, "SELECT id, depth FROM node WHERE depth IS NOT NULL") == rows(
        graph, f"SELECT a, count(DISTINCT b) FROM ({CLOSURE_SQL}) GROUP BY a")


def test_facts_are_rows_too(graph):
    register(
        graph,
        rule("new_node", create("Node", id=const(100), depth=const(7)), body([])),
        rule("all_hubs", set_value("hub", "n", const("True")), body([var("n")])),
    )
    evaluate(graph)
    graph.execute("UPDATE node SET depth = 8 WHERE id = 100")
    evaluate(graph)  # an entity that exists (by its key) is not created again, and keeps the rule's fields
    assert rows(graph, "SELECT id, depth FROM node WHERE id >= 8") == [(8, None), (100, 7)]
    assert rows(graph, "SELECT count(*) FROM node WHERE id < 100 AND hub") == [(8,)]


# ---------------------------------------------------------------------------------------------
# Recursion


# The same closure with a non-linear step: reach(a, c) :- reach(a, b), reach(b, c).
TC_SQUARE = rule(
    "tc_square",
    link("reach", "a", "c"),
    body([var("a"), var("b"), var("c")], link("reach", "a", "b"), link("reach", "b", "c")),
)


# The same step reaching b through a traversal of reach from a (b's FROM entry navigates it).
TC_TRAVERSAL = rule(
    "tc_traversal",
    link("reach", "a", "c"),
    body([var("a"), "[0,b,Node,[1,reach,a]]", var("c")], edge("b", "c")),
)


@pytest.mark.parametrize("step", [TC_STEP, TC_SQUARE, TC_TRAVERSAL], ids=["linear", "non-linear", "traversal"])
def test_transitive_closure_on_a_cyclic_graph(graph, step):
    register(graph, TC_BASE, step)
    evaluate(graph)
    derived = rows(graph, "SELECT * FROM reach")
    assert derived == rows(graph, CLOSURE_SQL)
    assert derived == closure_oracle(EDGES)


def test_mutual_recursion_of_two_relations(graph):
    # shortcut: walks of odd length, unreach: walks of even length (at least two edges).
    register(
        graph,
        rule("odd_0", link("shortcut", "a", "b"), body([var("a"), var("b")], edge("a", "b"))),
        rule("odd_1", link("shortcut", "a", "c"),
             body([var("a"), var("b"), var("c")], link("unreach", "a", "b"), edge("b", "c"))),
        rule("even", link("unreach", "a", "c"),
             body([var("a"), var("b"), var("c")], link("shortcut", "a", "b"), edge("b", "c"))),
    )
    evaluate(graph)
    # Oracle: breadth-first search over (node, parity of the walk's length).
    parity = nx.DiGraph()
    for a, b, _ in EDGES:
        parity.add_edge((a, 0), (b, 1))
        parity.add_edge((a, 1), (b, 0))
    walks = {p: set() for p in (0, 1)}
    for a in NODES:
        if (a, 0) in parity:
            for first in parity.successors((a, 0)):  # walks of at least one edge
                for b, p in {first} | nx.descendants(parity, first):
                    walks[p].add((a, b))
    assert rows(graph, "SELECT * FROM shortcut") == sorted(walks[1])
    assert rows(graph, "SELECT * FROM unreach") == sorted(walks[0])


def test_re_evaluation_recomputes_from_the_current_data(graph):
    register(graph, TC_BASE, TC_STEP)
    evaluate(graph)
    graph.execute("INSERT INTO reach VALUES (8, 8)")  # a stray row the rules do not derive
    graph.execute("DELETE FROM edge WHERE src = 3 AND dst = 1")
    evaluate(graph)
    remaining = [e for e in EDGES if e[:2] != (3, 1)]
    assert rows(graph, "SELECT * FROM reach") == closure_oracle(remaining) == rows(graph, CLOSURE_SQL)
    load_edges(graph, [])
    evaluate(graph)
    assert rows(graph, "SELECT * FROM reach") == []


def test_negation_across_strata(graph):
    unreach = rule(
        "unreach",
        link("unreach", "a", "b"),
        body([var("a"), var("b")], call("NOT", link("reach", "a", "b"))),
    )
    register(graph, unreach, TC_BASE, TC_STEP)
    evaluate(graph)
    reached = set(closure_oracle(EDGES))
    assert rows(graph, "SELECT * FROM unreach") == sorted(
        (a, b) for a in NODES for b in NODES if (a, b) not in reached)


def test_tropical_single_source_shortest_paths(graph):
    register(graph, *ring_rules("dist", TROPICAL, const(0), op("+", col("dist", "a"), prim("w"))))
    evaluate(graph)
    expected = nx.single_source_dijkstra_path_length(digraph(EDGES), 1)
    assert column_values(graph, "dist") == pytest.approx(expected)
    # The same numbers from SQL: the shortest walk of at most |V| edges.
    walks = """
        WITH RECURSIVE p(node, d, len) AS (
            SELECT 1, 0.0::DOUBLE, 0
            UNION ALL
            SELECT e.dst, p.d + e.w, p.len + 1 FROM p JOIN edge e ON e.src = p.node WHERE p.len < 8)
        SELECT node, min(d) FROM p GROUP BY node"""
    assert column_values(graph, "dist") == pytest.approx(dict(graph.execute(walks).fetchall()))


def test_tropical_weighted_links_all_pairs(graph):
    register(
        graph,
        rule("far_0", weighted("far", "a", "b", prim("w")), body([var("a"), var("b")], edge("a", "b")), TROPICAL),
        rule(
            "far_1",
            weighted("far", "a", "c", op("+", prim("d"), prim("w"))),
            body([var("a"), var("b"), var("c")], weighted("far", "a", "b", prim("d")), edge("b", "c")),
            TROPICAL,
        ),
    )
    evaluate(graph)
    g = digraph(EDGES)
    lengths = dict(nx.all_pairs_dijkstra_path_length(g))
    expected = {}
    for a, s, w in EDGES:  # paths of at least one edge: a first edge, then a shortest path
        for b, d in lengths[s].items():
            expected[(a, b)] = min(expected.get((a, b), math.inf), w + d)
    derived = {(a, b): d for a, b, d in graph.execute("SELECT * FROM far").fetchall()}
    assert derived == pytest.approx(expected)


@pytest.mark.parametrize(
    "member, ring, start, step, add, mult",
    [
        # Viterbi: the most probable path, probabilities w / 10.
        ("best", VITERBI, const(1.0), op("*", col("best", "a"), op("/", prim("w"), const(10))),
         max, lambda v, w: v * (w / 10)),
        # Bottleneck (spanning): the widest path, its width the least edge weight on it.
        ("cap", SPANNING, const(1000.0), call("least", col("cap", "a"), prim("w")),
         max, min),
    ],
    ids=["viterbi", "bottleneck"],
)
def test_weighted_recursion_matches_the_fixpoint(graph, member, ring, start, step, add, mult):
    register(graph, *ring_rules(member, ring, start, step))
    evaluate(graph)
    start_value = float(graph.execute(f"SELECT {start[4:-1]}").fetchone()[0])
    assert column_values(graph, member) == pytest.approx(fixpoint_oracle(EDGES, {1: start_value}, add, mult))


def test_boolean_semiring_keeps_true_and_drops_its_zero(graph):
    register(graph, *ring_rules("lit", BOOLEAN, const("True"),
                                f"[3,%26,,{col('lit', 'a')}{op('>', prim('w'), const(1))}]"))
    evaluate(graph)
    heavy = nx.DiGraph([(a, b) for a, b, w in EDGES if w > 1])
    expected = {1} | nx.descendants(heavy, 1)
    # FALSE derivations are the semiring's zero: no row, the column stays NULL.
    assert column_values(graph, "lit") == {n: True for n in expected}


def test_counting_semiring_counts_paths_on_an_acyclic_graph(graph):
    dag = [(1, 2, 1.0), (1, 3, 1.0), (2, 3, 1.0), (3, 4, 1.0), (2, 4, 1.0), (4, 5, 1.0)]
    load_edges(graph, dag)
    register(graph, *ring_rules("paths", COUNTING, const(1), col("paths", "a")))
    evaluate(graph)
    g = digraph(dag)
    expected = {1: 1, **{n: len(list(nx.all_simple_paths(g, 1, n))) for n in (2, 3, 4, 5)}}
    assert column_values(graph, "paths") == expected


@pytest.mark.parametrize(
    "rules, message",
    [
        # Counting paths around the cycle 1 -> 2 -> 3 -> 1 never settles.
        (ring_rules("paths", COUNTING, const(1), col("paths", "a")), "did not reach a fixpoint within 25 rounds"),
        # Without a semiring, every round derives a new (node, depth) pair around the cycle: the second
        # depth of a node is refused as soon as it is derived, before the bound.
        (ring_rules("depth", "", const(0), op("+", col("depth", "a"), const(1))),
         r"rules deriving Node.depth give more than one value for the entity \d+: .* min\(\.\.\.\) or max"),
    ],
    ids=["counting", "growing value"],
)
def test_divergence_stops_at_the_iteration_bound(graph, rules, message):
    register(graph, *rules)
    with pytest.raises(duckdb.Error, match=message):
        evaluate(graph, max_iterations=25)
    # The failed stratum wrote nothing.
    assert rows(graph, "SELECT count(*) FROM node WHERE paths IS NOT NULL OR depth IS NOT NULL") == [(0,)]


def test_a_failing_stratum_rolls_back_the_strata_before_it(graph):
    # reach is computed first and would be stored; the rule reading it then gives node 1 several
    # depths and fails. The whole evaluation is one transaction: reach keeps its rows of before.
    graph.execute("INSERT INTO reach VALUES (7, 8)")
    two_depths = rule("two_depths", set_value("depth", "a", col("id", "b")),
                      body([var("a"), var("b")], link("reach", "a", "b")))
    register(graph, TC_BASE, TC_STEP, two_depths)
    with pytest.raises(duckdb.Error, match="Node.depth give more than one value"):
        evaluate(graph)
    assert rows(graph, "SELECT * FROM reach") == [(7, 8)]
    assert rows(graph, "SELECT count(*) FROM node WHERE depth IS NOT NULL") == [(0,)]


def test_entities_created_from_computed_fields_stop_at_the_pass_bound(graph):
    # A node of depth d makes one of depth d + 1, which makes another: no end, one pass after another.
    graph.execute("UPDATE node SET depth = 0 WHERE id = 1")
    grow = rule("grow", create("Node", id=op("+", col("id", "n"), const(100)), depth=op("+", col("depth", "n"), const(1))),
                body([var("n")], op(">=", col("depth", "n"), const(0))))
    register(graph, grow)
    with pytest.raises(duckdb.Error, match="within 4 passes: they keep creating new entities, whose fields they compute"):
        evaluate(graph, max_iterations=4)
    assert rows(graph, "SELECT count(*) FROM node") == [(len(NODES),)]


def test_a_diverging_value_is_stopped_long_before_the_round_bound(graph):
    # Counting paths around the cycle changes values in every round, yet derives no new rows: after more
    # rounds than the derived rows could need, evaluation stops without waiting for the bound.
    register(graph, *ring_rules("paths", COUNTING, const(1), col("paths", "a")))
    with pytest.raises(duckdb.Error, match=r"did not reach a fixpoint: after 64 rounds they still change"):
        evaluate(graph)
    assert rows(graph, "SELECT count(*) FROM node WHERE paths IS NOT NULL") == [(0,)]


@pytest.mark.parametrize(
    "text, message",
    [
        (
            rule("self_negation", link("shortcut", "a", "b"),
                 body([var("a"), var("b")], edge("a", "b"), call("NOT", link("shortcut", "b", "a")))),
            "'self_negation' negates Node.shortcut inside its own recursive component {Node.shortcut}",
        ),
        (
            # unreach <- not shortcut, shortcut <- unreach: the negation closes a cycle of two relations.
            rule("pair_negation", link("unreach", "a", "b"),
                 body([var("a"), var("b")], call("NOT", link("shortcut", "a", "b")))),
            "'pair_negation' negates Node.shortcut inside its own recursive component {Node.shortcut, "
            "Node.unreach}",
        ),
        (
            rule("min_in_cycle", set_value("dist", "b", call("min", col("dist", "a"))),
                 body([var("a"), var("b")], edge("a", "b"))),
            "'min_in_cycle' aggregates Node.dist inside its own recursive component {Node.dist}",
        ),
    ],
    ids=["self", "two relations", "aggregate"],
)
def test_negation_or_aggregation_inside_a_component_is_refused(graph, text, message):
    back = rule("back", link("shortcut", "a", "b"), body([var("a"), var("b")], link("unreach", "b", "a")))
    register(graph, text, back)
    with pytest.raises(duckdb.Error, match="cannot be stratified") as error:
        evaluate(graph)
    assert message in str(error.value)


# ---------------------------------------------------------------------------------------------
# Transactions


def test_evaluation_reads_committed_data_only(graph):
    register(graph, TC_BASE, TC_STEP)
    graph.execute("BEGIN TRANSACTION")
    graph.execute("INSERT INTO edge VALUES (7, 8, 1.0)")
    evaluate(graph)
    graph.execute("COMMIT")
    # The edge of the caller's open transaction was not seen; the derived rows were committed.
    assert rows(graph, "SELECT * FROM reach") == closure_oracle(EDGES)
    evaluate(graph)
    assert (7, 8) in rows(graph, "SELECT * FROM reach")
