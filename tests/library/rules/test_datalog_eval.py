"""Rules defined with `where(...).define(...)`, evaluated before a query and written into the tables.

Each derived shape is checked against hand-written SQL over the base rows.
"""

import types

import pytest

from morvik_duckdb.reasoners.rules.datalog_compiler import evaluate_datalog_rules, plan_evaluation
from morvik_duckdb.dsl.expression import NegatedExpression
from morvik_duckdb.std import aggregates as agg
from morvik_duckdb.sql.refusals import RuleError

PEOPLE = [(1, 70, None), (2, 40, 1), (3, 17, 2), (4, 30, 2), (5, 12, None)]
BASE_VIP = [(5, True)]


@pytest.fixture
def m():
    from morvik_duckdb.dsl.types import Integer
    from morvik_duckdb.model.model import Model

    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    model.Property("{Concept:Person} has {Primitive:String:status}")
    model.Property("{Concept:Person} has {Primitive:Integer:reports}")
    model.Property("{Concept:Person} has {Concept:Person:boss}")
    model.Property("{Concept:Person} has {Concept:Person:mentor}")
    model.Relationship("{Concept:Person} knows {Concept:Person:friend}")
    model.Relationship("{Concept:Person} is {Primitive:Boolean:vip}")
    model.Relationship("{Concept:Person} scored {Primitive:Integer:score}")
    adult = model.Concept("Adult", identify_by={"id": Integer})
    model.Property("{Concept:Adult} has {Primitive:String:tag}")
    pair = model.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    model.Property("{Concept:Pair} has {Primitive:Integer:weight}")
    model.con.execute("INSERT INTO pair (a, b) VALUES (1, 2), (1, 3), (2, 1)")
    grown = model.Concept("Grown", extends=[person])
    for row in PEOPLE:
        model.con.execute("INSERT INTO person (id, age, boss_id) VALUES (?, ?, ?)", list(row))
    for row in BASE_VIP:
        model.con.execute("INSERT INTO rel_person_vip (source_id, vip) VALUES (?, ?)", list(row))
    yield types.SimpleNamespace(model=model, Person=person, Adult=adult, Pair=pair, Grown=grown)
    model.close()


def rows(m, sql):
    """The tables as they stand: read past the proxy, which would settle the rules first."""
    return sorted(tuple(r) for r in m.model.con._con.execute(sql).fetchall())


def settle(m):
    """Run a query, which brings the rules' rows up to date first.

    The query settles the model before it checks requirements: a failing rule raises there,
    as `ValueError` with the rule's message.
    """
    p = m.Person.ref()
    m.model.where(p.age >= 0).select(p.id).to_df()


def _adults(m, p, q):
    m.model.where(p.age >= 18).define(m.Adult(p))
    return "SELECT id FROM adult", "SELECT id FROM person WHERE age >= 18"


def _adults_with_a_field(m, p, q):
    m.model.where(p.age >= 18).define(m.Adult.new(id=p.id, tag="grown"))
    return "SELECT id, tag FROM adult", "SELECT id, 'grown' FROM person WHERE age >= 18"


def _pairs(m, p, q):
    m.model.where(p.boss == q).define(m.Pair.new(a=p.id, b=q.id))
    return ("SELECT a, b, id FROM pair",
            "SELECT id, boss_id, id || '_' || boss_id FROM person WHERE boss_id IS NOT NULL "
            "UNION SELECT * FROM (VALUES (1, 2, '1_2'), (1, 3, '1_3'), (2, 1, '2_1'))")


def _value_of_a_composite_entity(m, p, q):
    pair = m.Pair.ref()
    m.model.where(pair.b > 1).define(pair.weight(pair.a * 10 + pair.b))
    return ("SELECT a, b, weight FROM pair",
            "SELECT a, b, CASE WHEN b > 1 THEN a * 10 + b END FROM pair")


def _subtype(m, p, q):
    # The body reads the identity member the subtype shares with Person: no cycle.
    m.model.where(p.id > 1, p.age >= 18).define(m.Grown(p))
    return "SELECT id FROM grown", "SELECT id FROM person WHERE id > 1 AND age >= 18"


def _status(m, p, q):
    m.model.where(p.age >= 18).define(p.status("adult"))
    return ("SELECT id, status FROM person",
            "SELECT id, CASE WHEN age >= 18 THEN 'adult' END FROM person")


