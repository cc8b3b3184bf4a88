"""A closure derived by rules, queried again after a write that reached the tables by each road a
user has: the model's connection, a cursor of it, the DuckDB connection a model was given (written
directly, past the library), another model on the same file (through its connection, a cursor of
it, or a transaction committed after a query of the first), another thread. The next query
answers from the tables as they stand after the write, compared with DuckDB's own recursive CTE
over them. Small closures and large ones (stored straight from the engine's walk), node tables with
NULL ids and without key constraints; the closure derived by the engine's evaluation or kept by an
incremental view, which is derived again from the tables once a write it was not carried passed."""

import threading

import duckdb
import pytest

from engine_release import release_and_close
from held_write import write_held_open
from morvik_duckdb import Integer, Model

# The closure over entities only: a link whose end is no row of the node table is no link.
CLOSURE_CTE = (
    "WITH RECURSIVE r(a, b) AS ("
    " SELECT e.source_id, e.target_id FROM rel_node_edge_node e"
    " WHERE e.source_id IN (SELECT id FROM node) AND e.target_id IN (SELECT id FROM node)"
    " UNION"
    " SELECT r.a, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.b"
    " WHERE e.target_id IN (SELECT id FROM node))"
    " SELECT a, b FROM r"
)

ROADS = ["model connection", "cursor", "given connection", "other model", "other model's cursor",
         "other model, committed later", "thread"]


def build(road, tmp_path, nodes, keyless, bridge=False):
    given = None
    if road == "given connection":
        given = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        m = Model("closure_roads", connection=given)
    elif road.startswith("other model"):
        m = Model("closure_roads", db_path=str(tmp_path / "roads.db"))
    else:
        m = Model("closure_roads")
    m.con.execute("SET threads = 2")
    m.enable_fivm_bridge = bridge
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    if keyless:
        # No key constraint; a row without an id is no entity and ends no link. (Two such rows
        # would share the identity NULL, which the check refuses: the closure's query joins the
        # nodes by their identity.)
        m.con.execute("CREATE OR REPLACE TABLE node (id BIGINT)")
        m.con.execute("INSERT INTO node VALUES (NULL)")
    m.con.execute(f"INSERT INTO node (id) SELECT i FROM range({nodes}) t(i)")
    # A chain with a shortcut every tenth node: the closure has about nodes^2 / 2 pairs.
    m.con.execute(
        "INSERT INTO rel_node_edge_node "
        f"SELECT i, i + 1 FROM range({nodes - 1}) t(i) UNION ALL SELECT i, i + 3 FROM range(0, {nodes - 3}, 10) t(i)"
    )
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m, node, given


# How each road that writes on a model's connection (the first model's or the other's) writes there.
HOW = {"model connection": "statement", "cursor": "cursor", "other model": "statement",
       "other model's cursor": "cursor", "other model, committed later": "committed later"}


def write_on(con, how, sql, while_open):
    if how == "cursor":
        # Past the connection's proxy: no model counts it.
        cursor = con.cursor()
        cursor.execute(sql)
        cursor.close()
    elif how == "committed later":
        con.execute("BEGIN")
        con.execute(sql)
        while_open()
        con.execute("COMMIT")
    else:
        con.execute(sql)


def write_by(road, m, given, tmp_path, sql, while_open=None):
    """Write `sql` by `road`; on a road that commits later, `while_open()` runs before the COMMIT."""
    if road in ("model connection", "cursor"):
        write_on(m.con, HOW[road], sql, while_open)
    elif road == "given connection":
        given.execute(sql)
    elif road.startswith("other model"):
        other = Model("closure_roads_other", db_path=str(tmp_path / "roads.db"))
        try:
            write_on(other.con, HOW[road], sql, while_open)
        finally:
            other.close()
    else:
        errors = []

        def run():
            try:
                m.con.execute(sql)
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        assert errors == []


