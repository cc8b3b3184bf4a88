"""A query's identity and requirement checks stand while nothing changed, and no write goes unseen.

A passed check is not run again while the database began no transaction other than the library's
own reads; every way of writing (the model's connection, the raw connection under it, a cursor,
another connection or model on the same file, transactions begun outside the library, rollbacks)
must make the next query check again and report the violation it wrote.
"""

import duckdb
import networkx as nx
import pytest

from morvik_duckdb import Float, ForeignKey, Integer, Model, String
from morvik_duckdb.reasoners.graph import Graph
from morvik_duckdb.reasoners.rules import model_requirements
from morvik_duckdb.std.aggregates import count
from morvik_duckdb.std.aggregates import sum as sum_
from engine_release import release_and_close
from held_write import write_held_open
from write_roads import (  # noqa: F401 (probe_runs is a fixture)
    adopt_items, in_transaction_begun_raw, probe_runs, through_cursor, through_model, through_raw_connection,
    through_second_connection)

DUPLICATE = "^Identity uniqueness violation for concept 'Item'$"
NEGATIVE = "^Requirement 'non_negative' violated by \\d+ (row\\(s\\): .+|aggregate group\\(s\\))$"

# Oracles: the violations as hand-written SQL finds them.
DUPLICATES_SQL = "SELECT id FROM item GROUP BY id HAVING count(*) > 1"
NEGATIVES_SQL = "SELECT id FROM item WHERE amount < 0"


@pytest.fixture
def shop(tmp_path):
    """A model adopting `item` (no key constraint: the identity check reads the rows) on a file."""
    path = str(tmp_path / "shop.duckdb")
    model, con, item = adopt_items(path, "(1, 10), (2, 20), (3, NULL)")
    model.require("non_negative", item.amount >= 0)
    # Counting items per id rests on their identity: the check of it is the query's own.
    query = lambda: model.where(item.amount > 5).select(item.id, count(item).alias("n")).to_df()  # noqa: E731
    yield model, con, path, query
    model.close()
    release_and_close(con)


@pytest.fixture
def warm_shop(shop, probe_runs):
    """The shop once its query runs without probing (the first runs compile, and the engine's
    connections take transaction numbers); the probe count starts at 0."""
    query = shop[3]
    for _ in range(6):
        before = probe_runs[0]
        query()
        if probe_runs[0] == before:
            break
    else:
        pytest.fail("every run of an unchanged query probed")
    probe_runs[0] = 0
    return shop


def _other_model(path):
    con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    other = Model("other", connection=con)
    other.Concept("Item", table_name="item", identify_by={"id": Integer})
    return other


def _through_other_model(model, con, path, sql):
    other = _other_model(path)
    other.con.execute(sql)
    other_con = other.con._con
    other.close()
    release_and_close(other_con)


def _in_open_transaction_begun_raw(model, con, path, sql):
    con.execute("BEGIN")
    con.execute(sql)


def _in_transaction_with_a_library_read(model, con, path, sql):
    # A read of the library inside a transaction it did not begin uses no transaction number.
    con.execute("BEGIN")
    con.execute(sql)
    model.con.run_read("SELECT 1").fetchall()
    con.execute("COMMIT")


def _read_through_the_model_inside_a_raw_transaction(model, con, path, sql):
    # The model's read takes no transaction number inside the transaction begun on the raw connection.
    con.execute("BEGIN")
    model.con.execute("SELECT count(*) FROM item").fetchall()
    con.execute(sql)
    model.con.execute("SELECT count(*) FROM item").fetchall()
    con.execute("COMMIT")


def _read_through_the_model_after_a_raw_write(model, con, path, sql):
    con.execute(sql)
    model.con.execute("SELECT count(*) FROM item").fetchall()



WRITERS = {
    "the model's connection": through_model,
    "the raw connection": through_raw_connection,
    "a cursor": through_cursor,
    "a second connection": through_second_connection,
    "another model": _through_other_model,
    "a transaction begun outside": in_transaction_begun_raw,
    "a transaction begun outside, still open": _in_open_transaction_begun_raw,
    "a library read inside it": _in_transaction_with_a_library_read,
    "a read through the model inside a raw transaction": _read_through_the_model_inside_a_raw_transaction,
    "a read through the model after a raw write": _read_through_the_model_after_a_raw_write,
}

# Each violation: the write that makes it, the message, and its oracle.
VIOLATIONS = {
    "inserted duplicate": ("INSERT INTO item VALUES (1, 99)", DUPLICATE, DUPLICATES_SQL),
    "updated into a duplicate": ("UPDATE item SET id = 2 WHERE id = 1", DUPLICATE, DUPLICATES_SQL),
    "updated value": ("UPDATE item SET amount = -1 WHERE id = 2", NEGATIVE, NEGATIVES_SQL),
    "inserted value": ("INSERT INTO item VALUES (4, -5)", NEGATIVE, NEGATIVES_SQL),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("violation", sorted(VIOLATIONS))
def test_a_write_after_a_passed_check_is_checked(warm_shop, writer, violation):
    model, con, path, query = warm_shop
    sql, message, oracle = VIOLATIONS[violation]
    WRITERS[writer](model, con, path, sql)
    with pytest.raises(ValueError, match=message):
        query()
    with pytest.raises(ValueError, match=message):
        query()
    # After the queries: a read of the oracle's would itself make the check run.
    assert con.execute(oracle).fetchall()


def test_unchanged_data_is_not_probed_again(warm_shop, probe_runs):
    model, con, path, query = warm_shop
    for _ in range(3):
        query()
    model.check_requirements()
    assert probe_runs[0] == 0
    con.execute("INSERT INTO item VALUES (5, 50)")  # a clean write is checked once
    query()
    query()
    assert probe_runs[0] == 1


def _statements_per_query(model, query, runs=3):
    """DuckDB statement numbers a run of `query` takes, over `runs` runs (its reads through the
    model's connection are the library's own, so they leave a passed check standing)."""
    first = model.con.execute("SELECT current_query_id()").fetchall()[0][0]
    frames = [query() for _ in range(runs)]
    last = model.con.execute("SELECT current_query_id()").fetchall()[0][0]
    return (last - first - 1) / runs, frames


def test_a_warm_query_reads_its_check_inside_its_own_statement(warm_shop, probe_runs):
    """On unchanged data the check's counters come from the query's statement: one statement a run."""
    model, con, path, query = warm_shop
    per_run, frames = _statements_per_query(model, query)
    assert per_run == 1
    expected = sorted(r[0] for r in con.execute("SELECT id FROM item WHERE amount > 5").fetchall())
    assert all(sorted(frame["id"].tolist()) == expected for frame in frames)
    assert probe_runs[0] == 0


@pytest.mark.parametrize("warm_runs", [2, 7], ids=["second hit", "later hits"])
@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_write_is_checked_by_a_query_that_returns_no_row(shop, monkeypatch, writer, warm_runs):
    """A statement without rows notes no mark of its own: a plan whose last result had no row is
    checked before its statement, whoever wrote."""
    model, con, path, _ = shop
    item = model.concepts[0]
    query = lambda: model.where(item.amount > 1000).select(item.id, count(item).alias("n")).to_df()  # noqa: E731
    for _ in range(warm_runs):
        assert query().empty
    finished = []
    real = model_requirements.finish_folded_check
    monkeypatch.setattr(model_requirements, "finish_folded_check",
                        lambda *args: finished.append(args[2]) or real(*args))
    WRITERS[writer](model, con, path, VIOLATIONS["inserted duplicate"][0])
    with pytest.raises(ValueError, match=DUPLICATE):
        query()
    # No fold is tried: the check before the statement finds the write.
    assert finished == []
    assert con.execute(DUPLICATES_SQL).fetchall()


def test_a_read_by_someone_else_makes_the_check_run(warm_shop, probe_runs):
    """Any transaction the library did not start counts, reads included: it cannot tell them apart."""
    model, con, path, query = warm_shop
    con.execute("SELECT count(*) FROM item").fetchall()
    query()
    assert probe_runs[0] == 1


def test_a_select_through_the_model_leaves_the_check_standing(warm_shop, probe_runs):
    """The model's own connection runs it, in autocommit mode: one more read, no change."""
    model, con, path, query = warm_shop
    for _ in range(3):
        assert model.con.execute("SELECT count(*) FROM item").fetchall() == [(3,)]
        query()
    assert probe_runs[0] == 0
    # Anything else through the model's connection still counts as a possible change.
    model.con.execute("CREATE TEMP TABLE scratch (x INTEGER)")
    query()
    assert probe_runs[0] == 1


def test_inside_a_transaction_every_query_checks_its_own_writes(warm_shop):
    model, con, path, query = warm_shop
    con.execute("BEGIN")
    query()
    con.execute("INSERT INTO item VALUES (2, 7)")
    with pytest.raises(ValueError, match=DUPLICATE):
        query()
    con.execute("ROLLBACK")
    query()


def test_a_rollback_that_brings_a_violation_back_is_checked(warm_shop):
    model, con, path, query = warm_shop
    con.execute("INSERT INTO item VALUES (6, -6)")
    with pytest.raises(ValueError, match=NEGATIVE):
        query()
    for rollback in (lambda: con.execute("ROLLBACK"), lambda: model.con.rollback()):
        con.execute("BEGIN")
        con.execute("DELETE FROM item WHERE id = 6")
        query()
        query()
        rollback()
        with pytest.raises(ValueError, match=NEGATIVE):
            query()


def test_an_appended_frame_is_checked(warm_shop):
    import pandas as pd

    model, con, path, query = warm_shop
    model.con.append("item", pd.DataFrame({"id": [1], "amount": [3]}))
    with pytest.raises(ValueError, match=DUPLICATE):
        query()


def test_a_changed_model_is_checked_again(warm_shop, probe_runs):
    model, con, path, query = warm_shop
    item = model.concepts[0]
    model.require("small", item.amount < 15)
    with pytest.raises(ValueError, match="^Requirement 'small' violated by \\d+ (row\\(s\\): .+|aggregate group\\(s\\))$"):
        query()


@pytest.mark.parametrize("violation", sorted(VIOLATIONS))
def test_a_transaction_begun_before_a_passed_check_and_committed_after_it_is_checked(warm_shop, violation):
    """Its writes and its commit take no transaction number; they are statements all the same."""
    model, con, path, query = warm_shop
    sql, message, oracle = VIOLATIONS[violation]
    other = con.cursor()
    other.execute("BEGIN")
    other.execute("SELECT count(*) FROM item").fetchall()  # the transaction takes its number here
    query()
    query()  # a check that passed after that transaction began
    other.execute(sql)
    other.execute("COMMIT")
    other.close()
    with pytest.raises(ValueError, match=message):
        query()
    assert con.execute(oracle).fetchall()


# The violations written by one statement that waits inside itself until it is let go (`gate()`).
GATED = {
    "inserted duplicate": "INSERT INTO item SELECT 1, 99 WHERE gate()",
    "updated into a duplicate": "UPDATE item SET id = 2 WHERE id = 1 AND gate()",
    "updated value": "UPDATE item SET amount = -1 WHERE id = 2 AND gate()",
    "inserted value": "INSERT INTO item SELECT 4, -5 WHERE gate()",
}


# The connection beside the model's on which that statement runs.
GATED_ROADS = {
    "a cursor": lambda con, path: con.cursor(),
    "a second connection": lambda con, path: duckdb.connect(path, config={"allow_unsigned_extensions": "true"}),
}


@pytest.mark.parametrize("road", sorted(GATED_ROADS))
@pytest.mark.parametrize("violation", sorted(GATED))
def test_a_write_running_through_a_passed_check_is_checked_once_it_committed(warm_shop, violation, road):
    """DuckDB numbers a statement when it begins: one that began before a check and commits after
    its probes takes no number then. The check that probed while it ran must not stand later (it
    did: the next queries answered over the duplicate or the broken requirement)."""
    model, con, path, query = warm_shop
    _sql, message, oracle = VIOLATIONS[violation]
    other = GATED_ROADS[road](con, path)
    with write_held_open(other, GATED[violation]):
        # The statement runs, uncommitted: the checks probe and pass on the rows as they were.
        before = query()
        assert query().equals(before)
    other.close()
    # The oracle reads after the query: a read of its own would make the check probe.
    with pytest.raises(ValueError, match=message):
        query()
    assert con.execute(oracle).fetchall()


def _end_still_open(model, con, path, sql):
    con.execute(sql)


def _end_with_commit(model, con, path, sql):
    con.execute(sql)
    con.execute("COMMIT")


def _end_with_the_commit_call(model, con, path, sql):
    con.execute(sql)
    con.commit()


def _end_with_rollback_then_write(model, con, path, sql):
    con.execute("ROLLBACK")
    con.execute(sql)


def _end_with_commit_then_write_elsewhere(model, con, path, sql):
    con.execute("COMMIT")
    through_second_connection(model, con, path, sql)


# After a check inside a transaction begun outside, the violation is written, then the transaction ends.
AFTER_A_CHECK_INSIDE = {
    "still open": _end_still_open,
    "committed": _end_with_commit,
    "committed by the connection's call": _end_with_the_commit_call,
    "rolled back, then written": _end_with_rollback_then_write,
    "committed, then written by a second connection": _end_with_commit_then_write_elsewhere,
}

# What makes the check inside the transaction probe without comparing the database's numbers.
BEFORE_A_CHECK_INSIDE = {
    "a write through the model": lambda model, item: model.con.execute("INSERT INTO item VALUES (7, 70)"),
    "a new requirement": lambda model, item: model.require("below_1000", item.amount < 1000),
}


@pytest.mark.parametrize("before", sorted(BEFORE_A_CHECK_INSIDE))
@pytest.mark.parametrize("after", sorted(AFTER_A_CHECK_INSIDE))
@pytest.mark.parametrize("violation", ["inserted duplicate", "inserted value"])
def test_a_check_that_probed_inside_a_transaction_begun_outside_is_not_trusted_after_it(
        warm_shop, probe_runs, before, after, violation):
    """Such a check reads one mark, inside the transaction: its pass never stands for a later write."""
    model, con, path, query = warm_shop
    sql, message, oracle = VIOLATIONS[violation]
    con.execute("BEGIN")
    BEFORE_A_CHECK_INSIDE[before](model, model.concepts[0])
    query()
    assert probe_runs[0] >= 1
    AFTER_A_CHECK_INSIDE[after](model, con, path, sql)
    with pytest.raises(ValueError, match=message):
        query()
    assert con.execute(oracle).fetchall()


# A graph call's statement makes the engine read on its own connections (its kept graph, or the
# check of it): the engine counts those reads for the calling connection, so a passed check still
# stands after them, and every write beside them is still seen.

GRAPH_EDGES = [("a", "b"), ("b", "c"), ("d", "e")]


@pytest.fixture
def graph_shop(tmp_path):
    """A graph beside `item`, a table without a key constraint (its identity check reads rows)."""
    path = str(tmp_path / "graph_shop.duckdb")
    model = Model("graph_shop", db_path=path)
    g = Graph(model, directed=True, weighted=False)
    con = model.con
    con.execute("CREATE TABLE item (id INTEGER)")
    con.execute("INSERT INTO item VALUES (1), (2)")
    item = model.Concept("Item", table_name="item", identify_by={"id": Integer})
    model.require("small_id", item.id < 100)
    con.execute("INSERT INTO node (id) SELECT unnest(?::VARCHAR[])", [list("abcdef")])
    for i, (u, v) in enumerate(GRAPH_EDGES):
        con.execute("INSERT INTO edge (id) VALUES (?)", ["e%d" % i])
        con.execute("INSERT INTO rel_edge_src_node (source_id, target_id) VALUES (?, ?)", ["e%d" % i, u])
        con.execute("INSERT INTO rel_edge_dst_node (source_id, target_id) VALUES (?, ?)", ["e%d" % i, v])
    yield model, g, path
    model.close()


def components(g):
    return g.weakly_connected_component().to_df()


def oracle_components(edges=GRAPH_EDGES):
    graph = nx.Graph()
    graph.add_nodes_from("abcdef")
    graph.add_edges_from(edges)
    return sorted(sorted(c) for c in nx.connected_components(graph))


def as_components(df):
    found = {}
    for node, label in df.itertuples(index=False):
        found.setdefault(label, []).append(node)
    return sorted(sorted(nodes) for nodes in found.values())


def warm_graph(g, probe_runs, run=components):
    for _ in range(6):
        before = probe_runs[0]
        run(g)
        if probe_runs[0] == before:
            probe_runs[0] = 0
            return
    pytest.fail("every graph call probed")


def test_graph_calls_leave_a_passed_check_standing(graph_shop, probe_runs):
    model, g, path = graph_shop
    warm_graph(g, probe_runs)
    for _ in range(3):
        assert as_components(components(g)) == oracle_components()
    assert probe_runs[0] == 0


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_write_between_graph_calls_is_checked(graph_shop, probe_runs, writer):
    """The graph call rests on no identity of `item`, but every requirement is checked."""
    model, g, path = graph_shop
    warm_graph(g, probe_runs)
    WRITERS[writer](model, model.con._con, path, "INSERT INTO item VALUES (100)")
    with pytest.raises(ValueError, match="^Requirement 'small_id' violated by \\d+ (row\\(s\\): .+|aggregate group\\(s\\))$"):
        components(g)
    assert model.con._con.execute("SELECT id FROM item WHERE id >= 100").fetchall() == [(100,)]


def _distances_from_a(g):
    model = g.model
    h, s, t = g.Node.ref("h"), g.Node.ref("s"), g.Node.ref("t")
    d = Float.ref("d")
    return model.select(s.id, t.id, d).where(g.distance(from_=h)(s, t, d), h.id == "a").to_df()


def oracle_distances(edges):
    graph = nx.DiGraph()
    graph.add_nodes_from("abcdef")
    graph.add_edges_from(edges)
    return sorted(("a", v, float(d)) for v, d in nx.single_source_shortest_path_length(graph, "a").items())


GRAPH_CALLS = {
    "components": (components, as_components, lambda edges: oracle_components(edges)),
    "distances from a node": (
        _distances_from_a, lambda df: sorted(df.itertuples(index=False, name=None)), oracle_distances),
}


@pytest.mark.parametrize("call", sorted(GRAPH_CALLS))
def test_a_warm_graph_call_reads_its_check_inside_its_own_statement(graph_shop, probe_runs, call):
    """The call's statement notes the check's counters, as it saw them before the engine read. The
    engine's one read of its kept graph (the count of open connections) comes only in the first
    call after someone else's statement (here the statement that reads the counters): a call
    numbered right after it runs no statement of the engine's."""
    model, g, path = graph_shop
    run, rows, oracle = GRAPH_CALLS[call]
    warm_graph(g, probe_runs, run)
    runs = 3
    per_run, frames = _statements_per_query(model, lambda: run(g), runs)
    assert per_run * runs == runs + 1
    assert all(rows(frame) == oracle(GRAPH_EDGES) for frame in frames)
    assert probe_runs[0] == 0


@pytest.mark.parametrize("call", sorted(GRAPH_CALLS))
@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_an_edge_written_between_warm_graph_calls_is_read(graph_shop, probe_runs, writer, call):
    model, g, path = graph_shop
    run, rows, oracle = GRAPH_CALLS[call]
    warm_graph(g, probe_runs, run)
    sql = (
        "INSERT INTO edge (id) VALUES ('e9'); "
        "INSERT INTO rel_edge_src_node (source_id, target_id) VALUES ('e9', 'c'); "
        "INSERT INTO rel_edge_dst_node (source_id, target_id) VALUES ('e9', 'd')"
    )
    WRITERS[writer](model, model.con._con, path, sql)
    if writer == "a transaction begun outside, still open":
        # The engine reads committed rows only: the edge counts once it is committed.
        model.con._con.execute("COMMIT")
    for _ in range(2):
        assert rows(run(g)) == oracle(GRAPH_EDGES + [("c", "d")])


# The primary keys a check reads are read where a probe needs them: a check of no identity reads
# none, and a later check that stands reads them in its own mark. DDL on any road that takes a key
# away, or shadows its table, must still bring the probe back.


@pytest.fixture
def keyed_shop(tmp_path):
    """A model adopting `item` with a primary key on its identity: its identity needs no probe."""
    path = str(tmp_path / "keyed.duckdb")
    con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, amount INTEGER)")
    con.execute("INSERT INTO item VALUES (1, 10), (2, 20), (3, NULL)")
    model = Model("keyed", connection=con)
    item = model.Concept("Item", table_name="item", identify_by={"id": Integer})
    model.Property(f"{item} has {Integer:amount}", column_name="amount")
    yield model, con, path, item
    model.close()
    release_and_close(con)


