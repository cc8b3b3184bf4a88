"""The graph road of Datalog evaluation over text keys: the walk numbers the texts as it reads them
and writes each number back as its text. Its rows must be exactly those of the rounds (the setting
vesk_datalog_graph_road off), of hand-written recursive SQL and of networkx, for keys that differ
only in case or a trailing space, are empty, long or not ASCII, with NULL ends and ends that are no
entity, into keyed and keyless tables."""

import random
import uuid

import networkx as nx
import pytest

from test_datalog_engine_evaluation import (
    CATALOG,
    CLOSURE_SQL,
    SCHEMA,
    TC_BASE,
    TC_STEP,
    TROPICAL,
    col,
    const,
    evaluate,
    fixpoint_oracle,
    load_edges,
    op,
    prim,
    register,
    rows,
)
from test_datalog_engine_graph_road import (
    DIST,
    TC_LEFT,
    TC_LINK_BASE,
    TC_LINK_LEFT,
    TC_LINK_STEP,
    closure_of,
    dist_rules,
    on_both_roads,
    register_roads_from,
    takes_graph_road,
)

# Eight node keys that a comparison of texts must keep apart.
KEYS = ["", "a", "A", "a ", "o'brien", "ünïcode-ключ", "a key longer than the twelve inlined bytes", "n8"]
TEXT_SCHEMA = (SCHEMA.replace("id BIGINT", "id VARCHAR").replace("src BIGINT", "src VARCHAR")
               .replace("dst BIGINT", "dst VARCHAR").replace("boss BIGINT", "boss VARCHAR"))


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


@pytest.fixture
def text_graph(con):
    con.execute(TEXT_SCHEMA)
    con.executemany("INSERT INTO node (id) VALUES (?)", [[k] for k in KEYS])
    for fn, *args in CATALOG:
        con.execute(f"SELECT {fn}({', '.join('?' * len(args))})", args).fetchall()
    return con


def random_text_edges(seed, count=22, keys=KEYS):
    rng = random.Random(seed)
    edges = {}
    while len(edges) < count:
        edges[(rng.choice(keys), rng.choice(keys))] = rng.choice((0.0, 0.5, 1.0, 2.5, 4.0))
    return [(a, b, w) for (a, b), w in sorted(edges.items())]


# Duplicates, a self-loop, NULL ends, and ends that are no node ('a  ', 'B').
ROUGH_TEXT_EDGES = [("a", "A", 1.0), ("a", "A", 1.0), ("A", "a ", 4.0), ("a ", "a ", 1.0), ("a ", "a", 0.5),
                    (None, "A", 1.0), ("", None, 1.0), ("o'brien", "a  ", 1.0), ("a  ", "n8", 1.0),
                    ("n8", "", 1.0), ("", "B", 1.0), ("ünïcode-ключ", "o'brien", 3.0), (KEYS[6], "ünïcode-ключ", 1.0)]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("rules", [(TC_BASE, TC_STEP), (TC_BASE, TC_LEFT), (TC_LINK_BASE, TC_LINK_STEP),
                                   (TC_LINK_BASE, TC_LINK_LEFT)],
                         ids=["extended at the end", "extended at the front", "along the link's rows",
                              "along the link's rows, at the front"])
def test_a_closure_over_text_keys_takes_the_graph_road(text_graph, rules, seed):
    edges = random_text_edges(seed)
    load_edges(text_graph, edges)
    register(text_graph, *rules)
    assert takes_graph_road(text_graph)
    on_graph, by_rounds = on_both_roads(text_graph, "SELECT * FROM reach")
    assert on_graph == by_rounds == closure_of(edges) == rows(text_graph, CLOSURE_SQL)


@pytest.mark.parametrize("rules", [(TC_BASE, TC_STEP), (TC_LINK_BASE, TC_LINK_STEP), (TC_LINK_BASE, TC_LINK_LEFT)],
                         ids=["joined edges", "the link's rows", "the link's rows, at the front"])
def test_text_ends_that_are_null_or_no_node_give_no_edge(text_graph, rules):
    load_edges(text_graph, ROUGH_TEXT_EDGES)
    register(text_graph, *rules)
    assert takes_graph_road(text_graph)
    on_graph, by_rounds = on_both_roads(text_graph, "SELECT * FROM reach")
    clean = [(a, b, w) for a, b, w in ROUGH_TEXT_EDGES if a in KEYS and b in KEYS]
    assert on_graph == by_rounds == closure_of(clean)
    assert ("a", "a ") in on_graph and ("a", "a  ") not in on_graph


