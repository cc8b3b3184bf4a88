"""What one write into an incremental view reads, counted from DuckDB's profile of each statement it runs.

A one-edge insert after any write (a delete, an update, a batch) must not read the view's pairs
whole: the rows its statements scan from the view's table stay far below what the table holds. A
batch of edges must not be planned with a product of two inputs of many rows. After each write the
view equals DuckDB's recursive CTE over the edges. A one-edge delete or update in a same-generation view
reads the view's table for what the write reaches, not whole. A TRUNCATE of the view's input keeps
the view right without a warning or a failure record.
"""

import json
import warnings

import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer
from morvik_duckdb.compiler import fivm_closure_road

CHAIN = 10
CHAINS = 300
VIEW_TABLE = "rel_node_reach_node"


class _Profiled:
    """The model's raw connection, keeping DuckDB's profile of every statement run through it."""

    def __init__(self, con):
        self._wrapped = con
        self._pending = False
        self.profiles = []
        con.execute("SET enable_profiling = 'no_output'")

    def _collect(self):
        if self._pending:
            self._pending = False
            profile = json.loads(self._wrapped.get_profiling_information(format="json"))
            if "operator" in profile:
                self.profiles.append(profile)

    def execute(self, query, *args, **kwargs):
        self._collect()
        result = self._wrapped.execute(query, *args, **kwargs)
        self._pending = True
        return result

    def take(self):
        """The profiles gathered since the last call."""
        self._collect()
        taken, self.profiles = self.profiles, []
        return taken

    def __getattr__(self, name):
        return getattr(self._wrapped, name)


def _operators(profile):
    stack = list(profile["operator"])
    while stack:
        node = stack.pop()
        yield node
        stack.extend(node.get("children", ()))


def _rows_scanned(profiles, table):
    return sum(node.get("rows_scanned", 0) for profile in profiles for node in _operators(profile)
               if str(node.get("extra_info", {}).get("Table", "")).endswith("." + table))


def _wide_products(profiles):
    """The CROSS_PRODUCT operators both of whose inputs gave more than one row."""
    return [node for profile in profiles for node in _operators(profile) if node.get("name") == "CROSS_PRODUCT"
            and all(child.get("intermediate_rows", 0) > 1 for child in node.get("children", ()))]


def _oracle(con):
    return sorted(con.execute(
        "WITH RECURSIVE e AS (SELECT source_id AS s, target_id AS d FROM rel_node_edge_node "
        "WHERE source_id IN (SELECT id FROM node) AND target_id IN (SELECT id FROM node)), "
        "r(s, d) AS (SELECT s, d FROM e UNION SELECT r.s, e.d FROM r JOIN e ON e.s = r.d) "
        "SELECT s, d FROM r").fetchall())


def _held(con):
    return sorted(con.execute("SELECT source_id, target_id FROM " + VIEW_TABLE).fetchall())


def _filled_and_profiled(m, view_table):
    """Fill the view kept in `view_table` by a query, then hand on (m, its profiled raw connection);
    the model is closed after."""
    m.con.execute("SELECT count(*) FROM " + view_table).fetchall()
    profiled = _Profiled(m.con._con)
    m.con._con = profiled
    try:
        yield m, profiled
    finally:
        m.con._con = profiled._wrapped
        m.close()


@pytest.fixture
def chains():
    """A model whose reachability over chains of 10 nodes, each closed into a cycle, is kept as a view
    filled already; its raw connection profiled."""
    m = md.Model()
    m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    m.con.execute(f"INSERT INTO node (id) SELECT range FROM range({CHAIN * CHAINS})")
    m.con.execute(f"INSERT INTO rel_node_edge_node SELECT c * {CHAIN} + i, c * {CHAIN} + (i + 1) % {CHAIN} "
                  f"FROM range({CHAINS}) AS a(c), range({CHAIN}) AS b(i)")
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    yield from _filled_and_profiled(m, VIEW_TABLE)


def _join(k):
    """The edge from the last node of chain 2k to the first of chain 2k + 1."""
    return (2 * CHAIN * k + CHAIN - 1, 2 * CHAIN * k + CHAIN)


def _insert(con, edges):
    con.execute("INSERT INTO rel_node_edge_node VALUES " + ", ".join(f"({s}, {d})" for s, d in edges))


def _open(con, k):
    """Take out the edge from the first node of chain k to its second."""
    con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", [CHAIN * k, CHAIN * k + 1])


def _move(con, k):
    con.execute("UPDATE rel_node_edge_node SET target_id = ? WHERE source_id = ? AND target_id = ?",
                [CHAIN * k + 2, CHAIN * k, CHAIN * k + 1])


