"""The join-pattern report: its text line by line, the join-graph analysis and the bounded cycle search."""

import types

import pytest

from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.relationship import JoinTable
from morvik_duckdb.query import recommendation_engine as engine

RULE = "=" * 42


@pytest.fixture
def model():
    from morvik_duckdb import Model

    m = Model()
    yield m
    m.close()


def test_a_query_without_variables():
    report = engine.recommend(types.SimpleNamespace(filters=[], projections=[]))
    assert report.split("\n") == [
        RULE, " Vesk Query Recommendation Engine", RULE, "", "Analyzed query variables:",
        "  (None found)", "",
        "  No heavy optimization recommendations found. The query join pattern is optimized.",
        "", RULE,
    ]


def test_a_triangle_of_relationship_joins(model):
    from morvik_duckdb import Integer

    a_c = model.Concept("A", identify_by={"id": Integer})
    b_c = model.Concept("B", identify_by={"id": Integer})
    c_c = model.Concept("C", identify_by={"id": Integer})
    ab = model.Relationship("{Concept:A} links {Concept:B:ab}")
    bc = model.Relationship(
        "{Concept:B} links {Concept:C:bc}", mapped_to=JoinTable("bc_table", "b_key", "c_key")
    )
    ca = model.Relationship("{Concept:C} links {Concept:A:ca}")
    a, b, c = a_c.ref("a"), b_c.ref("b"), c_c.ref("c")
    query = model.where(ab(a, b), bc(b, c), ca(c, a)).select(a.id)
    joins = [
        "  SELECT t1.source_id AS A1ID, t3.target_id AS C2ID",
        "  FROM rel_a_ab_b t1",
        "  JOIN bc_table t2 ON t1.target_id = t2.b_key",
        "  JOIN rel_c_ca_a t3 ON t2.c_key = t3.source_id AND t3.target_id = t1.source_id",
    ]
    assert query.recommend_views().split("\n") == [
        RULE, " Vesk Query Recommendation Engine", RULE, "",
        "Analyzed query variables:",
        "  - Var 'a' of concept 'A'",
        "  - Var 'b' of concept 'B'",
        "  - Var 'c' of concept 'C'",
        "",
        "[Recommendation 1] Join Graph Cycles Detected!",
        "",
        "  Found a join cycle: a (A) -> b (B) -> c (C) -> a",
        "  -> High execution overhead in nested binary seeks. Propose materializing as a Relationship:",
        "  * Morvik Model Definition:",
        "  ```python",
        "  ABCCycle = Relationship(",
        "      m, ",
        '      "{Concept:A} cycle {Concept:C}",',
        '      mapped_to=JoinTable("a_b_c_cycle", "AID", "CID")',
        "  )",
        "  ```",
        "  * Backing Database SQL to Materialize:",
        "  ```sql",
        "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
        "  CREATE TABLE a_b_c_cycle AS",
        *joins,
        "  ;",
        "",
        "  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
        "  SELECT vesk_create_incremental_view('a_b_c_cycle', 'SELECT t1.source_id AS A1ID, "
        "t3.target_id AS C2ID FROM rel_a_ab_b t1 JOIN bc_table t2 ON t1.target_id = t2.b_key "
        "JOIN rel_c_ca_a t3 ON t2.c_key = t3.source_id AND t3.target_id = t1.source_id', "
        "'natural');",
        "",
        "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
        "  CREATE VIEW a_b_c_cycle AS",
        *joins,
        "  ;",
        "  ```",
        "",
        RULE,
    ]


