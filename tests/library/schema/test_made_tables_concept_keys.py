"""Concepts whose tables the model made on a database of its own go to the engine vouched for
(`vesk_register_concept_known`): the engine takes their key facts from the table's definition and
does not read the table. Loads of rows and plain settings between the declarations and the rules
leave that knowledge standing; a statement that may change a table drops it.

The oracle is the same program on a named in-memory database, where the engine always reads the
tables: the compiled SQL of every query and its rows must be the same, and both must agree with a
recursive CTE over the same rows."""

import os
import random

import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.proxy import proxy as proxy_module
from morvik_duckdb.sql.model_session import session_of




CLOSURE_CTE = """
WITH RECURSIVE r(a, b) AS (
    SELECT e.source_id, e.target_id FROM rel_node_edge_node e
    JOIN node s ON s.id = e.source_id JOIN node t ON t.id = e.target_id
    UNION
    SELECT r.a, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.b
    JOIN node t ON t.id = e.target_id)
SELECT DISTINCT r.a, r.b FROM r JOIN node s ON s.id = r.a JOIN node t ON t.id = r.b
"""


def _closure(m, key_type, keyed, threads, seed):
    """Declares, loads (with settings and reads between), defines the closure; (sql, rows, CTE rows)."""
    identity = {"id": key_type} if keyed else None
    node = m.Concept("Node", identify_by=identity) if keyed else m.Concept("Node")
    m.con.execute(f"SET threads = {threads}")
    m.con.execute("SET memory_limit = '1GB'")
    m.con.execute("SELECT 42").fetchall()
    m.Relationship(f"{node} links {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    rng = random.Random(seed)
    ids = list(range(30))
    key = (lambda i: f"'n{i}'") if key_type is String or not keyed else (lambda i: str(i))
    nodes = ids
    m.con.execute("INSERT INTO node (id) VALUES " + ", ".join(f"({key(i)})" for i in nodes))
    pairs = {(rng.choice(ids + [99]), rng.choice(ids + [99])) for _ in range(45)}
    pairs |= {(5, 5), (1, 2), (2, 1)}  # a self loop and a cycle; 99 is no entity
    values = [f"({key(a)}, {key(b)})" for a, b in sorted(pairs)]
    m.con.execute("INSERT INTO rel_node_edge_node VALUES " + ", ".join(values))
    m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = " + key(7))
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    a, b = node.ref(), node.ref()
    query = m.where(a.reach(b)).select(a.id, b.id)
    rows = sorted(map(tuple, query.to_df().itertuples(index=False)))
    expected = sorted(m.con.execute(CLOSURE_CTE).fetchall()) if keyed else None
    return query.to_sql(), rows, expected


@pytest.mark.parametrize("key_type,keyed,threads", [
    (Integer, True, 1), (Integer, True, 4), (String, True, 4), (String, False, 1),
])
def test_vouched_concepts_answer_as_the_read_ones(key_type, keyed, threads, sent):
    for seed in range(3):
        own, named = Model(), Model(db_path=f":memory:concept_keys_{os.getpid()}_{seed}")
        try:
            own_sql, own_rows, own_cte = _closure(own, key_type, keyed, threads, seed)
            vouched = list(sent)
            sent.clear()
            named_sql, named_rows, named_cte = _closure(named, key_type, keyed, threads, seed)
            # A keyless concept's id column has a default, and its table is read.
            assert ("vesk_register_concept_known" in vouched) == keyed
            assert "vesk_register_concept_known" not in sent
            sent.clear()
            assert own_sql == named_sql
            assert own_rows == named_rows
            if keyed:
                assert own_rows == own_cte == named_cte
        finally:
            own.close()
            named.close()


def test_a_changed_table_is_read_again(sent):
    """The node table is made again without a key through the model's connection: the engine must
    read it (its ids repeat), as it does where it always reads. Node 1 twice would bring every pair
    from or to it twice through the joins: the query is refused until the ids are mended."""
    answers = []
    for m in (Model(), Model(db_path=f":memory:concept_keys_changed_{os.getpid()}")):
        try:
            node = m.Concept("Node", identify_by={"id": Integer})
            m.Relationship(f"{node} links {node:edge}")
            m.Relationship(f"{node} reaches {node:reach}")
            m.con.execute("DROP TABLE node")
            m.con.execute("CREATE TABLE node (id BIGINT)")
            sent.clear()  # what went before the DROP was sent while the table was as made
            m.con.execute("INSERT INTO node VALUES (1), (1), (2), (3)")
            m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 1)")
            a, b, c = node.ref(), node.ref(), node.ref()
            m.where(a.edge(b)).define(a.reach(b))
            m.where(a.reach(b), b.edge(c)).define(a.reach(c))
            a, b = node.ref(), node.ref()
            query = m.where(a.reach(b)).select(a.id, b.id)
            with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Node'$"):
                query.to_df()
            repeated = sorted(m.con.execute(query.to_sql()).fetchall())
            m.con.execute("DELETE FROM node WHERE id = 1")
            m.con.execute("INSERT INTO node VALUES (1)")
            answers.append((query.to_sql(), repeated, sorted(map(tuple, query.to_df().itertuples(index=False)))))
            assert "vesk_register_concept_known" not in sent
        finally:
            m.close()
    assert answers[0] == answers[1]
    # The SQL text, which runs unchecked, reads every pair from or to node 1 twice; the mended
    # table once each.
    assert answers[0][1].count((1, 2)) == 2
    assert answers[0][2].count((1, 2)) == 1 and len(answers[0][2]) == len(set(answers[0][2]))


@pytest.mark.parametrize("text,keeps", [
    ("INSERT INTO node VALUES (1)", True),
    ("UPDATE node SET id = id", True),
    ("DELETE FROM node WHERE id < 0", True),
    ("SELECT count(*) FROM node", True),
    ("INSERT INTO node VALUES (1); DELETE FROM node WHERE id = 1", True),
    ("SET threads = 2", True),
    ("SET GLOBAL memory_limit TO '1GB'", True),
    ("RESET threads", True),
    ("SET search_path = 'main'", False),
    ("SET schema = 'main'", False),
    ("USE memory", False),
    ("CREATE TABLE other (x INT)", False),
    ("INSERT INTO node VALUES (1); CREATE TABLE other (x INT)", False),
    ("ALTER TABLE node ADD COLUMN y INT", False),
    ("BEGIN TRANSACTION", False),
    ("SELECT vesk_evaluate_datalog_rules([], [])", False),
    ("SELECT vesk_register_concept('a', 'b', 'c', '') WHERE vesk_other()", False),
])
def test_which_statements_keep_the_tables_known(text, keeps):
    m = Model()
    try:
        m.Concept("Node", identify_by={"id": Integer})
        assert proxy_module._only_writes_rows(m.con._con, m, text, (), {}) is keeps
        m.con.execute("SELECT 1").fetchall()
        assert session_of(m).schema.known_tables is not None
    finally:
        m.close()
