"""The text by which a model's Datalog rules are registered with the engine.

Each rule is copied, rewritten (primitive unification, head lookups hoisted
into the body, head traversals moved into the body) and written as one
DATALOG_RULE node, with a SEMIRING node when its head property carries a
semiring (`_rule_ast`).

`sync_datalog_rules` registers every rule of the model with the engine under
its name (`rule_name_of`) during the catalog resynchronisation, except the
rules of relations the incremental-view bridge maintains. A rule that
cannot be registered is reported on one printed line and its error is kept
on the model, keyed by the rule, so that the evaluation driver fails with the
engine's own message rather than evaluate without the rule.

The copies share entity creations and traversal-target caches with the
user's objects (the cloner passes them through), so those two are changed in
place; every other rewrite touches only the copies.
"""

import contextlib
import logging

from ...dsl.aggregate_expression import AggregateExpression
from ...dsl.concept_helpers import ConceptReference, EntityCreation, PropertyFact
from ...dsl.expression import Expression, PropertyReference, PropertyReferenceCall, RelationshipCall
from ...dsl.node_utils import extract_variables
from ...dsl.relationship import middle_columns
from ...dsl.nodes import field_of
from ...dsl.types import PrimitiveReference
from ...std.aggregates import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    RankExpression,
    SortKey,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
)
from ...dsl.ast_clone import clone_expression
from ...sql.vocabulary import NodeKind, wire_node
from ...sql.model_session import session_of
from ...compiler.catalog_sync import send_waiting_catalog

_log = logging.getLogger(__name__)

__all__ = [
    "sync_datalog_rules",
    "rules_registered_with_evaluation",
    "take_waiting_rule_texts",
    "register_waiting_rule_texts",
    "unify_rule_primitives",
    "hoist_consequence_lookups",
    "clear_traversed_targets_only",
    "clean_query_concept_references",
    "rule_name_of",
    "semiring_node",
]

_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~/")

# The window and ranking nodes whose sort keys, and whose groupings, the primitive unification
# rewrites (exact classes).
_SORT_KEY_EXPR_CLASSES = (
    RankExpression,
    TopExpression,
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    ValueWindowExpression,
)
_GROUPING_EXPR_CLASSES = _SORT_KEY_EXPR_CLASSES + (WindowAggExpression,)


def _encode(text):
    """Percent-encode text (UTF-8); only text is accepted."""
    if not isinstance(text, str):
        raise TypeError("expected text to encode, got " + type(text).__name__)
    out = []
    for byte in text.encode("utf-8"):
        if byte in _UNRESERVED:
            out.append(chr(byte))
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


_ABSENT = object()


def _has(node, name):
    """Whether `node` holds the field `name` (see `field_of`)."""
    return field_of(node, name, _ABSENT) is not _ABSENT


def _get(node, name, default=None):
    return field_of(node, name, default)


def rule_name_of(rule):
    """The name a rule is registered under: its own `name`, else "rule_<id>"."""
    if _has(rule, "name"):
        return rule.name
    return "rule_" + str(id(rule))


def semiring_node(semiring):
    """The SEMIRING node text of a weighted rule."""
    name = getattr(semiring, "name", None)
    if name is None:
        name = str(semiring)
    combine = wire_node(
        NodeKind.FUNCTION_CALL, _encode(getattr(semiring, "mult_op", "+")),
        _encode(getattr(semiring, "weight_prop", "weight")),
    )
    zero = ""
    get_zero = getattr(semiring, "get_sql_zero", None)
    if get_zero is not None:
        zero = _encode(get_zero())
    p_stable = getattr(semiring, "p_stable", None)
    flags = (
        wire_node(NodeKind.CONSTANT, "zero_literal", zero)
        + wire_node(NodeKind.CONSTANT, "p_stable", "" if p_stable is None else _encode(str(p_stable)))
        + wire_node(NodeKind.CONSTANT, "absorptive", "1" if getattr(semiring, "absorptive", False) else "0")
    )
    return wire_node(
        NodeKind.SEMIRING, _encode(str(name).lower()), _encode(getattr(semiring, "add_op", "MIN")), combine + flags
    )


