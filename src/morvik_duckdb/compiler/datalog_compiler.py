"""Bringing the rows that a model's Datalog rules derive up to date.

`evaluate_datalog_rules` runs before a query reads the tables (and before
the statements that settle rules): when rules or their inputs changed since
the last evaluation, it checks the program (`ValueError` on aggregation
inside a recursion without a semiring; recursive aggregates get their
implicit semiring), has the catalog resync register every rule with the
engine and asks the engine to evaluate them, inside the model's statement
and catalog locks. The caller's open transaction is never committed.

A group of rules the engine refuses is written by the library
(`datalog_writes`) when it has no recursion; the groups come from the
strongly connected components of the rules' dependency graph, which also
holds concept membership (a rule creating entities of a concept writes it,
a rule ranging over a concept reads it). When only rules were added since
the last evaluation, the engine's dependency rows narrow the evaluation to
the rules the new ones can change.
"""

from .datalog_helpers import get_dest_table, get_relation_value_sum
from .datalog_magic import apply_magic_sets, cleanup_magic_sets
from .datalog_rule import NORMAL, DatalogRule, describe_heads, describe_rule
from .datalog_scc import compute_sccs, is_recursive_component
from .datalog_semiring import (
    IMPLICIT_SEMIRINGS,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    format_zero_value,
    verify_monotonicity,
)

__all__ = [
    "DatalogRule",
    "IMPLICIT_SEMIRINGS",
    "SPANNING",
    "Semiring",
    "TROPICAL",
    "VITERBI",
    "apply_magic_sets",
    "cleanup_magic_sets",
    "evaluate_datalog_rules",
    "evaluate_datalog_rules_incremental",
    "format_zero_value",
    "get_dest_table",
    "get_relation_value_sum",
    "infer_semirings_and_verify_stratification",
    "plan_evaluation",
    "verify_monotonicity",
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
        "recursive rules are evaluated by the engine only, not by the library's writer: "
        + ("this rule reads what it derives: " if len(rules) == 1 else "these rules depend on each other: ")
        + "; ".join(describe_rule(r) for r in rules)
    )


