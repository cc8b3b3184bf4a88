"""The path-walk vocabulary: path patterns, walks and their node accessors."""

from ..dsl.path import (  # noqa: F401
    PathPattern, PathTraversal, PathTraversalNodeAt, PathTraversalNodeIndex, PathTraversalNodes, RepeatPattern,
)

__all__ = [
    "PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex", "PathTraversalNodes",
    "RepeatPattern",
]
