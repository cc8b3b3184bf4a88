"""Walks over a graph held as a dict (node -> iterable of next nodes), on an explicit stack."""

__all__ = ["nodes_reached"]


def nodes_reached(start, edges):
    """`start` and every node reached from it along `edges`."""
    seen = set(start)
    todo = list(start)
    while todo:
        for nxt in edges.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen
