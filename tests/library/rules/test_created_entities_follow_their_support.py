"""Entities that rules create go when their support goes, and the data's own entities stay.

A concept's table holds the data's entities beside those rules created. After each write the
members are compared with hand-written SQL over the stored rows (DuckDB's recursive CTE for the
grown concept), on tables with and without key constraints: the rows rules derive now, plus the
rows the data added itself.
"""

import pandas as pd
import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer
from morvik_duckdb.std import aggregates as agg

KEYLESS_DDL = """
CREATE TABLE node (id BIGINT, w BIGINT);
CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT);
CREATE TABLE sink (id BIGINT, w BIGINT);
"""

SINKS = """
SELECT n.id FROM node n WHERE NOT EXISTS (
    SELECT 1 FROM rel_node_edge_node e JOIN node t ON t.id = e.target_id WHERE e.source_id = n.id)
"""


def _model(keyless, path=None, bridge=False):
    m = md.Model("created", db_path=path) if path else md.Model()
    if bridge:
        m.enable_fivm_bridge = True
    if keyless:
        m.con.execute(KEYLESS_DDL)
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Integer:w}")
    edge = m.Relationship(f"{node} links {node:edge}")
    return m, node, edge


def _sinks(m, node, edge):
    sink = m.Concept("Sink", extends=[node])
    p, q = node.ref(), node.ref()
    m.where(agg.not_exists(q).where(edge(p, q))).define(sink(p))
    return sink


def _members(m, concept, *fields):
    ref = concept.ref()
    df = m.select(*[getattr(ref, f) for f in fields]).to_df()
    return sorted(tuple(None if pd.isna(v) else int(v) for v in row)
                  for row in df.itertuples(index=False, name=None))


def _sql(m, sql):
    return sorted(tuple(r) for r in m.con._con.execute(sql).fetchall())


# (name, writes after the rules first derived sinks 2 and 3 over nodes 1-3 and the edge 1 -> 2,
#  the data's own sink rows the answer keeps on top of the rules')
SINK_CASES = [
    ("an edge out of a sink", ["INSERT INTO rel_node_edge_node VALUES (2, 1)"], []),
    ("a self-loop on a sink", ["INSERT INTO rel_node_edge_node VALUES (3, 3)"], []),
    ("a sink deleted", ["DELETE FROM node WHERE id = 3"], []),
    ("an edge whose target is no node", ["DELETE FROM node WHERE id = 2"], []),
    ("the edge gone, then back", ["DELETE FROM rel_node_edge_node", "INSERT INTO rel_node_edge_node VALUES (1, 2)"],
     []),
    ("the data's own sink outlives its support",
     ["INSERT INTO sink (id) VALUES (4)", "INSERT INTO node (id) VALUES (4)",
      "INSERT INTO rel_node_edge_node VALUES (4, 1)"], [(4,)]),
    ("the data's own member that is no node", ["INSERT INTO sink (id) VALUES (9)"], [(9,)]),
]


@pytest.mark.parametrize("keyless, bridge", [(False, False), (True, False), (False, True)],
                         ids=["keyed", "keyless", "incremental"])
@pytest.mark.parametrize("name, writes, own", SINK_CASES, ids=[c[0] for c in SINK_CASES])
def test_derived_members_follow_their_support(keyless, bridge, name, writes, own):
    m, node, edge = _model(keyless, bridge=bridge)
    try:
        sink = _sinks(m, node, edge)
        m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
        assert _members(m, sink, "id") == [(2,), (3,)]
        for sql in writes:
            m.con.execute(sql)
            assert _members(m, sink, "id") == sorted(set(_sql(m, SINKS)) | set(own)), sql
    finally:
        m.close()


