"""Randomized differential test of regular path queries and path walks: random graphs of 0-30
people linked by two relationships (`knows`, `manager`), each kept in a bridge table, read
through the model's path API and compared with a breadth-first search over the product of the
stored graph and a hand-written automaton of each pattern (networkx for the plain reachability, a
recursive CTE written by hand beside it).

Each seed draws text or whole-number keys, tables with or without key constraints (the keyless
bridge holds rows stored twice, rows with a NULL end), self-loops, links to a value that is no
person (such a value is still a node of the walk, as the docs say), people without links and
several components. Every answer is compared as a multiset: the (start, end, length) rows the
selector keeps, and every returned path checked to be a walk of the graph that the pattern accepts.
Then random writes through `model.con` and everything again, the same queries from several threads
at once, and under a small `memory_limit`.

`SEEDS` run in the suite; `MORVIK_PATH_FUZZ_SEEDS` set to a count (`300`) or a range (`100-400`)
hunts with more.
"""

import random
from collections import Counter, defaultdict, deque
from concurrent.futures import ThreadPoolExecutor

import networkx as nx
import pandas as pd
import pytest

from fuzz_seeds import fuzz_seeds
from morvik_duckdb import Integer, String, rpq
from morvik_duckdb.dsl.path import RepeatPattern
from morvik_duckdb.model.model import Model

SEEDS = list(range(12))
TABLES = {"knows": "rel_person_knows_person", "manager": "rel_person_manager_person"}

# name -> (builder over the two relationships, automaton {state: [(label, next)]}, accepting states)
PATTERNS = {
    "knows*": (lambda k, m: rpq.star(k), {0: [("knows", 0)]}, {0}),
    "knows+": (lambda k, m: rpq.plus(k), {0: [("knows", 1)], 1: [("knows", 1)]}, {1}),
    "(knows|manager)*": (lambda k, m: rpq.star(rpq.alt(k, m)), {0: [("knows", 0), ("manager", 0)]}, {0}),
    "knows.manager": (lambda k, m: rpq.seq(k, m), {0: [("knows", 1)], 1: [("manager", 2)], 2: []}, {2}),
    "manager+.knows?": (lambda k, m: rpq.seq(rpq.plus(m), rpq.opt(k)),
                        {0: [("manager", 1)], 1: [("manager", 1), ("knows", 2)], 2: []}, {1, 2}),
    "knows{1,3}": (lambda k, m: rpq.repeat(k, 1, 3),
                   {0: [("knows", 1)], 1: [("knows", 2)], 2: [("knows", 3)], 3: []}, {1, 2, 3}),
}
SELECTORS = {"ANY_SHORTEST": "ANY_SHORTEST", "ALL_SHORTEST": "ALL_SHORTEST", "REACHABLE": "REACHABLE",
             "SHORTEST_K": rpq.Selector.SHORTEST(2)}


