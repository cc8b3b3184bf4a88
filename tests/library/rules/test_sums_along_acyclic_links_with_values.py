"""A sum over derivations along a link that carries a value follows the link's direction.

A bill of materials explodes a requirement along `{Part} uses {Part:child} {Float:qty}`: over the
acyclic links A->B (2), A->C (1), B->C (3), B->D (4), C->D (5), seeded with A = 1, the parts need
A 1, B 2, C 7, D 43. The check that such a sum cannot run round a cycle read the link both ways,
so A->B, A->C, B->C looked like a cycle and the rule was refused. Now the link is read from the end
values come from to the head's end, whatever the call's spelling (`uses(a, c, q)`, `a.child(c, q)`,
a roll-up with the head as the source), and a real cycle is still refused.

Oracles: a hand recursive CTE over the same bridge (the sum-product over paths) and, for a sum of
`value + qty`, the rule's own equation solved in networkx's topological order.
"""

import duckdb
import networkx as nx
import pytest

from morvik_duckdb import Float, Model, String
from morvik_duckdb.std.aggregates import sum as sum_

PARTS = ["A", "B", "C", "D", "E"]
DAG = [("A", "B", 2.0), ("A", "C", 1.0), ("B", "C", 3.0), ("B", "D", 4.0), ("C", "D", 5.0)]
# E hangs off C by a link without a quantity, and F off nothing: both have no requirement.
DAG_WITH_GAPS = DAG + [("C", "E", None)]
DIAMONDS = [("A", "B", 1.5), ("A", "C", 0.5), ("B", "D", 2.0), ("C", "D", 2.0), ("D", "E", 3.0),
            ("A", "E", 1.0)]
CYCLES = {
    "three": DAG + [("D", "B", 1.0)],
    "self": DAG + [("C", "C", 1.0)],
    "two": [("A", "B", 1.0), ("B", "A", 1.0)],
}
BRIDGE = "rel_part_child_part"


@pytest.fixture(params=[False, True], ids=["keyed", "keyless"])
def bom(request):
    m = Model("bom")
    if request.param:
        m.con.execute("CREATE TABLE part (pno VARCHAR, need DOUBLE, cost DOUBLE, base DOUBLE)")
        m.con.execute(f"CREATE TABLE {BRIDGE} (source_id VARCHAR, target_id VARCHAR, qty DOUBLE)")
    part = m.Concept("Part", identify_by={"pno": String})
    m.Property(f"{part} has {Float:need}")
    m.Property(f"{part} has {Float:cost}")
    m.Property(f"{part} has {Float:base}")
    uses = m.Relationship(f"{part} uses {part:child} {Float:qty}")
    m.con.execute("INSERT INTO part (pno) SELECT unnest(?)", [PARTS])
    yield m, part, uses
    m.close()


def _links(m, links):
    for link in links:
        m.con.execute(f"INSERT INTO {BRIDGE} (source_id, target_id, qty) VALUES (?, ?, ?)", list(link))


def _column(m, column):
    rows = m.con.execute(f"SELECT pno, {column} FROM part ORDER BY pno").fetchall()
    return {pno: (None if value is None else round(value, 9)) for pno, value in rows}


def _by_cte(links, start, seed, down):
    """Sum over the paths from `start` of the product of the quantities, in plain DuckDB.

    `down`: along the links (an explosion); else against them (a roll-up from the leaves)."""
    con = duckdb.connect()
    con.execute("CREATE TABLE l (s VARCHAR, t VARCHAR, q DOUBLE)")
    for link in links:
        con.execute("INSERT INTO l VALUES (?, ?, ?)", list(link))
    step = "l.t, w.v * l.q FROM w JOIN l ON l.s = w.node" if down else "l.s, w.v * l.q FROM w JOIN l ON l.t = w.node"
    rows = con.execute(
        "WITH RECURSIVE w(node, v) AS (SELECT unnest(?), unnest(?) UNION ALL SELECT " + step + ") "
        "SELECT p.pno, sum(w.v) FROM (SELECT unnest(?) AS pno) p LEFT JOIN w ON w.node = p.pno GROUP BY p.pno",
        [list(start), list(seed), PARTS],
    ).fetchall()
    con.close()
    return {pno: (None if value is None else round(value, 9)) for pno, value in rows}


EXPLOSIONS = [
    ("relationship_call", lambda uses, a, c, q: uses(a, c, q)),
    ("member_call", lambda uses, a, c, q: a.child(c, q)),
]


@pytest.mark.parametrize("links", [DAG, DAG_WITH_GAPS, DIAMONDS], ids=["dag", "dag_with_gaps", "diamonds"])
@pytest.mark.parametrize("spell", [c[1] for c in EXPLOSIONS], ids=[c[0] for c in EXPLOSIONS])
def test_an_explosion_along_acyclic_links_sums_the_path_products(bom, links, spell):
    m, part, uses = bom
    _links(m, links)
    a, c, q = part.ref(), part.ref(), Float.ref()
    m.where(part.pno == "A").define(part.need(1.0))
    m.where(spell(uses, a, c, q)).define(c.need(sum_(a.need * q)))
    assert _column(m, "need") == _by_cte(links, ["A"], [1.0], down=True)
    if links is DAG:
        assert _column(m, "need") == {"A": 1.0, "B": 2.0, "C": 7.0, "D": 43.0, "E": None}
    # A query pinned on one part answers what the whole evaluation gives.
    p = part.ref()
    pinned = m.where(p.pno == "D").select(p.pno, p.need).to_df()
    assert pinned.values.tolist() == [["D", _by_cte(links, ["A"], [1.0], down=True)["D"]]]


