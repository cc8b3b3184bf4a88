"""The graph object: a node concept and an edge concept read as a graph, and its algorithms."""

import inspect

from ...dsl.types import Boolean, Float, Integer, String
from ...sql.model_session import session_of
from ...sql.vocabulary import GRAPH_ALGORITHMS
from .graph_proxies import GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy
from ...sql.refusals import OptionError

# The library's type of an algorithm's value column, by the engine's name for it ("": none).
_VALUE_TYPES = {"Integer": Integer, "Float": Float, "Boolean": Boolean, "": None}

# Accepted names of the aggregate that merges parallel edges, and the aggregate each denotes.
_AGGREGATORS = {"sum": "SUM", "max": "MAX", "min": "MIN", "mean": "AVG", "avg": "AVG"}


def _validate_aggregator(aggregator):
    if aggregator is None:
        return None
    name = str(aggregator).strip().lower()
    if name in _AGGREGATORS:
        return name
    raise OptionError(
        "Graph(aggregator=" + repr(aggregator) + ") is not a supported aggregator. Supported: "
        + ", ".join(sorted(_AGGREGATORS))
        + ", or None to keep parallel edges as separate edges (a multigraph)."
    )


_LEIDEN_DOC = """Leiden community detection (Traag, Waltman and van Eck, 2019).

    An alternative to `label_propagation`, not a better version of it. It optimises
    modularity and guarantees that every community it returns is internally connected,
    which label propagation does not; it is not reliably better at recovering ground
    truth (a published benchmark reports label propagation scoring a higher NMI on its
    networks), so pick by the property you need. `resolution` above 1.0 favours more,
    smaller communities; below 1.0, fewer and larger ones. Deterministic: the same graph
    always yields the same labels. The published algorithm randomises its visit and merge
    order; here they are drawn from a generator with a fixed seed.
    """


