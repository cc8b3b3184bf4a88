"""Which way a bare sort key sorts: descending in `top`/`limit` (the k highest), reversed by
`bottom`, ascending in the rank family; `asc`/`desc` keep their own direction.

Oracle: the same ORDER BY ... LIMIT and window functions by hand in plain DuckDB over the same
table, with ties (9, 9 and 5, 5) and NULL scores (DuckDB's default: NULLs last either way), over a
keyed table and a table without a key.
"""

import pandas as pd
import pytest

from morvik_duckdb import Integer
from morvik_duckdb.model.model import Model
from morvik_duckdb.std.aggregates import asc, bottom, dense_rank, desc, limit, rank, row_number, top

SCORES = {1: 5, 2: None, 3: 9, 4: 5, 5: 1, 6: 9, 7: None, 8: 3, 9: 0}
GROUPS = {i: i % 2 for i in SCORES}


@pytest.fixture(scope="module", params=["keyed", "keyless"])
def items(request):
    model = Model("directions")
    if request.param == "keyless":
        model.con.execute("CREATE TABLE item (id BIGINT, score BIGINT, grp BIGINT)")
        model.con.executemany("INSERT INTO item VALUES (?, ?, ?)", [(i, s, GROUPS[i]) for i, s in SCORES.items()])
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Property(f"{item} has {Integer:score}")
    model.Property(f"{item} has {Integer:grp}")
    if request.param == "keyed":
        model.define(*[item.new(id=i, score=s, grp=GROUPS[i]) for i, s in SCORES.items()])
    yield model, item
    model.close()


def _rows(frame):
    return [tuple(None if pd.isna(v) else int(v) for v in row) for row in frame.itertuples(index=False)]


def _hand(model, sql):
    return [tuple(row) for row in model.con.execute(sql).fetchall()]


# filter builder (over a reference p) -> the ORDER BY that DuckDB is given by hand
LIMITS = {
    "top bare": (lambda p, k: top(k, p.score), "score DESC"),
    "top desc": (lambda p, k: top(k, desc(p.score)), "score DESC"),
    "top asc": (lambda p, k: top(k, asc(p.score)), "score ASC"),
    "limit bare": (lambda p, k: limit(k, p.score), "score DESC"),
    "bottom bare": (lambda p, k: bottom(k, p.score), "score ASC"),
    "bottom desc": (lambda p, k: bottom(k, desc(p.score)), "score ASC"),
    "bottom asc": (lambda p, k: bottom(k, asc(p.score)), "score DESC"),
    "top bare, bare tie key": (lambda p, k: top(k, p.score, p.id), "score DESC, id DESC"),
    "top bare, asc tie key": (lambda p, k: top(k, p.score, asc(p.id)), "score DESC, id ASC"),
    "bottom bare, asc tie key": (lambda p, k: bottom(k, p.score, asc(p.id)), "score ASC, id DESC"),
}


@pytest.mark.parametrize("k", [0, 1, 2, 3, 4, 8, 9, 20])
@pytest.mark.parametrize("case", sorted(LIMITS))
def test_top_bottom_and_limit_keep_the_rows_of_order_by_limit(items, case, k):
    model, item = items
    build, order = LIMITS[case]
    p = item.ref()
    got = _rows(m_select(model, build(p, k), p))
    expected = _hand(model, f"SELECT id, score FROM item ORDER BY {order} LIMIT {k}")
    assert [score for _, score in got] == [score for _, score in expected]
    if "tie key" in case:
        assert got == expected
    else:  # rows tied at the edge may be either of them; every row kept is one of the table's
        assert set(got) <= set(_hand(model, "SELECT id, score FROM item"))


def m_select(model, condition, p):
    return model.where(condition).select(p.id, p.score).to_df()


RANKS = {
    "rank bare": (lambda p: rank(p.score), "rank() OVER (ORDER BY score ASC)"),
    "rank desc": (lambda p: rank(desc(p.score)), "rank() OVER (ORDER BY score DESC)"),
    "rank asc": (lambda p: rank(asc(p.score)), "rank() OVER (ORDER BY score ASC)"),
    "dense_rank bare": (lambda p: dense_rank(p.score), "dense_rank() OVER (ORDER BY score ASC)"),
    "row_number bare, tie key": (lambda p: row_number(p.score, p.id), "row_number() OVER (ORDER BY score, id)"),
    "rank bare per group": (lambda p: rank(p.score).per(p.grp), "rank() OVER (PARTITION BY grp ORDER BY score)"),
}


@pytest.mark.parametrize("case", sorted(RANKS))
def test_the_rank_family_numbers_a_bare_key_ascending(items, case):
    model, item = items
    build, window = RANKS[case]
    p = item.ref()
    got = _rows(model.where(p).select(p.id, build(p).alias("r")).to_df().sort_values("id"))
    assert got == _hand(model, f"SELECT id, {window} FROM item ORDER BY id")


def test_a_grouped_top_keeps_the_highest_of_each_group(items):
    model, item = items
    p = item.ref()
    got = _rows(model.where(top(1, p.score, asc(p.id)).per(p.grp)).select(p.grp, p.id, p.score).to_df())
    expected = _hand(model, "SELECT grp, id, score FROM item QUALIFY row_number() OVER "
                            "(PARTITION BY grp ORDER BY score DESC, id ASC) <= 1")
    assert sorted(got) == sorted(expected)