def test_a_heavy_filter_inequality(model):
    from morvik_duckdb import Integer

    message = model.Concept("Message", identify_by={"mid": Integer})
    tag = model.Concept("Tag", identify_by={"tid": Integer})
    tagged = model.Relationship(
        "{Concept:Message} tagged {Concept:Tag:tagged}",
        mapped_to=JoinTable("message_tags", "message_id", "tag_id"),
    )
    model.Property("{Concept:Message} replies to {Concept:Message:reply_to}", column_name="reply_col")
    m1, m2, t1, t2 = message.ref("m1"), message.ref("m2"), tag.ref("t1"), tag.ref("t2")
    query = model.where(tagged(m1, t1), tagged(m2, t2), m1.reply_to == m2, t1 != t2).select(m1.mid)
    sql = [
        "  SELECT p1.mid AS MESSAGEID, p2.mid AS MESSAGEID",
        "  FROM message p1",
        "  JOIN message p2 ON p1.reply_col = p2.mid",
        "  JOIN message_tags t1 ON t1.message_id = p1.mid",
        "  JOIN message_tags t2 ON t2.message_id = p2.mid AND t2.tag_id = t1.tag_id",
    ]
    assert query.recommend_views().split("\n") == [
        RULE, " Vesk Query Recommendation Engine", RULE, "",
        "Analyzed query variables:",
        "  - Var 'm1' of concept 'Message'",
        "  - Var 't1' of concept 'Tag'",
        "  - Var 'm2' of concept 'Message'",
        "  - Var 't2' of concept 'Tag'",
        "",
        "[Recommendation 1] Heavy Filter Inequality Pattern Detected!",
        "  Query joins m1 (Message) and m2 (Message), both mapping to Tag through relationship joins,",
        "  and filters with tag inequality t1 != t2.",
        "  -> Suggest materializing tag intersections as a dynamic Datalog rule to bypass inequality checks:",
        "  * Morvik Model & Datalog Rule Definition:",
        "  ```python",
        "  MessageSharesTagWithMessage = Relationship(",
        "      m, ",
        '      "{Concept:Message} shares_tag_with {Concept:Message}",',
        '      mapped_to=JoinTable("message_shares_tag_with_message", "MESSAGEID", "MESSAGEID")',
        "  )",
        "  m.define(MessageSharesTagWithMessage(C, M)).where(",
        "      C.reply_to == M,",
        "      MessageTags(C, T),",
        "      MessageTags(M, T)",
        "  )",
        "  ```",
        "  * Backing Database SQL to Materialize:",
        "  ```sql",
        "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
        "  CREATE TABLE message_shares_tag_with_message AS",
        *sql,
        "  ;",
        "",
        "  -- Option B (incremental view) is not available for this pattern: it joins message, "
        "message_tags more than once,",
        "  -- and vesk_create_incremental_view rejects a query that names one table twice. Use Option A or C.",
        "",
        "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
        "  CREATE VIEW message_shares_tag_with_message AS",
        *sql,
        "  ;",
        "  ```",
        "",
        RULE,
    ]


def _adjacency(edges, nodes):
    adj = {n: set() for n in nodes}
    for u, v in edges:
        adj[u].add(v)
        adj[v].add(u)
    return adj


@pytest.mark.parametrize(
    "nodes, edges, node_sets",
    [
        ("abcd", ["ab", "bc", "cd"], []),
        ("ab", ["ab", "ab"], []),
        ("a", ["aa"], []),
        ("abc", ["ab", "bc", "ca"], [{"a", "b", "c"}]),
        ("abcd", ["ab", "ac", "ad", "bc", "bd", "cd"],
         [{"a", "b", "c"}, {"a", "b", "c", "d"}, {"b", "c", "d"}, {"a", "b", "d"}, {"a", "c", "d"}]),
        ("abcdef", ["ab", "bc", "ca", "de", "ef", "fd"], [{"a", "b", "c"}, {"d", "e", "f"}]),
    ],
)
def test_find_cycles(nodes, edges, node_sets):
    cycles = engine.find_cycles(_adjacency(edges, nodes))
    assert [set(c) for c in cycles] == node_sets
    adj = _adjacency(edges, nodes)
    for cycle in cycles:
        for u, v in zip(cycle, cycle[1:] + cycle[:1]):
            assert v in adj[u]


def test_a_neighbour_without_its_own_entry_has_no_neighbours():
    assert engine.find_cycles({"a": {"b", "z"}, "b": {"a"}}) == []


def test_the_cycle_search_is_bounded_and_the_report_says_so(monkeypatch):
    nodes = [chr(ord("a") + i) for i in range(14)]
    adj = {n: set(nodes) - {n} for n in nodes}
    monkeypatch.setattr(engine, "CYCLE_SEARCH_STEPS", 500)
    cycles, complete = engine._cycle_search(adj, engine.CYCLE_SEARCH_STEPS)
    assert not complete and len(engine.find_cycles(adj)) == len(cycles)
    monkeypatch.setattr(engine, "_join_graph", lambda query, refs: (adj, [], [], []))
    concept = types.SimpleNamespace(_concept_name="N", name="N")
    refs = {n: types.SimpleNamespace(alias=n, concept=concept) for n in nodes}
    monkeypatch.setattr(
        engine, "collect_concept_refs", lambda expr, refs_=None, _r=refs: refs_.update(_r) or refs_
    )
    report = engine.recommend(types.SimpleNamespace(filters=[object()], projections=[]))
    assert "  (The cycle search stopped after 500 steps: this join graph may hold further cycles.)" in report
    assert report.count("[Recommendation 1] Join Graph Cycles Detected!") == 1


def _concept(scheme, properties=(), table="t"):
    return types.SimpleNamespace(
        get_identity_scheme=lambda: dict.fromkeys(scheme, "Integer"),
        properties={name: types.SimpleNamespace(column_name=col) for name, col in properties},
        table_name=table,
    )


@pytest.mark.parametrize(
    "concept, pk",
    [
        (_concept([]), "id"),
        (_concept(["code"], [("code", "code_col")]), "code_col"),
        (_concept(["code"], [("code", None)]), "code"),
        (_concept(["code", "other"]), "code"),
    ],
)
def test_get_pk(concept, pk):
    assert engine.get_pk(concept) == pk


