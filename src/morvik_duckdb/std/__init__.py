"""The standard function library: one module per family of functions."""

from . import aggregates

__all__ = ["aggregates"]
