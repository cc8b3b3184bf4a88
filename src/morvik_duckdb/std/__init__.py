"""The standard function library: one module per family of functions."""

from . import aggregates
from . import alglib
from . import constraints

__all__ = ["aggregates", "alglib", "constraints"]
