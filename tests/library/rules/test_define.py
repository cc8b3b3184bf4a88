"""`define`, `define_facts` and rule builders: what each call leaves on the model and in the database."""

import pandas as pd
import pytest

from morvik_duckdb.dsl.expression import FunctionCallExpression
from morvik_duckdb.reasoners.rules.model_rules import RuleBuilder
from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.model.model_helpers import has_dataframe_wrapper
from morvik_duckdb.query.wrapper import DataColumnReference, DataFrameWrapper, TableWrapper
from morvik_duckdb.std.aggregates import count


def rows(model, sql):
    return sorted(model.con.execute(sql).fetchall(), key=repr)


# -- define: rule heads, facts --------------------------------------------------


def _heads(m, person):
    """(label, consequences, whether `define` makes them a pending rule, the Adult ids then stored)."""
    adult = m.Concept("Adult")
    knows = m.Relationship(f"{person} knows {person:friend}")
    p, q = person.ref(), person.ref()
    return [
        ("relationship call", (knows(p, q),), True, []),
        ("property call with a literal", (person.label("text"),), True, []),
        ("expression", (person.age > 3,), True, []),
        ("creation reading a concept", (adult.new(id=person),), True, []),
        ("creation reading a reference", (adult.new(id=p),), True, []),
        ("creation reading a property", (adult.new(id=person.id),), True, []),
        ("creation reading an expression", (adult.new(id=person.age + 1),), True, []),
        ("creation reading a function call", (adult.new(id=FunctionCallExpression("upper", [p.name])),), True, []),
        ("creation reading an aggregate", (adult.new(id=count(p)),), True, []),
        ("literal creations", (adult.new(id="a"), adult.new(id="b")), False, ["a", "b"]),
        ("a bare concept", (adult,), False, ["a", "b"]),
        ("a bare property reference", (person.age,), False, ["a", "b"]),
        ("no arguments", (), False, ["a", "b"]),
    ]


def _adult_ids(m):
    return [row[0] for row in rows(m, "SELECT id FROM adult")]


def test_rule_heads_wait_and_literal_facts_load_at_once(people):
    m, person = people
    people_before = rows(m, "SELECT * FROM person")
    for label, consequences, is_rule, adults in _heads(m, person):
        result = m.define(*consequences)
        if is_rule:
            assert isinstance(result, RuleBuilder), label
            assert result.consequences == consequences and m._pending_rules == [result], label
            m._pending_rules.clear()
        else:
            assert result is m and m._pending_rules == [], label
        # Facts are written when `define` returns; a waiting rule has written nothing yet.
        assert _adult_ids(m) == adults, label
        assert rows(m, "SELECT * FROM person") == people_before, label


def test_one_rule_head_makes_one_builder_for_the_whole_call(people):
    m, person = people
    adult = m.Concept("Adult")
    senior = m.Concept("Senior")
    literal, reading = adult.new(id="a"), senior.new(id=adult.id)
    builder = m.define(literal, reading)
    assert builder.consequences == (literal, reading) and m._pending_rules == [builder]
    # The literal waits with the rule it came with.
    assert m.con._con.execute("SELECT count(*) FROM adult").fetchall() == [(0,)]


def test_shapes_that_are_no_view_definition(people):
    m, person = people
    adult = m.Concept("Adult")
    query = m.select(person.name)
    assert m.define(adult, person.new(id=4)) is m
    assert rows(m, "SELECT id FROM person") == [(1,), (2,), (3,), (4,)]
    # A query beside other arguments states no fact: refused, not passed over.
    with pytest.raises(TypeError, match=r"^model\.define\(\) was given a Query, which states no fact, so "
                       r"nothing would be written -- a view concept is defined by model\.define\(Concept, query\)"):
        m.define(adult, query, person.new(id=5))
    assert rows(m, "SELECT id FROM person") == [(1,), (2,), (3,), (4,)] and m.views == {}


# -- define: views --------------------------------------------------------------


