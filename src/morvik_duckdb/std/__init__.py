"""The standard function library: one module per family of functions."""

from . import aggregates
from . import geometry as geometry_module

__all__ = ["aggregates", "geometry_module"]
