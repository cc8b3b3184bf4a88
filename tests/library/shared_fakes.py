"""Helpers that several groups of library tests share.

`RecordingConnection` stands between a real model and its connection: it forwards every
statement and keeps each one with its parameters, so a test can read what was sent.

The path-pattern and regular-path-query modules (`morvik_duckdb.dsl.path`,
`morvik_duckdb.dsl.rpq`) are not built yet: `install_path_modules` puts small stand-ins of them in
`sys.modules`, carrying only the behaviour the member builders call.
"""

import sys
import types


class RecordingConnection:
    """Forwards to the model's connection and keeps every (statement, parameters) it is given."""

    def __init__(self, inner):
        self._inner = inner
        # The column cache keys on the raw connection behind a proxy.
        self._con = getattr(inner, "__dict__", {}).get("_con", inner)
        self.statements = []

    def execute(self, sql, params=None):
        self.statements.append((sql, list(params or [])))
        return self._inner.execute(sql) if params is None else self._inner.execute(sql, params)

    def __getattr__(self, name):
        return getattr(self._inner, name)


def record_statements(model):
    """Puts a `RecordingConnection` in front of the model's connection; returns the model."""
    model.__dict__["con"] = RecordingConnection(model.con)
    return model


def _rpq_module():
    module = types.ModuleType("morvik_duckdb.dsl.rpq")

    class Pattern:
        def __rshift__(self, other):
            return Seq(self, _as_pattern(other))

        def __rrshift__(self, other):
            return Seq(_as_pattern(other), self)

    class Label(Pattern):
        def __init__(self, relationship, label=None):
            self.relationship = relationship
            self._rel_obj = getattr(relationship, "prop_obj", relationship)
            self.label = label if label is not None else self._rel_obj.name

    class Repeat(Pattern):
        def __init__(self, pattern, min_hops=0, max_hops=None):
            self.pattern = _as_pattern(pattern)
            self.min_hops = min_hops
            self.max_hops = max_hops

    class Seq(Pattern):
        def __init__(self, *patterns):
            self.patterns = []
            for p in patterns:
                self.patterns.extend(p.patterns if isinstance(p, Seq) else [p])

    def _as_pattern(value):
        if isinstance(value, Pattern):
            return value
        from morvik_duckdb.dsl.relationship import Relationship

        if isinstance(value, Relationship) or isinstance(getattr(value, "prop_obj", None), Relationship):
            return Label(value)
        raise TypeError("Cannot use " + type(value).__name__ + " as an RPQ pattern operand")

    module.Pattern, module.Label, module.Repeat, module.Seq = Pattern, Label, Repeat, Seq
    module._as_pattern = _as_pattern
    module.star = lambda p: Repeat(p, 0, None)
    module.plus = lambda p: Repeat(p, 1, None)
    module.opt = lambda p: Repeat(p, 0, 1)
    return module


def _path_module(rpq):
    from morvik_duckdb.dsl.concept_helpers import ConceptReference

    module = types.ModuleType("morvik_duckdb.dsl.path")

    class RepeatPattern(rpq.Repeat):
        def __init__(self, relation, min_hops, max_hops):
            super().__init__(rpq.Label(relation), min_hops, max_hops)
            self.relation = relation

    class PathTraversal:
        def __init__(self, var_name):
            self._var_name = var_name

    class PathTraversalNodes:
        def __init__(self, traversal):
            self.traversal = traversal

    class PathNodeConceptReference(ConceptReference):
        def __init__(self, concept, traversal):
            ConceptReference.__init__(self, concept, traversal._var_name + "_node")
            self.traversal = traversal

    module.RepeatPattern = RepeatPattern
    module.PathTraversal = PathTraversal
    module.PathTraversalNodes = PathTraversalNodes
    module.PathNodeConceptReference = PathNodeConceptReference
    return module


def install_path_modules(monkeypatch):
    """Installs the stand-in path modules for one test; returns them as (rpq, path)."""
    rpq = _rpq_module()
    path = _path_module(rpq)
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.rpq", rpq)
    monkeypatch.setitem(sys.modules, "morvik_duckdb.dsl.path", path)
    return rpq, path
