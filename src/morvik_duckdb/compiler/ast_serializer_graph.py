"""The wire-AST node of a graph algorithm call."""

from urllib.parse import quote as _percent_encode

from ..dsl.node_utils import get_alias

# Result columns of each graph algorithm, in the order a call binds its arguments.
ALGO_COLUMNS = {
    "num_nodes": ["count"],
    "num_edges": ["count"],
    "degree": ["node", "node_degree"],
    "indegree": ["node", "node_indegree"],
    "outdegree": ["node", "node_outdegree"],
    "weighted_degree": ["node", "node_weighted_degree"],
    "weighted_indegree": ["node", "node_weighted_indegree"],
    "weighted_outdegree": ["node", "node_weighted_outdegree"],
    "degree_centrality": ["node", "centrality"],
    "pagerank": ["node", "score"],
    "eigenvector_centrality": ["node", "centrality"],
    "betweenness_centrality": ["node", "centrality"],
    "reachable": ["node_u", "node_v"],
    "distance": ["node_u", "node_v", "score"],
    "weakly_connected_component": ["node", "component_id"],
    "min_bound": ["value"],
    "max_bound": ["value"],
    "is_connected": ["connected"],
    "is_acyclic": ["acyclic"],
    "jaccard_similarity": ["node_u", "node_v", "score"],
    "cosine_similarity": ["node_u", "node_v", "score"],
    "adamic_adar": ["node_u", "node_v", "score"],
    "preferential_attachment": ["node_u", "node_v", "score"],
    "infomap": ["node", "community_label"],
    "louvain": ["node", "community_label"],
    "label_propagation": ["node", "community_label"],
    "leiden": ["node", "community_label"],
    "local_clustering_coefficient": ["node", "coefficient"],
    "average_clustering_coefficient": ["coefficient"],
    "neighbor": ["node", "neighbor_node"],
    "inneighbor": ["node", "inneighbor_node"],
    "outneighbor": ["node", "outneighbor_node"],
    "common_neighbor": ["node_u", "node_v", "common_neighbor_node"],
    "triangle": ["node_a", "node_b", "node_c"],
    "unique_triangle": ["node_a", "node_b", "node_c"],
    "num_triangles": ["count"],
    "triangle_count": ["node", "triangle_count"],
}


# Percent-encoded texts by their text: a graph's names are encoded on every call and every plan key.
_ENCODED = {}
_ENCODED_MAX = 4096


def escape(value):
    """One field of the node: None and "" give ""; anything else its percent-encoded text."""
    if value is None:
        return ""
    text = str(value)
    if text == "":
        return ""
    encoded = _ENCODED.get(text)
    if encoded is None:
        encoded = _percent_encode(text, safe="/")
        if len(_ENCODED) >= _ENCODED_MAX:
            _ENCODED.clear()
        _ENCODED[text] = encoded
    return encoded


def _field(obj, name):
    try:
        return object.__getattribute__(obj, name)
    except AttributeError:
        pass
    try:
        return getattr(type(obj), name)
    except AttributeError:
        return None


def _concept_name(concept):
    name = _field(concept, "_concept_name")
    if name:
        return name
    return getattr(concept, "name", None)


def _end_concept(graph, rel):
    concept = graph._node_concept
    if rel is None:
        return concept
    target = _field(rel, "target_concept_name")
    if target is None:
        prop = _field(rel, "prop_obj")
        if prop is not None:
            target = _field(prop, "target_concept_name")
    if target and target in graph.model._concepts:
        return graph.model._concepts[target]
    return concept


def _rel_name(rel):
    if rel is None:
        return ""
    name = _field(rel, "_name")
    if name:
        return name
    name = _field(rel, "name")
    return name if name is not None else ""


def _value_text(value):
    try:
        return get_alias(value)
    except Exception:
        return str(value)


def _graph_constants(graph):
    """(key, text) per fixed option of a graph's algorithm calls: its concepts, relationships and flags."""
    return [
        ("node_concept", escape(_concept_name(graph._node_concept))),
        ("edge_concept", escape(_concept_name(graph._edge_concept))),
        ("src_concept", escape(_concept_name(_end_concept(graph, graph._edge_src_relationship)))),
        ("dst_concept", escape(_concept_name(_end_concept(graph, graph._edge_dst_relationship)))),
        ("src_rel", escape(_rel_name(graph._edge_src_relationship))),
        ("dst_rel", escape(_rel_name(graph._edge_dst_relationship))),
        ("weight_rel", escape(_rel_name(graph._edge_weight_relationship))),
        ("directed", "1" if graph.directed else "0"),
        ("weighted", "1" if graph.weighted else "0"),
        ("aggregator", escape(graph.aggregator)),
    ]


def graph_algorithm_stand_in(rel):
    """What a plan key reads of a graph algorithm's relationship in place of the object itself.

    Everything the call's text is written from besides its arguments: the
    graph's options, the algorithm and its parameters (each walked as any
    value of the query). A call built anew for the same algorithm on the same
    graph so keys as the one before. The graph's options are one text (their
    values are percent-encoded, so no value holds the comma between them).
    """
    options = ",".join(key + "=" + value for key, value in _graph_constants(rel.graph))
    return ("graph algorithm", options, str(rel.name), list(rel.kwargs.items()))


def _serialize_graph_algorithm(node):
    source = get_alias(node.args[0])
    rel = node.rel
    parts = ["[5," + key + "," + value + "]" for key, value in _graph_constants(rel.graph)]
    for key, value in rel.kwargs.items():
        if value is None:
            continue
        if isinstance(value, bool):
            text = "1" if value else "0"
        else:
            text = _value_text(value)
            if text is None or text == "":
                algo = _field(rel, "algo_name") or "graph algorithm"
                raise ValueError(
                    str(algo) + "(" + key + "=...) was given a " + type(value).__name__
                    + ", which resolves to no query alias -- the graph operator would receive an empty one. "
                    "This parameter names a node set by its alias, so pass a concept or a concept reference ("
                    + key + "=Node, or " + key + "=Node.ref()) and express any predicate on those nodes as an "
                    "ordinary filter in the query. Selecting a node set with a relationship is not supported."
                )
        parts.append("[5,param_" + escape(key) + "," + escape(text) + "]")
    name = str(rel.name)
    if name not in ALGO_COLUMNS:
        raise ValueError("no result-column schema registered for graph algorithm " + repr(name))
    columns = "".join("[5,," + escape(column) + "]" for column in ALGO_COLUMNS[name])
    options = "[16," + escape(name) + ",," + columns + "".join(parts) + "]"
    further = "".join("[5,," + escape(get_alias(arg)) + "]" for arg in node.args[1:])
    return "[14," + escape(name) + "," + escape(source) + "," + further + options + "]"
