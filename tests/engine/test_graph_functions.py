"""vesk_add_edge: the per-database edge cache's SQL entry."""

import duckdb
import pytest


def test_add_edge_with_parameters_and_in_set_form(con):
    assert con.execute(
        "SELECT vesk_add_edge(?, ?, ?, ?, ?);", ["follows", "src", "dst", "a", "b"]
    ).fetchall() == [(True,)]
    con.execute("CREATE TABLE follows (src INTEGER, dst INTEGER)")
    con.execute("INSERT INTO follows SELECT i, i + 1 FROM range(5000) t(i)")
    con.execute("SET threads = 4")
    rows = con.execute(
        "SELECT count(*) FILTER (WHERE ok) FROM (SELECT vesk_add_edge('follows', 'src', 'dst', "
        'CAST("src" AS VARCHAR), CAST("dst" AS VARCHAR)) AS ok FROM follows)'
    ).fetchone()
    assert rows == (5000,)


def test_add_edge_batch_form(con):
    values = ", ".join(["(?, ?, ?, ?, ?)"] * 1000)
    params = [v for i in range(1000) for v in ("e", "s", "t", str(i), "")]
    result = con.execute(
        f"SELECT vesk_add_edge(a0, a1, a2, a3, a4) FROM (VALUES {values}) AS t(a0, a1, a2, a3, a4)", params
    ).fetchall()
    assert result == [(True,)] * 1000


@pytest.mark.parametrize(
    "args,message",
    [
        ((None, "s", "t", "1", "2"), "argument 1 (table) must not be NULL"),
        (("e", "", "t", "1", "2"), "argument 2 (from_column) must not be empty"),
        (("e", "s", None, "1", "2"), "argument 3 (to_column) must not be NULL"),
        (("e", "s", "t", None, "2"), "argument 4 (from_value) must not be NULL"),
        (("e", "s", "t", "1", None), "argument 5 (to_value) must not be NULL"),
    ],
)
def test_add_edge_refuses_missing_arguments(con, args, message):
    with pytest.raises(duckdb.Error) as error:
        con.execute("SELECT vesk_add_edge(?, ?, ?, ?, ?)", list(args)).fetchall()
    assert f"vesk_add_edge: {message}" in str(error.value)
    assert con.execute("SELECT 1").fetchone() == (1,)
