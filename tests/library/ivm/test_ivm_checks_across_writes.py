"""A passed check stands across a one-row write that the pipeline ran and counted, and no other write.

A write to a table that a view kept in a table reads runs a few statements of the library's own
(the write read back, the view's maintenance, the user's result given back); the pipeline counts
them, so the next query's check may stand on the query's own statement. Any statement beside them
(the raw connection under the model, a cursor, another connection, a transaction begun outside,
a write the pipeline could not count) must make that check run again, and a requirement is
checked after every write. Rows are compared with networkx's closure of the edges written.
"""

import duckdb
import networkx as nx
import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.reasoners.rules import model_requirements
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close
from write_roads import (  # noqa: F401 (probe_runs is a fixture)
    in_transaction_begun_raw, probe_runs, through_cursor, through_model, through_raw_connection,
    through_second_connection)

EDGES = [(0, 1), (1, 2), (2, 3), (5, 6)]
NODES = 10
DUPLICATE = "^Identity uniqueness violation for concept 'Item'$"
INSERT = "INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)"
DELETE = "DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?"


def reached_from_zero(edges):
    graph = nx.DiGraph()
    graph.add_nodes_from(range(NODES))
    graph.add_edges_from(edges)
    reached = nx.descendants(graph, 0)
    # 0 reaches itself when an edge leads back to it.
    if any(graph.has_edge(u, 0) for u in reached | {0}):
        reached.add(0)
    return sorted(reached)


@pytest.fixture(params=["member", "relationship"])
def closure(request, tmp_path):
    """Reachability kept as a view beside `item`, a table without a key (its identity check reads rows)."""
    path = str(tmp_path / "closure.duckdb")
    con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE item (id INTEGER)")
    con.execute("INSERT INTO item VALUES (1), (2)")
    model = Model("closure", connection=con)
    model.enable_fivm_bridge = True
    node = model.Concept("Node", identify_by={"id": Integer})
    item = model.Concept("Item", table_name="item", identify_by={"id": Integer})
    edge = model.Relationship("{Concept:Node} links {Concept:Node:edge}")
    reach = model.Relationship("{Concept:Node} reaches {Concept:Node:reach}")
    model.con.execute("INSERT INTO node (id) SELECT range FROM range(?)", [NODES])
    for pair in EDGES:
        model.con.execute(INSERT, list(pair))
    p, q, r = node.ref(), node.ref(), node.ref()
    if request.param == "member":
        model.where(p.edge(q)).define(p.reach(q))
        model.where(p.reach(q), q.edge(r)).define(p.reach(r))
    else:
        model.where(edge(p, q)).define(reach(p, q))
        model.where(reach(p, q), edge(q, r)).define(reach(p, r))

    def reached():
        a, b = node.ref(), node.ref()
        return sorted(model.where(a.reach(b), a.id == 0).select(b.id).to_df()["id"].tolist())

    def items():
        return model.where(item.id > 0).select(item.id, count(item).alias("n")).to_df()

    yield model, con, path, reached, items, (node, item)
    model.close()
    release_and_close(con)


def warm(closure, probe_runs):
    """Run the query until it runs without probing (the first runs compile); the probe count starts at 0.
    An edge is written and taken back first: the first write to the table looks its views up once,
    on a cursor of its own."""
    model, reached = closure[0], closure[3]
    model.con.execute(INSERT, [8, 9])
    model.con.execute(DELETE, [8, 9])
    for _ in range(6):
        before = probe_runs[0]
        assert reached() == reached_from_zero(EDGES)
        if probe_runs[0] == before:
            probe_runs[0] = 0
            return
    pytest.fail("every run of an unchanged query probed")


def statement_number(model):
    """DuckDB's statement number, read through the model: one of its reads, which leaves a check standing."""
    return model.con.execute("SELECT current_query_id()").fetchall()[0][0]


def statements_of(model, run):
    """What `run` returns, and the DuckDB statement numbers it took."""
    before = statement_number(model)
    value = run()
    # Less the read of the number after it.
    return value, statement_number(model) - before - 1


def test_a_counted_write_adds_no_statement_to_the_next_query(closure, probe_runs):
    """The next query takes the statements it takes on unchanged data, and probes nothing."""
    model, con, path, reached, items, _ = closure
    warm(closure, probe_runs)
    edges = list(EDGES)
    rows, unchanged = statements_of(model, reached)
    assert rows == reached_from_zero(edges)
    for sql, pair in ((INSERT, (3, 4)), (DELETE, (1, 2)), (INSERT, (1, 2)), (INSERT, (4, 0)),
                      (DELETE, (2, 3)), (INSERT, (6, 7)), (INSERT, (3, 5)), (DELETE, (4, 0))):
        model.con.execute(sql, list(pair))
        edges = edges + [pair] if sql == INSERT else [e for e in edges if e != pair]
        assert statements_of(model, reached) == (reached_from_zero(edges), unchanged)
    assert probe_runs[0] == 0


