"""Rows that make the rules fail can be mended through the model.

Once an evaluation has failed on the rows (every rule kept), a statement that reads nothing the
rules derive runs without evaluating them: the DELETE, UPDATE or define that mends the rows goes
through the model's connection. Every read of a derived relation (a query, a SELECT naming its
table, a write whose subquery reads it) evaluates again and raises, once per call, naming the rule
and the fix, until the rows are mended; then the query answers as hand SQL.

Two programs: a one-valued member derived from links (two links from one node give it two
values), over a keyed links table or a keyless one holding a NULL end; and shortest path costs
under the tropical semiring, which refuses a negative weight.
"""

import pandas as pd
import pytest

from morvik_duckdb import Float, Integer, Model
from morvik_duckdb.reasoners.rules import model_rules
from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.std import aggregates as agg


def _rank_model(keyless, threads):
    m = Model("mending_rows_rank")
    m.con.execute(f"SET threads = {threads}")
    if keyless:
        m.con.execute("CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT)")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node:edge}")
    m.Property(f"{node} has {Integer:rank}")
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [(i,) for i in range(-1, 4)])
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [(0, 1), (2, 3), (-1, 0)])
    if keyless:
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (NULL, 1), (3, NULL)")
    a, b = node.ref(), node.ref()
    m.where(a.edge(b)).define(a.rank(b.id))
    n = node.ref()
    return m, node, lambda: m.where(n.id >= -1).select(n.id, n.rank).to_df()


RANK_ORACLE = ("SELECT n.id, e.target_id FROM node n LEFT JOIN rel_node_edge_node e "
               "ON e.source_id = n.id AND e.target_id IS NOT NULL ORDER BY n.id")


def _weights_model(keyless, threads):
    m = Model("mending_rows_weights")
    m.con.execute(f"SET threads = {threads}")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Float:dist}")
    road = m.Concept("Road", identify_by={"id": Integer})
    m.Property(f"{road} has {node:src}")
    m.Property(f"{road} has {node:dst}")
    m.Property(f"{road} has {Float:w}")
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [(i,) for i in range(1, 6)])
    m.con.executemany("INSERT INTO road (id, src_id, dst_id, w) VALUES (?, ?, ?, ?)",
                      [(0, 1, 2, 1.0), (1, 2, 3, 2.0), (2, 3, 4, 1.5), (3, 1, 4, 9.0)])
    n, p, q, r = node.ref(), node.ref(), node.ref(), road.ref()
    m.where(n.id == 1).define(n.dist(0.0))
    m.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
    return m, road, lambda: m.where(n.id >= 0).select(n.id, n.dist).to_df()


WEIGHTS_ORACLE = (
    "WITH RECURSIVE p(id, d) AS (SELECT 1, 0.0::DOUBLE UNION ALL "
    "SELECT r.dst_id, p.d + r.w FROM p JOIN road r ON r.src_id = p.id) "
    "SELECT n.id, min(p.d) FROM node n LEFT JOIN p ON p.id = n.id GROUP BY n.id ORDER BY n.id")


def _poison_rank_by_sql(m, node):
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (0, 2)")


def _poison_rank_by_define(m, node):
    m.define(node.lookup(id=0).edge(node.lookup(id=2)))


def _poison_weight_by_sql(m, road):
    m.con.execute("UPDATE road SET w = -1 WHERE id = 1")


def _poison_weight_by_define(m, road):
    m.define(road.lookup(id=1).w(-1.0))


def _mend_rank_by_delete(m, node):
    m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 0 AND target_id = 2")


def _mend_rank_by_update(m, node):
    m.con.execute("UPDATE rel_node_edge_node SET source_id = 1 WHERE source_id = 0 AND target_id = 2")


def _mend_weight_by_delete(m, road):
    m.con.execute("DELETE FROM road WHERE w < 0")


def _mend_weight_by_update(m, road):
    m.con.execute("UPDATE road SET w = 4 WHERE w < 0")


def _mend_weight_by_define(m, road):
    m.define(road.lookup(id=1).w(4.0))


# program, poisoning, mending; what the failure names; a base read and a write that reads the
# derived relation in its subquery.
RANK = (_rank_model, RANK_ORACLE, "more than one value", "Node.rank",
        "SELECT count(*) FROM rel_node_edge_node",
        "DELETE FROM rel_node_edge_node WHERE source_id IN (SELECT id FROM node WHERE rank IS NOT NULL)")
WEIGHTS = (_weights_model, WEIGHTS_ORACLE, "non-negative weights", "Node.dist",
           "SELECT count(*) FROM road",
           "DELETE FROM road WHERE src_id IN (SELECT id FROM node WHERE dist > 2)")
CASES = [
    pytest.param(RANK, poison, mend, keyless, id=poison.__name__[8:] + "-" + mend.__name__[6:]
                 + ("-keyless" if keyless else "-keyed"))
    for poison in (_poison_rank_by_sql, _poison_rank_by_define)
    for mend in (_mend_rank_by_delete, _mend_rank_by_update)
    for keyless in (False, True)
] + [
    pytest.param(WEIGHTS, poison, mend, False, id=poison.__name__[8:] + "-" + mend.__name__[6:])
    for poison in (_poison_weight_by_sql, _poison_weight_by_define)
    for mend in (_mend_weight_by_delete, _mend_weight_by_update, _mend_weight_by_define)
]


@pytest.fixture
def evaluations(monkeypatch):
    """The evaluations the settles try, counted."""
    count = [0]
    real = model_rules.evaluate_datalog_rules

    def counted(model):
        count[0] += 1
        return real(model)

    monkeypatch.setattr(model_rules, "evaluate_datalog_rules", counted)
    return count


