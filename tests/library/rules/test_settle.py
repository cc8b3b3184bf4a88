"""Settling on a real model: pending body-less rules, Datalog rules and the three error modes.

Each test reads what settling left in the tables and on the model (pending rules, standing rules,
the dirty flag, the reported outcomes); applying each kind of body-less rule is in
test_settle_apply.py, and rules and body-less rules settled together in test_settle_end_to_end.py.
"""

import pytest

from morvik_duckdb.reasoners.rules import model_rules
from morvik_duckdb.reasoners.rules.model_rules import RuleResult
from morvik_duckdb.sql.refusals import RuleError


def rows(model, sql):
    return sorted(model.con.execute(sql).fetchall(), key=repr)


def table(model):
    """Person's rows as (id, age, score, label), read on the raw connection so that nothing settles."""
    return sorted(model.con._con.execute("SELECT id, age, score, label FROM person").fetchall())


def good_label(person):
    return person.label("done")


def broken_score(person):
    return person.score(person.name)  # text into an integer column: fails when applied


def good_age(person):
    return person.age(person.id * 10)


def statuses(results):
    return [(r.description, r.ok) for r in results]


# -- RuleResult ----------------------------------------------------------------


def test_rule_result_fields_and_printed_form():
    ok = RuleResult("r", "Person.age", True)
    error = ValueError("bad value")
    failed = RuleResult("r", "Person.age", False, error)
    assert (ok.rule, ok.description, ok.ok, ok.error) == ("r", "Person.age", True, None)
    assert failed.error is error
    assert repr(ok) == "RuleResult('Person.age', ok)"
    assert repr(failed) == "RuleResult('Person.age', FAILED: ValueError: bad value)"
    with pytest.raises(AttributeError):
        ok.extra = 1
    assert RuleResult("r", "d", True) != RuleResult("r", "d", True)  # the same only as one object


# -- flush_pending_rules -------------------------------------------------------


@pytest.mark.parametrize("mode, broken_left", [("collect", True), ("skip", False)])
def test_reporting_flush_attempts_every_rule(people, mode, broken_left):
    m, person = people
    a = m.define(good_label(person))
    b = m.define(broken_score(person))
    c = m.define(good_age(person))
    results = m.flush_pending_rules(mode)
    assert [r.rule for r in results] == [a, b, c]
    assert statuses(results) == [("Person.label", True), ("Person.score", False), ("Person.age", True)]
    assert isinstance(results[1].error, RuleError) and "does not fit the property's type" in str(results[1].error)
    assert m._pending_rules == ([b] if broken_left else [])
    assert table(m) == [(1, 10, None, "done"), (2, 20, None, "done"), (3, 30, None, "done")]


def test_raising_flush_drops_the_failing_rule_and_keeps_every_later_one(people):
    m, person = people
    m.define(good_label(person))
    m.define(broken_score(person))
    c = m.define(good_age(person))
    with pytest.raises(RuleError, match="does not fit the property's type Integer"):
        m.flush_pending_rules()
    # Reported once: the failing rule goes, the later one waits.
    assert m._pending_rules == [c]
    # The first rule was applied, the last one not yet.
    assert table(m) == [(1, None, None, "done"), (2, 20, None, "done"), (3, 50, None, "done")]
    assert m.flush_pending_rules() is None
    assert m._pending_rules == []
    assert table(m) == [(1, 10, None, "done"), (2, 20, None, "done"), (3, 30, None, "done")]


@pytest.mark.parametrize("mode, empty", [("raise", None), ("collect", []), ("skip", [])])
def test_nothing_pending(people, mode, empty):
    m, _ = people
    assert m.flush_pending_rules(mode) == empty
    assert m.flush_and_evaluate(mode) == empty
    bare = type("Bare", (), {})()
    assert model_rules.flush_pending_rules(bare, mode) == empty


@pytest.mark.parametrize("mode", ["Collect", "colect", None, 0])
def test_unknown_modes_are_refused_before_anything_runs(people, mode):
    m, person = people
    before = table(m)
    builder = m.define(good_label(person))
    for settle in (m.flush_pending_rules, m.flush_and_evaluate):
        with pytest.raises(ValueError, match="on_error must be one of 'raise', 'collect' or 'skip'"):
            settle(mode)
    assert m._pending_rules == [builder] and table(m) == before


