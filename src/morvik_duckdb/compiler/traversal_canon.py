"""Stable, unique names for the path and regular-path traversal variables of a query.

A traversal's name also names its stub concept and the CTE the engine builds
for the walk, so the renames here stay on the query for good. Afterwards the
model's provisional index space is emptied, so a rebuilt query's traversals
receive the same names again.
"""

from ..sql.model_session import session_of
from .alias_canon import _walk

__all__ = ["canonicalize_traversal_vars"]

# A traversal that can claim no stub among this many names fails instead of
# searching for ever.
_MAX_CANDIDATES = 10000


def _own_var_name(traversal):
    try:
        return object.__getattribute__(traversal, "__dict__").get("_var_name")
    except (AttributeError, TypeError):
        return None


def canonicalize_traversal_vars(query):
    """Make the traversal names of `query` unique, in place; reset the model's index space."""
    traversals = []
    _walk(query, set(), [], [], traversals)
    if not traversals:
        return
    taken = set()
    pending = []
    for traversal in traversals:
        name = _own_var_name(traversal)
        if isinstance(name, str) and name not in taken:
            taken.add(name)
        else:
            pending.append(traversal)
    for traversal in pending:
        index = 0
        while True:
            if index > _MAX_CANDIDATES:
                raise RuntimeError(
                    "vesk: could not give traversal variable "
                    + repr(_own_var_name(traversal))
                    + " a free name: no stub concept could be claimed for "
                    + traversal._var_prefix + "_q0 .. _q" + str(_MAX_CANDIDATES)
                )
            candidate = traversal._var_prefix + "_q" + str(index)
            index += 1
            if candidate in taken:
                continue
            traversal._rebind_traversal_var(candidate)
            if _own_var_name(traversal) == candidate:
                taken.add(candidate)
                break
    model = getattr(traversals[0], "model", None)
    if model is not None:
        session_of(model).compiling.traversal_var_gen = {}
