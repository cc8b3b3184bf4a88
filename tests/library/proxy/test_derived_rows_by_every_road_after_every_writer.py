"""A relation the rules derive reads the same by every road, after a write by every writer.

A closure over links, on a database file, keyed node and link tables or keyless ones holding
a NULL id and NULL ends. One link is written by a writer (a define, the model's connection
through `execute` or `sql`, the DuckDB connection the model adopted, a second connection to the
same file kept open or closed after its write), then the derived pairs are read by one road (a
query, `execute`, `sql`, `query`, `table`, a relation made before the write and read after it,
a cursor, a table macro, `query_table` and `query` of a computed name). Every answer is DuckDB's own
recursive CTE over the tables as they stand, run in a plain in-memory database.

While the rules fail on the rows, the roads that hide the derived table's name refuse as naming
it does; a mend made inside the caller's transaction keeps the transaction usable and counts
once committed; a result left unread on the adopted connection keeps its rows.
"""

import duckdb
import pandas as pd
import pytest

from engine_release import release_and_close
from morvik_duckdb import Integer, Model
from morvik_duckdb.sql.refusals import RuleError

CONFIG = {"allow_unsigned_extensions": "true"}
PAIRS = "rel_node_reach_node"
LINKS = "rel_node_edge_node"
START = [(0, 1), (1, 2), (2, 3)]
NEW = (3, 4)

# The closure over entities only: a link whose end is no node (or NULL) is no link.
CLOSURE_CTE = (
    "WITH RECURSIVE r(a, b) AS ("
    " SELECT s, t FROM e WHERE s IN (SELECT id FROM n) AND t IN (SELECT id FROM n)"
    " UNION"
    " SELECT r.a, e.t FROM r JOIN e ON e.s = r.b WHERE e.t IN (SELECT id FROM n))"
    " SELECT a, b FROM r"
)


def hand_closure(read):
    """The recursive CTE over the rows `read(sql)` gives of the model's node and link tables."""
    plain = duckdb.connect()
    try:
        plain.execute("CREATE TABLE n (id BIGINT)")
        plain.execute("CREATE TABLE e (s BIGINT, t BIGINT)")
        nodes = read("SELECT id FROM node")
        links = read(f"SELECT source_id, target_id FROM {LINKS}")
        if nodes:
            plain.executemany("INSERT INTO n VALUES (?)", nodes)
        if links:
            plain.executemany("INSERT INTO e VALUES (?, ?)", links)
        return set(plain.execute(CLOSURE_CTE).fetchall())
    finally:
        plain.close()


class World:
    """A model on a database file with a closure rule; `adopted`: the model was given a connection."""

    def __init__(self, tmp_path, keyless, adopted):
        self.path = str(tmp_path / "roads.duckdb")
        self.given = duckdb.connect(self.path, config=CONFIG) if adopted else None
        m = self.m = (Model("roads_writers", connection=self.given) if adopted
                      else Model("roads_writers", db_path=self.path))
        if keyless:
            m.con.execute(f"CREATE TABLE {LINKS} (source_id BIGINT, target_id BIGINT)")
        node = self.node = m.Concept("Node", identify_by={"id": Integer})
        m.Relationship(f"{node} links {node:edge}")
        m.Relationship(f"{node} reaches {node:reach}")
        if keyless:
            # A row without an id is no entity and ends no link (one only: two would share the
            # identity NULL, which the identity check refuses).
            m.con.execute("CREATE OR REPLACE TABLE node (id BIGINT)")
            m.con.execute("INSERT INTO node VALUES (NULL)")
        m.con.execute("INSERT INTO node (id) SELECT i FROM range(6) t(i)")
        m.con.execute(f"INSERT INTO {LINKS} VALUES " + ", ".join(f"({s}, {t})" for s, t in START))
        if keyless:
            m.con.execute(f"INSERT INTO {LINKS} VALUES (NULL, 1), (4, NULL), (7, 0)")
        a, b, c = node.ref(), node.ref(), node.ref()
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
        m.con.execute(f"CREATE MACRO derived_pairs() AS TABLE SELECT source_id, target_id FROM {PAIRS}")

    def truth(self):
        return hand_closure(lambda sql: self.m.con.execute(sql).fetchall())

    def close(self):
        self.m.close()
        if self.given is not None:
            release_and_close(self.given)


def _second_connection(world, sql, keep_open):
    other = duckdb.connect(world.path, config=CONFIG)
    other.execute(sql)
    if keep_open:
        return other
    release_and_close(other)
    return None


INSERT_NEW = f"INSERT INTO {LINKS} VALUES {NEW}"

