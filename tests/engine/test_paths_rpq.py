"""Regular path queries end to end, against an oracle written with networkx.

Small generated graphs with cycles over two relationships (labels a and b). The oracle lists the
paths from each start with networkx's graph (simple edge paths for ACYCLIC, a depth-first listing
of its out-edges otherwise, walks cut at a length that the tiny graphs never need to reach), keeps
those whose label string the pattern matches (Python's own regex engine), and applies the selector.
"""

import os
import random
import re
from collections import defaultdict

import networkx as nx
import pandas as pd
import pytest

from morvik_duckdb import rpq

NODES = 6
WALK_LENGTH_CUT = 9

# (pattern builder over the two relationships, the same pattern as a Python regex over "a"/"b")
PATTERNS = {
    "a+": (lambda a, b: rpq.plus(a), "a+"),
    "(a|b)*": (lambda a, b: rpq.star(rpq.alt(a, b)), "[ab]*"),
    "a.b*": (lambda a, b: rpq.seq(a, rpq.star(b)), "ab*"),
    "a{2,3}.b?": (lambda a, b: rpq.seq(rpq.repeat(a, 2, 3), rpq.opt(b)), "a{2,3}b?"),
}

SELECTORS = {
    "ANY": "ANY",
    "ANY_K": ("ANY_K", 2),
    "ANY_SHORTEST": "ANY_SHORTEST",
    "ALL_SHORTEST": "ALL_SHORTEST",
    "REACHABLE": "REACHABLE",
    "SHORTEST_K": rpq.Selector.SHORTEST(3),
    "SHORTEST_K_GROUPS": rpq.Selector.SHORTEST_GROUPS(2),
}
RESTRICTORS = ["WALK", "TRAIL", "SIMPLE", "ACYCLIC"]


def _graph(seed):
    """A labelled multigraph with a cycle through node 0 and random extra edges."""
    rng = random.Random(seed)
    edges = {(0, "a", 1), (1, "a", 2), (2, "a", 0), (2, "b", 3)}
    while len(edges) < 12:
        s, t = rng.randrange(NODES), rng.randrange(NODES)
        edges.add((s, rng.choice("ab"), t))
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(range(NODES))
    for s, label, t in sorted(edges):
        graph.add_edge(s, t, key=label)
    return graph


def _oracle_paths(graph, start, regex, restrictor):
    """(nodes, labels) of every path from `start` allowed by the restrictor that the regex matches."""
    found = []
    if restrictor == "ACYCLIC":
        candidates = [[]]
        for target in graph.nodes:
            if target != start:
                candidates.extend(nx.all_simple_edge_paths(graph, start, target))
        for edges in candidates:
            nodes = [start] + [t for _, t, _ in edges]
            found.append((tuple(nodes), tuple(k for _, _, k in edges)))
    else:
        stack = [((start,), (), ())]
        while stack:
            nodes, labels, used = stack.pop()
            found.append((nodes, labels))
            if restrictor == "SIMPLE" and len(nodes) > 1 and nodes[-1] == start:
                continue
            if restrictor == "WALK" and len(labels) >= WALK_LENGTH_CUT:
                continue
            for _, t, key in graph.out_edges(nodes[-1], keys=True):
                edge = (nodes[-1], key, t)
                if restrictor == "TRAIL" and edge in used:
                    continue
                if restrictor == "SIMPLE" and t in nodes and t != start:
                    continue
                stack.append((nodes + (t,), labels + (key,), used + (edge,)))
    return [p for p in found if re.fullmatch(regex, "".join(p[1]))]


def _by_target(paths):
    groups = defaultdict(list)
    for nodes, labels in paths:
        groups[nodes[-1]].append((nodes, labels))
    return groups


@pytest.fixture(scope="module")
def people(extension_path):
    from morvik_duckdb import Integer
    from morvik_duckdb.model.model import Model

    model = Model("rpq_oracle")
    person = model.Concept("Person", identify_by={"pid": Integer})
    a = model.Relationship("{Concept:Person} goes {Concept:Person:a}")
    b = model.Relationship("{Concept:Person} jumps {Concept:Person:b}")
    yield model, person, a, b
    model.close()


