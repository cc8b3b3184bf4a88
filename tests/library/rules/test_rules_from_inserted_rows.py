"""Rules brought up to date from the rows inserted since their last evaluation, against recursive
SQL over the same tables.

Random batches insert links (one row or several per statement, some with a NULL end on a table
without keys, some inside a transaction that commits or rolls back), delete links, and add nodes.
After each batch a closure (written with member calls and with relationship calls), a
non-recursive join over it (a two-step link) and a relation that negates the closure are read
through queries and compared with hand SQL. A batch of link inserts alone, outside a
transaction, is evaluated from the inserted rows (the engine says so) off the graph road; on it,
a closure this small is walked whole again, and anything else evaluates in full. Random writes per seed; MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random

import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer
from random_people import assert_rows_of_hand_sql

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "2")))
N = 8
EDGES = "rel_node_edge_node"

CLOSURE = (f"WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {EDGES} "
           f"UNION SELECT r.s, e.target_id FROM r JOIN {EDGES} e ON e.source_id = r.t) ")
ENDS = "JOIN node a ON a.id = r.s JOIN node b ON b.id = r.t"


def graph_model(spelling, keyless, negation, db_path=":memory:", nodes=N, links_in_view=False):
    m = md.Model(db_path=db_path)
    if links_in_view:
        # The links are the rows of a table the model does not know, read through a view.
        m.con.execute("CREATE TABLE raw_links (source_id BIGINT, target_id BIGINT)")
        m.con.execute(f"CREATE VIEW {EDGES} AS SELECT * FROM raw_links")
    elif keyless:
        m.con.execute(f"CREATE TABLE {EDGES} (source_id BIGINT, target_id BIGINT)")
    node = m.Concept("Node", identify_by={"id": Integer})
    edge = m.Relationship(f"{node} links {node:edge}")
    reach = m.Relationship(f"{node} reaches {node:reach}")
    hop = m.Relationship(f"{node} hops {node:hop}")
    p, q, r = node.ref(), node.ref(), node.ref()
    if spelling == "member":
        m.where(p.edge(q)).define(p.reach(q))
        m.where(p.reach(q), q.edge(r)).define(p.reach(r))
        m.where(p.reach(q), q.edge(r)).define(p.hop(r))
    else:
        m.where(edge(p, q)).define(reach(p, q))
        m.where(reach(p, q), edge(q, r)).define(reach(p, r))
        m.where(reach(p, q), edge(q, r)).define(hop(p, r))
    miss = None
    if negation:
        miss = m.Relationship(f"{node} misses {node:miss}")
        a, b = node.ref(), node.ref()
        m.where(a.id != b.id, md.not_(reach(a, b))).define(miss(a, b))
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(1, ?)", [nodes + 1])
    return m, node, reach, hop, miss


def queries(m, node, reach, hop, miss):
    a, b, c, d = node.ref(), node.ref(), node.ref(), node.ref()
    out = [
        (m.where(reach(a, b)).select(a.id, b.id), CLOSURE + f"SELECT DISTINCT a.id, b.id FROM r {ENDS}"),
        (m.where(hop(c, d)).select(c.id, d.id),
         CLOSURE + f"SELECT DISTINCT a.id, b.id FROM r JOIN {EDGES} e ON e.source_id = r.t "
                   "JOIN node a ON a.id = r.s JOIN node b ON b.id = e.target_id"),
    ]
    if miss is not None:
        e, f = node.ref(), node.ref()
        out.append((m.where(miss(e, f)).select(e.id, f.id),
                    CLOSURE + "SELECT a.id, b.id FROM node a, node b WHERE a.id <> b.id "
                              "AND NOT EXISTS (SELECT 1 FROM r WHERE r.s = a.id AND r.t = b.id)"))
    return out


def write_batch(rng, m, nodes, keyless):
    """Random writes; whether they only inserted links outside a transaction."""
    statements = []
    inserts_only = True
    for _ in range(rng.randint(1, 3)):
        roll = rng.random()
        if roll < 0.6:
            pairs = []
            for _ in range(rng.randint(1, 3)):
                s, t = rng.choice(nodes), rng.choice(nodes)
                if keyless and rng.random() < 0.15:
                    t = "NULL"
                pairs.append(f"({s}, {t})")
            if keyless:
                statements.append(f"INSERT INTO {EDGES} (source_id, target_id) VALUES " + ", ".join(pairs))
            else:
                statements.append(f"INSERT OR IGNORE INTO {EDGES} (source_id, target_id) VALUES " + ", ".join(pairs))
                inserts_only = False  # an upsert's words: evaluated in full
        elif roll < 0.85:
            s = rng.choice(nodes)
            statements.append(f"DELETE FROM {EDGES} WHERE source_id = {s} AND target_id IN "
                              f"(SELECT target_id FROM {EDGES} WHERE source_id = {s} ORDER BY target_id LIMIT 1)")
            inserts_only = False
        else:
            nodes.append(max(nodes) + 1)
            statements.append(f"INSERT INTO node (id) VALUES ({nodes[-1]})")
            inserts_only = False  # a concept's rows: evaluated in full
    ending = rng.choice([None, None, None, "COMMIT", "ROLLBACK"])
    if ending:
        m.con.execute("BEGIN")
    for statement in statements:
        m.con.execute(statement)
    if ending:
        m.con.execute(ending)
        if ending == "ROLLBACK":
            del nodes[len(m.con._con.execute("SELECT id FROM node").fetchall()):]
    return statements, ending, inserts_only and ending is None


@pytest.mark.parametrize("spelling, keyless, negation, road", [
    ("member", False, False, False), ("relationship", True, False, False), ("member", True, True, False),
    ("relationship", False, True, False), ("member", True, False, True),
], ids=["member-keyed", "relationship-keyless", "member-keyless-negation", "relationship-keyed-negation",
        "member-keyless-graph-road"])
@pytest.mark.parametrize("seed", SEEDS)
def test_rules_follow_random_inserts(seed, spelling, keyless, negation, road, insert_answers):
    rng = random.Random(seed + 64000)
    answers = insert_answers
    m, node, reach, hop, miss = graph_model(spelling, keyless, negation)
    # On the graph road a closure this small is walked whole again, faster than the steps from the
    # inserted rows; off it, the rounds' road evaluates from the inserted rows.
    m.con.execute(f"SET vesk_datalog_graph_road = {str(road).lower()}")
    nodes = list(range(1, N + 1))
    try:
        for s in range(1, N + 1, 2):
            m.con.execute(f"INSERT INTO {EDGES} (source_id, target_id) VALUES (?, ?)", [s, rng.choice(nodes)])
        history = []
        for step in range(4):
            before = len(answers)
            history.append(write_batch(rng, m, nodes, keyless))
            for q, sql in queries(m, node, reach, hop, miss):
                assert_rows_of_hand_sql(m, q, sql, (step, history))
            if history[-1][2] and step > 0 and history[-2][1] is None:
                # Link inserts alone after an evaluation (each statement settles the one before it):
                # from the inserted rows; where a stratum that negates the closure must see them, in
                # full (a link that adds no pair to the closure leaves that stratum alone).
                assert answers[before:], (step, history)
                if not negation:
                    assert set(answers[before:]) == {not road}, (step, history, answers)
    finally:
        m.close()


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_inserts_reach_a_rule_two_strata_down(keyless):
    """A rule over a relation derived from the links (not the links themselves) gets the rows the
    inserted links add below it, and a second insert starts from the first one's marks."""
    m, node, reach, hop, _ = graph_model("relationship", keyless, False)
    m.con.execute("SET vesk_datalog_graph_road = false")
    try:
        m.con.execute(f"INSERT INTO {EDGES} (source_id, target_id) VALUES (1, 2), (2, 3)")
        for q, sql in queries(m, node, reach, hop, None):
            assert_rows_of_hand_sql(m, q, sql)
        for pairs in ("(3, 4)", "(4, 1), (6, 7)", "(7, 6)"):
            m.con.execute(f"INSERT INTO {EDGES} (source_id, target_id) VALUES " + pairs)
            for q, sql in queries(m, node, reach, hop, None):
                assert_rows_of_hand_sql(m, q, sql, pairs)
        assert m.session.rules.inserts == frozenset()
    finally:
        m.close()


