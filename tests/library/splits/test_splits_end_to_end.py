"""The shape splits on a real model and engine, checked against plain SQL over the same tables.
"""

import pytest

from morvik_duckdb.dsl.expression import DistinctExpression
from morvik_duckdb.dsl.parameter import Parameter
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


# Aggregates over two subjects that nothing joins, each per customer: (query filters, hand SQL).
# A key is in the answer only where every filter can hold, as in one statement's join.
_TWO_SUBJECTS = {
    "tag_filter": (
        lambda c, o, t: [o.customer == c, c.tag(t)],
        """SELECT c.name, (SELECT sum(amount) FROM orders o WHERE o.customer_id = c.cid),
                  (SELECT count(*) FROM customer_tag ct WHERE ct.cid = c.cid)
           FROM customer c
           WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.cid)
             AND EXISTS (SELECT 1 FROM customer_tag ct WHERE ct.cid = c.cid)""",
    ),
    "tag_filter_and_key_filter": (
        lambda c, o, t: [o.customer == c, c.tag(t), c.name != Parameter("skip")],
        """SELECT c.name, (SELECT sum(amount) FROM orders o WHERE o.customer_id = c.cid),
                  (SELECT count(*) FROM customer_tag ct WHERE ct.cid = c.cid)
           FROM customer c
           WHERE c.name <> 'c' AND EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.cid)
             AND EXISTS (SELECT 1 FROM customer_tag ct WHERE ct.cid = c.cid)""",
    ),
    "order_filter_on_one_subject": (
        lambda c, o, t: [o.customer == c, c.tag(t), o.amount > 15],
        """SELECT c.name, (SELECT sum(amount) FROM orders o WHERE o.customer_id = c.cid AND amount > 15),
                  (SELECT count(*) FROM customer_tag ct WHERE ct.cid = c.cid)
           FROM customer c
           WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.cid AND amount > 15)
             AND EXISTS (SELECT 1 FROM customer_tag ct WHERE ct.cid = c.cid)""",
    ),
}


@pytest.mark.parametrize("case", sorted(_TWO_SUBJECTS))
def test_aggregates_over_unrelated_subjects_keep_only_keys_every_filter_allows(shop, case):
    import shop_fixture

    filters, oracle = _TWO_SUBJECTS[case]
    c, o, t = shop.Customer.ref(), shop.Order.ref(), shop.Tag.ref()
    q = shop.model.where(*filters(c, o, t)).select(
        DistinctExpression([c.name.alias("k"), sum(o.amount).per(c).alias("s"), count(t).per(c).alias("n")])
    )
    expected = sorted(shop.sql(oracle), key=repr)
    params = {"skip": "c"} if "key_filter" in case else None
    assert shop_fixture.rows(q.to_df(params)) == expected
    # The SQL text joins the sub-queries' statements as the frames are merged.
    text_rows = shop.con.execute(q.to_sql(), params).fetchall() if params else shop.sql(q.to_sql())
    assert sorted(text_rows, key=repr) == expected


def test_a_scalar_aggregate_beside_the_split_is_one_value_on_both_roads(shop):
    import shop_fixture

    c, o, t, every = shop.Customer.ref(), shop.Order.ref(), shop.Tag.ref(), shop.Order.ref()
    q = shop.model.where(o.customer == c, c.tag(t)).select(
        DistinctExpression([
            c.name.alias("k"), sum(o.amount).per(c).alias("s"), count(every).alias("all"),
            count(t).per(c).alias("n"),
        ])
    )
    expected = sorted(shop.sql(
        """SELECT c.name, (SELECT sum(amount) FROM orders o WHERE o.customer_id = c.cid),
                  (SELECT count(*) FROM orders),
                  (SELECT count(*) FROM customer_tag ct WHERE ct.cid = c.cid)
           FROM customer c
           WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.cid)
             AND EXISTS (SELECT 1 FROM customer_tag ct WHERE ct.cid = c.cid)"""
    ), key=repr)
    assert shop_fixture.rows(q.to_df()) == expected
    assert sorted(shop.sql(q.to_sql()), key=repr) == expected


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


@pytest.mark.parametrize("with_params", [False, True], ids=["plain", "params"])
def test_independent_aggregates_on_every_road(shop, with_params):
    """A sum over a union column beside a count of a concept: each aggregate alone, side by side."""
    from morvik_duckdb import union

    o, o2, c = shop.Order.ref(), shop.Order.ref(), shop.Customer.ref()
    low = Parameter("low") if with_params else 15
    params = {"low": 15} if with_params else None
    u = union(
        shop.model.where(o.amount > low).select(o.amount), shop.model.where(o2.amount < 6).select(o2.amount)
    )
    q = shop.model.select(sum(u[0]).alias("s"), count(c).alias("n"), count(u[0]).alias("n"))
    (expected,) = shop.sql(
        """SELECT (SELECT sum(amount) FROM (SELECT amount FROM orders WHERE amount > 15
                                            UNION SELECT amount FROM orders WHERE amount < 6)),
                  (SELECT count(*) FROM customer),
                  (SELECT count(amount) FROM (SELECT amount FROM orders WHERE amount > 15
                                              UNION SELECT amount FROM orders WHERE amount < 6))"""
    )
    assert expected == (125.0, 4, 3)
    df = q.to_df(params)
    assert list(df.columns) == ["s", "n", "n_1"] and tuple(df.iloc[0]) == expected
    assert [tuple(r.values()) for r in q.to_dict(params)] == [expected]
    text = shop.con.execute(q.to_sql(), params) if params else shop.con.execute(q.to_sql())
    assert text.fetchall() == [expected]
