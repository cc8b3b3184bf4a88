"""The road of a filter-less define: the guardrail, the order of the writers, and refusals.

A refused definition leaves every table as it was, even when consequences
before the refused one were already written.
"""

import pytest

from morvik_duckdb.reasoners.rules.model_rules import RuleBuilder
from morvik_duckdb.query.query import Query
from morvik_duckdb.query.query_define_guardrail import check_no_conflicting_rule

_SKIP_LINE = (
    "run_raw_define() got an unrecognized consequence type 'Expression'; skipping it "
    "(no insert/update applied for this consequence).\n"
)


def test_no_consequences_write_nothing_and_leave_the_rules_settled(world, capsys):
    w = world
    before = w.tables()
    w.m.datalog_dirty = False
    assert Query(w.m).define() is w.m
    assert not w.m.datalog_dirty and w.tables() == before
    assert "WARNING" not in capsys.readouterr().out


def test_an_unrecognised_consequence_is_skipped_with_a_warning_and_the_rest_applied(world, logged):
    w = world
    logged()
    w.m.datalog_dirty = False
    w.m.where().define(w.person.lookup(id=1).age(4), w.person.age > 3, w.person.lookup(id=2).age(5))
    assert logged() == _SKIP_LINE
    assert w.m.con.execute("SELECT id, age FROM person ORDER BY id").fetchall() == [(1, 4), (2, 5), (3, 50)]
    # No rule reads the people: nothing is left to evaluate.
    assert not w.m.datalog_dirty


def test_only_unrecognised_consequences_write_nothing_and_leave_the_rules_settled(world, logged):
    w = world
    logged()
    w.m.datalog_dirty = False
    w.m.where().define(w.person.age > 3, w.person.age < 3)
    assert logged() == _SKIP_LINE * 2 and not w.m.datalog_dirty


def test_derived_nodes_count_as_their_base_except_a_relationship_call(world, logged):
    from morvik_duckdb.dsl.expression import PropertyReferenceCall, RelationshipCall

    w = world
    call = w.knows(w.person.lookup(id=1), w.person.lookup(id=2))
    value = w.person.lookup(id=1).age(3)
    call.__class__ = type("LinkCall", (RelationshipCall,), {})
    value.__class__ = type("ValueCall", (PropertyReferenceCall,), {})
    logged()
    w.m.where().define(call, value)
    assert logged() == _SKIP_LINE.replace("'Expression'", "'LinkCall'")
    assert w.rows("rel_person_friend_person") == []
    assert w.m.con.execute("SELECT age FROM person WHERE id = 1").fetchone() == (3,)


def test_a_pending_rule_completed_without_filters_writes_at_once(world):
    w = world
    builder = w.m.define(w.person.lookup(id=3).age(60))
    assert isinstance(builder, RuleBuilder)
    assert builder.where() is w.m and w.m._pending_rules == []
    assert w.m.con.execute("SELECT age FROM person WHERE id = 3").fetchone() == (60,)


# -- guardrail ------------------------------------------------------------------------------


def _message(kind, name):
    return (
        "An unconditional define() (no .where()) can't safely write to " + kind + " '" + name
        + "' -- it already has a registered where(...).define(...) rule. Vesk's Datalog engine fully "
        "recomputes a rule-headed relation's contents from its own rule set on every evaluation pass "
        "(which fires on nearly every subsequent statement), silently discarding anything written any "
        "other way, including this call -- so an unconditional define() here would appear to succeed "
        "and then vanish. Use model.define_facts(...) instead: it expresses these facts as their own "
        "rule, which correctly unions with the existing one for '" + name + "' rather than losing to it."
    )


def test_a_rule_headed_relation_refuses_the_whole_define(world):
    w = world
    w.m.where(w.person.age > 30).define(w.person.name("old"))
    w.m._datalog_data_dirty = w.m.datalog_dirty = False
    before = w.tables()
    with pytest.raises(ValueError) as refused:
        w.m.where().define(w.person.age(1), w.knows(w.person.lookup(id=1), w.person), w.person.name("x"))
    assert str(refused.value) == _message("property", "name")
    assert w.tables() == before and not w.m.datalog_dirty


