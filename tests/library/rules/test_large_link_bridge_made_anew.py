"""A derived link bridge of many pairs is made anew for them, and keeps what it was made with.

Same generation over a random forest of several thousand pairs (the store makes such a bridge anew
without its key): the bridge the caller made, with ends of a given type, a primary key or none,
comes back with the same column types and its ends NOT NULL, by one CREATE of its two columns, and
holds exactly the pairs of a recursive CTE over entities (duplicate links, NULL ends, links to no
entity, cycles, self loops among them). A bridge whose definition spells a collation is made anew
from its own columns and keeps it. Rows inserted afterwards and a query again give the CTE's pairs,
none twice. Integer and text identities, keyed and keyless node tables, 1 and 4 threads, a memory
limit.
"""

import random

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String
from engine_release import release_and_close
from query_log import rows_and_statements

LINKS = "(SELECT e.source_id AS s, e.target_id AS t FROM rel_node_link_node e JOIN node a ON a.id = e.source_id " \
        "JOIN node b ON b.id = e.target_id)"
SAME_GENERATION = (
    f"WITH RECURSIVE sg(x, y) AS (SELECT p.s, q.s FROM {LINKS} p JOIN {LINKS} q ON p.t = q.t UNION "
    f"SELECT p.s, q.s FROM sg JOIN {LINKS} p ON p.t = sg.x JOIN {LINKS} q ON q.t = sg.y) SELECT x, y FROM sg")
# What the stored bridge lacks of the CTE's pairs, what it holds beyond them, and its pairs held twice.
DIFFERENCES = (
    f"WITH c AS ({SAME_GENERATION}) SELECT "
    "(SELECT count(*) FROM (SELECT x, y FROM c EXCEPT SELECT source_id, target_id FROM rel_node_rel_node)), "
    "(SELECT count(*) FROM (SELECT source_id, target_id FROM rel_node_rel_node EXCEPT SELECT x, y FROM c)), "
    "(SELECT count(*) - count(DISTINCT (source_id, target_id)) FROM rel_node_rel_node), (SELECT count(*) FROM c)")