def _groups(rules):
    """(rules, refusal) per group, each group after every group whose output it reads.

    A group is the rules of one component; `refusal` is the error the
    library's writer gives a component that is a cycle (`ValueError` with
    negation or aggregation inside it, else `NotImplementedError`), None for
    the others. Rules that write nothing the graph knows come first, in one
    group. Runs no SQL.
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


def _name_of(prop):
    name = getattr(prop, "name", None)
    return str(prop) if name is None else str(name)


def _pairs_text(pairs):
    return "{" + ", ".join(
        "(" + ", ".join("None" if part is None else "'" + str(part) + "'" for part in pair) + ")"
        for pair in pairs
    ) + "}"


def infer_semirings_and_verify_stratification(model):
    """Refuse aggregation inside a recursion that has no semiring; give recursive aggregates theirs.

    A recursive property whose rules all aggregate one way that a built-in
    semiring describes gets that semiring (replacing any other), and its
    rules' data are checked against the semiring's requirements. Raises
    `ValueError` at the first refusal; runs SQL only for those checks.
    """
    rules = list(getattr(model, "datalog_rules", None) or ())
    sccs, defining, adj, _negated, aggregate_edges = compute_sccs(rules)
    for component in sccs:
        members = set(component)
        component_rules = []
        taken = set()
        for prop in component:
            for rule in defining.get(prop, ()):
                if id(rule) not in taken:
                    taken.add(id(rule))
                    component_rules.append(rule)
        recursive = any(
            bp in members for rule in component_rules for bp, _kind in rule.body_properties
        ) or (len(component) == 1 and component[0] in adj.get(component[0], ()))
        if recursive:
            for prop in component:
                prop_rules = defining.get(prop)
                if not prop_rules:
                    continue
                pairs = []
                for rule in prop_rules:
                    if rule.head_aggregate:
                        pair = (rule.head_aggregate, rule.propagation_op)
                        if pair not in pairs:
                            pairs.append(pair)
                if not pairs:
                    continue
                if len(pairs) > 1:
                    raise ValueError(
                        "Multiple conflicting aggregate/propagation operations detected for recursive "
                        "property '" + _name_of(prop) + "': " + _pairs_text(pairs)
                    )
                semiring = IMPLICIT_SEMIRINGS.get(pairs[0])
                if semiring is not None:
                    prop.semiring = semiring
                    for rule in prop_rules:
                        verify_monotonicity(model, rule, semiring)
                elif getattr(prop, "semiring", None) is None:
                    raise ValueError(
                        "Non-stratifiable Datalog program detected: aggregation inside recursion cycle "
                        "involving property/relationship '" + _name_of(prop) + "'"
                    )
        for read, written in aggregate_edges:
            if read in members and written in members and getattr(written, "semiring", None) is None:
                raise ValueError(
                    "Non-stratifiable Datalog program detected: aggregation inside recursion cycle "
                    "involving property/relationship '" + _name_of(read) + "' and '" + _name_of(written) + "'"
                )


def _member_along_parents(concept, member_name):
    """The member of that name on the concept or its nearest ancestor (breadth first), or None."""
    queue, visited = [concept], set()
    while queue:
        current = queue.pop(0)
        if id(current) in visited:
            continue
        visited.add(id(current))
        entry = (getattr(current, "properties", None) or {}).get(member_name)
        if entry is not None:
            return getattr(entry, "prop_obj", entry)
        queue.extend(getattr(current, "extends", None) or ())
    return None


def _physical_relation_key(model, rel_path):
    """What a "Concept.member" path stores: "T:<bridge table>", "C:<table>.<column>", else the path."""
    concept_name, dot, member_name = rel_path.partition(".")
    if not dot:
        return rel_path
    concept = (getattr(model, "_concepts", None) or {}).get(concept_name)
    if concept is None:
        return rel_path
    member = _member_along_parents(concept, member_name)
    if member is None:
        return rel_path
    bridge_for = getattr(member, "bridge_for", None)
    mapping = bridge_for(concept_name) if bridge_for is not None else getattr(member, "mapped_to", None)
    table = getattr(mapping, "table_name", None) if mapping is not None else None
    if table:
        return "T:" + table
    column = getattr(member, "column_name", None)
    if column and getattr(concept, "table_name", None):
        return "C:" + concept.table_name + "." + column
    return rel_path


def _affected_rule_names(model, new_rule_names):
    """The engine names of the rules that the new rules can change, themselves included; None when in doubt."""
    try:
        rows = model.con.execute("SELECT rule_name, writes, reads FROM vesk_datalog_dependencies()").fetchall()
    except Exception:
        return None
    if not rows:
        return None
    writes, reads, key_cache = {}, {}, {}

    def key(path):
        if path not in key_cache:
            key_cache[path] = _physical_relation_key(model, path)
        return key_cache[path]

    for name, written, read in rows:
        writes.setdefault(name, set()).add(key(written))
        reads.setdefault(name, set())
        if read is not None:
            reads[name].add(key(read))
    if any(name not in writes for name in new_rule_names):
        return None
    must_run = set(new_rule_names)
    changed = set().union(*(writes[name] for name in must_run))
    grew = True
    while grew:
        grew = False
        for name in writes:
            if name not in must_run and (reads[name] & changed or writes[name] & changed):
                must_run.add(name)
                changed |= writes[name]
                grew = True
    return must_run


def _narrow_to_affected_rules(model):
    """When only rules were added since the last evaluation, register just the rules they can change.

    Returns the full rule list to put back after the evaluation, or None when
    it declines (data changed, nothing evaluated yet, no rule or every rule
    new, the engine's dependencies in doubt, or nothing to leave out).
    """
    from .catalog_sync import sync_catalog_to_cpp
    from .datalog_catalog_sync import rule_name_of

    if getattr(model, "_datalog_data_dirty", True):
        return None
    previous = getattr(model, "_datalog_evaluated_rules", None)
    if not previous:
        return None
    current = list(model.datalog_rules)
    known = {id(rule) for rule in previous}
    new_names = [rule_name_of(rule) for rule in current if id(rule) not in known]
    if not new_names or len(new_names) == len(current):
        return None
    affected = _affected_rule_names(model, new_names)
    if affected is None:
        return None
    subset = [rule for rule in current if rule_name_of(rule) in affected]
    if not subset or len(subset) >= len(current):
        return None
    original = model.datalog_rules
    model.datalog_rules = subset
    try:
        sync_catalog_to_cpp(model, force=True)
    except BaseException:
        model.datalog_rules = original
        raise
    return original


_EVALUATE = "SELECT vesk_evaluate_datalog_rules();"


def _check_heads(model, rules):
    """Refuse, with the rule's own words, a head that can never be written (a new entity without its identity).

    Only that refusal (`ValueError`) is raised; shapes the library's writer
    does not handle are left to the engine.
    """
    from .datalog_writes import plan_rule_writes

    for rule in rules:
        try:
            plan_rule_writes(model, rule)
        except ValueError:
            raise
        except Exception:
            pass


def _evaluation_runs(rules, refused):
    """Consecutive runs of rule groups, dependencies first: (on the engine, [group, ...]).

    A group holding a rule the engine refused is written by the library, which
    handles only groups without recursion; any other group goes to the engine.
    """
    runs = []
    for group, refusal in _groups(rules):
        on_engine = not any(id(rule) in refused for rule in group)
        if not on_engine and refusal is not None:
            raise next(refused[id(rule)][1] for rule in group if id(rule) in refused)
        if runs and runs[-1][0] == on_engine:
            runs[-1][1].append(group)
        else:
            runs.append((on_engine, [group]))
    return runs


def _evaluate_around_refusals(model, refused):
    """Evaluate run by run when the engine refused some rules; the engine's error stands when the library cannot help."""
    from .catalog_sync import sync_catalog_to_cpp
    from .datalog_writes import write_derived_rows

    original = model.datalog_rules
    runs = _evaluation_runs(list(original), refused)
    try:
        for on_engine, groups in runs:
            if on_engine:
                model.datalog_rules = [rule for group in groups for rule in group]
                sync_catalog_to_cpp(model, force=True)
                model.con.execute(_EVALUATE)
                continue
            for group in groups:
                try:
                    write_derived_rows(model, group)
                except NotImplementedError:
                    raise next(refused[id(r)][1] for r in group if id(r) in refused) from None
    finally:
        model.datalog_rules = original


def _rule_refused_by(model, error):
    """The model's rule that an evaluation error says the engine cannot evaluate, or None."""
    import re

    from .datalog_catalog_sync import rule_name_of

    found = re.search(r"vesk: Datalog rule '([^']*)': ", str(error))
    if found is None:
        return None
    for rule in model.datalog_rules:
        if rule_name_of(rule) == found.group(1):
            return rule
    return None


def _evaluate(model, refused):
    """Have the engine evaluate; the groups of rules it refuses, at registration or at evaluation, go by the library."""
    refused = dict(refused)
    while True:
        try:
            if refused:
                _evaluate_around_refusals(model, refused)
            else:
                model.con.execute(_EVALUATE)
            return
        except Exception as exc:
            rule = _rule_refused_by(model, exc)
            if rule is None or id(rule) in refused:
                raise
            refused[id(rule)] = (rule, exc)


def evaluate_datalog_rules(model, query=None):
    """Have the engine write what the model's rules derive, when rules or data changed.

    Returns at once, issuing no statement, while evaluation is deferred or
    switched off, without rules, when nothing changed, or inside an
    evaluation of the same model.
    Otherwise: the program is checked (`ValueError` on a refusal), the
    engine's catalog is registered again with every rule, and the engine
    evaluates them. A transaction the caller holds open is left alone: the
    engine reads committed data only. On success both dirty flags are
    cleared; on failure they stay set, so the next statement meets the same
    error, which reaches the caller unchanged.

    `query` (the query about to run) does not narrow the evaluation: the
    query road settles every rule in full before it runs the query, and rows
    derived for the query's pinned entities alone would leave the relations
    partial, to be evaluated in full again at the next read.
    """
    if getattr(model, "_deferring_evaluation", False):
        return
    if not getattr(model, "auto_evaluate_rules", True):
        return
    if not (getattr(model, "datalog_rules", None) or ()):
        return
    if not getattr(model, "datalog_dirty", True):
        # Clean rules hold every derived row: no query needs more of them.
        return
    if getattr(model, "_evaluating_datalog", False):
        return
    from .catalog_sync import _catalog_lock, _connection_lock, sync_catalog_to_cpp

    with _connection_lock(model), _catalog_lock(model):
        model._evaluating_datalog = True
        try:
            infer_semirings_and_verify_stratification(model)
            _check_heads(model, model.datalog_rules)
            from .datalog_fivm_bridge import get_fivm_eligible_relations, sync_fivm_bridge

            sync_fivm_bridge(model, get_fivm_eligible_relations(model))
            sync_catalog_to_cpp(model, force=True)
            refused = getattr(model, "_datalog_registration_failures", None) or {}
            full = None if refused else _narrow_to_affected_rules(model)
            try:
                _evaluate(model, refused)
            finally:
                if full is not None:
                    model.datalog_rules = full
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
