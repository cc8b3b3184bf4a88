"""A closure kept in its relation's table, whose one-edge inserts are worked out from its pairs held in
memory, against DuckDB's recursive CTE over the tables as they stand.

The memory must never run ahead of or behind the table: random writes mix one-row inserts outside a
transaction (the road the memory serves) with deletes, updates of an edge's end, NULL ends, nodes
coming and going, transactions that commit or roll back, a pairs INSERT that fails, a second model
on the same database file that writes the same relation (a delete there can leave the table with
as many pairs as before), and rows another writer puts straight into the relation's table. Integer
and text node ids; the relation's table with and without its key.
"""

import random

import duckdb
import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer, String
from morvik_duckdb.compiler import fivm_closure_road
from morvik_duckdb.compiler.fivm_table_views import TableView, fill_table_view, propagate_to_table_view
from engine_release import release_and_close
from real_engine import engine_connection

KINDS = {"integer": Integer, "text": String}
NODES = 8


def _id(kind, i):
    return f"n{i}" if kind == "text" else i


def _literal(value):
    if value is None:
        return "NULL"
    return f"'{value}'" if isinstance(value, str) else str(value)


def _oracle(con):
    return sorted(con.execute(
        "WITH RECURSIVE e AS (SELECT source_id AS s, target_id AS d FROM rel_node_edge_node "
        "WHERE source_id IN (SELECT id FROM node) AND target_id IN (SELECT id FROM node)), "
        "r(s, d) AS (SELECT s, d FROM e UNION SELECT r.s, e.d FROM r JOIN e ON e.s = r.d) "
        "SELECT s, d FROM r").fetchall(), key=repr)


def _held(con):
    return sorted(con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall(), key=repr)


def _model(path, kind, keyed):
    m = md.Model(db_path=path)
    if not keyed:
        sql_type = "VARCHAR" if kind == "text" else "BIGINT"
        m.con.execute(f"CREATE TABLE IF NOT EXISTS node (id {sql_type})")
        m.con.execute(f"CREATE TABLE IF NOT EXISTS rel_node_edge_node (source_id {sql_type}, target_id {sql_type})")
        m.con.execute(f"CREATE TABLE IF NOT EXISTS rel_node_reach_node (source_id {sql_type}, target_id {sql_type})")
    m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": KINDS[kind]})
    m.Relationship(f"{node} links {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m


class _FailingPairs:
    """The model's connection, whose next INSERT of pairs into the relation's table fails."""

    def __init__(self, con):
        self._wrapped = con
        self.armed = False

    def execute(self, query, *args, **kwargs):
        text = str(getattr(query, "query", query))
        if self.armed and text.startswith('INSERT INTO "rel_node_reach_node"'):
            self.armed = False
            raise RuntimeError("disk full")
        return self._wrapped.execute(query, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._wrapped, name)


def _run(con, sql):
    """Run a write; a keyed edge table refuses an edge it holds (the write fails whole)."""
    try:
        con.execute(sql)
    except duckdb.ConstraintException:
        return sql + " (refused)"
    return sql


def _insert(con, s, t):
    return _run(con, f"INSERT INTO rel_node_edge_node VALUES ({_literal(s)}, {_literal(t)})")


def _random_write(rng, m, other, failing, kind, keyed):
    """One random write; returns what it was, for the assertion's message."""
    con = m.con
    ident = lambda: _id(kind, rng.randrange(NODES))  # noqa: E731
    edges = con._con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()
    roll = rng.random()
    if roll < 0.45:
        return _insert(con, ident(), ident())
    if roll < 0.55 and edges:
        s, t = rng.choice(edges)
        sql = (f"DELETE FROM rel_node_edge_node WHERE source_id IS NOT DISTINCT FROM {_literal(s)} "
               f"AND target_id IS NOT DISTINCT FROM {_literal(t)}")
        con.execute(sql)
        return sql
    if roll < 0.6 and edges:
        s, t = rng.choice([e for e in edges if None not in e] or edges)
        sql = (f"UPDATE rel_node_edge_node SET target_id = {_literal(ident())} "
               f"WHERE source_id IS NOT DISTINCT FROM {_literal(s)} AND target_id IS NOT DISTINCT FROM {_literal(t)}")
        return _run(con, sql)
    if roll < 0.64 and not keyed:
        s = rng.choice([ident(), None])
        return _insert(con, s, None if s is not None else ident())
    if roll < 0.68:
        n = ident()
        present = con._con.execute("SELECT count(*) FROM node WHERE id = ?", [n]).fetchone()[0]
        sql = f"DELETE FROM node WHERE id = {_literal(n)}" if present else f"INSERT INTO node VALUES ({_literal(n)})"
        con.execute(sql)
        return sql
    if roll < 0.78:
        ending = rng.choice(["COMMIT", "ROLLBACK"])
        con.execute("BEGIN")
        try:
            for _ in range(rng.choice([1, 2])):
                con.execute(f"INSERT INTO rel_node_edge_node VALUES ({_literal(ident())}, {_literal(ident())})")
        except duckdb.ConstraintException:
            ending = "ROLLBACK"
        con.execute(ending)
        return "transaction, " + ending
    if roll < 0.84:
        failing.armed = True
        s, t = ident(), ident()
        _insert(con, s, t)
        failing.armed = False
        # A view that missed a write is derived again, in full, by the next settle.
        con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
        return f"failed pairs insert ({s}, {t})"
    if roll < 0.92 and other is not None:
        # The other model inserts an edge and deletes another: the table may end with as many pairs.
        s, t = ident(), ident()
        _insert(other.con, s, t)
        mine = other.con._con.execute("SELECT source_id, target_id FROM rel_node_edge_node "
                                      "WHERE source_id IS NOT NULL AND target_id IS NOT NULL").fetchall()
        if mine:
            gone = rng.choice(mine)
            other.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", list(gone))
        return f"the other model: insert ({s}, {t}) and a delete"
    return _insert(con, ident(), ident())


@pytest.mark.parametrize("keyed", [True, False], ids=["keyed", "keyless"])
@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("seed", range(2))
def test_one_edge_inserts_from_memory_keep_the_closure_equal_to_the_recursive_cte(tmp_path, seed, kind, keyed):
    rng = random.Random(f"{seed}:{kind}:{keyed}")
    path = str(tmp_path / "graph.db")
    m = _model(path, kind, keyed)
    other = None
    try:
        m.con.executemany("INSERT INTO node VALUES (?)", [(_id(kind, i),) for i in range(NODES)])
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)",
                          [(_id(kind, i), _id(kind, (i + 1) % NODES)) for i in range(0, NODES, 3)])
        m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
        other = _model(path, kind, keyed)
        other.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
        failing = _FailingPairs(m.con._con)
        m.con._con = failing
        done = []
        for _ in range(40):
            done.append(_random_write(rng, m, other, failing, kind, keyed))
            # The next query settles what a failed write left to the rules.
            m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
            assert _held(failing) == _oracle(failing), done
        # The pairs stay each once in a table without the key.
        rows = _held(failing)
        assert len(rows) == len(set(rows))
    finally:
        if other is not None:
            other.close()
        m.close()


