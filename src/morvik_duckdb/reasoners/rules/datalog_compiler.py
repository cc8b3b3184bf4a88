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

On the query road (`evaluation_scoped_to`), a query that pins the source
entities of a recursive relation has that relation derived for them and
what they need only (magic sets), with only the rules it reads; the rules
stay dirty, so the first statement after the query evaluates in full.
"""

import contextlib

import duckdb

from ...dsl.concept import Concept
from ...dsl.concept_helpers import ConceptReference, EntityCreation
from ...dsl.expression import Expression, PropertyReference, RelationshipCall
from ...dsl.node_utils import extract_variables
from ...dsl.property import ForeignKey
from ...dsl.relationship import middle_columns
from ...compiler.catalog_sync import _is_in_sync, send_waiting_catalog, sync_rules_to_cpp, take_waiting_catalog
from ...compiler.datalog_helpers import entity_field_column, get_dest_table, get_relation_value_sum
from ...sql.quoting import TakesReport
from ...sql.errors import StatementUnfinished, engine_error, refused_rule_name
from .datalog_catalog_sync import (
    register_waiting_rule_texts,
    rules_registered_with_evaluation,
    take_waiting_rule_texts,
)
from .datalog_magic import apply_magic_sets, cleanup_magic_sets, head_ref, member_reads, needed_links
from .datalog_rule import NORMAL, DatalogRule, RuleResult, describe_heads, describe_rule, member_label
from .datalog_scc import compute_sccs, is_recursive_component
from .rule_inputs import (
    UNDEFINED_TABLES_COLUMN,
    concepts_ranged_over,
    keep_rule_inputs,
    keep_rule_inputs_found,
    rule_inputs_need_views,
    rule_inputs_to_note,
    tables_to_find,
)
from .model_requirements import (
    EVALUATION_MARK_COLUMNS,
    EVALUATION_MARK_WIDTH,
    EVALUATION_ROW,
    EVALUATION_ROW_COLUMNS,
    forget_evaluation_mark,
    keep_evaluation_mark,
)
from .rules_standing import mark_before_bridge_sync, note_bridge_synced, note_rules_settled
from .datalog_semiring import (
    IMPLICIT_SEMIRINGS,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    column_ranges_read_once,
    format_zero_value,
    verify_monotonicity,
)
from ...sql.model_session import concepts_of, session_of
from ...sql.refusals import NotSupportedError, RuleError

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
    "evaluation_scoped_to",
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


def _creations(rule):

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
        body.update((membership(c), NORMAL) for c in concepts_ranged_over(rule))
        views.append(_RuleView(rule, heads, body))
    return views


def _unstratified(rules, edge, how):
    read, written = edge
    return RuleError(
        "these rules cannot be evaluated: " + str(getattr(written, "name", written)) + " reads "
        + str(getattr(read, "name", read)) + " " + how + " inside a cycle of rules that depend on "
        "each other, so no order of evaluation exists. The rules of the cycle: "
        + "; ".join(describe_rule(r) for r in rules)
    )


def _recursive(rules):
    return NotSupportedError(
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
    rules = list(session_of(model).rules.registered or ())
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
                    # A semiring set on the property by hand: its rules' data pass the semiring's
                    # own check, as an inferred one's do, whichever road (the evaluation or a
                    # view) then takes them.
                    semiring = getattr(prop, "semiring", None)
                    check = getattr(semiring, "monotonicity_check", None)
                    if check is not None:
                        with column_ranges_read_once(model, prop_rules):
                            for rule in prop_rules:
                                check(model, rule, semiring)
                    continue
                pairs = _without_plain_aggregates(pairs)
                if len(pairs) > 1:
                    raise RuleError(
                        "Multiple conflicting aggregate/propagation operations detected for recursive "
                        "property '" + _name_of(prop) + "': " + _pairs_text(pairs)
                    )
                semiring = IMPLICIT_SEMIRINGS.get(pairs[0])
                if semiring is not None:
                    prop.semiring = semiring
                    with column_ranges_read_once(model, prop_rules if semiring.monotonicity_check else ()):
                        for rule in prop_rules:
                            verify_monotonicity(model, rule, semiring)
                elif getattr(prop, "semiring", None) is None:
                    raise RuleError(
                        "Non-stratifiable Datalog program detected: aggregation inside recursion cycle "
                        "involving property/relationship '" + _name_of(prop) + "'"
                    )
        for read, written in aggregate_edges:
            if read in members and written in members and getattr(written, "semiring", None) is None:
                raise RuleError(
                    "Non-stratifiable Datalog program detected: aggregation inside recursion cycle "
                    "involving property/relationship '" + _name_of(read) + "' and '" + _name_of(written) + "'"
                )


def _without_plain_aggregates(pairs):
    """The pairs, less an aggregate of a plain value (`min(l)`) beside the same aggregate of a
    combination (`min(d + l)`): a base rule that only takes a value states no propagation, so it
    agrees with the recursive rule's."""
    combined = {aggregate for aggregate, op in pairs if op is not None}
    return [(aggregate, op) for aggregate, op in pairs if op is not None or aggregate not in combined]


