"""The top-K splits with the real query class, model and catalog registration.

The inner query's SQL text is stood in for (compiling needs the engine's
compiler); everything else is real: the synthetic concept lands in the
model's registry without a table, and the schema flag is kept.
"""

import pytest

from morvik_duckdb.dsl.expression import DistinctExpression
from morvik_duckdb.std.aggregates import desc, sum, top, top_distinct


@pytest.fixture(autouse=True)
def fake_query_class():
    """The real query class: overrides the stand-in of this directory's conftest."""


@pytest.fixture
def model(monkeypatch):
    from morvik_duckdb.model.model import Model
    from morvik_duckdb.query.query import Query

    model = Model("splits_real")
    monkeypatch.setattr(Query, "to_sql", lambda self: "SELECT 7 AS vesk_topk_col_0")
    yield model
    model.close()


@pytest.mark.parametrize("dirty", [False, True])
def test_topk_aggregate_split_builds_real_queries(model, dirty):
    from morvik_duckdb.query.query import Query
    from morvik_duckdb.query.query_topk_aggregate_split import split_topk_aggregate_query

    item = model.Concept("Item")
    model.Property("{Concept:Item} has {Primitive:Integer:score}")
    q = model.where(top(3, desc(item.score))).select(sum(item.score).alias("s"))
    model._schema_dirty = dirty

    outer = split_topk_aggregate_query(q)

    assert isinstance(outer, Query) and outer.filters == []
    (name,) = outer._graph_ctes
    assert outer._graph_ctes[name] == "SELECT 7 AS vesk_topk_col_0"
    assert model.concept_index[name]._is_cte_backed is True
    assert model._schema_dirty is dirty
    # No table was created for the synthetic concept.
    assert model.con.execute(
        "SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", [name]
    ).fetchone() == (0,)


def test_topk_distinct_limit_split_builds_real_queries(model):
    from morvik_duckdb.query.query import Query
    from morvik_duckdb.query.query_topk_distinct_limit_split import split_topk_distinct_limit_query

    item = model.Concept("Item")
    model.Property("{Concept:Item} has {Primitive:Integer:score}")
    q = model.where(top_distinct(2, desc(item.score))).select(DistinctExpression([item.score]))
    outer = split_topk_distinct_limit_query(q)
    assert isinstance(outer, Query)
    (flt,) = outer.filters
    assert flt.kind == "top" and flt.limit == 2
    assert outer._topk_distinct_limit_rewritten is True
