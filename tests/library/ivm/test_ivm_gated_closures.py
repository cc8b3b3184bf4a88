"""Closures whose rules carry a condition, kept by the incremental views (`enable_fivm_bridge`).

Each shape gates every step of a closure by a condition on the step's two nodes (or follows the
parent property), in the left-linear, right-linear and doubling forms (the doubling form is kept in
the engine's own rows, the others in the relation's table). The rows are compared, after the first
read and after each write through the model's connection, with DuckDB's recursive CTE over the
stored rows and with the same model evaluated without the views. The writes flip the condition,
put a NULL in its column, cut the chain, close a cycle and move a parent.

A condition the views cannot keep (arithmetic, a link negated) leaves the relation to the
evaluation: its rows are right and no later call fails.
"""

import pytest

import morvik_duckdb as md
from morvik_duckdb import Float, Integer, String

KEYLESS_DDL = """
CREATE TABLE node (id BIGINT, w BIGINT, f DOUBLE, tag VARCHAR, parent_id BIGINT);
CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT);
"""

NODES = [
    (1, 2, 1.5, "x", 2),
    (2, 2, 0.5, "it's (x)", 3),
    (3, 5, None, "y", 4),
    (4, None, 2.5, None, None),
    (5, 1, 1.5, 'a"b', 1),
    (6, 2, -1.0, "x) OR (1=1", 99),
]
EDGES = [(1, 2), (2, 3), (3, 4), (4, 5), (2, 6), (6, 6), (5, 99)]

WRITES = [
    "INSERT INTO rel_node_edge_node VALUES (6, 4)",
    "UPDATE node SET w = 2, tag = 'x', f = 3.0 WHERE id = 3",  # the condition flips on for 3
    "UPDATE node SET w = NULL, tag = NULL, f = NULL WHERE id = 2",  # a NULL in the condition's column
    "UPDATE node SET w = 7, tag = 'z', f = 0.0 WHERE id = 4",  # and off for 4
    "DELETE FROM rel_node_edge_node WHERE source_id = 2 AND target_id = 3",  # the chain cut
    "INSERT INTO rel_node_edge_node VALUES (5, 1), (3, 2)",  # cycles
    "UPDATE node SET parent_id = 6 WHERE id = 4",
    "DELETE FROM node WHERE id = 6",
    "INSERT INTO node (id, w, f, tag, parent_id) VALUES (7, 2, 2.0, 'x', 5)",
    "INSERT INTO rel_node_edge_node VALUES (7, 1), (4, 7)",
]

# name -> (the condition on a step from node `a` to node `n`, as the language writes it (given the
# links too) and as SQL reads it over the aliases a and n)
SHAPES = {
    "integer constant": (lambda a, n, *_: n.w == 2, "n.w = 2"),
    "negative constant": (lambda a, n, *_: n.w != -3, "n.w <> -3"),
    "order": (lambda a, n, *_: n.w < 5, "n.w < 5"),
    "double constant": (lambda a, n, *_: n.f >= 1.5, "n.f >= 1.5"),
    "string with a quote and parentheses": (lambda a, n, *_: n.tag == "it's (x)", "n.tag = 'it''s (x)'"),
    "string that reads as SQL": (lambda a, n, *_: n.tag != "x) OR (1=1", "n.tag <> 'x) OR (1=1'"),
    "string with a double quote": (lambda a, n, *_: n.tag == 'a"b', "n.tag = 'a\"b'"),
    "is null": (lambda a, n, *_: n.w == None, "n.w IS NULL"),  # noqa: E711
    "is not null": (lambda a, n, *_: n.tag != None, "n.tag IS NOT NULL"),  # noqa: E711
    "or": (lambda a, n, *_: (n.w < 2) | (n.tag == "y"), "(n.w < 2 OR n.tag = 'y')"),
    # the language's not_ of an OR is SQL's NOT (unknown stays unknown), as its queries read it
    "not of or": (lambda a, n, *_: md.not_((n.w == 2) | (n.tag == "y")), "NOT (n.w = 2 OR n.tag = 'y')"),
    "not of a comparison": (lambda a, n, *_: md.not_(n.w == 2), "(n.w <> 2 OR n.w IS NULL)"),
    "two columns": (lambda a, n, *_: n.w >= a.w, "n.w >= a.w"),
    "two string columns": (lambda a, n, *_: n.tag != a.tag, "n.tag <> a.tag"),
    "two conditions": (lambda a, n, *_: [n.w == 2, n.tag == "x"], "n.w = 2 AND n.tag = 'x'"),
    "beyond the views (arithmetic)": (lambda a, n, *_: n.w + 1 > 2, "n.w + 1 > 2"),
    "beyond the views (a link negated)": (
        lambda a, n, edge: md.not_(edge(n, a)),
        "NOT EXISTS (SELECT 1 FROM rel_node_edge_node b WHERE b.source_id = n.id AND b.target_id = a.id)"),
}