def _key_dropped(model, con, path, sql):
    con.execute("CREATE OR REPLACE TABLE item AS SELECT * FROM item")
    con.execute(sql)


def _key_dropped_by_a_second_connection(model, con, path, sql):
    other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    other.execute("CREATE OR REPLACE TABLE item AS SELECT * FROM item")
    other.execute(sql)
    other.close()


def _key_dropped_through_the_model(model, con, path, sql):
    model.con.execute("CREATE OR REPLACE TABLE item AS SELECT * FROM item")
    model.con.execute(sql)


def _shadowed_by_a_temporary_table(model, con, path, sql):
    con.execute("CREATE TEMPORARY TABLE item AS SELECT * FROM main.item")
    con.execute(sql)


KEY_CHANGES = {
    "key dropped on the raw connection": _key_dropped,
    "key dropped by a second connection": _key_dropped_by_a_second_connection,
    "key dropped through the model": _key_dropped_through_the_model,
    "table shadowed by a temporary one": _shadowed_by_a_temporary_table,
}


@pytest.mark.parametrize("change", sorted(KEY_CHANGES))
@pytest.mark.parametrize("first", ["a query resting on no identity", "a check of every identity"])
def test_a_key_taken_away_after_a_passed_check_is_probed(keyed_shop, change, first):
    model, con, path, item = keyed_shop
    plain = model.where(item.amount > 5).select(item.id, item.amount)
    counted = model.where(item.amount > 5).select(item.id, count(item).alias("n"))
    for _ in range(2):
        plain.to_df()
    if first == "a check of every identity":
        model.check_requirements()
        model.check_requirements()
    assert sorted(counted.to_df()["n"]) == [1, 1]
    KEY_CHANGES[change](model, con, path, "INSERT INTO item VALUES (1, 99)")
    assert con.execute(DUPLICATES_SQL).fetchall() == [(1,)]
    with pytest.raises(ValueError, match=DUPLICATE):
        model.check_requirements()
    # The next check after the violation, and a query's own check of every identity, find it too.
    with pytest.raises(ValueError, match=DUPLICATE):
        model.check_requirements()


