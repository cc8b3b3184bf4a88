"""The schema text: a model's concepts, members and graphs as plain text for a prompt."""

_GRAPH_ALGORITHM_METHODS = (
    "num_nodes", "num_edges", "neighbor", "inneighbor", "outneighbor", "common_neighbor",
    "degree", "indegree", "outdegree", "weighted_degree", "weighted_indegree",
    "weighted_outdegree", "degree_centrality", "eigenvector_centrality",
    "betweenness_centrality", "pagerank", "triangle", "unique_triangle", "num_triangles",
    "triangle_count", "local_clustering_coefficient", "average_clustering_coefficient",
    "reachable", "distance", "weakly_connected_component", "diameter_range", "is_connected",
    "is_acyclic", "jaccard_similarity", "cosine_similarity", "adamic_adar",
    "preferential_attachment", "infomap", "louvain", "label_propagation",
)


def serialize_model_schema(model, graphs=None):
    """Concepts (with identity and members) and graphs, in declaration order."""
    lines = []
    for concept in model.concepts:
        name = concept._concept_name
        header = f"Concept {name}"
        identity = list(concept.identify_by) if concept.identify_by else []
        if identity:
            header += "  (identity: " + ", ".join(identity) + ")"
        lines.append(header)
        if not concept.properties:
            lines.append("    (no properties declared)")
        for member_name, member in concept.properties.items():
            line = f"    {name}.{member_name} -> {member.target}"
            if member.is_concept_to_concept:
                line += "   (relationship)"
            lines.append(line)
        lines.append("")
    for graph_name, graph in (graphs or {}).items():
        node = graph._node_concept._concept_name
        edge = graph._edge_concept._concept_name
        direction = "directed" if graph.directed else "undirected"
        weight = "weighted" if graph.weighted else "unweighted"
        lines.append(f"Graph {graph_name}  ({direction}, {weight}; nodes: {node}, edges: {edge})")
        lines.append(f"    {graph_name}.Node.ref(...) / {graph_name}.Edge.ref(...) "
                     "-- reference the concepts above")
        lines.append("    Call an algorithm like a relationship inside where(...), e.g. "
                     f"{graph_name}.pagerank()(node_ref, score_ref). Available: "
                     + ", ".join(_GRAPH_ALGORITHM_METHODS))
        lines.append("")
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
