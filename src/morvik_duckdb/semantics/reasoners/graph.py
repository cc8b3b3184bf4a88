"""The graph reasoner's names: the same objects as in `morvik_duckdb.reasoners.graph`."""

from . import _binding

_binding.bind_reasoner_names(globals(), "graph", ("Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"))