# A plan compiled while the table held its primary key rests on that key: the check after the key
# is gone must find a duplicate, and a plan that counted the key's rows as entities must count them
# as a checked identity does (a single NULL key is no entity).
LOST_KEY_QUERIES = {
    "per id, warm": (lambda item: model_of(item).where(item.amount > 5).select(item.id, count(item).alias("n")),
                     "SELECT id, count(id) FROM item WHERE amount > 5 GROUP BY id"),
    "whole count, compiled after": (lambda item: model_of(item).select(count(item).alias("n")),
                                    "SELECT count(id) FROM item"),
}


def model_of(item):
    return item.model


@pytest.mark.parametrize("query", sorted(LOST_KEY_QUERIES))
@pytest.mark.parametrize("change", sorted(KEY_CHANGES))
@pytest.mark.parametrize("rows", ["a duplicate identity", "a NULL identity"])
def test_a_plan_resting_on_a_primary_key_is_checked_once_the_key_is_gone(keyed_shop, change, query, rows):
    model, con, path, item = keyed_shop
    build, oracle = LOST_KEY_QUERIES[query]
    if query.endswith("warm"):
        for _ in range(2):
            assert sorted(build(item).to_df()["n"]) == [1, 1]
    else:
        model.where(item.amount > 5).select(item.id, item.amount).to_df()
    inserted = "(1, 99)" if rows == "a duplicate identity" else "(NULL, 7)"
    KEY_CHANGES[change](model, con, path, "INSERT INTO item VALUES " + inserted)
    for _ in range(2):
        if rows == "a duplicate identity":
            with pytest.raises(ValueError, match=DUPLICATE):
                build(item).to_df()
            continue
        frame = build(item).to_df()
        expected = con.execute(oracle).fetchall()
        assert sorted(map(tuple, frame.astype(object).where(frame.notna(), None).values.tolist()),
                      key=repr) == sorted(expected, key=repr)


