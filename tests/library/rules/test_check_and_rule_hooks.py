"""The model answers what the lower layers ask of its requirement check and its rules through its
session (`requirements.checker`, `rules.hooks`); an object with no model behind it gets answers
that leave it as if it had no check and no rules."""

import types

import pytest

from morvik_duckdb import Model
from morvik_duckdb.query.query import Query, _unchecked_plan
from morvik_duckdb.sql.model_session import RequirementChecker, RuleHooks, session_of
from morvik_duckdb.sql.refusals import StateError

IDS = frozenset({"Person"})

# (concern, protocol method, its arguments after the model, the model's method, the arguments it
# receives, what the protocol answers when the model's method answers "answer")
FORWARDED = [
    ("requirements", "check_for", (IDS,), "_check_requirements_for", (IDS,), True),
    ("requirements", "nothing_to_check", (IDS,), "_nothing_to_check", (IDS,), "answer"),
    ("requirements", "begin_folded_check", (IDS,), "_begin_folded_check", (IDS,), "answer"),
    ("requirements", "finish_folded_check", ("fold", 7, "reads"), "_finish_folded_check", ("fold", 7, "reads"),
     "answer"),
    ("requirements", "check_after_read", (IDS, (7, "reads")), "_check_after_read", (IDS, (7, "reads")), "answer"),
    ("requirements", "check_after_read", (IDS,), "_check_after_read", (IDS, None), "answer"),
    ("requirements", "report_unseen_writes", (), "_report_unseen_writes", (), "answer"),
    ("requirements", "carry_across_write", ("tally",), "_carry_check_across_write", ("tally",), "answer"),
    ("requirements", "check_all", (), "check_requirements", (), "answer"),
    ("requirements", "require", ("name", "condition"), "require", ("name", "condition"), "answer"),
    ("requirements", "require", ("condition", None, "name"), "require", ("condition", None, "name"), "answer"),
    ("rules", "settle", (), "flush_and_evaluate", (), "answer"),
    ("rules", "may_read", (frozenset({"t"}),), "_rules_may_read", (frozenset({"t"}),), "answer"),
    ("rules", "still_stand", (), "_rules_still_stand", (), "answer"),
    ("rules", "carry_across_write", ("tally",), "_carry_rules_across_write", ("tally",), "answer"),
]


@pytest.fixture(scope="module")
def model():
    m = Model("hooks")
    yield m
    m.close()


def _protocol(model, concern):
    state = getattr(session_of(model), concern)
    return state.checker if concern == "requirements" else state.hooks


@pytest.mark.parametrize("concern, method, args, own, received, answer", FORWARDED,
                         ids=[case[1] + "->" + case[3] for case in FORWARDED])
def test_the_model_forwards_each_question_to_its_method_as_it_is_now(model, monkeypatch, concern, method, args,
                                                                     own, received, answer):
    calls = []
    monkeypatch.setattr(model, own, lambda *given: calls.append(given) or "answer", raising=False)
    assert getattr(_protocol(model, concern), method)(model, *args) == answer
    assert calls == [received]


def test_a_stand_in_without_a_model_behind_it_has_no_check_and_no_rules():
    stand_in = types.SimpleNamespace()
    checker, hooks = session_of(stand_in).requirements.checker, session_of(stand_in).rules.hooks
    assert type(checker) is RequirementChecker and type(hooks) is RuleHooks
    assert (checker.check_for(stand_in, IDS), checker.nothing_to_check(stand_in, frozenset()),
            checker.begin_folded_check(stand_in, IDS), checker.check_after_read(stand_in, IDS)) == (False, False, None, True)
    assert (hooks.settle(stand_in), hooks.may_read(stand_in, None), hooks.still_stand(stand_in)) == (None, True, None)


def test_a_stand_in_registers_no_requirement_and_is_left_unchanged():
    stand_in = types.SimpleNamespace()
    with pytest.raises(StateError, match=r"only a Model registers a requirement \(Model.require\)"):
        session_of(stand_in).requirements.checker.require(stand_in, "name", "condition")
    assert session_of(stand_in).requirements.registered == [] and session_of(stand_in).schema.constraints is None


@pytest.mark.parametrize("identities", [None, IDS])
def test_a_stand_in_is_checked_through_its_own_check_requirements(identities):
    checks = []
    stand_in = types.SimpleNamespace(check_requirements=lambda: checks.append("all"))
    Query(stand_in)._check_requirements(identities)
    assert checks == ["all"]


def test_a_plan_on_no_identity_is_unchecked_only_where_the_check_says_so(model, monkeypatch):
    entry = {"sql": "SELECT 1", "scan_sql": "SELECT 1", "identities": frozenset()}
    assert _unchecked_plan(types.SimpleNamespace(), dict(entry)) is False
    monkeypatch.setattr(model, "_nothing_to_check", lambda identities: True, raising=False)
    assert _unchecked_plan(model, dict(entry)) is True


def test_a_carry_that_fails_drops_only_its_own_standing(model, monkeypatch):
    def fails(tally):
        raise RuntimeError("carry failed")

    session = session_of(model)
    monkeypatch.setattr(session.requirements, "passed_check", "passed")
    monkeypatch.setattr(session.rules, "standing", "standing")
    monkeypatch.setattr(model, "_carry_check_across_write", fails, raising=False)
    monkeypatch.setattr(model, "_carry_rules_across_write", lambda tally: None, raising=False)
    model.con._carry_checks(model, types.SimpleNamespace(broken=False, mark=1))
    assert (session.requirements.passed_check, session.rules.standing) == (None, "standing")
