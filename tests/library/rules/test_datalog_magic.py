"""Magic sets: growth along a rule's edges, the rewriting of rules, and its clean-up."""

import types

import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.reasoners.rules import datalog_magic as dm
from morvik_duckdb.reasoners.rules.datalog_magic import apply_magic_sets, cleanup_magic_sets
from morvik_duckdb.dsl.expression import Expression
from magic_semiring_support import fake_rule, table_names
from shared_fakes import record_statements

MAGIC_TBL = "magic_Node_score_temp"
MAGIC_CONCEPT = "Magic_Node_score"


@pytest.fixture
def graph():
    m = Model("magic")
    node = m.Concept("Node", identify_by={"id": String})
    m.Relationship(f"{node} links to {node:dst}")
    m.Relationship(f"{node} feeds {node:feed}")
    m.Relationship(f"{node} speaks {String:language}")
    m.Property(f"{node} has {Float:score}")
    m.Property(f"{node} has {Float:rank}")
    m.Property(f"{node} has {String:nxt}")
    m.Property(f"{node} points at {node:boss}")
    other = m.Concept("Other", identify_by={"id": String})
    m.Relationship(f"{other} links to {other:dst}")
    yield m, node, other
    m.close()


def _props(node):
    return node.properties


def _edges(m, table, pairs):
    for source, target in pairs:
        m.con.execute(f"INSERT INTO {table} VALUES (?, ?)", [source, target])


def _magic_ids(m, table=MAGIC_TBL):
    return sorted(row[0] for row in m.con.execute(f'SELECT id FROM "{table}"').fetchall())


# ---------------------------------------------------------------------------
# Directions and growth links.

@pytest.mark.parametrize("shape, directions", [
    ("x.dst(h)", {"backward"}),
    ("h.dst(x)", {"forward"}),
    ("h.dst(h2)", {"backward", "forward"}),
    ("~x.dst(h)", {"backward"}),
    ("x.dst(h) | y.dst(z)", {"backward"}),
    ("(y.dst(z)) & h.dst(x)", {"forward"}),
    ("x.dst(h); h.dst(y)", {"backward", "forward"}),
    # No call touching a head, or only another relationship's calls: backward.
    ("x.dst(y)", {"backward"}),
    ("h.feed(x)", {"backward"}),
    ("o.dst(o2)", {"backward"}),
    ("", {"backward"}),
])
def test_directions_of_growth(graph, shape, directions):
    m, node, other = graph
    refs = {name: node.ref(name) for name in ("h", "h2", "x", "y", "z")}
    refs.update(o=other.ref("o"), o2=other.ref("o2"))
    filters = [eval(part, {}, refs) for part in shape.split(";") if part.strip()]
    heads = [refs["h"].score(1.0), refs["h2"].rank(0.0)]
    rule = fake_rule(consequences=heads + [node.new(id="k")], filters=filters)
    assert dm._magic_directions_for(rule, _props(node)["dst"]) == directions


@pytest.mark.parametrize("shape, links", [
    ("p1.nxt == h.id", [("node", "id", "nxt")]),
    ("h.id == p1.nxt", [("node", "id", "nxt")]),
    ("h.id == h2.id", [("node", "id", "id"), ("node", "id", "id")]),
    ("p1.nxt == p1.id", []),
    ("h.nxt == h.id", []),
    ("p1.nxt != h.id", []),
    ("p1.nxt == 5", []),
    ("p1.nxt == p2.id", []),
    ("o.id == h.id", []),
    ("p1.nxt == h.nxt", []),
    ("(p1.nxt == h.id) & (p1.score > 0)", []),
    # A pointer read on the bare concept, or on the entity a navigation reaches, is a row of its table.
    ("N.nxt == h.id", [("node", "id", "nxt")]),
    ("p1.boss.nxt == h.id", [("node", "id", "nxt")]),
])
def test_equality_edges_of_growth(graph, shape, links):
    m, node, other = graph
    refs = {name: node.ref(name) for name in ("h", "h2", "p1", "p2")}
    refs.update(o=other.ref("o"), N=node)
    rule = fake_rule(consequences=[refs["h"].score(1.0), refs["h2"].score(2.0)],
                     filters=[eval(shape, {}, refs)])
    assert dm._equality_edge_growth_links(rule, "Node") == links


