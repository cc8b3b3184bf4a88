"""Whether anything a model's requirements were read from changed since they were last read.

A passed requirement check stands on the shape of every requirement's
condition (see `_shape_of` of the requirements). Walking those shapes before
every query costs about a tenth of a millisecond per requirement, while a
condition changed in place is rare. So the walk keeps, beside the shapes, what
each node it visited held then: its class and a copy of its own fields (every
list, tuple, dict and set in them copied, so that a change to their items
shows). While every node still holds exactly that, the shapes are what a new
walk would give, and they are reused. The comparison runs in the
interpreter's own dictionary and list equality, which sees an unchanged
field by identity before it compares anything.

Any difference (a field assigned, a list extended by `where` or `per`, a
collection changed, a node's private memo written by a compile) only sends
the next check into the walk again; the walk then decides.
"""

import operator

__all__ = ["RequirementWatch", "copied_fields"]


def _copied(value):
    """`value` with every list, tuple, dict and set in it copied, items compared by `==` later."""
    if isinstance(value, list):
        return [_copied(item) for item in value]
    if isinstance(value, tuple):
        return tuple(_copied(item) for item in value)
    if isinstance(value, dict):
        return {key: _copied(item) for key, item in value.items()}
    if isinstance(value, (set, frozenset)):
        return set(value)
    return value


def copied_fields(node):
    """(node, a copy of its own fields) for `RequirementWatch`, or None when it has no fields of its own."""
    try:
        fields = object.__getattribute__(node, "__dict__")
    except (AttributeError, TypeError):
        return None
    if not isinstance(fields, dict):
        return None
    return node, _copied(fields)


_OWN_FIELDS = operator.attrgetter("__dict__")


def _unchanged(nodes, kinds, copies):
    """Whether every node still has its class and holds the fields copied; any doubt counts as a change.

    Both comparisons run in the interpreter's list and dictionary equality.
    Equality of a changed field may call a node's `==`, which builds an
    expression whose truth value raises: that is a change too.
    """
    try:
        return list(map(type, nodes)) == kinds and list(map(_OWN_FIELDS, nodes)) == copies
    except Exception:
        return False


class RequirementWatch:
    """The shapes a walk of the requirements gave, what it walked and the nodes it visited.

    `items`: per requirement (name, registered SQL, condition, violation
    query), compared by equality (the condition and the query by identity
    first). `entries`: what `copied_fields` kept of each visited node, the
    violation queries included (their filters narrow the check).
    """

    __slots__ = ("items", "nodes", "kinds", "copies", "shapes")

    def __init__(self, items, entries, shapes):
        self.items = items
        self.nodes = [node for node, _fields in entries]
        self.kinds = [type(node) for node in self.nodes]
        self.copies = [fields for _node, fields in entries]
        self.shapes = shapes

    def shapes_for(self, items):
        """The kept shapes when `items` are the walked ones and no visited node changed, else None."""
        try:
            if items != self.items:
                return None
        except Exception:
            return None
        return self.shapes if _unchanged(self.nodes, self.kinds, self.copies) else None
