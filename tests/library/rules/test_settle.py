"""Settling: the alternation of Datalog evaluation and pending-rule flushes, and the three error modes.

The model and its rules are stand-ins here; applying real body-less rules is
in test_settle_apply.py.
"""

import pytest

from morvik_duckdb.model import model_rules
from morvik_duckdb.model.model_rules import RuleResult


class Builder:
    """A pending rule whose application runs `action(model)`."""

    def __init__(self, label, action=None):
        self.label = label
        self.consequences = (label,)
        self.action = action
        self.attempts = 0

    def __repr__(self):
        return "Builder(" + self.label + ")"


class Model:
    """The fields and methods settling uses, nothing else."""

    def __init__(self, *builders, rules=(), dirty=False):
        self._pending_rules = list(builders)
        self.datalog_rules = list(rules)
        self.datalog_dirty = dirty
        self.log = []

    def flush_pending_rules(self, on_error="raise"):
        return model_rules.flush_pending_rules(self, on_error)

    def flush_and_evaluate(self, on_error="raise"):
        return model_rules.flush_and_evaluate(self, on_error)


@pytest.fixture(autouse=True)
def apply_by_action(monkeypatch):
    def apply(model, builder):
        builder.attempts += 1
        model.log.append("apply " + builder.label)
        if builder.action is not None:
            builder.action(model)

    monkeypatch.setattr(model_rules, "_apply_one_pending_rule", apply)


def fail(message):
    def action(model):
        raise ValueError(message)

    return action


def statuses(results):
    return [(r.rule.label if isinstance(r.rule, Builder) else r.rule, r.ok) for r in results]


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


@pytest.mark.parametrize(
    "mode, expected, left",
    [
        ("collect", [("a", True), ("b", False), ("c", True)], ["b"]),
        ("skip", [("a", True), ("b", False), ("c", True)], []),
    ],
)
def test_reporting_flush_attempts_every_rule(mode, expected, left):
    a, b, c = Builder("a"), Builder("b", fail("b is broken")), Builder("c")
    model = Model(a, b, c)
    results = model_rules.flush_pending_rules(model, mode)
    assert statuses(results) == expected
    assert isinstance(results[1].error, ValueError) and str(results[1].error) == "b is broken"
    assert [x.label for x in model._pending_rules] == left


def test_raising_flush_keeps_the_failing_rule_and_every_later_one():
    error = ValueError("b is broken")

    def broken(model):
        raise error

    a, b, c = Builder("a"), Builder("b", broken), Builder("c")
    model = Model(a, b, c)
    with pytest.raises(ValueError) as raised:
        model_rules.flush_pending_rules(model)
    assert raised.value is error
    assert model._pending_rules == [b, c] and model.log == ["apply a", "apply b"]
    b.action = None
    assert model_rules.flush_pending_rules(model) is None
    assert model.log[2:] == ["apply b", "apply c"] and model._pending_rules == []


def test_raising_flush_keeps_rules_queued_while_it_ran():
    late = Builder("late")
    a = Builder("a", lambda model: model._pending_rules.append(late))
    b = Builder("b", fail("broken"))
    model = Model(a, b)
    with pytest.raises(ValueError):
        model_rules.flush_pending_rules(model)
    assert model._pending_rules == [b, late]


def test_a_flush_inside_an_application_sees_only_rules_queued_after_it_began():
    seen = []
    a = Builder("a", lambda model: seen.append(list(model._pending_rules)))
    model = Model(a, Builder("b"))
    model_rules.flush_pending_rules(model)
    assert seen == [[]] and model.log == ["apply a", "apply b"]


@pytest.mark.parametrize("mode, empty", [("raise", None), ("collect", []), ("skip", [])])
def test_nothing_pending(mode, empty):
    assert model_rules.flush_pending_rules(Model(), mode) == empty
    bare = type("Bare", (), {})()
    assert model_rules.flush_pending_rules(bare, mode) == empty