def _raw_then_counted_write(model, con, path, sql):
    # The raw write comes first: the counted write's own numbers then show it.
    con.execute(sql)
    model.con.execute(INSERT, [8, 9])


def _counted_write_in_raw_transaction(model, con, path, sql):
    con.execute("BEGIN")
    model.con.execute(INSERT, [8, 9])
    con.execute(sql)
    con.execute("COMMIT")


def _two_rows_at_once(model, con, path, sql):
    # Several edges are carried in a transaction of the library's own: not counted, checked again.
    model.con.execute("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (7, 8), (8, 9)")
    con.execute(sql)


WRITERS = {
    "the raw connection": through_raw_connection,
    "a cursor": through_cursor,
    "a second connection": through_second_connection,
    "a transaction begun outside": in_transaction_begun_raw,
    "the model's connection": through_model,
    "the raw connection before a counted write": _raw_then_counted_write,
    "a counted write inside a raw transaction": _counted_write_in_raw_transaction,
    "a write of two edges": _two_rows_at_once,
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_write_beside_a_counted_one_is_checked(closure, probe_runs, writer):
    model, con, path, reached, items, _ = closure
    warm(closure, probe_runs)
    model.con.execute(INSERT, [3, 4])
    WRITERS[writer](model, con, path, "INSERT INTO item VALUES (1)")
    edges = EDGES + [(3, 4)] + ([(8, 9)] if "counted" in writer else []) + (
        [(7, 8), (8, 9)] if writer == "a write of two edges" else [])
    assert reached() == reached_from_zero(edges)
    assert probe_runs[0] == 1
    with pytest.raises(ValueError, match=DUPLICATE):
        items()
    assert con.execute("SELECT id FROM item GROUP BY id HAVING count(*) > 1").fetchall() == [(1,)]


def test_an_identity_a_write_may_break_is_checked_again(closure, monkeypatch):
    """A check that covered `item`'s identity (no key enforces it) does not vouch for it past a write:
    the next check probes it, whether it stands on the write's count (and probes only what the
    carried check no longer covers) or probes everything."""
    model, con, path, reached, items, _ = closure
    for _ in range(3):
        items()
        reached()
    model.con.execute(INSERT, [3, 4])
    probed = []
    real = model_requirements._raise_first_violation

    def recorded(model, probes):
        probed.extend(message for _sql, message in probes)
        return real(model, probes)

    monkeypatch.setattr(model_requirements, "_raise_first_violation", recorded)
    model.check_requirements()
    assert "Identity uniqueness violation for concept 'Item'" in probed


def test_a_requirement_on_the_view_is_checked_after_every_write(closure, probe_runs):
    model, con, path, reached, items, (node, item) = closure
    a, b = node.ref(), node.ref()
    model.require("nothing_reaches_nine", model.where(a.reach(b), b.id == 9).select(a.id))
    warm(closure, probe_runs)
    model.con.execute(INSERT, [3, 9])
    with pytest.raises(ValueError, match="^Requirement 'nothing_reaches_nine' violated by \\d+ (row\\(s\\): .+|aggregate group\\(s\\))$"):
        reached()
    model.con.execute(DELETE, [3, 9])
    assert reached() == reached_from_zero(EDGES)
    model.con.execute(INSERT, [6, 9])
    with pytest.raises(ValueError, match="^Requirement 'nothing_reaches_nine' violated by \\d+ (row\\(s\\): .+|aggregate group\\(s\\))$"):
        reached()


def test_a_counted_write_gives_its_result_once_the_engine_is_released(closure, probe_runs):
    """The numbers a write reads back and the report in the statement that gives its result back must
    not fail the write where the engine's functions do."""
    model, con, path, reached, items, _ = closure
    warm(closure, probe_runs)
    con.execute("SELECT vesk_release()").fetchall()
    assert model.con.execute(INSERT, [3, 4]).fetchall() == [(1,)]
    assert model.con.execute(DELETE, [3, 4]).fetchall() == [(1,)]
    assert con.execute("SELECT count(*) FROM rel_node_edge_node WHERE source_id = 3").fetchall() == [(0,)]
