"""Runs of one query with and without the logical optimizer, and their rows."""

import contextlib
from collections import Counter

from row_values import plain_value


def rows_of(df):
    """The frame's rows as a multiset of plain-valued tuples (missing values as None)."""
    return Counter(tuple(plain_value(v) for v in row) for row in df.itertuples(index=False, name=None))


@contextlib.contextmanager
def optimizer_off(monkeypatch, model):
    """Run the serializer with both optimizer passes made into identities."""
    from morvik_duckdb.optimizer import inverse, partition

    with monkeypatch.context() as patch:
        patch.setattr(
            inverse, "optimize_inverse_relationships", lambda f, p, pinned=(): (f, p)
        )
        patch.setattr(partition, "optimize_semantic_partitioning", lambda f, p, m: (f, False))
        model._plan_cache.clear()
        try:
            yield
        finally:
            model._plan_cache.clear()


def both_ways(monkeypatch, model, query):
    """(optimized frame, unoptimized frame, optimized wire text, unoptimized wire text)."""
    from morvik_duckdb.compiler.ast_serializer_query import serialize_query

    model._plan_cache.clear()
    optimized = query.to_df()
    optimized_text = serialize_query(query)
    with optimizer_off(monkeypatch, model):
        plain = query.to_df()
        plain_text = serialize_query(query)
    return optimized, plain, optimized_text, plain_text