@pytest.mark.parametrize("mode", ["Collect", "colect", None, 0])
def test_unknown_modes_are_refused_before_anything_runs(mode):
    model = Model(Builder("a", fail("broken")))
    for settle in (model_rules.flush_pending_rules, model_rules.flush_and_evaluate):
        with pytest.raises(ValueError, match="on_error must be one of 'raise', 'collect' or 'skip'"):
            settle(model, mode)
    assert model.log == [] and len(model._pending_rules) == 1


def test_describe_rule_builder(people):
    from morvik_duckdb.model.model_helpers import RuleBuilder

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


@pytest.mark.parametrize("mode, empty", [("raise", None), ("collect", []), ("skip", [])])
def test_deferred_and_idle_settles_do_nothing(collaborators, mode, empty):
    deferred = Model(Builder("a"), rules=["r"], dirty=True)
    deferred._deferring_evaluation = True
    assert model_rules.flush_and_evaluate(deferred, mode) == empty
    assert model_rules.flush_and_evaluate(Model(), mode) == empty
    # A dirty flag without any rule asks for no evaluation.
    assert model_rules.flush_and_evaluate(Model(dirty=True), mode) == empty
    assert deferred.log == [] and collaborators.events == []


def test_one_settle_runs_rules_and_body_less_rules_in_declaration_order(collaborators):
    # A Datalog rule fills A, a body-less rule makes B from A, a later rule reads B.
    model = Model(Builder("make B from A"), rules=["fill A", "read B"], dirty=True)

    def evaluate(model):
        model.log.append("evaluate")
        model.datalog_dirty = False

    collaborators.evaluate = evaluate
    assert model_rules.flush_and_evaluate(model) is None
    assert model.log == ["evaluate", "apply make B from A", "evaluate"]
    assert model.datalog_dirty is False and model._pending_rules == []


def test_a_flush_without_rules_leaves_the_flag_alone(collaborators):
    model = Model(Builder("a"))
    model_rules.flush_and_evaluate(model)
    assert model.log == ["apply a"] and model.datalog_dirty is False


def test_failing_evaluation_raises_again_on_every_settle(collaborators):
    cause = RuntimeError("Binder Error: no column x")

    def evaluate(model):
        raise cause

    collaborators.evaluate = evaluate
    model = Model(Builder("a"), rules=["r"], dirty=True)
    for _ in range(2):
        with pytest.raises(ValueError, match="^Binder Error: no column x$") as raised:
            model_rules.flush_and_evaluate(model)
        assert raised.value.__cause__ is cause
    assert model.log == [] and model.datalog_dirty


def _incremental(outcome):
    """An incremental evaluation reporting rule "r" as `outcome` (an exception, or None for ok)."""

    def evaluate(model, on_error):
        if outcome is None:
            model.datalog_dirty = False
            return [RuleResult("r", "r", True)]
        if on_error == "skip":
            model.datalog_rules = []
            model.datalog_dirty = False
        return [RuleResult("r", "r", False, outcome)]

    return evaluate


@pytest.mark.parametrize("mode, rules_left, dirty_left", [("collect", ["r"], True), ("skip", [], False)])
def test_reporting_settle_evaluates_a_failing_rule_once(collaborators, mode, rules_left, dirty_left):
    collaborators.evaluate_incremental = _incremental(ValueError("rejected"))
    model = Model(rules=["r"], dirty=True)
    results = model_rules.flush_and_evaluate(model, mode)
    assert statuses(results) == [("r", False)]
    assert collaborators.events == ["evaluate " + mode]
    assert model.datalog_rules == rules_left and model.datalog_dirty is dirty_left


def test_collect_lists_a_rule_that_keeps_failing_once_with_its_latest_outcome():
    errors = iter(ValueError("attempt " + str(i)) for i in range(1, 20))

    def broken(model):
        raise next(errors)

    b = Builder("b", broken)
    model = Model(Builder("a"), b)
    results = model_rules.flush_and_evaluate(model, "collect")
    assert statuses(results) == [("a", True), ("b", False)]
    assert b.attempts == 10 and str(results[1].error) == "attempt 10"
    assert model._pending_rules == [b]