# ---------------------------------------------------------------------------
# Primitive unification


def unify_rule_primitives(q, consequences):
    """Replace body-bound primitive variables by copies of what binds them."""
    prim_map = {}

    def scan_for_mappings(node):
        if node is None:
            return
        kind = type(node)
        if kind is PropertyReferenceCall:
            prop_obj = getattr(node.prop_ref, "prop_obj", None)
            if getattr(prop_obj, "is_concept_to_concept", False):
                return
            target = node.target
            if type(target) is PrimitiveReference:
                prim_map[target.var_name] = node.prop_ref
            return
        if isinstance(node, Expression):
            if node.op in ("=", "=="):
                left_var = type(node.left) is PrimitiveReference
                right_var = type(node.right) is PrimitiveReference
                if left_var and not right_var:
                    prim_map[node.left.var_name] = node.right
                elif right_var and not left_var:
                    prim_map[node.right.var_name] = node.left
                return
            scan_for_mappings(node.left)
            scan_for_mappings(node.right)
            return
        if isinstance(node, PropertyReference):
            return
        for field in ("expr", "exprs", "arg", "args"):
            if not _has(node, field):
                continue
            value = _get(node, field)
            if field in ("expr", "arg"):
                scan_for_mappings(value)
            elif field == "exprs":
                for item in value or ():
                    scan_for_mappings(item)
            else:
                for item in value or ():
                    if isinstance(item, list):
                        for element in item:
                            scan_for_mappings(element)
                    else:
                        scan_for_mappings(item)
            return

    def clone_node(node):
        if node is None:
            return None
        kind = type(node)
        if kind is PrimitiveReference:
            return type(node)(node.type_obj, node.var_name)
        if kind is PropertyReference:
            copy = PropertyReference(node.concept_ref, node.name, node.prop_obj)
            if hasattr(node, "relationship_path"):
                path = getattr(node, "relationship_path", None)
            else:
                path = getattr(node.concept_ref, "relationship_path", None)
            if path is not None:
                copy.relationship_path = path
            return copy
        if kind is PropertyReferenceCall:
            target = node.target
            if isinstance(target, tuple):
                target = tuple(clone_node(t) for t in target)
            else:
                target = clone_node(target)
            return PropertyReferenceCall(clone_node(node.prop_ref), target)
        if kind is Expression:
            return Expression(clone_node(node.left), node.op, clone_node(node.right))
        return node

    # The variables whose binding is being put in place: a variable met again inside its own
    # binding (x == y + 1, y == x - 1) stays a variable, which the engine refuses as unbound.
    resolving = set()

    def replace_node(node):
        if node is None:
            return None
        kind = type(node)
        if kind is PrimitiveReference:
            name = node.var_name
            if name in prim_map and name not in resolving:
                # The copy is rewritten too, so that a binding through another variable
                # (x == y + 1, y == p.age) puts p.age + 1 in place of x wherever x stands.
                resolving.add(name)
                try:
                    return replace_node(clone_node(prim_map[name]))
                finally:
                    resolving.discard(name)
        elif kind is PropertyReferenceCall:
            target = node.target
            if isinstance(target, tuple):
                node.target = tuple(replace_node(t) for t in target)
            else:
                node.target = replace_node(target)
            node.prop_ref = replace_node(node.prop_ref)
        elif isinstance(node, Expression):
            node.left = replace_node(node.left)
            node.right = replace_node(node.right)
        elif isinstance(node, PropertyReference):
            return node
        elif kind is EntityCreation:
            node._properties = {k: replace_node(v) for k, v in node._properties.items()}
            return node
        elif _has(node, "expr"):
            node.expr = replace_node(node.expr)
        elif _has(node, "exprs"):
            node.exprs = [replace_node(e) for e in node.exprs]
        elif _has(node, "arg"):
            node.arg = replace_node(node.arg)
        elif _has(node, "args"):
            node.args = [
                [replace_node(e) for e in item] if isinstance(item, list) else replace_node(item)
                for item in node.args
            ]
        if kind in _SORT_KEY_EXPR_CLASSES:
            keys = []
            for key in _get(node, "sort_keys") or ():
                if type(key) is SortKey:
                    key.expr = replace_node(key.expr)
                    keys.append(key)
                else:
                    keys.append(replace_node(key))
            node.sort_keys = keys
        if kind in _GROUPING_EXPR_CLASSES:
            node.grouping = [replace_node(g) for g in _get(node, "grouping") or ()]
        return node

    for f in q.filters:
        scan_for_mappings(f)
    if not prim_map:
        return consequences
    q.filters = [replace_node(f) for f in q.filters]
    return [replace_node(c) for c in consequences]


# ---------------------------------------------------------------------------
# Head lookups, traversal caches and head references


def hoist_consequence_lookups(node, body_filters):
    """Turn the lookup fields of head references into body equalities."""
    if node is None:
        return
    if isinstance(node, ConceptReference):
        lookups = _get(node, "lookup_fields")
        if lookups:
            props = node.concept.properties
            for field, value in lookups.items():
                prop = props.get(field) if field in props else None
                body_filters.append(Expression(PropertyReference(node, field, prop), "=", value))
            node.lookup_fields = {}
            return
    if isinstance(node, PropertyReference):
        hoist_consequence_lookups(node.concept_ref, body_filters)
        return
    for field in ("left", "right", "expr"):
        if _has(node, field):
            hoist_consequence_lookups(_get(node, field), body_filters)
    if _has(node, "exprs"):
        for item in _get(node, "exprs") or ():
            hoist_consequence_lookups(item, body_filters)
    if _has(node, "arg"):
        hoist_consequence_lookups(_get(node, "arg"), body_filters)
    if _has(node, "args"):
        for item in _get(node, "args") or ():
            if isinstance(item, list):
                for element in item:
                    hoist_consequence_lookups(element, body_filters)
            else:
                hoist_consequence_lookups(item, body_filters)
    for field in ("prop_ref", "target"):
        if _has(node, field):
            hoist_consequence_lookups(_get(node, field), body_filters)


def _walk_concept_references(node, visit):
    if node is None:
        return
    if isinstance(node, ConceptReference):
        visit(node)
        return
    if _has(node, "filters"):
        for item in _get(node, "filters") or ():
            _walk_concept_references(item, visit)
    elif _has(node, "projections"):
        for item in _get(node, "projections") or ():
            _walk_concept_references(item, visit)
    elif _has(node, "left"):
        _walk_concept_references(_get(node, "left"), visit)
        _walk_concept_references(_get(node, "right"), visit)
    elif _has(node, "args"):
        for item in _get(node, "args") or ():
            if isinstance(item, list):
                for element in item:
                    _walk_concept_references(element, visit)
            else:
                _walk_concept_references(item, visit)
    elif _has(node, "children"):
        for item in _get(node, "children") or ():
            _walk_concept_references(item, visit)
    elif hasattr(node, "concept_ref"):
        _walk_concept_references(getattr(node, "concept_ref", None), visit)
    elif _has(node, "target"):
        _walk_concept_references(_get(node, "target"), visit)
    elif _has(node, "prop_ref"):
        _walk_concept_references(_get(node, "prop_ref"), visit)


def _clear_traversed_targets(ref):
    try:
        cache = ref.__dict__.get("_traversed_targets")
        if cache is not None:
            cache.clear()
    except Exception:
        pass


def clear_traversed_targets_only(node):
    """Empty the traversal-target caches of the references the walk reaches."""
    _walk_concept_references(node, _clear_traversed_targets)


def clean_query_concept_references(node):
    """Drop relationship paths and traversal caches of the references the walk reaches."""

    def visit(ref):
        ref.relationship_path = None
        _clear_traversed_targets(ref)

    _walk_concept_references(node, visit)


# ---------------------------------------------------------------------------
# The registration text of one rule


def _fold_property_facts(consequences):
    merged = []
    ids = {id(c) for c in consequences}
    for cons in consequences:
        if type(cons) is PropertyFact and id(cons.entity_creation) in ids:
            cons.entity_creation._properties[cons.property_name] = cons.value
            continue
        merged.append(cons)
    return merged


def _head_traversal_refs(consequences, body_filters):
    found = []
    in_body = {id(f) for f in body_filters}
    for cons in consequences:
        head_vars = _IdentitySet()
        extract_variables(cons, head_vars)
        for var in head_vars:
            if not isinstance(var, ConceptReference):
                continue
            path = getattr(var, "relationship_path", None)
            if path is None or id(var) in in_body:
                continue
            found.append((var, path))
    return found


class _IdentitySet(list):
    """Insertion-ordered collection of nodes, keyed by identity."""

    def add(self, item):
        if not any(existing is item for existing in self):
            self.append(item)


def _head_semiring(consequences):
    """The semiring of the first head whose member carries one, or None."""
    for cons in consequences:
        prop_ref = _get(cons, "prop_ref") if _has(cons, "prop_ref") else None
        prop_obj = getattr(prop_ref, "prop_obj", None) if prop_ref is not None else None
        if prop_obj is None and type(cons) is RelationshipCall:
            prop_obj = cons.rel
        if prop_obj is not None:
            semiring = getattr(prop_obj, "semiring", None)
            if semiring is not None:
                return semiring
    return None


def _let_semiring_combine(consequences, semiring):
    """A head value `agg(weight)` whose aggregate is the semiring's addition becomes `weight`.

    The engine combines a semiring head's derivations per key itself; the
    aggregate written in the rule says the same thing. An aggregate with its
    own filters or grouping ranges over other rows and is left as written.
    """
    add = str(getattr(semiring, "add_op", "")).upper()
    for cons in consequences:
        if type(cons) is PropertyReferenceCall:
            target = _get(cons, "target")
        elif type(cons) is RelationshipCall and getattr(cons.rel, "value_type", None) is not None and cons.args:
            target = cons.args[-1]  # the value of a weighted link
        else:
            continue
        if (
            type(target) is AggregateExpression
            and str(target.func).upper() == add
            and target.arg is not None
            and not _get(target, "_filters")
            and not _get(target, "_per")
        ):
            if type(cons) is PropertyReferenceCall:
                cons.target = target.arg
            else:
                cons.args = list(cons.args[:-1]) + [target.arg]


def _rule_ast(rule):
    from ...compiler.ast_serializer import serialize_node
    from ...compiler.ast_serializer_query import serialize_query

    cloned_q = clone_expression(rule.query)
    cloned = [clone_expression(c) for c in rule.consequences]
    cloned = _fold_property_facts(cloned)
    cloned = unify_rule_primitives(cloned_q, cloned)
    for cons in cloned:
        hoist_consequence_lookups(cons, cloned_q.filters)
    clear_traversed_targets_only(cloned_q)
    traversal_refs = _head_traversal_refs(cloned, cloned_q.filters)
    for cons in cloned:
        clean_query_concept_references(cons)
    semiring = _head_semiring(cloned)
    if semiring is not None:
        _let_semiring_combine(cloned, semiring)
    for cons in cloned:
        if type(cons) is RelationshipCall and len(cons.args) > 2 and middle_columns(cons.rel):
            # The engine orders the rule by the relation it writes and leaves the writing to the
            # library (see the evaluation driver): its text names the relation by its two ends.
            cons.args = [cons.args[0], cons.args[-1]]
    conseq_str = "".join(serialize_node(c) for c in cloned)
    for ref, path in traversal_refs:
        ref.relationship_path = path
        cloned_q.filters.append(ref)
    cloned_q._allow_cross_join = True
    body_str = serialize_query(cloned_q)
    semiring_str = "" if semiring is None else semiring_node(semiring)
    name = rule_name_of(rule)
    return name, wire_node(NodeKind.DATALOG_RULE, _encode(name), "", conseq_str + body_str + semiring_str)


def _text_key(rule):
    """What a rule's text rests on beside the schema: its filters, its heads and their semirings.

    Narrowing appends filters to a rule for one evaluation and takes them off again, and the
    semiring inference may give a head property a semiring; each of those is a different object.
    The objects themselves are kept (compared by identity), so no id is reused while the key lives.
    """
    semirings = tuple(getattr(prop, "semiring", None) for prop in getattr(rule, "head_properties", ()))
    return (tuple(rule.query.filters), tuple(rule.consequences), semirings)


def _same_objects(left, right):
    return len(left) == len(right) and all(
        len(a) == len(b) and all(x is y for x, y in zip(a, b)) for a, b in zip(left, right))


def _rule_text(model, rule):
    """`_rule_ast(rule)`, written once per rule and schema and kept on the rule for the next evaluations.

    `session_of(model).rules.text_schema` stands for the schema the texts were written against: a full
    resynchronisation gives it a new value (`sync_datalog_rules(model, schema_unchanged=False)`).
    The last two texts of a rule are kept (its own and the one narrowed for a pinned query).
    """
    schema = session_of(model).rules.text_schema
    key = _text_key(rule)
    kept = rule.__dict__.setdefault("_engine_texts", [])
    for entry_schema, entry_key, name, text in kept:
        if entry_schema is schema and _same_objects(entry_key, key):
            return name, text
    name, text = _rule_ast(rule)
    kept.insert(0, (schema, key, name, text))
    del kept[2:]
    return name, text


def _send_rule_texts(model, named, failures):
    """Register the (rule, name, text) triples as the engine's whole rule set, adding the refused
    rules to `failures` (rule identity -> (rule, error)).

    One statement replaces the engine's rules when every text is accepted; when one is refused the
    rules are registered one by one, so each refusal is known and the others stay registered.
    """
    try:
        session_of(model).database.con.execute("SELECT vesk_replace_datalog_rules(?::VARCHAR[], ?::VARCHAR[])",
                          [[name for _, name, _ in named], [text for _, _, text in named]]).fetchall()
        return
    except Exception:
        session_of(model).database.con.execute("SELECT vesk_replace_datalog_rules([]::VARCHAR[], []::VARCHAR[])").fetchall()
    for rule, name, text in named:
        try:
            session_of(model).database.con.execute("SELECT vesk_register_datalog_rule(?, ?)", [name, text]).fetchall()
        except Exception as exc:
            failures[id(rule)] = (rule, exc)


def _record_failures(model, failures, reported=()):
    """Log each refusal not in `reported` and keep them all on the model.

    A rule is registered again by every pass (a narrowed pass, the full one, the next statement's),
    and the engine refuses it again each time: the warning is logged once per rule and reason.
    """
    logged = session_of(model).rules.refusals_logged
    for key, (rule, exc) in failures.items():
        if key in reported:
            continue
        text = str(exc)
        seen = logged.get(key)
        if seen is None or seen[0] is not rule:
            seen = logged[key] = (rule, set())
        if text in seen[1]:
            continue
        seen[1].add(text)
        _log.warning("failed to register Datalog rule " + rule_name_of(rule) + ": " + text)
    session_of(model).rules.registration_failures = failures


@contextlib.contextmanager
def rules_registered_with_evaluation(model):
    """Inside the block the rules' texts wait for the evaluation instead of a statement of their own.

    The evaluation driver runs the rules' registration and the evaluation inside it: the texts a
    registration writes are kept (`take_waiting_rule_texts`) and go to the engine in the evaluation's
    own call. A full resynchronisation inside the block leaves its whole catalog to that call too
    (`compiler.catalog_sync.take_waiting_catalog`). A catalog and texts still waiting when the block
    ends (nothing evaluated them) are registered then, the catalog first, so the engine holds the
    model's catalog and rules after the block as it would without it.
    """
    outer = session_of(model).rules.waiting_for_evaluation
    session_of(model).rules.waiting_for_evaluation = True
    try:
        yield
    finally:
        session_of(model).rules.waiting_for_evaluation = outer
        if not outer:
            # Sent as part of the evaluation: the statement must not settle the rules again (they
            # may still be dirty after a refusal, and settling would wait on these same texts).
            evaluating = session_of(model).rules.evaluating
            session_of(model).rules.evaluating = True
            try:
                try:
                    send_waiting_catalog(model)
                finally:
                    register_waiting_rule_texts(model)
            finally:
                session_of(model).rules.evaluating = evaluating