def _load(model, graph):
    con = model.con
    for table in ("rel_person_a_person", "rel_person_b_person", "person"):
        con.execute("DELETE FROM " + table)
    con.execute("INSERT INTO person (pid) SELECT range FROM range(" + str(NODES) + ")")
    for s, t, label in graph.edges(keys=True):
        con.execute("INSERT INTO rel_person_" + label + "_person (source_id, target_id) VALUES (?, ?)", [s, t])


def _missing(value):
    return value is None or (not hasattr(value, "__len__") and pd.isna(value))


def _engine_rows(model, a, b, pattern, selector, restrictor, start):
    query = model.rpq(start, PATTERNS[pattern][0](a, b), selector=SELECTORS[selector], restrictor=restrictor)
    r = query.paths()
    df = model.select(r.path_id, r.src, r.dst, r.length, r.nodes, r.labels, r.group, r.rank).to_df()
    rows = []
    for rec in df.to_dict("records"):
        nodes = None if _missing(rec["nodes"]) else tuple(int(n) for n in rec["nodes"])
        labels = None if _missing(rec["labels"]) else tuple(rec["labels"])
        group = None if pd.isna(rec["group"]) else int(rec["group"])
        rows.append((int(rec["dst"]), int(rec["length"]), nodes, labels, group))
    return rows


CASES = [
    pytest.param(seed, pattern, selector, restrictor, id=f"{seed}-{pattern}-{selector}-{restrictor}")
    for seed in (1, 2)
    for pattern in PATTERNS
    for selector in SELECTORS
    for restrictor in RESTRICTORS
]


@pytest.mark.parametrize("seed, pattern, selector, restrictor", CASES)
def test_rpq_matches_networkx_oracle(people, seed, pattern, selector, restrictor):
    model, person, a, b = people
    graph = _graph(seed)
    _load(model, graph)
    rows = _engine_rows(model, a, b, pattern, selector, restrictor, 0)
    _assert_oracle_rows(rows, graph, 0, pattern, selector, restrictor)


def _assert_oracle_rows(rows, graph, start, pattern, selector, restrictor):
    """The engine's rows from `start` are the paths the oracle allows, as the selector picks them."""
    expected = _by_target(_oracle_paths(graph, start, PATTERNS[pattern][1], restrictor))
    got = defaultdict(list)
    for dst, length, nodes, labels, group in rows:
        got[dst].append((length, nodes, labels, group))
        if nodes is not None:
            assert len(nodes) == length + 1 and nodes[0] == start and nodes[-1] == dst
            assert (nodes, labels) in expected[dst], "the engine's path is no allowed match"
    assert set(got) == set(expected)
    for target, paths in expected.items():
        lengths = sorted(len(labels) for _, labels in paths)
        shortest = lengths[0]
        mine = got[target]
        mine_lengths = sorted(m[0] for m in mine)
        distinct_paths = {(m[1], m[2]) for m in mine}
        assert len(distinct_paths) == len(mine), "a path is returned twice"
        if selector in ("ANY", "ANY_SHORTEST", "REACHABLE"):
            assert mine_lengths == [shortest]
        elif selector == "ALL_SHORTEST":
            assert distinct_paths == {p for p in paths if len(p[1]) == shortest}
        elif selector == "ANY_K":
            assert len(mine) == min(2, len(paths))
        elif selector == "SHORTEST_K":
            assert mine_lengths == lengths[:3]
        elif selector == "SHORTEST_K_GROUPS":
            kept = sorted(set(lengths))[:2]
            assert distinct_paths == {p for p in paths if len(p[1]) in kept}
            assert {(m[0], m[3]) for m in mine} == {(n, kept.index(n) + 1) for n in kept}
        if selector == "REACHABLE":
            assert all(m[1] is None for m in mine)


ISOLATED = NODES  # an entity that no edge touches


