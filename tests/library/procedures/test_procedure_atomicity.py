"""A procedure block takes effect whole or not at all, and never ends the caller's transaction."""

import duckdb
import pytest

from morvik_duckdb import Integer

from morvik_duckdb.sql.execution import transaction_is_open
from morvik_duckdb.proxy.proxy import ConnectionProxy


def _refs(g, n=3):
    return [g.node.ref() for _ in range(n)]


# (label, statement that fails after its list cleared or wrote something, error class, message part)
FAILING = [
    ("column value that does not fit the column, after the clear",
     lambda g, p, a, b, c: p.assign(a.dist(a.label)), duckdb.ConversionException, "Could not convert"),
    ("two values for one row of a column",
     lambda g, p, a, b, c: p.assign(a.dist(b.dist), a.next(b)), duckdb.InvalidInputException,
     "more than one value for node.dist of the row whose id is 1"),
    ("two values for one row of a column, keyed by the target",
     lambda g, p, a, b, c: p.assign(g.members(t := g.team.ref(), a), a.id == 1),
     duckdb.InvalidInputException, "node.team_id of the row whose id is 1"),
    ("two values for one pair of a weighted bridge, after its DELETE",
     lambda g, p, a, b, c: p.assign(g.cost(a, b, c.dist), a.next(b), c.id <= 2),
     duckdb.InvalidInputException,
     "more than one value for rel_node_dst_node.cost of the pair whose source_id, target_id are 1, 2"),
    ("two values for one pair of a weighted bridge, merged",
     lambda g, p, a, b, c: p.with_arity(2).upsert(g.cost(a, b, c.dist), a.next(b), c.id <= 2),
     duckdb.InvalidInputException, "of the pair whose source_id, target_id are 1, 2"),
    ("NULL key into a bridge, after its DELETE",
     lambda g, p, a, b, c: p.raw_sql(
         ["DELETE FROM rel_node_next_node", "INSERT INTO rel_node_next_node VALUES (NULL, 1)"]),
     duckdb.ConstraintException, "NOT NULL"),
    ("raw statements, the second one fails",
     lambda g, p, a, b, c: p.raw_sql(["DELETE FROM rel_node_tag", "INSERT INTO no_such_table VALUES (1)"]),
     duckdb.CatalogException, "no_such_table"),
]


@pytest.mark.parametrize("label, body, error, message", FAILING, ids=[f[0] for f in FAILING])
def test_a_failing_statement_leaves_every_table_as_it_was(graph, label, body, error, message):
    before = graph.tables()
    with pytest.raises(error, match=message):
        with graph.m.procedure(graph.dist, graph.next, graph.cost, graph.members) as p:
            body(graph, p, *_refs(graph))
    assert graph.tables() == before
    assert not transaction_is_open(graph.m.con)
    # The connection goes on as before.
    with graph.m.procedure(graph.dist) as p:
        p.assign(graph.node.dist(3))
    assert {row[1] for row in graph.rows("node")} == {3}


def test_a_statement_swallowed_by_the_bookkeeping_is_reported_not_committed(graph, monkeypatch):
    # A failure caught and dropped inside the pipeline still aborts the
    # transaction, and DuckDB's COMMIT then quietly rolls back.
    def swallowing(self, query_str, params):
        if not query_str.startswith("UPDATE") or "__src" not in query_str:
            return  # only after the list's last statement
        self._hold_user_result()
        try:
            self._con.execute("SELECT * FROM no_such_table")
        except Exception:
            pass

    before = graph.tables()
    monkeypatch.setattr(ConnectionProxy, "_intercept_two_column_edges", swallowing)
    with pytest.raises(RuntimeError, match="aborted by a failure the connection reported no error for"):
        with graph.m.procedure(graph.dist) as p:
            p.assign(graph.node.dist(1))
    monkeypatch.undo()
    assert graph.tables() == before
    assert not transaction_is_open(graph.m.con)


def test_inside_the_callers_transaction_statements_join_it(graph):
    con = graph.m.con
    before = graph.tables()
    con.execute("BEGIN TRANSACTION")
    with graph.m.procedure(graph.dist, graph.next) as p:
        n = graph.node.ref()
        p.assign(n.dist(8))
        p.empty(graph.next)
    # Neither committed nor ended: the caller's transaction is still open.
    assert transaction_is_open(con)
    assert {row[1] for row in graph.rows("node")} == {8}
    con.rollback()
    assert graph.tables() == before