def _concept_ref(scheme, properties):
    concept = types.SimpleNamespace(get_identity_scheme=lambda: scheme, properties=properties)
    return types.SimpleNamespace(concept=concept)


@pytest.mark.parametrize("scheme, properties, column", [
    ({}, {}, "id"),
    ({"code": String}, {"code": types.SimpleNamespace(column_name="code_col")}, "code_col"),
    ({"code": String, "n": Integer}, {"code": types.SimpleNamespace(column_name="")}, "code"),
    ({"code": String}, {}, "code"),
])
def test_identity_column_name(scheme, properties, column):
    assert dm._identity_col_name(_concept_ref(scheme, properties)) == column


@pytest.mark.parametrize("sql, result", [
    ("INSERT INTO \"{t}\" VALUES ('b')", True),
    ("INSERT INTO \"{t}\" SELECT id FROM \"{t}\" WHERE false", False),
    ("INSERT INTO \"{t}\" SELECT source_id FROM no_such_table", None),
])
def test_one_growth_step(graph, sql, result):
    m = graph[0]
    m.con.execute('CREATE TABLE "mt" (id VARCHAR PRIMARY KEY)')
    m.con.execute("INSERT INTO mt VALUES ('a')")
    assert dm._grow_magic_set(m, "mt", sql.format(t="mt")) is result


# ---------------------------------------------------------------------------
# Rewriting.

def _score_rule(node, shape="x.dst(h)"):
    """A rule writing score on its head h, with the body shape given."""
    refs = {name: node.ref(name) for name in ("h", "x")}
    return fake_rule(heads=[node.properties["score"]],
                     body=[node.properties["score"], node.properties["dst"]],
                     consequences=[refs["h"].score(refs["x"].score)],
                     filters=[eval(shape, {}, refs)]), refs


@pytest.mark.parametrize("shape, edges, seeds, grown", [
    # 1 -> 3 -> 5 and 2 -> 4; the head is the target end: sources of the set's edges join it.
    ("x.dst(h)", [("1", "3"), ("3", "5"), ("2", "4")], ["5"], ["1", "3", "5"]),
    ("h.dst(x)", [("1", "3"), ("3", "5"), ("2", "4")], ["1"], ["1", "3", "5"]),
    ("h.dst(x) | x.dst(h)", [("1", "3"), ("3", "5"), ("2", "4")], ["3"], ["1", "3", "5"]),
    ("x.dst(h)", [("1", "2"), ("2", "1")], ["1"], ["1", "2"]),
    ("x.dst(h)", [], ["7", "8"], ["7", "8"]),
])
def test_magic_set_is_seeded_and_grown(graph, shape, edges, seeds, grown):
    m, node, _ = graph
    _edges(m, "rel_node_dst_node", edges)
    rule, refs = _score_rule(node, shape)
    tables, concepts, injected = apply_magic_sets(m, {node.properties["score"]}, [rule], {"Node": set(seeds)})
    assert _magic_ids(m) == grown
    assert tables == [MAGIC_TBL, "magic_node_score"]
    assert concepts == [MAGIC_CONCEPT]
    magic = m._concepts[MAGIC_CONCEPT]
    assert magic.table_name == MAGIC_TBL and list(magic.get_identity_scheme()) == ["id"]
    (filtered, join_filter), = injected
    assert filtered is rule and rule.query.filters[-1] is join_filter
    assert isinstance(join_filter, Expression) and join_filter.op == "=="
    assert join_filter.left.name == "id" and join_filter.left.concept_ref.alias == "magic_ref_" + str(id(rule))
    assert join_filter.left.concept_ref.concept is magic
    assert join_filter.right.concept_ref is refs["h"] and join_filter.right.name == "id"
    cleanup_magic_sets(m, tables, concepts, injected)


def test_growth_reads_integer_identities_and_joins_on_the_identity_member():
    m = Model("magic_int")
    try:
        person = m.Concept("Person", identify_by={"pid": Integer})
        m.Relationship(f"{person} knows {person:friend}")
        m.Property(f"{person} has {Float:trust}")
        _edges(m, "rel_person_friend_person", [(1, 3), (3, 5), (2, 4)])
        h, x = person.ref("h"), person.ref("x")
        rule = fake_rule(heads=[person.properties["trust"]], body=[person.properties["friend"]],
                         consequences=[h.trust(1.0)], filters=[x.friend(h)])
        result = apply_magic_sets(m, {person.properties["trust"]}, [rule], {"Person": {5}})
        assert _magic_ids(m, "magic_Person_trust_temp") == ["1", "3", "5"]
        join_filter = result[2][0][1]
        assert join_filter.right.concept_ref is h and join_filter.right.name == "pid"
        cleanup_magic_sets(m, *result)
    finally:
        m.close()