@pytest.mark.parametrize("selector", SELECTORS)
@pytest.mark.parametrize("restrictor", RESTRICTORS)
@pytest.mark.parametrize("pattern", ["(a|b)*", "a+"])
def test_a_start_without_edges_has_its_empty_path(people, pattern, selector, restrictor):
    model, person, a, b = people
    graph = _graph(1)
    _load(model, graph)
    model.con.execute("INSERT INTO person (pid) VALUES (?)", [ISOLATED])
    graph.add_node(ISOLATED)
    literal = _engine_rows(model, a, b, pattern, selector, restrictor, ISOLATED)
    _assert_oracle_rows(literal, graph, ISOLATED, pattern, selector, restrictor)
    assert len(literal) == (1 if pattern == "(a|b)*" else 0)
    # The concept start gives the same rows for that entity; a list start gives each start its own.
    query = model.rpq(
        person, PATTERNS[pattern][0](a, b), selector=SELECTORS[selector], restrictor=restrictor,
        start_where=person.pid == ISOLATED,
    )
    r = query.paths()
    concept = model.select(r.src, r.dst, r.length).to_df()
    assert sorted(map(tuple, concept.values.tolist())) == [(ISOLATED, d, n) for d, n, *_ in literal]
    both = _engine_rows(model, a, b, pattern, selector, restrictor, [ISOLATED, 0, ISOLATED])
    alone = _engine_rows(model, a, b, pattern, selector, restrictor, 0)
    assert sorted(both, key=repr) == sorted(alone + literal, key=repr)


@pytest.mark.parametrize("keyed", [True, False], ids=["keyed", "no-key"])
@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_a_literal_start_on_a_table_with_or_without_keys(extension_path, keyed, road):
    from morvik_duckdb import String
    from morvik_duckdb.model.model import Model

    model = Model("rpq_empty_path")
    try:
        key = " PRIMARY KEY" if keyed else ""
        model.con.execute(f"CREATE TABLE v (id VARCHAR{key})")
        model.con.execute("INSERT INTO v VALUES ('a'), ('b'), ('z')")
        v = model.Concept("V", table_name="v", identify_by={"id": String})
        v.ta = model.Relationship(f"{v} goes {v:ta}")
        model.con.execute("INSERT INTO rel_v_ta_v VALUES ('a', 'b')")
        for start, expected in [("z", [("z", "z", 0)]), ("a", [("a", "a", 0), ("a", "b", 1)]), ("q", [])]:
            r = model.rpq(start, rpq.star(v.ta)).paths()
            query = model.select(r.src, r.dst, r.length)
            rows = query.to_df().values.tolist() if road == "to_df" else model.con.execute(query.to_sql()).fetchall()
            assert sorted(map(tuple, rows)) == expected
    finally:
        model.close()


def test_start_from_a_concept_narrowed_by_a_filter_and_an_end(people):
    model, person, a, b = people
    graph = _graph(1)
    _load(model, graph)
    end = person.ref()
    r = model.rpq(person, a, start_where=person.pid >= 4, end=end).paths()
    df = model.select(r.src, r.dst, end.pid).to_df()
    got = sorted((int(x.src), int(x.dst), int(x.pid)) for x in df.itertuples())
    expected = sorted((s, t, t) for s, t, k in graph.edges(keys=True) if k == "a" and s >= 4)
    assert got == expected


def test_an_end_reference_stays_tied_after_other_queries(people):
    """The end reference is named by the query as it is compiled; its walk must follow it."""
    model, person, a, b = people
    graph = _graph(1)
    _load(model, graph)
    for _ in range(3):  # other queries advance the model's numbering of generated names
        model.select(person.ref().pid).to_df()
    end = person.ref()
    r = model.rpq(person, a, end=end).paths()
    query = model.select(r.src, r.dst, end.pid)
    expected = sorted((s, t, t) for s, t, k in graph.edges(keys=True) if k == "a")
    for rows in (query.to_df().itertuples(index=False), model.con.execute(query.to_sql()).fetchall()):
        assert sorted(tuple(int(v) for v in row) for row in rows) == expected


@pytest.mark.parametrize(
    "start",
    ["0' OR '1'='1", "0'); DROP TABLE person; --", "0\" OR 1=1 --", "0 OR 1=1"],
)
def test_injected_start_values_stay_data(people, start):
    model, person, a, b = people
    _load(model, _graph(1))
    r = model.rpq(start, a).paths()
    assert len(model.select(r.dst).to_df()) == 0
    assert model.con.execute("SELECT count(*) FROM person").fetchone()[0] == NODES