def test_a_failure_inside_the_callers_transaction_is_left_to_the_caller(graph):
    con = graph.m.con
    before = graph.tables()
    con.execute("BEGIN TRANSACTION")
    con.execute("DELETE FROM rel_node_tag")
    with pytest.raises(duckdb.ConversionException):
        with graph.m.procedure(graph.dist) as p:
            n = graph.node.ref()
            p.assign(n.dist(n.label))
    # Not rolled back by the block: the caller's transaction is aborted and
    # nothing of it can be committed; the caller's ROLLBACK ends it.
    with pytest.raises(duckdb.TransactionException, match="aborted"):
        con.execute("SELECT 1")
    con.rollback()
    assert graph.tables() == before


def test_a_failure_in_a_loop_takes_back_the_whole_block(graph):
    before = dict(graph.rows("node")[i][:2] for i in range(4))
    with pytest.raises(duckdb.InvalidInputException, match="stop"):
        with graph.m.procedure(graph.dist) as p:
            step = graph.m.Property(f"{Integer:step}")
            p.assign(step(0))
            with p.loop():
                p.assign(step(step + 1))
                p.raw_sql([
                    "UPDATE node SET dist = dist + 1",
                    "SELECT CASE WHEN (SELECT step FROM _procsingleton) >= 3 THEN error('stop') END",
                ])
                p.break_if(step >= 100)
    # The statements before the loop and its two finished iterations went back too.
    assert graph.rows("_procsingleton") == [(0, None)]
    assert dict(row[:2] for row in graph.rows("node")) == before
    assert not transaction_is_open(graph.m.con)


def test_a_block_whose_second_statement_fails_takes_back_its_first(graph):
    before = graph.tables()
    with pytest.raises(duckdb.ConversionException):
        with graph.m.procedure(graph.dist, graph.next) as p:
            a, b = graph.node.ref(), graph.node.ref()
            p.empty(graph.next)
            p.assign(a.dist(a.label))
    assert graph.tables() == before
    assert not transaction_is_open(graph.m.con)


def test_a_failure_the_body_caught_still_takes_back_the_block_and_is_reported(graph):
    before = graph.tables()
    with pytest.raises(RuntimeError, match="none of its changes were applied"):
        with graph.m.procedure(graph.dist, graph.next) as p:
            a = graph.node.ref()
            p.empty(graph.next)
            try:
                p.assign(a.dist(a.label))
            except duckdb.ConversionException:
                pass
    assert graph.tables() == before
    assert not transaction_is_open(graph.m.con)


def test_relations_declared_inside_a_rolled_back_block_are_there_again_empty(graph):
    m = graph.m
    with pytest.raises(ZeroDivisionError):
        with m.procedure(graph.dist) as p:
            a = graph.node.ref()
            p.assign(a.dist(1))
            flag = m.Relationship(f"{graph.node} is seen")
            level = m.Property(f"{Integer:level}")
            p.assign(level(3))
            p.assign(flag(a, True))
            1 / 0
    assert {row[1] for row in graph.rows("node")} == {0, 5, None, 9}
    assert graph.rows("_procsingleton") == [(0, None)]
    # The model and its tables agree again: the relations can be written and read.
    with m.procedure(flag, level) as p:
        a = graph.node.ref()
        p.assign(flag(a, True), a.id == 2)
        p.assign(level(4))
    assert graph.rows("_procsingleton") == [(0, 4)]
    assert [row[0] for row in m.con.execute("SELECT id FROM node WHERE is_seen ORDER BY id").fetchall()] == [2]


def test_a_nested_block_joins_the_outer_blocks_transaction(graph):
    before = graph.tables()
    with pytest.raises(ZeroDivisionError):
        with graph.m.procedure(graph.dist) as outer:
            outer.assign(graph.node.dist(7))
            with graph.m.procedure(graph.next) as inner:
                inner.empty(graph.next)
            # The inner block neither committed nor ended the outer block's transaction.
            assert transaction_is_open(graph.m.con)
            1 / 0
    assert graph.tables() == before