@pytest.mark.parametrize("pairs", ["few", "many"])
@pytest.mark.parametrize(
    "definition",
    ["src VARCHAR, dst VARCHAR, PRIMARY KEY (src, dst)", "src VARCHAR NOT NULL, dst VARCHAR NOT NULL",
     "note VARCHAR DEFAULT 'derived', dst VARCHAR, src VARCHAR, PRIMARY KEY (src, dst)", "src VARCHAR, dst VARCHAR"],
    ids=["key on both ends", "not null ends", "more columns, ends swapped", "no constraint"],
)
def test_a_closure_over_text_keys_fills_its_table_as_defined(text_graph, definition, pairs):
    # "many": more than 5,000 pairs, where a plain bridge is made anew and the others take the
    # pairs through the work table.
    names = KEYS + [f"k{i:03}" for i in range(120 if pairs == "many" else 10)]
    text_graph.execute("INSERT INTO node (id) SELECT * FROM unnest(?)", [names[len(KEYS):]])
    text_graph.execute("DROP TABLE reach")
    text_graph.execute(f"CREATE TABLE reach ({definition})")
    text_graph.execute("INSERT INTO reach (src, dst) VALUES ('k001', 'stale')")
    chain = [(names[i], names[i + 1], 1.0) for i in range(len(names) - 1)]
    edges = sorted(set(random_text_edges(4, 40, names) + chain))
    load_edges(text_graph, edges)
    register(text_graph, TC_BASE, TC_STEP)
    assert takes_graph_road(text_graph)
    expected = closure_of(edges)
    assert len(expected) > (5_000 if pairs == "many" else 10)
    assert rows(text_graph, "SELECT src, dst FROM reach") == expected == rows(text_graph, CLOSURE_SQL)
    if "note" in definition:
        assert rows(text_graph, "SELECT DISTINCT note FROM reach") == [("derived",)]


@pytest.mark.parametrize("seed", [5, 6, 7])
def test_least_path_values_over_text_keys(text_graph, seed):
    edges = random_text_edges(seed) + [("a", None, 1.0), (None, "a", 0.0), ("a", "no node", 0.5)]
    load_edges(text_graph, edges)
    source = "o'brien"
    register(text_graph, *dist_rules(TROPICAL, op("+", col("dist", "a"), prim("w")), sources=((quoted(source), "0"),)))
    assert takes_graph_road(text_graph)
    on_graph, by_rounds = on_both_roads(text_graph, DIST)
    assert on_graph == by_rounds
    clean = [(a, b, w) for a, b, w in edges if a in KEYS and b in KEYS]
    g = nx.DiGraph()
    g.add_node(source)
    g.add_weighted_edges_from(clean)
    assert dict(on_graph) == pytest.approx(nx.single_source_dijkstra_path_length(g, source))
    assert dict(on_graph) == pytest.approx(fixpoint_oracle(clean, {source: 0.0}, min, lambda v, w: v + w))


@pytest.mark.parametrize("key_type", ["VARCHAR", "UUID"])
@pytest.mark.parametrize("keyed", [True, False], ids=["keyed", "keyless"])
def test_least_path_values_over_text_foreign_keys(con, keyed, key_type):
    """dist(q) = min(dist(p) + r.w) over roads r: p -> q, the nodes and roads keyed by text (or by
    UUIDs, walked by their texts)."""
    key = " PRIMARY KEY" if keyed else ""
    con.execute(f"CREATE TABLE node (id {key_type}{key}, dist DOUBLE)")
    con.execute(f"CREATE TABLE road (id VARCHAR{key}, src_id {key_type}, dst_id {key_type}, w DOUBLE)")
    as_key = {k: (k if key_type == "VARCHAR" else uuid.UUID(int=i * 2 ** 100 + 1)) for i, k in enumerate(KEYS)}
    as_key[None] = None
    edges = [(as_key[a], as_key[b], w) for a, b, w in random_text_edges(8) + [(None, "a", 1.0), ("a", None, 1.0)]]
    con.executemany("INSERT INTO node (id) VALUES (?)", [[as_key[k]] for k in KEYS])
    con.executemany("INSERT INTO road VALUES (?, ?, ?, ?)", [[f"r{i}", *e] for i, e in enumerate(edges)])
    register_roads_from(con, const(quoted(str(as_key["a"]))))
    assert takes_graph_road(con)
    on_graph, by_rounds = on_both_roads(con, DIST)
    assert on_graph == by_rounds
    clean = [(a, b, w) for a, b, w in edges if a is not None and b is not None]
    assert dict(on_graph) == pytest.approx(fixpoint_oracle(clean, {as_key["a"]: 0.0}, min, lambda v, w: v + w))


def test_a_closure_over_text_keys_is_recomputed_without_stale_rows(text_graph):
    register(text_graph, TC_BASE, TC_STEP)
    load_edges(text_graph, [("a", "A", 1.0), ("A", "a ", 1.0)])
    evaluate(text_graph)
    assert rows(text_graph, "SELECT * FROM reach") == [("A", "a "), ("a", "A"), ("a", "a ")]
    load_edges(text_graph, [("A", "a", 1.0), ("a", "A", 1.0)])
    assert takes_graph_road(text_graph)
    assert rows(text_graph, "SELECT * FROM reach") == [("A", "A"), ("A", "a"), ("a", "A"), ("a", "a")]