def count_calls(monkeypatch, owner, name):
    """The calls of `owner.name` from here on, each its arguments; the calls go through as before."""
    calls = []
    real = getattr(owner, name)

    def counted(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(owner, name, counted)
    return calls


def closure(m, node):
    a, b = node.ref(), node.ref()
    frame = m.where(a.reach(b)).select(a.id.alias("a"), b.id.alias("b")).to_df()
    pairs = list(zip(frame["a"].tolist(), frame["b"].tolist()))
    assert len(pairs) == len(set(pairs))
    return set(pairs)


def recursive_cte(m):
    return set(m.con.execute(CLOSURE_CTE).fetchall())


@pytest.mark.parametrize("bridge", [False, True], ids=["evaluated", "incremental view"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("nodes, keyless", [(12, False), (12, True), (140, False)],
                         ids=["small", "small keyless with NULL ids", "large"])
def test_the_next_query_sees_a_write_by_any_road(road, nodes, keyless, bridge, tmp_path, request):
    m, node, given = build(road, tmp_path, nodes, keyless, bridge)

    def answers_from_the_committed_tables():
        # The other connection's rows are not committed yet: the query and the CTE both go without them.
        assert closure(m, node) == recursive_cte(m)
    try:
        assert closure(m, node) == recursive_cte(m)
        if nodes > 100:
            assert len(recursive_cte(m)) > 5_000
        # A node in the middle of the chain goes: every pair through it goes with it.
        middle = nodes // 2
        write_by(road, m, given, tmp_path, f"DELETE FROM node WHERE id = {middle}", answers_from_the_committed_tables)
        after_delete = recursive_cte(m)
        assert closure(m, node) == after_delete
        assert not any(middle in pair for pair in after_delete)
        # A new link joins the two halves again.
        write_by(road, m, given, tmp_path, f"INSERT INTO rel_node_edge_node VALUES ({middle - 1}, {middle + 1})",
                 answers_from_the_committed_tables)
        after_insert = recursive_cte(m)
        assert after_insert != after_delete
        assert closure(m, node) == after_insert
    finally:
        m.close()
        if given is not None:
            release_and_close(given)


def test_an_incremental_view_sees_a_write_by_a_given_connection():
    given = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    m = Model("closure_roads_view", connection=given)
    m.enable_fivm_bridge = True
    try:
        node = m.Concept("Node", identify_by={"id": Integer})
        m.Relationship(f"{node} links {node:edge}")
        m.Relationship(f"{node} reaches {node:reach}")
        m.con.execute("INSERT INTO node (id) SELECT i FROM range(6) t(i)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (0, 1), (1, 2), (2, 3), (3, 4), (4, 5)")
        a, b, c = node.ref(), node.ref(), node.ref()
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
        assert closure(m, node) == recursive_cte(m)
        given.execute("DELETE FROM rel_node_edge_node WHERE source_id = 2")
        assert closure(m, node) == recursive_cte(m)
    finally:
        m.close()
        release_and_close(given)


@pytest.mark.parametrize("write", ["statement", "appender", "open transaction", "cursor"])
def test_settled_rules_are_not_evaluated_again_until_something_uncounted_runs(write, monkeypatch, tmp_path):
    from morvik_duckdb.reasoners.rules import datalog_compiler

    evaluations = count_calls(monkeypatch, datalog_compiler, "_run_evaluation")
    m, node, given = build("given connection", tmp_path, 140, False)
    try:
        for _ in range(3):
            assert closure(m, node) == recursive_cte(m)
        settled = len(evaluations)
        for _ in range(3):
            assert closure(m, node) == recursive_cte(m)
        # Nothing but the library's own statements ran: the rules stood on their marks.
        assert len(evaluations) == settled
        middle = 70
        if write == "statement":
            given.execute(f"DELETE FROM rel_node_edge_node WHERE source_id = {middle}")
        elif write == "appender":
            # A write outside any statement: it takes a transaction number alone.
            given.append("rel_node_edge_node", __import__("pandas").DataFrame(
                {"source_id": [139], "target_id": [0]}))
        elif write == "cursor":
            cursor = m.con.cursor()
            cursor.execute(f"DELETE FROM node WHERE id = {middle}")
            cursor.close()
        else:
            # The engine derives from committed rows: the query inside the open transaction
            # evaluates again, and the one after its COMMIT answers from the rows as they stand.
            given.execute("BEGIN")
            given.execute(f"DELETE FROM rel_node_edge_node WHERE source_id = {middle}")
            closure(m, node)
            assert len(evaluations) > settled
            given.execute("COMMIT")
            settled = len(evaluations)
        assert closure(m, node) == recursive_cte(m)
        assert len(evaluations) > settled
    finally:
        m.close()
        release_and_close(given)


def test_an_incremental_view_is_derived_again_only_after_a_write_it_was_not_carried(monkeypatch, tmp_path):
    """Writes through the model's own connection reach the view as they run; queries and those
    writes leave it standing (a write whose upkeep of the view runs statements the count cannot
    follow has it derived again as well, which these do not need). A write past the library (a
    cursor, the given connection) has it derived again, once."""
    from morvik_duckdb.proxy.proxy import ConnectionProxy

    derived = count_calls(monkeypatch, ConnectionProxy, "fivm_rederive_bridge_views")
    m, node, given = build("given connection", tmp_path, 40, False, bridge=True)
    try:
        for _ in range(3):
            assert closure(m, node) == recursive_cte(m)
        settled = len(derived)
        for _ in range(3):
            assert closure(m, node) == recursive_cte(m)
        for sql in ("INSERT INTO rel_node_edge_node VALUES (5, 30)",
                    "INSERT INTO rel_node_edge_node VALUES (39, 0)",
                    "DELETE FROM rel_node_edge_node WHERE source_id = 39"):
            m.con.execute(sql)
            assert closure(m, node) == recursive_cte(m)
            assert len(derived) == settled, sql
        cursor = m.con.cursor()
        cursor.execute("INSERT INTO rel_node_edge_node VALUES (19, 21)")
        cursor.close()
        assert closure(m, node) == recursive_cte(m)
        assert len(derived) == settled + 1
        for _ in range(2):
            assert closure(m, node) == recursive_cte(m)
        assert len(derived) == settled + 1
        given.execute("DELETE FROM node WHERE id = 21")
        assert closure(m, node) == recursive_cte(m)
        assert len(derived) == settled + 2
    finally:
        m.close()
        release_and_close(given)


def test_an_incremental_view_is_derived_again_once_after_another_models_write(monkeypatch, tmp_path):
    """Another model on the same file, open beside: its write reaches the tables only, and the view
    is derived again once for it; the first model's own writes and repeated queries leave the view
    standing and the rules settled."""
    from morvik_duckdb.proxy.proxy import ConnectionProxy
    from morvik_duckdb.reasoners.rules import datalog_compiler

    derived = count_calls(monkeypatch, ConnectionProxy, "fivm_rederive_bridge_views")
    evaluations = count_calls(monkeypatch, datalog_compiler, "_run_evaluation")
    m, node, _ = build("other model", tmp_path, 40, False, bridge=True)
    other = Model("closure_roads_other", db_path=str(tmp_path / "roads.db"))
    try:
        for _ in range(2):
            assert closure(m, node) == recursive_cte(m)
        settled, evaluated = len(derived), len(evaluations)
        for _ in range(3):
            assert closure(m, node) == recursive_cte(m)
        assert (len(derived), len(evaluations)) == (settled, evaluated)
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (5, 30)")
        assert closure(m, node) == recursive_cte(m)
        assert len(derived) == settled
        other.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 20")
        assert closure(m, node) == recursive_cte(m)
        assert len(derived) == settled + 1
        evaluated = len(evaluations)
        for _ in range(3):
            assert closure(m, node) == recursive_cte(m)
        assert (len(derived), len(evaluations)) == (settled + 1, evaluated)
    finally:
        other.close()
        m.close()


def test_a_write_on_another_in_memory_database_leaves_the_view_standing(monkeypatch, tmp_path):
    """In-memory databases share one count of writes; the view is derived again for the writes on
    its own database only."""
    from morvik_duckdb.proxy.proxy import ConnectionProxy

    derived = count_calls(monkeypatch, ConnectionProxy, "fivm_rederive_bridge_views")
    m, node, _ = build("model connection", tmp_path, 40, False, bridge=True)
    elsewhere = Model("closure_roads_elsewhere")
    try:
        elsewhere.con.execute("CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT)")
        for _ in range(2):
            assert closure(m, node) == recursive_cte(m)
        settled = len(derived)
        elsewhere.con.execute("INSERT INTO rel_node_edge_node VALUES (30, 1)")
        assert closure(m, node) == recursive_cte(m)
        assert (30, 1) not in recursive_cte(m)
        assert len(derived) == settled
    finally:
        elsewhere.close()
        m.close()


@pytest.mark.parametrize("bridge", [False, True], ids=["evaluated", "incremental view"])
@pytest.mark.parametrize("keep_open", [False, True], ids=["cursor closed", "cursor kept open"])
def test_a_write_running_through_an_evaluation_is_seen_once_it_committed(bridge, keep_open, tmp_path):
    """DuckDB numbers a statement when it begins: a cursor's write that began before a query's mark
    and commits after the evaluation read the tables takes no number then. The evaluation that ran
    beside it must not stand later (it did: the next queries answered from the closure without the
    new link, after the cursor closed or while it stayed open)."""
    m, node, _given = build("cursor", tmp_path, 12, False, bridge)
    try:
        assert closure(m, node) == recursive_cte(m)
        cursor = m.con.cursor()
        # The link joins the chain's two ends: the closure gains (11, 0) and more.
        with write_held_open(cursor, "INSERT INTO rel_node_edge_node SELECT 11, 0 WHERE gate()"):
            assert (11, 0) not in closure(m, node)
        if not keep_open:
            cursor.close()
        after = recursive_cte(m)
        assert (11, 0) in after
        assert closure(m, node) == after
        assert closure(m, node) == after
        if keep_open:
            cursor.close()
    finally:
        m.close()
