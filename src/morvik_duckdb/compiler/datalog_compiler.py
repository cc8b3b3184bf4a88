"""Bringing the rows that a model's Datalog rules derive up to date.

`evaluate_datalog_rules` runs before a query reads the tables (and before
the statements that settle rules): when rules or their inputs changed since
the last evaluation, it orders the rules by their dependencies and has each
group's rows written (`datalog_writes`), inside the model's statement and
catalog locks.

The order comes from the strongly connected components of the rules'
dependency graph, dependencies first. Besides the members a rule reads and
writes, the graph here also holds the membership of concepts: a rule that
creates entities of a concept writes it, and a rule that ranges over a
concept reads it, so a rule reading a derived concept runs after the rule
deriving it. A component that is a cycle is refused: negation or
aggregation inside one can never be evaluated, and recursion is not
evaluated by this build yet. Nothing is committed and nothing is retracted.
"""

from .datalog_helpers import get_dest_table, get_relation_value_sum
from .datalog_rule import NORMAL, DatalogRule
from .datalog_scc import compute_sccs, is_recursive_component

__all__ = [
    "DatalogRule",
    "evaluate_datalog_rules",
    "get_dest_table",
    "get_relation_value_sum",
    "plan_evaluation",
]


class _Membership:
    """The graph node standing for the entities of one concept."""

    def __init__(self, concept):
        self.concept = concept
        self.name = concept._concept_name
        self.source_concept_name = None


class _RuleView:
    """A rule as the evaluation orders it: its own reads and writes plus concept membership."""

    def __init__(self, rule, head_properties, body_properties):
        self.rule = rule
        self.head_properties = head_properties
        self.body_properties = body_properties


def _concepts_ranged_over(rule):
    from ..dsl.concept import Concept
    from ..dsl.concept_helpers import ConceptReference
    from .utils import extract_variables

    found = set()
    for condition in rule.query.filters:
        extract_variables(condition, found)
    concepts = {}
    for var in found:
        concept = var.concept if isinstance(var, ConceptReference) else var
        if isinstance(concept, Concept):
            concepts[id(concept)] = concept
    return concepts.values()


def _creations(rule):
    from ..dsl.concept_helpers import EntityCreation

    return [c for c in rule.consequences if isinstance(c, EntityCreation)]


def _inherited_fields(creation):
    """The members a new entity's fields name that an ancestor declares.

    A subtype shares its ancestors' member objects, but a new entity writes
    its own concept's table: those members of the ancestor are not written.
    """
    concept = creation._concept
    inherited = []
    for field in creation._properties:
        member = concept.properties.get(field)
        if member is not None and getattr(member, "source_concept_name", None) != concept._concept_name:
            inherited.append(member)
    return inherited


def _rule_views(rules):
    memberships = {}

    def membership(concept):
        node = memberships.get(id(concept))
        if node is None:
            node = memberships[id(concept)] = _Membership(concept)
        return node

    views = []
    for rule in rules:
        heads = set(rule.head_properties)
        for creation in _creations(rule):
            heads.difference_update(_inherited_fields(creation))
            heads.add(membership(creation._concept))
        body = set(rule.body_properties)
        body.update((membership(c), NORMAL) for c in _concepts_ranged_over(rule))
        views.append(_RuleView(rule, heads, body))
    return views


def _refuse_unstratified(rules, edges, how):
    from .datalog_writes import describe_rule

    read, written = edges
    raise ValueError(
        "these rules cannot be evaluated: " + str(getattr(written, "name", written)) + " reads "
        + str(getattr(read, "name", read)) + " " + how + " inside a cycle of rules that depend on "
        "each other, so no order of evaluation exists. The rules of the cycle: "
        + "; ".join(describe_rule(r) for r in rules)
    )


def _refuse_recursion(rules):
    from .datalog_writes import describe_rule

    raise NotImplementedError(
        "recursive rules are not evaluated yet: "
        + ("this rule reads what it derives: " if len(rules) == 1 else "these rules depend on each other: ")
        + "; ".join(describe_rule(r) for r in rules)
        + ". Remove the rule or state its rows without recursion."
    )


def plan_evaluation(rules):
    """The rules in groups, each group after every group whose output it reads.

    Raises `ValueError` for negation or aggregation inside a cycle and
    `NotImplementedError` for any other cycle. Rules that write nothing the
    graph knows come first, in one group. Runs no SQL.
    """
    views = _rule_views(rules)
    sccs, defining, adj, negated_edges, aggregate_edges = compute_sccs(views)
    component_of = {}
    for position, component in enumerate(sccs):
        for node in component:
            component_of[node] = position
    inner = {}
    for edges, how in ((negated_edges, "under negation"), (aggregate_edges, "under aggregation")):
        for read, written in edges:
            position = component_of[read]
            if position == component_of[written]:
                inner.setdefault(position, ((read, written), how))

    steps = []
    headless = [v.rule for v in views if not v.head_properties]
    if headless:
        steps.append(headless)
    placed = set()
    for position, component in enumerate(sccs):
        component_views = []
        for node in component:
            for view in defining.get(node, ()):
                if id(view) not in placed:
                    placed.add(id(view))
                    component_views.append(view)
        if not component_views:
            continue
        component_rules = [v.rule for v in component_views]
        if position in inner:
            edge, how = inner[position]
            _refuse_unstratified(component_rules, edge, how)
        if is_recursive_component(component, adj):
            _refuse_recursion(component_rules)
        steps.append(component_rules)
    return steps


def evaluate_datalog_rules(model, query=None):
    """Write what the model's rules derive, when rules or data changed since the last evaluation.

    Returns at once while evaluation is deferred or switched off, without
    rules, when nothing changed, or inside an evaluation of the same model.
    On success both dirty flags are cleared; on failure they stay set, so the
    next statement meets the same error. `query` (the query about to run)
    does not narrow this evaluation.
    """
    if getattr(model, "_deferring_evaluation", False):
        return
    if not getattr(model, "auto_evaluate_rules", True):
        return
    rules = list(getattr(model, "datalog_rules", None) or ())
    if not rules or not getattr(model, "datalog_dirty", True):
        return
    if getattr(model, "_evaluating_datalog", False):
        return
    from .catalog_sync import _catalog_lock, _connection_lock
    from .datalog_writes import write_derived_rows

    with _connection_lock(model), _catalog_lock(model):
        model._evaluating_datalog = True
        try:
            for step in plan_evaluation(rules):
                write_derived_rows(model, step)
            model.datalog_dirty = False
            model._datalog_data_dirty = False
            model._datalog_evaluated_rules = list(model.datalog_rules)
        finally:
            model._evaluating_datalog = False
