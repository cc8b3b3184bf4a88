"""The schema text: a model's concepts, members and graphs as plain text for a prompt."""

from ..reasoners.graph.graph import ALGORITHM_METHODS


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
                     + ", ".join(ALGORITHM_METHODS))
        lines.append("")
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
