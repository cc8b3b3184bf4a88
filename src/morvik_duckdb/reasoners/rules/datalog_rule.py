"""The analysed form of one Datalog rule.

A `DatalogRule` keeps a rule's consequences and its body query and works out,
once, what the rule writes (`head_properties`), what it reads and how
(`body_properties`: pairs of a property object and a dependency kind), and
the aggregate of its derived value with the operator inside it
(`head_aggregate`, `propagation_op`), and the members whose values make up the
head's value (`value_properties`: the weights a weighted rule adds or
multiplies, as against the identities, join keys and filters of its body).
Property objects are the model's own
`Property` and `Relationship` objects, matched by identity. A head is a
member call (`p.status("x")`, `p.friend(q)`), the fields of a new entity that
its concept declares, or a link stated through the relationship itself
(`Person.friend(p, q)`). Reads are collected everywhere a value can come
from: conditions, values, function arguments and navigated members.
`RuleResult` is one rule's outcome when rules are settled in a reporting mode.

A link between two entities has two spellings, the member call `a.rel(b)`
and the relationship check `rel(a, b)`; the engine is given the same text for
both. The rule keeps one of them, the member call (`as_member_call`), in its
head and wherever its body's conditions are combined by and, or and not, so
that every analysis of the rule (narrowing a pinned query above all) sees one
rule body whatever the spelling.

The dependency kind of a read is "aggregate" inside an aggregate, ranking or
window node, else "negated" under a negation or as the subject of a
not-exists test, else "normal". Inside the filters of an existence test,
only reads hanging off the test's own subject take the test's negation; the
other reads there are correlations and keep the enclosing one.

Three shapes are refused when the rule is made, before it reaches the model: a
set operation used as a filter, several independent consequences in one
rule, and a head naming an entity the body does not bind (it would hold for
every entity of its concept). Nothing here runs SQL.
"""

from ...dsl.nodes import field_of, node_classes, walk
from ...dsl.node_utils import extract_variables
from ...query.loader import _reset_traversal_cache
from ...dsl.concept_helpers import ConceptReference, EntityCreation, PropertyFact
from ...sql.refusals import NotSupportedError, RuleError

__all__ = [
    "AGGREGATE", "NEGATED", "NORMAL", "DatalogRule", "as_member_call", "consequence_text", "describe_heads", "describe_rule",
    "member_label",
]

NORMAL = "normal"
NEGATED = "negated"
AGGREGATE = "aggregate"

_UNION_FILTER_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter is not supported inside .define(); use "
    "separate .where(...).define(...) calls per branch instead, which correctly accumulate."
)
_SEVERAL_CONSEQUENCES_MESSAGE = (
    "a single .where(...).define(...) call with 2+ independent consequences (not all merged into "
    "one entity creation) is not supported -- the extra consequences silently fail to materialize "
    "on this build. Split into separate .where(...).define(...) calls, one per consequence, "
    "reusing the same .ref()/.lookup() -- this correctly unions/accumulates across calls."
)



def _unbound_message(reference, rule_filters):
    name = str(reference.__dict__.get("alias"))
    kind = str(getattr(reference.concept, "_concept_name", "entity"))
    return (
        "define(...): the head names " + repr(name) + " (a " + kind + "), which the rule's body "
        "where(" + ", ".join(str(f) for f in rule_filters) + ") does not bind -- the rule would hold "
        "for every " + kind + ", whatever the body matches. Write the head with a reference the "
        "body's conditions read (e.g. where(p.age > 30).define(p.flag(1))), or relate " + repr(name)
        + " to the body in where(...); nothing was defined."
    )


def _head_values(consequence, c):
    """The parts of a consequence that name the entities it writes and the values it writes."""
    if isinstance(consequence, c.PropertyReferenceCall):
        return [getattr(consequence.prop_ref, "concept_ref", None), *_items(consequence.target)]
    if isinstance(consequence, c.RelationshipCall):
        return list(_items(consequence.args))
    if isinstance(consequence, EntityCreation):
        return list(consequence._properties.values())
    return []