class Town:
    def __init__(self, seed):
        rng = self.rng = random.Random(seed)
        self.text = rng.random() < 0.5
        self.keyless = rng.random() < 0.5
        sql_type = "VARCHAR" if self.text else "BIGINT"
        m = self.model = Model()
        pk = "" if self.keyless else " PRIMARY KEY"
        m.con.execute(f"CREATE TABLE person (pid {sql_type}{pk})")
        pair_key = "" if self.keyless else ", PRIMARY KEY (source_id, target_id)"
        for table in TABLES.values():
            m.con.execute(f"CREATE TABLE {table} (source_id {sql_type}, target_id {sql_type}{pair_key})")
        self.person = m.Concept("Person", identify_by={"pid": String if self.text else Integer})
        self.manager = m.Relationship("{Concept:Person} reports to {Concept:Person:manager}")
        self.knows = m.Relationship("{Concept:Person} knows {Concept:Person:knows}")
        count = rng.choice([0, 1, 3, 8, 15, 30])
        for i in range(count):
            m.con.execute("INSERT INTO person (pid) VALUES (?)", [self.key(i)])
        self.link(int(count * rng.choice([0.5, 1.0, 1.5])) + rng.randint(0, 2))

    def key(self, i):
        return f"p{i}" if self.text else i * 3 - 6

    def stray(self):
        return "zz" if self.text else 999

    def people(self):
        return [r[0] for r in self.model.con.execute("SELECT pid FROM person").fetchall()]

    def link(self, count):
        rng, con = self.rng, self.model.con
        people = self.people()
        if not people:
            return
        for _ in range(count):
            u = rng.choice(people)
            v = self.stray() if rng.random() < 0.08 else u if rng.random() < 0.1 else rng.choice(people)
            table = TABLES["knows" if rng.random() < 0.6 else "manager"]
            if self.keyless:
                for _ in range(2 if rng.random() < 0.2 else 1):
                    con.execute(f"INSERT INTO {table} VALUES (?, ?)", [u, v])
                if rng.random() < 0.1:
                    con.execute(f"INSERT INTO {table} VALUES (?, NULL), (NULL, ?)", [u, v])
            else:
                con.execute(f"INSERT INTO {table} VALUES (?, ?) ON CONFLICT DO NOTHING", [u, v])

    def write(self):
        rng, con = self.rng, self.model.con
        people = self.people()
        roll = rng.random()
        if roll < 0.4 or not people:
            if not people:
                con.execute("INSERT INTO person (pid) VALUES (?)", [self.key(500)])
            self.link(rng.randint(1, 4))
            return "insert links"
        if roll < 0.6:
            con.execute("DELETE FROM rel_person_knows_person WHERE source_id = ?", [rng.choice(people)])
            return "delete links"
        if roll < 0.75:
            con.execute("DELETE FROM rel_person_manager_person WHERE target_id = ?", [rng.choice(people)])
            return "delete links to a manager"
        if roll < 0.9:
            con.execute("DELETE FROM person WHERE pid = ?", [rng.choice(people)])
            return "delete a person"
        con.execute("INSERT INTO person (pid) VALUES (?)", [self.key(600 + rng.randrange(100))])
        return "insert a person"

    def edges(self):
        """The labelled links, each once: (source text, label, target text)."""
        links = set()
        for label, table in TABLES.items():
            rows = self.model.con.execute(f"SELECT DISTINCT source_id, target_id FROM {table} "
                                          "WHERE source_id IS NOT NULL AND target_id IS NOT NULL").fetchall()
            links |= {(str(s), label, str(t)) for s, t in rows}
        return links


def product_search(edges, automaton, accepting, start):
    """Per reached end: the least length, the number of accepted walks of each length up to a bound
    (a deterministic automaton: one walk is one path through the product)."""
    out = defaultdict(list)
    for s, label, t in edges:
        out[s].append((label, t))
    dist = {(start, 0): 0}
    queue = deque([(start, 0)])
    while queue:
        node, state = queue.popleft()
        for label, t in out[node]:
            for want, nxt in automaton[state]:
                if want == label and (t, nxt) not in dist:
                    dist[(t, nxt)] = dist[(node, state)] + 1
                    queue.append((t, nxt))
    bound = 2 * len(dist) + 2
    counts = defaultdict(Counter)  # end -> length -> walks
    layer = Counter({(start, 0): 1})
    for length in range(bound + 1):
        for (node, state), n in layer.items():
            if state in accepting:
                counts[node][length] += n
        nxt_layer = Counter()
        for (node, state), n in layer.items():
            for label, t in out[node]:
                for want, nxt in automaton[state]:
                    if want == label:
                        nxt_layer[(t, nxt)] += n
        layer = nxt_layer
    return counts, bound


def accepted(edges, automaton, accepting, nodes, labels):
    if len(nodes) != len(labels) + 1:
        return False
    state = 0
    for a, label, b in zip(nodes, labels, nodes[1:]):
        if (a, label, b) not in edges:
            return False
        state = next((nxt for want, nxt in automaton[state] if want == label), None)
        if state is None:
            return False
    return state in accepting


def expected_rows(edges, name, selector, start):
    _, automaton, accepting = PATTERNS[name]
    counts, bound = product_search(edges, automaton, accepting, start)
    rows = Counter()
    for end, by_length in counts.items():
        lengths = sorted(by_length)
        if not lengths:
            continue
        if selector in ("ANY_SHORTEST", "REACHABLE"):
            rows[(start, end, lengths[0])] += 1
        elif selector == "ALL_SHORTEST":
            rows[(start, end, lengths[0])] += by_length[lengths[0]]
        else:
            taken = 0
            for length in lengths:
                n = min(by_length[length], 2 - taken)
                rows[(start, end, length)] += n
                taken += n
                if taken == 2:
                    break
    return rows


def _missing(value):
    return value is None or (not hasattr(value, "__len__") and pd.isna(value))


def rpq_rows(town, start, name, selector):
    k, m = town.knows, town.manager
    r = town.model.rpq(start, PATTERNS[name][0](k, m), selector=SELECTORS[selector]).paths()
    q = town.model.select(r.src, r.dst, r.length, r.nodes, r.labels)
    df = q.to_df()
    assert "nodes" in df.columns, (list(df.columns), q.to_sql())
    rows = []
    for rec in df.to_dict("records"):
        nodes = None if _missing(rec["nodes"]) else tuple(str(n) for n in rec["nodes"])
        labels = None if _missing(rec["labels"]) else tuple(rec["labels"])
        rows.append((str(rec["src"]), str(rec["dst"]), int(rec["length"]), nodes, labels))
    return rows


