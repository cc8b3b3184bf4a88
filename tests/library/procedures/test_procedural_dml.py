"""Physical resolution, consequences and the statement builders, without running a procedure."""

import pytest

from morvik_duckdb import Integer, JoinTable
from morvik_duckdb.reasoners.rules import procedural_dml as dml


# (label, relation of a graph, descriptor)
RESOLVED = [
    ("unary relationship: a Boolean flag on the source's table", lambda g: g.frontier,
     {"kind": "flag_column", "table": "node", "pk_col": "id", "value_col": "is_frontier", "is_boolean": True}),
    ("primitive property", lambda g: g.dist,
     {"kind": "scalar_column", "table": "node", "pk_col": "id", "value_col": "dist"}),
    ("concept-valued property: its foreign key", lambda g: g.parent,
     {"kind": "fk_column", "table": "node", "pk_col": "id", "value_col": "parent_id"}),
    ("foreign key on the target's table", lambda g: g.members,
     {"kind": "fk_column", "table": "node", "pk_col": "id", "value_col": "team_id", "keyed_by_target": True}),
    ("concept-to-concept relationship", lambda g: g.next,
     {"kind": "join_table", "table": "rel_node_next_node", "src_col": "source_id", "tgt_col": "target_id"}),
    ("value bridge, though it has no target concept", lambda g: g.tagged,
     {"kind": "value_join_table", "table": "rel_node_tag", "src_col": "source_id", "tgt_col": "tag"}),
    ("weighted bridge", lambda g: g.cost,
     {"kind": "weighted_join_table", "table": "rel_node_dst_node", "src_col": "source_id",
      "tgt_col": "target_id", "value_col": "cost"}),
]


@pytest.mark.parametrize("label, relation, expected", RESOLVED, ids=[r[0] for r in RESOLVED])
def test_resolution(graph, label, relation, expected):
    assert dml.resolve_relation_physical(relation(graph), graph.m) == expected


def test_an_unmapped_relationship_gets_the_default_bridge_name(graph):
    rel = graph.m.Relationship(f"{graph.node} follows {graph.node:leader}")
    rel.mapped_to = None
    assert dml.resolve_relation_physical(rel, graph.m) == {
        "kind": "join_table", "table": "rel_node_leader_node", "src_col": "source_id", "tgt_col": "target_id"}


@pytest.mark.parametrize("relation, message", [
    (lambda g: g.node.dist, "^Unsupported relation type for procedural DML: PropertyReference$"),
    (lambda g: g.node, "^Unsupported relation type for procedural DML: Concept$"),
], ids=["reference", "concept"])
def test_resolution_refuses_what_is_no_relation(graph, relation, message):
    with pytest.raises(ValueError, match=message):
        dml.resolve_relation_physical(relation(graph), graph.m)


# -- consequences --------------------------------------------------------------------------


def test_consequences_reduce_to_relation_source_and_value(graph):
    a, b = graph.node.ref(), graph.node.ref()
    assert dml.extract_consequence(a.dist(a.dist + 1))[:2] == (graph.dist, a)
    rel, source, (target, value) = dml.extract_consequence(graph.cost(a, b, 7))
    assert (rel, source, target, value) == (graph.cost, a, b, 7)
    assert dml.extract_consequence(graph.frontier(a, True)) == (graph.frontier, a, True)


@pytest.mark.parametrize("cons, message", [
    (lambda g, a, b: g.frontier(a), "^Unsupported arity 1 for relationship consequence 'is_frontier'"),
    (lambda g, a, b: a.dist == 1, "^Unsupported consequence type for procedural DML: Expression$"),
], ids=["presence call of a flag", "a condition"])
def test_consequence_refusals(graph, cons, message):
    with pytest.raises(ValueError, match=message):
        dml.extract_consequence(cons(graph, graph.node.ref(), graph.node.ref()))


# -- statement lists ---------------------------------------------------------------------------


def test_row_sources_are_numbered_once_each(graph):
    a = graph.node.ref()
    names = [dml.build_source_select(graph.m, [], a.dist(1))[3] for _ in range(3)]
    numbers = [int(name.rsplit("_", 1)[1]) for name in names]
    assert all(name.startswith("__wendel_src_") for name in names)
    assert numbers == list(range(numbers[0], numbers[0] + 3))


def test_assign_into_a_bridge_is_create_delete_insert(graph):
    a, b = graph.node.ref(), graph.node.ref()
    _rel, phys, create, tmp = dml.build_source_select(graph.m, [a.next(b)], graph.next(b, a))
    assert create.startswith('CREATE OR REPLACE TEMP TABLE "' + tmp + '" AS SELECT DISTINCT * FROM (')
    assert dml.build_assign_sql(phys, create, tmp)[1:] == [
        'DELETE FROM "rel_node_next_node";',
        'INSERT INTO "rel_node_next_node" ("source_id", "target_id") SELECT __src.c0, __src.c1 FROM "'
        + tmp + '" AS __src;',
    ]


def test_an_identifier_with_a_quote_is_quoted(graph):
    phys = {"kind": "scalar_column", "table": 'we"ird', "pk_col": "id", "value_col": 'v"al'}
    assert dml.build_empty_sql(phys, graph.m) == ['UPDATE "we""ird" SET "v""al" = NULL;']