def test_reporting_settle_reevaluates_after_a_flush(collaborators):
    collaborators.evaluate_incremental = _incremental(ValueError("rejected"))
    model = Model(Builder("a"), rules=["r"], dirty=True)
    results = model_rules.flush_and_evaluate(model, "collect")
    assert statuses(results) == [("r", False), ("a", True)]
    # Evaluated with "a" pending, then once more after its flush, then no more.
    assert collaborators.events == ["evaluate collect", "evaluate collect"]


def test_work_left_after_ten_rounds_waits_for_the_next_settle(collaborators):
    collaborators.evaluate = lambda model: None  # never clears the flag
    model = Model(rules=["r"], dirty=True)
    assert model_rules.flush_and_evaluate(model) is None
    assert collaborators.events == ["evaluate"] * 10 and model.datalog_dirty


def test_statements_of_a_reporting_settle_do_not_fail_on_its_rules(collaborators):
    # Applying a body-less rule runs statements, and the connection settles
    # before each one: a Datalog rule the reporting settle already reported
    # must not fail them too.
    def broken(model):
        raise ValueError("rejected")

    collaborators.evaluate = broken
    collaborators.evaluate_incremental = _incremental(ValueError("rejected"))
    statement = Builder("a", lambda model: model.flush_and_evaluate())
    model = Model(statement, rules=["r"], dirty=True)
    results = model_rules.flush_and_evaluate(model, "collect")
    assert statuses(results) == [("r", False), ("a", True)]
    assert "evaluate" in collaborators.events  # the statement still saw the rules evaluated
    with pytest.raises(ValueError, match="rejected"):
        model.flush_and_evaluate()  # outside it, the rule fails statements again


@pytest.mark.parametrize(
    "mode, missing",
    [("raise", "evaluate_datalog_rules"), ("collect", "evaluate_datalog_rules_incremental")],
)
def test_a_missing_evaluation_is_refused_by_name(monkeypatch, mode, missing):
    import sys

    from morvik_duckdb import unbuilt

    monkeypatch.setattr(unbuilt, "_missing_modules", set())
    monkeypatch.setitem(sys.modules, "morvik_duckdb.compiler.datalog_compiler", None)
    model = Model(rules=["r"], dirty=True)
    with pytest.raises(NotImplementedError, match=missing + " is not available"):
        model_rules.flush_and_evaluate(model, mode)


# -- deferred_evaluation -------------------------------------------------------


def test_deferred_blocks_settle_once_when_the_outermost_ends(collaborators):
    model = Model(Builder("a"))
    with model_rules.deferred_evaluation(model) as inside:
        assert inside is model
        assert model_rules.flush_and_evaluate(model) is None and model.log == []
        with model_rules.deferred_evaluation(model):
            model._pending_rules.append(Builder("b"))
        assert model.log == [] and model._deferring_evaluation is True
    assert model.log == ["apply a", "apply b"] and model._pending_rules == []
    assert model._deferring_evaluation is False


def test_a_deferred_block_left_by_an_exception_settles_nothing(collaborators):
    model = Model(Builder("a"))
    with pytest.raises(KeyError):
        with model_rules.deferred_evaluation(model):
            raise KeyError("out")
    assert model.log == [] and model._deferring_evaluation is False
    model_rules.flush_and_evaluate(model)
    assert model.log == ["apply a"]


def test_a_failing_closing_settlement_leaves_the_flag_restored(collaborators):
    model = Model(Builder("a", fail("a is broken")))
    with pytest.raises(ValueError, match="a is broken"):
        with model_rules.deferred_evaluation(model):
            pass
    assert model._deferring_evaluation is False and len(model._pending_rules) == 1
