from .regex import *  # noqa: F401,F403
from .regex import findall, fullmatch, match, search, sub  # noqa: F401

__all__ = ["findall", "fullmatch", "match", "search", "sub"]
