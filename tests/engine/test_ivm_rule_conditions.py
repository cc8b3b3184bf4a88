"""Incremental views whose rules carry conditions beyond equalities (comparisons, IS [NOT] NULL,
AND, OR, NOT in parentheses): after each propagated insert or delete the view must hold what
DuckDB's recursive CTE with the same condition gives, and the rules written back as SQL must
select what the condition selects."""

import random

import duckdb
import pytest

# condition over the step's ends: a (the node left) and n (the node reached); the same text is
# the view's rule and the CTE's filter
CONDITIONS = [
    "n.w = 2",
    "(n.w < 5)",
    "((n.w >= 2) AND (n.w <= 5))",
    "(n.w <> 2) OR (n.w IS NULL)",
    "NOT (n.w = 2 OR n.tag = 'y')",
    "NOT NOT (n.ok = true)",
    "n.ok = true AND n.f > -0.5",
    "n.f < 1e1 AND n.f >= 0.25",
    "n.tag > 'x'",
    "n.tag = 'it''s (x)' OR n.tag = 'x) OR (1=1'",
    "n.tag IS NULL",
    "(n.w > a.w)",
    "n.tag <> a.tag",
    "n.w >= a.f",
    "n.w != 5 AND (n.tag IS NOT NULL OR a.ok = false)",
]

DDL = """
CREATE TABLE node (id BIGINT, w INTEGER, f DOUBLE, tag VARCHAR, ok BOOLEAN);
CREATE TABLE edge (src BIGINT, dst BIGINT);
"""

BASE = ('SELECT e.src, e.dst FROM edge AS e JOIN node AS a ON a.id = e.src JOIN node AS n ON n.id = e.dst '
        'WHERE {cond}')
RECURSIVE = ('SELECT r.src, e.dst FROM reach AS r JOIN edge AS e ON e.src = r.dst JOIN node AS a ON a.id = e.src '
             'JOIN node AS n ON n.id = e.dst WHERE ({cond})')
CTE = """
WITH RECURSIVE steps AS ({base}), r(src, dst) AS (
    SELECT src, dst FROM steps UNION SELECT r.src, s.dst FROM r JOIN steps AS s ON s.src = r.dst
)
SELECT DISTINCT src, dst FROM r ORDER BY ALL
"""

W = [1, 2, 2, 5, None]
F = [0.25, 1.5, -1.0, 10.0, None, 0.0]
TAGS = ["x", "y", "it's (x)", "x) OR (1=1", "", None]
OKS = [True, False, None]


def _text(value):
    return None if value is None else str(value)


def _define(con, cond):
    con.execute(DDL)
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                "'boolean')", [RECURSIVE.format(cond=cond)]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [BASE.format(cond=cond)]).fetchall()


def _write(con, table, op, row):
    placeholders = ", ".join("?" for _ in row)
    if op > 0:
        con.execute(f"INSERT INTO {table} VALUES ({placeholders})", list(row))
    else:
        columns = [r[0] for r in con.execute(f"DESCRIBE {table}").fetchall()]
        where = " AND ".join(f"{c} IS NOT DISTINCT FROM ?" for c in columns)
        rowid = con.execute(f"SELECT min(rowid) FROM {table} WHERE {where}", list(row)).fetchone()[0]
        con.execute(f"DELETE FROM {table} WHERE rowid = ?", [rowid])
    con.execute("SELECT vesk_fivm_propagate('reach', ?, ?, ?, 'true', false)",
                [table, op, [_text(v) for v in row]]).fetchall()


def _check(con, cond, context):
    got = con.execute("SELECT src, dst FROM vesk_fivm_view('reach') ORDER BY ALL").fetchall()
    want = con.execute(CTE.format(base=BASE.format(cond=cond))).fetchall()
    assert got == want, context
    # The rules as SQL, run by DuckDB over the tables and the view's rows, derive the view again
    # (it is their fixpoint).
    selects = con.execute("SELECT vesk_fivm_rule_sql('reach', [], [], NULL, NULL, NULL)").fetchone()[0]
    derived = set()
    for select in selects:
        derived |= set(con.execute(select.replace('"reach" AS', "(SELECT src, dst FROM vesk_fivm_view('reach')) AS")
                                   ).fetchall())
    assert derived == set(want), context


@pytest.mark.parametrize("cond", CONDITIONS)
def test_a_condition_is_kept_through_random_inserts_and_deletes(con, cond):
    _define(con, cond)
    rng = random.Random(cond)
    nodes, edges = [], []
    for step in range(70):
        roll = rng.random()
        if roll < 0.3 or not nodes:
            row = (rng.randint(1, 7), rng.choice(W), rng.choice(F), rng.choice(TAGS), rng.choice(OKS))
            nodes.append(row)
            _write(con, "node", 1, row)
        elif roll < 0.4:
            row = nodes.pop(rng.randrange(len(nodes)))
            _write(con, "node", -1, row)
        elif roll < 0.8 or not edges:
            row = (rng.randint(1, 7), rng.randint(1, 7))
            edges.append(row)
            _write(con, "edge", 1, row)
        else:
            row = edges.pop(rng.randrange(len(edges)))
            _write(con, "edge", -1, row)
        _check(con, cond, f"step {step}")