def check_rpq(town, edges, people, queries):
    for start, name, selector in queries:
        got = rpq_rows(town, start, name, selector)
        context = (start, name, selector, sorted(edges))
        want = expected_rows(edges, name, selector, str(start)) if is_node(people, edges, start, name) else Counter()
        assert Counter(row[:3] for row in got) == want, context
        if selector == "REACHABLE":
            continue
        for src, dst, length, nodes, labels in got:
            assert nodes[0] == src and nodes[-1] == dst, context
            assert accepted(edges, *PATTERNS[name][1:], nodes, labels), (context, nodes, labels)
        assert len({row[3:] for row in got}) == len(got), ("a path is repeated", context)


def is_node(people, edges, start, name):
    """A literal start walks when an edge of the pattern's labels holds its value or it is a person
    (every pattern leaves from people)."""
    labels = {label for moves in PATTERNS[name][1].values() for label, _ in moves}
    text = str(start)
    return text in people or any(text in (s, t) for s, label, t in edges if label in labels)


def check_reachability(town, edges, by_sql, people):
    """`(knows|manager)*` from every person: networkx's descendants and a recursive CTE (`by_sql`)."""
    g = nx.DiGraph()
    g.add_edges_from((s, t) for s, _, t in edges)
    g.add_nodes_from(people)
    want = Counter((p, q) for p in people for q in nx.descendants(g, p) | {p})
    r = town.model.rpq(town.person, PATTERNS["(knows|manager)*"][0](town.knows, town.manager),
                       selector="REACHABLE").paths()
    got = Counter((str(a), str(b)) for a, b in town.model.select(r.src, r.dst).to_df().itertuples(index=False))
    assert got == want
    assert got == by_sql


def reachability_by_sql(town):
    rows = town.model.con.execute("""
        WITH RECURSIVE e(s, t) AS (
            SELECT source_id, target_id FROM rel_person_knows_person WHERE source_id IS NOT NULL AND target_id IS NOT NULL
            UNION SELECT source_id, target_id FROM rel_person_manager_person
                WHERE source_id IS NOT NULL AND target_id IS NOT NULL),
        r(s, t) AS (SELECT pid, pid FROM person UNION SELECT r.s, e.t FROM r JOIN e ON e.s = r.t)
        SELECT DISTINCT s, t FROM r""").fetchall()
    return Counter((str(a), str(b)) for a, b in rows)


def successors(edges, label):
    out = defaultdict(set)
    for s, lab, t in edges:
        if lab == label:
            out[s].add(t)
    return out


def walk_expected(edges, label, low, high, starts):
    """Per (start, end, length): the number of walks of `label` links of low..high hops."""
    out = successors(edges, label)
    rows = Counter()
    for s in starts:
        layer = Counter({s: 1})
        for length in range(high + 1):
            if length >= low:
                for node, n in layer.items():
                    rows[(s, node, length)] += n
            nxt = Counter()
            for node, n in layer.items():
                for t in out[node]:
                    nxt[t] += n
            layer = nxt
    return rows


def simple_expected(edges, label, low, starts):
    """Walks without an upper length: no node twice, except a last hop back to the start."""
    out = successors(edges, label)
    rows = Counter()
    for s in starts:
        stack = [(s,)]
        while stack:
            path = stack.pop()
            if len(path) - 1 >= low:
                rows[(s, path[-1], len(path) - 1)] += 1
            if len(path) > 1 and path[-1] == s:
                continue
            for t in out[path[-1]]:
                if t not in path or (t == s):
                    stack.append(path + (t,))
    return rows


def check_walks(town, edges, people, walks):
    for label, low, high in walks:
        ref = town.knows if label == "knows" else town.manager
        pattern = ref.repeat(low, high) if high is not None else RepeatPattern(ref, low, None)
        p = town.model.path(pattern).all_paths()
        df = town.model.select(p.path_id, p.nodes["index"].alias("step"), p.nodes(0).alias("node")).to_df()
        walks_of = defaultdict(list)
        for rec in sorted(df.to_dict("records"), key=lambda r: (r["path_id"], r["step"])):
            walks_of[rec["path_id"]].append(str(rec["node"]))
        got = Counter((w[0], w[-1], len(w) - 1) for w in walks_of.values())
        want = walk_expected(edges, label, low, high, people) if high is not None else \
            simple_expected(edges, label, low, people)
        assert got == want, (label, low, high, sorted(edges))
        for w in walks_of.values():
            assert all((a, label, b) in edges for a, b in zip(w, w[1:])), (label, w)
        assert len(set(map(tuple, walks_of.values()))) == len(walks_of), "a walk is repeated"