def take_waiting_rule_texts(model):
    """The (names, texts) waiting for the evaluation, taken off the model; None when none wait.

    The evaluation that sends them replaces the engine's rules with them; should it fail,
    `register_waiting_rule_texts(model, waiting)` registers them as a registration would."""
    waiting = session_of(model).rules.waiting_texts
    session_of(model).rules.waiting_texts = None
    if waiting is None:
        return None
    named, _failures, _full = waiting
    return waiting, ([name for _, name, _ in named], [text for _, _, text in named])


def register_waiting_rule_texts(model, waiting=None):
    """Register the rule texts waiting for an evaluation (or those given, as taken) with a statement
    of their own; True when the engine took every one.

    A refusal is recorded as a registration records it; after a full resynchronisation the model
    is then no longer in sync, as the resynchronisation would have left it."""
    if waiting is None:
        waiting = session_of(model).rules.waiting_texts
        session_of(model).rules.waiting_texts = None
        if waiting is None:
            return True
    named, written, full = waiting
    failures = dict(written)
    _send_rule_texts(model, named, failures)
    # The texts that could not be written were printed when they waited.
    _record_failures(model, failures, written)
    if len(failures) > len(written) and full:
        session_of(model).schema.dirty = True
    return len(failures) == len(written)


def _register_rule_texts(model, rules, full):
    """Register the rules' texts as the engine's whole rule set; (rule identity -> (rule, error)) of the
    rules refused.

    Inside `rules_registered_with_evaluation` the texts wait for the evaluation instead (and only
    the texts that could not be written are known refused); `full` says that a full
    resynchronisation registers them.
    """
    failures, named = {}, []
    for rule in rules:
        try:
            named.append((rule,) + _rule_text(model, rule))
        except Exception as exc:
            failures[id(rule)] = (rule, exc)
    if session_of(model).rules.waiting_for_evaluation:
        session_of(model).rules.waiting_texts = (named, dict(failures), full)
        return failures
    session_of(model).rules.waiting_texts = None
    _send_rule_texts(model, named, failures)
    return failures


def sync_datalog_rules(model, schema_unchanged=False):
    """Register each of the model's rules with the engine; False when one was refused.

    The rules registered replace those the engine held. `schema_unchanged` says that the
    model's declarations are the ones of the last full resynchronisation, so rule texts written
    then are still good; without it every text is written anew.
    The refusals of this pass replace those of the previous one in the
    model's `_datalog_registration_failures` (rule identity -> (rule, error)).
    """
    from .datalog_fivm_bridge import get_fivm_eligible_relations
    from ...compiler.datalog_helpers import rule_written_bridges

    if not schema_unchanged or session_of(model).rules.text_schema is None:
        session_of(model).rules.text_schema = object()
    # Noted before the engine may store one of them without a key.
    rule_written_bridges(model)
    # The relations the incremental-view bridge maintains never reach the engine's rules.
    bridged = {id(relation) for relation in get_fivm_eligible_relations(model)}
    rules = [rule for rule in list(session_of(model).rules.registered or ())
             if not (bridged and any(id(head) in bridged for head in rule.head_properties))]
    # A full resynchronisation has just cleared the engine's rules: nothing to replace when there are none.
    if rules or schema_unchanged:
        failures = _register_rule_texts(model, rules, not schema_unchanged)
    else:
        failures = {}
        session_of(model).rules.waiting_texts = None
    _record_failures(model, failures)
    return not failures
