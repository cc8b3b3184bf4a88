"""The shape splits on a real model and engine, checked against plain SQL over the same tables.
"""

import pytest

from morvik_duckdb.dsl.expression import DistinctExpression
from morvik_duckdb.std.aggregates import count, desc, sum, top, top_distinct


@pytest.fixture(autouse=True)
def fake_query_class():
    """The real query class: overrides the stand-in of this directory's conftest."""


@pytest.fixture
def model():
    from morvik_duckdb.model.model import Model

    model = Model("splits_e2e")
    yield model
    model.close()


@pytest.fixture
def items(model):
    item = model.Concept("Item")
    model.Property("{Concept:Item} has {Primitive:Integer:score}")
    model.Property("{Concept:Item} has {Primitive:String:region}")
    rows = [(1, 50, "EU"), (2, 40, "US"), (3, 40, "EU"), (4, 30, "US"), (5, 20, "EU"), (6, 10, "US")]
    for key, score, region in rows:
        model.con.execute(
            'INSERT INTO "item" ("id", "score", "region") VALUES (?, ?, ?)', [str(key), score, region]
        )
    return item


def test_sum_over_the_top_three(model, items):
    df = model.where(top(3, desc(items.score))).select(sum(items.score).alias("s")).to_df()
    (oracle,) = model.con.execute(
        'SELECT sum(score) FROM (SELECT score FROM "item" ORDER BY score DESC LIMIT 3)'
    ).fetchone()
    assert df["s"].tolist() == [oracle] == [130]


def test_count_over_the_top_three(model, items):
    df = model.where(top(3, desc(items.score))).select(count(items).alias("n")).to_df()
    assert df["n"].tolist() == [3]


def test_distinct_regions_of_the_top_three(model, items):
    df = model.where(top(3, desc(items.score))).select(DistinctExpression([items.region])).to_df()
    assert sorted(df.iloc[:, 0]) == ["EU", "US"]


def test_top_two_distinct_scores(model, items):
    df = model.where(top_distinct(2, desc(items.score))).select(
        DistinctExpression([items.score.alias("s")])
    ).to_df()
    assert df["s"].tolist() == [50, 40]


def test_counts_over_two_unrelated_subjects_are_not_multiplied(model):
    dept = model.Concept("Dept")
    model.Property("{Concept:Dept} has {Primitive:String:dname}")
    model.Concept("Emp")
    model.Property("{Concept:Emp} works in {Concept:Dept:dept}")
    model.Concept("Proj")
    model.Property("{Concept:Proj} belongs to {Concept:Dept:dept}")
    con = model.con
    for key, name in [("d1", "a"), ("d2", "b")]:
        con.execute('INSERT INTO "dept" ("id", "dname") VALUES (?, ?)', [key, name])
    for key, d in [("e1", "d1"), ("e2", "d1"), ("e3", "d2")]:
        con.execute('INSERT INTO "emp" ("id", "dept_id") VALUES (?, ?)', [key, d])
    for key, d in [("p1", "d1"), ("p2", "d1"), ("p3", "d1")]:
        con.execute('INSERT INTO "proj" ("id", "dept_id") VALUES (?, ?)', [key, d])
    d, e, p = dept.ref(), model.concept_index["Emp"].ref(), model.concept_index["Proj"].ref()
    df = (
        model.where(e.dept == d, p.dept == d)
        .select(
            DistinctExpression(
                [d.dname.alias("k"), count(e).per(d).alias("ne"), count(p).per(d).alias("np")]
            )
        )
        .to_df()
        .sort_values("k")
    )
    assert df[["k", "ne", "np"]].values.tolist() == [["a", 2, 3], ["b", 1, 0]]


def test_a_split_query_built_again_reuses_its_concept(model, items):
    """Building and running the same shape in a loop declares one synthetic concept, not one per run."""

    def run():
        return model.where(top(3, desc(items.score))).select(sum(items.score).alias("s")).to_df()

    assert run()["s"].tolist() == [130]
    concepts = len(model._concepts)
    for _ in range(3):
        assert run()["s"].tolist() == [130]
    assert len(model._concepts) == concepts
    other = model.where(top(2, desc(items.score))).select(sum(items.score).alias("s")).to_df()
    assert other["s"].tolist() == [90] and len(model._concepts) == concepts + 1