def draw_queries(town, edges):
    rng = town.rng
    values = [str(p) for p in town.people()] + [str(town.stray())]
    queries = []
    for _ in range(6):
        start = rng.choice(values)
        start = start if town.text else int(start)
        queries.append((start, rng.choice(list(PATTERNS)), rng.choice(list(SELECTORS))))
    walks = [("knows", rng.randint(0, 1), rng.randint(1, 3)), ("manager", 1, rng.choice([2, None]))]
    if len(town.people()) <= 15:
        walks.append(("knows", 1, None))
    return queries, walks


def check_all(town, queries, walks, stored=None):
    """`stored` is what the oracle read of the tables (read ahead when the checks run in threads:
    the model's connection takes one caller at a time)."""
    edges, by_sql, people = stored or stored_rows(town)
    check_rpq(town, edges, people, queries)
    check_reachability(town, edges, by_sql, people)
    check_walks(town, edges, people, walks)


def stored_rows(town):
    return town.edges(), reachability_by_sql(town), [str(p) for p in town.people()]


@pytest.mark.parametrize("seed", fuzz_seeds("MORVIK_PATH_FUZZ_SEEDS", SEEDS))
def test_random_path_queries_against_a_product_search(seed):
    town = Town(seed)
    try:
        check_all(town, *draw_queries(town, town.edges()))
        for _ in range(2):
            done = town.write()
            try:
                check_all(town, *draw_queries(town, town.edges()))
            except AssertionError as fault:
                raise AssertionError(f"after '{done}': {fault}") from fault
        drawn = draw_queries(town, town.edges())
        stored = stored_rows(town)
        with ThreadPoolExecutor(3) as pool:
            for run in [pool.submit(check_all, town, *drawn, stored) for _ in range(3)]:
                run.result()
        town.model.con.execute("SET memory_limit = '24MB'")
        check_all(town, *drawn)
    finally:
        town.model.close()


def test_a_path_result_made_while_another_thread_syncs_the_catalog_keeps_its_columns(monkeypatch):
    """Shrunk from the threaded runs above: a regular path query's result variable declares its
    stub concept when it is made. Made while another thread's catalog resynchronisation was between
    its reading of the concepts and its end, the stub was left out of the engine's catalog and the
    schema still marked clean, so the query compiled without it and every column came back as
    `val`, `val_1`, ... instead of `src`, `dst`, `length`, `nodes`, `labels`."""
    import threading

    from morvik_duckdb.compiler import catalog_sync

    model = Model()
    try:
        model.con.execute("CREATE TABLE person (pid BIGINT)")
        model.con.execute("CREATE TABLE rel_person_knows_person (source_id BIGINT, target_id BIGINT)")
        person = model.Concept("Person", identify_by={"pid": Integer})
        knows = model.Relationship("{Concept:Person} knows {Concept:Person:knows}")
        model.con.execute("INSERT INTO person VALUES (1), (2), (3)")
        model.con.execute("INSERT INTO rel_person_knows_person VALUES (1, 2), (2, 3)")
        model.select(person.pid).to_df()
        entered, release = threading.Event(), threading.Event()
        real = catalog_sync._queue_property

        def held(*args, **kwargs):
            if not entered.is_set():
                entered.set()
                release.wait(10)
            return real(*args, **kwargs)

        monkeypatch.setattr(catalog_sync, "_queue_property", held)
        sync = threading.Thread(target=catalog_sync.sync_catalog_to_cpp, args=(model, True))
        sync.start()
        assert entered.wait(10)
        made = []
        maker = threading.Thread(target=lambda: made.append(model.rpq(1, rpq.star(knows)).paths()))
        maker.start()
        maker.join(0.3)
        release.set()
        sync.join(10)
        maker.join(10)
        monkeypatch.undo()
        r, = made
        df = model.select(r.src, r.dst, r.length, r.nodes, r.labels).to_df()
        assert list(df.columns) == ["src", "dst", "length", "nodes", "labels"]
        assert sorted((int(a), int(b), int(n)) for a, b, n in df[["src", "dst", "length"]].itertuples(index=False)) \
            == [(1, 1, 0), (1, 2, 1), (1, 3, 2)]
    finally:
        model.close()
