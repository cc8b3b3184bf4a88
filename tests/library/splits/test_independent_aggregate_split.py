"""The independent scalar aggregate split and its stitched one-row result."""

import pandas as pd
import pytest

import split_fakes as f
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.expression import AliasedExpression
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.query import query_independent_aggregate_split as independent_split
from morvik_duckdb.query.query_independent_aggregate_split import (
    _IndependentAggregateResult,
    _reads_embedded_query,
    split_independent_scalar_aggregates,
)
from morvik_duckdb.query.query import Query, QueryColumnReference
from morvik_duckdb.std.aggregates import count, sum


@pytest.fixture
def person(model):
    """People aged 20, 30 and 40, in a table."""
    person = f.concept(model, "Person", sync=True)
    f.member(person, "age", sync=True)
    model.con.execute("INSERT INTO person (age) VALUES (20), (30), (40)")
    return person


def _embedded(model):
    """A real query, embedded as a value in another query."""
    return Query(model)


@pytest.fixture
def uq(model):
    # a stand-in union of two real queries
    return f.UnionQuery([_embedded(model), _embedded(model)])


def _query(model, filters, *projections):
    return f.build_query(model, filters).select(*projections)


def _accepted():
    return {
        "union column beside a concept count": lambda m, p, u: _query(
            m, [], sum(u[0]).alias("s"), count(p).alias("n")
        ),
        "aggregate with its own filter": lambda m, p, u: _query(
            m, [], sum(u[0]), count(p).where(p.age > 3)
        ),
        "filter and projections on one embedded query": lambda m, p, u: _query(
            m, [u[0] > 3], sum(u[0]), count(u)
        ),
        "two embedded queries without filters": lambda m, p, u: _query(
            m, [], sum(u[0]), count(f.UnionQuery([_embedded(m)]))
        ),
        "aggregate over a plain query object": lambda m, p, u: _query(
            m, [], count(_embedded(m)), count(p)
        ),
    }


@pytest.mark.parametrize("case", list(_accepted()))
def test_accepted_shapes(model, person, uq, case):
    q = _accepted()[case](model, person, uq)
    result = split_independent_scalar_aggregates(q)
    assert isinstance(result, _IndependentAggregateResult) and result.query is q


def _deep(node, levels):
    for _ in range(levels):
        node = node + 1
    return node


def _declined():
    def rollup(m, p, u):
        return _query(m, [], sum(u[0]), count(p)).rollup(p.age)

    def grouping(m, p, u):
        q = _query(m, [], sum(u[0]), count(p))
        q.grouping = [p.age]
        return q

    def marked(m, p, u):
        q = _query(m, [], sum(u[0]), count(p))
        q._independent_aggregate_split = True
        return q

    return {
        "marker": marked,
        "rollup": rollup,
        "grouping": grouping,
        "one projection": lambda m, p, u: _query(m, [], sum(u[0])),
        "base concepts only": lambda m, p, u: _query(m, [], sum(p.age), count(p)),
        "grouped aggregate": lambda m, p, u: _query(m, [], sum(u[0]), count(p).per(p.age)),
        "aggregate plus constant": lambda m, p, u: _query(m, [], sum(u[0]) + 1, count(p)),
        "aliased twice": lambda m, p, u: _query(
            m, [], AliasedExpression(sum(u[0]).alias("a"), "b"), count(p)
        ),
        "filter beside a concept count": lambda m, p, u: _query(m, [u[0] > 3], sum(u[0]), count(p)),
        "filter with a parameter": lambda m, p, u: _query(
            m, [u[0] > Parameter("x")], sum(u[0]), count(u)
        ),
        "two embedded queries with a filter": lambda m, p, u: _query(
            m, [u[0] > 3], sum(u[0]), count(f.UnionQuery([_embedded(m)]))
        ),
        "column of a plain query only": lambda m, p, u: _query(
            m, [], sum(QueryColumnReference(_embedded(m), 0)), count(p)
        ),
        "embedded query too deep": lambda m, p, u: _query(
            m, [], AggregateExpression("SUM", _deep(u[0], 13)), count(p)
        ),
        "filter too deep": lambda m, p, u: _query(m, [_deep(u[0], 13) > 0], sum(u[0]), count(u)),
    }