def _rows(frame):
    return [tuple(None if pd.isna(v) else float(v) for v in row) for row in frame.itertuples(index=False)]


def _hand(m, sql):
    return [tuple(None if v is None else float(v) for v in row) for row in m.con._con.execute(sql).fetchall()]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("program, poison, mend, keyless", CASES)
def test_the_rows_are_mended_through_the_model_and_the_query_answers_as_hand_sql(
        program, poison, mend, keyless, threads, evaluations):
    make, oracle, failure, rule, base_read, reading_write = program
    m, subject, query = make(keyless, threads)
    try:
        assert _rows(query()) == _hand(m, oracle)
        poison(m, subject)
        before = _hand(m, "SELECT * FROM rel_node_edge_node ORDER BY ALL" if make is _rank_model
                       else "SELECT * FROM road ORDER BY ALL")
        # Every call that reads what the rules derive evaluates once and raises once, naming the
        # rule and the fix; a write whose subquery reads it is refused and writes nothing.
        for reads in (query, query, lambda: m.con.execute("SELECT * FROM node").fetchall(),
                      lambda: m.con.execute(reading_write)):
            evaluations[0] = 0
            with pytest.raises(Exception, match=failure) as raised:
                reads()
            assert rule in str(raised.value) and "Mend the rows" in str(raised.value)
            assert evaluations[0] == 1
        assert _hand(m, "SELECT * FROM rel_node_edge_node ORDER BY ALL" if make is _rank_model
                     else "SELECT * FROM road ORDER BY ALL") == before
        # A read of the rules' inputs and the mending write run, evaluating nothing.
        evaluations[0] = 0
        assert m.con.execute(base_read).fetchall()[0][0] == len(before)
        mend(m, subject)
        assert evaluations[0] == 0
        assert _rows(query()) == _hand(m, oracle)
        assert evaluations[0] == 1
        # The rules stand again: later writes settle as before.
        assert _rows(query()) == _hand(m, oracle) and evaluations[0] == 1
    finally:
        m.close()


@pytest.mark.parametrize("program, poison, mend, keyless", [
    (RANK, _poison_rank_by_sql, _mend_rank_by_delete, True),
    (RANK, _poison_rank_by_define, _mend_rank_by_update, False),
    (WEIGHTS, _poison_weight_by_define, _mend_weight_by_define, False),
    (WEIGHTS, _poison_weight_by_sql, _mend_weight_by_update, False),
])
def test_the_mending_write_right_after_the_failing_rows_goes_through(program, poison, mend, keyless, evaluations):
    """With no read between them, the mending write's own settle is the first to meet the failure:
    it does not fail the write, which reads nothing the rules derive."""
    make, oracle, _failure, _rule, _base_read, _reading_write = program
    m, subject, query = make(keyless, 1)
    try:
        assert _rows(query()) == _hand(m, oracle)
        poison(m, subject)
        evaluations[0] = 0
        mend(m, subject)
        assert evaluations[0] <= 1
        assert _rows(query()) == _hand(m, oracle)
    finally:
        m.close()


def test_rows_left_failing_raise_at_the_next_read_and_not_before(evaluations):
    """A write that does not mend the rows runs; the read after it raises, and so does each read
    after that, until the rows are mended."""
    m, node, query = _rank_model(False, 1)
    try:
        query()
        _poison_rank_by_sql(m, node)
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 3)")
        for _ in range(2):
            with pytest.raises(Exception, match="more than one value"):
                query()
        assert m.con.execute("SELECT count(*) FROM rel_node_edge_node").fetchall() == [(5,)]
        # A write of the derived relation's table is a read of it as far as the settle can tell.
        with pytest.raises(Exception, match="more than one value"):
            m.con.execute("INSERT INTO node (id) VALUES (7)")
        _mend_rank_by_delete(m, node)
        assert _rows(query()) == _hand(m, RANK_ORACLE)
        assert (1.0, 3.0) in _rows(query())
    finally:
        m.close()


def test_a_failure_no_rule_is_to_blame_for_is_not_taken_for_failing_rows(monkeypatch):
    """An evaluation that could not run (the disk, memory) says nothing about the rows: its error is
    not told to mend them, and the statements after it settle as before."""
    import duckdb

    m, node, query = _rank_model(False, 1)
    try:
        query()
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 3)")

        def unreachable(model):
            raise duckdb.IOException("IO Error: could not write the spill file")

        monkeypatch.setattr(model_rules, "evaluate_datalog_rules", unreachable)
        for reads in (query, lambda: m.con.execute("SELECT count(*) FROM rel_node_edge_node").fetchall()):
            with pytest.raises(Exception, match="spill file") as raised:
                reads()
            assert "Mend the rows" not in str(raised.value)
        monkeypatch.undo()
        assert _rows(query()) == _hand(m, RANK_ORACLE)
    finally:
        m.close()


def test_a_pending_define_that_mends_the_rows_is_read_by_the_next_base_read(evaluations):
    """A define that waits to be applied (a body-less rule over every road) goes in before a read of
    the rules' inputs, which sees its rows and evaluates nothing; the query after it answers."""
    m, road, query = _weights_model(False, 1)
    try:
        query()
        _poison_weight_by_sql(m, road)
        with pytest.raises(Exception, match="non-negative weights"):
            query()
        r = road.ref()
        m.define(r.w(3.0))
        assert session_of(m).rules.pending
        evaluations[0] = 0
        assert m.con.execute("SELECT min(w), max(w) FROM road").fetchall() == [(3.0, 3.0)]
        assert evaluations[0] == 0 and not session_of(m).rules.pending
        assert _rows(query()) == _hand(m, WEIGHTS_ORACLE) and evaluations[0] == 1
    finally:
        m.close()
