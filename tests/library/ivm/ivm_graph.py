"""A graph model whose reachability and shortest distance the engine keeps as incremental views.

Edges live in the table `edges` (src, dst, w): the join table of Node.edge and
the table of the Edge concept that holds each edge's weight. `reach` is the
transitive closure of the edges, `dist` the least weight of a path from node 1.
The oracles are hand-written recursive SQL over the same tables.
"""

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
    from morvik_duckdb.compiler.datalog_semiring import TROPICAL

    model = Model()
    if bridge:
        model.enable_fivm_bridge = True
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property("{Concept:Node} has {Primitive:Float:dist}")
    edge = model.Concept("Edge", table_name="edges", identify_by={"src": node, "dst": node})
    model.Property("{Concept:Edge} has {Primitive:Float:w}")
    model.Relationship("{Concept:Node} links {Concept:Node:edge}", mapped_to=JoinTable("edges", "src", "dst"))
    model.Relationship("{Concept:Node} reaches {Concept:Node:reach}")
    for i in nodes:
        model.con.execute("INSERT INTO node (id) VALUES (?)", [i])
    for s, d, w in edges:
        model.con.execute("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", [s, d, w])
    dist = node.properties["dist"]
    getattr(dist, "prop_obj", dist).semiring = TROPICAL
    return types.SimpleNamespace(model=model, Node=node, Edge=edge, nodes=list(nodes))


def reach_rules(g):
    p, q, r = g.Node.ref(), g.Node.ref(), g.Node.ref()
    g.model.where(p.edge(q)).define(p.reach(q))
    g.model.where(p.reach(q), q.edge(r)).define(p.reach(r))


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
    return raw(g, 'SELECT "source_id", "target_id" FROM vesk_fivm_view(\'__fivm__rel_node_reach_node\')')


def dist_view(g):
    return raw(g, "SELECT * FROM vesk_fivm_view('__fivm__node__dist')")