def test_equality_edges_grow_the_set(graph):
    m, node, _ = graph
    for key, nxt in (("a", "b"), ("b", "c"), ("z", None)):
        m.con.execute("INSERT INTO node (id, nxt) VALUES (?, ?)", [key, nxt])
    p, h = node.ref("p"), node.ref("h")
    rule = fake_rule(heads=[node.properties["score"]], body=[node.properties["nxt"]],
                     consequences=[h.score(p.score)], filters=[p.nxt == h.id])
    result = apply_magic_sets(m, {node.properties["score"]}, [rule], {"Node": {"c"}})
    assert _magic_ids(m) == ["a", "b", "c"]
    assert len(result[2]) == 1
    cleanup_magic_sets(m, *result)


@pytest.mark.parametrize("bound", [{}, {"Other": {"1"}}, {"Node": set()}])
def test_nothing_is_rewritten_without_constants_for_the_component(graph, bound):
    m, node, _ = graph
    rule, _refs = _score_rule(node)
    before = list(rule.query.filters)
    record_statements(m)
    result = apply_magic_sets(m, {node.properties["score"]}, [rule], bound)
    if bound.get("Node") is not None:
        # Bound with no values: an empty set, grown from nothing; the rule derives nothing.
        assert result[1] == [MAGIC_CONCEPT]
        cleanup_magic_sets(m, *result)
        return
    assert result == ([], [], []) and m.con.statements == [] and rule.query.filters == before
    assert MAGIC_CONCEPT not in m._concepts


def test_only_rules_writing_the_property_gain_a_filter(graph):
    m, node, _ = graph
    props = node.properties
    writes_score, refs = _score_rule(node)
    h2 = node.ref("h2")
    writes_rank = fake_rule(heads=[props["rank"]], body=[props["dst"]],
                            consequences=[h2.rank(1.0)], filters=[refs["x"].dst(h2)])
    second = node.ref("second")
    # The head written second among its consequences gets the filter on its own reference.
    late = fake_rule(heads=[props["score"]], body=[], filters=[],
                     consequences=[node.ref().rank(0.0), second.score(2.0)])
    # A head written on the bare concept is tied through the concept itself.
    on_concept = fake_rule(heads=[props["score"]], consequences=[node.score(3.0)], filters=[])
    nameless = types.SimpleNamespace(id=lambda: None)
    no_head = fake_rule(consequences=[nameless], filters=[])
    rules = [writes_score, writes_rank, late, on_concept, no_head]
    tables, concepts, injected = apply_magic_sets(m, {props["score"]}, rules, {"Node": {"n1"}})
    assert [rule for rule, _f in injected] == [writes_score, late, on_concept]
    assert injected[1][1].right.concept_ref is second and injected[2][1].right.concept_ref is node
    assert writes_rank.query.filters == [writes_rank.query.filters[0]] and no_head.query.filters == []
    assert len(writes_score.query.filters) == 2 and len(late.query.filters) == 1
    cleanup_magic_sets(m, tables, concepts, injected)
    assert len(writes_score.query.filters) == 1 and late.query.filters == []


def test_two_bound_properties_each_get_their_table_and_concept(graph):
    m, node, _ = graph
    props = node.properties
    h = node.ref("h")
    rule = fake_rule(heads=[props["score"]], consequences=[h.score(1.0)], filters=[])
    tables, concepts, injected = apply_magic_sets(m, [props["score"], props["rank"]], [rule], {"Node": {"n1"}})
    assert tables == [MAGIC_TBL, "magic_node_score", "magic_Node_rank_temp", "magic_node_rank"]
    assert concepts == [MAGIC_CONCEPT, "Magic_Node_rank"] and len(injected) == 1
    cleanup_magic_sets(m, tables, concepts, injected)