def _refuse_unbound_heads(consequences, filters, c):
    """Raise `ValueError` when a head reads a concept reference that no filter of the body reads.

    A value holding an aggregate is left alone (its variables are its own); a
    navigation is bound through the reference it starts from, a looked-up
    entity through the values of its identity. A concept itself named in a
    head stands for each of its entities, as in a define without a body
    (`where(m.region == "n").define(Plant.ship(m, 1.0))` pairs every plant).
    """
    bound = set()
    for condition in filters:
        extract_variables(condition, bound)
    bound = {id(v) for v in bound}
    pending = [value for consequence in consequences for value in _head_values(consequence, c)]
    while pending:
        value = pending.pop()
        if any(isinstance(node, c.aggregate_kinds) for node in walk(value)):
            continue
        found = set()
        extract_variables(value, found)
        for variable in found:
            if id(variable) in bound or not isinstance(variable, ConceptReference):
                continue
            if variable.__dict__.get("relationship_path") is not None:
                continue
            lookup = variable.__dict__.get("lookup_fields")
            if lookup is not None:
                bound.add(id(variable))
                pending.extend(lookup.values())
                continue
            raise RuleError(_unbound_message(variable, filters))


def _items(value):
    """The items of an optional list field (absent, None or empty: none)."""
    if value is None:
        return ()
    if isinstance(value, dict):
        return tuple(value.values())
    if isinstance(value, (list, tuple)):
        return tuple(value)
    return (value,)


def _classes():
    return node_classes()


def _is_union_query(value):
    return isinstance(value, _classes().UnionQuery)


def as_member_call(node, c=None):
    """The relationship check `rel(a, b)` of a plain link between two entities as the member call
    `a.rel(b)` it means; any other node as it is.

    Only a relationship declared as such (no graph algorithm or prediction behind it), of two
    entity ends called with two references or concepts and not made optional: for those both
    spellings are written into the same engine text.
    """
    c = c or _classes()
    if type(node) is not c.RelationshipCall or getattr(node, "is_optional", False):
        return node
    rel, args = node.rel, _items(node.args)
    if type(rel) is not c.Relationship or not getattr(rel, "is_concept_to_concept", False) or len(args) != 2:
        return node
    if not all(isinstance(arg, (c.Concept, c.ConceptReference)) for arg in args):
        return node
    return c.PropertyReferenceCall(c.PropertyReference(args[0], rel.name, rel), args[1])


def _with_member_calls(node, c):
    """`node` with the relationship checks it combines by and, or and not spelt as member calls
    (`as_member_call`), changed in place; a top-level check comes back as its member call."""
    stack = [node]
    while stack:
        current = stack.pop()
        if type(current) is c.Expression and current.op in ("&", "|"):
            current.left = as_member_call(current.left, c)
            current.right = as_member_call(current.right, c)
            stack.extend((current.left, current.right))
        elif type(current) is c.NegatedExpression:
            current.expr = as_member_call(current.expr, c)
            stack.append(current.expr)
    return as_member_call(node, c)


def _written_values(consequence, c):
    """The parts of a consequence that are values written, not the entities it names: a member
    call's arguments, a relationship call's arguments, and a new entity's fields other than its
    identity."""
    if isinstance(consequence, c.PropertyReferenceCall):
        return _items(consequence.target)
    if isinstance(consequence, c.RelationshipCall):
        return _items(consequence.args)
    if isinstance(consequence, EntityCreation):
        identity = getattr(consequence._concept, "identify_by", None) or {}
        return tuple(v for k, v in consequence._properties.items() if k not in identity)
    return ()