def _status_through_the_concept(m, p, q):
    m.model.where(m.Person.age > 60).define(m.Person.status("senior"))
    return ("SELECT id, status FROM person",
            "SELECT id, CASE WHEN age > 60 THEN 'senior' END FROM person")


def _valued_link(m, p, q):
    m.model.where(p.age > 15).define(p.score(p.age + 1))
    return ("SELECT source_id, score FROM rel_person_score",
            "SELECT id, age + 1 FROM person WHERE age > 15")


def _computed_value(m, p, q):
    m.model.where(p.age < 18).define(p.reports(p.age * 2 + 1))
    return ("SELECT id, reports FROM person",
            "SELECT id, CASE WHEN age < 18 THEN age * 2 + 1 END FROM person")


def _foreign_key_value(m, p, q):
    m.model.where(p.boss == q).define(p.mentor(q))
    return "SELECT id, mentor_id FROM person", "SELECT id, boss_id FROM person"


def _aggregate_value(m, p, q):
    m.model.where(p.age >= 18).define(p.reports(agg.count(q).where(q.boss == p)))
    return ("SELECT id, reports FROM person",
            "SELECT p.id, CASE WHEN p.age >= 18 THEN (SELECT count(*) FROM person q WHERE q.boss_id = p.id) END "
            "FROM person p")


def _link(m, p, q):
    m.model.where(p.boss == q).define(p.friend(q))
    return ("SELECT source_id, target_id FROM rel_person_friend_person",
            "SELECT id, boss_id FROM person WHERE boss_id IS NOT NULL")


def _link_through_the_relationship(m, p, q):
    m.model.where(p.boss == q, q.age > 50).define(m.Person.friend(q, p))
    return ("SELECT source_id, target_id FROM rel_person_friend_person",
            "SELECT q.id, p.id FROM person p JOIN person q ON p.boss_id = q.id WHERE q.age > 50")


def _flag(m, p, q):
    # A relation that rules write is theirs: its base row is stated as a fact, not inserted.
    m.model.define_facts(m.Person.lookup(id=5).vip())
    m.model.where(p.age >= 65).define(p.vip())
    return ("SELECT source_id, vip FROM rel_person_vip",
            "SELECT id, true FROM person WHERE age >= 65 UNION SELECT * FROM (VALUES (5, true))")


@pytest.mark.parametrize("shape", [
    _adults, _adults_with_a_field, _pairs, _value_of_a_composite_entity, _subtype, _status, _status_through_the_concept,
    _valued_link, _computed_value, _foreign_key_value, _aggregate_value, _link,
    _link_through_the_relationship, _flag,
])
def test_one_rule_derives_what_the_sql_says(m, shape):
    p, q = m.Person.ref(), m.Person.ref()
    derived, expected = shape(m, p, q)
    assert m.model.datalog_dirty
    settle(m)
    assert rows(m, derived) == rows(m, expected)
    assert not m.model.datalog_dirty and not m.model._datalog_data_dirty


def test_a_group_the_engine_refuses_is_written_between_the_groups_it_evaluates(m):
    """Pair has a two-column identity: its rule is written by the library, after what it reads, before its reader."""
    p, pair, r, q = m.Person.ref(), m.Pair.ref(), m.Person.ref(), m.Pair.ref()
    m.model.where(r.id == q.b).define(r.reports(q.weight))
    m.model.where(pair.a == p.id, p.status == "adult").define(pair.weight(pair.a * 10 + pair.b))
    m.model.where(p.age >= 18).define(p.status("adult"))
    settle(m)
    assert rows(m, "SELECT a, b, weight FROM pair") == rows(
        m, "SELECT a, b, CASE WHEN a IN (SELECT id FROM person WHERE age >= 18) THEN a * 10 + b END FROM pair")
    assert rows(m, "SELECT id, reports FROM person") == rows(
        m, "SELECT p.id, (SELECT x.a * 10 + x.b FROM pair x JOIN person o ON o.id = x.a "
           "WHERE x.b = p.id AND o.age >= 18) FROM person p")
    assert not m.model.datalog_dirty


