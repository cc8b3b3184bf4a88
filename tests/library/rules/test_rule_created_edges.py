"""Rules that create edge entities through the foreign-key members linking them to their nodes.

The edge concept keeps `src` and `dst` as foreign-key columns of its own table (`src_id`, `dst_id`),
declared as properties, as relationships whose key lies on the edge, or beside an identity of the
edge's own. Rows are checked against hand-written SQL over the node table.
"""

import types

import pytest

from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.dsl.types import Integer
from morvik_duckdb.model.model import Model
from morvik_duckdb.reasoners.graph import Graph

NODES = [(1, 10), (2, 20), (3, 30), (4, 40), (5, 50)]

# The edges the creating rule derives: each node to the next two above it.
EDGES = "SELECT a.id, b.id FROM node a JOIN node b ON a.id < b.id AND b.id <= a.id + 2"


def _edge_members(model, edge):
    for role in ("src", "dst"):
        Relationship(model, "{Concept:Edge} has {Concept:Node:" + role + "}",
                     mapped_to=ForeignKey(role + "_id"), fk_on_source=True)


def _edge_properties(model, edge):
    for role in ("src", "dst"):
        model.Property("{Concept:Edge} has {Concept:Node:" + role + "}")


# kind -> (identity of the edge, how src/dst are declared, the fields a new edge gets besides src/dst)
KINDS = {
    "property": (None, _edge_properties, lambda a, b: {}),
    "relationship": (None, _edge_members, lambda a, b: {}),
    "keyed relationship": ({"eid": Integer}, _edge_members, lambda a, b: {"eid": a.id * 10 + b.id}),
}


def _model(kind):
    identity, declare, _extra = KINDS[kind]
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property("{Concept:Node} has {Primitive:Integer:w}")
    model.Property("{Concept:Node} has {Primitive:Integer:code}")
    model.Relationship("{Concept:Node} points to {Concept:Node:nxt}")
    edge = model.Concept("Edge", identify_by=identity) if identity else model.Concept("Edge")
    declare(model, edge)
    model.Property("{Concept:Edge} has {Primitive:Integer:span}")
    for row in NODES:
        model.con.execute("INSERT INTO node (id, w) VALUES (?, ?)", list(row))
    return types.SimpleNamespace(model=model, Node=node, Edge=edge, kind=kind)


@pytest.fixture(params=list(KINDS))
def m(request):
    built = _model(request.param)
    yield built
    built.model.close()


def new_edge(m, a, b, **fields):
    return m.Edge.new(src=a, dst=b, **KINDS[m.kind][2](a, b), **fields)


def create_edges(m, **fields):
    a, b = m.Node.ref(), m.Node.ref()
    m.model.where(a.id < b.id, b.id <= a.id + 2).define(new_edge(m, a, b, **fields))


def read_links(m):
    """The reader: a link from each edge's source to its target, through the foreign keys."""
    e, a, b = m.Edge.ref(), m.Node.ref(), m.Node.ref()
    m.model.where(e.src == a, e.dst == b).define(a.nxt(b))


def rows(m, sql):
    """The tables as they stand: read past the proxy, which would settle the rules first."""
    return sorted(tuple(r) for r in m.model.con._con.execute(sql).fetchall())


def df_rows(df):
    return sorted(tuple(r) for r in df.itertuples(index=False))


def queried_edges(m):
    e = m.Edge.ref()
    return df_rows(m.model.where(e).select(e.src.id, e.dst.id).to_df())


def queried_links(m):
    a, b = m.Node.ref(), m.Node.ref()
    return df_rows(m.model.where(a.nxt == b).select(a.id, b.id).to_df())


# -- the created edges ------------------------------------------------------------------------


def test_created_edges_hold_their_ends_in_the_foreign_key_columns(m):
    create_edges(m)
    assert queried_edges(m) == rows(m, EDGES)
    assert rows(m, "SELECT src_id, dst_id FROM edge") == rows(m, EDGES)
    if m.kind == "keyed relationship":
        assert rows(m, "SELECT eid, src_id, dst_id FROM edge") == rows(
            m, "SELECT a * 10 + b, a, b FROM (" + EDGES + ") AS t(a, b)")
    # Evaluated again, the same edges: nothing is created twice.
    m.model.datalog_dirty = True
    assert queried_edges(m) == rows(m, EDGES)
    assert rows(m, "SELECT count(*) FROM edge") == rows(m, "SELECT count(*) FROM (" + EDGES + ")")