# writer -> (the model adopts its connection, write(world) -> a connection to close at the end or None)
WRITERS = {
    "define": (False, lambda w: w.m.define(w.node.lookup(id=NEW[0]).edge(w.node.lookup(id=NEW[1])))),
    "m.con.execute": (False, lambda w: w.m.con.execute(INSERT_NEW)),
    "m.con.sql": (False, lambda w: w.m.con.sql(INSERT_NEW)),
    "adopted connection": (True, lambda w: w.given.execute(INSERT_NEW)),
    "second connection, kept open": (False, lambda w: _second_connection(w, INSERT_NEW, True)),
    "second connection, closed": (False, lambda w: _second_connection(w, INSERT_NEW, False)),
}

PAIRS_SQL = f"SELECT source_id, target_id FROM {PAIRS}"


def _dsl(w, _before):
    a, b = w.node.ref(), w.node.ref()
    frame = w.m.where(a.reach(b)).select(a.id.alias("a"), b.id.alias("b")).to_df()
    return list(zip(frame["a"].tolist(), frame["b"].tolist()))


def _copy_table(w):
    """A table of the user's, and a view of the pairs, made before the write."""
    w.m.con.execute("CREATE TABLE IF NOT EXISTS copied (a BIGINT, b BIGINT)")
    w.m.con.execute(f"CREATE OR REPLACE VIEW pairs_view AS {PAIRS_SQL}")


def _copied(w, insert):
    """The pairs as a row write that reads them copies them into the user's table."""
    w.m.con.execute("DELETE FROM copied")
    w.m.con.execute(insert)
    return w.m.con.execute("SELECT a, b FROM copied").fetchall()


# road -> (made before the write or None, read(world, made) -> rows)
ROADS = {
    "query": (None, _dsl),
    "execute": (None, lambda w, _: w.m.con.execute(PAIRS_SQL).fetchall()),
    "sql": (None, lambda w, _: w.m.con.sql(PAIRS_SQL).fetchall()),
    "query()": (None, lambda w, _: w.m.con.query(PAIRS_SQL).fetchall()),
    "table": (None, lambda w, _: w.m.con.table(PAIRS).project("source_id, target_id").fetchall()),
    "relation made before, df()": (lambda w: w.m.con.sql(PAIRS_SQL),
                                   lambda w, rel: list(rel.df().itertuples(index=False, name=None))),
    "cursor made before": (lambda w: w.m.con.cursor(), lambda w, cursor: cursor.execute(PAIRS_SQL).fetchall()),
    "cursor sql": (None, lambda w, _: w.m.con.cursor().sql(PAIRS_SQL).fetchall()),
    "a write that reads them": (_copy_table, lambda w, _: _copied(w, f"INSERT INTO copied {PAIRS_SQL}")),
    "a FROM-first write through a view": (_copy_table, lambda w, _: _copied(w, "INSERT INTO copied FROM pairs_view")),
    "table macro": (None, lambda w, _: w.m.con.execute("SELECT * FROM derived_pairs()").fetchall()),
    "query_table of a computed name": (None, lambda w, _: w.m.con.execute(
        "SELECT source_id, target_id FROM query_table('rel_node_' || 'reach_node')").fetchall()),
    "query of a computed text": (None, lambda w, _: w.m.con.execute(
        "SELECT * FROM query('SELECT source_id, target_id FROM rel_node_' || 'reach_node')").fetchall()),
}


# A second connection to the file writes past every proxy and may close before the next read:
# only DuckDB's numbers show its statements, which the rules read only once a road past the proxy
# was opened (a cursor handed out); the model's own statements through its connection are not
# counted there, so the rules cannot yet tell such a write from theirs.
_UNSEEN = pytest.mark.xfail(strict=True, reason="a write by a second connection to the file is not seen")


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless with NULLs"])
@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("road", list(ROADS))
def test_every_road_reads_the_pairs_the_tables_give_after_every_writer(road, writer, keyless, tmp_path, request):
    if writer.startswith("second") and not road.startswith("cursor"):
        request.applymarker(_UNSEEN)
    adopted, write = WRITERS[writer]
    make, read = ROADS[road]
    w = World(tmp_path, keyless, adopted)
    left_open = None
    try:
        first = read(w, make(w) if make else None)
        assert len(first) == len(set(first))
        assert set(first) == w.truth() == {(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)}
        made = make(w) if make else None
        left_open = write(w) if writer.startswith("second") else (write(w), None)[1]
        rows = read(w, made)
        truth = w.truth()
        assert len(truth) == 10
        assert len(rows) == len(set(rows))
        assert set(rows) == truth
    finally:
        if left_open is not None:
            release_and_close(left_open)
        w.close()


def _poison(w):
    """A second link from node 0: with a one-valued member derived from links, the rules fail."""
    w.m.con.execute(f"INSERT INTO {LINKS} VALUES (0, 2)")


