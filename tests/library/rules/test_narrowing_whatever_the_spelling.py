"""A pinned query narrows its rules the same way whichever spelling the rules are written in.

A link between entities is written as a member call (`x.parent(a)`) or as a relationship check
(`parent(x, a)`); the guide's own closure mixes them. Over a complete binary tree (child -> parent
links), each program is written in every spelling and queried with one end and with both ends
pinned: the rows must be those of hand-written recursive SQL, and the rows left in the derived
table by the narrowed evaluation (which leaves the rules dirty) must be as many for every spelling
and fewer than the whole relation's. The whole relation, read last, must be the recursive SQL's
too. Identities are whole numbers (a left-linear closure is then narrowed in place by the query's
own comparison) or text (narrowed through a table of keys).
"""

import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.reasoners.rules import datalog_compiler as dc

HEIGHT = 6
NODES = 2 ** HEIGHT - 1  # node 1 is the root, node k's parent is k // 2
LEAF, LAST = 2 ** (HEIGHT - 1), NODES  # the leftmost and the rightmost leaf

ANCESTORS = ("WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_parent_node UNION "
             "SELECT c.s, e.target_id FROM c JOIN rel_node_parent_node e ON e.source_id = c.t) SELECT s, t FROM c")
SAME_GENERATION = (
    "WITH RECURSIVE sg(x, y) AS (SELECT p.source_id, q.source_id FROM rel_node_parent_node p "
    "JOIN rel_node_parent_node q ON p.target_id = q.target_id UNION "
    "SELECT p.source_id, q.source_id FROM sg JOIN rel_node_parent_node p ON p.target_id = sg.x "
    "JOIN rel_node_parent_node q ON q.target_id = sg.y) SELECT x, y FROM sg")


class Spelling:
    """Writes a link `rel(a, b)` as a member call, as a relationship check, or ("mixed") the two in
    turn, head included, as the guide's closure mixes them."""

    def __init__(self, name):
        self.name, self.calls = name, 0

    def __call__(self, rel, a, b):
        self.calls += 1
        member = self.name == "member" or (self.name == "mixed" and self.calls % 2 == 0)
        return getattr(a, rel.name)(b) if member else rel(a, b)


def closure_left(m, node, parent, reach, link):
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(link(parent, a, b)).define(link(reach, a, b))
    m.where(link(reach, a, b), link(parent, b, c)).define(link(reach, a, c))


def closure_right(m, node, parent, reach, link):
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(link(parent, a, b)).define(link(reach, a, b))
    m.where(link(parent, a, b), link(reach, b, c)).define(link(reach, a, c))


def same_generation(m, node, parent, reach, link):
    x, y, p, a, b = (node.ref() for _ in range(5))
    m.where(link(parent, x, p), link(parent, y, p)).define(link(reach, x, y))
    m.where(link(parent, x, a), link(reach, a, b), link(parent, y, b)).define(link(reach, x, y))


PROGRAMS = {"closure_left": (closure_left, ANCESTORS), "closure_right": (closure_right, ANCESTORS),
            "same_generation": (same_generation, SAME_GENERATION)}
SPELLINGS = ("member", "relationship", "mixed")


@pytest.fixture(autouse=True)
def narrow_small_databases(monkeypatch):
    """The tree is small: narrowing is asked for whatever the size, as on a large database."""
    monkeypatch.setattr(dc, "NARROWING_MIN_ROWS", 0)


def tree_model(key_type, program, spelling):
    m = Model("spelling")
    node = m.Concept("Node", identify_by={"id": key_type})
    parent = m.Relationship(f"{node} has parent {node:parent}")
    reach = m.Relationship(f"{node} reaches {node:reach}")
    cast = "VARCHAR" if key_type is String else "INTEGER"
    m.con.execute(f"INSERT INTO node SELECT range::{cast} FROM range(1, {NODES + 1})")
    m.con.execute(f"INSERT INTO rel_node_parent_node SELECT range::{cast}, (range // 2)::{cast} "
                  f"FROM range(2, {NODES + 1})")
    PROGRAMS[program][0](m, node, parent, reach, Spelling(spelling))
    return m, node, reach


def pairs(rows):
    return sorted((int(s), int(t)) for s, t in rows)


def read(m, node, reach, spelling, key, pins):
    """The pinned query, written in the rules' spelling; its rows and the rows derived for it."""
    x, y = node.ref(), node.ref()
    conditions = [Spelling(spelling)(reach, x, y)]
    conditions += [ref.id == key(value) for ref, value in zip((x, y), pins)]
    rows = m.where(*conditions).select(x.id, y.id).to_df().itertuples(index=False)
    (derived,) = m.con._con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()
    return pairs(rows), derived


# A left-linear closure is narrowed in place for a whole number and through a table of keys for a
# text; the other programs always through a table of keys.
CASES = [("closure_left", Integer), ("closure_left", String), ("closure_right", String),
         ("same_generation", Integer)]


@pytest.mark.parametrize("program, key_type", CASES, ids=[f"{p}-{'text' if k is String else 'integer'}" for p, k in CASES])
def test_every_spelling_narrows_alike_and_answers_as_recursive_sql(key_type, program):
    key = str if key_type is String else int
    pin_sets = [(LEAF,), (LEAF, LAST if program == "same_generation" else 1)]
    derived_by_spelling = {}
    for spelling in SPELLINGS:
        m, node, reach = tree_model(key_type, program, spelling)
        try:
            everything = pairs(m.con._con.execute(PROGRAMS[program][1]).fetchall())
            derived = []
            for pins in pin_sets:
                rows, count = read(m, node, reach, spelling, key, pins)
                wanted = [row for row in everything if row[:len(pins)] == pins]
                assert rows == wanted, (spelling, pins)
                derived.append(count)
            x, y = node.ref(), node.ref()
            whole = pairs(m.where(x.reach(y)).select(x.id, y.id).to_df().itertuples(index=False))
            assert whole == everything, spelling
            assert all(count < len(everything) for count in derived), (spelling, derived, len(everything))
            derived_by_spelling[spelling] = derived
        finally:
            m.close()
    assert len(set(map(tuple, derived_by_spelling.values()))) == 1, derived_by_spelling
