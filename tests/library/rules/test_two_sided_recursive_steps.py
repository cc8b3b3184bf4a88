"""A recursive step with two sides around its one read of the relation, rel(x, y) :- <x side a>,
rel(a, b), <y side b> (same generation's shape), reads each side's pairs once, exactly.

Each program is checked against a hand-written recursive CTE over the links between entities, on
random graphs with cycles: adopted tables without key constraints (duplicate links, NULL ends,
links to nodes that are no entities, integer ids) and the model's own keyed tables with text ids.
The statements DuckDB ran tell whether the sides were read apart (a step whose filter ties the two
sides stays as it is compiled).
"""

import random
import re

import pytest

from morvik_duckdb import Integer, Model, String
from adopted_graph import adopted_graph
from engine_release import release_and_close
from query_log import rows_and_statements


def entity_links(table):
    return (f"(SELECT e.source_id AS s, e.target_id AS t FROM {table} e JOIN node a ON a.id = e.source_id "
            "JOIN node b ON b.id = e.target_id)")


L, O = entity_links("rel_node_link_node"), entity_links("rel_node_other_node")
BASE = f"SELECT p.s, q.s FROM {L} p JOIN {L} q ON p.t = q.t"


def oracle(step):
    return f"WITH RECURSIVE sg(x, y) AS ({BASE} UNION {step}) SELECT x, y FROM sg"


def base(m, node):
    x, y, p = node.ref(), node.ref(), node.ref()
    m.where(x.link(p), y.link(p)).define(x.rel(y))


def member_calls(m, node, pinned):
    x, y, a, b = (node.ref() for _ in range(4))
    m.where(x.link(a), a.rel(b), y.link(b)).define(x.rel(y))


def relationship_calls(m, node, pinned):
    x, y, a, b = (node.ref() for _ in range(4))
    m.where(m.link(x, a), m.rel(a, b), m.link(y, b)).define(m.rel(x, y))


def read_the_other_way(m, node, pinned):
    x, y, a, b = (node.ref() for _ in range(4))
    m.where(x.link(a), b.rel(a), y.link(b)).define(x.rel(y))


def a_side_of_two_links(m, node, pinned):
    x, y, h, a, b = (node.ref() for _ in range(5))
    m.where(x.link(h), h.link(a), a.rel(b), y.link(b)).define(x.rel(y))


def another_link_on_one_side(m, node, pinned):
    x, y, a, b = (node.ref() for _ in range(4))
    m.where(x.link(a), a.rel(b), y.other(b)).define(x.rel(y))


def a_filter_on_one_side(m, node, pinned):
    x, y, a, b = (node.ref() for _ in range(4))
    m.where(x.link(a), a.rel(b), y.link(b), a.id != pinned).define(x.rel(y))


def a_filter_across_the_sides(m, node, pinned):
    x, y, a, b = (node.ref() for _ in range(4))
    m.where(x.link(a), a.rel(b), y.link(b), x.id != y.id).define(x.rel(y))


STEP = f"SELECT p.s, q.s FROM sg JOIN {L} p ON p.t = sg.x JOIN {L} q ON q.t = sg.y"
# program: (its recursive rule, the oracle's recursive term, whether the sides are read apart)
PROGRAMS = {
    "member calls": (member_calls, STEP, True),
    "relationship calls": (relationship_calls, STEP, True),
    "the read the other way": (
        read_the_other_way, f"SELECT p.s, q.s FROM sg JOIN {L} p ON p.t = sg.y JOIN {L} q ON q.t = sg.x", True),
    "a side of two links": (
        a_side_of_two_links,
        f"SELECT p.s, q.s FROM sg JOIN {L} h ON h.t = sg.x JOIN {L} p ON p.t = h.s JOIN {L} q ON q.t = sg.y", True),
    "another link on one side": (
        another_link_on_one_side, f"SELECT p.s, q.s FROM sg JOIN {L} p ON p.t = sg.x JOIN {O} q ON q.t = sg.y", True),
    "a filter on one side": (a_filter_on_one_side, STEP + " WHERE sg.x <> $pinned", True),
    "a filter across the sides": (a_filter_across_the_sides, STEP + " WHERE p.s <> q.s", False),
}


