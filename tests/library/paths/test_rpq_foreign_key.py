"""A property that leads to a concept (a foreign key, `manager`) walked by a regular path query.

Named as an edge label (`rpq.label(Person.manager)`), the property is one labelled edge per row
whose manager is set, alone or beside a relationship in one pattern. Oracle: networkx over the same
rows by breadth-first search: a NULL manager is no edge, and a manager that is no person is still
the end of its edge, as an end of a relationship's link is.
Bare in a pattern, the property is refused with a message that names the label form.
"""

import networkx as nx
import pytest

from morvik_duckdb import Integer, String, rpq
from morvik_duckdb.model.model import Model

# person -> manager (None: no manager; 99 is no person); a cycle 6 -> 7 -> 6 and a self-manager 8.
MANAGERS = {1: None, 2: 1, 3: 1, 4: 2, 5: 4, 6: 7, 7: 6, 8: 8, 9: 99}
KNOWS = [(1, 6), (5, 3), (9, 2), (3, 3)]


def _key(key_type, n):
    return n if key_type == "Integer" else "p" + str(n)


@pytest.fixture(scope="module", params=["Integer", "String"])
def org(request):
    key_type = request.param
    model = Model("rpq_fk")
    person = model.Concept("Person", identify_by={"pid": {"Integer": Integer, "String": String}[key_type]})
    manager = model.Property(f"{person} has {person:manager}")
    knows = model.Relationship(f"{person} knows {person:knows}")
    model.define(*[person.new(pid=_key(key_type, n)) for n in MANAGERS])
    rows = [(_key(key_type, n), None if m is None else _key(key_type, m)) for n, m in MANAGERS.items()]
    model.con.executemany("UPDATE person SET manager_id = ? WHERE pid = ?", [(m, n) for n, m in rows])
    model.con.executemany(
        "INSERT INTO rel_person_knows_person VALUES (?, ?)",
        [(_key(key_type, a), _key(key_type, b)) for a, b in KNOWS],
    )
    graph = nx.DiGraph()
    graph.add_nodes_from(_key(key_type, n) for n in MANAGERS)
    graph.add_edges_from((n, m) for n, m in rows if m is not None)
    knows_of = {}
    for a, b in KNOWS:
        knows_of.setdefault(_key(key_type, a), []).append(_key(key_type, b))
    yield model, person, manager, graph, knows_of, key_type
    model.close()


def _hops_one_or_more(graph, start):
    """Least number of hops (at least one) from `start` to every node it reaches."""
    found, frontier, hops = {}, list(graph.successors(start)), 1
    while frontier:
        following = []
        for node in frontier:
            if node not in found:
                found[node] = hops
                following.extend(graph.successors(node))
        frontier, hops = following, hops + 1
    return found


def _expected(pattern, graph, knows_of, start):
    if pattern == "manager+":
        return _hops_one_or_more(graph, start)
    best = {}
    for first in knows_of.get(start, []):
        for node, hops in _hops_one_or_more(graph, first).items():
            best[node] = min(best.get(node, hops + 1), hops + 1)
    return best


PATTERNS = {
    "manager+": lambda person, manager: rpq.plus(rpq.label(person.manager)),
    "knows.manager+": lambda person, manager: rpq.seq(person.knows, rpq.plus(rpq.label(manager))),
}


@pytest.mark.parametrize("pattern", sorted(PATTERNS))
@pytest.mark.parametrize("selector", ["ANY_SHORTEST", "REACHABLE"])
def test_a_foreign_key_named_as_a_label_walks_its_links(org, pattern, selector):
    model, person, manager, graph, knows_of, key_type = org
    for n in MANAGERS:
        start = _key(key_type, n)
        walk = model.rpq(start, PATTERNS[pattern](person, manager), selector=selector).paths()
        rows = model.where(walk).select(walk.dst, walk.length).to_df()
        expected = _expected(pattern, graph, knows_of, start)
        got = {(key_type == "Integer" and int(d)) or str(d): int(length) for d, length in zip(rows["dst"], rows["length"])}
        if selector == "ANY_SHORTEST":
            assert got == expected, (pattern, start)
            assert len(rows) == len(expected)
        else:
            assert set(got) == set(expected), (pattern, start)


@pytest.mark.parametrize("build", [
    lambda person, manager: rpq.plus(manager),
    lambda person, manager: rpq.plus(person.manager),
    lambda person, manager: person.manager.plus(),
    lambda person, manager: rpq.seq(person.knows, person.manager),
    lambda person, manager: rpq.label(person.knows) >> manager,
], ids=["plus-property", "plus-reference", "reference-plus", "seq", "shift"])
def test_a_bare_foreign_key_is_refused_naming_the_label_form(org, build):
    model, person, manager, graph, knows_of, key_type = org
    with pytest.raises(TypeError, match=r"RPQ pattern operand: the property Person\.manager leads to a concept; "
                                        r"name it as an edge label with rpq\.label\(Person\.manager\)"):
        model.rpq(_key(key_type, 5), build(person, manager))


def test_a_value_property_and_a_literal_are_refused_for_what_they_are(org):
    model, person, manager, graph, knows_of, key_type = org
    age = model.Property(f"{person} has {Integer:age}")
    for operand, says in [(age, "Person.age holds values, not links to a concept"),
                          (person.age, "Person.age holds values, not links to a concept"),
                          (5, "Cannot use int as an RPQ pattern operand; a pattern is built from relationships")]:
        with pytest.raises(TypeError, match=says):
            rpq.plus(operand)
