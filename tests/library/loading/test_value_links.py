"""Links that carry a value (`{Part} uses {Part:child} {Float:qty}`): every spelling of the fact stores
the value, checked against the rows a hand-written join in plain DuckDB gives for the same data."""

import datetime

import duckdb
import pandas as pd
import pytest

from loaded_rows import raw_rows, snapshot

PARTS = ["A", "B", "C", "D"]
# A bill of materials: parent, child, quantity (one quantity unknown).
BOM = pd.DataFrame({"p": ["A", "A", "B", "B", "C"], "c": ["B", "C", "C", "D", "D"],
                    "q": [2.0, 1.0, 3.0, 4.0, None]})


def _expected_links(frame, value_sql_type="DOUBLE"):
    """The (parent, child, value) rows of the frame whose two ends are stored parts, by hand SQL."""
    con = duckdb.connect()
    con.execute("CREATE TABLE part (pno VARCHAR PRIMARY KEY)")
    con.executemany("INSERT INTO part VALUES (?)", [[p] for p in PARTS])
    con.register("facts", frame)
    rows = con.execute(
        "SELECT a.pno, b.pno, CAST(f.q AS " + value_sql_type + ") FROM facts f JOIN part a ON a.pno = f.p "
        "JOIN part b ON b.pno = f.c"
    ).fetchall()
    con.close()
    return sorted(rows, key=repr)


@pytest.fixture
def bom():
    from morvik_duckdb import Date, Float, Integer, JoinTable, Model, String

    m = Model("bom")
    part = m.Concept("Part", identify_by={"pno": String})
    m.Relationship(f"{part} uses {part:child} {Float:qty}")
    m.Relationship(f"{part} counts {part:piece} {Integer:n}")
    m.Relationship(f"{part} notes {part:other} {String:note}")
    m.Relationship(f"{part} since {part:peer} {Date:day}")
    m.Relationship(f"{part} ships {part:dest} on day {Integer:t} has {Float:amount}")
    m.Property(f"{part} weighs {part:against} {Float:ratio}", mapped_to=JoinTable("ratio_of", "src", "dst"))
    m.define(*[part.new(pno=p) for p in PARTS])
    yield m, part
    m.close()


USES = "SELECT source_id, target_id, qty FROM rel_part_child_part"
RATIO = "SELECT src, dst, ratio FROM ratio_of"


def _define(m, *facts):
    m.define(*facts)
    m.flush_pending_rules()


# Each spelling of the bill of materials: its frame's rows, or its literal rows one fact each.
@pytest.mark.parametrize(
    "spell, table",
    [
        (lambda m, P, w: [P.lookup(pno=w.p).child(P.lookup(pno=w.c), w.q)], USES),
        (lambda m, P, w: [P.properties["child"](P.lookup(pno=w.p), P.lookup(pno=w.c), w.q)], USES),
        (lambda m, P, w: [P.child(P.lookup(pno=w.p), P.lookup(pno=w.c), w.q)], USES),
        (lambda m, P, w: [P.lookup(pno=p).child(P.lookup(pno=c), q) for p, c, q in BOM.itertuples(index=False)],
         USES),
        (lambda m, P, w: [P.properties["child"](P.lookup(pno=p), P.lookup(pno=c), q)
                          for p, c, q in BOM.itertuples(index=False)], USES),
        (lambda m, P, w: [P.lookup(pno=BOM.p).child(P.lookup(pno=BOM.c), BOM.q)], USES),
        (lambda m, P, w: [P.lookup(pno=w.p).ratio(P.lookup(pno=w.c), w.q)], RATIO),
        (lambda m, P, w: [P.properties["ratio"](P.lookup(pno=w.p), P.lookup(pno=w.c), w.q)], RATIO),
        (lambda m, P, w: [P.lookup(pno=p).ratio(P.lookup(pno=c), q) for p, c, q in BOM.itertuples(index=False)],
         RATIO),
    ],
    ids=["member-frame", "call-frame", "concept-member-frame", "member-literal", "call-literal",
         "member-series", "property-member-frame", "property-call-frame", "property-member-literal"],
)
def test_every_spelling_stores_the_value(bom, spell, table):
    m, part = bom
    w = m.data(BOM)
    _define(m, *spell(m, part, w))
    assert raw_rows(m, table) == _expected_links(BOM)


def test_a_query_reads_the_stored_values(bom):
    from morvik_duckdb import Float

    m, part = bom
    uses = part.properties["child"]
    w = m.data(BOM)
    _define(m, uses(part.lookup(pno=w.p), part.lookup(pno=w.c), w.q))
    a, b, q = part.ref(), part.ref(), Float.ref()
    got = m.where(uses(a, b, q)).select(a.pno, b.pno, q).to_df()
    rows = sorted((tuple(None if pd.isna(v) else v for v in r) for r in got.itertuples(index=False)), key=repr)
    assert rows == _expected_links(BOM)


