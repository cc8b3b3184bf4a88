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
from .datalog_rule import NORMAL, DatalogRule, describe_heads, describe_rule
from .datalog_scc import compute_sccs, is_recursive_component

__all__ = [
    "DatalogRule",
    "evaluate_datalog_rules",
    "evaluate_datalog_rules_incremental",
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
    for node in list(rule.query.filters) + list(rule.consequences):
        extract_variables(node, found)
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


def _unstratified(rules, edge, how):
    read, written = edge
    return ValueError(
        "these rules cannot be evaluated: " + str(getattr(written, "name", written)) + " reads "
        + str(getattr(read, "name", read)) + " " + how + " inside a cycle of rules that depend on "
        "each other, so no order of evaluation exists. The rules of the cycle: "
        + "; ".join(describe_rule(r) for r in rules)
    )


def _recursive(rules):
    return NotImplementedError(
        "recursive rules are not evaluated yet: "
        + ("this rule reads what it derives: " if len(rules) == 1 else "these rules depend on each other: ")
        + "; ".join(describe_rule(r) for r in rules)
        + ". Remove the rule or state its rows without recursion."
    )


def _groups(rules):
    """(rules, refusal) per group, each group after every group whose output it reads.

    A group is the rules of one component; `refusal` is the error a component
    that is a cycle raises (`ValueError` with negation or aggregation inside
    it, else `NotImplementedError`), None for the others. Rules that write
    nothing the graph knows come first, in one group. Runs no SQL.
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

    groups = []
    headless = [v.rule for v in views if not v.head_properties]
    if headless:
        groups.append((headless, None))
    placed = set()
    for position, component in enumerate(sccs):
        component_rules = []
        for node in component:
            for view in defining.get(node, ()):
                if id(view) not in placed:
                    placed.add(id(view))
                    component_rules.append(view.rule)
        if not component_rules:
            continue
        refusal = None
        if position in inner:
            edge, how = inner[position]
            refusal = _unstratified(component_rules, edge, how)
        elif is_recursive_component(component, adj):
            refusal = _recursive(component_rules)
        groups.append((component_rules, refusal))
    return groups


def plan_evaluation(rules):
    """The rules in groups, dependencies first; the first cyclic group's refusal raises."""
    steps = []
    for group, refusal in _groups(rules):
        if refusal is not None:
            raise refusal
        steps.append(group)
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


# A rule's label in settling results: the members it writes.
_describe_datalog_rule = describe_heads


def evaluate_datalog_rules_incremental(model, on_error="collect"):
    """Evaluate the rules group by group and report one `RuleResult` per rule tried.

    Each attempt evaluates the rules of the groups that succeeded so far plus
    the group under trial; a failing group's rules are reported with its
    error and left out of later attempts. With `on_error` "skip" the failed
    groups' rules leave the model for good and the rules are clean; with any
    other value the model gets its full rule list back, still dirty, so the
    next evaluation retries everything.
    """
    from ..model.model_rules import RuleResult

    rules = model.datalog_rules
    original = list(rules)
    if not original:
        return []
    results, good = [], []
    try:
        for group, _refusal in _groups(original):
            rules[:] = good + group
            model.datalog_dirty = True
            try:
                evaluate_datalog_rules(model)
            except Exception as exc:
                results.extend(RuleResult(r, _describe_datalog_rule(r), False, exc) for r in group)
                continue
            good = good + group
            results.extend(RuleResult(r, _describe_datalog_rule(r), True, None) for r in group)
    except BaseException:
        rules[:] = original
        model.datalog_dirty = True
        raise
    if on_error == "skip":
        rules[:] = good
        model.datalog_dirty = False
    else:
        rules[:] = original
        model.datalog_dirty = True
    return results