def test_rows_renumbered_by_a_checkpoint_are_evaluated_in_full(tmp_path, insert_answers):
    """DuckDB renumbers a table's rows when a checkpoint compacts it after deletes: a row inserted
    then takes a rowid below the mark of the last evaluation, which tells it apart no more, and the
    rules are evaluated in full."""
    answers = insert_answers
    pairs = 150_000
    m, node, reach, _hop, _ = graph_model("relationship", False, False, str(tmp_path / "renumbered.db"), 2 * pairs + 2)
    m.con.execute("SET vesk_datalog_graph_road = false")
    try:
        m.con.execute("INSERT INTO node (id) VALUES (0)")
        m.con.execute(f"INSERT INTO {EDGES} SELECT 2 * range, 2 * range + 1 FROM range(?)", [pairs])
        m.con.execute(f"DELETE FROM {EDGES} WHERE source_id < 200000")
        assert m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone() == (pairs - 100_000,)
        m.con._con.execute("CHECKPOINT")  # not a write: the library is not told
        assert m.con._con.execute(f"SELECT max(rowid) FROM {EDGES}").fetchone() == (pairs - 100_000 - 1,)
        m.con.execute(f"INSERT INTO {EDGES} VALUES (1, 300001)")
        del answers[:]
        m.con.execute(f"INSERT INTO {EDGES} VALUES (300001, 0)")
        rows = m.con._con.execute(CLOSURE + f"SELECT DISTINCT r.s, r.t FROM r {ENDS} ORDER BY 1, 2").fetchall()
        a, b = node.ref(), node.ref()
        assert sorted(m.where(reach(a, b)).select(a.id, b.id).to_df().itertuples(index=False, name=None)) == rows
        # The first insert after the checkpoint took a rowid below the mark: evaluated in full; the
        # second one is told by the marks the full evaluation took.
        assert answers == [False, True]
    finally:
        m.close()


def test_a_closure_over_links_kept_in_a_view_follows_the_rows_inserted_under_it():
    # A view takes no mark of inserted rows (it is no table the engine can describe): each batch
    # is evaluated in full, and the lookup that finds no table must not be taken for a failure.
    m, node, reach, _hop, _miss = graph_model("relationship", False, False, links_in_view=True)
    a, b = node.ref(), node.ref()
    query = m.where(reach(a, b)).select(a.id, b.id.alias("t"))
    closure = ("WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM raw_links "
               "UNION SELECT r.s, e.target_id FROM r JOIN raw_links e ON e.source_id = r.t) "
               "SELECT s, t FROM r WHERE t IS NOT NULL")
    for batch in ([(1, 2), (2, 3)], [(3, 4)], [(4, 1), (5, None)], [(6, 7)]):
        m.con.executemany("INSERT INTO raw_links VALUES (?, ?)", batch)
        got = sorted(query.to_df().itertuples(index=False, name=None))
        assert got == sorted(m.con.execute(closure).fetchall()), batch
    m.close()