def random_links(seed):
    rng = random.Random(seed)
    links = [(rng.randint(1, 30), rng.randint(1, 30)) for _ in range(40)]
    return links + [links[0], (3, None), (None, 4), (5, 99), (99, 6)]


def adopted_model(seed):
    """Keyless tables adopted by the model, integer ids."""
    con = adopted_graph(range(1, 31), random_links(seed), "rel_node_link_node")
    con.execute("CREATE TABLE rel_node_other_node AS SELECT target_id AS source_id, source_id AS target_id "
                "FROM rel_node_link_node")
    model = Model("two_sided", connection=con)
    node = model.Concept("Node", table_name="node", identify_by={"id": Integer})
    return model, node, con, 7


def keyed_model(seed):
    """The model's own tables (keyed bridges), text ids."""
    model = Model("two_sided")
    node = model.Concept("Node", identify_by={"id": String})
    return model, node, None, "n7"


def declare_and_load(model, node, seed, text):
    model.link = model.Relationship(f"{node} links {node:link}")
    model.other = model.Relationship(f"{node} is other of {node:other}")
    model.rel = model.Relationship(f"{node} relates to {node:rel}")
    if not text:
        return
    ids = [f"n{k}" for k in range(1, 31)]
    model.con.execute("INSERT INTO node SELECT unnest(?)", [ids])
    pairs = sorted({(f"n{a}", f"n{b}") for a, b in random_links(seed) if a is not None and b is not None})
    for table, rows in (("rel_node_link_node", pairs), ("rel_node_other_node", [(b, a) for a, b in pairs])):
        model.con.execute(f"INSERT INTO {table} SELECT unnest(?), unnest(?)",
                          [[a for a, _ in rows], [b for _, b in rows]])


def the_one_statement_of_exact_rows(model, node, oracle_sql, pinned, text):
    """The one recursive statement of the first query of rel, whose rows must be `oracle_sql`'s
    (more than 30 of them; `$pinned` in it stands for the key `pinned`)."""
    pinned_sql = f"'{pinned}'" if text else str(pinned)
    wanted = sorted(set(model.con._con.execute(oracle_sql.replace("$pinned", pinned_sql)).fetchall()))
    x, y = node.ref(), node.ref()
    frame, logged = rows_and_statements(model, model.where(x.rel(y)).select(x.id, y.id).to_df)
    got = sorted(frame.itertuples(index=False, name=None))
    assert [(a if text else int(a), b if text else int(b)) for a, b in got] == wanted
    assert len(wanted) > 30
    one_statement = [message for message in logged if "WITH RECURSIVE" in message and "__vesk_dl_a" in message]
    assert len(one_statement) == 1
    return one_statement[0]


@pytest.mark.parametrize("tables", ["adopted, integer ids", "keyed, text ids"])
@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_the_rows_are_the_recursive_sql_rows(program, tables):
    step_rule, step_sql, apart = PROGRAMS[program]
    seed = sorted(PROGRAMS).index(program) + 1
    text = tables.startswith("keyed")
    model, node, con, pinned = (keyed_model if text else adopted_model)(seed)
    try:
        declare_and_load(model, node, seed, text)
        base(model, node)
        step_rule(model, node, pinned)
        statement = the_one_statement_of_exact_rows(model, node, oracle(step_sql), pinned, text)
        assert ("__vesk_dl_side" in statement) == apart
    finally:
        model.close()
        if con is not None:
            release_and_close(con)


def base_term(statement):
    """The base term of the one recursive statement: the rules that do not read the relation."""
    found = re.search(r'"__vesk_dl_a\d+" \("s", "t"\) AS \((.*?) UNION SELECT ', statement)
    assert found, statement
    return found.group(1)


def base_of_links(m, node, pinned):
    x, y, p = node.ref(), node.ref(), node.ref()
    m.where(x.link(p), y.link(p)).define(x.rel(y))