def test_rows_another_writer_puts_into_the_tables_are_seen_before_the_next_edge(tmp_path):
    """An edge and its pair written past the library change the table's count: the memory is read
    again rather than trusted (trusted, the next edge would not reach past the new one)."""
    m = _model(str(tmp_path / "graph.db"), "integer", keyed=False)
    try:
        m.con.executemany("INSERT INTO node VALUES (?)", [(i,) for i in range(NODES)])
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (0, 1)")
        m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
        m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
        raw = m.con._con
        raw.execute("INSERT INTO rel_node_edge_node VALUES (5, 6)")
        raw.execute("INSERT INTO rel_node_reach_node VALUES (5, 6)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (4, 5)")
        rows = _held(raw)
        assert (4, 6) in rows
        assert rows == _oracle(raw)
    finally:
        m.close()


def test_the_memory_serves_the_next_edge_after_the_first(tmp_path, monkeypatch):
    """After one insert outside a transaction, the next takes one statement of its own (the pairs'
    INSERT, worked out from memory) and reads nothing of the relation's table by its ends."""
    m = _model(str(tmp_path / "graph.db"), "integer", keyed=False)
    try:
        m.con.executemany("INSERT INTO node VALUES (?)", [(i,) for i in range(NODES)])
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [(0, 1), (2, 3)])
        m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
        guessed = []
        real = fivm_closure_road._insert_guessed
        monkeypatch.setattr(fivm_closure_road, "_insert_guessed", lambda *a: guessed.append(real(*a)) or guessed[-1])
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
        assert guessed == [True]
        assert _held(m.con._con) == _oracle(m.con._con)
    finally:
        m.close()


def _as_many_pairs(m, other):
    # (2, 3) adds one pair, (4, 5) takes one away: the table holds as many as the memory.
    _insert(other.con, 2, 3)
    other.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 4 AND target_id = 5")


def _committed_later(m, other):
    # The same inside a transaction of a second cursor of this model, committed after the model's
    # connection wrote an edge.
    cursor = m.con.cursor()
    cursor.execute("BEGIN")
    _insert(cursor, 2, 3)
    cursor.execute("DELETE FROM rel_node_edge_node WHERE source_id = 4 AND target_id = 5")
    _insert(m.con, 7, 7)
    cursor.execute("COMMIT")