@pytest.mark.parametrize(
    "member, value, query, expected",
    [
        ("piece", 3, "SELECT source_id, target_id, n FROM rel_part_piece_part", ("A", "B", 3)),
        ("piece", 3.0, "SELECT source_id, target_id, n FROM rel_part_piece_part", ("A", "B", 3)),
        ("other", "it's", "SELECT source_id, target_id, note FROM rel_part_other_part", ("A", "B", "it's")),
        ("peer", datetime.date(2024, 2, 29), "SELECT source_id, target_id, day FROM rel_part_peer_part",
         ("A", "B", datetime.date(2024, 2, 29))),
        ("child", None, USES, ("A", "B", None)),
        ("child", float("nan"), USES, ("A", "B", None)),
    ],
    ids=["integer", "whole-float-as-integer", "text-with-quote", "date", "null", "nan-is-null"],
)
def test_value_types(bom, member, value, query, expected):
    m, part = bom
    _define(m, getattr(part.lookup(pno="A"), member)(part.lookup(pno="B"), value))
    assert raw_rows(m, query) == [expected]


def test_value_types_from_a_frame(bom):
    """An Integer, text and date value column of one frame, NULLs kept, as DuckDB casts them."""
    m, part = bom
    frame = pd.DataFrame({"p": ["A", "B", "C"], "c": ["B", "C", "D"], "n": pd.array([1, None, 3], dtype="Int64"),
                          "s": ["x", None, "z"], "d": [datetime.date(2024, 1, 1), None, datetime.date(2024, 3, 1)]})
    w = m.data(frame)
    _define(m, part.lookup(pno=w.p).piece(part.lookup(pno=w.c), w.n),
            part.lookup(pno=w.p).other(part.lookup(pno=w.c), w.s),
            part.lookup(pno=w.p).peer(part.lookup(pno=w.c), w.d))
    for member, column, sql_type in (("piece", "n", "BIGINT"), ("other", "s", "VARCHAR"), ("peer", "d", "DATE")):
        expected = _expected_links(frame.rename(columns={column: "q"})[["p", "c", "q"]], sql_type)
        stored = raw_rows(m, "SELECT * FROM rel_part_" + member + "_part")
        assert stored == expected, member


def test_keyless_ends():
    """Ends of a concept without an identity of its own are stored by their made-up ids."""
    from morvik_duckdb import Float, Model, String

    m = Model("keyless-links")
    try:
        node = m.Concept("Node")
        m.Property(f"{node} has {String:name}")
        m.Relationship(f"{node} links {node:to} {Float:w}")
        m.define(node.new(name="x"), node.new(name="y"), node.new(name="z"))
        w = m.data(pd.DataFrame({"a": ["x", "y"], "b": ["y", "z"], "w": [1.5, None]}))
        _define(m, node.lookup(name=w.a).to(node.lookup(name=w.b), w.w),
                node.lookup(name="z").to(node.lookup(name="x"), 4.0))
        stored = raw_rows(m, "SELECT a.name, b.name, l.w FROM rel_node_to_node l JOIN node a ON a.id = l.source_id "
                             "JOIN node b ON b.id = l.target_id")
        assert stored == sorted([("x", "y", 1.5), ("y", "z", None), ("z", "x", 4.0)], key=repr)
    finally:
        m.close()


def test_index_roles_are_part_of_the_link(bom):
    m, part = bom
    w = m.data(pd.DataFrame({"p": ["A", "A"], "c": ["B", "B"], "t": [1, 2], "q": [1.5, 2.5]}))
    _define(m, part.dest(part.lookup(pno=w.p), part.lookup(pno=w.c), w.t, w.q),
            part.lookup(pno="B").dest(part.lookup(pno="C"), 7, 9.0))
    assert raw_rows(m, "SELECT * FROM rel_part_dest_part") == sorted(
        [("A", "B", 1, 1.5), ("A", "B", 2, 2.5), ("B", "C", 7, 9.0)], key=repr)


def test_restating_a_link_sets_its_value(bom):
    """A link is its two ends: a later fact for it sets its value, as a property fact does; equal
    rows of one frame are one link."""
    m, part = bom
    _define(m, part.lookup(pno="A").child(part.lookup(pno="B"), 2.0))
    w = m.data(pd.DataFrame({"p": ["A", "A", "C"], "c": ["B", "B", "D"], "q": [5.0, 5.0, 1.0]}))
    _define(m, part.lookup(pno=w.p).child(part.lookup(pno=w.c), w.q))
    _define(m, part.lookup(pno="C").child(part.lookup(pno="D"), None))
    assert raw_rows(m, USES) == [("A", "B", 5.0), ("C", "D", None)]