def _concepts_along_parents(concept):
    """The concept, then its ancestors breadth first, each once."""
    queue, visited = [concept], set()
    while queue:
        current = queue.pop(0)
        if id(current) in visited:
            continue
        visited.add(id(current))
        yield current
        queue.extend(getattr(current, "extends", None) or ())


def _member_along_parents(concept, member_name):
    """The member of that name on the concept or its nearest ancestor (breadth first), or None."""
    for current in _concepts_along_parents(concept):
        entry = (getattr(current, "properties", None) or {}).get(member_name)
        if entry is not None:
            return getattr(entry, "prop_obj", entry)
    return None


def _member_storing_column(concept, column):
    """The member of the concept or of an ancestor whose values its own table keeps in `column`, or None."""
    for current in _concepts_along_parents(concept):
        for name, entry in (getattr(current, "properties", None) or {}).items():
            member = getattr(entry, "prop_obj", entry)
            if entity_field_column(name, member) == column:
                return member
    return None


def _physical_relation_key(model, rel_path):
    """What a "Concept.member" path stores: "T:<bridge table>", "C:<table>.<column>", else the path.

    A rule creating entities reports the columns it sets: a name that no member
    of the concept carries but that a member stores its values in (a
    foreign-key column such as `src_id`) is that member's relation.
    """
    concept_name, dot, member_name = rel_path.partition(".")
    if not dot:
        return rel_path
    concept = (concepts_of(model) or {}).get(concept_name)
    if concept is None:
        return rel_path
    member = _member_along_parents(concept, member_name)
    if member is None:
        member = _member_storing_column(concept, member_name)
        if member is None:
            return rel_path
    bridge_for = getattr(member, "bridge_for", None)
    mapping = bridge_for(concept_name) if bridge_for is not None else getattr(member, "mapped_to", None)
    table = getattr(mapping, "table_name", None) if mapping is not None else None
    if table:
        return "T:" + table
    column = entity_field_column(member_name, member)
    if column is None and isinstance(mapping, ForeignKey):
        # The key lies on the target: the column of the target's table.
        concept = session_of(model).schema.concepts.get(getattr(member, "target_concept_name", None))
        column = mapping.column_name
    if column and getattr(concept, "table_name", None):
        return "C:" + concept.table_name + "." + column
    return rel_path


def _affected_rule_names(model, new_rule_names):
    """The engine names of the rules that the new rules can change, themselves included; None when in doubt."""
    # The engine tells the dependencies of the rules it holds: texts waiting for the evaluation go first.
    if not register_waiting_rule_texts(model):
        return None
    try:
        rows = session_of(model).database.con.execute("SELECT rule_name, writes, reads FROM vesk_datalog_dependencies()").fetchall()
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
    from .datalog_catalog_sync import rule_name_of

    if session_of(model).rules.data_dirty:
        return None
    previous = session_of(model).rules.evaluated_rules
    if not previous:
        return None
    current = list(session_of(model).rules.registered)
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
    original = session_of(model).rules.registered
    session_of(model).rules.registered = subset
    try:
        sync_rules_to_cpp(model)
    except BaseException:
        session_of(model).rules.registered = original
        raise
    return original


# ---------------------------------------------------------------------------
# What a query pins, and evaluating only what it reads.

def _identity_equalities(query):
    """(reference read, literal) of each `x.id == literal` (either side) among the query's filters and
    their `&` conjunctions; comparisons under any other operator are hidden."""

    pending = list(reversed(getattr(query, "filters", None) or ())) if query is not None else []
    while pending:
        node = pending.pop()
        if not isinstance(node, Expression):
            continue
        if node.op == "&":
            pending.extend((node.right, node.left))
            continue
        if node.op not in ("=", "=="):
            continue
        if isinstance(node.left, PropertyReference) and node.left.name == "id":
            yield node.left, node.right
        elif isinstance(node.right, PropertyReference) and node.right.name == "id":
            yield node.right, node.left


def _reference_concept_name(prop_ref):

    holder = getattr(prop_ref, "concept_ref", None)
    concept = holder.concept if isinstance(holder, ConceptReference) else holder
    return concept._concept_name if isinstance(concept, Concept) else None


