"""The multi-reference aggregate split: which shapes split, which decline, how frames merge."""

import pytest

import split_fakes as f
from morvik_duckdb.dsl.expression import AliasedExpression, DistinctExpression
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.query.query_aggregate_split import split_multi_ref_aggregate_query
from morvik_duckdb.std.aggregates import avg, count, max, sum


@pytest.fixture
def world(model):
    """Departments with employees and projects, in tables:

    dept a: employees earning 2, 3, 5; projects with budgets 1.0, 2.0
    dept b: one employee earning 20; no project
    dept c: no employee; five projects with budget 2.0
    dept closed: one employee earning 7; one project with budget 9.0
    """
    dept = f.concept(model, "Dept", {"did": "Integer"}, sync=True)
    f.member(dept, "dname", "String", sync=True)
    emp = f.concept(model, "Emp", sync=True)
    f.link(emp, "dept", dept, sync=True)
    f.member(emp, "salary", sync=True)
    f.member(emp, "x", sync=True)
    proj = f.concept(model, "Proj", sync=True)
    f.link(proj, "dept", dept, sync=True)
    f.member(proj, "y", sync=True)
    f.member(proj, "budget", "Float", sync=True)
    model.con.execute("INSERT INTO dept VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'closed')")
    model.con.execute("INSERT INTO emp (dept_id, salary, x) VALUES (1, 2, 1), (1, 3, 1), (1, 5, 1), (2, 20, 1), (4, 7, 1)")
    model.con.execute(
        "INSERT INTO proj (dept_id, y, budget) VALUES (1, 1, 1.0), (1, 1, 2.0), (3, 1, 2.0), (3, 1, 2.0), "
        "(3, 1, 2.0), (3, 1, 2.0), (3, 1, 2.0), (4, 1, 9.0)"
    )
    return model, dept, emp, proj, dept.ref(), emp.ref(), proj.ref()


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


def _aliases(query):
    """Column names a sub-query's frame would carry, in projection order."""
    items = query.projections
    if len(items) == 1 and isinstance(items[0], DistinctExpression):
        items = items[0].exprs
    return [p.alias_name for p in items if isinstance(p, AliasedExpression)]


def test_two_private_subjects_run_apart_and_merge_on_the_key(world):
    model, dept, emp, proj, d, e, p = world
    on_d = d.dname != "closed"
    q = f.build_query(model, [e.dept == d, p.dept == d, on_d]).select(
        DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).per(d).alias("np")])
    )

    df = split_multi_ref_aggregate_query(q)

    subs = [sub for sub, _ in model.runs]
    assert len(subs) == 2
    # Each cluster keeps its own join and the key-only filter, never the other's join.
    assert subs[0].filters[0] is q.filters[0] and subs[0].filters[1] is on_d and len(subs[0].filters) == 2
    assert subs[1].filters[0] is q.filters[1] and subs[1].filters[1] is on_d and len(subs[1].filters) == 2
    assert [type(p).__name__ for p in subs[0].projections] == ["DistinctExpression"]
    # Each piece also returns its groups' identity, hidden from the result.
    assert _aliases(subs[0]) == ["_split_key_0", "_split_group_0", "ne"]
    assert _aliases(subs[1]) == ["_split_key_0", "_split_group_0", "np"]
    assert list(df.columns) == ["_split_key_0", "ne", "np"]
    got = df.sort_values("_split_key_0").reset_index(drop=True)
    # Only a key that both joins keep: b has no project and c no employee, so the one
    # statement's join drops them.
    assert got["ne"].tolist() == [3] and got["np"].tolist() == [2]
    assert list(got.itertuples(index=False, name=None)) == _rows(model, """
        SELECT d.dname, (SELECT count(*) FROM emp e WHERE e.dept_id = d.did),
               (SELECT count(*) FROM proj p WHERE p.dept_id = d.did)
        FROM dept d
        WHERE d.dname <> 'closed'
          AND EXISTS (SELECT 1 FROM emp e WHERE e.dept_id = d.did)
          AND EXISTS (SELECT 1 FROM proj p WHERE p.dept_id = d.did)
        ORDER BY d.dname""")
    assert str(got["ne"].dtype) == "int64" and str(got["np"].dtype) == "int64"
    assert list(df.index) == [0]


def test_non_count_aggregates_keep_their_values_and_types(world):
    model, dept, emp, proj, d, e, p = world
    q = f.build_query(model, [e.dept == d, p.dept == d]).select(
        DistinctExpression(
            [d.dname.alias("k"), max(e.salary).per(d).alias("s"), avg(p.budget).per(d).alias("b")]
        )
    )

    df = split_multi_ref_aggregate_query(q).sort_values("k").reset_index(drop=True)

    assert list(df.itertuples(index=False, name=None)) == _rows(model, """
        SELECT d.dname, (SELECT max(salary) FROM emp e WHERE e.dept_id = d.did),
               (SELECT avg(budget) FROM proj p WHERE p.dept_id = d.did)
        FROM dept d
        WHERE EXISTS (SELECT 1 FROM emp e WHERE e.dept_id = d.did)
          AND EXISTS (SELECT 1 FROM proj p WHERE p.dept_id = d.did)
        ORDER BY d.dname""") == [("a", 5, 1.5), ("closed", 7, 9.0)]
    assert df["s"].dtype.kind == "i" and df["b"].dtype.kind == "f"


