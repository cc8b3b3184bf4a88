"""Evaluations after writes register only the rules again, with the texts written the first time.

The edges are a table without a key holding cycles, self-loops, duplicate rows, NULL ends and an end
that is no node; every answer is compared with a hand-written recursive CTE over the same table,
after each write, pinned and unpinned, for both spellings of the rule, and from several threads.
"""

import threading

import pytest

from morvik_duckdb.reasoners.rules import datalog_catalog_sync as dcs

EDGES = [(1, 2), (2, 3), (3, 1), (1, 3), (3, 4), (4, 5), (5, 6), (6, 5), (7, 7), (2, 3), (8, None), (None, 1),
         (4, 99)]
NODES = range(1, 10)
# reach(a, b) holds along edges whose two ends are nodes.
CLOSURE = ("WITH RECURSIVE e AS (SELECT src, dst FROM edges WHERE src IN (SELECT id FROM node) "
           "AND dst IN (SELECT id FROM node)), c(s, t) AS (SELECT src, dst FROM e "
           "UNION SELECT c.s, e.dst FROM c JOIN e ON e.src = c.t) SELECT s, t FROM c")
WRITES = [
    "INSERT INTO edges VALUES (6, 7)",
    "INSERT INTO edges VALUES (6, 7)",
    "DELETE FROM edges WHERE src = 3 AND dst = 4",
    "INSERT INTO edges VALUES (9, NULL), (7, 8), (8, 1)",
    "DELETE FROM edges WHERE src = 1",
]


@pytest.fixture(params=["member", "relationship"])
def graph(request):
    from morvik_duckdb import Integer, JoinTable, Model

    model = Model()
    model.con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT)")
    node = model.Concept("Node", identify_by={"id": Integer})
    links = model.Relationship("{Concept:Node} links {Concept:Node:edge}", mapped_to=JoinTable("edges", "src", "dst"))
    reaches = model.Relationship("{Concept:Node} reaches {Concept:Node:reach}")
    model.con.execute("INSERT INTO node (id) SELECT i FROM range(1, 10) t(i)")
    model.con.executemany("INSERT INTO edges VALUES (?, ?)", EDGES)
    a, b, c = node.ref(), node.ref(), node.ref()
    if request.param == "member":
        model.where(a.edge(b)).define(a.reach(b))
        model.where(a.reach(b), b.edge(c)).define(a.reach(c))
    else:
        model.where(links(a, b)).define(reaches(a, b))
        model.where(reaches(a, b), links(b, c)).define(reaches(a, c))
    try:
        yield model, node
    finally:
        model.close()


def oracle(model, source=None):
    rows = model.con._con.execute(CLOSURE).fetchall()
    return sorted(r for r in rows if source is None or r[0] == source)


def answer(model, node, source=None):
    a, b = node.ref(), node.ref()
    query = model.where(a.reach(b)) if source is None else model.where(a.reach(b), a.id == source)
    frame = query.select(a.id, b.id).to_df()
    return sorted((int(s), int(t)) for s, t in frame.itertuples(index=False))


class _Counting:
    """The model's raw connection, counting the statements that start with each of `texts`."""

    def __init__(self, con, texts):
        self._con = con
        self.counts = dict.fromkeys(texts, 0)

    def execute(self, sql, *args, **kwargs):
        for text in self.counts:
            if str(sql).startswith(text):
                self.counts[text] += 1
        return self._con.execute(sql, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._con, name)


@pytest.mark.parametrize("source", [None, 2, 7])
def test_answers_after_each_write_equal_the_recursive_sql(graph, source, monkeypatch):
    model, node = graph
    assert answer(model, node, source) == oracle(model, source)
    written = []
    real_rule_ast = dcs._rule_ast
    monkeypatch.setattr(dcs, "_rule_ast", lambda rule: written.append(rule) or real_rule_ast(rule))
    counting = _Counting(model.con._con, ["SELECT vesk_clear_catalog", "SELECT vesk_replace_datalog_rules",
                                          "SELECT vesk_evaluate_datalog_rules(?::VARCHAR[]",
                                          "SELECT vesk_evaluate_datalog_inserts("])
    model.con._con = counting
    try:
        for write in WRITES:
            model.con.execute(write)
            assert answer(model, node, source) == oracle(model, source), write
            assert answer(model, node) == oracle(model), write
    finally:
        model.con._con = counting._con
    # The catalog stayed in sync: the rules were replaced, nothing else registered again; they go to
    # the engine in the evaluation's own call (a write that only inserted evaluates from its rows,
    # with the rules the engine holds).
    assert counting.counts["SELECT vesk_clear_catalog"] == 0
    assert (counting.counts["SELECT vesk_evaluate_datalog_rules(?::VARCHAR[]"]
            + counting.counts["SELECT vesk_evaluate_datalog_inserts("]) >= len(WRITES)
    assert counting.counts["SELECT vesk_replace_datalog_rules"] == 0
    if source is None:
        assert written == []  # the texts of the first registration served every evaluation


def test_a_new_rule_after_writes_is_registered_with_the_others(graph):
    model, node = graph
    assert answer(model, node) == oracle(model)
    model.con.execute("INSERT INTO edges VALUES (6, 8)")
    a, b = node.ref(), node.ref()
    model.where(a.id == 9, b.id == 1).define(a.reach(b))  # no edge enters 9: as an edge 9 -> 1 would
    rows = answer(model, node)
    model.con._con.execute("INSERT INTO edges VALUES (9, 1)")
    assert rows == oracle(model) and (9, 8) in rows


def test_threads_querying_after_a_write_see_the_same_rows(graph):
    model, node = graph
    assert answer(model, node) == oracle(model)
    model.con.execute("INSERT INTO edges VALUES (5, 9), (9, 1)")
    expected = {source: oracle(model, source) for source in (None, 1, 5, 7)}
    seen, errors = [], []

    def ask(source):
        try:
            seen.append((source, answer(model, node, source)))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=ask, args=(source,)) for source in (None, 1, 5, 7) * 2]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert all(rows == expected[source] for source, rows in seen) and len(seen) == 8
