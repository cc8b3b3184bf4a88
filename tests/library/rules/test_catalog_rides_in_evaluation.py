"""A full resynchronisation just before an evaluation leaves the catalog to the evaluation's own
call, which registers it, then the rules, then evaluates.

On a fresh model the rules name concepts the engine only learns from that call: an evaluation
run before the catalog is in place refuses them, and a catalog that lost a declaration made
after the first query gives wrong rows. Oracle: a recursive CTE by hand over the same tables
(integer and text keys, links with and without a key, NULL ends and ends that are no entity,
1 and 4 threads, one case under a memory limit). A refused registration row and a failed
evaluation each surface once, as they did when the registration had its own statement, and
leave the engine holding the model's catalog and rules; the evaluation runs once either way.
"""

import logging

import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from morvik_duckdb.reasoners.rules.datalog_catalog_sync import rules_registered_with_evaluation
from morvik_duckdb.sql.model_session import session_of

from links_support import open_links_model

CLOSURE = (
    "WITH RECURSIVE c(s, t) AS (SELECT e.source_id, e.target_id FROM {edges} e "
    "JOIN node a ON a.id = e.source_id JOIN node b ON b.id = e.target_id UNION "
    "SELECT c.s, e.target_id FROM c JOIN {edges} e ON e.source_id = c.t "
    "JOIN node b ON b.id = e.target_id) SELECT s, t FROM c"
)
LINKS = [(0, 1), (1, 2), (2, 0), (2, 3), (4, 4), (5, 6), (6, 7), (3, 8), (9, 5)]
EVALUATE_WITH_CATALOG = "SELECT vesk_evaluate_datalog_rules(" + ", ".join(["?::VARCHAR[]"] * 4) + ")"


def _key(kind, number):
    return "n%d" % number if kind is String else number


