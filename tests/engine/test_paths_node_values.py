"""The walk's node values: every key type it numbers, NULL ends, duplicate edges, long walks and
patterns of several states, walks inside an open transaction.

The walk function is called directly on small typed edge tables (and, end to end, through the
library's regular path queries); every answer is checked against networkx or against a
breadth-first search written here over the same edges.
"""

import networkx as nx
import pytest

# A small graph over node indexes 0..7 with a cycle, a dead end and a node (7) that nothing reaches.
EDGES = [(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (1, 4), (4, 5), (5, 6), (7, 0)]

# (SQL type, SQL expression of the value of node index i, a bound-free literal of i)
TYPES = {
    "TINYINT": "CAST(i AS TINYINT) - 3",
    "INTEGER": "CAST(i * 1000 AS INTEGER)",
    "BIGINT": "CAST(i AS BIGINT) * 3000000000",
    "UBIGINT": "CAST(i AS UBIGINT) + 18000000000000000000",
    "HUGEINT": "CAST(i AS HUGEINT) * 100000000000000000000",
    "VARCHAR": "'n' || CAST(i AS VARCHAR) || ''''",
    "BLOB": "CAST('b' || CAST(i AS VARCHAR) AS BLOB)",
    "DATE": "DATE '2024-01-31' + CAST(i AS INTEGER)",
    "TIMESTAMP": "TIMESTAMP '2024-01-31 10:00:00' + i * INTERVAL 90 MINUTE",
    "UUID": "CAST('00000000-0000-0000-8000-00000000000' || CAST(i AS VARCHAR) AS UUID)",
    "DOUBLE": "CAST(i AS DOUBLE) / 4 - 0.5",
}

WALK = (
    "SELECT unnest(vesk_rpq_walk(list(s), list(d), list(CAST(0 AS INTEGER)), {starts}, {texts}, ['x'], "
    "'(`x`)*', '{selector}', 0, 'WALK')) AS p FROM {edges}"
)


def _graph(edges):
    graph = nx.DiGraph()
    graph.add_nodes_from(range(8))
    graph.add_edges_from(edges)
    return graph


def _typed_edges(con, sql_type, expr, edges):
    """Table e(s, d) of the typed edges, plus a duplicate edge and two edges with a NULL end."""
    con.execute("CREATE OR REPLACE TABLE idx(s INTEGER, d INTEGER)")
    rows = list(edges) + [edges[0], (None, 3), (3, None)]
    con.executemany("INSERT INTO idx VALUES (?, ?)", rows)
    value = expr.replace("i", "{}")
    con.execute(
        "CREATE OR REPLACE TABLE e AS SELECT CAST(" + value.format("s") + " AS " + sql_type + ") AS s, CAST("
        + value.format("d") + " AS " + sql_type + ") AS d FROM idx"
    )
    con.execute(
        "CREATE OR REPLACE TABLE v AS SELECT i, CAST(" + expr + " AS " + sql_type + ") AS value FROM range(8) t(i)"
    )
    return {row[1]: row[0] for row in con.execute("SELECT i, value FROM v").fetchall()}


@pytest.mark.parametrize("sql_type", sorted(TYPES))
def test_every_key_type_walks_like_networkx(con, sql_type):
    index_of = _typed_edges(con, sql_type, TYPES[sql_type], EDGES)
    graph = _graph(EDGES)
    start_text = con.execute("SELECT CAST(value AS VARCHAR) FROM v WHERE i = 1").fetchone()[0]
    expected = nx.single_source_shortest_path_length(graph, 1)
    starts = {
        "a start given as text": ("NULL", "[" + "'" + start_text.replace("'", "''") + "']"),
        "a start given as a value": ("(SELECT list(value) FROM v WHERE i = 1)", "NULL"),
    }
    for how, (start_values, texts) in starts.items():
        sql = WALK.format(starts=start_values, texts=texts, selector="ANY_SHORTEST", edges="e")
        rows = con.execute("SELECT p.dst, p.length, p.nodes, typeof(p.dst) FROM (" + sql + ")").fetchall()
        got = {index_of[dst]: length for dst, length, _, _ in rows}
        assert got == expected, how
        for dst, length, nodes, type_name in rows:
            assert type_name == sql_type
            path = [index_of[n] for n in nodes]
            assert path[0] == 1 and path[-1] == index_of[dst] and len(path) == length + 1
            assert all(graph.has_edge(a, b) for a, b in zip(path, path[1:]))
        reachable = WALK.format(starts=start_values, texts=texts, selector="REACHABLE", edges="e")
        rows = con.execute("SELECT p.dst, p.length, p.nodes FROM (" + reachable + ")").fetchall()
        assert {index_of[dst]: length for dst, length, _ in rows} == expected, how
        assert all(nodes is None for _, _, nodes in rows)


@pytest.mark.parametrize(
    "texts",
    [
        ["01"],  # not how DuckDB writes the integer 1
        ["1.0"],
        [" 1"],
        ["99"],  # no node
        ["x'; DROP TABLE e; --"],
    ],
)
def test_start_texts_that_name_no_node_start_nothing(con, texts):
    _typed_edges(con, "BIGINT", "i", EDGES)
    literal = "[" + ", ".join("'" + t.replace("'", "''") + "'" for t in texts) + "]"
    sql = WALK.format(starts="NULL", texts=literal, selector="REACHABLE", edges="e")
    assert con.execute("SELECT count(*) FROM (" + sql + ")").fetchone()[0] == 0
    assert con.execute("SELECT count(*) FROM e").fetchone()[0] == len(EDGES) + 3


def test_duplicate_edges_give_each_shortest_path_once(con):
    # Two shortest paths 0 -> {1, 2} -> 3, each edge given three times.
    diamond = [(0, 1), (0, 2), (1, 3), (2, 3), (3, 4)]
    con.execute("CREATE TABLE d3 AS SELECT * FROM (VALUES " + ", ".join(f"({s}, {d})" for s, d in diamond) + ") t(s, d)")
    con.execute("CREATE TABLE e AS SELECT s, d FROM d3, range(3)")
    graph = nx.DiGraph(diamond)
    sql = (
        "SELECT p.dst, p.nodes FROM (SELECT unnest(vesk_rpq_walk(list(s), list(d), list(CAST(0 AS INTEGER)), "
        "NULL, ['0'], ['x'], '(`x`)+', 'ALL_SHORTEST', 0, 'WALK')) AS p FROM e)"
    )
    got = sorted((dst, tuple(nodes)) for dst, nodes in con.execute(sql).fetchall())
    expected = sorted((t, tuple(p)) for t in graph.nodes if t != 0 for p in nx.all_shortest_paths(graph, 0, t))
    assert got == expected


def _levels_oracle(edges, start, pattern_states, accepting):
    """Shortest lengths per end over the product of the edges and a small automaton given as
    {(state, label): next state}: a breadth-first search written out."""
    seen = {(start, 0)}
    frontier = [(start, 0)]
    best = {}
    length = 0
    while frontier:
        for node, state in frontier:
            if state in accepting and node not in best:
                best[node] = length
        nxt = []
        for node, state in frontier:
            for s, label, t in edges:
                step = pattern_states.get((state, label))
                if s == node and step is not None and (t, step) not in seen:
                    seen.add((t, step))
                    nxt.append((t, step))
        frontier = nxt
        length += 1
    return best


CHAIN = 60  # longer than the levels read from the edge list whole, so the adjacency takes over


@pytest.mark.parametrize(
    "pattern, states, accepting",
    [
        ("(`a`|`b`)*", {(0, "a"): 0, (0, "b"): 0}, {0}),
        ("(`a` . `b`)*", {(0, "a"): 1, (1, "b"): 0}, {0}),
        ("`a` . (`b`)+ . `a`", {(0, "a"): 1, (1, "b"): 2, (2, "b"): 2, (2, "a"): 3}, {3}),
    ],
    ids=["one state", "two states", "four states"],
)
def test_long_walks_and_several_states_match_a_written_search(con, pattern, states, accepting):
    # A chain of alternating labels with shortcuts back, and every edge also the other way round
    # with the other label.
    edges = []
    for i in range(CHAIN):
        label = "a" if i % 2 == 0 else "b"
        edges.append((i, label, i + 1))
        edges.append((i + 1, "b" if label == "a" else "a", i))
        if i % 7 == 0 and i > 3:
            edges.append((i, label, i - 3))
    con.execute("CREATE TABLE e(s BIGINT, l VARCHAR, d BIGINT)")
    con.executemany("INSERT INTO e VALUES (?, ?, ?)", edges)
    expected = _levels_oracle(edges, 0, states, accepting)
    results = {}
    for order in ("s, l, d", "d DESC, l DESC, s DESC"):
        sql = (
            "SELECT p.dst, p.length, p.nodes, p.labels FROM (SELECT unnest(vesk_rpq_walk(list(s ORDER BY " + order
            + "), list(d ORDER BY " + order + "), list(CAST(l = 'b' AS INTEGER) ORDER BY " + order + "), [0], NULL, "
            "['a', 'b'], '" + pattern + "', 'ANY_SHORTEST', 0, 'WALK')) AS p FROM e)"
        )
        rows = con.execute(sql).fetchall()
        assert {dst: length for dst, length, _, _ in rows} == expected
        for dst, length, nodes, labels in rows:
            assert len(nodes) == length + 1 and nodes[0] == 0 and nodes[-1] == dst
            assert all((a, lab, b) in edges for a, lab, b in zip(nodes, labels, nodes[1:]))
        results[order] = sorted(rows)
    # The paths chosen do not depend on the order in which the edges arrive.
    assert results["s, l, d"] == results["d DESC, l DESC, s DESC"]


REACHABLE_SQL = """
WITH RECURSIVE r(node, length) USING KEY (node) AS (
    SELECT {start}, 0
    UNION
    SELECT e.target_id, r.length + 1 FROM r JOIN {table} AS e ON e.source_id = r.node
    WHERE NOT EXISTS (SELECT 1 FROM recurring.r AS seen WHERE seen.node = e.target_id)
)
SELECT node, length FROM r
"""


@pytest.mark.parametrize(
    "kind, values",
    [
        ("Integer", [10, 20, 30, 40, 50]),
        ("String", ["a", "b b", "c'c", "d", "e"]),
        ("Date", ["2024-01-01", "2024-02-29", "2024-03-01", "2025-01-01", "2026-12-17"]),
    ],
)
def test_queries_see_uncommitted_edges_of_their_transaction(extension_path, kind, values):
    import datetime

    import morvik_duckdb
    from morvik_duckdb import rpq
    from morvik_duckdb.model.model import Model

    model = Model("rpq_values_" + kind.lower())
    try:
        model.Concept("Spot", identify_by={"key": getattr(morvik_duckdb, kind)})
        hop = model.Relationship("{Concept:Spot} leads to {Concept:Spot:hop}")
        con = model.con
        typed = [datetime.date.fromisoformat(v) for v in values] if kind == "Date" else values
        con.executemany("INSERT INTO spot (key) VALUES (?)", [[v] for v in typed])
        table = "rel_spot_hop_spot"
        con.execute("INSERT INTO " + table + " (source_id, target_id) VALUES (?, ?)", [typed[0], typed[1]])
        query = model.rpq(values[0], rpq.star(hop), selector="REACHABLE").paths()
        sql = model.select(query.dst, query.length).to_sql()
        start = con.execute("SELECT ?", [typed[0]]).fetchone()[0]
        oracle = REACHABLE_SQL.format(start="$start", table=table)

        def walk():
            return sorted(con.execute(sql).fetchall())

        def expected():
            return sorted(con.execute(oracle, {"start": start}).fetchall())

        assert walk() == expected() == sorted([(typed[0], 0), (typed[1], 1)])
        con.execute("BEGIN")
        con.executemany(
            "INSERT INTO " + table + " (source_id, target_id) VALUES (?, ?)",
            [[typed[1], typed[2]], [typed[2], typed[3]], [typed[3], typed[1]]],
        )
        inside = walk()
        assert inside == expected() and len(inside) == 4
        con.execute("ROLLBACK")
        assert walk() == expected() and len(walk()) == 2
    finally:
        model.close()


def _ladder(rungs):
    """Two rails with every crossing between neighbouring rungs: each node past the first rung has
    two predecessors at the same distance, so a shortest path is a choice at every step."""
    return [(2 * i + a, 2 * (i + 1) + b) for i in range(rungs) for a in (0, 1) for b in (0, 1)]


def _random_graph(nodes, edges, seed):
    import random

    rng = random.Random(seed)
    return sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)})