def base_of_relationship_calls(m, node, pinned):
    x, y, p = node.ref(), node.ref(), node.ref()
    m.where(m.link(x, p), m.link(y, p)).define(m.rel(x, y))


def base_of_two_relations(m, node, pinned):
    x, y, p = node.ref(), node.ref(), node.ref()
    m.where(x.link(p), y.other(p)).define(x.rel(y))


def base_meeting_at_the_sources(m, node, pinned):
    x, y, p = node.ref(), node.ref(), node.ref()
    m.where(p.link(x), p.link(y)).define(x.rel(y))


def base_with_a_filter_on_one_end(m, node, pinned):
    x, y, p = node.ref(), node.ref(), node.ref()
    m.where(x.link(p), y.link(p), x.id != pinned).define(x.rel(y))


def base_with_a_filter_on_the_middle(m, node, pinned):
    x, y, p = node.ref(), node.ref(), node.ref()
    m.where(x.link(p), y.link(p), p.id != pinned).define(x.rel(y))


def base_with_a_filter_across(m, node, pinned):
    x, y, p = node.ref(), node.ref(), node.ref()
    m.where(x.link(p), y.link(p), x.id != y.id).define(x.rel(y))


def base_through_two_links(m, node, pinned):
    x, y, h, p = (node.ref() for _ in range(4))
    m.where(x.link(h), h.link(p), y.link(p)).define(x.rel(y))


# base: (its rule, the oracle's base term, the step (a program above), whether the base term reads
# the step's sides instead of the entity tables)
BASES = {
    "two links meeting": (base_of_links, BASE, "member calls", True),
    "two links meeting, relationship calls": (base_of_relationship_calls, BASE, "relationship calls", True),
    "two relations meeting, each a side of the step": (
        base_of_two_relations, f"SELECT p.s, q.s FROM {L} p JOIN {O} q ON p.t = q.t", "another link on one side", True),
    "two relations meeting, one no side of the step": (
        base_of_two_relations, f"SELECT p.s, q.s FROM {L} p JOIN {O} q ON p.t = q.t", "member calls", False),
    "links meeting at their sources": (
        base_meeting_at_the_sources, f"SELECT p.t, q.t FROM {L} p JOIN {L} q ON p.s = q.s", "member calls", False),
    "a filter on one end": (
        base_with_a_filter_on_one_end, BASE + " WHERE p.s <> $pinned", "member calls", False),
    "a filter on the middle": (
        base_with_a_filter_on_the_middle, BASE + " WHERE p.t <> $pinned", "member calls", False),
    "a filter across": (base_with_a_filter_across, BASE + " WHERE p.s <> q.s", "member calls", False),
    "a side of two links": (
        base_through_two_links, f"SELECT h.s, q.s FROM {L} h JOIN {L} p ON p.s = h.t JOIN {L} q ON p.t = q.t",
        "member calls", False),
}


@pytest.mark.parametrize("tables", ["adopted, integer ids", "keyed, text ids"])
@pytest.mark.parametrize("shape", sorted(BASES))
def test_a_base_rule_made_of_the_steps_sides_reads_them(shape, tables):
    base_rule, base_sql, program, from_sides = BASES[shape]
    step_rule, step_sql, apart = PROGRAMS[program]
    assert apart
    seed = sorted(BASES).index(shape) + 11
    text = tables.startswith("keyed")
    model, node, con, pinned = (keyed_model if text else adopted_model)(seed)
    try:
        declare_and_load(model, node, seed, text)
        base_rule(model, node, pinned)
        step_rule(model, node, pinned)
        oracle_sql = f"WITH RECURSIVE sg(x, y) AS ({base_sql} UNION {step_sql}) SELECT x, y FROM sg"
        term = base_term(the_one_statement_of_exact_rows(model, node, oracle_sql, pinned, text))
        assert ('"__vesk_dl_side' in term and '"node"' not in term) == from_sides, term
    finally:
        model.close()
        if con is not None:
            release_and_close(con)
