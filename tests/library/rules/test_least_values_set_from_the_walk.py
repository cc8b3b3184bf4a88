"""Least path values of a column are set from the walk's values, exactly, and a failed store leaves
the column as it was.

Shortest distances from one source over random road graphs in adopted tables (cycles, self loops,
ties, roads from and to no entity, NULL ends and weights; an infinite weight, which sends the
evaluation back to its rounds), integer and text identities, keyed and keyless node tables, 1 and 4 threads, a memory
limit, ids and weights of narrower types than the walk reads; a road added afterwards and a query
again; and graphs of thousands of reached nodes. The base values are read with the edges, and the
values are set by one UPDATE reading the walk's pairs, at every size, with no work table. Oracle:
DuckDB's recursive CTE with USING KEY by hand over the same tables.
"""

import random

import duckdb
import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.std import aggregates as agg
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close
from query_log import rows_and_statements

SHORTEST = (
    "WITH RECURSIVE d(id, dist) USING KEY (id) AS (SELECT ?, 0.0::DOUBLE UNION "
    "SELECT r.dst_id, min(d.dist + r.w) FROM d JOIN road r ON r.src_id = d.id "
    "JOIN (SELECT DISTINCT id FROM node) n ON n.id = r.dst_id LEFT JOIN recurring.d AS best ON best.id = r.dst_id "
    "GROUP BY r.dst_id HAVING min(d.dist + r.w) < coalesce(min(best.dist), 'Infinity'::DOUBLE)) "
    "SELECT id, dist FROM d"
)


def road_graph(seed, nodes, roads, text, keyed, infinite_weight=False, narrow=False):
    """`roads` random roads of integer weights 1..4 (ties) between `nodes` nodes, with a self loop,
    a road from and one to no entity, NULL ends, a NULL weight, an infinite one if asked, and a
    repeated node id when the table is keyless. `narrow`: INTEGER ids and weights (integer ids only)."""
    rng = random.Random(seed)

    def key(number):
        return None if number is None else (f"N{number}" if text else number)

    links = [(rng.randrange(nodes), rng.randrange(nodes), float(rng.randint(1, 4))) for _ in range(roads)]
    links += [(0, rng.randrange(1, nodes), 1.0) for _ in range(3)]
    links += [(5, 5, 1.0), (1, nodes + 7, 1.0), (nodes + 7, 2, 1.0), (None, 3, 1.0), (4, None, 1.0)]
    links.append((0, 6, None))
    if infinite_weight:
        links.append((0, 7, float("inf")))
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    kind = "VARCHAR" if text else ("INTEGER" if narrow else "BIGINT")
    con.execute(f"CREATE TABLE node (id {kind}{' PRIMARY KEY' if keyed else ''}, dist DOUBLE)")
    con.execute(f"CREATE TABLE road (id BIGINT PRIMARY KEY, src_id {kind}, dst_id {kind}, "
                f"w {'INTEGER' if narrow else 'DOUBLE'})")
    ids = [key(k) for k in range(nodes)] + ([] if keyed else [key(9)])
    con.execute("INSERT INTO node (id) SELECT unnest(?)", [ids])
    con.execute("INSERT INTO road SELECT unnest(?), unnest(?), unnest(?), unnest(?)",
                [list(range(len(links))), [key(a) for a, _b, _w in links], [key(b) for _a, b, _w in links],
                 [w for _a, _b, w in links]])
    return con, key


def shortest_model(con, text, source):
    model = Model("least_values", connection=con)
    node = model.Concept("Node", table_name="node", identify_by={"id": String if text else Integer})
    road = model.Concept("Road", table_name="road", identify_by={"id": Integer})
    model.Property(f"{node} has {Float:dist}")
    model.Property(f"{road} has {node:src}")
    model.Property(f"{road} has {node:dst}")
    model.Property(f"{road} has {Float:w}")
    n, p, q, r = node.ref(), node.ref(), node.ref(), road.ref()
    model.where(n.id == source).define(n.dist(0.0))
    model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
    n = node.ref()
    return model, lambda: model.where(n.dist >= 0).select(n.id, n.dist).to_df()