@pytest.mark.parametrize("reader_first", [False, True])
def test_a_rule_reading_a_derived_concept_runs_after_it(m, reader_first):
    """The reader ranges over Adult but reads no member the creating rule writes."""
    p, a, r = m.Person.ref(), m.Adult.ref(), m.Person.ref()

    def create():
        m.model.where(p.age >= 18).define(m.Adult(p))

    def read():
        m.model.where(r.id == a.id, NegatedExpression(r.age >= 65)).define(r.status("working"))

    for define in ((read, create) if reader_first else (create, read)):
        define()
    settle(m)
    assert rows(m, "SELECT id, status FROM person") == rows(
        m, "SELECT id, CASE WHEN age >= 18 AND NOT age >= 65 THEN 'working' END FROM person")


def test_negated_read_of_a_derived_link_across_strata(m):
    p, q = m.Person.ref(), m.Person.ref()
    m.model.where(q.age >= 0, NegatedExpression(q.vip())).define(q.status("regular"))
    m.model.where(p.age >= 65).define(p.vip())
    m.model.define_facts(m.Person.lookup(id=5).vip())
    settle(m)
    assert rows(m, "SELECT id, status FROM person") == rows(
        m, "SELECT id, CASE WHEN age >= 65 OR id = 5 THEN NULL ELSE 'regular' END FROM person")


def test_aggregate_of_a_derived_value_across_strata(m):
    p, q = m.Person.ref(), m.Person.ref()
    m.model.where(p.age >= 18).define(p.reports(agg.count(q).where(q.boss == p, q.status == "adult")))
    m.model.where(q.age >= 18).define(q.status("adult"))
    settle(m)
    assert rows(m, "SELECT id, reports FROM person") == rows(
        m, "SELECT p.id, CASE WHEN p.age >= 18 THEN (SELECT count(*) FROM person q "
           "WHERE q.boss_id = p.id AND q.age >= 18) END FROM person p")


def test_rules_sharing_a_member_write_it_together(m):
    p, q = m.Person.ref(), m.Person.ref()
    m.model.where(p.age >= 18).define(p.status("adult"))
    m.model.where(q.age < 18).define(q.status("minor"))
    settle(m)
    assert rows(m, "SELECT id, status FROM person") == rows(
        m, "SELECT id, CASE WHEN age >= 18 THEN 'adult' ELSE 'minor' END FROM person")


def test_two_values_for_one_entity_are_refused(m):
    p, q = m.Person.ref(), m.Person.ref()
    m.model.where(p.age >= 18).define(p.status("adult"))
    m.model.where(q.age >= 65).define(q.status("retired"))
    with pytest.raises(ValueError, match="Person.status give more than one value for the entity 1.* taken back"):
        settle(m)
    # The second rule is taken back, the first stays and is evaluated: the model answers again.
    assert not m.model.datalog_dirty and len(m.model.datalog_rules) == 1
    settle(m)
    assert rows(m, "SELECT id, status FROM person") == rows(
        m, "SELECT id, CASE WHEN age >= 18 THEN 'adult' END FROM person")


def test_new_base_rows_are_derived_at_the_next_query(m):
    p = m.Person.ref()
    m.model.where(p.age >= 18).define(m.Adult(p))
    settle(m)
    assert not m.model.datalog_dirty
    m.model.con.execute("INSERT INTO person (id, age) VALUES (6, 50)")
    assert m.model.datalog_dirty
    settle(m)
    assert rows(m, "SELECT id FROM adult") == [(1,), (2,), (4,), (6,)]
    # A second evaluation adds nothing twice.
    m.model.datalog_dirty = True
    settle(m)
    assert rows(m, "SELECT count(*) FROM adult") == [(4,)]


def _boss_edges(m, p, q):
    m.model.where(p.boss == q).define(p.friend(q))


BOSS_CLOSURE = ("WITH RECURSIVE c(s, t) AS (SELECT id, boss_id FROM person WHERE boss_id IS NOT NULL "
                "UNION SELECT c.s, p.boss_id FROM c JOIN person p ON p.id = c.t WHERE p.boss_id IS NOT NULL) "
                "SELECT s, t FROM c")


def _transitive(m, p, q, r):
    _boss_edges(m, p, q)
    m.model.where(p.friend(q), q.friend(r)).define(p.friend(r))
    return "SELECT source_id, target_id FROM rel_person_friend_person", BOSS_CLOSURE