# Writes before the one-edge insert whose reads are counted.
BEFORE = {
    "insert": lambda con: _insert(con, [_join(40)]),
    "delete": lambda con: _open(con, CHAINS - 1),
    "update": lambda con: _move(con, CHAINS - 1),
    "few edges at once": lambda con: _insert(con, [_join(k) for k in range(40, 43)]),
    "many edges at once": lambda con: _insert(con, [_join(k) for k in range(40, 70)]),
    "many edges deleted at once": lambda con: (
        _insert(con, [_join(k) for k in range(40, 70)]),
        con.execute("DELETE FROM rel_node_edge_node WHERE source_id IN ("
                    + ", ".join(str(_join(k)[0]) for k in range(40, 70)) + ") AND target_id = source_id + 1")),
    "insert, then a delete": lambda con: (_insert(con, [_join(40)]), _open(con, CHAINS - 1)),
}


@pytest.mark.parametrize("before", sorted(BEFORE))
def test_a_one_edge_insert_after_any_write_reads_no_more_than_it_changes(chains, monkeypatch, before):
    m, profiled = chains
    # The first insert after the fill reads the pairs (here at once); from then on no write drops them.
    monkeypatch.setattr(fivm_closure_road, "_PAIRS_PER_SQL_INSERT", 10 ** 9)
    _insert(m.con, [_join(1)])
    BEFORE[before](m.con)
    m.con.execute("SELECT count(*) FROM " + VIEW_TABLE).fetchall()
    profiled.take()
    _insert(m.con, [_join(2)])
    held = CHAIN * CHAINS * CHAIN
    scanned = _rows_scanned(profiled.take(), VIEW_TABLE)
    assert scanned < held // 10, (before, scanned, held)
    assert _held(profiled) == _oracle(profiled)


def _batch_deleted(con, edges):
    """Join `edges` pairs of chains by one statement (not counted), then take those edges out by one."""
    _insert(con, [_join(k) for k in range(10, 10 + edges)])
    con.execute("SELECT count(*) FROM " + VIEW_TABLE).fetchall()
    con._con.take()
    con.execute("DELETE FROM rel_node_edge_node WHERE source_id IN ("
                + ", ".join(str(_join(k)[0]) for k in range(10, 10 + edges)) + ") AND target_id = source_id + 1")


def _cycles_opened(con, edges):
    """Take out the first edge of `edges` chains by one statement: what is left of each cycle is
    derived again."""
    con.execute("DELETE FROM rel_node_edge_node WHERE source_id IN ("
                + ", ".join(str(CHAIN * k) for k in range(10, 10 + edges)) + ") AND target_id = source_id + 1")


BATCHES = {
    "inserted": lambda con, edges: _insert(con, [_join(k) for k in range(10, 10 + edges)]),
    "deleted": _batch_deleted,
    "cycles opened": _cycles_opened,
}


def _rows_returned(profiles):
    """The rows the statements gave back to the library."""
    return sum(child.get("intermediate_rows", 0) for profile in profiles for top in profile["operator"]
               for child in top.get("children", ()))


def test_the_first_inserts_after_a_fill_do_not_fetch_the_pairs(chains, monkeypatch):
    """Until they have cost about what reading the pairs does, one-edge inserts after a fill go by SQL:
    none of them fetches the view's table."""
    m, profiled = chains
    monkeypatch.setattr(fivm_closure_road, "_PAIRS_PER_SQL_INSERT", CHAIN * CHAINS * CHAIN // 3)
    for k in range(3):
        profiled.take()
        _insert(m.con, [_join(k)])
        assert _rows_returned(profiled.take()) < 1000
        assert _held(profiled) == _oracle(profiled)


@pytest.mark.parametrize("edges", [20, 60])
@pytest.mark.parametrize("batch", sorted(BATCHES))
def test_a_batch_of_edges_is_planned_without_a_wide_product(chains, batch, edges):
    m, profiled = chains
    profiled.take()
    BATCHES[batch](m.con, edges)
    assert not _wide_products(profiled.take())
    assert _held(profiled) == _oracle(profiled)


@pytest.mark.parametrize("statement", ["TRUNCATE rel_node_edge_node", 'TRUNCATE TABLE "rel_node_edge_node";',
                                       "truncate table main.rel_node_edge_node"])
def test_a_truncate_of_the_views_input_keeps_it_right_without_a_warning(chains, statement):
    m, profiled = chains
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.con.execute(statement)
        assert m.con.execute("SELECT count(*) FROM " + VIEW_TABLE).fetchall() == [(0,)]
        _insert(m.con, [(1, 2), (2, 3)])
        m.con.execute("SELECT count(*) FROM " + VIEW_TABLE).fetchall()
    assert _held(profiled) == _oracle(profiled) == [(1, 2), (1, 3), (2, 3)]
    assert not getattr(m, "fivm_propagation_failures", None)


@pytest.mark.parametrize("merge_at", [3, 50, 4096])
@pytest.mark.parametrize("kind", ["integer", "text"])
def test_the_pairs_in_memory_follow_pairs_added_and_taken_away(monkeypatch, merge_at, kind):
    """Random pairs added and taken away (some taken away and added again, past a merge or before
    it): every node's targets and sources are those of a plain set of the pairs, and a pair not held
    is refused."""
    import random

    import numpy

    from morvik_duckdb.compiler import fivm_closure_memory

    monkeypatch.setattr(fivm_closure_memory, "_MERGE_AT", merge_at)
    rng = random.Random(f"{merge_at}:{kind}")
    name = (lambda i: f"n{i}") if kind == "text" else (lambda i: i)
    held = {(name(rng.randrange(12)), name(rng.randrange(12))) for _ in range(40)}
    dtype = object if kind == "text" else numpy.int64
    pairs = fivm_closure_memory.ClosurePairs(numpy.array([s for s, _d in held], dtype=dtype),
                                            numpy.array([d for _s, d in held], dtype=dtype))
    for _ in range(300):
        pair = (name(rng.randrange(12)), name(rng.randrange(12)))
        if pair in held:
            assert pairs.remove([pair[0]], [pair[1]])
            held.discard(pair)
        else:
            if rng.random() < 0.2:
                # Refused whole: a pair alone changes nothing.
                assert not pairs.remove([pair[0]], [pair[1]])
                continue
            pairs.add([pair[0]], [pair[1]])
            held.add(pair)
        assert pairs.rows == len(held)
        for i in range(12):
            n = name(i)
            assert sorted(pairs.targets_of(n)) == sorted(d for s, d in held if s == n)
            assert sorted(pairs.sources_of(n)) == sorted(s for s, d in held if d == n)


TREE = 31
TREES = 3000


@pytest.fixture
def forest():
    """A model whose same-generation pairs over a forest of binary trees of 31 nodes are kept as a
    view filled already; its raw connection profiled. Node k of tree t is t * 31 + k, its parent
    t * 31 + (k - 1) // 2."""
    m = md.Model()
    m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} has parent {node:parent}")
    m.Relationship(f"{node} same generation {node:samegen}")
    m.con.execute(f"INSERT INTO node (id) SELECT range FROM range({TREE * TREES})")
    m.con.execute(f"INSERT INTO rel_node_parent_node SELECT t * {TREE} + k, t * {TREE} + (k - 1) // 2 "
                  f"FROM range({TREES}) AS a(t), range(1, {TREE}) AS b(k)")
    x, y, p, a, b = (node.ref() for _ in range(5))
    m.where(x.parent(p), y.parent(p)).define(x.samegen(y))
    m.where(x.parent(a), a.samegen(b), y.parent(b)).define(x.samegen(y))
    yield from _filled_and_profiled(m, "rel_node_samegen_node")