def test_a_roll_up_with_the_head_as_the_links_source_reads_them_backwards(bom):
    """c.cost from the costs of what c uses: values come from the target end."""
    m, part, uses = bom
    _links(m, DAG)
    m.con.execute("UPDATE part SET base = 1.5 WHERE pno = 'D'")
    leaf, c, a, q = part.ref(), part.ref(), part.ref(), Float.ref()
    m.where(leaf.base > 0).define(leaf.cost(leaf.base))
    m.where(uses(c, a, q)).define(c.cost(sum_(a.cost * q)))
    p = part.ref()
    pinned = m.where(p.pno == "A").select(p.pno, p.cost).to_df()
    expected = _by_cte(DAG, ["D"], [1.5], down=False)
    assert pinned.values.tolist() == [["A", expected["A"]]]
    assert _column(m, "cost") == expected == {"A": 64.5, "B": 28.5, "C": 7.5, "D": 1.5, "E": None}


def _by_topological_order(links, seed):
    """n(A) = seed, n(c) = the sum of n(a) + qty over the links a -> c whose terms are known."""
    graph = nx.DiGraph()
    graph.add_nodes_from(PARTS)
    graph.add_edges_from((s, t, {"q": q}) for s, t, q in links)
    value = {"A": seed}
    for node in nx.topological_sort(graph):
        terms = [value[s] + d["q"] for s, _t, d in graph.in_edges(node, data=True)
                 if value.get(s) is not None and d["q"] is not None]
        if node != "A" and terms:
            value[node] = sum(terms)
    return {pno: value.get(pno) for pno in PARTS}


@pytest.mark.parametrize("links", [DAG, DAG_WITH_GAPS, DIAMONDS], ids=["dag", "dag_with_gaps", "diamonds"])
def test_a_sum_of_value_plus_quantity_along_acyclic_links_is_accepted(bom, links):
    m, part, uses = bom
    _links(m, links)
    a, c, q = part.ref(), part.ref(), Float.ref()
    m.where(part.pno == "A").define(part.need(1.0))
    m.where(uses(a, c, q)).define(c.need(sum_(a.need + q)))
    assert _column(m, "need") == _by_topological_order(links, 1.0)


PROGRAMS = [
    ("real", lambda a, q: sum_(a.need * q), "real"),
    ("counting", lambda a, q: sum_(a.need + q), "counting"),
]


@pytest.mark.parametrize("cycle", sorted(CYCLES))
@pytest.mark.parametrize("value, ring", [c[1:] for c in PROGRAMS], ids=[c[0] for c in PROGRAMS])
@pytest.mark.parametrize("spell", [c[1] for c in EXPLOSIONS], ids=[c[0] for c in EXPLOSIONS])
def test_a_sum_round_a_real_cycle_is_still_refused(bom, cycle, value, ring, spell):
    m, part, uses = bom
    _links(m, CYCLES[cycle])
    a, c, q = part.ref(), part.ref(), Float.ref()
    m.where(part.pno == "A").define(part.need(1.0))
    m.where(spell(uses, a, c, q)).define(c.need(value(a, q)))
    with pytest.raises(ValueError, match=r"Non-convergent recursion: the " + ring + r" semiring .*the links in "
                                         r"'" + BRIDGE + r"' along which the recursion for 'need' carries "
                                         r"values form a cycle"):
        _column(m, "need")
    # The rule was taken back; the seed stands, and once the cycle is broken the rule is accepted.
    assert _column(m, "need")["A"] == 1.0
    assert all(v is None for k, v in _column(m, "need").items() if k != "A")
    m.con.execute(f"DELETE FROM {BRIDGE}")
    _links(m, DAG)
    a, c, q = part.ref(), part.ref(), Float.ref()
    m.where(spell(uses, a, c, q)).define(c.need(sum_(a.need * q)))
    assert _column(m, "need") == _by_cte(DAG, ["A"], [1.0], down=True)


def test_a_cycle_written_after_the_rule_is_refused_at_the_next_evaluation(bom):
    m, part, uses = bom
    _links(m, DAG)
    a, c, q = part.ref(), part.ref(), Float.ref()
    m.where(part.pno == "A").define(part.need(1.0))
    m.where(uses(a, c, q)).define(c.need(sum_(a.need * q)))
    assert _column(m, "need")["D"] == 43.0
    m.con.execute(f"INSERT INTO {BRIDGE} VALUES ('D', 'B', 1.0)")
    p = part.ref()
    with pytest.raises(ValueError, match="form a cycle"):
        m.where(p.pno == "D").select(p.need).to_df()