@pytest.mark.parametrize("head", ["plain field beside the ends", "plain value on the node"])
def test_plain_values_in_the_same_rule_keep_working(m, head):
    a, b = m.Node.ref(), m.Node.ref()
    if head == "plain field beside the ends":
        m.model.where(a.id < b.id, b.id <= a.id + 2).define(new_edge(m, a, b, span=b.w - a.w))
        e = m.Edge.ref()
        got = df_rows(m.model.where(e).select(e.src.id, e.dst.id, e.span).to_df())
        assert got == rows(m, "SELECT a.id, b.id, b.w - a.w FROM node a JOIN node b "
                              "ON a.id < b.id AND b.id <= a.id + 2")
    else:
        m.model.where(a.id < b.id, b.id == a.id + 2).define(a.code(a.w + b.w))
        _settle(m)
        assert rows(m, "SELECT id, code FROM node") == rows(
            m, "SELECT a.id, (SELECT a.w + b.w FROM node b WHERE b.id = a.id + 2) FROM node a")


def test_the_library_writer_writes_the_same_edges_as_the_engine(m):
    """The writer that stands in for the engine on the groups it refuses, run alone on the creating rule."""
    from morvik_duckdb.reasoners.rules.datalog_writes import write_derived_rows

    create_edges(m, span=7)
    rule = m.model.datalog_rules.pop()
    m.model.datalog_dirty = False
    write_derived_rows(m.model, [rule])
    assert rows(m, "SELECT src_id, dst_id, span FROM edge") == rows(
        m, "SELECT a, b, 7 FROM (" + EDGES + ") AS t(a, b)")


# -- rules that read the foreign keys ----------------------------------------------------------


@pytest.mark.parametrize("reader_first", [False, True])
def test_a_rule_reading_the_ends_runs_after_the_rule_creating_edges(m, reader_first):
    for define in ((read_links, create_edges) if reader_first else (create_edges, read_links)):
        define(m)
    assert queried_links(m) == rows(m, EDGES)
    assert rows(m, "SELECT source_id, target_id FROM rel_node_nxt_node") == rows(m, EDGES)


def test_a_creating_rule_added_after_an_evaluation_reruns_the_readers(m):
    create_edges(m)
    read_links(m)
    assert queried_links(m) == rows(m, EDGES)
    a, b = m.Node.ref(), m.Node.ref()
    m.model.where(a.id == 5, b.id == 1).define(new_edge(m, a, b))
    expected = rows(m, EDGES + " UNION SELECT 5, 1")
    assert queried_edges(m) == expected
    assert queried_links(m) == expected


def test_a_graph_over_the_created_edges_equals_networkx(m):
    nx = pytest.importorskip("networkx")
    create_edges(m)
    g = Graph(m.model, directed=True, weighted=False, node_concept=m.Node, edge_concept=m.Edge,
              edge_src_relationship=m.Edge.src, edge_dst_relationship=m.Edge.dst)
    oracle = nx.DiGraph()
    oracle.add_nodes_from(n for n, _w in NODES)
    oracle.add_edges_from(rows(m, EDGES))
    assert df_rows(g.outdegree().to_df()) == sorted(oracle.out_degree())
    assert df_rows(g.indegree().to_df()) == sorted(oracle.in_degree())
    assert dict(df_rows(g.pagerank().to_df())) == pytest.approx(nx.pagerank(oracle, tol=1e-9), abs=1e-4)
    # An edge created by a rule added later is seen by the next run.
    a, b = m.Node.ref(), m.Node.ref()
    m.model.where(a.id == 5, b.id == 1).define(new_edge(m, a, b))
    oracle.add_edge(5, 1)
    assert df_rows(g.outdegree().to_df()) == sorted(oracle.out_degree())


# -- refusals ------------------------------------------------------------------------------------


def _settle(m):
    p = m.Node.ref()
    m.model.where(p.id >= 0).select(p.id).to_df()


