"""The pre-passes each road runs on its working copy before it compiles, in order.

The table-name road of `Query.to_df` runs the "to_df" set before it hands the
wire AST to the engine; `compile_query` runs the "compile_query" set. The
other roads compile through `compile_query` and have no set of their own.
"""

from . import query_prepasses as passes
from .primitive_unification import unify_primitives

__all__ = ["PREPASSES", "run_prepasses"]

PREPASSES = {
    "to_df": (
        passes.inline_nested_queries,
        passes.reject_correlated_nested_queries,
        passes.rewrite_where_only_per_aggregate_filters_as_semijoin,
        passes.auto_inject_group_keys,
        passes.materialize_ungrouped_top_sort_key_aggregates,
        passes.extract_union_ctes,
    ),
    "compile_query": (
        passes.inline_nested_queries,
        passes.reject_correlated_nested_queries,
        passes.rewrite_where_only_per_aggregate_filters_as_semijoin,
        unify_primitives,
        passes.run_unified_prepasses_post_unify,
    ),
}


def run_prepasses(work, road):
    """The pre-passes of the named road, in order, on the working copy `work`."""
    for prepass in PREPASSES.get(road, ()):
        prepass(work)
