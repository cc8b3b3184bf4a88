"""Fixpoint loops: recorded once, driven as a do-while until a break test holds, bounded."""

import pytest

from morvik_duckdb import Integer
from morvik_duckdb.proxy.proxy import ConnectionProxy
from morvik_duckdb.reasoners.rules import procedural


def _dists(graph):
    return {row[0]: row[1] for row in graph.rows("node")}


def test_breadth_first_levels_match_a_recursive_query(graph):
    m = graph.m
    with m.procedure(graph.dist) as p:
        a, b = graph.node.ref(), graph.node.ref()
        level = m.Property(f"{Integer:level}")
        p.assign(level(0))
        p.assign(a.dist(0), a.id == 1)
        with p.loop():
            p.with_arity(0).upsert(b.dist(level + 1), a.next(b), a.dist == level, b.dist == None)  # noqa: E711
            p.assign(level(level + 1))
            p.break_if(a.dist == level, empty=True)
    expected = dict(m.con.execute(
        "WITH RECURSIVE r(id, d) AS (SELECT 1, 0 UNION ALL SELECT e.target_id, r.d + 1 FROM r "
        "JOIN rel_node_next_node e ON e.source_id = r.id WHERE r.d < 10) "
        "SELECT n.id, min(r.d) FROM node n LEFT JOIN r ON r.id = n.id GROUP BY n.id"
    ).fetchall())
    assert _dists(graph) == expected == {1: 0, 2: 1, 3: 1, 4: 2}
    assert graph.rows("_procsingleton") == [(0, 3)]


# (label, the counter value that ends the loop, iterations run)
COUNTS = [
    ("a test that holds at once: the body runs exactly once", 1, 1),
    ("do-while: three iterations", 3, 3),
]


@pytest.mark.parametrize("label, limit, runs", COUNTS, ids=[c[0] for c in COUNTS])
def test_statements_after_break_if_run_in_every_iteration_the_last_included(graph, label, limit, runs):
    m = graph.m
    before = _dists(graph)
    with m.procedure(graph.dist) as p:
        step = m.Property(f"{Integer:step}")
        p.assign(step(0))
        with p.loop():
            p.assign(step(step + 1))
            p.break_if(step >= limit)
            p.raw_sql("UPDATE node SET dist = dist + 1")
    assert graph.rows("_procsingleton") == [(0, runs)]
    assert _dists(graph) == {k: None if v is None else v + runs for k, v in before.items()}


def test_the_first_test_that_holds_ends_the_loop_and_later_ones_do_not_run(graph, monkeypatch):
    m = graph.m
    ran = []
    real = ConnectionProxy.execute

    def spy(self, query, *args, **kwargs):
        ran.append(str(query))
        return real(self, query, *args, **kwargs)

    with m.procedure() as p:
        step = m.Property(f"{Integer:step}")
        p.assign(step(0))
        with p.loop() as loop:
            p.assign(step(step + 1))
            p.break_if(step >= 2)
            p.break_if(step >= 5)
            monkeypatch.setattr(ConnectionProxy, "execute", spy)
    monkeypatch.undo()
    assert graph.rows("_procsingleton") == [(0, 2)]
    first, second = (sql for sql, _empty in loop.break_conditions)
    assert ran.count(first) == 2 and ran.count(second) == 1
    assert [sql for sql in ran if sql.startswith("SELECT EXISTS")][-1] == first
    assert ran[-1] == "COMMIT"


def test_either_test_may_end_the_loop(graph):
    m = graph.m
    with m.procedure() as p:
        step = m.Property(f"{Integer:step}")
        p.assign(step(0))
        with p.loop():
            p.assign(step(step + 1))
            p.break_if(step >= 5)
            p.break_if(step >= 2)
    assert graph.rows("_procsingleton") == [(0, 2)]


