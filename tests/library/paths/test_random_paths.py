"""Random regular path queries and path walks over two concepts whose identities overlap.

People and cities are both numbered from 0, so person 3 and city 3 hold the same value and are
still two nodes: a walk that reaches city 3 must not go on along the edges of person 3. The
relationships live in tables made before the model, without keys, with repeated rows (one link
stated twice), rows with a NULL end (no link), self-loops and ends that are no entity. The oracle
enumerates the paths in Python over nodes tagged with their concept, and applies the restrictor,
the pattern (Python's regex over one letter per label) and the selector.
"""

import random
import re
from collections import defaultdict

import pandas as pd
import pytest

from morvik_duckdb import rpq

IDS = 5
STRAY = 7  # a value that is no entity of either concept
CUT = 7  # walks are listed up to this length; the selectors below never need longer ones

# label letter -> (relationship attribute, source concept, target concept)
LABELS = {"k": ("knows", "P", "P"), "l": ("lives", "P", "C"), "h": ("hosts", "C", "P")}

# (pattern builder, the pattern as a Python regex, the concepts a literal start names: those the
# pattern's first hops leave from)
PATTERNS = {
    "(k|l|h)*": (lambda r: rpq.star(rpq.alt(r["k"], r["l"], r["h"])), "[klh]*", "PC"),
    "l.h": (lambda r: rpq.seq(r["l"], r["h"]), "lh", "P"),
    "(l.h)+": (lambda r: rpq.plus(rpq.seq(r["l"], r["h"])), "(lh)+", "P"),
    "k*.l": (lambda r: rpq.seq(rpq.star(r["k"]), r["l"]), "k*l", "P"),
    "k{1,2}.l?": (lambda r: rpq.seq(rpq.repeat(r["k"], 1, 2), rpq.opt(r["l"])), "k{1,2}l?", "P"),
    "(l|h)+": (lambda r: rpq.plus(rpq.alt(r["l"], r["h"])), "[lh]+", "PC"),
    "h.k": (lambda r: rpq.seq(r["h"], r["k"]), "hk", "C"),
}
SELECTORS = {
    "ANY_SHORTEST": "ANY_SHORTEST",
    "ALL_SHORTEST": "ALL_SHORTEST",
    "REACHABLE": "REACHABLE",
    "SHORTEST_K": rpq.Selector.SHORTEST(2),
}
RESTRICTORS = ["WALK", "TRAIL", "SIMPLE", "ACYCLIC"]


@pytest.fixture(scope="module")
def town():
    from morvik_duckdb import Integer
    from morvik_duckdb.model.model import Model

    model = Model("random_paths")
    con = model.con
    con.execute("CREATE TABLE person (pid BIGINT)")
    con.execute("CREATE TABLE city (cid BIGINT)")
    for table in ("rel_person_knows_person", "rel_person_lives_city", "rel_city_hosts_person"):
        con.execute(f"CREATE TABLE {table} (source_id BIGINT, target_id BIGINT)")
    person = model.Concept("Person", identify_by={"pid": Integer})
    city = model.Concept("City", identify_by={"cid": Integer})
    rels = {
        "k": model.Relationship("{Concept:Person} knows {Concept:Person:knows}"),
        "l": model.Relationship("{Concept:Person} lives in {Concept:City:lives}"),
        "h": model.Relationship("{Concept:City} hosts {Concept:Person:hosts}"),
    }
    yield model, person, city, rels
    model.close()


def _load(model, rng):
    """Random links; returns them as a set of ((kind, value), letter, (kind, value))."""
    con = model.con
    tables = {"k": "rel_person_knows_person", "l": "rel_person_lives_city", "h": "rel_city_hosts_person"}
    for table in ("person", "city", *tables.values()):
        con.execute("DELETE FROM " + table)
    con.execute(f"INSERT INTO person SELECT range FROM range({IDS})")
    con.execute(f"INSERT INTO city SELECT range FROM range({IDS})")
    links = set()
    for letter, table in tables.items():
        _, source, target = LABELS[letter]
        for _ in range(rng.randint(3, 7)):
            s = rng.choice([*range(IDS), STRAY]) if rng.random() < 0.1 else rng.randrange(IDS)
            t = rng.choice([*range(IDS), STRAY]) if rng.random() < 0.1 else rng.randrange(IDS)
            links.add(((source, s), letter, (target, t)))
            for _ in range(rng.choice([1, 1, 2])):
                con.execute(f"INSERT INTO {table} VALUES (?, ?)", [s, t])
        con.execute(f"INSERT INTO {table} VALUES (NULL, 1), (2, NULL)")
    return links


