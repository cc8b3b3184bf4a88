"""Stand-ins for the subsystems the DSL reaches that are not built yet.

The path-pattern and regular-path-query modules (`morvik_duckdb.dsl.path`,
`morvik_duckdb.dsl.rpq`) do not exist yet; these small modules carry only the
behaviour the member builders call, and are installed in `sys.modules` for each
test. Everything else the DSL tests use is the real code.
"""

import types


def _fake_rpq_module():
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


def _fake_path_module(rpq):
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


def run_as_module(module_name, source, **names):
    """Run `source` as if it were code of the module `module_name`; returns its namespace."""
    namespace = {"__name__": module_name, **names}
    exec(compile(source, f"<{module_name}>", "exec"), namespace)
    return namespace