def _relationship(name, mapped_to, source="Person", target="City", concepts=None):
    model = types.SimpleNamespace(concept_index=concepts or {})
    return types.SimpleNamespace(
        name=name, mapped_to=mapped_to, model=model, source_concept_name=source,
        target_concept_name=target,
    )


def test_default_bridge_name_and_join_triples():
    people = _concept(["pid"], table="People")
    city = _concept(["cid"], table="Cities")
    lives = _relationship("livesIn", None, concepts={"Person": people})
    assert engine.default_rel_join_table_name(lives) == "rel_people_livesIn_city"
    assert engine.get_rel_join_info(lives) == ("rel_people_livesIn_city", "source_id", "target_id")
    fk = ForeignKey("city_fk")
    owned = _relationship("home", fk, concepts={"Person": people, "City": city})
    assert engine.get_rel_join_info(owned) == ("People", "city_fk", "cid")
    odd = _relationship("odd", 42)
    assert engine.get_rel_join_info(odd) == ("odd", "source_id", "target_id")
    bridge = JoinTable("bridge", "s_key", "t_key")
    joined = _relationship("via", bridge)
    rels = [("u", "v", odd), ("v", "u", joined)]
    assert engine.get_join_step_info("u", "v", {}, rels, []) == ("bridge", "t_key", "s_key")
    assert engine.get_join_step_info("v", "u", {}, rels, []) == ("bridge", "s_key", "t_key")
    assert engine.get_join_step_info("u", "w", {}, rels, []) == ("unknown_join", "src_col", "tgt_col")
    refs = {
        "p": types.SimpleNamespace(concept=_concept(["pid"], [("home", None)], table="people")),
        "c": types.SimpleNamespace(concept=city),
    }
    props = [("p", "c", "home")]
    assert engine.get_join_step_info("p", "c", refs, [], props) == ("people", "home", "cid")
    assert engine.get_join_step_info("c", "p", refs, [], props) == ("people", "cid", "home")


@pytest.mark.parametrize(
    "tables, lines",
    [
        (["a", "b"], [
            "  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
            "  SELECT vesk_create_incremental_view('v', 'SELECT 1', 'natural');",
        ]),
        (["T", "t", "x", "X"], [engine._SELF_JOIN_NOTE.replace("{tables}", "t, x")]),
        (["b", "a", "b", "a"], [engine._SELF_JOIN_NOTE.replace("{tables}", "a, b")]),
    ],
)
def test_incremental_view_option(tables, lines):
    assert engine._incremental_view_option("v", "SELECT 1", tables) == lines


def test_collect_concept_refs_keeps_first_positions_and_last_references(model):
    from morvik_duckdb import Integer
    from morvik_duckdb.dsl.expression import FunctionCallExpression

    p = model.Concept("P", identify_by={"pid": Integer})
    model.Property("{Concept:P} has {Primitive:Integer:age}")
    a, b, a_again = p.ref("a"), p.ref("b"), p.ref("a")
    refs = engine.collect_concept_refs((a.age > 1) & (b.age > 2))
    engine.collect_concept_refs(FunctionCallExpression("f", [[a_again], 3]), refs)
    assert list(refs) == ["a", "b"] and refs["a"] is a_again
    assert engine.collect_concept_refs(None) == {} and engine.collect_concept_refs(None) is not refs


@pytest.mark.parametrize(
    "aliases, names",
    [
        (["knows_a", "b", "c"], ('  FriendPOnQ = Relationship(', '"friend_p_on_q", "PID", "RID"')),
        (["a", "b", "c"], ('  PQRCycle = Relationship(', '"p_q_r_cycle", "PID", "RID"')),
    ],
)
def test_cycle_names_follow_the_path_text(aliases, names):
    concepts = [types.SimpleNamespace(_concept_name=n, name=n) for n in "PQR"]
    refs = {a: types.SimpleNamespace(alias=a, concept=c) for a, c in zip(aliases, concepts)}
    lines = engine._cycle_lines(aliases, refs, [], [])
    declaration, mapping = names
    assert declaration in lines
    assert '      mapped_to=JoinTable(' + mapping + ')' in lines
    assert "  FROM unknown_join t1" in lines


def test_two_triangles_through_one_bridge_give_one_recommendation(model):
    from morvik_duckdb import Integer

    person = model.Concept("Person", identify_by={"pid": Integer})
    friend = model.Relationship("{Concept:Person} befriends {Concept:Person:friend}")
    a, b, c, d, e, f = (person.ref(n) for n in "abcdef")
    query = model.where(
        friend(a, b), friend(b, c), friend(c, a), friend(d, e), friend(e, f), friend(f, d)
    ).select(a.pid, d.pid)
    report = query.recommend_views()
    assert report.count("[Recommendation") == 1
    assert report.count("\n  Found a join cycle: ") == 2
    note = engine._SELF_JOIN_NOTE.replace("{tables}", "rel_person_friend_person")
    assert report.count(note) == 2
    assert "  -- Option B: Create" not in report
    assert report.count("  CREATE TABLE person_person_person_cycle AS") == 2