def forest(seed, node_type, end_type, keyed, bridge):
    """Nodes 1..527 of a forest of binary trees under shuffled ids, with a
    self loop, a cycle, a duplicate link, NULL ends and links to no entity, in adopted tables; the
    derived bridge made beforehand as `bridge` spells its columns."""
    rng = random.Random(seed)
    text = node_type == "VARCHAR"

    def key(number):
        return None if number is None else (f"N{number}" if text else number)

    # 17 binary trees of 31 nodes each under randomly shuffled ids.
    ids = list(range(1, 528))
    rng.shuffle(ids)
    links = [(ids[t * 31 + j], ids[t * 31 + (j - 1) // 2]) for t in range(17) for j in range(1, 31)]
    links += [(7, 7), (50, 60), (60, 50), links[0], (3, None), (None, 4), (5, 999), (999, 6)]
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute(f"CREATE TABLE node (id {node_type}{' PRIMARY KEY' if keyed else ''})")
    con.execute(f"CREATE TABLE rel_node_link_node (source_id {end_type}, target_id {end_type})")
    con.execute(f"CREATE TABLE rel_node_rel_node ({bridge.format(end=end_type)})")
    con.execute("INSERT INTO node SELECT unnest(?)", [[key(k) for k in range(1, 528)]])
    con.execute("INSERT INTO rel_node_link_node SELECT unnest(?), unnest(?)",
                [[key(a) for a, _b in links], [key(b) for _a, b in links]])
    return con, key


def same_generation(m, node):
    x, y, p, a, b = (node.ref() for _ in range(5))
    m.where(x.link(p), y.link(p)).define(x.rel(y))
    m.where(x.link(a), a.rel(b), y.link(b)).define(x.rel(y))


KEYED_BRIDGE = "source_id {end} NOT NULL, target_id {end} NOT NULL, PRIMARY KEY (source_id, target_id)"
# (node id type, link end type, keyed node table, threads, memory limit)
CASES = [
    ("INTEGER", "INTEGER", False, 1, None),
    ("BIGINT", "SMALLINT", True, 4, None),
    ("SMALLINT", "BIGINT", False, 4, "300MB"),
    ("VARCHAR", "VARCHAR", True, 1, "300MB"),
    ("VARCHAR", "VARCHAR", False, 4, None),
]


def _columns(raw):
    return raw.execute("SELECT column_name, data_type, is_nullable FROM information_schema.columns "
                       "WHERE table_name = 'rel_node_rel_node' ORDER BY ordinal_position").fetchall()


@pytest.mark.parametrize("seed", [11, 12])
@pytest.mark.parametrize("node_type, end_type, keyed, threads, memory", CASES)
def test_the_bridge_made_anew_keeps_its_types_and_holds_the_cte_pairs(node_type, end_type, keyed, threads, memory,
                                                                      seed):
    con, key = forest(seed, node_type, end_type, keyed, KEYED_BRIDGE)
    con.execute(f"SET threads = {threads}")
    if memory:
        con.execute(f"SET memory_limit = '{memory}'")
    model = Model("large_link_bridge", connection=con)
    try:
        node = model.Concept("Node", table_name="node", identify_by={"id": String if node_type == "VARCHAR" else Integer})
        model.Relationship(f"{node} links {node:link}")
        model.Relationship(f"{node} relates to {node:rel}")
        same_generation(model, node)
        raw = model.con._con
        types = [(name, data_type) for name, data_type, _nullable in _columns(raw)]
        x, y = node.ref(), node.ref()
        frame, logged = rows_and_statements(model, model.where(x.rel(y)).select(x.id, y.id).to_df)
        missing, extra, twice, pairs = raw.execute(DIFFERENCES).fetchone()
        assert pairs > 5000  # over the count from which the store makes the bridge anew
        assert (missing, extra, twice) == (0, 0, 0)
        assert len(frame) == pairs
        assert _columns(raw) == [(name, data_type, "NO") for name, data_type in types]
        made = [text for text in logged if text.startswith('CREATE OR REPLACE TABLE "rel_node_rel_node"')]
        assert len(made) == 1 and made[0].count("NOT NULL") == 2, made
        assert not [text for text in logged if "SET NOT NULL" in text]
        # The evaluation's marks of what it read ride on the bridge's catalog read.
        marking = [text for text in logged if "max(rowid)" in text]
        assert len(marking) == 1 and "duckdb_constraints()" in marking[0], marking
        # A new tree under nodes already linked: the next query holds its pairs too, none twice.
        raw.execute("INSERT INTO node SELECT unnest(?)", [[key(k) for k in range(528, 558)]])
        raw.execute("INSERT INTO rel_node_link_node SELECT unnest(?), unnest(?)",
                    [[key(k) for k in range(528, 558)], [key(1 + k % 3) for k in range(528, 558)]])
        again = model.where(x.rel(y)).select(x.id, y.id).to_df()
        missing, extra, twice, pairs = raw.execute(DIFFERENCES).fetchone()
        assert (missing, extra, twice) == (0, 0, 0)
        assert len(again) == pairs
    finally:
        model.close()
        release_and_close(con)


def test_a_collated_bridge_is_made_anew_from_its_own_columns():
    """A column type's text leaves its collation out: such a bridge is not made from the text."""
    con, _key = forest(13, "VARCHAR", "VARCHAR", True,
                       "source_id {end} COLLATE NOCASE NOT NULL, target_id {end} NOT NULL, "
                       "PRIMARY KEY (source_id, target_id)")
    model = Model("collated_link_bridge", connection=con)
    try:
        node = model.Concept("Node", table_name="node", identify_by={"id": String})
        model.Relationship(f"{node} links {node:link}")
        model.Relationship(f"{node} relates to {node:rel}")
        same_generation(model, node)
        raw = model.con._con
        x, y = node.ref(), node.ref()
        frame, logged = rows_and_statements(model, model.where(x.rel(y)).select(x.id, y.id).to_df)
        missing, extra, twice, pairs = raw.execute(DIFFERENCES).fetchone()
        assert pairs > 5000 and (missing, extra, twice) == (0, 0, 0) and len(frame) == pairs
        assert [text for text in logged if "WITH NO DATA" in text]
        (definition,) = raw.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'rel_node_rel_node'").fetchone()
        assert "COLLATE NOCASE" in definition.upper()
        assert [nullable for _n, _t, nullable in _columns(raw)] == ["NO", "NO"]
    finally:
        model.close()
        release_and_close(con)
