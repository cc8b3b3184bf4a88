"""A result read from the model's connection is its own statement's, whatever runs on the connection
between the statement and its fetches: another statement of the same thread, a model query, or
statements of other threads (DSL queries, rule reads, edge inserts) on the same model."""

import duckdb
import pytest

from morvik_duckdb import Model
from write_workload import reach_graph, run_together

# Every column kind a fetch converts, NULLs included; the oracle is the same text on a plain connection.
_TYPED_ROWS = (
    "SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE i * 1.5 END AS f, 'n' || i AS s, "
    "CASE WHEN i % 4 = 0 THEN NULL ELSE DATE '2024-01-01' + CAST(i AS INTEGER) END AS d, [i, NULL] AS l, "
    "{'k': i} AS st, CAST(i AS DECIMAL(9, 2)) AS dec FROM range(2100) r(i) ORDER BY i"
)

_FETCHES = [
    ("fetchall", lambda r: r.fetchall()),
    ("fetchone then fetchall", lambda r: [r.fetchone()] + r.fetchall()),
    ("fetchmany then fetchall", lambda r: r.fetchmany(3) + r.fetchall()),
    ("df", lambda r: _frame_text(r.df())),
    ("fetchnumpy", lambda r: {k: (str(v.dtype), [str(x) for x in v]) for k, v in r.fetchnumpy().items()}),
    ("arrow", lambda r: r.to_arrow_table().to_pylist()),
    ("description", lambda r: [c[:2] for c in r.description]),
]


def _frame_text(frame):
    """A frame's column types and values as text, to compare whole (NaN and NaT included)."""
    return list(frame.columns), [str(t) for t in frame.dtypes], frame.astype(str).values.tolist()


@pytest.fixture(scope="module")
def graph():
    model = Model("tied")
    node, reach = reach_graph(model, 30)
    yield model, node, reach
    model.close()


def _oracle(read):
    con = duckdb.connect()
    try:
        return read(con.execute(_TYPED_ROWS))
    finally:
        con.close()


@pytest.mark.parametrize("read", [f for _n, f in _FETCHES], ids=[n for n, _f in _FETCHES])
@pytest.mark.parametrize("between", ["statement", "model query", "partly read, then statement"])
def test_a_held_result_keeps_its_rows_across_what_runs_after_it(graph, read, between):
    model, node, _reach = graph
    result = model.con.execute(_TYPED_ROWS)
    first = None
    if between == "partly read, then statement":
        # Rows already read stay read: the rest is what the statement still holds.
        first = result.fetchone()
        assert first == _oracle(lambda r: r.fetchone())
    if between == "model query":
        n = node.ref()
        assert len(model.where(n.id <= 5).select(n.id).to_df()) == 5
    else:
        assert model.con.execute("SELECT 42, 'other'").fetchall() == [(42, "other")]
    if first is None:
        assert read(result) == _oracle(read)
    else:
        assert result.fetchall() == _oracle(lambda r: r.fetchall()[1:])


def test_a_result_read_to_its_end_reads_nothing_more(graph):
    model = graph[0]
    result = model.con.execute("SELECT 1 UNION ALL SELECT 2 ORDER BY 1")
    assert result.fetchall() == [(1,), (2,)]
    model.con.execute("SELECT 3")
    assert result.fetchall() == []
    assert result.fetchone() is None


def test_a_fetch_on_the_connection_reads_the_threads_last_statement(graph):
    model = graph[0]
    held = model.con.execute("SELECT 5 AS five")
    assert model.con.fetchall() == [(5,)]
    assert model.con.description[0][0] == "five"
    assert held.fetchall() == []


THREAD_ROUNDS = 60


def test_threads_sharing_one_model_each_read_their_own_rows(graph):
    model, node, reach = graph
    wrong = []

    def user(tag):
        for i in range(THREAD_ROUNDS * 2):
            row = model.con.execute("SELECT ?, ?", [i, tag]).fetchone()
            if row != (i, tag):
                wrong.append(("user", row))

    def partial():
        for _ in range(THREAD_ROUNDS):
            result = model.con.execute("SELECT range FROM range(2100)")
            rows = [result.fetchone()] + result.fetchmany(7) + result.fetchall()
            if rows != [(k,) for k in range(2100)]:
                wrong.append(("partial", len(rows)))

    def dsl():
        n = node.ref()
        for _ in range(THREAD_ROUNDS // 2):
            got = len(model.where(n.id <= 20).select(n.id).to_df())
            if got != 20:
                wrong.append(("dsl", got))

    def rules_and_edges():
        a, b = node.ref(), node.ref()
        for i in range(THREAD_ROUNDS // 4):
            model.con.execute("INSERT INTO rel_node_dst_node VALUES (?, ?)", [i + 1, i + 2])
            pairs = len(model.where(reach(a, b)).select(a.id, b.id).to_df())
            # A chain 1 -> ... -> i+2 of i+1 edges reaches (i+1)(i+2)/2 pairs.
            if pairs != (i + 1) * (i + 2) // 2:
                wrong.append(("rules", i, pairs))

    assert run_together([(user, "a"), (user, "b"), (partial,), (dsl,), (rules_and_edges,)]) == []
    assert wrong == []