def _value_reads(values, c, props, variables, conditions):
    """Add to `props` the members whose values make up `values`, to `variables` the value variables
    they read (by name: copies of one variable are one), and to `conditions` the filters of their
    aggregates.

    An entity named in a value (a reference, the owner of a member read) is an identity, and
    the grouping of an aggregate or a window names entities: neither adds a value. A count's
    value does not depend on the values it counts over.
    """
    stack, seen = list(values), set()
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        kind = type(node)
        if isinstance(node, c.PrimitiveReference):
            name = getattr(node, "var_name", None)
            variables[id(node) if name is None else name] = node
        elif kind is c.AggregateExpression:
            stack.append(getattr(node, "arg", None))
            conditions.extend(_items(getattr(node, "_filters", None)))
        elif kind in c.window_kinds:
            stack.append(getattr(node, "arg", None))
            for key in _items(getattr(node, "sort_keys", None)):
                stack.append(getattr(key, "expr", key) if isinstance(key, c.SortKey) else key)
        elif kind is c.ExistsExpression:
            continue
        elif isinstance(node, c.PropertyReference):
            prop = getattr(node, "prop_obj", None)
            if prop is not None and prop:
                props.add(prop)
        elif isinstance(node, c.PropertyReferenceCall):
            prop = getattr(node.prop_ref, "prop_obj", None)
            if prop is not None and prop:
                props.add(prop)
            stack.append(node.target)
        elif isinstance(node, c.RelationshipCall):
            if node.rel:
                props.add(node.rel)
            stack.extend(_items(node.args))
        elif isinstance(node, c.Expression):
            stack.extend((node.left, node.right))
        elif isinstance(node, (c.FunctionCallExpression, c.DistinctExpression)):
            stack.extend(_items(getattr(node, "args", None)) + _items(getattr(node, "exprs", None)))
        elif isinstance(node, (list, tuple)):
            stack.extend(node)
        elif isinstance(node, (c.Concept, c.ConceptReference)):
            continue
        else:
            inner = field_of(node, "expr")
            if inner is not None:
                stack.append(inner)


def _binding_atoms(conditions, c):
    """The equalities and member calls that the conditions combine by and, or and not."""
    atoms, stack = [], list(conditions)
    while stack:
        node = stack.pop()
        if type(node) is c.Expression and node.op in ("&", "|"):
            stack.extend((node.left, node.right))
        elif isinstance(node, c.NegatedExpression):
            stack.append(node.expr)
        elif type(node) is c.Expression and node.op in ("=", "=="):
            atoms.append((node.left, node.right))
        elif isinstance(node, (c.PropertyReferenceCall, c.RelationshipCall)):
            atoms.append((node,))
    return atoms


def _head_value_properties(consequences, filters, c):
    """The members whose values reach the value a rule's head writes.

    These are the members the head's value expression reads, and those the body binds to a
    value variable that reaches it (`where(r.w == x).define(q.dist(min(p.dist + x)))`, or a
    member call `r.w(x)`), followed through chains of such bindings. A member the body only
    compares with a literal, joins on or reads as an identity is not among them.
    """
    props, variables, conditions = set(), {}, []
    _value_reads([v for consequence in consequences for v in _written_values(consequence, c)],
                 c, props, variables, conditions)
    atoms = _binding_atoms(list(filters) + conditions, c)
    while variables and atoms:
        bound = []
        for atom in atoms:
            sides = []
            for side in atom:
                side_props, side_variables = set(), {}
                _value_reads([side], c, side_props, side_variables, conditions)
                sides.append((side_props, side_variables))
            if any(key in variables for _props, found in sides for key in found):
                bound.append(atom)
                for side_props, side_variables in sides:
                    props |= side_props
                    variables.update(side_variables)
        if not bound:
            break
        atoms = [atom for atom in atoms if not any(atom is b for b in bound)]
    return props


