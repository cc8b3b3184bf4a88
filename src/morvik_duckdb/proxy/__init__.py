"""The connection proxy every statement passes through."""

from .proxy import ConnectionProxy

__all__ = ["ConnectionProxy"]