class _Rule:
    def __init__(self, *consequences):
        self.consequences = list(consequences)


def _guardrail_cases(w):
    """(label, registered rule consequences, the define's consequence, refused as (kind, name) or None)."""
    p, q = w.person.ref(), w.person.ref()
    return [
        ("same property through another reference", [p.age(1)], q.age(2), ("property", "age")),
        ("same relationship", [w.knows(p, q)], w.knows(q, p), ("relationship", "friend")),
        ("primitive relationship", [w.tagged(p, "a")], w.tagged(q, "b"), ("relationship", "tag")),
        ("another property", [p.age(1)], q.name("x"), None),
        # Two calls of one relationship write one bridge: the kind of call does not tell them apart.
        ("property call vs relationship call of one object", [w.knows(p, q)], p.friend(q), ("property", "friend")),
        ("relationship call vs property call of one object", [p.friend(q)], w.knows(q, p),
         ("relationship", "friend")),
        ("entity creation is not examined", [w.city.new(name="x", country="y")],
         w.city.new(name="x", country="y"), None),
        ("rule of shapes without identity", [p.age > 1], q.age(3), None),
    ]


def test_the_guardrail_compares_relation_objects_and_kinds(world):
    w = world
    for label, registered, cons, refused in _guardrail_cases(w):
        w.m.datalog_rules[:] = [_Rule(*registered)]
        if refused is None:
            check_no_conflicting_rule(w.m, cons)
        else:
            with pytest.raises(ValueError) as error:
                check_no_conflicting_rule(w.m, cons)
            assert str(error.value) == _message(*refused), label
    w.m.datalog_rules[:] = []


def test_facts_stated_as_rules_count_for_the_guardrail(world):
    w = world
    w.m.define_facts(w.person.lookup(id=1).age(1))
    with pytest.raises(ValueError, match="to property 'age'"):
        w.m.where().define(w.person.age(2))


def test_a_relation_without_a_name_is_named_by_a_question_mark(world, monkeypatch):
    w = world
    nameless = object()
    registered, cons = w.person.age(1), w.person.age(2)
    for node in (registered, cons):
        monkeypatch.setattr(node, "prop_ref", type("Ref", (), {"prop_obj": nameless})())
    w.m.datalog_rules.append(_Rule(registered))
    with pytest.raises(ValueError) as error:
        check_no_conflicting_rule(w.m, cons)
    assert str(error.value) == _message("property", "?")
    w.m.datalog_rules.clear()


# -- refusals leave the database as it was ------------------------------------------------


# (label, consequences of one define, error type, text the message holds)
REFUSALS = [
    ("unmatched scalar lookup", lambda w: [w.person.age(1), w.person.lookup(id=99).age(2)], ValueError,
     "1 looked-up Person value(s) match no Person (id=99)"),
    ("unmatched values of a list, the first few named",
     lambda w: [w.person.age(1), w.knows(w.person.lookup(id=[1, 7, 8, 9, 10, 11, 12]), w.person.lookup(id=2))],
     ValueError, "6 looked-up Person value(s) match no Person (id=7; id=8; id=9; id=10; id=11, ...)"),
    ("unmatched composite lookup",
     lambda w: [w.visits(w.person.lookup(id=1), w.city.lookup(name="a", country="c"))],
     ValueError, "no City (name='a', country='c')"),
    ("lists of different lengths",
     lambda w: [w.knows(w.person.lookup(id=[1, 2]), w.person.lookup(id=[1, 2, 3]))],
     ValueError, "must have one length"),
    ("two values for one entity", lambda w: [w.person.age(1), w.person.lookup(id=1).name(w.person.name)],
     Exception, "gives the member 'name' more than one value for the entity 1"),
    ("link to a value", lambda w: [w.person.age(1), w.person.lookup(id=1).manager(5)], ValueError,
     "is not an entity"),
    ("relationship end given a bare value", lambda w: [w.person.age(1), w.knows(w.person.lookup(id=1), 2)],
     ValueError, "the value 2 is not an entity"),
    ("a write the database refuses", lambda w: [w.person.age(1), w.person.lookup(id=1).age("many")],
     Exception, "Conversion"),
    ("a value reading a listed lookup",
     lambda w: [w.person.age(1), w.person.lookup(id=1).name(w.person.lookup(id=[1, 2]).name)],
     NotImplementedError, "looked up by a list"),
]