def _detect_bound_constants(query):
    """Concept name -> the set of literals the query's filters equate that concept's `id` with.

    Only `x.id == literal` (or `literal == x.id`), alone or inside `&`
    conjunctions, binds; a literal is a text or a number (a Boolean counts as
    a number).
    """
    bound = {}
    for prop_ref, literal in _identity_equalities(query):
        name = _reference_concept_name(prop_ref)
        if name and isinstance(literal, (str, int, float)):
            bound.setdefault(name, set()).add(literal)
    return bound


def _query_can_affect_rules(model, query):
    """Whether a concept the query pins declares a member that some rule writes or reads."""
    bound = _detect_bound_constants(query)
    if not bound:
        return False
    names = set()
    for rule in session_of(model).rules.registered or ():
        for prop in rule.head_properties:
            name = getattr(prop, "source_concept_name", None)
            if name:
                names.add(name)
        for prop, _kind in rule.body_properties:
            name = getattr(prop, "source_concept_name", None)
            if name:
                names.add(name)
    return any(name in names for name in bound)


def _pinned_references(query):
    """id(reference) -> (reference, the identity values the query pins it to).

    Only a concept reference whose concept is identified by one member `id`,
    pinned to texts or whole numbers: the values a working table of
    identities holds as text and compares back without doubt.
    """

    pinned = {}
    for prop_ref, literal in _identity_equalities(query):
        ref = getattr(prop_ref, "concept_ref", None)
        if not isinstance(ref, ConceptReference):
            continue
        if isinstance(literal, bool) or not isinstance(literal, (str, int)):
            continue
        concept = ref.concept
        if concept is None or list(concept.get_identity_scheme() or ()) != ["id"]:
            continue
        pinned.setdefault(id(ref), (ref, set()))[1].add(literal)
    return pinned


class _QueryPlan:
    """What one query needs: the rules to register, and the relations narrowed to its pinned entities.

    `narrowed`: (relation, its rules, rule identity -> links of growth, {concept name: values}).
    """

    def __init__(self, rules, narrowed):
        self.rules = rules
        self.narrowed = narrowed


def _pinned_values(refs, pinned, concept_name):
    """The values pinning every reference a relation is read through; None unless all are pinned
    references of the relation's own concept."""
    values = set()
    for ref in refs:
        entry = pinned.get(id(ref))
        if entry is None or entry[0] is not ref or entry[0].concept._concept_name != concept_name:
            return None
        values |= entry[1]
    return values


def _needed_rules(views, defining, seeds):
    """The rules writing the nodes of `seeds` (identities), concept memberships, and everything they
    read, transitively; rules that write nothing the graph knows too. Rule-list order."""
    written = {id(node): views_of for node, views_of in defining.items()}
    frontier = [id(node) for node in defining if id(node) in seeds or isinstance(node, _Membership)]
    needed = set()
    while frontier:
        key = frontier.pop()
        if key in needed:
            continue
        needed.add(key)
        for view in written[key]:
            frontier.extend(id(bp) for bp, _kind in view.body_properties if id(bp) in written)
    return [v.rule for v in views
            if not v.head_properties or any(id(h) in needed for h in v.head_properties)]


def _query_plan(model, query):
    """How to evaluate only what `query` reads; None when it takes the full evaluation.

    Applies when the query pins (`x.id == literal`) every reference through
    which it reads some recursive relation R (a component of its own), and:
    no other rule reads R (its rows would be derived from partial ones); no
    requirement reads R (requirements see fully evaluated rules); every rule
    of R reads R only on its head entity or on entities tied to it by a
    stored link that no rule writes (`needed_links`). R is then derived for
    the pinned entities and those they reach. The rules registered are those
    the query and the requirements read, concept memberships and all they
    depend on. Declines when rules wait to be applied, a rule was refused
    at registration, or a node of the query or of a requirement cannot be
    read through.
    """
    rules = list(session_of(model).rules.registered or ())
    if not rules or session_of(model).rules.pending:
        return None
    if session_of(model).rules.registration_failures or session_of(model).schema.views:
        return None  # a view's SQL reads tables the graph does not show
    pinned = _pinned_references(query)
    if not pinned or not _query_can_affect_rules(model, query):
        return None
    reads = member_reads([query], scoped=True)
    if reads is None:
        return None
    required = set()
    for requirement in session_of(model).requirements.registered:
        requirement_reads = member_reads(list(requirement[1:]))
        if requirement_reads is None:
            return None
        required.update(requirement_reads)
    views = _rule_views(rules)
    sccs, defining, adj, _negated, _aggregate = compute_sccs(views)
    written = {id(node) for node in defining}
    narrowed = []
    for component in sccs:
        prop = component[0]
        if len(component) != 1 or isinstance(prop, _Membership) or id(prop) in required:
            continue
        if id(prop) not in reads or not is_recursive_component(component, adj):
            continue
        if any(node is not prop for node in adj.get(prop, ())):
            continue
        concept_name = getattr(prop, "source_concept_name", None)
        values = _pinned_values(reads[id(prop)][1], pinned, concept_name)
        if not values:
            continue
        prop_rules = [view.rule for view in defining.get(prop, ())]
        links = {}
        for rule in prop_rules:
            found = needed_links(model, rule, prop, lambda rel: id(rel) not in written)
            if found is None:
                break
            links[id(rule)] = found
        else:
            narrowed.append((prop, prop_rules, links, {concept_name: values}))
    if not narrowed:
        return None
    return _QueryPlan(_needed_rules(views, defining, set(reads) | required), narrowed)