def _oracle_paths(links, start, regex, restrictor):
    """(tagged nodes, labels) of the allowed paths from `start` whose labels the regex matches."""
    out = defaultdict(list)
    for s, letter, t in links:
        out[s].append((letter, t))
    found = []
    stack = [((start,), "", ())]
    while stack:
        nodes, labels, used = stack.pop()
        found.append((nodes, labels))
        if restrictor == "SIMPLE" and len(nodes) > 1 and nodes[-1] == start:
            continue
        if len(labels) >= CUT:
            continue
        for letter, t in out[nodes[-1]]:
            edge = (nodes[-1], letter, t)
            if restrictor == "TRAIL" and edge in used:
                continue
            if restrictor == "SIMPLE" and t in nodes and t != start:
                continue
            if restrictor == "ACYCLIC" and t in nodes:
                continue
            stack.append((nodes + (t,), labels + letter, used + (edge,)))
    names = {letter: spec[0] for letter, spec in LABELS.items()}
    return [(nodes, tuple(names[c] for c in labels)) for nodes, labels in found if re.fullmatch(regex, labels)]


def _untagged(nodes):
    return tuple(v for _, v in nodes)


def _missing(value):
    return value is None or (not hasattr(value, "__len__") and pd.isna(value))


def _check(rows, expected, selector):
    """The engine's rows (dst, length, nodes, labels) against the oracle's paths of each start, as
    the selector picks them per (start, end) pair (a person and a city of one value are two nodes)."""
    by_end = defaultdict(list)
    for nodes, labels in expected:
        by_end[(nodes[0], nodes[-1])].append((_untagged(nodes), labels))
    allowed = {p for paths in by_end.values() for p in paths}
    picked = []  # (dst, length) of the rows the selector keeps
    for (_, (_, value)), paths in by_end.items():
        lengths = sorted(len(labels) for _, labels in paths)
        if selector == "ALL_SHORTEST":  # every path of the least length, ties included
            picked += [(value, n) for n in lengths if n == lengths[0]]
        else:
            keep = {"SHORTEST_K": 2}.get(selector, 1)
            picked += [(value, n) for n in lengths[:keep]]
    assert sorted((dst, length) for dst, length, _, _ in rows) == sorted(picked)
    if selector == "REACHABLE":
        return
    for dst, length, nodes, labels in rows:
        assert len(nodes) == length + 1 and nodes[-1] == dst
        assert (nodes, labels) in allowed, "the engine's path is no allowed match"
    if selector == "ALL_SHORTEST":
        every = []
        for paths in by_end.values():
            shortest = min(len(labels) for _, labels in paths)
            every += [p for p in paths if len(p[1]) == shortest]
        assert sorted((nodes, labels) for _, _, nodes, labels in rows) == sorted(every)


@pytest.mark.parametrize("seed", range(6))
def test_random_rpq_keeps_people_and_cities_apart(town, seed):
    model, person, city, rels = town
    rng = random.Random(seed)
    links = _load(model, rng)
    for _ in range(8):
        pattern = rng.choice(list(PATTERNS))
        selector, restrictor = rng.choice(list(SELECTORS)), rng.choice(RESTRICTORS)
        start = rng.randrange(IDS)
        r = model.rpq(start, PATTERNS[pattern][0](rels), selector=SELECTORS[selector], restrictor=restrictor).paths()
        df = model.select(r.src, r.dst, r.length, r.nodes, r.labels).to_df()
        rows = []
        for rec in df.to_dict("records"):
            assert int(rec["src"]) == start
            nodes = None if _missing(rec["nodes"]) else tuple(int(n) for n in rec["nodes"])
            labels = None if _missing(rec["labels"]) else tuple(rec["labels"])
            rows.append((int(rec["dst"]), int(rec["length"]), nodes, labels))
        expected = []
        for kind in PATTERNS[pattern][2]:
            expected += _oracle_paths(links, (kind, start), PATTERNS[pattern][1], restrictor)
        _check(rows, expected, selector)