def test_a_member_the_rules_created_and_the_data_added_too_stays_the_datas():
    """Without a key constraint the data can add a row of an entity the rules created: when the
    rules no longer derive it, the data's row stays (once)."""
    m, node, edge = _model(keyless=True)
    try:
        sink = _sinks(m, node, edge)
        m.con.execute("INSERT INTO node (id) VALUES (1), (2)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
        assert _members(m, sink, "id") == [(2,)]
        m.con.execute("INSERT INTO sink (id, w) VALUES (2, 7)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 1)")
        assert _members(m, sink, "id") == [(2,)]
        assert _sql(m, "SELECT id, w FROM sink") == [(2, 7)]
    finally:
        m.close()


def test_a_key_constraint_keeps_a_created_member_the_rules():
    m, node, edge = _model(keyless=False)
    try:
        sink = _sinks(m, node, edge)
        m.con.execute("INSERT INTO node (id) VALUES (1), (2)")
        assert _members(m, sink, "id") == [(1,), (2,)]
        with pytest.raises(Exception, match="(?i)duplicate key"):
            m.con.execute("INSERT INTO sink (id) VALUES (2)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 1)")
        assert _members(m, sink, "id") == [(1,)]
    finally:
        m.close()


GROWN = """
WITH RECURSIVE hot(id) AS (
    SELECT id FROM node WHERE w >= 2
    UNION
    SELECT t.id FROM hot JOIN rel_node_edge_node e ON e.source_id = hot.id JOIN node t ON t.id = e.target_id)
SELECT DISTINCT id FROM hot
"""


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_a_grown_concept_starts_again_from_its_seeds(keyless):
    """Members grown along a cycle of edges support one another: once the seed goes, every one of
    them goes. A column the data set on a member that stays derived is kept."""
    m, node, edge = _model(keyless)
    try:
        if keyless:
            m.con.execute("CREATE TABLE hot (id BIGINT, w BIGINT)")
        hot = m.Concept("Hot", extends=[node])
        p, q = node.ref(), node.ref()
        m.where(p.w >= 2).define(hot(p))
        m.where(hot(p), edge(p, q)).define(hot(q))
        m.con.execute("INSERT INTO node (id, w) VALUES (1, 5), (2, 1), (3, 1), (4, 1), (5, 3)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 2), (3, 4)")
        assert _members(m, hot, "id") == _sql(m, GROWN) == [(1,), (2,), (3,), (4,), (5,)]
        m.con.execute("UPDATE hot SET w = 9 WHERE id = 4")
        steps = [
            "INSERT INTO rel_node_edge_node VALUES (5, 3)",  # 2, 3, 4 grow from a second seed
            "DELETE FROM rel_node_edge_node WHERE source_id = 1",  # ... and lose the first
            "UPDATE node SET w = NULL WHERE id = 5",  # the second seed goes
        ]
        for sql in steps:
            m.con.execute(sql)
            assert _members(m, hot, "id") == _sql(m, GROWN), sql
            if (4,) in _sql(m, GROWN):
                assert _sql(m, "SELECT w FROM hot WHERE id = 4") == [(9,)]
        assert _sql(m, GROWN) == [(1,)]
    finally:
        m.close()


EDGE_ENDS = """
FROM rel_node_edge_node e JOIN node s ON s.id = e.source_id JOIN node t ON t.id = e.target_id
"""

# identity -> (its fields, the fields of a new entity per edge (p, q), the data's own row, the
# expected rows as SQL): one key column (the engine writes the property), two (the library writes it)
IDENTITIES = {
    "one key": ({"mid": Integer}, lambda p, q: {"mid": p.id * 100 + q.id}, (999, 4),
                "SELECT s.id * 100 + t.id, t.w, CASE WHEN t.w >= 2 THEN 1 END " + EDGE_ENDS),
    "two-part key": ({"a": Integer, "b": Integer}, lambda p, q: {"a": p.id, "b": q.id}, (7, 7, 4),
                     "SELECT s.id, t.id, t.w, CASE WHEN t.w >= 2 THEN 1 END " + EDGE_ENDS),
}


@pytest.mark.parametrize("identity", list(IDENTITIES))
@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_created_entities_follow_their_edge_and_its_fields(keyless, identity):
    """One entity created per edge, with a field copied from the edge's target and a property
    another rule sets on it: the entity goes with its edge (its property with it), and its field
    follows the target's. A value head on a two-part identity is written by the library in the
    engine's stead."""
    fields, key_of, own, expected_sql = IDENTITIES[identity]
    m, node, edge = _model(keyless)
    try:
        keys = list(fields)
        if keyless:
            m.con.execute("CREATE TABLE made (" + ", ".join(k + " BIGINT" for k in keys)
                          + ", far BIGINT, heavy BOOLEAN)")
        made = m.Concept("Made", identify_by=fields)
        m.Property(f"{made} has {Integer:far}")
        m.Property(f"{made} has {md.Boolean:heavy}")
        p, q = node.ref(), node.ref()
        m.where(edge(p, q)).define(made.new(**key_of(p, q), far=q.w))
        k = made.ref()
        m.where(k.far >= 2).define(k.heavy(True))
        m.con.execute("INSERT INTO node (id, w) VALUES (1, 1), (2, 2), (3, NULL)")
        m.con.execute("INSERT INTO made (" + ", ".join(keys) + ", far) VALUES (" + ", ".join(map(str, own)) + ")")
        writes = [
            "INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 1)",
            "UPDATE node SET w = 5 WHERE id = 3",
            "UPDATE node SET w = 1 WHERE id = 2",
            "DELETE FROM rel_node_edge_node WHERE source_id = 1",
            "DELETE FROM node WHERE id = 1",
        ]
        for sql in writes:
            m.con.execute(sql)
            expected = sorted(set(_sql(m, expected_sql)) | {own + (1,)})
            assert _members(m, made, *keys, "far", "heavy") == expected, sql
    finally:
        m.close()


def test_created_entities_keep_their_record_across_a_reopen(tmp_path):
    path = str(tmp_path / "sinks.duckdb")
    m, node, edge = _model(False, path)
    sink = _sinks(m, node, edge)
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
    assert _members(m, sink, "id") == [(2,), (3,)]
    m.close()
    m, node, edge = _model(False, path)
    try:
        sink = _sinks(m, node, edge)
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
        assert _members(m, sink, "id") == [(3,)]
    finally:
        m.close()


def test_a_file_saved_without_the_record_keeps_working(tmp_path):
    """A database saved before created entities were recorded: what rules created then counts as
    the data's own, and what they create now is recorded."""
    path = str(tmp_path / "old.duckdb")
    m, node, edge = _model(False, path)
    sink = _sinks(m, node, edge)
    m.con.execute("INSERT INTO node (id) VALUES (1), (2)")
    assert _members(m, sink, "id") == [(1,), (2,)]
    m.con._con.execute("DROP TABLE __vesk_created_sink")
    m.close()
    m, node, edge = _model(False, path)
    try:
        sink = _sinks(m, node, edge)
        m.con.execute("INSERT INTO node (id) VALUES (3)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 3), (2, 3)")
        assert _members(m, sink, "id") == [(1,), (2,), (3,)]
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 1)")
        assert _members(m, sink, "id") == [(1,), (2,)]
    finally:
        m.close()