def _in_open_transaction(model):
    """Whether the connection holds a transaction open (two statements then share one transaction);
    true when that cannot be told."""
    try:
        first = session_of(model).database.con.execute("SELECT txid_current()").fetchone()[0]
        return first == session_of(model).database.con.execute("SELECT txid_current()").fetchone()[0]
    except Exception:
        return True


# Below this many rows in the database's tables, a full evaluation costs less than setting up a
# narrowed one through magic sets (tables of pinned keys, a catalog resynchronisation, a second
# registration), and it leaves the rules clean for the queries after it.
NARROWING_MIN_ROWS = 8_000


def _too_small_to_narrow(model):
    """Whether the database's tables hold fewer rows in all than `NARROWING_MIN_ROWS` (DuckDB's estimate)."""
    try:
        (count,) = session_of(model).database.con.execute(
            "SELECT coalesce(sum(estimated_size), 0) FROM duckdb_tables() WHERE database_name = current_database()"
        ).fetchone()
    except Exception:
        return False
    return count < NARROWING_MIN_ROWS


def _evaluate_for_query(model, query):
    """Evaluate only what the query reads (`_query_plan`); False, having evaluated nothing, when it
    declines.

    Declines as well inside an open transaction (the stored links a magic
    set grows along must be the ones the engine reads), on a database too
    small for narrowing through magic sets to pay (`NARROWING_MIN_ROWS`; a
    relation narrowed in place, `_pins_in_place`, is narrowed whatever the
    size), and when no rule got
    narrowed after all. Derived data is marked changed before anything runs:
    whatever happens, the next evaluation is a full one. The full rule list
    is put back and the magic sets cleaned up in every case.
    """
    from ...compiler.catalog_sync import sync_catalog_to_cpp

    try:
        plan = _query_plan(model, query)
    except Exception:
        return False
    if plan is None:
        return False
    # Narrowing in place costs two registrations of the rules: it pays on a database of any size.
    pins = _pins_in_place(model, plan)
    if (pins is None and _too_small_to_narrow(model)) or _in_open_transaction(model):
        return False
    if pins is not None:
        return _evaluate_pinned_in_place(model, pins)
    original = session_of(model).rules.registered
    magic = ([], [], [])
    try:
        for prop, rules, links, bound in plan.narrowed:
            for collected, made in zip(magic, apply_magic_sets(model, {prop}, rules, bound, links)):
                collected.extend(made)
        if not magic[2]:
            return False
        session_of(model).rules.data_dirty = True
        if len(plan.rules) < len(original):
            session_of(model).rules.registered = plan.rules
        sync_catalog_to_cpp(model, force=True)
        return _evaluate_registered(model)
    finally:
        session_of(model).rules.registered = original
        try:
            cleanup_magic_sets(model, *magic)
        except Exception:
            pass


_EVALUATE = "SELECT vesk_evaluate_datalog_rules();"
# The rules' registration and the evaluation in one call: the rules become these, then are evaluated.
_EVALUATE_WITH_RULES = "SELECT vesk_evaluate_datalog_rules(?::VARCHAR[], ?::VARCHAR[])"
# Either, reading the database's views as well, for the tables the rules read (`keep_rule_inputs`).
_EVALUATE_NOTING_VIEWS = "SELECT vesk_evaluate_datalog_rules(), " + UNDEFINED_TABLES_COLUMN
_EVALUATE_WITH_RULES_NOTING_VIEWS = _EVALUATE_WITH_RULES + ", " + UNDEFINED_TABLES_COLUMN
# The model's whole catalog registered first, then the rules, then the evaluation, in one call (the
# engine runs the three in that order): the catalog a resynchronisation left to the evaluation.
_EVALUATE_WITH_CATALOG = "SELECT vesk_evaluate_datalog_rules(?::VARCHAR[], ?::VARCHAR[], ?::VARCHAR[], ?::VARCHAR[])"
_EVALUATE_WITH_CATALOG_NOTING_VIEWS = _EVALUATE_WITH_CATALOG + ", " + UNDEFINED_TABLES_COLUMN