@pytest.mark.parametrize("seed", range(4))
def test_random_concept_starts_keep_people_and_cities_apart(town, seed):
    """Every person starts (a concept start, and one narrowed by a filter)."""
    model, person, city, rels = town
    rng = random.Random(100 + seed)
    links = _load(model, rng)
    pattern = rng.choice(list(PATTERNS))
    low = rng.randrange(IDS)
    for start_where in (None, person.pid >= low):
        r = model.rpq(person, PATTERNS[pattern][0](rels), selector="ALL_SHORTEST", start_where=start_where).paths()
        df = model.select(r.src, r.dst, r.nodes, r.labels).to_df()
        got = sorted((int(x.src), int(x.dst), tuple(int(n) for n in x.nodes), tuple(x.labels)) for x in df.itertuples())
        expected = []
        for s in range(low if start_where is not None else 0, IDS):
            paths = _oracle_paths(links, ("P", s), PATTERNS[pattern][1], "WALK")
            shortest = {}
            for nodes, labels in paths:
                shortest[nodes[-1]] = min(shortest.get(nodes[-1], CUT + 1), len(labels))
            expected += [(s, n[-1][1], _untagged(n), lab) for n, lab in paths if len(lab) == shortest[n[-1]]]
        assert got == sorted(expected), pattern


def _walk_nodes(df):
    walks = defaultdict(list)
    for rec in sorted(df.to_dict("records"), key=lambda r: (r["path_id"], r["step"])):
        walks[rec["path_id"]].append(int(rec["node"]))
    return sorted(tuple(nodes) for nodes in walks.values())


@pytest.mark.parametrize("seed", range(4))
def test_random_walks_over_a_relationship_between_two_concepts(town, seed):
    """A path walk of `lives` (person to city) never goes on from a city as if it were a person,
    and one of `knows` stays among people."""
    model, person, city, rels = town
    rng = random.Random(200 + seed)
    links = _load(model, rng)
    for letter, low, high in [("l", 1, 2), ("l", 0, 3), ("k", 0, 2), ("k", 1, 3)]:
        p = model.path(rels[letter].repeat(low, high)).all_paths()
        df = model.select(p.path_id, p.nodes["index"].alias("step"), p.nodes(0).alias("node")).to_df()
        expected = []
        for s in range(IDS):  # every person starts
            for nodes, labels in _oracle_paths(links, ("P", s), f"{letter}*", "WALK"):
                if low <= len(labels) <= high:
                    expected.append(_untagged(nodes))
        assert _walk_nodes(df) == sorted(expected), (letter, low, high)


@pytest.mark.parametrize("seed", range(4))
def test_random_rpq_end_binds_a_node_of_its_own_concept(town, seed):
    """An end variable binds the last node of a path only where that node is of the variable's
    concept: a path ending at person 3 does not bind city 3."""
    model, person, city, rels = town
    rng = random.Random(300 + seed)
    links = _load(model, rng)
    for _ in range(6):
        pattern = rng.choice(list(PATTERNS))
        selector, restrictor = rng.choice(list(SELECTORS)), rng.choice(RESTRICTORS)
        start = rng.randrange(IDS)
        for kind, concept, key in (("C", city, "cid"), ("P", person, "pid")):
            end = concept.ref()
            r = model.rpq(start, PATTERNS[pattern][0](rels), selector=SELECTORS[selector], restrictor=restrictor,
                          end=end).paths()
            df = model.select(r.dst, r.length, r.nodes, r.labels, getattr(end, key).alias("bound")).to_df()
            rows = []
            for rec in df.to_dict("records"):
                assert int(rec["bound"]) == int(rec["dst"])
                nodes = None if _missing(rec["nodes"]) else tuple(int(n) for n in rec["nodes"])
                labels = None if _missing(rec["labels"]) else tuple(rec["labels"])
                rows.append((int(rec["dst"]), int(rec["length"]), nodes, labels))
            expected = []
            for start_kind in PATTERNS[pattern][2]:
                expected += [(nodes, labels)
                             for nodes, labels in _oracle_paths(links, (start_kind, start), PATTERNS[pattern][1],
                                                                restrictor)
                             if nodes[-1][0] == kind and nodes[-1][1] < IDS]
            _check(rows, expected, selector)
