"""The dependency graph of rule properties and its strongly connected components.

Nodes are property and relationship objects (matched by identity); every
rule adds an edge from each property it reads to each property it writes.
`compute_sccs` splits the graph with Tarjan's algorithm, walked on an
explicit stack of frames, so chains of any length stay within memory rather
than the interpreter's recursion limit. Components come dependencies first.
"""

from .datalog_rule import AGGREGATE, NEGATED

__all__ = ["compute_sccs", "is_recursive_component"]


def compute_sccs(datalog_rules):
    """(sccs, defining_rules, adj, negated_edges, aggregate_edges) of a list of rules.

    - `sccs`: components (lists of nodes) in topological order: a component
      comes after every component whose properties it reads; inside one, the
      nodes in the order they were popped, the root last;
    - `defining_rules`: node -> the rules that write it, in list order;
    - `adj`: node -> the set of nodes written from it (every node a key);
    - `negated_edges`, `aggregate_edges`: the (read, written) pairs of reads
      of kind "negated" and "aggregate".
    """
    all_props = {}
    for rule in datalog_rules:
        for hp in rule.head_properties:
            all_props[hp] = None
        for bp, _kind in rule.body_properties:
            all_props[bp] = None

    defining_rules = {}
    for rule in datalog_rules:
        for hp in rule.head_properties:
            defining_rules.setdefault(hp, []).append(rule)

    adj = {p: set() for p in all_props}
    negated_edges = set()
    aggregate_edges = set()
    for rule in datalog_rules:
        for hp in rule.head_properties:
            for bp, kind in rule.body_properties:
                adj[bp].add(hp)
                if kind == NEGATED:
                    negated_edges.add((bp, hp))
                elif kind == AGGREGATE:
                    aggregate_edges.add((bp, hp))

    index = 0
    indices = {}
    lowlink = {}
    stack = []
    on_stack = set()
    sccs = []

    def strongconnect(start):
        nonlocal index
        indices[start] = lowlink[start] = index
        index += 1
        stack.append(start)
        on_stack.add(start)
        frames = [[start, list(adj.get(start, ())), 0]]
        while frames:
            frame = frames[-1]
            v, successors, pos = frame
            if pos < len(successors):
                w = successors[pos]
                frame[2] = pos + 1
                if w not in indices:
                    indices[w] = lowlink[w] = index
                    index += 1
                    stack.append(w)
                    on_stack.add(w)
                    frames.append([w, list(adj.get(w, ())), 0])
                elif w in on_stack:
                    lowlink[v] = min(lowlink[v], indices[w])
                continue
            frames.pop()
            if frames:
                parent = frames[-1][0]
                lowlink[parent] = min(lowlink[parent], lowlink[v])
            if lowlink[v] == indices[v]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w is v:
                        break
                sccs.append(component)

    for p in all_props:
        if p not in indices:
            strongconnect(p)
    sccs.reverse()
    return sccs, defining_rules, adj, negated_edges, aggregate_edges


def is_recursive_component(component, adj):
    """Whether a component is a cycle: several nodes, or one node that feeds itself."""
    return len(component) > 1 or component[0] in adj.get(component[0], ())