def stored(raw):
    return sorted(raw.execute("SELECT DISTINCT id, dist FROM node WHERE dist IS NOT NULL").fetchall())


# (text ids, keyed node table, threads, memory limit, an infinite weight, INTEGER ids and weights)
CASES = [
    (False, True, 1, None, False, False),
    (False, False, 4, "300MB", False, False),
    (True, True, 4, None, False, False),
    (True, False, 1, "300MB", False, False),
    (False, True, 4, None, True, False),
    (True, True, 1, None, True, False),
    (False, True, 4, None, False, True),
    (False, False, 1, "300MB", False, True),
]


def walk_statements(logged):
    """The road's reads of the base values, and its UPDATEs that set values from the walk's pairs."""
    return ([text for text in logged if "__vesk_dl_base" in text],
            [text for text in logged if "vesk_walk_values(" in text])


@pytest.mark.parametrize("seed", [21, 22])
@pytest.mark.parametrize("text, keyed, threads, memory, infinite_weight, narrow", CASES)
def test_the_column_holds_the_cte_distances(text, keyed, threads, memory, infinite_weight, narrow, seed):
    con, key = road_graph(seed, 200, 400, text, keyed, infinite_weight, narrow)
    con.execute(f"SET threads = {threads}")
    if memory:
        con.execute(f"SET memory_limit = '{memory}'")
    model, query = shortest_model(con, text, key(0))
    try:
        raw = model.con._con
        if seed == 22:
            # Values written before the first evaluation: those of nodes the walk does not reach go.
            raw.execute("UPDATE node SET dist = 1e9")
        frame, logged = rows_and_statements(model, query)
        wanted = sorted(raw.execute(SHORTEST, [key(0)]).fetchall())
        assert len(wanted) > 50
        assert stored(raw) == wanted
        assert sorted(set(frame.itertuples(index=False, name=None))) == wanted
        work = [text for text in logged if "__vesk_dl_f" in text]
        # Values the walk computed are set from it; an infinite weight sends the evaluation to its rounds.
        assert bool(work) == infinite_weight, work
        if not infinite_weight:
            # The base values ride on the edges' read (again cast when a type is narrower than the
            # walk's), and one UPDATE sets the values from the walk's pairs.
            base, setting = walk_statements(logged)
            assert len(base) == (2 if narrow else 1) and all("__vesk_dl_e" in text for text in base), base
            assert len(setting) == 1 and setting[0].startswith('UPDATE "node"'), setting
            # The column is cleared first only when the edges' read found values in it.
            clearing = [text for text in logged if text.startswith('UPDATE "node" SET "dist" = NULL')]
            assert len(clearing) == (seed == 22), logged
        # A road from the source to a node reached farther: the next query holds the shorter way.
        far = max(wanted, key=lambda row: row[1])[0]
        short = 1.0 if narrow else 0.5
        raw.execute("INSERT INTO road VALUES (100000, ?, ?, ?)", [key(0), far, short])
        again = query()
        wanted = sorted(raw.execute(SHORTEST, [key(0)]).fetchall())
        assert (far, short) in wanted
        assert stored(raw) == wanted
        assert sorted(set(again.itertuples(index=False, name=None))) == wanted
        # No road out of the source: every value but its own goes.
        raw.execute("DELETE FROM road WHERE src_id = ?", [key(0)])
        query()
        assert stored(raw) == [(key(0), 0.0)] == sorted(raw.execute(SHORTEST, [key(0)]).fetchall())
    finally:
        model.close()
        release_and_close(con)