def _shapes():
    """Each case builds (filters, projections) from the world; all must decline."""

    def one_grouped(d, e, p):
        return [], [DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).alias("np")])]

    def different_keys(d, e, p):
        return [], [DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).per(e).alias("np")])]

    def same_subject(d, e, p):
        return [], [DistinctExpression([d.dname, count(e).per(d).alias("ne"), sum(e.salary).per(d).alias("s")])]

    def joined_by_equality(op):
        def build(d, e, p):
            from morvik_duckdb.dsl.expression import Expression

            return [Expression(e.x, op, p.y)], [
                DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).per(d).alias("np")])
            ]

        return build

    def related_by_inequality(d, e, p):
        return [e.x < p.y], [DistinctExpression([d.dname, count(e).per(d).alias("ne"), count(p).per(d).alias("np")])]

    def only_aggregates(d, e, p):
        return [], [count(e).per(d).alias("ne"), count(p).per(d).alias("np")]

    return {
        "one grouped aggregate": one_grouped,
        "different grouping keys": different_keys,
        "overlapping subjects": same_subject,
        "equality join ==": joined_by_equality("=="),
        "equality join =": joined_by_equality("="),
        "cross-cluster inequality filter": related_by_inequality,
        "no key projection": only_aggregates,
    }


@pytest.mark.parametrize("case", list(_shapes()))
def test_declined_shapes_run_nothing(world, case):
    model, dept, emp, proj, d, e, p = world
    filters, projections = _shapes()[case](d, e, p)
    q = f.build_query(model, filters).select(*projections)
    counter = model.ref_counter
    assert split_multi_ref_aggregate_query(q) is None
    assert model.runs == [] and model.ref_counter == counter


def test_a_filter_tying_two_of_three_clusters_declines(world):
    # a.x == b.y joins two of the three subjects; no sub-query could apply it.
    model, dept, emp, proj, d, e, p = world
    e2 = emp.ref()
    q = f.build_query(model, [e.x == e2.salary]).select(
        DistinctExpression(
            [d.dname, count(e).per(d).alias("a"), count(e2).per(d).alias("b"), count(p).per(d).alias("c")]
        )
    )
    assert split_multi_ref_aggregate_query(q) is None


def test_reference_and_its_identity_column_are_one_key(world):
    model, dept, emp, proj, d, e, p = world
    q = f.build_query(model, [e.dept == d, p.dept == d]).select(
        d.did.alias("k"), count(e).per(d).alias("ne"), count(p).per(d.did).alias("np")
    )
    df = split_multi_ref_aggregate_query(q)
    assert df.to_dict("records") == [{"k": 1, "ne": 3, "np": 2}, {"k": 4, "ne": 1, "np": 1}]
    # Plain projections: each sub-query selects them one by one (the key, the groups' identity,
    # the aggregate).
    first = model.runs[0][0]
    assert [type(x).__name__ for x in first.projections] == ["AliasedExpression"] * 3


def test_scalar_aggregates_and_unaliased_grouped_aggregates(world):
    model, dept, emp, proj, d, e, p = world
    big = e.salary > 3
    scalar_named = count(e).where(big).alias("big")
    scalar_bare = sum(p.budget)
    q = f.build_query(model, [e.dept == d]).select(
        d.dname, count(e).per(d), scalar_named, count(p).per(d).alias("np"), scalar_bare
    )

    df = split_multi_ref_aggregate_query(q)

    assert list(df.columns) == ["_split_key_0", "_split_agg_0", "big", "np", "_split_scalar_1"]
    # nothing ties the projects to a department: each department counts every project
    assert df.sort_values("_split_key_0").values.tolist() == [
        ["a", 3, 3, 8, 22.0], ["b", 1, 3, 8, 22.0], ["closed", 1, 3, 8, 22.0],
    ]
    assert _rows(model, "SELECT count(*) FILTER (WHERE salary > 3), (SELECT count(*) FROM proj), "
                        "(SELECT sum(budget) FROM proj) FROM emp") == [(3, 8, 22.0)]
    scalar_runs = [sub for sub, _ in model.runs[2:]]
    # A scalar aggregate runs with its own filters only.
    assert scalar_runs[0].filters == [big] and scalar_runs[0].projections == [scalar_named]
    assert scalar_runs[1].filters == []


def test_parameters_reach_only_the_sub_queries_that_use_them(world):
    model, dept, emp, proj, d, e, p = world
    q = f.build_query(model, [e.dept == d, e.salary > Parameter("a")]).select(
        d.dname.alias("k"), count(e).per(d).alias("ne"), count(p).per(d).alias("np")
    )
    df = split_multi_ref_aggregate_query(q, {"a": 2, "b": 2})
    assert [params for _, params in model.runs] == [{"a": 2}, None]
    assert df.sort_values("k").values.tolist() == [["a", 2, 8], ["b", 1, 8], ["closed", 1, 8]]


def test_without_parameters_no_sub_query_is_compiled_for_text(world, monkeypatch):
    model, dept, emp, proj, d, e, p = world
    q = f.build_query(model).select(d.dname.alias("k"), count(e).per(d).alias("ne"), count(p).per(d).alias("np"))

    def no_text(self):
        raise AssertionError("compiled for its SQL text")

    monkeypatch.setattr(f.RecordingQuery, "to_sql", no_text)
    split_multi_ref_aggregate_query(q, {})
    split_multi_ref_aggregate_query(q)
    assert all(params is None for _, params in model.runs)