def _same_generation(con):
    return sorted(con.execute(
        "WITH RECURSIVE p AS (SELECT source_id AS c, target_id AS u FROM rel_node_parent_node "
        "WHERE source_id IN (SELECT id FROM node) AND target_id IN (SELECT id FROM node)), "
        "s(x, y) AS (SELECT a.c, b.c FROM p AS a JOIN p AS b ON a.u = b.u "
        "UNION SELECT a.c, b.c FROM s JOIN p AS a ON a.u = s.x JOIN p AS b ON b.u = s.y) "
        "SELECT x, y FROM s").fetchall())


TREE_WRITES = {
    "delete": "DELETE FROM rel_node_parent_node WHERE source_id = 40 AND target_id = 35",
    "update": "UPDATE rel_node_parent_node SET target_id = 36 WHERE source_id = 40 AND target_id = 35",
}


@pytest.mark.parametrize("write", sorted(TREE_WRITES))
def test_a_one_edge_delete_in_a_same_generation_view_reads_what_it_reaches(forest, write):
    m, profiled = forest
    held = m.con.execute("SELECT count(*) FROM rel_node_samegen_node").fetchall()[0][0]
    profiled.take()
    m.con.execute(TREE_WRITES[write])
    profiles = profiled.take()
    # DuckDB skips the parts of the table whose values the filters rule out, a few thousand rows at a
    # time: what the write reaches, read more than once, stays a small part of the table.
    scanned = _rows_scanned(profiles, "rel_node_samegen_node")
    assert scanned < held // 4, (scanned, held)
    assert not _wide_products(profiles)
    assert sorted(profiled.execute("SELECT source_id, target_id FROM rel_node_samegen_node").fetchall()) \
        == _same_generation(profiled)


@pytest.mark.parametrize("ending", ["COMMIT", "ROLLBACK"])
def test_a_truncate_in_a_transaction_keeps_the_view_right_either_way(chains, ending):
    m, profiled = chains
    before = _held(profiled)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.con.execute("BEGIN")
        m.con.execute("TRUNCATE rel_node_edge_node")
        assert m.con.execute("SELECT count(*) FROM " + VIEW_TABLE).fetchall() == [(0,)]
        m.con.execute(ending)
        assert m.con.execute("SELECT count(*) FROM " + VIEW_TABLE).fetchall() == [
            (0 if ending == "COMMIT" else len(before),)]
        # Chain 0 joined to chain 1, whose edges are back after a rollback.
        _insert(m.con, [_join(0)])
        m.con.execute("SELECT count(*) FROM " + VIEW_TABLE).fetchall()
    assert _held(profiled) == _oracle(profiled)
    assert not getattr(m, "fivm_propagation_failures", None)