@pytest.mark.parametrize("case", list(_declined()))
def test_declined_shapes(model, person, uq, case):
    assert split_independent_scalar_aggregates(_declined()[case](model, person, uq)) is None


def test_embedded_query_walk_depth(uq):
    assert _reads_embedded_query(AggregateExpression("SUM", _deep(uq[0], 11)))
    assert not _reads_embedded_query(AggregateExpression("SUM", _deep(uq[0], 12)))


# ---------------------------------------------------------------------------
# The stitched result


def _answer(model, monkeypatch, frames):
    """Answer each sub-query from the frame given for its (only) projection: results a
    single-aggregate query on a real table never gives (several rows, no row, two columns), or the
    rows of a stand-in set operation."""

    class Answered(f.RecordingQuery):
        def to_df(self, params=None):
            self.model.runs.append((self, params))
            return frames[id(self.projections[0])].copy()

        def to_dict(self, params=None):
            return self.to_df(params).convert_dtypes().to_dict(orient="records")

    # The split starts each sub-query as the model's `where` does, through `where_on`.
    monkeypatch.setattr(independent_split, "where_on", lambda on, *filters: Answered(on, list(filters)))


@pytest.mark.parametrize(
    "aliases, expected",
    [
        (["a", "a"], ["a", "a_1"]),
        (["a", "a", "a"], ["a", "a_1", "a_2"]),
        (["a", "a", "a_1"], ["a", "a_1", "a_1_1"]),
    ],
)
def test_duplicate_column_names_are_suffixed(model, person, uq, aliases, expected):
    refs = [person.ref() for _ in aliases]
    projections = [count(r).where(r.age > 20 * i).alias(a) for i, (r, a) in enumerate(zip(refs, aliases))]
    q = _query(model, [], *projections)
    df = _IndependentAggregateResult(q).to_df()
    assert list(df.columns) == expected
    assert df.iloc[0].tolist() == [
        model.con.execute("SELECT count(*) FILTER (WHERE age > ?) FROM person", [20 * i]).fetchone()[0]
        for i in range(len(aliases))
    ]


def test_sub_queries_carry_the_filters_and_the_marker(model, person, uq, monkeypatch):
    keep = uq[0] > 3
    s, n = sum(uq[0]), count(uq).alias("n")
    q = _query(model, [keep], s, n)
    _answer(
        model, monkeypatch,
        {id(s): pd.DataFrame({"sum(col)": [7.5, 99.0]}), id(n): pd.DataFrame({"n": [2]})},
    )
    result = _IndependentAggregateResult(q)
    assert result.to_dict() == [{"sum(col)": 7.5, "n": 2}]
    subs = [sub for sub, _ in model.runs]
    assert [sub.filters for sub in subs] == [[keep], [keep]]
    assert [sub.projections for sub in subs] == [[s], [n]]
    assert all(sub._independent_aggregate_split for sub in subs)
    assert not getattr(q, "_independent_aggregate_split", False)
    # Every call runs every sub-query again.
    frames = {id(s): pd.DataFrame({"sum(col)": [1.0]}), id(n): pd.DataFrame({"n": [5]})}
    _answer(model, monkeypatch, frames)
    assert result.to_df().to_dict("records") == [{"sum(col)": 1.0, "n": 5}]
    assert len(model.runs) == 4


@pytest.mark.parametrize(
    "frame, message",
    [
        (
            pd.DataFrame({"a": []}),
            "an aggregate projection returned no rows when run on its own; this shape cannot be "
            "stitched (see query_independent_aggregate_split)",
        ),
        (
            pd.DataFrame({"a": [1], "b": [2]}),
            "expected exactly one column from a single-projection aggregate query, got ['a', 'b']",
        ),
    ],
)
def test_unstitchable_sub_results_raise(model, person, uq, frame, message, monkeypatch):
    p = count(person).alias("a")
    q = _query(model, [], p, sum(uq[0]))
    _answer(model, monkeypatch, {id(p): frame})
    with pytest.raises(ValueError) as raised:
        _IndependentAggregateResult(q).to_df()
    assert str(raised.value) == message
