"""Inverse-relationship collapse: drop a walk that only comes back to where it started.

When the filters walk X.rel1(Y) and then Y.rel2(Z), where rel2 is declared the
inverse of rel1 (or rel1 the inverse of rel2) and rel2 is functional, Z can
only be X: the walk back is dropped and X is written wherever Z stood.

The collapse trusts the model's declarations (`inverse`, a `Property` being
functional, `_max_cardinality` 1); on data that keeps them the answer is the
same. It only acts where that reasoning holds for every row:

- both walks are conjuncts of the query's filters (reached through "&" only):
  a walk under a disjunction, a negation or an aggregate proves nothing;
- X and Z range over the same concept and neither they nor Y are optional;
- every mention of Z can be rewritten (none sits inside a nested query or
  another node the rewrite cannot rebuild), and Z is not pinned by the caller
  (a grouping the query writes on its own);
- the answer keeps its column names: a projected read through Z that would
  be named after its variable keeps its old name through an alias.

Pairs are collapsed one at a time and the search runs again on the result,
so chained pairs compose and two walks that are each other's way back never
both leave the filters.

The rewrite never changes a node or list it is given: rebuilt nodes are new
copies made by the tree-cloning utilities, which keep every field of the
original (an optional relationship stays a left join, a negation keeps its
strict flag, an aggregate its separator) and its own class.
"""

import types

from ..dsl.ast_clone import replace_variable, substitute, variable_replacer
from ..dsl.node_utils import get_alias, get_projection_columns
from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference
from ..dsl.expression import (
    AliasedExpression,
    Expression,
    PropertyReference,
    PropertyReferenceCall,
)
from ..dsl.nodes import reachable
from ..dsl.property import Property
from ..dsl.upper_kinds import ModelKind

__all__ = ["optimize_inverse_relationships", "replace_variable"]

_VARIABLE_KINDS = (Concept, ConceptReference)

# Declarations and the model are not entered when an opaque node is searched for a variable.
_SEARCH_STOPS = (
    "Concept", "Relationship", "Property", "Type", "JoinTable", "ForeignKey",
)


class _CannotRewrite(Exception):
    """A mention of the variable sits where the rewrite cannot reach it."""


def _mentions(node, old_var):
    """Whether `old_var` is reachable from `node` through any field."""
    old_alias = get_alias(old_var)
    for obj in reachable(node, _SEARCH_STOPS, (), stop_bases=(ModelKind,)):
        if obj is old_var:
            return True
        if isinstance(obj, ConceptReference) and get_alias(obj) == old_alias:
            return True
    return False


def _rewrite_all(nodes, old_var, new_var):
    """The nodes with `old_var` replaced, or `_CannotRewrite` when a mention is out of reach."""
    replace = variable_replacer(old_var, new_var)

    def on_opaque(node):
        if _mentions(node, old_var):
            raise _CannotRewrite()

    return [substitute(node, replace, on_opaque) for node in nodes]


def _conjunct_traversals(filters):
    """The traversals X.rel(Y) that are conjuncts of the filters, in order."""
    found = []
    stack = list(reversed(filters))
    while stack:
        node = stack.pop()
        if type(node) is Expression and node.op == "&":
            stack.append(node.right)
            stack.append(node.left)
            continue
        if isinstance(node, PropertyReferenceCall) and isinstance(
            node.prop_ref, PropertyReference
        ):
            found.append(node)
    return found


def _ends(call):
    """(X, rel, Y) of a traversal X.rel(Y), or None when an end is no variable."""
    prop_ref = call.prop_ref
    start = prop_ref.concept_ref
    target = call.target
    if not isinstance(start, _VARIABLE_KINDS) or not isinstance(target, _VARIABLE_KINDS):
        return None
    return start, prop_ref.prop_obj, target


def _concept_of(var):
    return var.concept if isinstance(var, ConceptReference) else var


def _is_optional(var):
    return isinstance(var, ConceptReference) and bool(var.is_optional)


def _links(rel):
    return rel is not None and bool(getattr(rel, "is_concept_to_concept", False))


def _are_inverse(rel1, rel2):
    inverse1 = getattr(rel1, "inverse", None)
    inverse2 = getattr(rel2, "inverse", None)
    name1 = getattr(rel1, "name", None)
    name2 = getattr(rel2, "name", None)
    return (inverse1 is not None and inverse1 == name2) or (
        inverse2 is not None and inverse2 == name1
    )


def _is_functional(rel):
    return type(rel) is Property or getattr(rel, "_max_cardinality", None) == 1


def _pairs(filters):
    """Candidate collapses (the walk back, Z, X) in the order of the traversals."""
    traversals = [(call, _ends(call)) for call in _conjunct_traversals(filters)]
    traversals = [(call, ends) for call, ends in traversals if ends is not None]
    for call1, (x, rel1, y) in traversals:
        if not _links(rel1):
            continue
        for call2, (y2, rel2, z) in traversals:
            if call2 is call1 or not _links(rel2):
                continue
            if get_alias(y) != get_alias(y2):
                continue
            if not (_are_inverse(rel1, rel2) and _is_functional(rel2)):
                continue
            if _concept_of(z) is not _concept_of(x):
                continue
            if any(_is_optional(v) for v in (x, y, y2, z)):
                continue
            yield call2, z, x


def optimize_inverse_relationships(filters, projections, pinned=()):
    """(filters, projections) with the redundant walks back collapsed.

    Returns the two arguments themselves when nothing collapses, else two new
    lists. A variable mentioned in `pinned` (nodes the caller writes from the
    query on its own) is never replaced.
    """
    if not filters:
        return filters, projections
    current_filters, current_projections = filters, projections
    while True:
        collapsed = _collapse_one(current_filters, current_projections, pinned)
        if collapsed is None:
            return current_filters, current_projections
        current_filters, current_projections = collapsed


def _collapse_one(filters, projections, pinned):
    for call2, z, x in _pairs(filters):
        if get_alias(z) == get_alias(x):
            # Nothing to replace: only a walk back that is a filter of its own goes.
            if not any(f is call2 for f in filters):
                continue
        elif any(_mentions(node, z) for node in pinned):
            continue
        kept = [f for f in filters if f is not call2]
        try:
            new_filters = _rewrite_all(kept, z, x)
            new_projections = _same_column_names(projections, _rewrite_all(list(projections), z, x))
        except _CannotRewrite:
            continue
        return new_filters, new_projections
    return None


def _columns(projections):
    return get_projection_columns(types.SimpleNamespace(projections=list(projections)))


def _same_column_names(before, after):
    """`after`, with its property reads given their old column names when names would change.

    A read through Z named after its variable ("z_name", beside "x_name") would
    be named after X once rewritten, and a collision gained or lost renames
    the other reads; aliases keep the answer's columns.
    """
    wanted = _columns(before)
    if _columns(after) == wanted:
        return after
    kept = []
    start = 0
    for old, new in zip(before, after):
        width = len(_columns([old]))
        if isinstance(new, PropertyReference) and width == 1:
            new = AliasedExpression(new, wanted[start])
        kept.append(new)
        start += width
    if _columns(kept) != wanted:
        raise _CannotRewrite()
    return kept