def test_a_loop_that_never_converges_stops_at_the_bound_and_its_block_is_taken_back(graph, monkeypatch):
    assert procedural.MAX_LOOP_ITERATIONS == 10000
    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 7)
    m = graph.m
    with pytest.raises(RuntimeError) as failed:
        with m.procedure() as p:
            step = m.Property(f"{Integer:step}")
            p.assign(step(0))
            with p.loop():
                p.assign(step(step + 1))
                p.break_if(step < 0)
    assert str(failed.value) == (
        "Loop did not converge within 7 iterations -- check the break_if(...) condition(s)."
    )
    # The failure ends the block, and the block's transaction goes back whole.
    assert graph.rows("_procsingleton") == [(0, None)]


def test_a_loop_with_tests_and_no_statements(graph):
    m = graph.m
    m.datalog_dirty = False
    with m.procedure() as p:
        with p.loop() as loop:
            p.break_if(graph.node.id == 1)
    assert loop.statements == [] and m.datalog_dirty is True


# -- refusals -------------------------------------------------------------------------


def test_a_body_without_break_if_is_refused_and_runs_nothing(graph):
    m = graph.m
    with m.procedure() as p:
        step = m.Property(f"{Integer:step}")
        p.assign(step(0))
        with pytest.raises(ValueError) as refused:
            with p.loop():
                p.assign(step(step + 1))
    assert str(refused.value) == (
        "`with p.loop():` body recorded no p.break_if(...) condition -- it would never terminate."
    )
    assert graph.rows("_procsingleton") == [(0, 0)]


BREAK_IF_OUTSIDE = "p.break_if(...) may only be called inside a `with p.loop():` block."


def test_break_if_outside_a_loop_is_refused(graph):
    with graph.m.procedure() as p:
        with pytest.raises(ValueError) as before:
            p.break_if(graph.node.id == 1)
        with p.loop():
            p.break_if(graph.node.id == 1)
        with pytest.raises(ValueError) as after:
            p.break_if(graph.node.id == 1)
    assert str(before.value) == str(after.value) == BREAK_IF_OUTSIDE


def test_a_nested_loop_is_refused_and_the_outer_loop_runs_nothing(graph):
    m = graph.m
    with m.procedure() as p:
        step = m.Property(f"{Integer:step}")
        p.assign(step(0))
        with pytest.raises(ValueError) as refused:
            with p.loop():
                p.assign(step(step + 1))
                p.break_if(step >= 1)
                with p.loop():
                    pass
        assert p._active_loop is None
        p.assign(step(step + 10))
    assert str(refused.value) == (
        "Nested `with p.loop():` blocks are not supported by the current wendel DSL implementation "
        "-- run them sequentially instead."
    )
    assert graph.rows("_procsingleton") == [(0, 10)]


def test_a_body_that_raises_runs_nothing_and_restores_the_model(graph):
    m = graph.m
    with pytest.raises(ZeroDivisionError):
        with m.procedure() as p:
            step = m.Property(f"{Integer:step}")
            p.assign(step(0))
            with p.loop():
                p.assign(step(step + 1))
                p.break_if(step >= 1)
                1 / 0
    # The statement before the loop went back with the block.
    assert graph.rows("_procsingleton") == [(0, None)]
    assert "Property" not in vars(m)


def test_a_declaration_in_the_body_is_made_while_recording(graph):
    m = graph.m
    recorded = []
    with m.procedure() as p:
        with p.loop():
            seen = m.Property(f"{Integer:seen}")
            # The hidden row is there at once, before the loop drives.
            recorded.append(graph.rows("_procsingleton"))
            p.assign(seen(1))
            p.break_if(seen == 1)
    assert recorded == [[(0, None)]]
    assert graph.rows("_procsingleton") == [(0, 1)]


def test_a_refused_statement_in_the_body_surfaces_while_recording(graph):
    m = graph.m
    before = graph.tables()
    with m.procedure() as p:
        with pytest.raises(ValueError, match="is neither a procedure output"):
            with p.loop():
                p.assign(graph.node.dist(1))
                p.break_if(graph.node.id == 1)
    assert graph.tables() == before
