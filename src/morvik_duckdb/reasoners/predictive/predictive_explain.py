"""Explanation tables of one prediction of the graph estimator: weighted nodes and edges."""

from ...sql.quoting import quote_identifier, sql_string_literal
from .predictive_written import record_written_concept
from ...dsl.concept import Concept
from ...dsl.property import Property
from ...sql.model_session import session_of


def _attributions(gnn, target_id, top_k, method, noise_std):
    """(node entries, edge entries) for `target_id`, the target first with weight 1.0.

    Both networks' explainers draw their noise and starting masks from the
    estimator's seed: the same seed explains the same prediction the same way.
    """
    seed = getattr(gnn, "seed", 42)
    train_cname = gnn.train_cname if gnn.train_cname else next(iter(gnn.node_to_idx))
    more_nodes, more_edges = gnn.learner.explain(gnn, target_id, train_cname, top_k, method, noise_std, seed)
    return [(target_id, 1.0)] + list(more_nodes), list(more_edges)


def explain(gnn, target_id, top_k=5, method="ood_robust", noise_std=0.1):
    """Write the attribution tables, views and concepts of one target; (node concept, edge concept)."""
    nodes, edges = _attributions(gnn, target_id, top_k, method, noise_std)
    con = session_of(gnn.model).database.con
    node_table = quote_identifier("vesk_explain_nodes_" + gnn.gnn_name)
    edge_table = quote_identifier("vesk_explain_edges_" + gnn.gnn_name)
    literal = sql_string_literal(target_id)
    con.execute("DROP TABLE IF EXISTS " + node_table + ";")
    con.execute("DROP TABLE IF EXISTS " + edge_table + ";")
    con.execute("CREATE TABLE " + node_table + " (target_id VARCHAR, node_id VARCHAR, weight DOUBLE);")
    con.execute("CREATE TABLE " + edge_table + " (target_id VARCHAR, src_id VARCHAR, dst_id VARCHAR, weight DOUBLE);")
    seen = set()
    for node_id, weight in nodes:
        if node_id in seen:
            continue
        seen.add(node_id)
        con.execute("INSERT INTO " + node_table + " VALUES (?, ?, ?);", [str(target_id), str(node_id), float(weight)])
    seen = set()
    for src, dst, weight in edges:
        if (src, dst) in seen:
            continue
        seen.add((src, dst))
        con.execute("INSERT INTO " + edge_table + " VALUES (?, ?, ?, ?);",
                    [str(target_id), str(src), str(dst), float(weight)])
    node_view = "explain_nodes_" + gnn.gnn_name
    edge_view = "explain_edges_" + gnn.gnn_name
    con.execute("DROP VIEW IF EXISTS " + quote_identifier(node_view) + ";")
    con.execute("DROP VIEW IF EXISTS " + quote_identifier(edge_view) + ";")
    con.execute("CREATE VIEW " + quote_identifier(node_view) + " AS SELECT node_id AS node, weight FROM "
                + node_table + " WHERE target_id = " + literal + ";")
    con.execute("CREATE VIEW " + quote_identifier(edge_view) + " AS SELECT src_id AS src, dst_id AS dst, weight FROM "
                + edge_table + " WHERE target_id = " + literal + ";")
    model = gnn.model
    for concept_name in ("ExplainNode_" + gnn.gnn_name, "ExplainEdge_" + gnn.gnn_name):
        record_written_concept(model, concept_name)
    node_concept = Concept(model, "ExplainNode_" + gnn.gnn_name, table_name=node_view)
    name = node_concept._concept_name
    node_concept.node = Property(model, "{Concept:" + name + "} has {Primitive:String:node}")
    node_concept.weight = Property(model, "{Concept:" + name + "} has {Primitive:Float:weight}")
    edge_concept = Concept(model, "ExplainEdge_" + gnn.gnn_name, table_name=edge_view)
    name = edge_concept._concept_name
    edge_concept.src = Property(model, "{Concept:" + name + "} has {Primitive:String:src}")
    edge_concept.dst = Property(model, "{Concept:" + name + "} has {Primitive:String:dst}")
    edge_concept.weight = Property(model, "{Concept:" + name + "} has {Primitive:Float:weight}")
    return node_concept, edge_concept
