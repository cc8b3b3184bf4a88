"""Explanation tables of one prediction of the graph estimator: weighted nodes and edges."""

from ...model.loader_helpers import quote_identifier, sql_string_literal
from .predictive_written import record_written_concept


def _attributions(gnn, target_id, top_k, method, noise_std):
    """(node entries, edge entries) for `target_id`, the target first with weight 1.0.

    Both networks' explainers draw their noise and starting masks from the
    estimator's seed: the same seed explains the same prediction the same way.
    """
    from . import predictive_nn

    seed = getattr(gnn, "seed", 42)
    nodes = [(target_id, 1.0)]
    edges = []
    train_cname = gnn.train_cname if gnn.train_cname else next(iter(gnn.node_to_idx))
    if predictive_nn.HAS_TORCH_PYG and gnn.torch_model is not None and gnn.pyg_data is not None:
        more_nodes, more_edges = predictive_nn.explain_gnn_local(
            gnn.torch_model, gnn.pyg_data, target_id, gnn.node_to_idx, gnn.idx_to_node, train_cname,
            gnn.task_type, top_k, method, noise_std, seed=seed,
        )
    elif gnn.numpy_model is not None:
        from .predictive_numpy import explain_gnn_numpy

        more_nodes, more_edges = explain_gnn_numpy(
            gnn.numpy_model, gnn.numpy_state, target_id, gnn.node_to_idx, gnn.idx_to_node, train_cname,
            gnn.task_type, top_k, noise_std, seed=seed,
        )
    else:
        more_nodes, more_edges = _neighbour_heuristic(gnn, target_id, train_cname)
    return nodes + list(more_nodes), edges + list(more_edges)


def _neighbour_heuristic(gnn, target_id, train_cname):
    nodes, edges = [], []
    index = gnn.node_to_idx.get(train_cname, {})
    if target_id not in index:
        return nodes, edges
    adjacency = {}
    for et, pairs in gnn.edge_index_dict.items():
        s, _r, d = et
        for u, v in pairs:
            adjacency.setdefault((s, u), []).append((et, u, v))
            adjacency.setdefault((d, v), []).append((et, u, v))
    for (s, _r, d), u, v in adjacency.get((train_cname, index[target_id]), []):
        src = gnn.idx_to_node.get(s, {}).get(u)
        dst = gnn.idx_to_node.get(d, {}).get(v)
        edges.append((src, dst, 0.8))
        nodes.append((src, 0.8))
        nodes.append((dst, 0.8))
    return nodes, edges


def explain(gnn, target_id, top_k=5, method="ood_robust", noise_std=0.1):
    """Write the attribution tables, views and concepts of one target; (node concept, edge concept)."""
    from ...dsl.concept import Concept
    from ...dsl.property import Property

    nodes, edges = _attributions(gnn, target_id, top_k, method, noise_std)
    con = gnn.model.con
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