def _transitive_through_the_relationship(m, p, q, r):
    _boss_edges(m, p, q)
    friend = m.Person.friend
    m.model.where(friend(p, q), friend(q, r)).define(friend(p, r))
    return "SELECT source_id, target_id FROM rel_person_friend_person", BOSS_CLOSURE


def _mutual(m, p, q, r):
    _boss_edges(m, p, q)
    m.model.where(p.age > 20, p.friend(q)).define(p.mentor(q))
    m.model.where(p.mentor == q).define(p.friend(q))
    return ("SELECT id, mentor_id FROM person",
            "SELECT id, CASE WHEN age > 20 THEN boss_id END FROM person")


def _entity_from_itself(m, p, q, r):
    a = m.Adult.ref()
    m.model.where(p.age >= 65).define(m.Adult.new(id=p.id, tag="x"))
    m.model.where(a.tag == "x").define(m.Adult.new(id=a.id + 100))
    return "SELECT id, tag FROM adult", "SELECT * FROM (VALUES (1, 'x'), (101, NULL))"


@pytest.mark.parametrize("define", [
    _transitive, _transitive_through_the_relationship, _mutual,
    _entity_from_itself,
])
def test_recursive_rules_reach_their_fixpoint(m, define):
    p, q, r = m.Person.ref(), m.Person.ref(), m.Person.ref()
    derived, expected = define(m, p, q, r)
    settle(m)
    assert rows(m, derived) == rows(m, expected)
    assert not m.model.datalog_dirty and not getattr(m.model, "_evaluating_datalog", False)


@pytest.mark.parametrize("how, refusal", [
    ("negation", "negates Person.friend inside its own recursive component"),
    ("aggregation", "Non-stratifiable Datalog program detected: aggregation inside recursion cycle"),
])
def test_negation_or_aggregation_inside_a_cycle_is_refused(m, how, refusal):
    p, q = m.Person.ref(), m.Person.ref()
    if how == "negation":
        m.model.where(p.age > 1, NegatedExpression(p.friend(q))).define(p.mentor(q))
    else:
        m.model.where(p.age > 1).define(p.reports(agg.count(q).where(q.mentor == p)))
        q2 = m.Person.ref()
        m.model.where(q.reports > 0, q2.age > 60).define(q.mentor(q2))
    m.model.where(p.mentor == q).define(p.friend(q))
    with pytest.raises(Exception, match=refusal):
        evaluate_datalog_rules(m.model)
    assert m.model.datalog_dirty and not getattr(m.model, "_evaluating_datalog", False)
    assert rows(m, "SELECT count(*) FROM person WHERE mentor_id IS NOT NULL OR reports IS NOT NULL") == [(0,)]


def test_facts_without_a_body_are_written_through_their_lookups(m):
    """The shape of a fact registered as a rule of its own: no filters, entities found by lookup."""
    from morvik_duckdb.reasoners.rules.datalog_rule import DatalogRule
    from morvik_duckdb.query.query import Query

    first, second = m.Person.lookup(id=1), m.Person.lookup(id=2)
    for fact in (first.friend(second), m.Person.friend(second, first), first.status("boss")):
        m.model.datalog_rules.append(DatalogRule([fact], Query(m.model, [])))
    m.model.datalog_dirty = True
    evaluate_datalog_rules(m.model)
    assert rows(m, "SELECT source_id, target_id FROM rel_person_friend_person") == [(1, 2), (2, 1)]
    assert rows(m, "SELECT id FROM person WHERE status = 'boss'") == [(1,)]


def test_a_new_entity_needs_its_identity(m):
    p = m.Person.ref()
    m.model.where(p.age >= 18).define(m.Adult.new(tag="grown"))
    with pytest.raises(ValueError, match="a new Adult needs its identity field\\(s\\) id"):
        settle(m)


@pytest.mark.parametrize("setting", [
    {"auto_evaluate_rules": False}, {"_deferring_evaluation": True}, {"_evaluating_datalog": True},
    {"datalog_dirty": False},
])
def test_nothing_is_evaluated_when_switched_off_or_clean(m, setting):
    p = m.Person.ref()
    m.model.where(p.age >= 18).define(m.Adult(p))
    for name, value in setting.items():
        setattr(m.model, name, value)
    evaluate_datalog_rules(m.model)
    assert rows(m, "SELECT count(*) FROM adult") == [(0,)]
    assert m.model.datalog_dirty is setting.get("datalog_dirty", True)