@pytest.mark.parametrize("text", [False, True], ids=["integer ids", "text ids"])
def test_thousands_of_values_are_set_from_the_walk_without_a_work_table(text):
    con, key = road_graph(23, 6_000, 15_000, text, True)
    model, query = shortest_model(con, text, key(0))
    try:
        raw = model.con._con
        frame, logged = rows_and_statements(model, query)
        wanted = sorted(raw.execute(SHORTEST, [key(0)]).fetchall())
        assert len(wanted) > 2_000
        assert stored(raw) == wanted
        assert sorted(set(frame.itertuples(index=False, name=None))) == wanted
        assert not [text for text in logged if "__vesk_dl_f" in text or "unnest(" in text], logged
        base, setting = walk_statements(logged)
        assert len(base) == 1 and len(setting) == 1, logged
        assert raw.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__vesk_dl%'").fetchone() == (0,)
    finally:
        model.close()
        release_and_close(con)


def test_a_store_the_table_refuses_leaves_the_column_as_it_was():
    """A unique index on the column refuses two nodes at one distance: the evaluation fails at the
    query, naming the rules, and the column keeps the values of the evaluation before."""
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE node (id BIGINT PRIMARY KEY, dist DOUBLE)")
    con.execute("CREATE TABLE road (id BIGINT PRIMARY KEY, src_id BIGINT, dst_id BIGINT, w DOUBLE)")
    con.execute("INSERT INTO node (id) SELECT range FROM range(4)")
    con.execute("INSERT INTO road VALUES (0, 0, 1, 1.0), (1, 1, 2, 2.0), (2, 2, 3, 4.0)")
    con.execute("CREATE UNIQUE INDEX node_dist ON node (dist)")
    model, query = shortest_model(con, False, 0)
    try:
        raw = model.con._con
        query()
        before = stored(raw)
        assert before == [(0, 0.0), (1, 1.0), (2, 3.0), (3, 7.0)]
        raw.execute("INSERT INTO road VALUES (3, 0, 3, 3.0)")  # node 3 now at 3.0, as node 2
        with pytest.raises(Exception, match="dist|Datalog") as refused:
            query()
        assert "unique" in str(refused.value).lower() or "duplicate" in str(refused.value).lower()
        assert stored(raw) == before
        assert raw.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__vesk_dl%'").fetchone() == (0,)
    finally:
        model.close()
        release_and_close(con)


@pytest.mark.parametrize("text", [False, True], ids=["integer ids", "text ids"])
def test_a_raw_write_after_the_first_road_is_found_by_the_next_check(text):
    """The first road's check stands on the mark the evaluation's statement read; a duplicated
    identity written through the raw connection after it is still refused by the next query's check,
    and a road written the same way reaches the next query of the values."""
    con, key = road_graph(24, 200, 400, text, True)
    con.execute("CREATE TABLE item (id BIGINT, grp BIGINT)")
    con.execute("INSERT INTO item VALUES (1, 1), (2, 2)")
    model, query = shortest_model(con, text, key(0))
    item = model.Concept("Item", table_name="item", identify_by={"id": Integer})
    model.Property(f"{item} has {Integer:grp}", column_name="grp")
    i = item.ref()
    items = lambda: model.where(i).select(count(i)).to_df().iloc[0, 0]  # noqa: E731
    try:
        frame = query()
        assert sorted(set(frame.itertuples(index=False, name=None))) == sorted(con.execute(SHORTEST, [key(0)]).fetchall())
        con.execute("INSERT INTO item VALUES (1, 5)")
        with pytest.raises(Exception, match="Identity uniqueness violation for concept 'Item'"):
            items()
        con.execute("DELETE FROM item WHERE grp = 5")
        assert items() == 2
        far = max(con.execute(SHORTEST, [key(0)]).fetchall(), key=lambda row: row[1])[0]
        con.execute("INSERT INTO road VALUES (100000, ?, ?, 0.25)", [key(0), far])
        again = query()
        wanted = sorted(con.execute(SHORTEST, [key(0)]).fetchall())
        assert (far, 0.25) in wanted and sorted(set(again.itertuples(index=False, name=None))) == wanted
        assert stored(con) == wanted
    finally:
        model.close()
        release_and_close(con)
