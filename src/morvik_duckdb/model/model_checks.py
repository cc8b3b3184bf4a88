"""The model's answers to what the lower layers ask of its rules and its requirement check.

The statement pipeline and the query road sit below the rules, so they reach them through the
session (`session_of(model).rules.hooks`, `session_of(model).requirements.checker`), which the
model fills with these. Each forwards to the model's own method, looked up at each call, so a
method replaced on one model is the one called.
"""

from ..sql.model_session import RequirementChecker, RuleHooks

__all__ = ["MODEL_CHECKER", "MODEL_RULE_HOOKS"]


class _ModelRuleHooks(RuleHooks):
    def settle(self, model):
        return model.flush_and_evaluate()

    def load_pending(self, model):
        return model.flush_pending_rules()

    def may_read(self, model, tables):
        return model._rules_may_read(tables)

    def still_stand(self, model):
        return model._rules_still_stand()

    def carry_across_write(self, model, tally):
        return model._carry_rules_across_write(tally)


class _ModelRequirementChecker(RequirementChecker):
    def check_for(self, model, identities):
        model._check_requirements_for(identities)
        return True

    def check_all(self, model):
        return model.check_requirements()

    def require(self, model, *arguments):
        return model.require(*arguments)

    def nothing_to_check(self, model, identities):
        return model._nothing_to_check(identities)

    def begin_folded_check(self, model, identities):
        return model._begin_folded_check(identities)

    def note_run_cost(self, model, seconds):
        return model._note_run_cost(seconds)

    def finish_folded_check(self, model, fold, mark, reads):
        return model._finish_folded_check(fold, mark, reads)

    def keyed_ride(self, model, identities):
        return model._keyed_ride(identities)

    def finish_keyed_ride(self, model, fold, ride, mark):
        return model._finish_keyed_ride(fold, ride, mark)

    def keyless_ride(self, model, identities):
        return model._keyless_ride(identities)

    def finish_keyless_ride(self, model, fold, ride, mark):
        return model._finish_keyless_ride(fold, ride, mark)

    def check_after_read(self, model, identities=None, read_at=None):
        return model._check_after_read(identities, read_at)

    def report_unseen_writes(self, model):
        return model._report_unseen_writes()

    def carry_across_write(self, model, tally):
        return model._carry_check_across_write(tally)


MODEL_RULE_HOOKS = _ModelRuleHooks()
MODEL_CHECKER = _ModelRequirementChecker()