def test_a_second_evaluation_starts_afresh(graph):
    m, node, _ = graph
    rule, _refs = _score_rule(node)
    m.con.execute(f'CREATE TABLE "{MAGIC_TBL}" (id VARCHAR PRIMARY KEY)')
    m.con.execute(f"INSERT INTO \"{MAGIC_TBL}\" VALUES ('stale')")
    stale = m.Concept(MAGIC_CONCEPT, identify_by={"id": String})
    result = apply_magic_sets(m, {node.properties["score"]}, [rule], {"Node": {7}})
    assert _magic_ids(m) == ["7"]
    assert m._concepts[MAGIC_CONCEPT] is not stale and m._concepts[MAGIC_CONCEPT].table_name == MAGIC_TBL
    # The concept's default table was there before this evaluation: it is not this evaluation's to drop.
    assert result[0] == [MAGIC_TBL]
    cleanup_magic_sets(m, *result)


def test_a_table_named_like_the_magic_concept_keeps_its_rows(graph):
    m, node, _ = graph
    m.con.execute("CREATE TABLE magic_node_score (id VARCHAR PRIMARY KEY, note VARCHAR)")
    m.con.execute("INSERT INTO magic_node_score VALUES ('k', 'keep me')")
    rule, _refs = _score_rule(node)
    result = apply_magic_sets(m, {node.properties["score"]}, [rule], {"Node": {"n1"}})
    cleanup_magic_sets(m, *result)
    assert m.con.execute("SELECT note FROM magic_node_score").fetchall() == [("keep me",)]
    assert MAGIC_TBL.lower() not in {t.lower() for t in table_names(m)}


@pytest.mark.parametrize("case", ["unreadable edge table", "foreign-key edge", "iteration cap"])
def test_a_set_that_cannot_be_grown_completely_leaves_the_property_unnarrowed(
        graph, monkeypatch, case):
    """Narrowing to too few entities would lose derived rows: the property is evaluated in full."""
    m, node, _ = graph
    props = node.properties
    h, x = node.ref("h"), node.ref("x")
    if case == "unreadable edge table":
        m.con.execute("DROP TABLE rel_node_dst_node")
        body, filters = [props["dst"]], [x.dst(h)]
    elif case == "foreign-key edge":
        body, filters = [props["boss"]], [x.boss(h)]
    else:
        monkeypatch.setattr(dm, "MAX_GROWTH_ITERATIONS", 3)
        _edges(m, "rel_node_dst_node", [(str(i), str(i + 1)) for i in range(10)])
        body, filters = [props["dst"]], [x.dst(h)]
    rule = fake_rule(heads=[props["score"]], body=body, consequences=[h.score(1.0)], filters=filters)
    tables, concepts, injected = apply_magic_sets(m, {props["score"]}, [rule], {"Node": {"9"}})
    assert injected == [] and rule.query.filters == filters
    assert tables[0] == MAGIC_TBL and concepts == [MAGIC_CONCEPT]
    cleanup_magic_sets(m, tables, concepts, injected)


def test_value_typed_relationships_are_not_walked(graph):
    m, node, _ = graph
    h = node.ref("h")
    rule = fake_rule(heads=[node.properties["score"]], body=[node.properties["language"]],
                     consequences=[h.score(1.0)], filters=[h.language("en")])
    record_statements(m)
    result = apply_magic_sets(m, {node.properties["score"]}, [rule], {"Node": {"n1"}})
    assert not any("rel_node_language" in sql for sql, _p in m.con.statements)
    assert len(result[2]) == 1
    cleanup_magic_sets(m, *result)


def test_values_travel_as_parameters_and_names_are_quoted():
    m = Model("magic_quote")
    try:
        node = m.Concept("Odd", identify_by={"id": String})
        m.Property(f"{node} has {Float:score}")
        h = node.ref("h")
        rule = fake_rule(heads=[node.properties["score"]], consequences=[h.score(1.0)], filters=[])
        record_statements(m)
        result = apply_magic_sets(m, {node.properties["score"]}, [rule], {"Odd": {"x'); DROP TABLE odd; --"}})
        inserts = [(sql, p) for sql, p in m.con.statements if sql.startswith("INSERT INTO")]
        assert inserts == [('INSERT INTO "magic_Odd_score_temp" (id) VALUES (?)', ["x'); DROP TABLE odd; --"])]
        assert _magic_ids(m, "magic_Odd_score_temp") == ["x'); DROP TABLE odd; --"]
        cleanup_magic_sets(m, *result)
    finally:
        m.close()