def _marking(statement):
    """`statement` (one SELECT of engine calls) as it runs on the road: over a row that first reports
    to the engine the writes no proxy saw (as the check's mark does) and reads the engine's writes
    for the connection so far (`EVALUATION_ROW`), it evaluates, then reads the check's mark
    (`EVALUATION_MARK_COLUMNS`; DuckDB evaluates a SELECT's expressions in order, after the row it
    reads). The check that follows the evaluation takes that mark instead of a statement of its own
    (`keep_evaluation_mark`). A report owed by the proxy still goes first, as the statement's
    filter (`TakesReport`). One statement of this form took 0.82 ms where the evaluation's call
    alone and the check's mark took 0.91 ms together (a row selected over a subquery of its own,
    1.2 ms)."""
    calls = statement.rstrip(";")
    return TakesReport(calls + ", " + EVALUATION_ROW_COLUMNS + ", " + EVALUATION_MARK_COLUMNS + EVALUATION_ROW)


# The evaluation statements as they run; the columns after their own answers.
_RUN_AS = {statement: _marking(statement) for statement in
           (_EVALUATE, _EVALUATE_WITH_RULES, _EVALUATE_NOTING_VIEWS, _EVALUATE_WITH_RULES_NOTING_VIEWS,
            _EVALUATE_WITH_CATALOG, _EVALUATE_WITH_CATALOG_NOTING_VIEWS)}
_AFTER_ANSWERS = 3 + EVALUATION_MARK_WIDTH


def _keep_noted_inputs(model, noted, rows):
    """Keep the tables the rules read (`noted`) with the tables an evaluation's `rows` found no table for."""
    session_of(model).rules.inputs_waiting = None
    keep_rule_inputs_found(model, noted, rows[0][1] if rows else None)


def _keep_rule_inputs_left(model, noted):
    """Keep the tables the rules read (`noted`) where no evaluation by the engine read the views
    for them (the library wrote every rule): one statement asks."""
    if noted is not None and session_of(model).rules.inputs_waiting is noted:
        keep_rule_inputs(model, noted)


class _RulesRefused(Exception):
    """The engine refused rule texts that waited for the evaluation; the model's registration
    failures name the rules, and nothing was evaluated."""


def _engine_evaluation(model, statement, args=()):
    """The rows of one of the engine's evaluation statements, run on the model's connection.

    An evaluation runs on one of DuckDB's worker threads. Once those workers ran short of threads
    (the system refused one), each statement's end restarts them, which fails on a worker thread
    even when threads can be had again: the evaluation's statement ends unfinished
    (`StatementUnfinished`) and writes nothing. The error is raised as it is, and the next
    evaluation first runs a statement on the caller's own thread, whose end restarts the workers
    there (`workers_to_restart`).
    """
    session = session_of(model)
    rules, con = session.rules, session.database.con
    if rules.workers_to_restart:
        raw = getattr(con, "raw_connection", None)
        try:
            (raw() if raw is not None else con).execute("SELECT 1").fetchall()
            rules.workers_to_restart = False
        except duckdb.Error:
            pass  # inside a transaction a failure aborted: tried again by the next evaluation
    marking = _RUN_AS.get(statement)
    # A mark kept by an earlier evaluation never stands for this one, whether it succeeds or not.
    forget_evaluation_mark(model)
    try:
        if marking is None:
            return con.execute(statement, list(args)).fetchall()
        rows = con.execute(marking, list(args)).fetchall()
    except duckdb.Error as exc:
        if isinstance(engine_error(exc), StatementUnfinished):
            rules.workers_to_restart = True
        raise
    row = rows[0]
    answers = len(row) - _AFTER_ANSWERS
    keep_evaluation_mark(model, row[answers + 1:answers + 3], row[answers + 3:])
    return [row[:answers]]


def _run_evaluation(model):
    """Have the engine evaluate its rules, the rule texts waiting for the evaluation sent with it.

    When that call fails, the texts are registered as a registration would (one by one when one is
    refused): `_RulesRefused` when the engine refused one, else the evaluation's own error.
    """
    # The tables the rules read, worked out before the evaluation, wait for the views it reads.
    noted = session_of(model).rules.inputs_waiting
    catalog = take_waiting_catalog(model)
    if catalog is not None:
        _evaluate_with_catalog(model, noted, catalog)
        return
    taken = take_waiting_rule_texts(model)
    if taken is None:
        if noted is None:
            _engine_evaluation(model, _EVALUATE)
        else:
            _keep_noted_inputs(model, noted,
                               _engine_evaluation(model, _EVALUATE_NOTING_VIEWS, [tables_to_find(noted)]))
        return
    waiting, texts = taken
    try:
        if noted is None:
            _engine_evaluation(model, _EVALUATE_WITH_RULES, list(texts))
        else:
            _keep_noted_inputs(model, noted,
                               _engine_evaluation(model, _EVALUATE_WITH_RULES_NOTING_VIEWS,
                                                  [*texts, tables_to_find(noted)]))
        return
    except Exception as exc:
        if not register_waiting_rule_texts(model, waiting):
            raise _RulesRefused() from exc
        raise