def _model(bridge, keyless):
    m = md.Model()
    if keyless:
        m.con.execute(KEYLESS_DDL)
    if bridge:
        m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Integer:w}")
    m.Property(f"{node} has {Float:f}")
    m.Property(f"{node} has {String:tag}")
    m.Property(f"{node} has {node:parent}")
    edge = m.Relationship(f"{node} links {node:edge}")
    return m, node, edge


def _conds(condition, a, n, edge):
    made = condition(a, n, edge)
    return made if isinstance(made, list) else [made]


def _declare(m, node, edge, shape, form):
    """The closure of the gated steps; its query."""
    reach = m.Relationship(f"{node} reaches {node:reach}")
    p, q, r = node.ref(), node.ref(), node.ref()
    if shape == "parent":
        m.where(p.parent == q).define(reach(p, q))
        m.where(reach(p, q), q.parent == r, r.w != None).define(reach(p, r))  # noqa: E711
    else:
        condition = SHAPES[shape][0]
        m.where(edge(p, q), *_conds(condition, p, q, edge)).define(reach(p, q))
        if form == "left":
            m.where(reach(p, q), edge(q, r), *_conds(condition, q, r, edge)).define(reach(p, r))
        elif form == "right":
            m.where(edge(p, q), reach(q, r), *_conds(condition, p, q, edge)).define(reach(p, r))
        else:
            m.where(reach(p, q), reach(q, r)).define(reach(p, r))
    m.Property(f"{node} has {Integer:later}")  # a declaration after the rules
    a, b = node.ref(), node.ref()
    return m.where(reach(a, b)).select(a.id, b.id.alias("t"))


def _cte(con, shape):
    if shape == "parent":
        steps = ("SELECT a.id AS s, n.id AS t FROM node a JOIN node n ON n.id = a.parent_id "
                 "WHERE a.parent_id IS NOT NULL AND n.w IS NOT NULL")
        first = "SELECT a.id AS s, n.id AS t FROM node a JOIN node n ON n.id = a.parent_id"
    else:
        steps = ("SELECT DISTINCT a.id AS s, n.id AS t FROM rel_node_edge_node e JOIN node a ON a.id = e.source_id "
                 "JOIN node n ON n.id = e.target_id WHERE " + SHAPES[shape][1])
        first = steps
    rows = con.execute(
        "WITH RECURSIVE first AS (" + first + "), steps AS (" + steps + "), reach(s, t) AS ("
        "SELECT s, t FROM first UNION SELECT r.s, x.t FROM reach r JOIN steps x ON x.s = r.t) "
        "SELECT DISTINCT s, t FROM reach ORDER BY s, t").fetchall()
    return [tuple(int(v) for v in row) for row in rows]


def _rows(query):
    return sorted(tuple(int(v) for v in row) for row in query.to_df().itertuples(index=False, name=None))


CASES = [(shape, form, False) for shape in SHAPES for form in ("left", "right", "doubling")
         if not (shape.startswith("two") and form == "doubling")]
CASES += [("parent", "left", False), ("parent", "left", True), ("order", "left", True), ("is null", "doubling", True),
          ("two columns", "right", True)]


@pytest.mark.parametrize("shape, form, keyless", CASES)
def test_a_gated_closure_matches_the_recursive_cte_and_the_plain_evaluation_across_writes(shape, form, keyless):
    kept, node, edge = _model(True, keyless)
    plain, pnode, pedge = _model(False, keyless)
    try:
        kept_query = _declare(kept, node, edge, shape, form)
        plain_query = _declare(plain, pnode, pedge, shape, form)
        for m in (kept, plain):
            m.con.executemany("INSERT INTO node (id, w, f, tag, parent_id) VALUES (?, ?, ?, ?, ?)", NODES)
            m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", EDGES)
        for write in [None] + WRITES:
            if write is not None:
                kept.con.execute(write)
                plain.con.execute(write)
            expected = _cte(kept.con._con, shape)
            assert _rows(kept_query) == expected, write
            assert _rows(plain_query) == expected, write
            if write is None:
                # Kept by a view, unless the views cannot keep the condition.
                views = kept.con._con.execute("SELECT vesk_fivm_view_names()").fetchall()[0][0]
                assert ("__fivm__rel_node_reach_node" in views) == (not shape.startswith("beyond")), views
    finally:
        kept.close()
        plain.close()
