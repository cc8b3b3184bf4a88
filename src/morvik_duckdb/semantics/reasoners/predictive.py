"""The predictive reasoner's names: the same objects as in `morvik_duckdb.reasoners.predictive`."""

from . import _bind_reasoner_names

_bind_reasoner_names(globals(), "predictive", ("GNN", "PropertyTransformer"))