@pytest.mark.parametrize(
    "selector, message",
    [
        (("ANY_K", 0), "needs k of at least 1"),
        ("ANY_K", "needs k of at least 1"),
        (rpq.Selector.SHORTEST(-2), "needs k of at least 1"),
    ],
)
def test_selector_counts_below_one_are_refused_when_run(people, selector, message):
    import duckdb

    model, person, a, b = people
    r = model.rpq(0, a, selector=selector).paths()
    with pytest.raises(duckdb.Error, match=message):
        model.select(r.dst).to_df()


def test_unbounded_walk_on_a_cycle_ends(people):
    model, person, a, b = people
    con = model.con
    _load(model, _graph(1))
    con.execute("DELETE FROM rel_person_a_person")
    con.execute("INSERT INTO rel_person_a_person VALUES (0, 1), (1, 0)")
    r = model.rpq(0, rpq.plus(a), selector=rpq.Selector.SHORTEST(4)).paths()
    lengths = sorted(int(x) for x in model.select(r.length).to_df()["length"])
    assert lengths == [1, 2, 3, 4, 5, 6, 7, 8]


def test_text_keys_keep_their_type_and_quotes(extension_path):
    from morvik_duckdb import String
    from morvik_duckdb.model.model import Model

    model = Model("rpq_text_keys")
    try:
        model.Concept("City", identify_by={"name": String})
        road = model.Relationship("{Concept:City} has road to {Concept:City:road}")
        names = ["Oslo", "O'Hare", "a,b]", "Ål"]
        model.con.execute("INSERT INTO city (name) VALUES (?), (?), (?), (?)", names)
        for s, t in [(0, 1), (1, 2), (2, 3), (3, 0)]:
            model.con.execute(
                "INSERT INTO rel_city_road_city (source_id, target_id) VALUES (?, ?)", [names[s], names[t]]
            )
        r = model.rpq("O'Hare", rpq.plus(road), selector="ANY_SHORTEST").paths()
        df = model.select(r.dst, r.length, r.nodes).to_df()
        got = {row.dst: (int(row.length), list(row.nodes)) for row in df.itertuples()}
        assert got == {
            "a,b]": (1, ["O'Hare", "a,b]"]),
            "Ål": (2, ["O'Hare", "a,b]", "Ål"]),
            "Oslo": (3, ["O'Hare", "a,b]", "Ål", "Oslo"]),
            "O'Hare": (4, ["O'Hare", "a,b]", "Ål", "Oslo", "O'Hare"]),
        }
    finally:
        model.close()


SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))


@pytest.fixture(scope="module")
def keyless_people(extension_path):
    """The people of `people` over tables made before the model, without any key."""
    from morvik_duckdb import Integer
    from morvik_duckdb.model.model import Model

    model = Model("rpq_oracle_keyless")
    model.con.execute("CREATE TABLE person (pid BIGINT)")
    for label in "ab":
        model.con.execute(f"CREATE TABLE rel_person_{label}_person (source_id BIGINT, target_id BIGINT)")
    person = model.Concept("Person", identify_by={"pid": Integer})
    a = model.Relationship("{Concept:Person} goes {Concept:Person:a}")
    b = model.Relationship("{Concept:Person} jumps {Concept:Person:b}")
    yield model, person, a, b
    model.close()


@pytest.mark.parametrize("seed", SEEDS)
def test_random_queries_on_keyless_edges_match_networkx(keyless_people, seed):
    """Random patterns, selectors, restrictors and starts over edges whose rows repeat (the same
    edge, stated twice) and rows with a NULL end (no edge), against the oracle on the edges."""
    model, person, a, b = keyless_people
    rng = random.Random(seed)
    graph = _graph(seed + 100)
    _load(model, graph)
    con = model.con
    for s, t, label in graph.edges(keys=True):
        if rng.random() < 0.3:
            con.execute(f"INSERT INTO rel_person_{label}_person VALUES (?, ?)", [s, t])
    for label in "ab":
        con.execute(f"INSERT INTO rel_person_{label}_person VALUES (NULL, 1), (2, NULL), (NULL, NULL)")
    for _ in range(6):
        pattern, selector, restrictor = rng.choice(list(PATTERNS)), rng.choice(list(SELECTORS)), rng.choice(RESTRICTORS)
        start = rng.randrange(NODES)
        rows = _engine_rows(model, a, b, pattern, selector, restrictor, start)
        _assert_oracle_rows(rows, graph, start, pattern, selector, restrictor)