def _evaluate_with_catalog(model, noted, catalog):
    """`_run_evaluation` where a resynchronisation left the whole catalog to it (`catalog`, as
    `take_waiting_catalog` took it): the catalog, the rule texts waiting and the evaluation go in
    one call, which the engine runs in that order.

    When that call fails, the catalog is registered as the resynchronisation would have (one
    function at a time when a row is refused). A refused row stopped the call before the rules
    and the evaluation: the refusal is recorded as a resynchronisation records it, and the rules
    are registered and evaluated by the call they would have had. Otherwise the rules or the
    evaluation failed, told apart as `_run_evaluation` tells them."""
    (functions, arguments), batch = catalog
    taken = take_waiting_rule_texts(model)
    names, texts = taken[1] if taken is not None else ([], [])
    args = [names, texts, functions, arguments]
    try:
        if noted is None:
            _engine_evaluation(model, _EVALUATE_WITH_CATALOG, args)
        else:
            _keep_noted_inputs(model, noted,
                               _engine_evaluation(model, _EVALUATE_WITH_CATALOG_NOTING_VIEWS,
                                                  [*args, tables_to_find(noted)]))
        return
    except Exception as exc:
        failed = exc
    except BaseException:
        # Interrupted: whether the engine took the catalog is not known, so the next statement
        # resynchronises in full.
        session_of(model).schema.dirty = True
        raise
    if not send_waiting_catalog(model, batch):
        session_of(model).rules.waiting_texts = taken[0] if taken is not None else None
        _run_evaluation(model)
        return
    if taken is not None and not register_waiting_rule_texts(model, taken[0]):
        raise _RulesRefused() from failed
    raise failed


_EVALUATE_INSERTS = "SELECT vesk_evaluate_datalog_inserts(?::VARCHAR[])"


def _evaluate_inserts(model, tables):
    """Have the engine bring the rules up to date from the rows inserted into `tables` since their
    last full evaluation; False when it cannot tell them exactly (or the rules, the declarations or
    a refused group stand in the way), and the full evaluation must run."""
    evaluated = session_of(model).rules.evaluated_rules
    kept = session_of(model).rules.input_tables
    if (kept is None or kept[1] is None or not tables <= kept[1]
            # The tables the rules read are not known (a concept kept in a view reads any table).
            or evaluated is None or [id(r) for r in evaluated] != [id(r) for r in session_of(model).rules.registered]
            or not _is_in_sync(model) or session_of(model).schema.fk_registration_failures
            or session_of(model).rules.registration_failures
            or _written_by_the_library(session_of(model).rules.registered) or session_of(model).rules.transaction_begun):
        return False
    rows = _engine_evaluation(model, _EVALUATE_INSERTS, [sorted(tables)])
    return bool(rows and rows[0][0])


def _evaluate_registered(model):
    """Have the engine evaluate the narrowed rules just registered; False when the full evaluation
    must do it (a rule was refused at registration or by the engine)."""
    if session_of(model).rules.registration_failures:
        return False
    try:
        _run_evaluation(model)
    except _RulesRefused:
        return False
    except Exception as exc:
        if _rule_refused_by(model, exc) is None:
            raise
        return False  # the full evaluation writes what the engine refuses
    return True


def _pins_in_place(model, plan):
    """(rule, filter) pairs that narrow the plan without a table of keys; None when it needs one.

    When every narrowed relation is pinned to one entity by a whole number and its rules read it on
    their head entity alone (no link to grow along), the set of needed entities is that entity:
    each rule of the relation takes the query's own comparison `head.id == value` as a filter. Only
    when every rule of the model is registered anyway (the engine's catalog keeps them all in place).
    """

    if len(plan.rules) != len(session_of(model).rules.registered):
        return None
    pins = []
    for prop, rules, links, bound in plan.narrowed:
        if any(links.get(id(rule)) for rule in rules):
            return None
        (values,) = bound.values()
        if len(values) != 1:
            return None
        (value,) = values
        if not isinstance(value, int) or isinstance(value, bool):
            return None  # a text compared with the identity's own type: left to the magic sets
        for rule in rules:
            head = head_ref(rule, prop)
            if head is None:
                return None
            pins.append((rule, Expression(head.id, "==", value)))
    return pins


