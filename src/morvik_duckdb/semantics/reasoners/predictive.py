"""The predictive reasoner's names: the same objects as in `morvik_duckdb.reasoners.predictive`."""

from . import _binding

_binding.bind_reasoner_names(globals(), "predictive", ("GNN", "PropertyTransformer"))
