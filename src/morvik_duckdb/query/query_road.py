"""The roads of a query, as data.

A `Query` is answered by one of three roads: `to_df` without parameters (the
table-name road, `Query._to_df_locked`), `to_df` with parameters, and
`to_sql`. Each first tries the shape splits of its row below, in order; the
first split that applies answers the road, in the way its row says. When none
applies, the query is compiled: the table-name road clones it and runs its own
pre-passes before it hands the wire AST to the engine in a `vesk_query_`
table name; the other two roads, and the table-name road on a model with
`use_cpp_compiler` false, compile through `compile_query`
(`compiler/main.py`), which runs the pre-passes of the "compile_query" row.

The splits and passes import the query and node modules, which import this
package, so the table is built on first use.
"""

import functools
from collections import namedtuple

from ..compiler.prepass_roads import PREPASSES

__all__ = ["FRAME", "RECOMBINE", "RUN", "SQL", "STATEMENT", "TEXT", "Road", "roads"]

# How the result of a split that applies answers its road.
FRAME = "frame"  # a DataFrame, returned as it is; the split is given the road's params
RUN = "run"  # an outer query or result object, run with `to_df(params)`
SQL = "sql"  # an outer query whose `to_sql()` is the road's SQL text
TEXT = "text"  # the road's SQL text itself
RECOMBINE = "recombine"  # a set operation fanned out of a set-operation filter (Query method)
STATEMENT = "statement"  # SQL text of one statement, run by the road after its checks and rules

Road = namedtuple("Road", ("splits", "prepasses"))
Road.__doc__ = """One road: its (split, answer) pairs in the order tried, and the pre-passes of
its own compile, in order (empty for a road that compiles through `compile_query`)."""


@functools.cache
def roads():
    """The table of roads, by name."""
    from .union_query import _build_union_filter_recombination as recombine
    from .query_aggregate_split import split_multi_ref_aggregate_query as multi_ref
    from .query_aggregate_split import split_multi_ref_aggregate_sql as multi_ref_sql
    from .query_independent_aggregate_split import split_independent_scalar_aggregates
    from .query_topk_aggregate_split import split_topk_aggregate_query as topk_aggregate
    from .query_topk_distinct_limit_split import split_topk_distinct_limit_query
    from .query_topk_distinct_split import split_topk_distinct_query as topk_distinct

    return {
        "to_df": Road(
            splits=(
                (recombine, RECOMBINE),
                # One statement where the sub-queries' texts can be joined; their frames otherwise.
                (multi_ref_sql, STATEMENT),
                (multi_ref, FRAME),
                (topk_aggregate, RUN),
                (topk_distinct, RUN),
                (split_independent_scalar_aggregates, RUN),
                (split_topk_distinct_limit_query, RUN),
            ),
            prepasses=PREPASSES["to_df"],
        ),
        "to_df_params": Road(
            splits=(
                (recombine, RECOMBINE),
                (multi_ref, FRAME),
                (topk_aggregate, RUN),
                (topk_distinct, SQL),
                (split_independent_scalar_aggregates, RUN),
                (split_topk_distinct_limit_query, SQL),
            ),
            prepasses=(),
        ),
        "to_sql": Road(
            splits=(
                (recombine, SQL),
                (multi_ref_sql, TEXT),
                (topk_aggregate, SQL),
                (topk_distinct, SQL),
                (split_independent_scalar_aggregates, SQL),
                (split_topk_distinct_limit_query, SQL),
            ),
            prepasses=(),
        ),
        "compile_query": Road(splits=(), prepasses=PREPASSES["compile_query"]),
    }
