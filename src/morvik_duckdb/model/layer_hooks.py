"""What the model hands the lower layers when it is imported.

The rules' entry points go to the catalog resync and the query road; the
graph reasoner's relationship kind goes to the wire writer; the classes of the
upper layers that the node walkers tell apart go to the node registry. The
rules, the query module and the solver's kinds are imported when first asked
for, so importing the package stays cheap (it does not import duckdb).
"""

import importlib
import sys

from ..compiler.ast_serializer import register_graph_algorithm_relationship
from ..compiler.catalog_sync import add_resync_stage
from ..dsl.nodes import register_node_class_source
from ..dsl.query_start import register_query_start
from ..query.rule_hooks import register_rule_hooks
from ..reasoners.graph.graph_proxies import GraphAlgorithmRelationship

__all__ = ["install_layer_hooks", "late_module"]

_PACKAGE = __name__.rsplit(".", 2)[0] + "."


def late_module(name):
    """The package's module `name` (below the package, as "reasoners.rules.model_rules"), imported
    at its first use.

    The entry points a warm query passes reach their modules through it: an import statement
    run at every call costs about two microseconds, and a warm query passes a dozen. The module's
    functions are looked up at each call, so a replaced one is the one called.
    """
    full = _PACKAGE + name
    module = sys.modules.get(full)
    if module is None or getattr(getattr(module, "__spec__", None), "_initializing", False):
        # Not imported yet, or being imported by another thread: the import waits for it to finish.
        return importlib.import_module(full)
    return module


def _sync_datalog_rules(model, schema_unchanged=False):
    from ..reasoners.rules.datalog_catalog_sync import sync_datalog_rules

    return sync_datalog_rules(model, schema_unchanged)


def _evaluate_rules(model, query):
    return late_module(_DATALOG_COMPILER).evaluate_datalog_rules(model, query)


def _evaluation_scope(model, query):
    return late_module(_DATALOG_COMPILER).evaluation_scoped_to(model, query)


_DATALOG_COMPILER = "reasoners.rules.datalog_compiler"


def _where_query(model, *filters):
    return late_module(_QUERY).where_query(model, *filters)


def _select_query(model, *projections):
    return late_module(_QUERY).select_query(model, *projections)


_QUERY = "query.query"


def _new_rule(consequences, query):
    from ..reasoners.rules.datalog_rule import DatalogRule

    return DatalogRule(consequences, query)


def _upper_node_classes(model_class):
    """The node source of the layers above `dsl`: (classes, window kinds), imported on first use."""

    def source():
        from ..query import query_postprocess  # noqa: F401  (defines node kinds)
        from ..query.query import Query
        from ..query.union_query import UnionQuery
        from ..query.wrapper import DataFrameWrapper
        from ..reasoners.prescriptive import prescriptive_constraint, prescriptive_variable  # noqa: F401
        from ..std import aggregates as std

        windows = (
            std.RankExpression,
            std.TopExpression,
            std.CumsumExpression,
            std.CumulativeExpression,
            std.WindowAggExpression,
            std.LagLeadExpression,
            std.ValueWindowExpression,
        )
        return (model_class, Query, UnionQuery, DataFrameWrapper, std.SortKey), windows

    return source


def install_layer_hooks(model_class):
    """Register the rules and the upper layers' node classes with the layers below (idempotent)."""
    add_resync_stage(_sync_datalog_rules)
    register_graph_algorithm_relationship(GraphAlgorithmRelationship)
    register_query_start(where=_where_query, select=_select_query)
    register_rule_hooks(evaluate=_evaluate_rules, evaluation_scope=_evaluation_scope, new_rule=_new_rule)
    register_node_class_source(_upper_node_classes(model_class))