class Graph:
    """A model's node concept and edge concept read as a graph.

    Its algorithms (`degree`, `reachable`, `distance`, `pagerank`, `louvain`, ...) return
    relationships that queries use like any other, computed by the engine over the current edges.

    Args:
        model: the model whose concepts hold the graph.
        directed: whether an edge goes one way only (keyword only, as are all below).
        weighted: whether edges carry a weight.
        aggregator: how parallel edges between two nodes combine their weights: "sum", "max",
            "min", "mean" or "avg" (default None).
        node_concept: the nodes' concept (default: a concept "Node" keyed by a String id).
        edge_concept: the edges' concept (default: a concept "Edge" of its own).
        edge_src_relationship, edge_dst_relationship: the edge's source and target node
            (default: declared by the graph on the edge concept).
        edge_weight_relationship: the edge's weight (default: declared by the graph when weighted).
    """

    def __init__(self, model, *, directed, weighted, aggregator=None, node_concept=None, edge_concept=None,
                 edge_src_relationship=None, edge_dst_relationship=None, edge_weight_relationship=None):
        """Read the model's nodes and edges as a graph; nothing is computed until a query runs.

        Without `node_concept` the graph uses the model's concept "Node" (declared keyed by a
        String `id` when missing); without `edge_concept`, the concept "Edge" with the
        relationships `src` and `dst` to the nodes, and the Float property `weight` when
        `weighted`. `g.Node`, `g.Edge`, `g.EdgeSrc`, `g.EdgeDst` and `g.EdgeWeight` give them.

        Args:
            model: the model whose concepts hold the graph.
            directed: True when an edge leads from `src` to `dst` only; False reads every edge both ways.
            weighted: True when the edges' weights count (distances sum them, centralities and
                communities weigh by them).
            aggregator: how parallel edges between two nodes combine their weights ("sum", "max",
                "min", "mean" or "avg"); None keeps them apart.
            node_concept: a concept of the model whose entities are the nodes.
            edge_concept: a concept whose entities are the edges; then `edge_src_relationship` and
                `edge_dst_relationship` (and, when `weighted`, `edge_weight_relationship`) name its
                members that give each edge's two nodes (and weight).

        Raises:
            ValueError: an unknown `aggregator`, or `edge_concept` with `weighted` and no
                `edge_weight_relationship`.
        """
        self.model = model
        session_of(model).compiling.use_cpp_compiler = True
        self.directed = directed
        self.weighted = weighted
        self.aggregator = _validate_aggregator(aggregator)
        if node_concept is None:
            if "Node" in session_of(model).schema.concepts:
                node_concept = session_of(model).schema.concepts["Node"]
            else:
                node_concept = model.Concept("Node", identify_by={"id": String})
        self._node_concept = node_concept
        if edge_concept is None:
            if "Edge" in session_of(model).schema.concepts:
                edge = session_of(model).schema.concepts["Edge"]
            else:
                edge = model.Concept("Edge")
                # Named by their readings' roles, each member gets its one bridge at once; a name
                # given by assignment after the declaration would leave the first bridge behind.
                model.Relationship(f"{edge} has src {node_concept:src}")
                model.Relationship(f"{edge} has dst {node_concept:dst}")
            if weighted and "weight" not in edge.properties:
                edge.weight = model.Property(f"{edge} has weight {Float:weight}")
            src = edge.src
            dst = edge.dst
            weight = edge.weight if weighted else edge_weight_relationship
        else:
            if weighted and edge_weight_relationship is None:
                raise OptionError(
                    "Graph(edge_concept=..., weighted=True) requires edge_weight_relationship to be passed "
                    "alongside it."
                )
            edge = edge_concept
            src, dst, weight = edge_src_relationship, edge_dst_relationship, edge_weight_relationship
        self._edge_concept = edge
        self._edge_src_relationship = src
        self._edge_dst_relationship = dst
        self._edge_weight_relationship = weight
        self.Node = GraphNodeProxy(self)
        self.Edge = GraphEdgeProxy(self)
        self.EdgeSrc = src
        self.EdgeDst = dst
        self.EdgeWeight = weight

    def _algorithm(self, name, params=None, extra=None):
        """The relationship of one call of the engine's algorithm `name`, shaped as its table says."""
        shape = GRAPH_ALGORITHMS[name]
        value_type = _VALUE_TYPES[shape.value]
        column_types = [self._node_concept] * shape.node_columns + ([value_type] if value_type is not None else [])
        kwargs = dict(params or {})
        kwargs.update(extra or {})
        return GraphAlgorithmRelationship(self, name, arity=len(column_types), column_types=column_types,
                                          **kwargs)

    def num_nodes(self):
        return self._algorithm("num_nodes")

    def num_edges(self):
        return self._algorithm("num_edges")

    def neighbor(self, *, of=None):
        return self._algorithm("neighbor", {"of": of})

    def inneighbor(self, *, of=None):
        return self._algorithm("inneighbor", {"of": of})

    def outneighbor(self, *, of=None):
        return self._algorithm("outneighbor", {"of": of})

    def common_neighbor(self, *, full=None, from_=None, to=None, between=None):
        return self._algorithm("common_neighbor", _pairs(full, from_, to, between))

    def degree(self, *, of=None):
        return self._algorithm("degree", {"of": of})

    def indegree(self, *, of=None):
        return self._algorithm("indegree", {"of": of})

    def outdegree(self, *, of=None):
        return self._algorithm("outdegree", {"of": of})

    def weighted_degree(self, *, of=None):
        return self._algorithm("weighted_degree", {"of": of})

    def weighted_indegree(self, *, of=None):
        return self._algorithm("weighted_indegree", {"of": of})

    def weighted_outdegree(self, *, of=None):
        return self._algorithm("weighted_outdegree", {"of": of})

    def degree_centrality(self, *, of=None):
        return self._algorithm("degree_centrality", {"of": of})

    def eigenvector_centrality(self, tolerance=1e-06, max_iter=200, *, diagnostic_info=False):
        return self._algorithm("eigenvector_centrality",
                               {"tolerance": tolerance, "max_iter": max_iter, "diagnostic_info": diagnostic_info})

    def betweenness_centrality(self, num_pivots=100, *, diagnostic_info=False):
        return self._algorithm("betweenness_centrality",
                               {"num_pivots": num_pivots, "diagnostic_info": diagnostic_info})

    def pagerank(self, damping_factor=0.85, tolerance=1e-06, max_iter=200, *, diagnostic_info=False):
        return self._algorithm("pagerank",
                               {"damping_factor": damping_factor, "tolerance": tolerance, "max_iter": max_iter,
                                "diagnostic_info": diagnostic_info})

    def triangle(self, *, full=None):
        return self._algorithm("triangle", {"full": full})

    def unique_triangle(self, *, full=None):
        return self._algorithm("unique_triangle", {"full": full})

    def num_triangles(self):
        return self._algorithm("num_triangles")

    def triangle_count(self, *, of=None):
        return self._algorithm("triangle_count", {"of": of})

    def local_clustering_coefficient(self, *, of=None):
        return self._algorithm("local_clustering_coefficient", {"of": of})

    def average_clustering_coefficient(self):
        return self._algorithm("average_clustering_coefficient")

    def reachable(self, *, full=None, from_=None, to=None, between=None, use_cache=False, **extra):
        params = _pairs(full, from_, to, between)
        params["use_cache"] = use_cache
        return self._algorithm("reachable", params, extra)

    def distance(self, *, full=None, from_=None, to=None, between=None):
        """The shortest-path length between two nodes: a relationship of (node, node, Float).

        The length counts edges, or sums their weights on a weighted graph (Dijkstra); on a
        directed graph paths follow the edges' direction. A pair that no path joins has no row, and
        a node is at 0.0 from itself. Pairs come only for a node set: `from_` (the paths that start
        at its nodes), `to` (that end there), `between` (both ends in it) or `full` (every pair;
        `full=g.Node`), each a concept or a reference of the query, as in
        `m.where(g.distance(from_=s)(s, t, d), s.id == "a").select(t.id, d)`.
        """
        return self._algorithm("distance", _pairs(full, from_, to, between))

    def weakly_connected_component(self, *, of=None, use_cache=False, **extra):
        return self._algorithm("weakly_connected_component", {"of": of, "use_cache": use_cache}, extra)

    def diameter_range(self):
        return (self._algorithm("min_bound"), self._algorithm("max_bound"))

    def is_connected(self, *, use_cache=False, **extra):
        return self._algorithm("is_connected", {"use_cache": use_cache}, extra)

    def is_acyclic(self):
        return self._algorithm("is_acyclic")

    def jaccard_similarity(self, *, full=None, from_=None, to=None, between=None):
        return self._algorithm("jaccard_similarity", _pairs(full, from_, to, between))

    def cosine_similarity(self, *, full=None, from_=None, to=None, between=None):
        return self._algorithm("cosine_similarity", _pairs(full, from_, to, between))

    def adamic_adar(self, *, full=None, from_=None, to=None, between=None):
        return self._algorithm("adamic_adar", _pairs(full, from_, to, between))

    def preferential_attachment(self, *, full=None, from_=None, to=None, between=None):
        return self._algorithm("preferential_attachment", _pairs(full, from_, to, between))

    def infomap(self, max_levels=1, max_sweeps=10, level_tolerance=0.01, sweep_tolerance=0.0001,
                teleportation_rate=0.15, visit_rate_tolerance=1e-15, randomization_seed=8675309, *,
                diagnostic_info=False):
        return self._algorithm("infomap", {
            "max_levels": max_levels, "max_sweeps": max_sweeps, "level_tolerance": level_tolerance,
            "sweep_tolerance": sweep_tolerance, "teleportation_rate": teleportation_rate,
            "visit_rate_tolerance": visit_rate_tolerance, "randomization_seed": randomization_seed,
            "diagnostic_info": diagnostic_info})

    def louvain(self, max_levels=1, max_sweeps=10, level_tolerance=0.01, sweep_tolerance=0.0001,
                randomization_seed=8675309, *, diagnostic_info=False):
        """Louvain community detection (Blondel et al., 2008): a relationship of (node, Integer label).

        Maximises modularity over the graph read undirected (weighted by the edges' weights when
        the graph is weighted): nodes move between communities in a seeded random order, in sweeps
        until a sweep gains less than `sweep_tolerance` or `max_sweeps` ran; then communities merge
        into nodes for the next level, up to `max_levels` levels, stopping when a level gains less
        than `level_tolerance`. The default single level gives the first partition only; about 10
        levels reach the full algorithm's modularity on graphs with fuzzy communities. Labels are
        numbered 0, 1, ... in the order of each community's first node; the same graph and
        `randomization_seed` give the same labels. `diagnostic_info` is passed to the engine.
        """
        return self._algorithm("louvain", {
            "max_levels": max_levels, "max_sweeps": max_sweeps, "level_tolerance": level_tolerance,
            "sweep_tolerance": sweep_tolerance, "randomization_seed": randomization_seed,
            "diagnostic_info": diagnostic_info})

    def leiden(self, resolution=1.0, max_levels=100, *, of=None):
        return self._algorithm("leiden", {"resolution": resolution, "max_levels": max_levels, "of": of})

    leiden.__doc__ = _LEIDEN_DOC

    def label_propagation(self, max_sweeps=10, sweep_tolerance=0.0001, randomization_seed=8675309, *,
                          diagnostic_info=False):
        return self._algorithm("label_propagation", {
            "max_sweeps": max_sweeps, "sweep_tolerance": sweep_tolerance,
            "randomization_seed": randomization_seed, "diagnostic_info": diagnostic_info})


# The algorithms a graph offers, in the order the class declares them (the model schema's prompt
# lists them): every public method of `Graph` is one.
ALGORITHM_METHODS = tuple(name for name, member in vars(Graph).items()
                          if inspect.isfunction(member) and not name.startswith("_"))


def _pairs(full, from_, to, between):
    return {"full": full, "from_": from_, "to": to, "between": between}
