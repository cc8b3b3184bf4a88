"""How a query reaches the model's rules.

Rules sit in a layer above queries, so a query does not import them: the
model registers, when it is imported, the three things a query asks of the
rules (`register_rule_hooks`). A query asked for one before that fails with
a clear error instead of running without its rules.
"""

from ..sql.refusals import StateError

__all__ = ["evaluate_rules", "evaluation_scope", "new_rule", "register_rule_hooks"]

_HOOKS = {}


def register_rule_hooks(*, evaluate, evaluation_scope, new_rule):
    """Install the rule layer's entry points.

    `evaluate(model, query)` brings the model's derived rows up to date before
    `query` reads them; `evaluation_scope(model, query)` is a context manager
    within which an evaluation derives only what `query` reads;
    `new_rule(consequences, query)` makes the rule that `query.define` adds.
    """
    _HOOKS.update(evaluate=evaluate, evaluation_scope=evaluation_scope, new_rule=new_rule)


def _hook(name):
    hook = _HOOKS.get(name)
    if hook is None:
        raise StateError(
            "rules are not set up: import morvik_duckdb (which registers them) before running a query"
        )
    return hook


def evaluate_rules(model, query):
    """Bring the rows the model's rules derive up to date before `query` reads them."""
    return _hook("evaluate")(model, query)


def evaluation_scope(model, query):
    """A context manager: an evaluation inside derives only what `query` reads."""
    return _hook("evaluation_scope")(model, query)


def new_rule(consequences, query):
    """The rule `query.define(*consequences)` adds to the model."""
    return _hook("new_rule")(consequences, query)