# ---------------------------------------------------------------------------
# Clean-up, also when the evaluation fails.

def _narrowed_rows(m, rule, head):
    """Evaluate the narrowed rule body through the engine: the head identities it keeps."""
    return sorted(m.where(*rule.query.filters).select(head.id).to_df()["id"])


@pytest.mark.parametrize("evaluation_fails", [False, True])
def test_clean_up_removes_tables_concepts_and_filters(graph, evaluation_fails):
    m, node, _ = graph
    for key in "12345":
        m.con.execute("INSERT INTO node (id) VALUES (?)", [key])
    _edges(m, "rel_node_dst_node", [("1", "3"), ("3", "5"), ("2", "4")])
    rule, refs = _score_rule(node)
    before = list(rule.query.filters)
    tables_before = table_names(m)
    lists = [], [], []
    seen = None
    try:
        lists = apply_magic_sets(m, {node.properties["score"]}, [rule], {"Node": {"5"}})
        # The engine sees the magic concept on its working table: only heads in the set are kept.
        seen = _narrowed_rows(m, rule, refs["h"])
        if evaluation_fails:
            raise RuntimeError("evaluation failed")
    except RuntimeError:
        assert evaluation_fails
    finally:
        cleanup_magic_sets(m, *lists)
    unnarrowed = m.con.execute("SELECT DISTINCT target_id FROM rel_node_dst_node ORDER BY 1").fetchall()
    assert [r[0] for r in unnarrowed] == ["3", "4", "5"]
    assert seen == ["3", "5"]
    assert table_names(m) == tables_before
    assert MAGIC_CONCEPT not in m._concepts
    assert rule.query.filters == before
    assert _narrowed_rows(m, rule, refs["h"]) == ["3", "4", "5"]


def test_a_failure_part_way_takes_back_what_was_done(graph):
    m, node, _ = graph
    props = node.properties
    h = node.ref("h")
    rule = fake_rule(heads=[props["score"], props["rank"]], consequences=[h.score(1.0)], filters=[])
    tables_before = table_names(m)
    real_concept = m.Concept

    def failing_concept(name, **kwargs):
        if name == "Magic_Node_rank":
            raise RuntimeError("declaration failed")
        return real_concept(name, **kwargs)

    m.Concept = failing_concept
    with pytest.raises(RuntimeError, match="declaration failed"):
        apply_magic_sets(m, [props["score"], props["rank"]], [rule], {"Node": {"n1"}})
    assert table_names(m) == tables_before
    assert MAGIC_CONCEPT not in m._concepts and rule.query.filters == []


def test_clean_up_is_by_identity_and_tolerates_what_is_already_gone(graph):
    m = graph[0]
    kept = Expression("a", "==", "b")
    injected = Expression("a", "==", "b")
    gone = Expression("a", "==", "b")
    rule = fake_rule(filters=[injected, kept])
    m.con.execute('CREATE TABLE "present" (id VARCHAR)')
    m.Concept("Registered")
    m._schema_dirty = False
    lists = (["absent", "present"], ["Missing"], [(rule, injected), (rule, gone)])
    cleanup_magic_sets(m, *lists)
    assert rule.query.filters == [kept] and rule.query.filters[0] is kept
    assert "present" not in table_names(m) and "Registered" in m._concepts
    assert m._schema_dirty is False
    record_statements(m)
    cleanup_magic_sets(m, *lists)
    assert rule.query.filters == [kept]
    cleanup_magic_sets(m, [], [], [])
    assert [sql for sql, _p in m.con.statements] == ['DROP TABLE "absent"', 'DROP TABLE "present"']


# ---------------------------------------------------------------------------
# With the analysed rule built alongside this module.

def test_rewriting_an_analysed_rule(graph):
    from morvik_duckdb.reasoners.rules.datalog_rule import DatalogRule

    m, node, _ = graph
    _edges(m, "rel_node_dst_node", [("1", "3"), ("3", "5")])
    h, x = node.ref("h"), node.ref("x")
    rule = DatalogRule([h.score(x.score)], m.where(x.dst(h)))
    result = apply_magic_sets(m, {node.properties["score"]}, [rule], {"Node": {"5"}})
    assert _magic_ids(m) == ["1", "3", "5"]
    assert rule.query.filters[-1] is result[2][0][1]
    cleanup_magic_sets(m, *result)
    assert len(rule.query.filters) == 1
