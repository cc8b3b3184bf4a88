"""What the model hands the lower layers when it is imported: the rules' entry points."""

from ..compiler.catalog_sync import add_resync_stage
from ..query.rule_hooks import register_rule_hooks
from ..reasoners.rules.datalog_catalog_sync import sync_datalog_rules
from ..reasoners.rules.datalog_compiler import evaluate_datalog_rules, evaluation_scoped_to
from ..reasoners.rules.datalog_rule import DatalogRule

__all__ = ["install_layer_hooks"]


def install_layer_hooks():
    """Register the rules with the catalog resync and the query road (idempotent)."""
    add_resync_stage(sync_datalog_rules)
    register_rule_hooks(
        evaluate=evaluate_datalog_rules,
        evaluation_scope=evaluation_scoped_to,
        new_rule=DatalogRule,
    )