@pytest.mark.parametrize(
    "facts, message",
    [
        (lambda m, P: [P.lookup(pno="A").child(P.lookup(pno="Z"), 1.0)],
         r"names Part.lookup\(pno='Z'\), which matches no row"),
        (lambda m, P: [P.lookup(pno=(w := m.data(pd.DataFrame({"p": ["A", "Y"], "c": ["B", "Z"], "q": [1.0, 2.0]})))
                                .p).child(P.lookup(pno=w.c), w.q)], "matches no row for 1 value"),
        (lambda m, P: [P.lookup(pno=(w := m.data(pd.DataFrame({"p": ["A", None], "c": ["B", "C"], "q": [1.0, 2.0]})))
                                .p).child(P.lookup(pno=w.c), w.q)], r"1 row\(s\) give it no value"),
        (lambda m, P: [P.lookup(pno=(w := m.data(pd.DataFrame({"p": ["A", "A"], "c": ["B", "B"], "q": [1.0, 2.0]})))
                                .p).child(P.lookup(pno=w.c), w.q)], "two or more values"),
        (lambda m, P: [P.lookup(pno="A").piece(P.lookup(pno="B"), "forty")], "'forty' given for piece.n does not fit"),
        (lambda m, P: [P.lookup(pno="A").piece(P.lookup(pno="B"), 2.5)], "2.5 given for piece.n .*not a whole number"),
        (lambda m, P: [P.lookup(pno=(w := m.data(pd.DataFrame({"p": ["A"], "c": ["B"], "q": [2.5]}))).p)
                       .piece(P.lookup(pno=w.c), w.q)], "2.5 given for piece.n .*not a whole number"),
        (lambda m, P: [P.lookup(pno="A").child(P.lookup(pno="B"))], "gives no value"),
        (lambda m, P: [P.lookup(pno="A").dest(P.lookup(pno="B"), None, 1.5)],
         r"gives no value for t \(an index of each link\) in 1 link"),
        (lambda m, P: [P.lookup(pno=m.data(pd.DataFrame({"p": ["A"]})).p).child(
            P.lookup(pno=m.data(pd.DataFrame({"c": ["B"]})).c), 1.0)], "columns of 2 data inputs"),
    ],
    ids=["literal-end-missing", "frame-end-missing", "frame-end-null", "two-values-for-one-link", "misfit",
         "fraction-literal", "fraction-frame", "no-value", "index-null", "two-frames"],
)
def test_refused_value_links_write_nothing(bom, facts, message):
    m, part = bom
    _define(m, part.lookup(pno="C").child(part.lookup(pno="D"), 9.0),
            part.lookup(pno="C").piece(part.lookup(pno="D"), 9))
    refused = facts(m, part)
    before = snapshot(m)
    with pytest.raises(ValueError, match=message):
        _define(m, part.lookup(pno="A").child(part.lookup(pno="C"), 1.0), *refused)
    assert snapshot(m) == before


def _least_distances(links, nodes):
    """The least distance from node 1 over `links` (source, target, km), by a recursive CTE."""
    con = duckdb.connect()
    con.execute("CREATE TABLE l (s BIGINT, t BIGINT, km DOUBLE)")
    con.executemany("INSERT INTO l VALUES (?, ?, ?)", [list(r) for r in links])
    rows = con.execute(
        "WITH RECURSIVE d(n, c, k) AS (SELECT 1, 0.0::DOUBLE, 0 UNION SELECT l.t, d.c + l.km, d.k + 1 FROM d "
        "JOIN l ON l.s = d.n WHERE d.k < " + str(nodes) + ") SELECT n, min(c) FROM d GROUP BY n"
    ).fetchall()
    con.close()
    found = dict(rows)
    return [(i, found.get(i)) for i in range(1, nodes + 1)]


def test_a_rule_over_the_values_follows_each_load():
    """Least distances over a link's value, kept by the engine's incremental view while links are
    loaded and restated (a value lowered and raised), equal to a recursive CTE after each load."""
    from morvik_duckdb import Float, Integer, Model
    from morvik_duckdb.reasoners.rules.datalog_semiring import TROPICAL

    m = Model("roads")
    try:
        m.enable_fivm_bridge = True
        node = m.Concept("Node", identify_by={"id": Integer})
        m.Property(f"{node} has {Float:dist}")
        road = m.Relationship(f"{node} road {node:to} {Float:km}")
        node.properties["dist"].semiring = TROPICAL
        m.define(*[node.new(id=i) for i in range(1, 6)])
        n, p, q, w = node.ref(), node.ref(), node.ref(), Float.ref()
        m.where(n.id == 1).define(n.dist(0.0))
        m.where(road(p, q, w)).define(q.dist(p.dist + w))
        frame = m.data(pd.DataFrame({"a": [2, 1, 3], "b": [3, 3, 4], "k": [1.0, 9.0, 2.0]}))
        loads = [
            lambda: road(node.lookup(id=1), node.lookup(id=2), 5.0),
            lambda: road(node.lookup(id=frame.a), node.lookup(id=frame.b), frame.k),
            lambda: node.lookup(id=1).to(node.lookup(id=2), 1.0),
            lambda: node.lookup(id=1).to(node.lookup(id=2), 20.0),
        ]
        for load in loads:
            _define(m, load())
            got = sorted((int(i), None if pd.isna(d) else d) for i, d in m.select(node.id, node.dist).to_df().values)
            links = raw_rows(m, "SELECT source_id, target_id, km FROM rel_node_to_node")
            assert got == _least_distances(links, 5), links
        assert raw_rows(m, "SELECT source_id, target_id, km FROM rel_node_to_node") == [
            (1, 2, 20.0), (1, 3, 9.0), (2, 3, 1.0), (3, 4, 2.0)]
    finally:
        m.close()