class DatalogRule:
    """One rule: consequences derived wherever the query's filters hold."""

    def __init__(self, consequences, query):
        c = _classes()
        if any(_is_union_query(f) for f in query.filters):
            raise NotSupportedError(_UNION_FILTER_MESSAGE)
        creations = {id(x) for x in consequences if isinstance(x, c.EntityCreation)}
        independent = 0
        for consequence in consequences:
            if isinstance(consequence, PropertyFact) and id(consequence.entity_creation) in creations:
                continue
            independent += 1
        if independent > 1:
            raise RuleError(_SEVERAL_CONSEQUENCES_MESSAGE)
        if query.filters:
            _refuse_unbound_heads(consequences, query.filters, c)

        spelt = [as_member_call(consequence, c) for consequence in consequences]
        if isinstance(consequences, list):
            consequences[:] = spelt
        elif any(a is not b for a, b in zip(spelt, consequences)):
            consequences = tuple(spelt)
        query.filters[:] = [_with_member_calls(condition, c) for condition in query.filters]
        self.consequences = consequences
        self.query = query
        self.body_properties = set()
        self.head_properties = set()
        self.head_aggregate = None
        self.propagation_op = None

        for consequence in consequences:
            self._analyse_head(consequence, c)
        for condition in query.filters:
            self._extract_referenced_properties(condition, self.body_properties)
        self.value_properties = _head_value_properties(consequences, query.filters, c)
        for consequence in consequences:
            if isinstance(consequence, c.PropertyReferenceCall):
                _reset_traversal_cache(consequence.prop_ref)

    def _analyse_head(self, consequence, c):
        if isinstance(consequence, c.PropertyReferenceCall):
            prop = getattr(consequence.prop_ref, "prop_obj", None)
            if prop is not None:
                self.head_properties.add(prop)
            target = consequence.target
            self._note_head_aggregate(target, c)
            self._extract_referenced_properties(target, self.body_properties)
        elif isinstance(consequence, c.EntityCreation):
            declared = consequence._concept.properties
            for field, value in consequence._properties.items():
                if field in declared:
                    self.head_properties.add(declared[field])
                self._extract_referenced_properties(value, self.body_properties)
        elif isinstance(consequence, c.RelationshipCall):
            # A link stated through the relationship itself writes that
            # relationship as much as the member-call spelling does.
            if consequence.rel:
                self.head_properties.add(consequence.rel)
            args = _items(consequence.args)
            if args and getattr(consequence.rel, "value_type", None) is not None:
                # The value of a weighted link, written last, aggregates as a member's value does.
                self._note_head_aggregate(args[-1], c)
            for arg in args:
                self._extract_referenced_properties(arg, self.body_properties)

    def _note_head_aggregate(self, value, c):
        if type(value) is c.AggregateExpression:
            self.head_aggregate = str(value.func).upper()
            if isinstance(value.arg, c.Expression):
                self.propagation_op = value.arg.op

    def _extract_referenced_properties(
        self, expr, props_set, negated=False, aggregation=False, exists_subjects=None,
        exists_subject_negated=False,
    ):
        """Add (property object, dependency kind) to `props_set` for every read in `expr`.

        Runs on an explicit stack of (node, negated, aggregation, exists
        subjects, subject negation), so a deep tree never reaches the
        interpreter's recursion limit, and visits a node shared by several
        parents once per context, so a tree built by reusing its own parts
        does not grow the walk exponentially.
        """
        c = _classes()
        stack = [(expr, negated, aggregation, exists_subjects, exists_subject_negated)]
        seen = set()
        keep_alive = []
        while stack:
            node, neg, agg, subjects, subject_neg = stack.pop()
            if node is None:
                continue
            context = (id(node), neg, agg, None if subjects is None else frozenset(subjects), subject_neg)
            if context in seen:
                continue
            seen.add(context)
            keep_alive.append(node)
            kind = type(node)

            # Aggregates, rankings, top-K and the other window nodes: all their reads
            # count as aggregate reads. An aggregate is walked through its argument,
            # filters and groupings; the others through argument, sort keys and grouping.
            if kind is c.ExistsExpression:
                counted = getattr(node, "_agg", None)
                if counted is None:
                    continue
                aliases = set()
                for item in (getattr(counted, "arg", None),) + _items(getattr(counted, "_over", None)):
                    alias = field_of(item, "alias")
                    if alias is not None:
                        aliases.add(str(alias))
                subject_negation = (not neg) if node.op in ("=", "==") else neg
                stack.append((getattr(counted, "arg", None), subject_negation, agg, None, False))
                for item in _items(getattr(counted, "_filters", None)):
                    stack.append((item, neg, agg, aliases, subject_negation))
                for item in _items(getattr(counted, "_per", None)):
                    stack.append((item, neg, agg, None, False))
                continue

            if kind is c.AggregateExpression:
                for item in (getattr(node, "arg", None),) + _items(getattr(node, "_filters", None)) + _items(
                    getattr(node, "_per", None)
                ):
                    stack.append((item, neg, True, None, False))
                continue
            if kind in c.window_kinds:
                parts = [getattr(node, "arg", None)]
                for key in _items(getattr(node, "sort_keys", None)):
                    parts.append(getattr(key, "expr", key) if isinstance(key, c.SortKey) else key)
                parts.extend(_items(getattr(node, "grouping", None)))
                for item in parts:
                    stack.append((item, neg, True, None, False))
                continue

            if isinstance(node, c.NegatedExpression):
                stack.append((node.expr, True, agg, None, False))
                continue

            def dep_type_for(owner, neg=neg, agg=agg, subjects=subjects, subject_neg=subject_neg):
                if agg:
                    return AGGREGATE
                if subjects is None:
                    return NEGATED if neg else NORMAL
                alias = field_of(owner, "alias")
                if alias is not None and str(alias) in subjects:
                    return NEGATED if subject_neg else NORMAL
                return NEGATED if neg else NORMAL

            flags = (neg, agg, subjects, subject_neg)
            if isinstance(node, c.PropertyReference):
                prop = getattr(node, "prop_obj", None)
                owner = getattr(node, "concept_ref", None)
                if prop is not None and prop:
                    props_set.add((prop, dep_type_for(owner)))
                stack.append((owner,) + flags)
            elif isinstance(node, c.PropertyReferenceCall):
                prop_ref = node.prop_ref
                prop = getattr(prop_ref, "prop_obj", None)
                owner = getattr(prop_ref, "concept_ref", None)
                if prop is not None and prop:
                    props_set.add((prop, dep_type_for(owner)))
                stack.append((node.target,) + flags)
                stack.append((owner,) + flags)
            elif isinstance(node, c.RelationshipCall):
                args = _items(node.args)
                if node.rel:
                    props_set.add((node.rel, dep_type_for(args[0] if args else None)))
                for arg in reversed(args):
                    stack.append((arg,) + flags)
            elif isinstance(node, c.Expression):
                stack.append((node.right,) + flags)
                stack.append((node.left,) + flags)
            elif isinstance(node, (c.FunctionCallExpression, c.DistinctExpression)):
                # A computed value reads whatever its arguments read.
                items = _items(getattr(node, "args", None)) + _items(getattr(node, "exprs", None))
                for item in items:
                    stack.append((item,) + flags)
            elif isinstance(node, (list, tuple)):
                for item in node:
                    stack.append((item,) + flags)
            elif isinstance(node, (c.Concept, c.ConceptReference)):
                # A reference reached by navigating a member reads that member.
                path = getattr(node, "relationship_path", None)
                if path is not None:
                    stack.append((path,) + flags)
            else:
                inner = field_of(node, "expr")
                if inner is not None:
                    stack.append((inner,) + flags)


