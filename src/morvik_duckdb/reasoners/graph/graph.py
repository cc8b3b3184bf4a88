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
        """The number of nodes: a relationship of one Integer (0 for an empty graph)."""
        return self._algorithm("num_nodes")

    def num_edges(self):
        """The number of edges, after parallel edges merge when the graph has an `aggregator`: one Integer."""
        return self._algorithm("num_edges")

    def neighbor(self, *, of=None):
        """(node, neighbour) for each distinct neighbour, along an edge either way; `of` keeps the rows of its nodes."""
        return self._algorithm("neighbor", {"of": of})

    def inneighbor(self, *, of=None):
        """(node, predecessor) for each distinct node with an edge into the node (on an undirected graph,
        every neighbour); `of` keeps the rows of its nodes.
        """
        return self._algorithm("inneighbor", {"of": of})

    def outneighbor(self, *, of=None):
        """(node, successor) for each distinct node the node has an edge to (on an undirected graph,
        every neighbour); `of` keeps the rows of its nodes.
        """
        return self._algorithm("outneighbor", {"of": of})

    def common_neighbor(self, *, full=None, from_=None, to=None, between=None):
        """(u, v, w) for each node w, other than u and v, that neighbours both u and v (u != v; edges
        read either way). Pairs come only for a node set: `from_`, `to`, `between` or `full`.
        """
        return self._algorithm("common_neighbor", _pairs(full, from_, to, between))

    def degree(self, *, of=None):
        """(node, Integer) the number of edge ends at the node: on a directed graph in- plus out-degree;
        a self-loop counts twice, and parallel edges count one each unless an `aggregator` merges them.
        """
        return self._algorithm("degree", {"of": of})

    def indegree(self, *, of=None):
        """(node, Integer) the number of edges into the node (on an undirected graph, its degree)."""
        return self._algorithm("indegree", {"of": of})

    def outdegree(self, *, of=None):
        """(node, Integer) the number of edges out of the node (on an undirected graph, its degree)."""
        return self._algorithm("outdegree", {"of": of})

    def weighted_degree(self, *, of=None):
        """(node, Float) the sum of the weights of the node's edges, counted as `degree` counts them
        (an edge without a weight weighs 1).
        """
        return self._algorithm("weighted_degree", {"of": of})

    def weighted_indegree(self, *, of=None):
        """(node, Float) the sum of the weights of the edges into the node."""
        return self._algorithm("weighted_indegree", {"of": of})

    def weighted_outdegree(self, *, of=None):
        """(node, Float) the sum of the weights of the edges out of the node."""
        return self._algorithm("weighted_outdegree", {"of": of})

    def degree_centrality(self, *, of=None):
        """(node, Float) the degree divided by n - 1, n the number of nodes (1.0 when n <= 1), as
        NetworkX normalises it; a node with parallel edges or a self-loop can pass 1.0.
        """
        return self._algorithm("degree_centrality", {"of": of})

    def eigenvector_centrality(self, tolerance=1e-06, max_iter=200, *, diagnostic_info=False):
        """(node, Float) Bonacich's eigenvector centrality: power iteration from 1/n on A + I (on a
        directed graph a node is central when central nodes point at it; parallel edges add their
        weights), the vector scaled to unit Euclidean length after each step. Stops when the
        summed absolute change of a step is below n * `tolerance`, or after `max_iter` steps with
        the last vector. `diagnostic_info` is accepted and changes no row.
        """
        return self._algorithm("eigenvector_centrality",
                               {"tolerance": tolerance, "max_iter": max_iter, "diagnostic_info": diagnostic_info})

    def betweenness_centrality(self, num_pivots=100, *, diagnostic_info=False):
        """(node, Float) Brandes's betweenness: the share of shortest paths between other pairs that
        pass through the node, along the edges' direction, in hops or (weighted) by Dijkstra;
        normalised by 1 / ((n - 1)(n - 2)) as NetworkX does (undirected pairs counted both ways).
        Exact, from every node, when n <= `num_pivots`; on larger graphs the paths are counted
        from `num_pivots` source nodes sampled with a fixed seed (the same graph gives the same
        sample) and scaled by n / `num_pivots`, an estimate: raise `num_pivots` for a closer
        one. Weighted, edges of weight 0 that form a cycle are refused.
        """
        return self._algorithm("betweenness_centrality",
                               {"num_pivots": num_pivots, "diagnostic_info": diagnostic_info})

    def pagerank(self, damping_factor=0.85, tolerance=1e-06, max_iter=200, *, diagnostic_info=False):
        """(node, Float) PageRank, as NetworkX computes it: power iteration from 1/n; each node passes
        `damping_factor` of its score along its out-edges in proportion to their weights (both
        ways on an undirected graph), a node without out-edges spreads its score over all nodes,
        and 1 - `damping_factor` teleports uniformly; the scores sum to 1. Stops when the summed
        absolute change of a step is below n * `tolerance`, or after `max_iter` steps with the
        last vector. `diagnostic_info` is accepted and changes no row.
        """
        return self._algorithm("pagerank",
                               {"damping_factor": damping_factor, "tolerance": tolerance, "max_iter": max_iter,
                                "diagnostic_info": diagnostic_info})

    def triangle(self, *, full=None):
        """(a, b, c) for each triangle of the graph read undirected and simple, in all six orders;
        `full` keeps the triangles whose three nodes are in it.
        """
        return self._algorithm("triangle", {"full": full})

    def unique_triangle(self, *, full=None):
        """(a, b, c) for each triangle once, a < b < c by node key; `full` as in `triangle`."""
        return self._algorithm("unique_triangle", {"full": full})

    def num_triangles(self):
        """The number of triangles of the graph read undirected and simple: one Integer."""
        return self._algorithm("num_triangles")

    def triangle_count(self, *, of=None):
        """(node, Integer) the number of triangles the node is in (graph read undirected and simple)."""
        return self._algorithm("triangle_count", {"of": of})

    def local_clustering_coefficient(self, *, of=None):
        """(node, Float) 2T / (k(k - 1)): T the node's triangles, k its number of distinct
        neighbours other than itself, on the graph read undirected and simple; 0.0 when k < 2.
        """
        return self._algorithm("local_clustering_coefficient", {"of": of})

    def average_clustering_coefficient(self):
        """The mean of `local_clustering_coefficient` over every node, nodes with fewer than two
        neighbours counting 0.0: one Float, and 0.0 for a graph without nodes (where NetworkX's
        average_clustering divides by zero).
        """
        return self._algorithm("average_clustering_coefficient")

    def reachable(self, *, full=None, from_=None, to=None, between=None, use_cache=False, **extra):
        """(u, v) for every node v that a path from u reaches along the edges' direction (u itself
        included). Pairs come only for a node set: `from_` (sources), `to` (targets), `between`
        or `full` (every pair, `full=g.Node`). `use_cache` and extra keywords are accepted and
        change nothing: a kept graph is reused while its rows are unchanged.
        """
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
        """(node, Integer) the component of the node, edges read either way: every node of a
        component gets the index (in key order) of its first node. `of` keeps the rows of its
        nodes; `use_cache` and extra keywords change nothing.
        """
        return self._algorithm("weakly_connected_component", {"of": of, "use_cache": use_cache}, extra)

    def diameter_range(self):
        """Two relationships of one Integer each, (`min_bound`, `max_bound`): bounds on the longest
        shortest path, in hops, between two joined nodes. They are equal (the exact diameter)
        when n * (n + m) <= 5e7; on larger graphs they come from two breadth-first sweeps per
        component (the directed upper bound is n - 1). Both 0 for an empty graph.
        """
        return (self._algorithm("min_bound"), self._algorithm("max_bound"))

    def is_connected(self, *, use_cache=False, **extra):
        """One Boolean: whether the graph is weakly connected (edges read either way); False for a
        graph without nodes. `use_cache` and extra keywords change nothing.
        """
        return self._algorithm("is_connected", {"use_cache": use_cache}, extra)

    def is_acyclic(self):
        """One Boolean: on a directed graph, no directed cycle (a self-loop is one); on an undirected
        graph, a forest. True for a graph without nodes.
        """
        return self._algorithm("is_acyclic")

    def jaccard_similarity(self, *, full=None, from_=None, to=None, between=None):
        """(u, v, Float) for each pair u != v: the neighbours both share (other than u and v) over
        the union of their neighbour sets, edges read either way; 0.0 when neither has one.
        Pairs come only for a node set (`from_`, `to`, `between`, `full`).
        """
        return self._algorithm("jaccard_similarity", _pairs(full, from_, to, between))

    def cosine_similarity(self, *, full=None, from_=None, to=None, between=None):
        """(u, v, Float) for each pair u != v: the shared neighbours (other than u and v) over
        sqrt(|N(u)| * |N(v)|), edges read either way; 0.0 when either has none. Pairs come only
        for a node set (`from_`, `to`, `between`, `full`).
        """
        return self._algorithm("cosine_similarity", _pairs(full, from_, to, between))

    def adamic_adar(self, *, full=None, from_=None, to=None, between=None):
        """(u, v, Float) for each pair u != v: the sum over their shared neighbours w (other than u
        and v) of 1 / ln(degree(w)). Pairs come only for a node set (`from_`, `to`, `between`, `full`).
        """
        return self._algorithm("adamic_adar", _pairs(full, from_, to, between))

    def preferential_attachment(self, *, full=None, from_=None, to=None, between=None):
        """(u, v, Float) for each pair u != v: degree(u) * degree(v). Pairs come only for a node
        set (`from_`, `to`, `between`, `full`).
        """
        return self._algorithm("preferential_attachment", _pairs(full, from_, to, between))

    def infomap(self, max_levels=1, max_sweeps=10, level_tolerance=0.01, sweep_tolerance=0.0001,
                teleportation_rate=0.15, visit_rate_tolerance=1e-15, randomization_seed=8675309, *,
                diagnostic_info=False):
        """Infomap community detection (Rosvall and Bergstrom, 2008): a relationship of (node, Integer
        label).

        Minimises the two-level map equation (the code length, in bits, of a random walk's
        moves between and within communities) by Louvain's local moving and aggregation: nodes
        move in a seeded random order, in sweeps until a sweep shortens the code length by less
        than `sweep_tolerance` or `max_sweeps` ran; then communities merge into nodes for the
        next level, up to `max_levels` levels, stopping when a level gains less than
        `level_tolerance`. The default, `max_levels=1`, is one level only: the first
        partition; pass `max_levels=10` or so for the full core loop (`g.infomap(max_levels=10)`).
        Undirected, the walk's visit rates are degree / 2m; directed, the edges are followed
        along their direction and the visit rates are PageRank with damping
        1 - `teleportation_rate`, iterated until they change by less than
        `visit_rate_tolerance`. Labels are numbered 0, 1, ... in the order of each community's
        first node; the same graph and `randomization_seed` give the same labels.
        `diagnostic_info` is accepted and changes no row.
        """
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
        than `level_tolerance`. The default, `max_levels=1`, is one level only: the first
        partition; about 10 levels (`g.louvain(max_levels=10)`) reach the full algorithm's
        modularity on graphs with fuzzy communities. Labels are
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
        """Label propagation communities (Raghavan, Albert and Kumara, 2007): (node, Integer label).

        The graph is read undirected. In sweeps over the nodes in an order reshuffled from
        `randomization_seed` each sweep, a node takes the label of largest total edge weight
        among its neighbours (keeping its own when that is among the best, else a seeded pick
        among them); stops after a sweep in which fewer than `sweep_tolerance` * n nodes changed,
        or after `max_sweeps` sweeps. Labels are numbered 0, 1, ... in the order of each
        community's first node. `diagnostic_info` is accepted and changes no row.
        """
        return self._algorithm("label_propagation", {
            "max_sweeps": max_sweeps, "sweep_tolerance": sweep_tolerance,
            "randomization_seed": randomization_seed, "diagnostic_info": diagnostic_info})


# The algorithms a graph offers, in the order the class declares them (the model schema's prompt
# lists them): every public method of `Graph` is one.
ALGORITHM_METHODS = tuple(name for name, member in vars(Graph).items()
                          if inspect.isfunction(member) and not name.startswith("_"))


def _pairs(full, from_, to, between):
    return {"full": full, "from_": from_, "to": to, "between": between}
