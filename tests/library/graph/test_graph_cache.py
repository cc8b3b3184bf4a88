"""The engine keeps each graph it built, and no write may leave a stale graph behind: after every
kind of write -- through the library, raw SQL, another connection, a rolled-back or a committed
transaction -- the results equal NetworkX on the stored rows."""

import networkx as nx
import pytest

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph

EDGES = [("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 4.0), ("d", "e", 1.0), ("a", "c", 7.0)]
NODES = "abcdef"

STORED = """
    SELECT s.target_id, d.target_id, e.weight FROM edge e
    JOIN rel_edge_src_node s ON s.source_id = e.id JOIN rel_edge_dst_node d ON d.source_id = e.id
"""


def insert_edges(con, edges, start):
    for i, (u, v, w) in enumerate(edges, start):
        con.execute("INSERT INTO edge (id, weight) VALUES (?, ?)", ["e%d" % i, w])
        con.execute("INSERT INTO rel_edge_src_node (source_id, target_id) VALUES (?, ?)", ["e%d" % i, u])
        con.execute("INSERT INTO rel_edge_dst_node (source_id, target_id) VALUES (?, ?)", ["e%d" % i, v])


def stored_model(**model_args):
    """A model of `model_args` holding NODES and EDGES as a weighted directed graph."""
    model = md.Model(**model_args)
    g = Graph(model, directed=True, weighted=True)
    model.con.execute("INSERT INTO node (id) SELECT unnest(?::VARCHAR[])", [list(NODES)])
    insert_edges(model.con, EDGES, 0)
    return model, g


@pytest.fixture
def graph():
    model, g = stored_model()
    yield model, g
    model.close()


def stored_graph(model):
    """NetworkX on the committed rows, read by hand."""
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from(r[0] for r in model.con.execute("SELECT id FROM node").fetchall())
    present = set(oracle.nodes)
    for u, v, w in model.con.execute(STORED).fetchall():
        if u in present and v in present:
            oracle.add_edge(u, v, weight=w)
    return oracle


def rows(df):
    return sorted(tuple(row) for row in df.itertuples(index=False))


def engine_results(g):
    h = g.Node.ref("h")
    s, t = g.Node.ref("s"), g.Node.ref("t")
    d = md.Float.ref("d")
    components = {}
    for node, label in rows(g.weakly_connected_component().to_df()):
        components.setdefault(label, set()).add(node)
    return {
        "num_edges": g.num_edges().to_dict()[0]["var_0"],
        "degree": dict(rows(g.degree().to_df())),
        "weighted_outdegree": dict(rows(g.weighted_outdegree().to_df())),
        "components": sorted(map(sorted, components.values())),
        "distance": dict(
            ((u, v), x)
            for u, v, x in rows(g.model.select(s.id, t.id, d).where(g.distance(from_=h)(s, t, d), h.id == "a").to_df())
        ),
    }


def expected_results(model):
    oracle = stored_graph(model)
    lengths = nx.single_source_dijkstra_path_length(oracle, "a", weight="weight") if "a" in oracle else {}
    return {
        "num_edges": oracle.number_of_edges(),
        "degree": dict(oracle.degree()),
        "weighted_outdegree": {n: float(x) for n, x in oracle.out_degree(weight="weight")},
        "components": sorted(map(sorted, nx.weakly_connected_components(oracle))),
        "distance": {("a", v): float(x) for v, x in lengths.items()},
    }


def check(model, g):
    assert engine_results(g) == expected_results(model)


def library_edge(model, g):
    model.define(g.Edge.new(src=g.Node.lookup(id="e"), dst=g.Node.lookup(id="f"), weight=3.0))


def library_node(model, g):
    model.define(g.Node.new(id="g"))


def sql_edge(model, g):
    insert_edges(model.con, [("c", "d", 1.0)], 100)


def sql_delete_edge(model, g):
    model.con.execute("DELETE FROM rel_edge_dst_node WHERE source_id = 'e1'")


def sql_delete_node(model, g):
    model.con.execute("DELETE FROM node WHERE id = 'b'")


def sql_reroute(model, g):
    model.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e0'")


def sql_swap_ends(model, g):
    # The bridge table keeps its row count and its multiset of targets; only the pairing changes.
    model.con.execute(
        "UPDATE rel_edge_dst_node SET target_id = CASE source_id WHEN 'e0' THEN 'e' ELSE 'b' END "
        "WHERE source_id IN ('e0', 'e3')"
    )


def sql_weight(model, g):
    model.con.execute("UPDATE edge SET weight = 0.5 WHERE id = 'e4'")


def sql_truncate(model, g):
    model.con.execute("DELETE FROM edge")


def other_connection(model, g):
    other = model.con.cursor()
    insert_edges(other, [("f", "a", 2.0)], 200)
    other.close()


def sql_passthrough(model, g):
    model.con.sql("UPDATE rel_edge_src_node SET target_id = 'd' WHERE source_id = 'e1'")


def executemany(model, g):
    model.con.executemany("UPDATE edge SET weight = ? WHERE id = ?", [[9.0, "e0"], [8.0, "e3"]])


def committed_transaction(model, g):
    model.con.begin()
    sql_edge(model, g)
    model.con.commit()


def delete_and_insert_same_rows(model, g):
    model.con.execute("DELETE FROM rel_edge_src_node WHERE source_id = 'e2'")
    model.con.execute("INSERT INTO rel_edge_src_node VALUES ('e2', 'c')")


WRITES = [
    library_edge,
    library_node,
    sql_edge,
    sql_delete_edge,
    sql_delete_node,
    sql_reroute,
    sql_swap_ends,
    sql_weight,
    sql_truncate,
    other_connection,
    sql_passthrough,
    executemany,
    committed_transaction,
    delete_and_insert_same_rows,
]


@pytest.mark.parametrize("write", WRITES, ids=[w.__name__ for w in WRITES])
def test_results_equal_networkx_after_each_write(graph, write):
    model, g = graph
    check(model, g)
    check(model, g)  # the second run reads the kept graph
    before = expected_results(model)
    write(model, g)
    after = expected_results(model)
    if write is not delete_and_insert_same_rows:
        assert after != before, "the write must change the graph for this case to mean anything"
    check(model, g)


def test_writes_in_sequence_each_seen(graph):
    model, g = graph
    for write in [sql_edge, sql_weight, library_node, sql_reroute, other_connection]:
        write(model, g)
        check(model, g)


def test_rolled_back_write_is_never_seen(graph):
    model, g = graph
    check(model, g)
    before = engine_results(g)
    model.con.execute("BEGIN TRANSACTION")
    sql_edge(model, g)
    sql_weight(model, g)
    # The engine reads committed rows only: inside the open transaction the graph is the stored one.
    assert engine_results(g) == before
    model.con.execute("ROLLBACK")
    assert engine_results(g) == before
    check(model, g)


def test_graph_read_during_a_transaction_is_not_kept_past_its_commit(graph):
    model, g = graph
    before = engine_results(g)
    model.con.execute("BEGIN TRANSACTION")
    sql_delete_edge(model, g)
    assert engine_results(g) == before
    model.con.execute("COMMIT")
    after = engine_results(g)
    assert after != before
    check(model, g)


def test_graphs_of_other_shapes_over_the_same_rows_are_kept_apart(graph):
    model, g = graph
    undirected = Graph(model, directed=False, weighted=True, aggregator="sum")

    def merged_degrees():
        merged = nx.Graph()
        merged.add_nodes_from(r[0] for r in model.con.execute("SELECT id FROM node").fetchall())
        for u, v, w in model.con.execute(STORED).fetchall():
            merged.add_edge(u, v, weight=merged.get_edge_data(u, v, {"weight": 0.0})["weight"] + w)
        return dict(merged.degree(weight="weight"))

    for write in [None, sql_weight, sql_edge]:
        if write:
            write(model, g)
        for _ in range(2):
            check(model, g)
            assert dict(rows(undirected.weighted_degree().to_df())) == pytest.approx(merged_degrees())


def test_more_graphs_than_are_kept_stay_right_in_rotation(graph):
    # Six graph shapes over the same rows: more than the engine keeps, so entries are dropped and
    # built again while the others are reused, across a write in the middle.
    model, g = graph
    shapes = [(d, a) for d in (True, False) for a in (None, "sum", "max")]
    graphs = {shape: Graph(model, directed=shape[0], weighted=True, aggregator=shape[1]) for shape in shapes}

    def expected(directed, aggregator):
        edges = model.con.execute(STORED).fetchall()
        merged = {}
        for u, v, w in edges:
            key = (u, v) if directed or aggregator is None else tuple(sorted((u, v)))
            merged.setdefault(key if aggregator else (u, v, len(merged)), []).append(w)
        degree = {n: 0 for (n,) in model.con.execute("SELECT id FROM node").fetchall()}
        for key in merged:
            degree[key[0]] += 1
            degree[key[1]] += 1
        return degree

    for write in [None, sql_edge, None]:
        if write:
            write(model, g)
        for shape in shapes + shapes[::-1]:
            assert dict(rows(graphs[shape].degree().to_df())) == expected(*shape), shape


class _Recording:
    """The model's raw connection, recording every statement text and failing the ones `fail` picks."""

    def __init__(self, con, fail=None):
        self._con, self.fail, self.texts = con, fail, []

    def execute(self, sql, *args, **kwargs):
        self.texts.append(str(sql))
        if self.fail is not None and self.fail(str(sql)):
            self.fail = None
            raise RuntimeError("refused by the test")
        return self._con.execute(sql, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._con, name)


def _write_and_read_recorded(model, g, registration_fails):
    """(the recording, the graph's results) of an SQL edge written and the graph read on a recording
    connection that fails the first statement carrying a report when `registration_fails`."""
    raw = model.con._con
    recording = _Recording(raw, (lambda sql: "WHERE vesk_note_writes()" in sql) if registration_fails else None)
    model.con._con = recording
    try:
        sql_edge(model, g)
        got = engine_results(g)
    except RuntimeError:
        assert registration_fails
        got = engine_results(g)
    finally:
        model.con._con = raw
    return recording, got


@pytest.mark.parametrize("registration_fails", [False, True], ids=["registered", "registration failed"])
def test_a_write_reported_inside_the_next_catalog_registration_is_seen(graph, registration_fails):
    """A declaration and then a write make the catalog registration the next statement: the
    write's report rides in it as its filter. When that statement fails, the next one reports."""
    model, g = graph
    check(model, g)
    check(model, g)
    model.Concept("Late", identify_by={"id": md.Integer})
    recording, got = _write_and_read_recorded(model, g, registration_fails)
    folded = [t for t in recording.texts if t.startswith("SELECT vesk_register_catalog(") and "vesk_note_writes()" in t]
    assert folded, "the registration must carry the report for this case to mean anything"
    assert got == expected_results(model)


def test_writes_of_another_model_on_the_same_database_are_seen(tmp_path):
    # Each model's connection reports its own writes; the kept graph is the database's.
    path = str(tmp_path / "shared.duckdb")
    first, g = stored_model(db_path=path)
    second = md.Model(db_path=path)
    try:
        check(first, g)
        check(first, g)
        insert_edges(second.con, [("e", "f", 1.0)], 300)
        second.con.execute("DELETE FROM rel_edge_dst_node WHERE source_id = 'e2'")
        check(first, g)
    finally:
        second.close()
        first.close()


def test_writes_through_a_connection_the_model_adopted_are_seen():
    # The caller keeps the raw connection it gave the model and may write past the library.
    import duckdb

    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model, g = stored_model(connection=raw)
    check(model, g)
    check(model, g)
    insert_edges(raw, [("f", "b", 1.0)], 400)
    raw.execute("UPDATE edge SET weight = 0.25 WHERE id = 'e4'")
    check(model, g)
    model.close()


def test_writes_of_a_plain_connection_opened_and_closed_between_two_calls_are_seen(tmp_path):
    # A connection the library never saw writes the file and is gone before the next call.
    import duckdb

    path = str(tmp_path / "plain.duckdb")
    model, g = stored_model(db_path=path)
    try:
        check(model, g)
        check(model, g)
        plain = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
        insert_edges(plain, [("e", "f", 1.0)], 500)
        plain.execute("UPDATE edge SET weight = 0.5 WHERE id = 'e0'")
        plain.close()
        check(model, g)
    finally:
        model.close()


def _distances(model, g, source, direction="from_"):
    """Weighted distances from (or to) `source` through a call built anew."""
    h, s, t, d = g.Node.ref("h"), g.Node.ref("s"), g.Node.ref("t"), md.Float.ref("d")
    call = g.distance(**{direction: h})(s, t, d)
    return dict(((u, v), x) for u, v, x in rows(model.select(s.id, t.id, d).where(call, h.id == source).to_df()))


def _oracle_distances(model, source, direction="from_", directed=True):
    oracle = stored_graph(model)
    if not directed:
        oracle = oracle.to_undirected()
    elif direction == "to":
        oracle = oracle.reverse()
    lengths = nx.single_source_dijkstra_path_length(oracle, source, weight="weight")
    return {((source, v) if direction == "from_" else (v, source)): float(x) for v, x in lengths.items()}


def test_calls_built_anew_share_a_plan_only_when_they_ask_the_same(graph, monkeypatch):
    """A graph call built again for the same question reuses the plan of the one before (its query
    is not written out again); another source, another direction or another graph gets its own."""
    from morvik_duckdb.compiler import ast_serializer_query

    model, g = graph
    undirected = Graph(model, directed=False, weighted=True, aggregator="min")
    written = []
    real = ast_serializer_query.serialize_query
    monkeypatch.setattr(ast_serializer_query, "serialize_query", lambda q, *a, **k: (written.append(1), real(q, *a, **k))[1])
    cases = [(g, "a", "from_", True), (g, "b", "from_", True), (g, "a", "to", True), (undirected, "a", "from_", False)]
    for graph_, source, direction, directed in cases + cases:
        assert _distances(model, graph_, source, direction) == pytest.approx(
            _oracle_distances(model, source, direction, directed)), (source, direction, directed)
    first = len(written)
    for graph_, source, direction, directed in cases:
        _distances(model, graph_, source, direction)
    assert len(written) == first


def _sent_statement(model, run):
    """The last statement `run` sent to the database through the library's compiled reads."""
    sent = []
    proxy = model.con
    read = proxy.run_read
    proxy.run_read = lambda statement, params=None: (sent.append(statement), read(statement, params))[1]
    try:
        run()
    finally:
        del proxy.run_read
    return sent[-1]


def components_of_statement(con, statement):
    """The components a component call's statement gives, run by hand on `con`."""
    parts = {}
    for node, label in con.execute(statement).fetchall():
        parts.setdefault(label, set()).add(node)
    return sorted(map(sorted, parts.values()))


def stored_components(model):
    return sorted(map(sorted, nx.weakly_connected_components(stored_graph(model))))


@pytest.mark.parametrize("writer", ["same thread", "other thread"])
def test_writes_of_a_plain_connection_kept_open_are_seen_by_warm_and_raw_calls(tmp_path, writer):
    # A connection the library never saw stays open and writes between warm calls: the next call
    # through the library, and the library's own statement run by hand on the raw connection,
    # each read the graph anew.
    import threading

    import duckdb

    path = str(tmp_path / "open.duckdb")
    model, g = stored_model(db_path=path)
    plain = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    raw = model.con._con

    components_by_hand = lambda statement: components_of_statement(raw, statement)  # noqa: E731
    expected_components = lambda: stored_components(model)  # noqa: E731

    try:
        check(model, g)
        check(model, g)
        statement = _sent_statement(model, lambda: g.weakly_connected_component().to_df())
        assert components_by_hand(statement) == expected_components()
        writes = [
            lambda: insert_edges(plain, [("e", "f", 1.0)], 600),
            lambda: plain.execute("UPDATE rel_edge_dst_node SET target_id = 'd' WHERE source_id = 'e0'"),
            lambda: plain.execute("DELETE FROM rel_edge_src_node WHERE source_id = 'e3'"),
        ]
        for i, write in enumerate(writes):
            if writer == "other thread":
                worker = threading.Thread(target=write)
                worker.start()
                worker.join()
            else:
                write()
            if i % 2 == 0:
                assert components_by_hand(statement) == expected_components()
                check(model, g)
            else:
                check(model, g)
                assert components_by_hand(statement) == expected_components()
            check(model, g)
    finally:
        plain.close()
        model.close()


def test_a_write_whose_statement_calls_the_graph_breaks_the_run_of_warm_calls(tmp_path):
    # Warm calls numbered one after another skip the count of open connections. A connection the
    # library never saw opens after them and writes the node table in a statement that itself calls
    # the graph (numbered right after the last warm call): the calls after it, by hand and through
    # the library, read the graph anew.
    import duckdb

    path = str(tmp_path / "succession.duckdb")
    model, g = stored_model(db_path=path)
    raw = model.con._con
    try:
        check(model, g)
        statement = _sent_statement(model, lambda: g.weakly_connected_component().to_df())
        call = statement.query[statement.query.index("vesk_graph_algorithm("):statement.query.index(' AS "__vesk_graph')]
        assert "current_query_id()" in call

        components_by_hand = lambda: components_of_statement(raw, statement)  # noqa: E731
        expected_components = lambda: stored_components(model)  # noqa: E731

        for i in range(3):
            # Nothing else runs between the calls by hand and the write: they are numbered in a row.
            before = expected_components()
            first, second = components_by_hand(), components_by_hand()
            plain = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
            try:
                plain.execute(f"INSERT INTO node (id) SELECT 'x{i}_' || CAST(count(*) AS VARCHAR) FROM {call}")
                after = components_by_hand()
            finally:
                plain.close()
            assert first == second == before
            assert after == expected_components() != before
            check(model, g)
    finally:
        model.close()


def test_a_graph_call_notes_its_statements_mark_before_its_own_reads(graph):
    # The compiled call is given its statement's numbers and notes the statement's mark with them in
    # the calling connection's slot: DuckDB's numbers of that statement and the engine's reads for
    # the connection before it, whether the call then reads its graph anew (cold) or not (warm). A
    # call given no numbers notes nothing. The library's statement for the call carries no clause of
    # its own for the mark, and its rows stay those of the stored graph.
    import ctypes

    model, g = graph
    raw = model.con._con
    statement = _sent_statement(model, lambda: g.weakly_connected_component().to_df())
    assert "vesk_statement_mark_limit" not in statement.query
    call = statement.query[statement.query.index("vesk_graph_algorithm("):statement.query.index(' AS "__vesk_graph')]
    bare = call.replace(", transaction := txid_current(), statement := current_query_id()", "")
    assert bare != call
    slot = (ctypes.c_int64 * 4).from_address(raw.execute("SELECT vesk_statement_mark_address()").fetchall()[0][0])
    reads = "SELECT vesk_own_read_transactions(), vesk_own_read_statements()"
    nodes = len(NODES)
    for state in ("cold", "warm", "warm"):
        if state == "cold":
            raw.execute("SELECT vesk_note_writes()").fetchall()
        before = raw.execute(reads).fetchall()[0]
        numbers = raw.execute(f"SELECT txid_current(), current_query_id(), count(*) FROM {call}").fetchall()[0]
        after = raw.execute(reads).fetchall()[0]
        assert numbers[2] == nodes
        assert tuple(slot) == (numbers[0], numbers[1]) + before, state
        # The call's own reads (the count of open connections, a cold read's transaction) come after.
        assert after > before, state
    noted = tuple(slot)
    assert raw.execute(f"SELECT count(*) FROM {bare}").fetchall() == [(nodes,)]
    assert tuple(slot) == noted
    check(model, g)
    assert components_of_statement(raw, statement) == stored_components(model)


def _weighted_degrees(edges, directed):
    """Each node's weight of edges out of it (directed) or touching it (undirected), counted by hand."""
    degrees = {node: 0.0 for node in NODES}
    for u, v, w in edges:
        degrees[u] += w
        if not directed:
            degrees[v] += w
    return degrees


def test_a_kept_call_follows_the_graph_options_it_reads(graph):
    # A call read on its own (`to_df` of the algorithm) runs a query the graph keeps for it, whose
    # plan key is kept too while what it reads of the graph is as it was. Options changed on the
    # graph afterwards, and a schema change between, give the rows of the graph as it is then.
    model, g = graph
    for directed in (True, True, False, False, True):
        g.directed = directed
        for _ in range(2):
            assert dict(rows(g.weighted_outdegree().to_df())) == _weighted_degrees(EDGES, directed), directed
    model.Concept("Unrelated")
    g.directed = False
    assert dict(rows(g.weighted_outdegree().to_df())) == _weighted_degrees(EDGES, False)
    g.directed = True
    check(model, g)


def test_a_graph_and_its_kept_calls_go_when_the_model_goes():
    # What a kept call's plan key is kept with holds the graph weakly.
    import gc
    import weakref

    model, g = stored_model()
    for _ in range(3):
        g.degree().to_df()
    gone = [weakref.ref(g)] + [weakref.ref(q) for q in g._reading_queries.values()]
    model.close()
    del model, g
    gc.collect()
    assert [ref() for ref in gone] == [None] * len(gone)


@pytest.mark.parametrize("ddl", [
    "CREATE TABLE IF NOT EXISTS late_rows (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY (id))",
    "ALTER TABLE rel_edge_dst_node ADD COLUMN note DOUBLE",
    "CREATE OR REPLACE TABLE late_rows (id INTEGER)",
    "ALTER TABLE rel_edge_dst_node ADD COLUMN note DOUBLE DEFAULT 2.5",
])
def test_a_write_followed_by_ddl_is_reported_before_the_next_engine_call(graph, ddl):
    """DDL that calls no engine function lets the report of the write before it wait: the graph
    call after it still reads the written edge, never the kept graph."""
    model, g = graph
    check(model, g)
    sql_edge(model, g)
    model.con.execute(ddl)
    check(model, g)


@pytest.mark.parametrize("registration_fails", [False, True], ids=["registered", "registration failed"])
def test_the_report_owed_by_declarations_rides_in_their_queued_registrations(graph, registration_fails):
    """Two declarations queue a registration statement of several rows, sent before the next
    statement: the report the declarations' DDL owes rides in it as its filter, and a write after
    it is still seen by the kept graph. When that statement fails, the next one reports."""
    model, g = graph
    check(model, g)
    model.Concept("Late", identify_by={"id": md.Integer})
    model.Concept("Later", identify_by={"id": md.Integer})
    recording, got = _write_and_read_recorded(model, g, registration_fails)
    # The concepts and their identity marks go in one statement of several functions' rows; where
    # it fails, function by function, the first of them carrying the report again.
    carried = [t for t in recording.texts
               if t.startswith("SELECT vesk_register_rows(") or t.startswith("SELECT vesk_register_concept(a0")]
    assert carried and carried[0].startswith("SELECT vesk_register_rows("), recording.texts
    assert carried[0].endswith(" WHERE vesk_note_writes()"), recording.texts
    if registration_fails:
        assert carried[1].startswith("SELECT vesk_register_concept(a0") and carried[1].endswith(" WHERE vesk_note_writes()")
    else:
        assert carried == carried[:1]
        assert "SELECT vesk_note_writes()" not in recording.texts[:recording.texts.index(carried[0])]
    assert got == expected_results(model)