def _value_head_on_a_created_column(m):
    create_edges(m)
    e, n = m.Edge.ref(), m.Node.ref()
    m.model.where(e.dst == n).define(e.src(n))
    return "one column takes one writer"


def _one_identity_two_sources(m):
    a, b = m.Node.ref(), m.Node.ref()
    # Every node would be the source of the one edge numbered 99.
    m.model.where(a.id < b.id, b.id == 5).define(m.Edge.new(eid=99, src=a, dst=b))
    return "give one entity different fields"


@pytest.mark.parametrize("conflict", [_value_head_on_a_created_column, _one_identity_two_sources])
def test_two_rules_writing_one_foreign_key_are_refused(m, conflict):
    if conflict is _one_identity_two_sources and m.kind != "keyed relationship":
        pytest.skip("only an edge with an identity of its own can be given two sources")
    message = conflict(m)
    refused = m.model.datalog_rules[-1]
    with pytest.raises(ValueError, match=message + ".* was taken back"):
        _settle(m)
    # The refused rule goes, reported once; the rules before it keep what they derive.
    assert all(rule is not refused for rule in m.model.datalog_rules)
    _settle(m)
    expected = rows(m, EDGES) if conflict is _value_head_on_a_created_column else []
    assert rows(m, "SELECT count(*) FROM edge") == [(len(expected),)]


def test_a_filter_less_write_of_a_created_field_is_refused(m):
    create_edges(m)
    _settle(m)
    before = rows(m, "SELECT src_id, dst_id FROM edge")
    e, n = m.Edge.ref(), m.Node.ref()
    for write in (e.src(n), e.dst(n)):
        with pytest.raises(ValueError, match="write to property '(src|dst)' -- a registered .* sets it on "
                                             "the Edge entities it creates"):
            m.model.where().define(write)
    assert rows(m, "SELECT src_id, dst_id FROM edge") == before


@pytest.mark.parametrize("storage", ["bridge tables", "key on the node"])
def test_ends_stored_outside_the_edge_table_are_refused_clearly(storage):
    model = Model()
    try:
        node = model.Concept("Node", identify_by={"id": Integer})
        edge = model.Concept("Edge")
        for role in ("src", "dst"):
            mapping = ForeignKey(role + "_id") if storage == "key on the node" else None
            model.Relationship("{Concept:Edge} has {Concept:Node:" + role + "}", mapped_to=mapping)
        model.con.execute("INSERT INTO node (id) VALUES (1), (2)")
        a, b = node.ref(), node.ref()
        model.where(a.id < b.id).define(edge.new(src=a, dst=b))
        with pytest.raises(ValueError, match="field 'src' .* not stored in Edge's own table"):
            model.where(a.id >= 0).select(a.id).to_df()
        assert model.con._con.execute("SELECT count(*) FROM edge").fetchall() == [(0,)]
    finally:
        model.close()


def test_a_subtype_created_with_an_inherited_field_is_no_second_writer_of_the_parents_column():
    """The new Grown entities keep `score` in their own table; the parent's column has one writer."""
    model = Model()
    try:
        person = model.Concept("Person", identify_by={"id": Integer})
        model.Property("{Concept:Person} has {Primitive:Integer:age}")
        model.Property("{Concept:Person} has {Primitive:Integer:score}")
        grown = model.Concept("Grown", extends=[person])
        model.con.execute("INSERT INTO person (id, age) VALUES (1, 10), (2, 20), (3, 30), (4, 40)")
        p, q = person.ref(), person.ref()
        model.where(p.age >= 20).define(grown.new(id=p.id, score=p.age))
        model.where(q.age >= 30).define(q.score(q.age * 2))
        model.where(q.age >= 0).select(q.id).to_df()
        raw = model.con._con
        assert sorted(raw.execute("SELECT id, score FROM grown").fetchall()) == sorted(
            raw.execute("SELECT id, age FROM person WHERE age >= 20").fetchall())
        assert sorted(raw.execute("SELECT id, score FROM person").fetchall()) == sorted(
            raw.execute("SELECT id, CASE WHEN age >= 30 THEN age * 2 END FROM person").fetchall())
    finally:
        model.close()