def test_a_navigation_through_a_primary_key_that_is_gone_finds_the_duplicate(tmp_path):
    """A join through the target's key found one row per line while the key held; a second target
    row with the same key would double the line once the key is gone."""
    con = duckdb.connect(str(tmp_path / "nav.duckdb"), config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE shop (id INTEGER PRIMARY KEY, city VARCHAR)")
    con.execute("CREATE TABLE line (id INTEGER PRIMARY KEY, shop_id INTEGER, qty INTEGER)")
    con.execute("INSERT INTO shop VALUES (1, 'Oslo'), (2, 'Rome')")
    con.execute("INSERT INTO line VALUES (10, 1, 3), (11, 1, 4), (12, 2, 5), (13, NULL, 6)")
    model = Model("nav", connection=con)
    shop = model.Concept("Shop", table_name="shop", identify_by={"id": Integer})
    line = model.Concept("Line", table_name="line", identify_by={"id": Integer})
    model.Property(f"{shop} has {String:city}", column_name="city")
    model.Property(f"{line} has {Integer:qty}", column_name="qty")
    model.Property(f"{line} has {shop:store}", mapped_to=ForeignKey("shop_id"))
    try:
        per_city = model.select(line.store.city, sum_(line.qty).alias("q"))
        assert sorted(per_city.to_df().itertuples(index=False, name=None)) == [("Oslo", 7), ("Rome", 5)]
        con.execute("CREATE OR REPLACE TABLE shop AS SELECT * FROM shop")
        con.execute("INSERT INTO shop VALUES (1, 'Bern')")
        for _ in range(2):
            with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Shop'$"):
                per_city.to_df()
        con.execute("DELETE FROM shop WHERE city = 'Bern'")
        assert sorted(per_city.to_df().itertuples(index=False, name=None)) == [("Oslo", 7), ("Rome", 5)]
    finally:
        model.close()
        release_and_close(con)


def test_a_check_after_one_that_read_no_keys_reads_them_in_its_mark(keyed_shop, probe_runs, monkeypatch):
    """The keyed identity is spared its probe without a statement of its own for the keys."""
    model, con, path, item = keyed_shop
    plain = model.where(item.amount > 5).select(item.id, item.amount)
    for _ in range(3):
        plain.to_df()
    reads = []
    real = model_requirements._read
    monkeypatch.setattr(model_requirements, "_read", lambda m, sql: reads.append(sql) or real(m, sql))
    probe_runs[0] = 0
    model.check_requirements()
    assert probe_runs[0] == 0 and reads == []
    frame = model.where(item.amount > 5).select(item.id, count(item).alias("n")).to_df()
    assert sorted(zip(frame["id"], frame["n"])) == [(1, 1), (2, 1)]