def test_a_concept_and_a_query_define_a_view_concept(people):
    from morvik_duckdb import String

    m, person = people
    adult = m.Concept("Adult")
    m.Property(f"{adult} has {String:name}")
    declared = adult.properties["name"]
    p = person.ref()
    query = m.where(p.age > 15).select(p.name, (p.age + 0).alias("total"), p.age * 2)
    assert m.define(adult, query) is m
    assert adult.properties["name"] is declared
    assert sorted(adult.properties) == ["name", "total"]
    assert adult.properties["total"].fstring == "{Concept:Adult} has {Primitive:String:total}"
    assert set(m.views) == {"Adult"} and m.views["Adult"].startswith("SELECT ")
    assert m.con.execute("SELECT current_setting('vesk_no_asserted_key_elimination')").fetchall() == [(False,)]
    answer = m.select(adult.name, adult.total).to_df()
    assert sorted(answer.itertuples(index=False, name=None)) == rows(
        m, "SELECT name, age FROM person WHERE age > 15"
    )
    # Defined again, narrower and with a new column: the view follows.
    m.define(adult, m.where(p.age > 30).select(p.name, (p.age * 2).alias("twice")))
    answer = m.select(adult.name, adult.twice).to_df()
    assert list(answer.itertuples(index=False, name=None)) == [("Cy", 100)]


def test_a_view_is_refused_over_a_table_that_holds_rows(people):
    m, person = people
    team = m.Concept("Team")
    m.con.execute("INSERT INTO team (id) VALUES ('t1')")
    with pytest.raises(ValueError, match='replaces its table "team" -- but that table holds rows'):
        m.define(team, m.select(person.name.alias("member")))
    assert rows(m, "SELECT id FROM team") == [("t1",)]
    assert "member" not in team.properties and m.views == {}


def test_a_view_whose_query_fails_to_compile(people, monkeypatch):
    from morvik_duckdb.compiler import main

    m, person = people
    adult = m.Concept("Adult")

    def refuse(query, for_sql_text=False):
        raise ValueError("vesk: cannot compile")

    monkeypatch.setattr(main, "compile_query", refuse)
    with pytest.raises(ValueError, match="cannot compile"):
        m.define(adult, m.select(person.name.alias("member")))
    assert "member" in adult.properties and m.views == {}
    assert m.con.execute("SELECT current_setting('vesk_no_asserted_key_elimination')").fetchall() == [(False,)]
    assert rows(m, "SELECT count(*) FROM adult") == [(0,)]  # the table is still there


# -- define_facts ---------------------------------------------------------------


def test_define_facts_makes_one_rule_per_fact(people):
    m, person = people
    first, second = person.score(1), person.label("x")
    m.datalog_dirty = m._datalog_data_dirty = False
    assert m.define_facts(first, second) is m
    assert [rule.consequences for rule in m.datalog_rules] == [[first], [second]]
    queries = [rule.query for rule in m.datalog_rules]
    assert queries[0] is not queries[1] and all(q.filters == [] and q.model is m for q in queries)
    assert m.datalog_dirty and m._datalog_data_dirty is False  # rules only, no data
    assert m.con._con.execute("SELECT count(*) FROM person WHERE score = 1 OR label = 'x'").fetchall() == [(0,)]
    # The facts are written by the next evaluation.
    m.flush_and_evaluate()
    assert rows(m, "SELECT id, score, label FROM person") == [(1, 1, "x"), (2, 1, "x"), (3, 1, "x")]


def test_define_facts_without_facts_only_marks_rules(people):
    m, _ = people
    m.datalog_dirty = m._datalog_data_dirty = False
    m.define_facts()
    assert m.datalog_rules == [] and m.datalog_dirty and m._datalog_data_dirty is False


def test_define_facts_refuses_a_plain_value_and_registers_nothing(people):
    m, person = people
    with pytest.raises(TypeError, match="states no fact"):
        m.define_facts(person.lookup(id=1).score(1), "bad")
    assert m.datalog_rules == []
    m.define_facts(person.lookup(id=1).score(1))
    m.flush_and_evaluate()
    assert rows(m, "SELECT id, score FROM person") == [(1, 1), (2, None), (3, None)]