def _evaluate_pinned_in_place(model, pins):
    """Evaluate with the rules of `pins` narrowed by their filters.

    The concepts stay as they are, so only the rules are registered again (they replace the
    registered ones); the catalog is resynchronised in full only when it is not in sync
    anyway. The filters are taken off the rules afterwards, while the engine keeps the narrowed
    rules: nothing but an evaluation reads them, every evaluation first registers the rules anew
    (`sync_rules_to_cpp`), and the rules stay dirty, so the next statement runs one.
    """
    from ...compiler.catalog_sync import _is_in_sync, sync_catalog_to_cpp
    from .datalog_catalog_sync import sync_datalog_rules

    session_of(model).rules.data_dirty = True
    for rule, pin in pins:
        rule.query.filters.append(pin)
    try:
        if _is_in_sync(model):
            sync_datalog_rules(model, schema_unchanged=True)
        else:
            sync_catalog_to_cpp(model)
        return _evaluate_registered(model)
    finally:
        cleanup_magic_sets(model, (), (), pins)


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
    from ...compiler.catalog_sync import sync_catalog_to_cpp
    from .datalog_writes import write_derived_rows

    original = session_of(model).rules.registered
    runs = _evaluation_runs(list(original), refused)
    try:
        for on_engine, groups in runs:
            if on_engine:
                session_of(model).rules.registered = [rule for group in groups for rule in group]
                sync_catalog_to_cpp(model, force=True)
                _run_evaluation(model)
                continue
            for group in groups:
                try:
                    write_derived_rows(model, group)
                except NotImplementedError:
                    raise next(refused[id(r)][1] for r in group if id(r) in refused) from None
    finally:
        session_of(model).rules.registered = original


def _written_by_the_library(rules):
    """The rules (rule identity -> (rule, refusal)) whose heads the engine does not write: links of
    a relationship of three or more concepts, whose bridge keeps the ends between the first and
    the last in columns of their own. The library's writer writes them, outside a recursion."""
    taken = {}
    for rule in rules:
        for consequence in rule.consequences:
            if isinstance(consequence, RelationshipCall) and middle_columns(consequence.rel):
                rel = consequence.rel
                taken[id(rule)] = (rule, NotSupportedError(
                    "rule " + describe_rule(rule) + ": a head on " + member_label(rel) + ", which links "
                    + str(len(middle_columns(rel)) + 2) + " concepts, is written only by rules that do not "
                    "read it, directly or through other rules; a recursion over it is not evaluated by this "
                    "build. Derive a relationship of two concepts recursively and link the n-ary one from it "
                    "in a rule of its own."
                ))
                break
    return taken


def _rule_refused_by(model, error):
    """The model's rule that an evaluation error says the engine cannot evaluate, or None."""
    from .datalog_catalog_sync import rule_name_of

    name = refused_rule_name(error)
    if name is None:
        return None
    for rule in session_of(model).rules.registered:
        if rule_name_of(rule) == name:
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
                _run_evaluation(model)
            return
        except _RulesRefused as refusal:
            newly = {key: value for key, value in (session_of(model).rules.registration_failures or {}).items()
                     if key not in refused}
            if not newly:
                raise refusal.__cause__ from None
            refused.update(newly)
        except Exception as exc:
            rule = _rule_refused_by(model, exc)
            if rule is None or id(rule) in refused:
                raise
            refused[id(rule)] = (rule, exc)