def test_a_foreign_key_of_the_data_holds_a_created_entity_back():
    """A table of the data whose foreign key points at a created entity: the entity cannot go, and
    the evaluation says so and changes nothing, until the data lets go of it."""
    m, node, edge = _model(False)
    try:
        sink = _sinks(m, node, edge)
        m.con.execute("INSERT INTO node (id) VALUES (1), (2)")
        assert _members(m, sink, "id") == [(1,), (2,)]
        m.con._con.execute("CREATE TABLE note (sink_id BIGINT REFERENCES sink (id))")
        m.con._con.execute("INSERT INTO note VALUES (2)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 1)")
        with pytest.raises(Exception, match="(?i)foreign key(.|\n)*a row of another table refers to it: delete or change"):
            _members(m, sink, "id")
        assert _sql(m, "SELECT id FROM sink") == [(1,), (2,)]
        m.con._con.execute("DELETE FROM note")
        m.con.execute("SELECT 1")  # a statement through the model: the rules are still to evaluate
        assert _members(m, sink, "id") == [(1,)]
    finally:
        m.close()


NEAR = """
SELECT e.source_id, e.target_id FROM rel_node_edge_node e JOIN node s ON s.id = e.source_id
JOIN node t ON t.id = e.target_id WHERE t.w >= 2
"""


def _near_rule(m, node, edge):
    near = m.Relationship(f"{node} is near {node:near}")
    p, q = node.ref(), node.ref()
    m.where(edge(p, q), q.w >= 2).define(near(p, q))
    return "SELECT source_id, target_id FROM rel_node_near_node", NEAR, []


def _made_rule(m, node, edge):
    made = m.Concept("Made", identify_by={"mid": Integer})
    m.Property(f"{made} has {Integer:far}")
    p, q = node.ref(), node.ref()
    m.where(edge(p, q), q.w >= 2).define(made.new(mid=p.id * 100 + q.id, far=q.w))
    m.con._con.execute("INSERT INTO made VALUES (999, 4)")  # the data's own
    return "SELECT mid, far FROM made", "SELECT s.id * 100 + t.id, t.w " + NEAR[NEAR.index("FROM"):], [(999, 4)]


@pytest.mark.parametrize("rule", [_near_rule, _made_rule], ids=["link", "entity"])
def test_the_library_writer_recomputes_what_it_writes(rule):
    """The library's writer, which stands in for the engine on the rules it refuses, run alone on
    one rule before and after its support changes."""
    from morvik_duckdb.reasoners.rules.datalog_writes import write_derived_rows

    m, node, edge = _model(False)
    try:
        stored, expected, own = rule(m, node, edge)
        written = m.datalog_rules.pop()
        m.datalog_dirty = False
        raw = m.con._con
        raw.execute("INSERT INTO node (id, w) VALUES (1, 1), (2, 2), (3, 3)")
        raw.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 1)")
        for write in ["", "UPDATE node SET w = 5 WHERE id = 3", "UPDATE node SET w = NULL WHERE id = 2",
                      "DELETE FROM rel_node_edge_node WHERE source_id = 2"]:
            if write:
                raw.execute(write)
            write_derived_rows(m, [written])
            assert _sql(m, stored) == sorted(set(_sql(m, expected)) | set(own)), write
    finally:
        m.close()
