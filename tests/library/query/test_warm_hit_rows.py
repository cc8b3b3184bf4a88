"""A query run again answers as its first run did: rows, order and column types, against hand SQL.

The first run compiles, the second reads the plan cache, the later ones read the check's mark inside
their own statement; each must give the rows of the same question asked of DuckDB directly, in
its order where the query orders. The table has no key constraint and holds NULLs and ties.
"""

import math

import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.std import aggregates as agg

ROWS = 300


@pytest.fixture(scope="module")
def world():
    model = Model("warm_hit_rows")
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {Float:salary}")
    # Salaries repeat (ties for rank) and every seventh is NULL; every eleventh name is NULL.
    model.con.execute(
        "INSERT INTO person SELECT i, CASE WHEN i % 11 = 0 THEN NULL ELSE 'p' || i END,"
        f" CASE WHEN i % 7 = 0 THEN NULL ELSE (i * 37) % 50 END FROM range({ROWS}) t(i)"
    )
    yield model, person
    model.close()


# name -> (builder, hand SQL, whether the order is part of the answer)
SHAPES = {
    "one_row": (
        lambda m, p: m.where(p.pid == 7).select(p.name, p.salary),
        "SELECT name, salary FROM person WHERE pid = 7",
        False,
    ),
    "no_row": (
        lambda m, p: m.where(p.pid == -1).select(p.name, p.salary),
        "SELECT name, salary FROM person WHERE pid = -1",
        False,
    ),
    "top_k": (
        lambda m, p: m.where(agg.top(20, agg.desc(p.salary), agg.asc(p.pid))).select(p.pid, p.salary),
        "SELECT pid, salary FROM person ORDER BY salary DESC NULLS LAST, pid LIMIT 20",
        True,
    ),
    "ordered": (
        lambda m, p: m.where(agg.order_by(agg.desc(p.salary), p.pid)).select(p.pid, p.name, p.salary),
        "SELECT pid, name, salary FROM person ORDER BY salary DESC NULLS LAST, pid",
        True,
    ),
    "grouped": (
        lambda m, p: m.where(p).select(p.salary, agg.count(p).per(p.salary).alias("n")),
        "SELECT salary, count(*) AS n FROM person GROUP BY salary",
        False,
    ),
    "ranked": (
        lambda m, p: m.where(p).select(p.pid, agg.rank(agg.desc(p.salary)).alias("r")),
        "SELECT pid, rank() OVER (ORDER BY salary DESC NULLS LAST) AS r FROM person",
        False,
    ),
}


def _cells(df):
    def cell(value):
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return None
        return value.item() if hasattr(value, "item") else value

    return [tuple(cell(v) for v in row) for row in df.itertuples(index=False)]


@pytest.mark.parametrize("name", list(SHAPES))
def test_every_run_of_a_query_answers_as_hand_sql(world, name):
    model, person = world
    builder, sql, ordered = SHAPES[name]
    expected = model.con.execute(sql).df()
    query = builder(model, person)
    for run in range(5):
        # The same object, then one built anew: both find the plan of the first run.
        got = (query if run % 2 == 0 else builder(model, person)).to_df()
        assert list(got.columns) == list(expected.columns), (name, run)
        assert [str(t) for t in got.dtypes] == [str(t) for t in expected.dtypes], (name, run)
        rows, want = _cells(got), _cells(expected)
        if not ordered:
            rows, want = sorted(rows, key=repr), sorted(want, key=repr)
        assert rows == want, (name, run)