def _rolled_back(m, other):
    m.con.execute("BEGIN")
    _insert(m.con, 2, 3)
    _insert(m.con, 3, 5)
    m.con.execute("ROLLBACK")
    _insert(other.con, 2, 3)


def _failed_pairs_insert(m, other):
    failing = _FailingPairs(m.con._con)
    m.con._con, failing.armed = failing, True
    _insert(m.con, 2, 3)
    m.con._con = failing._wrapped


@pytest.mark.parametrize("between", [_as_many_pairs, _committed_later, _rolled_back, _failed_pairs_insert],
                         ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("keyed", [True, False], ids=["keyed", "keyless"])
def test_the_memory_is_not_trusted_past_writes_it_did_not_see(tmp_path, between, keyed):
    path = str(tmp_path / "graph.db")
    m = _model(path, "integer", keyed)
    other = None
    try:
        m.con.executemany("INSERT INTO node VALUES (?)", [(i,) for i in range(NODES)])
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [(0, 1), (4, 5)])
        other = _model(path, "integer", keyed)
        for model in (m, other):
            model.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
        _insert(m.con, 6, 7)  # the memory is read here and kept
        between(m, other)
        _insert(m.con, 1, 2)
        m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()
        rows = _held(m.con._con)
        assert rows == _oracle(m.con._con)
        assert len(rows) == len(set(rows))
    finally:
        if other is not None:
            other.close()
        m.close()


def _carry(con, tv, sql, params, op):
    """Run a write of `edge` on `con` and carry it into `tv` as the proxy does."""
    rows = con.execute(sql + " RETURNING *, txid_current()", params).fetchall()
    propagate_to_table_view(con, tv, "edge", op, [row[:-1] for row in rows], rows[0][-1] if rows else None)


def _as_many_pairs_by_another_view(con, first, second, other):
    # Another keeper of the same table (a second model's) adds one pair and takes one away: the table
    # holds as many pairs as the memory.
    _carry(con, second, "INSERT INTO edge VALUES (?, ?)", [2, 3], 1)
    _carry(con, second, "DELETE FROM edge WHERE src = ? AND dst = ?", [4, 5], -1)


def _committed_after_a_write(con, first, second, other):
    # The same in a transaction of another connection, committed after an unrelated edge went in.
    other.execute("BEGIN")
    _carry(other, second, "INSERT INTO edge VALUES (?, ?)", [2, 3], 1)
    _carry(other, second, "DELETE FROM edge WHERE src = ? AND dst = ?", [4, 5], -1)
    _carry(con, first, "INSERT INTO edge VALUES (?, ?)", [7, 7], 1)
    other.execute("COMMIT")


@pytest.mark.parametrize("between", [_as_many_pairs_by_another_view, _committed_after_a_write],
                         ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("keyed", [True, False], ids=["keyed", "keyless"])
def test_writes_another_keeper_of_the_table_made_are_not_missed(between, keyed):
    con = engine_connection()
    other = con.cursor()
    try:
        con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
        con.execute("CREATE TABLE reach_rows (src BIGINT, dst BIGINT" + (", PRIMARY KEY (src, dst))" if keyed else ")"))
        con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" BIGINT, \"dst\" BIGINT', ?, "
                    "'boolean')", ['SELECT p."src", e."dst" FROM "reach" AS p JOIN "edge" AS e ON e."src" = p."dst"'])
        con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", ['SELECT e."src", e."dst" FROM "edge" AS e'])
        con.executemany("INSERT INTO edge VALUES (?, ?)", [(0, 1), (4, 5)])
        first = TableView("reach", "reach_rows", ("src", "dst"), owned=not keyed)
        second = TableView("reach", "reach_rows", ("src", "dst"), owned=not keyed)
        fill_table_view(con, first)
        second._distinct = first._distinct
        for tv in (first, second):
            assert tv.closure(con)
        _carry(con, first, "INSERT INTO edge VALUES (?, ?)", [6, 7], 1)  # the memory is read here and kept
        between(con, first, second, other)
        _carry(con, first, "INSERT INTO edge VALUES (?, ?)", [1, 2], 1)
        held = sorted(con.execute("SELECT src, dst FROM reach_rows").fetchall())
        assert held == sorted(con.execute(
            "WITH RECURSIVE r(s, d) AS (SELECT src, dst FROM edge UNION SELECT r.s, e.dst FROM r JOIN edge AS e "
            "ON e.src = r.d) SELECT s, d FROM r").fetchall())
        assert (1, 3) in held
    finally:
        other.close()
        release_and_close(con)