def test_describe_rule_builder(people):
    from morvik_duckdb.reasoners.rules.model_rules import RuleBuilder

    m, person = people
    p = person.ref()
    creation = person.new(id=7)
    cases = [
        ((person.age(3),), "Person.age"),
        ((p.age(3), creation), "Person.age"),
        ((creation,), str(creation)),
    ]
    for consequences, label in cases:
        assert model_rules._describe_rule_builder(RuleBuilder(m, consequences)) == label
    empty = RuleBuilder(m, ())
    assert model_rules._describe_rule_builder(empty) == repr(empty)


# -- flush_and_evaluate --------------------------------------------------------


def _failing_datalog_rule(m, person):
    """A standing rule whose evaluation fails: a name written into an integer column."""
    p = person.ref()
    m.where(p.age > 1).define(p.score(p.name))


def test_a_failing_evaluation_raises_once_and_takes_the_rule_back(people):
    m, person = people
    _failing_datalog_rule(m, person)
    with pytest.raises(ValueError, match="the rule writing Person.score was taken back") as raised:
        m.flush_and_evaluate()
    assert isinstance(raised.value.__cause__, Exception)
    assert m.datalog_rules == [] and not m.datalog_dirty
    assert m.flush_and_evaluate() is None
    assert table(m) == [(1, None, None, None), (2, 20, None, None), (3, 50, None, None)]


@pytest.mark.parametrize("mode, rules_left, dirty_left", [("collect", 1, True), ("skip", 0, False)])
def test_reporting_settle_reports_a_failing_rule_once(people, mode, rules_left, dirty_left):
    m, person = people
    _failing_datalog_rule(m, person)
    results = m.flush_and_evaluate(mode)
    assert statuses(results) == [("Person.score", False)]
    assert len(m.datalog_rules) == rules_left and m.datalog_dirty is dirty_left


def test_a_reporting_settle_reports_rules_and_body_less_rules_together(people):
    m, person = people
    _failing_datalog_rule(m, person)
    builder = m.define(good_label(person))
    results = m.flush_and_evaluate("collect")
    assert sorted(statuses(results)) == [("Person.label", True), ("Person.score", False)]
    assert m._pending_rules == [] and [r.rule for r in results if r.ok] == [builder]
    assert table(m) == [(1, None, None, "done"), (2, 20, None, "done"), (3, 50, None, "done")]


def test_collect_lists_a_rule_that_keeps_failing_once(people):
    m, person = people
    m.define(good_label(person))
    b = m.define(broken_score(person))
    results = m.flush_and_evaluate("collect")
    assert statuses(results) == [("Person.label", True), ("Person.score", False)]
    assert m._pending_rules == [b]


@pytest.mark.parametrize("mode", ["collect", "skip"])
def test_a_statement_reports_a_failing_rule_once(people, mode):
    m, person = people
    _failing_datalog_rule(m, person)
    with pytest.raises(ValueError):
        m.con.execute("SELECT 1")
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]
    assert m.flush_and_evaluate(mode) == []


# -- deferred_evaluation -------------------------------------------------------


def test_deferred_blocks_settle_once_when_the_outermost_ends(people):
    m, person = people
    with model_rules.deferred_evaluation(m) as inside:
        assert inside is m
        m.define(good_label(person))
        assert m.flush_and_evaluate() is None and m.flush_and_evaluate("collect") == []
        with model_rules.deferred_evaluation(m):
            m.define(good_age(person))
        # The inner block's end settles nothing: the outer block still holds.
        assert len(m._pending_rules) == 2 and table(m)[1] == (2, 20, None, None)
    assert m._pending_rules == []
    assert table(m) == [(1, 10, None, "done"), (2, 20, None, "done"), (3, 30, None, "done")]


def test_a_deferred_block_left_by_an_exception_settles_nothing(people):
    m, person = people
    with pytest.raises(KeyError):
        with model_rules.deferred_evaluation(m):
            m.define(good_label(person))
            raise KeyError("out")
    assert len(m._pending_rules) == 1 and table(m)[0] == (1, None, None, None)
    m.flush_and_evaluate()
    assert table(m)[0] == (1, None, None, "done")


def test_a_failing_closing_settlement_leaves_the_flag_restored(people):
    m, person = people
    with pytest.raises(RuleError, match="does not fit the property's type Integer"):
        with model_rules.deferred_evaluation(m):
            m.define(broken_score(person))
    assert m._pending_rules == []  # reported by the closing settlement, once
    assert m.con.execute("SELECT count(*) FROM person").fetchall() == [(3,)]  # statements settle again
