"""The wire-AST node of a graph algorithm call."""

from urllib.parse import quote as _percent_encode

from ..dsl.node_utils import get_alias
from ..sql.vocabulary import GRAPH_ALGORITHMS, NodeKind, wire_node
from ..sql.refusals import OptionError
from ..sql.model_session import session_of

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
    if target and target in session_of(graph.model).schema.concepts:
        return session_of(graph.model).schema.concepts[target]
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
    parts = [wire_node(NodeKind.CONSTANT, key, value) for key, value in _graph_constants(rel.graph)]
    for key, value in rel.kwargs.items():
        if value is None:
            continue
        if isinstance(value, bool):
            text = "1" if value else "0"
        else:
            text = _value_text(value)
            if text is None or text == "":
                algo = _field(rel, "algo_name") or "graph algorithm"
                raise OptionError(
                    str(algo) + "(" + key + "=...) was given a " + type(value).__name__
                    + ", which resolves to no query alias -- the graph operator would receive an empty one. "
                    "This parameter names a node set by its alias, so pass a concept or a concept reference ("
                    + key + "=Node, or " + key + "=Node.ref()) and express any predicate on those nodes as an "
                    "ordinary filter in the query. Selecting a node set with a relationship is not supported."
                )
        parts.append(wire_node(NodeKind.CONSTANT, "param_" + escape(key), escape(text)))
    name = str(rel.name)
    if name not in GRAPH_ALGORITHMS:
        raise ValueError("no result-column schema registered for graph algorithm " + repr(name))
    columns = "".join(wire_node(NodeKind.CONSTANT, "", escape(column)) for column in GRAPH_ALGORITHMS[name].columns)
    options = wire_node(NodeKind.OPTIONS, escape(name), "", columns + "".join(parts))
    further = "".join(wire_node(NodeKind.CONSTANT, "", escape(get_alias(arg))) for arg in node.args[1:])
    return wire_node(NodeKind.RELATIONSHIP_CALL, escape(name), escape(source), further + options)