@pytest.fixture
def failing(tmp_path):
    """A model whose rules derive one rank per node from its links, with rows that fail them."""
    m = Model("roads_failing", db_path=str(tmp_path / "failing.duckdb"))
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node:edge}")
    m.Property(f"{node} has {Integer:rank}")
    m.con.execute("INSERT INTO node (id) SELECT i FROM range(4) t(i)")
    m.con.execute(f"INSERT INTO {LINKS} VALUES (0, 1), (2, 3)")
    a, b = node.ref(), node.ref()
    m.where(a.edge(b)).define(a.rank(b.id))
    m.con.execute("CREATE MACRO ranks() AS TABLE SELECT id, rank FROM node")
    n = node.ref()

    def ranks():
        frame = m.where(n.id >= 0).select(n.id, n.rank).to_df()
        return [(int(i), None if pd.isna(r) else int(r)) for i, r in zip(frame["id"], frame["rank"])]

    assert ranks() == [(0, 1), (1, None), (2, 3), (3, None)]
    m.con.execute(f"INSERT INTO {LINKS} VALUES (0, 2)")
    yield m, ranks
    m.close()


HIDDEN_NAME_READS = {
    "naming the table": "SELECT id, rank FROM node",
    "table macro": "SELECT * FROM ranks()",
    "query_table of a computed name": "SELECT id, rank FROM query_table('no' || 'de')",
    "query of a computed text": "SELECT * FROM query('SELECT id, rank FROM no' || 'de')",
}


@pytest.mark.parametrize("read", list(HIDDEN_NAME_READS.values()), ids=list(HIDDEN_NAME_READS))
def test_a_read_that_hides_the_derived_name_refuses_while_the_rules_fail(failing, read):
    m, ranks = failing
    for _ in range(2):
        with pytest.raises(RuleError, match="more than one value"):
            m.con.execute(read).fetchall()
    # A read of nothing derived still runs, and the mend goes through.
    assert m.con.execute(f"SELECT count(*) FROM {LINKS}").fetchall() == [(3,)]
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 0 AND target_id = 2")
    assert ranks() == [(0, 1), (1, None), (2, 3), (3, None)]
    assert sorted(m.con.execute(read).fetchall()) == [(0, 1), (1, None), (2, 3), (3, None)]


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
def test_a_mend_inside_the_callers_transaction_keeps_it_usable(failing, end):
    m, ranks = failing
    m.con.execute("BEGIN")
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 0 AND target_id = 2")
    m.con.execute(f"INSERT INTO {LINKS} VALUES (1, 3)")
    with pytest.raises(RuleError, match="more than one value.*COMMIT it"):
        ranks()
    # The transaction is the caller's still: it sees its own rows, and ends as the caller says.
    assert sorted(m.con.execute(f"SELECT * FROM {LINKS}").fetchall()) == [(0, 1), (1, 3), (2, 3)]
    m.con.execute(end)
    if end == "COMMIT":
        assert ranks() == [(0, 1), (1, 3), (2, 3), (3, None)]
    else:
        with pytest.raises(RuleError, match="more than one value"):
            ranks()
        assert sorted(m.con.execute(f"SELECT * FROM {LINKS}").fetchall()) == [(0, 1), (0, 2), (2, 3)]


# road a result is left unread on -> (the model adopts its connection, run(world, sql))
UNREAD_ON = {
    "the adopted connection": (True, lambda w, sql: w.given.execute(sql)),
    "the model's connection": (False, lambda w, sql: w.m.con.execute(sql)),
}
BETWEEN = {
    "a query": lambda w: _dsl(w, None),
    "a read through execute": lambda w: w.m.con.execute(PAIRS_SQL).fetchall(),
    "a write, then a query": lambda w: (w.m.con.execute(INSERT_NEW), _dsl(w, None))[1],
}


@pytest.mark.parametrize("between", list(BETWEEN))
@pytest.mark.parametrize("where", list(UNREAD_ON))
def test_a_result_left_unread_keeps_its_rows_across_the_models_statements(where, between, tmp_path):
    adopted, run = UNREAD_ON[where]
    w = World(tmp_path, False, adopted)
    try:
        _dsl(w, None)
        result = run(w, "SELECT i, CASE WHEN i % 2 = 0 THEN NULL ELSE 'x' || i END AS s, "
                        "CAST(i / 4 AS DECIMAL(6, 2)) AS d, DATE '2024-02-28' + CAST(i AS INTEGER) AS day "
                        "FROM range(5) t(i)")
        types = [str(column[1]) for column in result.description]
        assert result.fetchone()[:2] == (0, None)
        # The model's own statements answer their own rows all the same.
        assert set(BETWEEN[between](w)) == w.truth()
        assert [str(column[1]) for column in result.description] == types
        rest = result.fetchall()
        assert [row[:2] for row in rest] == [(1, "x1"), (2, None), (3, "x3"), (4, None)]
        assert [str(row[2]) for row in rest] == ["0.25", "0.50", "0.75", "1.00"]
        assert [str(row[3]) for row in rest] == ["2024-02-29", "2024-03-01", "2024-03-02", "2024-03-03"]
    finally:
        w.close()
