"""A closure of fewer than 5,000 pairs is stored into its link bridge as the model defined it.

The walk's pairs go straight into the keyed bridge inside the evaluation's one transaction. What a
user sees of the bridge afterwards stays what it was before the rules: its primary key and NOT
NULL ends are listed by `duckdb_constraints()`, a raw INSERT of a pair the rules derived is refused
by the key. A store that fails (a unique index of the user's on one end, which the closure's pairs
break and the base rule's do not) raises once at the query that settled the rules and leaves
nothing of its rows: the recursive rule is taken back and the bridge holds what the base rule
alone derives; defined again once the index is gone, the closure is exact.

Random graphs with cycles, self loops, repeated links, NULL ends and ends that are no entity
(keyless link tables), keyed link tables, integer and text keys, 1 and 4 threads, a memory limit.
Oracle: a recursive CTE by hand over the same tables, compared both ways in SQL.
"""

import random

import duckdb
import pytest

from morvik_duckdb import Integer, String
from morvik_duckdb.sql.refusals import RuleError

from links_support import open_links_model

CTE = (
    "WITH RECURSIVE c(s, t) AS (SELECT e.source_id, e.target_id FROM rel_node_edge_node e "
    "JOIN node a ON a.id = e.source_id JOIN node b ON b.id = e.target_id UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t "
    "JOIN node b ON b.id = e.target_id) "
)
DIFFERENCES = (
    CTE + "SELECT (SELECT count(*) FROM (SELECT s, t FROM c EXCEPT SELECT source_id, target_id "
    "FROM rel_node_reach_node)), (SELECT count(*) FROM (SELECT source_id, target_id FROM rel_node_reach_node "
    "EXCEPT SELECT s, t FROM c)), (SELECT count(*) - count(DISTINCT (source_id, target_id)) "
    "FROM rel_node_reach_node), (SELECT count(*) FROM c)"
)
CONSTRAINTS = ("SELECT constraint_type, constraint_column_names FROM duckdb_constraints() "
               "WHERE table_name = 'rel_node_reach_node' ORDER BY ALL")
NODES = 300


def _key(kind, number):
    return f"n{number}" if kind is String else number


