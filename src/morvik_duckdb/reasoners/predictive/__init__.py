"""The predictive reasoner: the graph neural network estimator and its featuriser."""

from .predictive import GNN
from .predictive_transformer import PropertyTransformer

__all__ = ["GNN", "PropertyTransformer"]