# ---------------------------------------------------------------------------
# Printed forms


def member_label(prop):
    """A member as "Concept.member", or its bare name when no concept declares it."""
    owner = getattr(prop, "source_concept_name", None)
    return (str(owner) + "." if owner else "") + str(getattr(prop, "name", prop))


def consequence_text(consequence):
    """A consequence as written."""
    if isinstance(consequence, EntityCreation):
        fields = ", ".join(k + "=" + str(v) for k, v in consequence._properties.items())
        return str(consequence._concept._concept_name) + ".new(" + fields + ")"
    return str(consequence)


def describe_heads(rule):
    """What a rule writes: its head members' labels, sorted, joined with ", "."""
    heads = sorted(member_label(p) for p in rule.head_properties)
    if not heads:
        return object.__repr__(rule)
    return ", ".join(heads)


def describe_rule(rule):
    """A rule for messages: what it writes, then its consequences and filters as written."""
    consequences = ", ".join(consequence_text(c) for c in rule.consequences)
    filters = ", ".join(str(f) for f in rule.query.filters)
    return describe_heads(rule) + " (define(" + consequences + ") where " + (filters or "nothing") + ")"


class RuleResult:
    """The outcome of one rule when rules are settled in a reporting mode."""

    __slots__ = ("rule", "description", "ok", "error")

    def __init__(self, rule, description, ok, error=None):
        self.rule = rule
        self.description = description
        self.ok = ok
        self.error = error

    def __repr__(self):
        if self.ok:
            status = "ok"
        else:
            status = "FAILED: " + type(self.error).__name__ + ": " + str(self.error)
        return "RuleResult(" + repr(self.description) + ", " + status + ")"
