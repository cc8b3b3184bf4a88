"""Ordered, top-K and ranked queries: rows, their order and their types as the database gives them.

Each case runs a DSL query with `to_df()` and compares it with hand-written SQL over the same
rows: in order where the query orders (the keys here leave no ties to break), as a multiset
where it does not.
"""

import datetime
from collections import Counter

import pandas as pd
import pytest

from morvik_duckdb import Date, Float, Integer, Model, String
from morvik_duckdb.std import aggregates as agg

DATA = """
INSERT INTO person (pid, name, age, salary, city, born) VALUES
    (1, 'ann', 40, 100.0, 'Oslo', DATE '1984-03-01'),
    (2, 'bob', 20, 50.5, 'Oslo', DATE '2004-07-12'),
    (3, 'cyd', NULL, 75.25, 'Bergen', NULL),
    (4, 'dan', 35, 20.0, 'Bergen', DATE '1989-11-30'),
    (5, 'eve', 28, 60.0, 'Oslo', DATE '1996-01-05'),
    (6, 'fay', 35, 90.0, NULL, DATE '1989-02-14'),
    (7, 'gus', 20, 10.0, 'Bergen', DATE '2004-09-09');
"""


@pytest.fixture(scope="module")
def people(extension_path):
    model = Model("result_order")
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} has {Float:salary}")
    model.Property(f"{person} has {String:city}")
    model.Property(f"{person} has {Date:born}")
    for statement in DATA.strip().split(";"):
        if statement.strip():
            model.con.execute(statement)
    yield model, person.ref()
    model.close()


def _rows(df):
    return [tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False)]


ORDERED = [
    ("order_by_name", lambda p: ([agg.order_by(p.name)], [p.name]),
     "SELECT name FROM person ORDER BY name"),
    ("order_by_age_desc_then_name", lambda p: ([agg.order_by(agg.desc(p.age), p.name)], [p.name, p.age]),
     "SELECT name, age FROM person ORDER BY age DESC, name"),
    ("top_salary", lambda p: ([agg.top(3, agg.desc(p.salary))], [p.name, p.salary]),
     "SELECT name, salary FROM person ORDER BY salary DESC LIMIT 3"),
    ("bottom_salary", lambda p: ([agg.bottom(2, p.salary)], [p.name, p.salary]),
     "SELECT name, salary FROM person ORDER BY salary ASC LIMIT 2"),
    ("top_filtered", lambda p: ([p.age >= 28, agg.top(2, agg.desc(p.salary))], [p.name]),
     "SELECT name FROM person WHERE age >= 28 ORDER BY salary DESC LIMIT 2"),
]


@pytest.mark.parametrize("name, build, oracle", ORDERED, ids=[c[0] for c in ORDERED])
def test_ordered_queries_keep_the_database_order(people, name, build, oracle):
    model, p = people
    filters, projections = build(p)
    df = model.where(*filters).select(*projections).to_df()
    assert _rows(df) == model.con.execute(oracle).fetchall()
    assert not [c for c in df.columns if str(c).startswith("__")]


UNORDERED = [
    ("top_per_city", lambda p: ([agg.top(1, agg.desc(p.salary)).per(p.city)], [p.city, p.name]),
     "SELECT city, name FROM person QUALIFY row_number() OVER (PARTITION BY city ORDER BY salary DESC) <= 1"),
    ("rank_with_ties", lambda p: ([], [p.name, agg.rank(agg.asc(p.age)).alias("r")]),
     "SELECT name, rank() OVER (ORDER BY age) FROM person"),
    ("dense_rank_with_ties", lambda p: ([], [p.name, agg.dense_rank(agg.asc(p.age)).alias("r")]),
     "SELECT name, dense_rank() OVER (ORDER BY age) FROM person"),
    ("percent_rank", lambda p: ([], [p.name, agg.percent_rank(agg.desc(p.salary)).alias("r")]),
     "SELECT name, percent_rank() OVER (ORDER BY salary DESC) FROM person"),
    ("cume_dist_per_city", lambda p: ([], [p.name, agg.cume_dist(agg.asc(p.age)).per(p.city).alias("r")]),
     "SELECT name, cume_dist() OVER (PARTITION BY city ORDER BY age) FROM person"),
    ("two_ranks_on_their_own_keys", lambda p: ([], [p.name, agg.rank(agg.asc(p.age)).alias("a"),
                                                    agg.rank(agg.desc(p.salary)).alias("s")]),
     "SELECT name, rank() OVER (ORDER BY age), rank() OVER (ORDER BY salary DESC) FROM person"),
]


@pytest.mark.parametrize("name, build, oracle", UNORDERED, ids=[c[0] for c in UNORDERED])
def test_ranks_and_grouped_cuts_are_the_databases(people, name, build, oracle):
    model, p = people
    filters, projections = build(p)
    query = model.where(*filters) if filters else model.where(p)
    df = query.select(*projections).to_df()

    def rounded(rows):
        return Counter(tuple(round(v, 9) if isinstance(v, float) else v for v in row) for row in rows)

    assert rounded(_rows(df)) == rounded(model.con.execute(oracle).fetchall())


def test_top_k_rows_keep_their_column_types(people):
    model, p = people
    df = model.where(agg.top(2, agg.desc(p.born))).select(p.name, p.born).to_df()
    assert df["name"].tolist() == ["gus", "bob"]
    assert str(df["born"].dtype).startswith("datetime64")
    assert df["born"].tolist()[0] == datetime.datetime(2004, 9, 9)


def test_the_sql_text_of_an_ordered_query_gives_the_same_rows_in_order(people):
    model, p = people
    query = model.where(agg.order_by(agg.desc(p.salary))).select(p.name, p.salary)
    assert _rows(query.to_df()) == model.con.execute(query.to_sql()).fetchall()