def test_the_rules_as_sql_keep_the_condition(con):
    cond = "n.tag = 'it''s (x)' OR NOT (n.w IS NULL OR n.w < 2)"
    _define(con, cond)
    selects = con.execute("SELECT vesk_fivm_rule_sql('reach', [], [], NULL, NULL, NULL)").fetchone()[0]
    assert """(("t2"."tag" = 'it''s (x)') OR (NOT (("t2"."w" IS NULL) OR ("t2"."w" < '2'))))""".replace(
        '"t2"', "t2") in selects[1], selects


def test_an_order_the_views_cannot_keep_is_refused_at_the_first_write(con):
    con.execute("CREATE TABLE day (src BIGINT, dst BIGINT, seen DATE)")
    con.execute("SELECT vesk_create_incremental_view_recursive('late', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                "'boolean')", ["SELECT d.src, d.dst FROM day AS d WHERE d.seen > '2024-01-01'"]).fetchall()
    with pytest.raises(duckdb.Error, match="compares DATE with DATE by '>'"):
        con.execute("SELECT vesk_fivm_propagate('late', 'day', 1, ['1', '2', '2024-02-01'], 'true', false)").fetchall()
    # = and <> on such a column are kept.
    con.execute("SELECT vesk_create_incremental_view_recursive('same', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                "'boolean')", ["SELECT d.src, d.dst FROM day AS d WHERE (d.seen <> '2024-01-01')"]).fetchall()
    con.execute("SELECT vesk_fivm_propagate('same', 'day', 1, ['1', '2', '2024-02-01'], 'true', false)").fetchall()
    con.execute("SELECT vesk_fivm_propagate('same', 'day', 1, ['3', '4', '2024-01-01'], 'true', false)").fetchall()
    assert con.execute("SELECT src, dst FROM vesk_fivm_view('same')").fetchall() == [(1, 2)]


def test_a_dropped_view_is_forgotten(con):
    con.execute(DDL)
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                "'boolean')", ["SELECT e.src, e.dst FROM edge AS e WHERE e.src < e.dst"]).fetchall()
    assert con.execute("SELECT vesk_drop_incremental_view('REACH'), vesk_fivm_views_for_table('edge'), "
                       "vesk_fivm_view_names()").fetchone() == (True, [], [])
    with pytest.raises(duckdb.Error, match="no incremental view named 'reach'"):
        con.execute("SELECT vesk_drop_incremental_view('reach')").fetchall()


def test_a_shortest_distance_takes_only_the_roads_its_condition_lets_through(con):
    """A tropical view whose rule skips closed roads and those marked 'ferry': random road inserts
    and deletes, each followed by Dijkstra's distances over the roads the condition keeps."""
    nx = pytest.importorskip("networkx")
    con.execute("CREATE TABLE road (src BIGINT, dst BIGINT, open BOOLEAN, kind VARCHAR)")
    con.execute("SELECT vesk_create_incremental_view_recursive('dist', '\"id\" BIGINT', ?, 'tropical')",
                ["SELECT e.dst FROM dist AS p1 JOIN road AS e ON e.src = p1.id "
                 "WHERE (e.open = true) AND (e.kind IS NULL OR NOT (e.kind = 'ferry'))"]).fetchall()
    con.execute("SELECT vesk_fivm_propagate('dist', 'dist', 1, ['1'], '0', false)").fetchall()
    rng = random.Random(7)
    roads = []
    for step in range(80):
        if roads and rng.random() < 0.3:
            op, road = -1, roads.pop(rng.randrange(len(roads)))
        else:
            road = (rng.randint(1, 8), rng.randint(1, 8), rng.choice([True, False, None]),
                    rng.choice(["ferry", "lane", None]), float(rng.randint(1, 9)))
            op = 1
            roads.append(road)
        con.execute("SELECT vesk_fivm_propagate('dist', 'road', ?, ?, ?, false)",
                    [op, [_text(v) for v in road[:4]], str(road[4])]).fetchall()
        graph = nx.DiGraph()
        graph.add_node(1)
        for src, dst, open_, kind, weight in roads:
            if open_ is True and kind != "ferry":
                if not graph.has_edge(src, dst) or graph[src][dst]["weight"] > weight:
                    graph.add_edge(src, dst, weight=weight)
        want = sorted(nx.single_source_dijkstra_path_length(graph, 1).items())
        got = con.execute("SELECT id, payload FROM vesk_fivm_view('dist') ORDER BY id").fetchall()
        assert got == want, f"step {step}"