@pytest.mark.parametrize("relation, arity, error, message", [
    (lambda g: g.cost, 1, ValueError,
     "^upsert on a weighted-binary relation \\('rel_node_dst_node'\\) must use with_arity\\(2\\) "
     "\\(keyed on its \\(src, tgt\\) pair\\) -- got arity 1\\.$"),
    (lambda g: g.cost, 0, ValueError, "got arity 0\\.$"),
    (lambda g: g.next, 1, NotImplementedError, "^Keyed \\(arity>0\\) upsert on a plain"),
    (lambda g: g.tagged, 2, NotImplementedError, "^Keyed \\(arity>0\\) upsert on a plain"),
], ids=["weighted 1", "weighted 0", "join table 1", "value bridge 2"])
def test_upsert_arity_refusals_run_no_lookup(graph, relation, arity, error, message, monkeypatch):
    phys = dml.resolve_relation_physical(relation(graph), graph.m)
    monkeypatch.setattr(dml, "_validate_conflict_key", lambda *a: pytest.fail("looked up"))
    with pytest.raises(error, match=message):
        dml.build_upsert_sql(phys, "CREATE ...;", "t", arity, graph.m)


def _likes(graph, ddl):
    """A relationship over a bridge the caller created first, with its own key."""
    graph.m.con.execute(ddl)
    return graph.m.Relationship(f"{graph.node} likes {graph.node:liked}", mapped_to=JoinTable("likes", "a", "b"))


@pytest.mark.parametrize("ddl, accepted", [
    ("CREATE TABLE likes (a BIGINT, b BIGINT, PRIMARY KEY (a, b))", True),
    ("CREATE TABLE likes (a BIGINT, b BIGINT, UNIQUE (a, b))", True),
    ("CREATE TABLE likes (a BIGINT, b BIGINT, PRIMARY KEY (b, a))", False),
    ("CREATE TABLE likes (a BIGINT, b BIGINT, UNIQUE (a))", False),
    ("CREATE TABLE likes (a BIGINT, b BIGINT)", False),
], ids=["primary key", "unique", "reversed key", "one column", "no key"])
def test_a_merge_needs_a_key_on_exactly_source_then_target(graph, ddl, accepted):
    likes = _likes(graph, ddl)
    a, b = graph.node.ref(), graph.node.ref()
    with graph.m.procedure(likes) as p:
        if accepted:
            p.with_arity(0).upsert(likes(a, b), a.next(b))
            p.with_arity(0).upsert(likes(a, b), a.next(b))
        else:
            with pytest.raises(ValueError) as refused:
                p.with_arity(0).upsert(likes(a, b), a.next(b))
    if accepted:
        assert graph.rows("likes") == graph.rows("rel_node_next_node")
    else:
        assert str(refused.value) == (
            "upsert(with_arity=2) on 'likes' requires a UNIQUE/PRIMARY KEY constraint on exactly the "
            "columns ['a', 'b']; none was found. Declare that constraint on the relation's backing "
            "table before upserting into it."
        )


def test_a_key_on_a_table_of_the_same_name_in_another_schema_does_not_count(graph):
    graph.m.con.execute("CREATE SCHEMA other")
    graph.m.con.execute("CREATE TABLE other.likes (a BIGINT, b BIGINT, PRIMARY KEY (a, b))")
    _likes(graph, "CREATE TABLE likes (a BIGINT, b BIGINT)")
    with pytest.raises(ValueError, match="requires a UNIQUE/PRIMARY KEY constraint"):
        dml._validate_conflict_key(graph.m, "likes", ["a", "b"])


def test_weighted_merge_rewrites_only_changed_values(graph):
    a, b = graph.node.ref(), graph.node.ref()
    _rel, phys, create, tmp = dml.build_source_select(graph.m, [a.next(b), a.id <= 2], graph.cost(a, b, 4))
    merge = dml.build_upsert_sql(phys, create, tmp, 2, graph.m)[-1]
    assert merge.endswith(
        'ON CONFLICT ("source_id", "target_id") DO UPDATE SET "cost" = EXCLUDED."cost" '
        'WHERE "cost" IS DISTINCT FROM EXCLUDED."cost";')


def test_qualified_bridge_ends_are_written_in_their_stored_form():
    from morvik_duckdb import Model

    m = Model("qualified")
    try:
        animal = m.Concept("Animal", identify_by={"id": Integer})
        m.Concept("Dog", extends=[animal], identify_by={"id": Integer})
        likes = m.Relationship(f"{animal} likes {animal:fav}")
        m.con.execute("INSERT INTO animal (id) VALUES (1), (2)")
        a, b = animal.ref(), animal.ref()
        with m.procedure(likes) as p:
            p.assign(likes(a, b), a.id == 2, b.id == 1)
        assert m.con.execute("SELECT * FROM rel_animal_fav_animal").fetchall() == [("Animal:2", "Animal:1")]
        a, b = animal.ref(), animal.ref()
        read = m.where(likes(a, b)).select(a.id.alias("x"), b.id.alias("y")).to_df()
        assert read.values.tolist() == [[2, 1]]
    finally:
        m.close()


def test_a_write_into_a_rule_headed_relation_is_refused(graph):
    a, b = graph.node.ref(), graph.node.ref()
    graph.m.where(a.next(b), b.id == 4).define(graph.tagged(a, "feeds four"))
    before = graph.tables()
    with graph.m.procedure(graph.tagged) as p:
        with pytest.raises(ValueError, match="^A procedure can't write to 'tag' -- a where"):
            p.assign(graph.tagged(a, "x"))
        with pytest.raises(ValueError, match="^A procedure can't write to 'tag'"):
            p.empty(graph.tagged)
    assert graph.tables() == before
