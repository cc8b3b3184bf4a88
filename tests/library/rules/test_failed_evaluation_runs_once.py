"""A failed evaluation is not run again by the statements after it.

The catalog and the rule texts ride in the evaluation's own call; when that call fails they are
registered by statements of their own, and the failure reaches the caller. Counted here from the
database's query log: the engine's evaluations of the failing call and of the statements after it,
and the catalog registrations. A rule the engine refuses (two values for a one-valued member) is
taken back by the call that met it, once; the statements after it evaluate nothing more, and the
tables, the rules and the engine's rules are as they were before that rule.
"""

import pandas as pd
import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.sql.model_session import session_of

CLOSURE = ("WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node "
           "UNION SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t) SELECT s, t FROM c")


def _logged(raw, run):
    """(error or None, [statement texts]) of `run()`, from the query log."""
    raw.execute("CALL truncate_duckdb_logs()")
    raw.execute("CALL enable_logging('QueryLog')")
    error = None
    try:
        run()
    except Exception as exc:  # noqa: BLE001 - the failure is what is counted
        error = exc
    finally:
        raw.execute("CALL disable_logging()")
    texts = [" ".join(row[0].split()) for row in raw.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
    return error, [t for t in texts if "enable_logging" not in t and "disable_logging" not in t]


def _evaluations(texts):
    return [t for t in texts if t.startswith("SELECT vesk_evaluate_datalog")]


def _model():
    m = Model("failed_evaluation_runs_once")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    m.Property(f"{node} has {Integer:rank}")
    raw = m.con._con
    raw.executemany("INSERT INTO node (id) VALUES (?)", [(i,) for i in range(-1, 4)])
    raw.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [(0, 1), (2, 3), (-1, 0)])
    return m, node


def _query(m, node):
    n = node.ref()
    return lambda: m.where(n.id >= -1).select(n.id, n.rank).to_df()


def _reach_rules(m, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))


@pytest.mark.parametrize("earlier_rules, evaluations_of_the_failing_call", [
    # A fresh model: the catalog rides in the one evaluation, which fails.
    (False, 1),
    # Rules evaluated before: the failing call evaluates them once more alone, to keep them.
    (True, 2),
])
def test_a_refused_rule_fails_one_call_and_the_next_statements_evaluate_nothing(
        earlier_rules, evaluations_of_the_failing_call):
    m, node = _model()
    try:
        raw = m.con._con
        if earlier_rules:
            _reach_rules(m, node)
            _query(m, node)()
        raw.execute("INSERT INTO rel_node_edge_node VALUES (0, 2)")
        rules_before = list(session_of(m).rules.registered)
        ranks_before = raw.execute("SELECT id, rank FROM node ORDER BY id").fetchall()
        a, b = node.ref(), node.ref()
        # Node 0 links to 1 and 2: two ranks for a one-valued member.
        m.where(a.edge(b)).define(a.rank(b.id))
        error, texts = _logged(raw, _query(m, node))
        assert error is not None and "more than one value" in str(error) and "taken back" in str(error)
        assert len(_evaluations(texts)) == evaluations_of_the_failing_call, _evaluations(texts)
        for _ in range(2):
            error, texts = _logged(raw, _query(m, node))
            assert error is None and _evaluations(texts) == [], texts
            # The engine is told once that the rule was taken back, by the first of them.
            assert len([t for t in texts if "vesk_register_catalog(" in t]) <= 1
        assert session_of(m).rules.registered == rules_before
        assert raw.execute("SELECT id, rank FROM node ORDER BY id").fetchall() == ranks_before
        writes = {w for (w,) in raw.execute("SELECT DISTINCT writes FROM vesk_datalog_dependencies()").fetchall()}
        assert not any("rank" in str(w) for w in writes), writes
        if earlier_rules:
            assert sorted(raw.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall()) == sorted(
                raw.execute(CLOSURE).fetchall())
        assert session_of(m).schema.catalog_waiting is None and session_of(m).rules.waiting_texts is None
    finally:
        m.close()


def test_the_write_that_mends_the_data_goes_through_after_the_rules_failed():
    m, node = _model()
    try:
        a, b = node.ref(), node.ref()
        m.where(a.edge(b)).define(a.rank(b.id))
        _query(m, node)()
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (0, 2)")
        with pytest.raises(Exception, match="more than one value"):
            _query(m, node)()
        error, texts = _logged(m.con._con, lambda: m.con.execute(
            "DELETE FROM rel_node_edge_node WHERE source_id = 0 AND target_id = 2"))
        assert error is None and _evaluations(texts) == [], texts
        frame = _query(m, node)()
        assert sorted((int(i), None if pd.isna(r) else int(r)) for i, r in frame.itertuples(index=False)) == [
            (-1, 0), (0, 1), (1, None), (2, 3), (3, None)]
    finally:
        m.close()
