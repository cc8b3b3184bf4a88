"""The graph reasoner: a model's concepts read as a graph, and graph algorithms as relationships."""

from .graph import Graph
from .graph_proxies import GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
