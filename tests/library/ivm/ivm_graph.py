"""A graph model whose reachability and shortest distance the engine keeps as incremental views.

Edges live in the table `edges` (src, dst, w): the join table of Node.edge and
the table of the Edge concept that holds each edge's weight. `reach` is the
transitive closure of the edges, `dist` the least weight of a path from node 1.
The oracles are hand-written recursive SQL over the same tables.
"""

import random
import types

CLOSURE_SQL = (
    "WITH RECURSIVE c(s, t) AS (SELECT src, dst FROM edges "
    "UNION SELECT c.s, e.dst FROM c JOIN edges e ON e.src = c.t) SELECT s, t FROM c"
)


def distances_sql(nodes):
    # Shortest paths use at most `nodes` - 1 edges: walks are cut there, and the
    # least weight per node is kept.
    return (
        "WITH RECURSIVE d(n, c, k) AS (SELECT 1, 0.0::DOUBLE, 0 WHERE EXISTS (SELECT 1 FROM node WHERE id = 1) "
        "UNION SELECT e.dst, d.c + e.w, d.k + 1 FROM d JOIN edges e ON e.src = d.n WHERE d.k < " + str(nodes)
        + ") SELECT n, min(c) FROM d GROUP BY n"
    )


def build_graph(nodes, edges, bridge=True):
    from morvik_duckdb import Integer, JoinTable, Model
    from morvik_duckdb.reasoners.rules.datalog_semiring import TROPICAL

    model = Model()
    if bridge:
        model.enable_fivm_bridge = True
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property("{Concept:Node} has {Primitive:Float:dist}")
    edge = model.Concept("Edge", table_name="edges", identify_by={"src": node, "dst": node})
    model.Property("{Concept:Edge} has {Primitive:Float:w}")
    links = model.Relationship("{Concept:Node} links {Concept:Node:edge}", mapped_to=JoinTable("edges", "src", "dst"))
    reaches = model.Relationship("{Concept:Node} reaches {Concept:Node:reach}")
    for i in nodes:
        model.con.execute("INSERT INTO node (id) VALUES (?)", [i])
    for s, d, w in edges:
        model.con.execute("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", [s, d, w])
    dist = node.properties["dist"]
    getattr(dist, "prop_obj", dist).semiring = TROPICAL
    return types.SimpleNamespace(model=model, Node=node, Edge=edge, links=links, reaches=reaches, nodes=list(nodes))


# The spellings of one rule: the member call `p.reach(q)`, the relationship called with both ends,
# `reach(p, q)`, and the closure joined with itself (`p.reach(q), q.reach(r)`). All must take the
# same road.
SPELLINGS = ("member", "relationship", "doubly")


def reach_rules(g, spelling="member"):
    p, q, r = g.Node.ref(), g.Node.ref(), g.Node.ref()
    if spelling == "member":
        g.model.where(p.edge(q)).define(p.reach(q))
        g.model.where(p.reach(q), q.edge(r)).define(p.reach(r))
    elif spelling == "doubly":
        g.model.where(p.edge(q)).define(p.reach(q))
        g.model.where(p.reach(q), q.reach(r)).define(p.reach(r))
    else:
        edge, reach = g.links, g.reaches
        g.model.where(edge(p, q)).define(reach(p, q))
        g.model.where(reach(p, q), edge(q, r)).define(reach(p, r))


def distance_rules(g):
    n, p, q, e = g.Node.ref(), g.Node.ref(), g.Node.ref(), g.Edge.ref()
    g.model.where(n.id == 1).define(n.dist(0.0))
    g.model.where(p.edge(q), e.src == p, e.dst == q).define(q.dist(p.dist + e.w))


def raw(g, sql, params=None):
    """Rows read past the proxy, which would settle the rules first."""
    con = g.model.con._con
    cur = con.execute(sql, params) if params is not None else con.execute(sql)
    return sorted(tuple(r) for r in cur.fetchall())


def settle(g):
    """A query through the model: the rules' rows are brought up to date before it reads."""
    n = g.Node.ref()
    g.model.where(n.id >= 0).select(n.id).to_df()


def reach_view(g):
    # The reachability view is kept in the relation's own table: that table is the view.
    return raw(g, 'SELECT "source_id", "target_id" FROM rel_node_reach_node')


def dist_view(g):
    return raw(g, "SELECT * FROM vesk_fivm_view('__fivm__node__dist')")


NODES = range(1, 13)
# Two cycles joined one way, so that deletes have to retract through cycles.
START = [(1, 2, 1.0), (2, 3, 2.0), (3, 1, 1.0), (3, 4, 3.0), (4, 5, 1.0), (5, 6, 2.0), (6, 4, 1.0),
         (7, 8, 1.0), (8, 7, 4.0), (9, 10, 2.0)]


def run_operations(g, operations, seed, check_every):
    """Random edge inserts, weight updates and deletes through the model's connection.

    Every `check_every` operations both views, and then the relation and the column that
    queries read, are compared with the recursive SQL; returns the number of checks.
    """
    rng = random.Random(seed)
    present = {(s, d): w for s, d, w in START}
    con = g.model.con
    checks = 0
    for step in range(1, operations + 1):
        # Evaluation waits for the checkpoints: each write alone goes through the proxy.
        g.model.auto_evaluate_rules = False
        if present and rng.random() < 0.45:
            s, d = rng.choice(sorted(present))
            con.execute("DELETE FROM edges WHERE src = ? AND dst = ?", [s, d])
            del present[(s, d)]
        else:
            s, d = rng.choice(NODES), rng.choice(NODES)
            if (s, d) in present:
                w = float(rng.randint(1, 5))
                con.execute("UPDATE edges SET w = ? WHERE src = ? AND dst = ?", [w, s, d])
            else:
                w = float(rng.randint(1, 5))
                con.execute("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", [s, d, w])
            present[(s, d)] = w
        if step % check_every == 0:
            closure = raw(g, CLOSURE_SQL)
            distances = raw(g, distances_sql(len(NODES)))
            assert reach_view(g) == closure, "step " + str(step)
            assert [(n, c) for n, c in dist_view(g)] == distances, "step " + str(step)
            g.model.auto_evaluate_rules = True
            settle(g)
            # What queries read: the relation's table and the property's column.
            assert raw(g, "SELECT source_id, target_id FROM rel_node_reach_node") == closure
            assert raw(g, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == distances
            checks += 1
    return checks