@pytest.mark.parametrize("label, consequences, error, text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_a_refused_define_leaves_every_table_as_it_was(world, label, consequences, error, text):
    w = world
    before = w.tables()
    with pytest.raises(error) as raised:
        w.m.where().define(*consequences(w))
    assert text in str(raised.value)
    assert w.tables() == before


def test_inside_the_callers_transaction_the_caller_decides(world):
    w = world
    w.m.con.execute("BEGIN TRANSACTION")
    w.m.where().define(w.person.age(9))
    w.m.con.execute("ROLLBACK")
    assert w.m.con.execute("SELECT count(*) FROM person WHERE age = 9").fetchone() == (0,)


def test_key_types_enter_the_edge_table_only_when_they_are_type_names(world, monkeypatch):
    from morvik_duckdb.query import query_define_rows

    w = world
    monkeypatch.setattr(query_define_rows, "_resolve_concept_identity_sql_type",
                        lambda concept: "BIGINT); DROP TABLE person; --")
    before = w.tables()
    with pytest.raises(ValueError, match="invalid key type of Person"):
        w.m.where().define(w.knows(w.person.lookup(id=1), w.person.lookup(id=2)))
    assert w.tables() == before


def test_rules_see_what_was_defined_and_a_failed_define_leaves_them_working(world):
    w = world
    p = w.person.ref()
    w.m.where(p.age > 30).define(p.name("old"))
    before = w.tables()
    with pytest.raises(Exception):
        w.m.where().define(w.person.age(40), w.person.lookup(id=1).age("many"))
    assert w.tables() == before
    w.m.where().define(w.person.age(40))
    got = w.m.where().select(p.id, p.name).to_df()
    assert sorted(got.itertuples(index=False, name=None)) == [(1, "old"), (2, "old"), (3, "old")]


def _swallowing_a_failure(write):
    """A writer that writes, then runs a statement that fails and catches the failure: the
    transaction is aborted, and its COMMIT would be a silent ROLLBACK."""

    def writer(self, cons):
        write(self, cons)
        try:
            self.model.con.execute("SELECT CAST('x' AS INTEGER)").fetchall()
        except Exception:
            pass

    return writer


def test_a_define_whose_transaction_a_caught_failure_aborted_raises(world, monkeypatch):
    from morvik_duckdb.query import query_define

    w = world
    monkeypatch.setattr(query_define, "apply_property_or_primitive_relationship",
                        _swallowing_a_failure(query_define.apply_property_or_primitive_relationship))
    before = w.tables()
    with pytest.raises(RuntimeError, match="aborted the transaction"):
        w.m.where().define(w.person.age(9))
    assert w.tables() == before
    monkeypatch.undo()
    w.m.where().define(w.person.age(9))
    assert w.m.con.execute("SELECT count(*) FROM person WHERE age = 9").fetchone() == (3,)


def test_work_in_a_transaction_of_its_own_that_a_caught_failure_aborted_raises():
    import duckdb

    from morvik_duckdb.sql.execution import in_one_transaction

    con = duckdb.connect()
    con.execute("CREATE TABLE t (a INTEGER)")

    def work():
        con.execute("INSERT INTO t VALUES (1)")
        try:
            con.execute("SELECT CAST('x' AS INTEGER)")
        except duckdb.Error:
            pass

    with pytest.raises(RuntimeError, match="aborted"):
        in_one_transaction(con, work)
    assert con.execute("SELECT count(*) FROM t").fetchone() == (0,)
    in_one_transaction(con, lambda: con.execute("INSERT INTO t VALUES (2)"))
    assert con.execute("SELECT a FROM t").fetchall() == [(2,)]
    con.close()