def test_plan_orders_unrelated_readers_after_the_creation_whatever_the_list_order(m):
    p, a, r = m.Person.ref(), m.Adult.ref(), m.Person.ref()
    create = m.model.where(p.age >= 18).define(m.Adult(p)).datalog_rules[-1]
    read = m.model.where(a.tag == "x", r.age > 1).define(r.status("y")).datalog_rules[-1]
    value_read = m.model.where(r.age > 1).define(r.reports(agg.count(a).where(a.tag == "x"))).datalog_rules[-1]
    for rules in ([create, read, value_read], [value_read, read, create]):
        steps = plan_evaluation(rules)
        flat = [r for step in steps for r in step]
        assert flat.index(create) < flat.index(read) and flat.index(create) < flat.index(value_read)


class Member:
    def __init__(self, name):
        self.name, self.source_concept_name = name, "C"


def _chain_rule(read, written):
    """A rule writing `written` from `read`, with nothing to compile."""
    return types.SimpleNamespace(
        head_properties={written}, body_properties={(read, "normal")}, consequences=(),
        query=types.SimpleNamespace(filters=[]),
    )


def test_plan_of_a_long_chain_follows_the_chain():
    members = [Member("p" + str(i)) for i in range(5001)]
    rules = [_chain_rule(members[i], members[i + 1]) for i in range(5000)]
    steps = plan_evaluation(list(reversed(rules)))
    assert steps == [[r] for r in rules]


def test_plan_refuses_a_big_cycle_naming_its_rules():
    members = [Member("p" + str(i)) for i in range(2000)]
    rules = [_chain_rule(members[i], members[(i + 1) % 2000]) for i in range(2000)]
    with pytest.raises(NotImplementedError, match="these rules depend on each other: C.p") as err:
        plan_evaluation(rules)
    assert "C.p1999" in str(err.value)


@pytest.mark.parametrize("on_error", ["collect", "skip", "raise"])
def test_group_by_group_evaluation_reports_each_rule(m, on_error):
    from morvik_duckdb.reasoners.rules.datalog_compiler import evaluate_datalog_rules_incremental

    p, q, r = m.Person.ref(), m.Person.ref(), m.Person.ref()
    m.model.where(p.age >= 18).define(p.status("adult"))
    m.model.where(p.age > 1).define(p.reports(agg.count(q).where(q.mentor == p)))
    m.model.where(q.reports > 0, r.age > 60).define(q.mentor(r))
    m.model.where(q.status == "adult").define(m.Adult(q))
    original = list(m.model.datalog_rules)
    status, reports, mentor, adults = original

    results = evaluate_datalog_rules_incremental(m.model, on_error)

    reported = [(x.rule, x.description, x.ok) for x in results]
    assert sorted(reported, key=lambda x: x[1]) == [
        (adults, "Adult.id", True), (mentor, "Person.mentor", False), (reports, "Person.reports", False),
        (status, "Person.status", True)]
    # Groups come dependencies first.
    assert reported.index((status, "Person.status", True)) < reported.index((adults, "Adult.id", True))
    errors = [x.error for x in results if x.rule in (reports, mentor)]
    # The cycle's refusal: a rule error, still the ValueError callers catch.
    assert type(errors[0]) is RuleError and isinstance(errors[0], ValueError) and errors[0] is errors[1]
    assert rows(m, "SELECT id FROM adult") == rows(m, "SELECT id FROM person WHERE age >= 18")
    if on_error == "skip":
        assert list(m.model.datalog_rules) == [status, adults] and not m.model.datalog_dirty
    else:
        assert list(m.model.datalog_rules) == original and m.model.datalog_dirty


def test_group_by_group_evaluation_without_rules(m):
    from morvik_duckdb.reasoners.rules.datalog_compiler import evaluate_datalog_rules_incremental

    m.model.datalog_dirty = False
    assert evaluate_datalog_rules_incremental(m.model) == []
    assert not m.model.datalog_dirty and list(m.model.datalog_rules) == []