def _load(model, kind, keyless, seed):
    """Nodes 0..NODES-1 and random links among them (a ring through some, self loops, repeats);
    keyless link tables also get NULL ends and ends that are no entity. The links, as loaded."""
    rng = random.Random(seed)
    con = model.con
    con.execute("INSERT INTO node (id) SELECT unnest(?)", [[_key(kind, i) for i in range(NODES)]])
    links = {(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(NODES // 2)}
    links |= {(i, (i + 7) % NODES) for i in range(0, 60, 7)} | {(5, 5), (11, 11)}
    rows = [(_key(kind, s), _key(kind, t)) for s, t in sorted(links)]
    if keyless:
        rows += rows[:5] + [(_key(kind, 1), None), (None, _key(kind, 2)), (_key(kind, NODES + 3), _key(kind, 0)),
                            (_key(kind, 4), _key(kind, NODES + 9))]
    con.execute("INSERT INTO rel_node_edge_node SELECT * FROM (SELECT unnest(?) AS s, unnest(?) AS t)",
                [[r[0] for r in rows], [r[1] for r in rows]])
    return rows


def _define_closure(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(a.edge(b)).define(a.reach(b))
    model.where(a.reach(b), b.edge(c)).define(a.reach(c))


def _query(model, node):
    a, b = node.ref(), node.ref()
    return len(model.where(a.reach(b)).select(a.id, b.id).to_df())


CASES = [
    (Integer, False, 1, None, 1),
    (Integer, True, 4, "1GB", 2),
    (String, False, 4, None, 3),
    (String, True, 1, "1GB", 4),
]
IDS = ["integer-keyed-1-thread", "integer-keyless-4-threads-memory-limit", "text-keyed-4-threads",
       "text-keyless-1-thread-memory-limit"]


@pytest.mark.parametrize("kind, keyless, threads, memory_limit, seed", CASES, ids=IDS)
def test_the_stored_closure_keeps_the_bridges_key(kind, keyless, threads, memory_limit, seed):
    model, node = open_links_model(f"small_closure_key_{seed}", kind, keyless, threads, memory_limit)
    try:
        con = model.con
        _load(model, kind, keyless, seed)
        before = con.execute(CONSTRAINTS).fetchall()
        assert ("PRIMARY KEY", ["source_id", "target_id"]) in before
        _define_closure(model, node)
        rows = _query(model, node)
        missing, extra, twice, expected = con.execute(DIFFERENCES).fetchone()
        assert (missing, extra, twice) == (0, 0, 0)
        assert rows == expected
        assert 0 < expected < 5_000  # the keyed store's size: below it the bridge is not made anew
        assert con.execute(CONSTRAINTS).fetchall() == before
        # The key still refuses a derived pair given again.
        s, t = con.execute("SELECT source_id, target_id FROM rel_node_reach_node ORDER BY ALL LIMIT 1").fetchone()
        with pytest.raises(duckdb.ConstraintException, match="(?i)duplicate key"):
            con.execute("INSERT INTO rel_node_reach_node VALUES (?, ?)", [s, t])
        stored = con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0]
        assert stored == expected
    finally:
        model.close()


BASE = ("SELECT DISTINCT e.source_id, e.target_id FROM rel_node_edge_node e JOIN node a ON a.id = e.source_id "
        "JOIN node b ON b.id = e.target_id ORDER BY ALL")


@pytest.mark.parametrize("kind, keyless, threads, memory_limit, seed", CASES, ids=IDS)
def test_a_store_that_fails_leaves_the_bridge_and_the_model_as_they_were(kind, keyless, threads, memory_limit, seed):
    model, node = open_links_model(f"small_closure_failed_store_{seed}", kind, keyless, threads, memory_limit)
    try:
        con = model.con
        # One link out of each linked node (a ring, chains into it, self loops), so that the base
        # rule's pairs have one target per source and the closure's do not.
        rng = random.Random(seed)
        con.execute("INSERT INTO node (id) SELECT unnest(?)", [[_key(kind, i) for i in range(NODES)]])
        links = {s: rng.randrange(NODES) for s in rng.sample(range(NODES), NODES // 2)}
        links.update({i: (i + 1) % 40 for i in range(40)} | {77: 77, 78: 77})
        rows = [(_key(kind, s), _key(kind, t)) for s, t in sorted(links.items())]
        if keyless:
            rows += rows[:3] + [(_key(kind, 1), None), (None, _key(kind, 2)), (_key(kind, NODES + 3), _key(kind, 0))]
        con.execute("INSERT INTO rel_node_edge_node SELECT * FROM (SELECT unnest(?) AS s, unnest(?) AS t)",
                    [[r[0] for r in rows], [r[1] for r in rows]])
        # A pair of the user's in the bridge, and a unique index on one end that the closure's pairs
        # break (two targets from one source): its store fails inside the evaluation's transaction.
        con.execute("INSERT INTO rel_node_reach_node VALUES (?, ?)", [_key(kind, 0), _key(kind, 1)])
        con.execute("CREATE UNIQUE INDEX reach_one_target ON rel_node_reach_node (source_id)")
        constraints = con.execute(CONSTRAINTS).fetchall()
        _define_closure(model, node)
        with pytest.raises(RuleError, match="(?i)constraint violation: duplicate key") as raised:
            _query(model, node)
        message = str(raised.value)
        assert message.count("duplicate key") == 1 and "define it again" in message
        # The recursive rule was taken back, nothing of its store is left: the bridge holds what the
        # base rule alone derives, its definition and the user's index unchanged.
        assert con.execute("SELECT source_id, target_id FROM rel_node_reach_node ORDER BY ALL").fetchall() == \
            con.execute(BASE).fetchall()
        assert con.execute(CONSTRAINTS).fetchall() == constraints
        assert con.execute("SELECT count(*) FROM duckdb_indexes() WHERE index_name = 'reach_one_target'"
                           ).fetchone()[0] == 1
        # The index gone and the rules defined again: the closure, exact.
        con.execute("DROP INDEX reach_one_target")
        _define_closure(model, node)
        rows = _query(model, node)
        missing, extra, twice, expected = con.execute(DIFFERENCES).fetchone()
        assert (missing, extra, twice) == (0, 0, 0)
        assert rows == expected > len(links)
        assert con.execute(CONSTRAINTS).fetchall() == constraints
    finally:
        model.close()