def test_a_fact_the_engine_refuses_fails_its_settle_once_and_goes(people):
    from morvik_duckdb.query.query import Query
    from morvik_duckdb.reasoners.rules.datalog_rule import DatalogRule

    m, person = people
    m.define_facts(person.lookup(id=1).score(1))
    # A head the engine refuses, registered past define_facts' own check.
    m.datalog_rules.append(DatalogRule(["bad"], Query(m, [])))
    m.define_facts(person.lookup(id=2).label("x"))
    assert len(m.datalog_rules) == 3
    with pytest.raises(ValueError, match="cannot be a head"):
        m.flush_and_evaluate()
    # Reported once: the refused rule is taken back, the others are evaluated.
    assert m.flush_and_evaluate(on_error="skip") == []
    assert len(m.datalog_rules) == 2
    assert rows(m, "SELECT id, score, label FROM person") == [(1, 1, None), (2, None, "x"), (3, None, None)]


# -- RuleBuilder ----------------------------------------------------------------


def test_where_gives_the_rule_a_body_and_returns_the_model(people):
    m, person = people
    p = person.ref()
    builder = m.define(p.label("adult"))
    assert m._pending_rules == [builder]
    assert builder.where(p.age >= 18) is m
    assert m._pending_rules == []
    (rule,) = m.datalog_rules
    assert len(rule.consequences) == 1 and rule.consequences[0] is builder.consequences[0]
    assert len(rule.query.filters) == 1 and rule.query.model is m
    assert rows(m, "SELECT id FROM person WHERE label = 'adult'") == rows(m, "SELECT id FROM person WHERE age >= 18")
    # A settled builder may still be given a body: it defines the rule again.
    builder.where(p.age >= 65)
    assert len(m.datalog_rules) == 2
    assert rows(m, "SELECT id FROM person WHERE label = 'adult'") == rows(m, "SELECT id FROM person WHERE age >= 18")


def test_where_without_filters_writes_at_once_and_a_refused_body_drops_the_builder(people):
    m, person = people
    builder = m.define(person.label("x"))
    assert builder.where() is m
    assert m._pending_rules == [] and m.datalog_rules == []
    assert rows(m, "SELECT DISTINCT label FROM person") == [("x",)]
    again = m.define(person.label("y"))
    with pytest.raises(TypeError):
        again.where("age > 3")  # a bare string is no condition
    assert m._pending_rules == []


def test_a_builder_gives_a_bare_model_its_pending_list():
    holder = type("Holder", (), {})()
    builder = RuleBuilder(holder, ("fact",))
    assert session_of(holder).rules.pending == [builder] and builder.consequences == ("fact",)


# -- has_dataframe_wrapper --------------------------------------------------------


def test_has_dataframe_wrapper(people):
    from morvik_duckdb.dsl.expression import Expression

    m, person = people
    frame = pd.DataFrame({"a": [1]})
    column = DataFrameWrapper(frame).a
    reference = person.ref()
    reference.lookup_fields = {"id": column}
    through_expression = person.ref()
    through_expression.lookup_fields = {"id": Expression(column, "+", 1)}
    cases = [
        (None, False), ([], False), ({}, False), ("text", False), (5, False),
        (frame, True), ([1, frame["a"]], True), ({"k": frame["a"]}, True),
        (TableWrapper("t").a, True), (DataColumnReference(None, "a"), False),
        (Expression(person.age, "==", column), True),
        (Expression(person.age, "==", person.score), False),
        (reference, True), (through_expression, False),
        (person.new(id=column), True), (person.new(id=1), False),
        (person.score(column), True), (person.lookup(id=frame["a"]).score(1), True),
    ]
    for value, expected in cases:
        assert has_dataframe_wrapper(value) is expected, repr(value)
    assert "wrapper" not in person.properties  # the test declares nothing