def evaluate_datalog_rules(model, query=None):
    """Have the engine write what the model's rules derive, when rules or data changed.

    Returns at once, issuing no statement, while evaluation is deferred or
    switched off, without rules, when nothing changed, inside an evaluation
    of the same model, or when the rows of the query running in a query scope
    are already in place.
    Otherwise: the program is checked (`ValueError` on a refusal), the
    engine is given every rule (the rules alone when its catalog is in sync,
    a full resynchronisation otherwise), and the engine evaluates them. A transaction the caller holds open is left alone: the
    engine reads committed data only. On success both dirty flags are
    cleared; on failure they stay set, so the next statement meets the same
    error, which reaches the caller unchanged.

    Inside `evaluation_scoped_to(model, query)` (the query road), a query
    whose pinned identities allow it gets only what it reads (`_query_plan`):
    the rules stay dirty and derived data stays marked changed, so the next
    evaluation outside the scope is a full one. A call with another `query`
    evaluates in full.
    """
    if session_of(model).rules.deferring:
        return
    if not session_of(model).rules.auto_evaluate:
        return
    if not (session_of(model).rules.registered or ()):
        return
    if not session_of(model).rules.dirty:
        # Clean rules hold every derived row: no query needs more of them.
        return
    if session_of(model).rules.evaluating:
        return
    scope = session_of(model).rules.query_scope
    if scope is not None and query is not None and query is not scope.query:
        scope = None
    if scope is not None and scope.done:
        return
    from ...sql.session import _catalog_lock, _connection_lock

    with _connection_lock(model), _catalog_lock(model), rules_registered_with_evaluation(model):
        session_of(model).rules.evaluating = True
        # The tables that only gained rows since the last full evaluation; any evaluation but a full
        # one or one from those rows leaves the next to be full.
        rules = session_of(model).rules
        inserted, rules.inserts = rules.inserts, None
        try:
            infer_semirings_and_verify_stratification(model)
            _check_heads(model, session_of(model).rules.registered)
            # What a later write must have written to leave these rules to evaluate again; a full
            # evaluation's own statement reads which of those tables are views.
            noted = rule_inputs_to_note(model)
            from .datalog_fivm_bridge import get_fivm_eligible_relations, sync_fivm_bridge

            # Relations kept by incremental views are never narrowed to one query's rows.
            eligible = get_fivm_eligible_relations(model)
            if noted is not None and (not rule_inputs_need_views(noted) or eligible or inserted):
                keep_rule_inputs(model, noted)
                noted = None
            # Else the first evaluation by the engine reads the views (`_run_evaluation`).
            rules.inputs_waiting = noted
            if inserted and not eligible and _evaluate_inserts(model, inserted):
                session_of(model).rules.dirty = False
                session_of(model).rules.data_dirty = False
                session_of(model).rules.inserts = frozenset()
                note_rules_settled(model)
                return
            if scope is not None and not eligible and _evaluate_for_query(model, scope.query):
                scope.done = True
                _keep_rule_inputs_left(model, noted)
                return
            if eligible:
                mark_before_bridge_sync(model)
            held_by_views = sync_fivm_bridge(model, eligible)
            if eligible:
                note_bridge_synced(model)
            evaluated = session_of(model).rules.evaluated_rules
            if held_by_views and evaluated is not None and [id(r) for r in evaluated] == [
                    id(r) for r in session_of(model).rules.registered]:
                # Every rule is kept by an incremental view, brought up to date just now, and the
                # engine was given these same rules (none of them) at the last evaluation.
                session_of(model).rules.dirty = False
                session_of(model).rules.data_dirty = False
                note_rules_settled(model)
                return
            sync_rules_to_cpp(model)
            refused = session_of(model).rules.registration_failures or {}
            full = None if refused else _narrow_to_affected_rules(model)
            # Narrowing may have had the engine refuse texts that waited for the evaluation.
            refused = session_of(model).rules.registration_failures or {}
            refused = {**_written_by_the_library(session_of(model).rules.registered), **refused}
            try:
                _evaluate(model, refused)
                _keep_rule_inputs_left(model, noted)
            finally:
                if full is not None:
                    session_of(model).rules.registered = full
            session_of(model).rules.dirty = False
            session_of(model).rules.data_dirty = False
            session_of(model).rules.evaluated_rules = list(session_of(model).rules.registered)
            if full is None and not refused and not eligible:
                # The engine took the marks of the tables it read: later inserts start from them.
                session_of(model).rules.inserts = frozenset()
            note_rules_settled(model)
        finally:
            # A mark read for an evaluation that did not settle the rules vouches for nothing.
            session_of(model).rules.mark_before_evaluation = None
            rules.inputs_waiting = None
            session_of(model).rules.evaluating = False


class _QueryScope:
    """The query a scoped evaluation may serve alone, and whether it has."""

    def __init__(self, query):
        self.query = query
        self.done = False


@contextlib.contextmanager
def evaluation_scoped_to(model, query):
    """Let an evaluation of dirty rules inside the block derive only what `query` reads.

    The query road runs a query inside it. When the query pins the source
    entities of a recursive relation (`_query_plan`), the evaluation that the
    block's first settle runs derives that relation for those entities and
    what they reach only, leaves the rules dirty, and the statements of the
    block read those rows without evaluating again. The first statement after
    the block evaluates every rule. A block inside another one changes
    nothing.
    """
    if session_of(model).rules.query_scope is not None:
        yield
        return
    session_of(model).rules.query_scope = _QueryScope(query)
    try:
        yield
    finally:
        session_of(model).rules.query_scope = None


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
    rules = session_of(model).rules.registered
    original = list(rules)
    if not original:
        return []
    results, good = [], []
    try:
        for group, _refusal in _groups(original):
            rules[:] = good + group
            session_of(model).rules.dirty = True
            try:
                evaluate_datalog_rules(model)
            except Exception as exc:
                results.extend(RuleResult(r, _describe_datalog_rule(r), False, exc) for r in group)
                continue
            good = good + group
            results.extend(RuleResult(r, _describe_datalog_rule(r), True, None) for r in group)
    except BaseException:
        rules[:] = original
        session_of(model).rules.dirty = True
        raise
    if on_error == "skip":
        rules[:] = good
        session_of(model).rules.dirty = False
    else:
        rules[:] = original
        session_of(model).rules.dirty = True
    return results