def _logged(raw):
    texts = [" ".join(row[0].split()) for row in raw.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
    return [text for text in texts if "enable_logging" not in text and "disable_logging" not in text]


def _closure_model(kind, keyless, threads=1, memory_limit=None):
    model, node = open_links_model("catalog_rides_in_evaluation", kind, keyless, threads, memory_limit)
    con = model.con
    con._con.executemany("INSERT INTO node (id) VALUES (?)", [(_key(kind, i),) for i in range(10)])
    links = [(_key(kind, s), _key(kind, t)) for s, t in LINKS]
    if keyless:
        links += [(_key(kind, 1), None), (None, _key(kind, 2)), (_key(kind, 40), _key(kind, 0)),
                  (_key(kind, 3), _key(kind, 41)), (_key(kind, 0), _key(kind, 1))]
    con._con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", links)
    return model, node


def _define_closure(model, node, edge="edge", reach="reach"):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(getattr(a, edge)(b)).define(getattr(a, reach)(b))
    model.where(getattr(a, reach)(b), getattr(b, edge)(c)).define(getattr(a, reach)(c))


def _pairs(model, node, reach="reach"):
    a, b = node.ref(), node.ref()
    frame = model.where(getattr(a, reach)(b)).select(a.id, b.id).to_df()
    return sorted(map(tuple, frame.itertuples(index=False, name=None)))


@pytest.mark.parametrize("kind, keyless, threads, memory_limit", [
    (Integer, False, 1, None),
    (Integer, True, 4, None),
    (String, False, 4, "1GB"),
    (String, True, 1, None),
], ids=["integer-keyed-1-thread", "integer-keyless-4-threads", "text-keyed-4-threads-memory-limit",
        "text-keyless-1-thread"])
def test_a_fresh_models_closure_registers_its_catalog_inside_the_evaluation(kind, keyless, threads, memory_limit):
    model, node = _closure_model(kind, keyless, threads, memory_limit)
    try:
        raw = model.con._con
        _define_closure(model, node)
        raw.execute("CALL enable_logging('QueryLog')")
        try:
            pairs = _pairs(model, node)
        finally:
            raw.execute("CALL disable_logging()")
        texts = _logged(raw)
        assert pairs == sorted(raw.execute(CLOSURE.format(edges="rel_node_edge_node")).fetchall())
        assert len(pairs) == len(set(pairs)) > len(LINKS)
        assert not [text for text in texts if "vesk_register_catalog(" in text], texts
        assert len([text for text in texts if text.startswith(EVALUATE_WITH_CATALOG)]) == 1, texts

        # A declaration after the first query: the next settle resynchronises in full again, and
        # the rules over the new relationship are evaluated against the catalog that holds it.
        model.Relationship(f"{node} feeds {node:feed}")
        model.Relationship(f"{node} supplies {node:supply}")
        raw.executemany("INSERT INTO rel_node_feed_node VALUES (?, ?)",
                        [(_key(kind, s), _key(kind, t)) for s, t in [(7, 8), (8, 9), (9, 7), (1, 1)]])
        _define_closure(model, node, "feed", "supply")
        assert _pairs(model, node, "supply") == sorted(raw.execute(CLOSURE.format(edges="rel_node_feed_node")).fetchall())
        assert _pairs(model, node) == pairs
    finally:
        model.close()


def test_a_refused_registration_row_is_logged_and_the_rules_still_evaluate_once(caplog):
    model, node = _closure_model(Integer, False)
    try:
        raw = model.con._con
        bad = ("vesk_register_relationship", ("Node", "bogus", "Node", "JT:zz"))
        session_of(model).schema.extra_rows = [lambda: [bad]]
        _define_closure(model, node)
        raw.execute("CALL enable_logging('QueryLog')")
        with caplog.at_level(logging.WARNING, logger="morvik_duckdb"):
            try:
                pairs = _pairs(model, node)
            finally:
                raw.execute("CALL disable_logging()")
        texts = _logged(raw)
        assert pairs == sorted(raw.execute(CLOSURE.format(edges="rel_node_edge_node")).fetchall())
        refusals = [r.getMessage() for r in caplog.records if "JT:zz" in r.getMessage()]
        # Logged by every full resynchronisation that meets it (the model stays out of step), as when
        # the registration had a statement of its own.
        assert refusals and all("failed to register vesk_register_relationship" in r for r in refusals), refusals
        # The call that carried the catalog stopped at the row; the evaluation ran once, after it.
        evaluations = [text for text in texts if text.startswith("SELECT vesk_evaluate_datalog_rules(")]
        assert len(evaluations) == 2 and evaluations[0].startswith(EVALUATE_WITH_CATALOG), evaluations
        assert not evaluations[1].startswith(EVALUATE_WITH_CATALOG), evaluations
        # The refusal leaves the model out of step with the catalog, as a resynchronisation does.
        assert session_of(model).schema.dirty
        assert session_of(model).schema.catalog_waiting is None
    finally:
        model.close()


def test_a_failed_evaluation_surfaces_once_and_leaves_catalog_rules_and_tables_in_place():
    model = Model("catalog_rides_in_evaluation_failure")
    try:
        raw = model.con._con
        node = model.Concept("Node", identify_by={"id": Integer})
        model.Relationship(f"{node} links {node:edge}")
        model.Property(f"{node} has {Integer:rank}")
        raw.executemany("INSERT INTO node (id) VALUES (?)", [(i,) for i in range(4)])
        raw.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [(0, 1), (0, 2), (2, 3)])
        before = raw.execute("SELECT id, rank FROM node ORDER BY id").fetchall()
        a, b = node.ref(), node.ref()
        # Node 0 links to two nodes: it is given two ranks, which a one-valued property refuses.
        model.where(a.edge(b)).define(a.rank(b.id))
        raw.execute("CALL enable_logging('QueryLog')")
        try:
            n = node.ref()
            with pytest.raises(Exception) as raised:
                model.where(n.rank >= 0).select(n.id, n.rank).to_df()
        finally:
            raw.execute("CALL disable_logging()")
        texts = _logged(raw)
        assert "more than one value" in str(raised.value), str(raised.value)
        evaluations = [text for text in texts if text.startswith("SELECT vesk_evaluate_datalog_rules(")]
        assert len(evaluations) == 1 and evaluations[0].startswith(EVALUATE_WITH_CATALOG), texts
        assert raw.execute("SELECT id, rank FROM node ORDER BY id").fetchall() == before
        # The engine holds the model's catalog and its rule: the rule's reads resolve through it.
        reads = raw.execute("SELECT DISTINCT reads FROM vesk_datalog_dependencies() ORDER BY 1").fetchall()
        assert reads and all(r[0] for r in reads), reads
        assert session_of(model).schema.catalog_waiting is None
    finally:
        model.close()


def test_a_catalog_left_waiting_reaches_the_engine_before_any_other_statement():
    model = Model("catalog_rides_in_evaluation_waiting")
    try:
        raw = model.con._con
        node = model.Concept("Node", identify_by={"id": Integer})
        model.Relationship(f"{node} links {node:edge}")
        raw.execute("CALL enable_logging('QueryLog')")
        try:
            with rules_registered_with_evaluation(model):
                sync_catalog_to_cpp(model, force=True)
                assert session_of(model).schema.catalog_waiting is not None
                model.con.execute("SELECT 42").fetchall()
                assert session_of(model).schema.catalog_waiting is None
                sync_catalog_to_cpp(model, force=True)
            # Nothing evaluated it: leaving the block registers it.
            assert session_of(model).schema.catalog_waiting is None
        finally:
            raw.execute("CALL disable_logging()")
        texts = _logged(raw)
        registrations = [i for i, text in enumerate(texts) if "vesk_register_catalog(" in text]
        asked = [i for i, text in enumerate(texts) if text.startswith("SELECT 42")]
        assert len(registrations) == 2 and len(asked) == 1 and registrations[0] < asked[0] < registrations[1], texts
        a, b = node.ref(), node.ref()
        raw.executemany("INSERT INTO node (id) VALUES (?)", [(1,), (2,)])
        raw.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
        frame = model.where(a.edge(b)).select(a.id, b.id).to_df()
        assert list(map(tuple, frame.itertuples(index=False, name=None))) == [(1, 2)]
    finally:
        model.close()
