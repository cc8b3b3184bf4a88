"""The answer of a write that a view kept in its relation's table carries, and the write's report.

Such a write runs statements of the library's own after the user's (the rows read back, the view's
upkeep); the user still gets the write's own answer, its row count, however it is read: from the
result, from the connection after the result was dropped, as rows, a frame, arrays or Arrow. The
oracle is the same statement on a plain DuckDB connection over the same tables. The engine hears of
the writes before the next statement that may read through it, and not between row writes.
"""

import warnings

import duckdb
import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer

EDGES = [(0, 1), (1, 2), (2, 3), (5, 6)]
TABLES = ("CREATE TABLE node (id BIGINT PRIMARY KEY); "
          "CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT)")

WRITES = {
    "one row": "INSERT INTO rel_node_edge_node VALUES (3, 4)",
    "two rows": "INSERT INTO rel_node_edge_node VALUES (3, 4), (4, 5)",
    "a NULL end": "INSERT INTO rel_node_edge_node VALUES (3, NULL)",
    "a delete": "DELETE FROM rel_node_edge_node WHERE source_id = 1",
    "a delete of nothing": "DELETE FROM rel_node_edge_node WHERE source_id = 9",
    "an update": "UPDATE rel_node_edge_node SET target_id = 0 WHERE source_id = 2",
}

READS = {
    "fetchall": lambda r: r.fetchall(),
    "fetchone": lambda r: (r.fetchone(), r.fetchone()),
    "fetchmany": lambda r: r.fetchmany(5),
    "description": lambda r: [column[:2] for column in r.description],
    "df": lambda r: r.df().to_dict("list"),
    "df dtypes": lambda r: [str(t) for t in r.df().dtypes],
    "fetchnumpy": lambda r: {k: (v.tolist(), str(v.dtype)) for k, v in r.fetchnumpy().items()},
    "arrow": lambda r: _arrow(r.to_arrow_table()),
}


def _arrow(table):
    return table.to_pydict(), [str(t) for t in table.schema.types]


def _plain():
    con = duckdb.connect()
    con.execute(TABLES)
    con.execute("INSERT INTO node SELECT range FROM range(10)")
    con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", EDGES)
    return con


@pytest.fixture
def closure():
    model = md.Model("write_answers")
    model.con.execute(TABLES)
    model.enable_fivm_bridge = True
    node = model.Concept("Node", table_name="node", identify_by={"id": Integer})
    model.Relationship(f"{node} links {node:edge}")
    model.Relationship(f"{node} reaches {node:reach}")
    model.con.execute("INSERT INTO node SELECT range FROM range(10)")
    for pair in EDGES:
        model.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", list(pair))
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(a.edge(b)).define(a.reach(b))
    model.where(a.reach(b), b.edge(c)).define(a.reach(c))
    assert model.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall() == [(7,)]
    yield model, node
    model.close()


def _reach(con):
    return sorted(con.execute(
        "WITH RECURSIVE e AS (SELECT source_id AS s, target_id AS d FROM rel_node_edge_node "
        "WHERE source_id IN (SELECT id FROM node) AND target_id IN (SELECT id FROM node)), "
        "r(s, d) AS (SELECT s, d FROM e UNION SELECT r.s, e.d FROM r JOIN e ON e.s = r.d) "
        "SELECT s, d FROM r").fetchall())


@pytest.mark.parametrize("write", WRITES)
def test_a_kept_write_answers_its_count_however_it_is_read(closure, write):
    closure, _node = closure
    plain = _plain()
    for name, read in READS.items():
        with warnings.catch_warnings():
            # DuckDB's note on Arrow from a statement's result.
            warnings.simplefilter("ignore", UserWarning)
            expected = read(plain.execute(WRITES[write]))
            got = read(closure.con.execute(WRITES[write]))
        assert got == expected, name
    # The result dropped, the connection answers for the thread's last statement, as DuckDB's does.
    plain.execute(WRITES[write])
    closure.con.execute(WRITES[write])
    assert closure.con.fetchall() == plain.fetchall()
    rows = sorted(closure.con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())
    assert rows == _reach(plain)


def _logged(model, run):
    raw = model.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        run()
    finally:
        raw.execute("CALL disable_logging()")
    texts = [row[0] for row in raw.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
    raw.execute("CALL truncate_duckdb_logs()")
    return texts


def _reports(texts):
    return [i for i, text in enumerate(texts) if "vesk_note_writes()" in text]


def test_kept_writes_report_once_before_the_next_read(closure):
    closure, node = closure
    writes = ["INSERT INTO rel_node_edge_node VALUES (3, 4)", "INSERT INTO rel_node_edge_node VALUES (4, 7)",
              "DELETE FROM rel_node_edge_node WHERE source_id = 0"]

    def run():
        for sql in writes:
            closure.con.execute(sql)
        closure.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()

    texts = _logged(closure, run)
    read = next(i for i, text in enumerate(texts) if text == "SELECT count(*) FROM rel_node_reach_node")
    # No report between the writes; one before the read.
    assert _reports(texts) == [read - 1]
    plain = _plain()
    for sql in writes:
        plain.execute(sql)
    assert sorted(closure.con.execute("SELECT * FROM rel_node_reach_node").fetchall()) == _reach(plain)
    # The query road, which compiles through the engine, reads them too.
    a, b = node.ref(), node.ref()
    frame = closure.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("d")).to_df()
    assert sorted(zip(frame["s"], frame["d"])) == _reach(plain)


def test_a_failed_or_undone_write_leaves_answers_and_view_right(closure):
    """A write that fails, and one undone by a ROLLBACK, beside the same statements on a plain
    connection: the same answers, the same error, and the view as the tables say after each."""
    closure, _node = closure
    plain = _plain()
    for con in (plain, closure.con):
        con.execute("CREATE UNIQUE INDEX edge_once ON rel_node_edge_node (source_id, target_id)")
    steps = ["INSERT INTO rel_node_edge_node VALUES (0, 1)",  # held already: fails
             "INSERT INTO rel_node_edge_node VALUES (3, 4)",
             "BEGIN", "INSERT INTO rel_node_edge_node VALUES (4, 5)", "DELETE FROM rel_node_edge_node WHERE source_id = 1",
             "ROLLBACK",
             "BEGIN", "INSERT INTO rel_node_edge_node VALUES (6, 7)", "COMMIT",
             "INSERT INTO rel_node_edge_node VALUES (6, 7)"]  # fails again after the commit
    for sql in steps:
        answers = []
        for con in (plain, closure.con):
            try:
                answers.append(("rows", con.execute(sql).fetchall()))
            except duckdb.Error as exc:
                answers.append(("error", type(exc).__name__))
        assert answers[0] == answers[1], sql
        held = sorted(closure.con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())
        assert held == _reach(plain), sql