@pytest.mark.parametrize(
    "edges",
    [_ladder(5), _ladder(40), _random_graph(40, 200, 3)],
    ids=["short ladder", "ladder longer than the levels read whole", "random graph"],
)
def test_shortest_paths_do_not_depend_on_the_order_of_the_edges(con, edges):
    con.execute("CREATE TABLE e(s BIGINT, d BIGINT)")
    con.executemany("INSERT INTO e VALUES (?, ?)", edges)
    graph = nx.DiGraph(edges)
    expected = nx.single_source_shortest_path_length(graph, 0)
    results = []
    for order in ("s, d", "s DESC, d DESC", "d, s DESC", "hash(s * 31 + d)"):
        sql = (
            "SELECT p.dst, p.length, p.nodes FROM (SELECT unnest(vesk_rpq_walk(list(s ORDER BY " + order + "), "
            "list(d ORDER BY " + order + "), list(CAST(0 AS INTEGER)), [0], NULL, ['x'], '(`x`)*', 'ANY_SHORTEST', "
            "0, 'WALK')) AS p FROM e)"
        )
        rows = sorted(con.execute(sql).fetchall())
        assert {dst: length for dst, length, _ in rows} == expected
        for dst, length, nodes in rows:
            assert nodes[0] == 0 and nodes[-1] == dst and len(nodes) == length + 1
            assert all(graph.has_edge(a, b) for a, b in zip(nodes, nodes[1:]))
        results.append(rows)
    assert all(rows == results[0] for rows in results)
