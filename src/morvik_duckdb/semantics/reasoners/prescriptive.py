"""The prescriptive reasoner's names: the same objects as in `morvik_duckdb.reasoners.prescriptive`."""

from . import _binding

_binding.bind_reasoner_names(globals(), "prescriptive", (
    "Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo",
    "implies", "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2",
))
