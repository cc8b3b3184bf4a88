"""The query serializer: one QUERY or UNION_QUERY node per query.

The road of one query: private working lists (entity-creation filters become
key comparisons, then the logical optimizer's passes), aggregate scoping and
scalar marking, the referenced concepts in first-reference order, the
Cartesian-product check, and then the six children written under the
query's scalar-aggregate scope. The query and its nodes are never changed,
and the text depends only on the query's structure and its aliases.

Every walk here runs on an explicit stack, so a filter made of thousands of
chained conditions serializes without reaching the recursion limit.
"""

import contextvars
import functools

from ..sql.vocabulary import NodeKind, wire_node

from ..dsl.dsl_validation import reject_bare_string_projections
from ..dsl.nodes import declares_field, field_of, iter_operands, node_classes
from ..dsl.upper_kinds import CaseChainKind, DataFrameKind, QueryKind, SetOperationKind, SolvedValuesKind
from ..dsl.ast_clone import replace_variable, substitute
from .ast_serializer import (
    _apply_presence_semantics,
    _limit_text,
    enter_scalar_scope,
    escape,
    leave_scalar_scope,
    register_query_writer,
    serialize_node,
)
from ..dsl.node_utils import extract_variables, get_alias
from ..dsl.concept_helpers import ConceptReference, EntityCreation
from ..dsl.expression import Expression, PropertyReference, RelationshipCall
from ..dsl.property import Property
from ..sql.refusals import QueryShapeError

__all__ = ["serialize_query"]

# True while the query being entered stands directly in its enclosing query's
# filters: such a query reads as the conjunction of its filters there, so what
# relates its concepts may stand in the enclosing query (the enclosing query's
# check reads its filters with theirs).
_AS_FILTER_QUERY = contextvars.ContextVar("_AS_FILTER_QUERY", default=False)

_ROLLUP_WITH_PER_MESSAGE = (
    "vesk: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the "
    "same query -- drop .per(...) and let rollup(...) supply the whole query's GROUP BY "
    "dimensions."
)

_NO_CONCEPT_MESSAGE = (
    "vesk: this query references no concept anywhere in its filters or projections, so it has "
    "nothing to run against (no FROM clause). A bare aggregate like count()/count('*') only "
    'means "count the rows of this query" when something else in the same query -- a '
    ".where(...) condition or another projection -- already establishes which concept's rows "
    "those are; pass the concept directly instead, e.g. count(Sale)."
)

_CARTESIAN_MESSAGE_TAIL = (
    " are all referenced in this query, but nothing relates them -- compiling this as-is would "
    "silently produce a Cartesian product (a comma-joined FROM with no connecting predicate). "
    "Add a where(...) condition relating them, e.g. where(ConceptA.some_fk == ConceptB)."
)

@functools.cache
def _concept_kinds():
    c = node_classes()
    return c.Concept, c.ConceptReference


# ---------------------------------------------------------------------------
# Insertion-ordered variable sets


def _dedup_key(item):
    """The key an item is de-duplicated under: the class-level hook, else identity.

    The hook is read off the class, never the instance: an instance lookup on
    a property reference can resolve traversal targets as a side effect.
    """
    hook = None
    for klass in type(item).__mro__:
        if "_dedup_key" in klass.__dict__:
            hook = klass.__dict__["_dedup_key"]
            break
    if hook is None:
        return id(item)
    return hook(item)


class _OrderedVarSet:
    """An insertion-ordered set of expression objects keyed by `_dedup_key`."""

    def __init__(self):
        self._d = {}

    def add(self, item):
        key = _dedup_key(item)
        if key not in self._d:
            self._d[key] = item

    def update(self, items):
        for item in items:
            self.add(item)

    def __contains__(self, item):
        return _dedup_key(item) in self._d

    def __iter__(self):
        return iter(list(self._d.values()))

    def __bool__(self):
        return bool(self._d)

    def __len__(self):
        return len(self._d)


# ---------------------------------------------------------------------------
# Presence semantics


# ---------------------------------------------------------------------------
# Working lists and optimizer hooks


def _entity_key_comparison(creation):
    concept = creation._concept
    identify_by = getattr(concept, "identify_by", None)
    pk_name = next(iter(identify_by)) if identify_by else "id"
    value = creation._properties.get(pk_name)
    subclass_ref = ConceptReference(concept, concept._concept_name)
    return Expression(getattr(subclass_ref, pk_name), "==", value)


def _pair(result, what):
    try:
        first, second = result
    except (TypeError, ValueError):
        raise ValueError(
            "vesk: the optimizer pass " + what + " must return a pair, got "
            + type(result).__name__
        ) from None
    return first, second


def run_optimizer_passes(filters, projections, model, pinned=()):
    """The logical optimizer: partition pruning, then inverse-relationship collapse.

    Each pass returns new lists and rebuilds the nodes it changes. A pass's
    contradiction flag is not acted on: a ruled-out query carries an
    always-false comparison among its filters. `pinned` holds nodes written
    from the query itself (its own grouping), whose variables stay.
    """
    from ..optimizer.inverse import optimize_inverse_relationships
    from ..optimizer.partition import optimize_semantic_partitioning

    filters, _contradiction = _pair(
        optimize_semantic_partitioning(filters, projections, model),
        "optimize_semantic_partitioning",
    )
    filters, projections = _pair(
        optimize_inverse_relationships(list(filters), projections, pinned),
        "optimize_inverse_relationships",
    )
    return list(filters), list(projections)


def _working_lists(query):
    filters = []
    for element in query.filters:
        if isinstance(element, EntityCreation):
            element = _entity_key_comparison(element)
        filters.append(element)
    projections = list(query.projections)
    pinned = list(getattr(query, "grouping", None) or ())
    return run_optimizer_passes(filters, projections, query.model, pinned)


# ---------------------------------------------------------------------------
# Aggregate scoping and scalar marking


def _walk_children(node):
    """The operands of `node` (`dsl.nodes.iter_operands`); references and concepts have none."""
    if isinstance(node, _concept_kinds()) or isinstance(node, node_classes().PropertyReference):
        return []
    return list(iter_operands(node))


def _walk(roots, visit):
    """Depth-first walk in order: `visit(node)` returns the children to walk next."""
    stack = list(reversed(list(roots)))
    while stack:
        node = stack.pop()
        if node is None:
            continue
        stack.extend(reversed(visit(node)))


def _is_function_aggregate(node):
    return isinstance(node, node_classes().AggregateExpression) and bool(getattr(node, "func", None))


def _is_carrier(node):
    return isinstance(node, node_classes().AggregateExpression) and not getattr(node, "func", None)


def expressions_equal(a, b):
    """Structural equality of two values, as aggregate scoping compares them."""
    concept_kinds = _concept_kinds()
    pending = [(a, b)]
    while pending:
        a, b = pending.pop()
        if a is b:
            continue
        if type(a) is not type(b):
            return False
        if isinstance(a, (int, float, str, bool)):
            if a != b:
                return False
            continue
        if isinstance(a, concept_kinds):
            if get_alias(a) != get_alias(b):
                return False
            continue
        if isinstance(a, PropertyReference):
            if get_alias(a.concept_ref) != get_alias(b.concept_ref) or a.name != b.name:
                return False
            continue
        if isinstance(a, (list, tuple)):
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b))
            continue
        for field in ("expr", "exprs", "arg", "args", "left", "right", "_filters", "_per"):
            in_a = declares_field(a, field)
            if in_a != declares_field(b, field):
                return False
            if in_a:
                pending.append((field_of(a, field), field_of(b, field)))
    return True


# The variables each expression reads, as `extract_variables` adds them, kept while one query's
# FROM list and Cartesian-product check are worked out (`serialize_query` sets a fresh mapping for
# that stretch): both read the same filters and projections several times over, and nothing
# changes a node meanwhile.
_VARIABLES_KEPT = contextvars.ContextVar("_VARIABLES_KEPT", default=None)


class _AddedVariables:
    """What `extract_variables` adds, in order (duplicates included)."""

    __slots__ = ("items",)

    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)


def _add_variables(node, into):
    """`extract_variables(node, into)`, from the variables kept for `node` where they are kept.

    The walk's additions depend on `node` alone, never on what `into` holds, so adding the ones
    kept, in their order, leaves `into` as the walk would. The node is kept beside them, so its
    number is not reused while they are."""
    kept = _VARIABLES_KEPT.get()
    if kept is None:
        extract_variables(node, into)
        return
    entry = kept.get(id(node))
    if entry is None:
        added = _AddedVariables()
        extract_variables(node, added)
        entry = kept[id(node)] = (node, added.items)
    for item in entry[1]:
        into.add(item)


def _variables(nodes):
    found = _OrderedVarSet()
    for node in nodes:
        _add_variables(node, found)
    return found


def _concept_aliases(variables):
    concept_kinds = _concept_kinds()
    return {get_alias(v) for v in variables if isinstance(v, concept_kinds)}


def _reached_functionally(var, aliases):
    """Whether `var` is one of `aliases`, or reached from one of them through functional members
    only (`s.date` of an `s` among them): such a variable has one value per row of its source and
    ranges over nothing of its own."""
    seen = set()
    while var is not None and id(var) not in seen:
        seen.add(id(var))
        if get_alias(var) in aliases:
            return True
        path = getattr(var, "relationship_path", None)
        if not isinstance(path, PropertyReference) or not isinstance(path.prop_obj, Property):
            return False
        var = path.concept_ref
    return False


def _aggregate_collector(into):
    """A `_walk` visitor that puts the outermost aggregates it meets into `into`."""

    def visit(node):
        if _is_function_aggregate(node):
            into.append(node)
            return []
        if _is_carrier(node):
            return [node.arg]
        if isinstance(node, CaseChainKind):
            return list(node.arms)
        return _walk_children(node)

    return visit


def _aggregates_own_variables(filters, projections, grouping):
    """The filters and projections, where aggregates with conditions of their own that range over
    a variable nothing else names each range over a copy of their own.

    `where(exists(f).where(knows(p, f), f.age > 40), exists(f).where(knows(p, f), f.age > 35))`
    asks two questions about p's friends, one variable written for both; so does
    `select(sum(f.age).per(p).where(knows(p, f)), max(f.salary).per(p).where(knows(p, f)))`.
    Ranged over by the query, `f` would join every row with every person: the tests would be
    answered over groups of rows, and every other aggregate of the query would count each row
    once per person. Each such aggregate is a value of its row, so each gets its own `f`.
    Only what two or more of them range over (their arguments' variables) is copied; a variable
    that anything else names (a projection, a plain filter, a grouping key, an aggregate's `per`,
    another aggregate's condition, an aggregate without conditions) stays the query's.
    """
    concept_kinds = _concept_kinds()
    lists = (list(filters), list(projections))
    found = []
    per_element = []
    for elements in lists:
        for element in elements:
            inside = []
            _walk([element], _aggregate_collector(inside))
            per_element.append(inside)
            found.extend(inside)
    conditioned = [agg for agg in found if getattr(agg, "_filters", None)]
    if len(conditioned) < 2:
        return lists

    def aliases(nodes):
        return _concept_aliases(_variables(nodes))

    def own_aliases(agg):
        # What an aggregate ranges over is its argument's variables; the others its conditions name
        # (`p` of `exists(f).where(knows(p, f))`) are its row's.
        per = {get_alias(key) for key in getattr(agg, "_per", None) or [] if isinstance(key, concept_kinds)}
        return aliases([agg.arg]) - per

    outside = set()

    def outer(node):
        if _is_function_aggregate(node):
            for key in getattr(node, "_per", None) or []:
                outside.update(aliases([key]))
            return []
        if isinstance(node, node_classes().PropertyReference):
            outside.update(aliases([node]))
            return []
        if isinstance(node, concept_kinds):
            outside.add(get_alias(node))
            return []
        return _walk_children(node)

    _walk(list(filters) + list(projections) + list(grouping), outer)
    users = {}
    for agg in found:
        conditions = list(getattr(agg, "_filters", None) or [])
        if not conditions:
            outside.update(aliases([agg.arg]))
            continue
        own = own_aliases(agg)
        outside.update(aliases(conditions) - own)
        for alias in own:
            # One aggregate reached twice (`total + total`) is one value of its row, not two
            # questions: it ranges over its variables as a single use does.
            known = users.setdefault(alias, [])
            if not any(agg is other for other in known):
                known.append(agg)
    shared = {alias for alias, aggs in users.items() if len(aggs) >= 2 and alias not in outside}
    if not shared:
        return lists
    copies = 0
    places = iter(per_element)
    result = ([], [])
    for elements, out in zip(lists, result):
        for element in elements:
            renamed = {}
            for agg in next(places):
                if not getattr(agg, "_filters", None) or id(agg) in renamed:
                    continue
                copy = agg
                for variable in _variables([agg.arg]):
                    if isinstance(variable, concept_kinds) and get_alias(variable) in shared:
                        concept = variable if isinstance(variable, node_classes().Concept) else variable.concept
                        # Named after the variable and its place, so the same query writes the same text.
                        copies += 1
                        own = concept.ref(str(get_alias(variable)) + "_own" + str(copies))
                        if variable.__dict__.get("_auto_alias"):
                            own._auto_alias = True
                        copy = replace_variable(copy, variable, own)
                if copy is not agg:
                    renamed[id(agg)] = copy
            if renamed:
                element = substitute(element, lambda node, renamed=renamed: renamed.get(id(node)))
            out.append(element)
    return result


def _scope_aggregates(query, filters, projections):
    """All aggregates, the scalar-marked ones, and the query's GROUP BY."""
    concept_kinds = _concept_kinds()
    roots = list(projections) + list(filters)

    all_aggs = []
    collect = _aggregate_collector(all_aggs)
    _walk(projections, collect)
    projected_count = len(all_aggs)
    _walk(filters, collect)
    filter_agg_ids = {id(agg) for agg in all_aggs[projected_count:]}

    # Aggregates over entities that only they reach: each is a correlated value of its row.
    correlated = []
    for agg in all_aggs:
        agg_filters = getattr(agg, "_filters", None) or []
        if not agg_filters:
            continue
        per = getattr(agg, "_per", None) or []
        inner = _variables([agg.arg] + list(agg_filters))
        own = {get_alias(key) for key in per if isinstance(key, concept_kinds)}
        inner_aliases = _concept_aliases(inner) - own
        if not inner_aliases:
            continue
        outer = _OrderedVarSet()

        def outer_vars(node, agg=agg, outer=outer):
            if node is agg:
                return []
            if isinstance(node, node_classes().AggregateExpression):
                for key in getattr(node, "_per", None) or []:
                    extract_variables(key, outer)
                return []
            if isinstance(node, PropertyReference):
                return [node.concept_ref]
            if isinstance(node, concept_kinds):
                outer.add(node)
                return []
            return _walk_children(node)

        _walk(roots, outer_vars)
        others = [o for o in all_aggs if o is not agg and not expressions_equal(o, agg)]
        for other in others:
            extract_variables(other.arg, outer)
            for condition in getattr(other, "_filters", None) or []:
                extract_variables(condition, outer)
        outer_aliases = _concept_aliases(outer)
        if inner_aliases <= outer_aliases:
            continue
        if all(
            _reached_functionally(v, outer_aliases)
            for v in inner
            if isinstance(v, concept_kinds) and get_alias(v) in inner_aliases
        ):
            # A navigation of an outer variable (`s.date` of the sale `s`) is read on the outer rows.
            continue
        correlated.append((agg, per, others))

    # A correlated value leaves its `per` keys out of the query's grouping when it stands in a
    # filter (it is read per row, before any grouping) or when other aggregates make the query's
    # groups. Beside correlated values only, a projected one keeps its keys: otherwise the rows of
    # several entities of the key would be gathered into one group.
    correlated_ids = {id(agg) for agg, _, _ in correlated}
    leaked = set()
    for agg, per, others in correlated:
        groups_elsewhere = any(id(o) not in correlated_ids for o in others)
        if id(agg) in filter_agg_ids or groups_elsewhere:
            for key in per:
                leaked.add((id(agg), get_alias(key)))

    top_level_aggs = []
    grouping_set = _OrderedVarSet()

    def find(node):
        if _is_function_aggregate(node):
            top_level_aggs.append(node)
            for key in getattr(node, "_per", None) or []:
                if (id(node), get_alias(key)) not in leaked:
                    grouping_set.add(key)
            return []
        if _is_carrier(node):
            return [node.arg]
        if isinstance(node, CaseChainKind):
            return list(node.arms)
        if isinstance(node, node_classes().window_kinds) or isinstance(node, PropertyReference):
            return []
        return _walk_children(node)

    _walk(projections, find)
    projected_agg_ids = {id(a) for a in top_level_aggs}
    _walk(filters, find)

    projected_grouping_set = _OrderedVarSet()
    for agg in top_level_aggs:
        if id(agg) in projected_agg_ids:
            projected_grouping_set.update(getattr(agg, "_per", None) or [])

    def is_scalar_marked(agg):
        if not (getattr(agg, "_per", None) or []):
            return False
        for key in grouping_set:
            if expressions_equal(agg.arg, key):
                return False
        if id(agg) in projected_agg_ids:
            return bool(projected_grouping_set)
        return bool(grouping_set)

    scalar_agg_ids = frozenset(id(a) for a in top_level_aggs if is_scalar_marked(a))

    own_grouping = getattr(query, "grouping", None)
    grouping = list(own_grouping) if own_grouping else []
    is_rollup = bool(getattr(query, "_is_rollup", False))
    if grouping_set:
        if is_rollup:
            raise QueryShapeError(_ROLLUP_WITH_PER_MESSAGE)
        grouping = list(grouping_set)
    return all_aggs, scalar_agg_ids, grouping, is_rollup


# ---------------------------------------------------------------------------
# Referenced concepts and FROM order


def _expand_walk_endpoints(vars_set):
    expanded = True
    while expanded:
        new_concepts = _OrderedVarSet()
        for var in vars_set:
            if isinstance(var, node_classes().PathTraversal):
                args = var.pattern.args
                if len(args) == 3:
                    for end in (args[0], args[2]):
                        if end not in vars_set:
                            new_concepts.add(end)
            elif isinstance(var, node_classes().RpqPathResult):
                end = var.query.end
                if end is not None and end not in vars_set:
                    new_concepts.add(end)
        expanded = bool(new_concepts)
        if expanded:
            vars_set.update(new_concepts)


def _collect_vars(filters, projections):
    vars_set = _OrderedVarSet()
    for node in list(filters) + list(projections):
        _add_variables(node, vars_set)
    _expand_walk_endpoints(vars_set)
    return vars_set


def _referenced_concepts(filters, projections, all_aggs):
    """FROM order and walk endpoints; appends lookup equalities to `filters`."""
    concept_kinds = _concept_kinds()
    vars_set = _collect_vars(filters, projections)
    for var in list(vars_set):
        if not isinstance(var, ConceptReference):
            continue
        lookup = getattr(var, "lookup_fields", None)
        if not lookup:
            continue
        for field, value in lookup.items():
            prop = var.concept.properties.get(field)
            filters.append(Expression(PropertyReference(var, field, prop), "=", value))
    vars_set = _collect_vars(filters, projections)

    concepts_list = [
        v for v in vars_set
        if isinstance(v, concept_kinds) or isinstance(v, DataFrameKind)
    ]
    rpq_bound = _OrderedVarSet()
    for var in vars_set:
        if isinstance(var, node_classes().PathTraversal):
            args = var.pattern.args
            if len(args) == 3:
                rpq_bound.add(args[0])
                rpq_bound.add(args[2])
        elif isinstance(var, node_classes().RpqPathResult):
            end = var.query.end
            if end is not None:
                rpq_bound.add(end)
    if not vars_set:
        for agg in all_aggs:
            if agg.arg is None:
                raise QueryShapeError(_NO_CONCEPT_MESSAGE)
    return concepts_list, rpq_bound


# ---------------------------------------------------------------------------
# Cartesian-product check


def _field_walk(
    root, visit, single_fields=("expr", "left", "right"), list_fields=("exprs", "args")
):
    """Visit every node reachable through the given child fields, each node once.

    Elements of a list field that are themselves lists are skipped.
    """
    visited = set()
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None or id(node) in visited:
            continue
        visited.add(id(node))
        children = list(visit(node) or [])
        for field in single_fields:
            value = field_of(node, field)
            if value is not None:
                children.append(value)
        for field in list_fields:
            values = field_of(node, field)
            if values is None:
                continue
            try:
                children.extend(v for v in values if not isinstance(v, list))
            except TypeError:
                continue
        stack.extend(reversed(children))


def _kwarg_concepts(expr, found):
    concept_kinds = _concept_kinds()

    def visit(node):
        if isinstance(node, RelationshipCall):
            kwargs = getattr(node.rel, "kwargs", None) or {}
            for value in kwargs.values():
                if isinstance(value, concept_kinds):
                    found.append(value)
            return [a for a in node.args]
        return []

    _field_walk(expr, visit)


def _path_traversals_in(expr, found):
    def visit(node):
        traversal = field_of(node, "traversal")
        if traversal is not None:
            found.append(traversal)
        return []

    _field_walk(
        expr,
        visit,
        single_fields=("expr", "left", "right", "concept_ref", "arg"),
        list_fields=("exprs", "args", "children"),
    )
    return found


def _value_variables_in(expr):
    """The names of the value variables (`PrimitiveReference`s) that `expr` reads, in order."""
    found = []
    value_variable = node_classes().PrimitiveReference

    def visit(node):
        if isinstance(node, value_variable):
            found.append(node.var_name)
        if isinstance(node, tuple):
            return list(node)
        return []

    _field_walk(expr, visit, single_fields=("expr", "left", "right", "target", "arg"), list_fields=("exprs", "args"))
    return found


def _display_name(var):
    target = var.concept if isinstance(var, ConceptReference) else var
    name = field_of(target, "_concept_name")
    if isinstance(name, str) and name:
        return name
    return str(get_alias(target))


def _check_cartesian(filters, projections, concepts_list, rpq_bound, all_aggs):
    """Refuse a query whose referenced concepts nothing relates."""
    concept_kinds = _concept_kinds()

    bare = [f for f in filters if isinstance(f, concept_kinds)]
    bare_ids = {id(f) for f in bare}
    referenced_elsewhere = set()
    for expr in [f for f in filters if id(f) not in bare_ids] + list(projections):
        for var in _variables([expr]):
            if isinstance(var, concept_kinds):
                referenced_elsewhere.add(get_alias(var))
    presence_only = {get_alias(f) for f in bare} - referenced_elsewhere

    uncorrelated = set()
    for agg in all_aggs:
        if getattr(agg, "_per", None):
            continue
        for var in _variables([agg.arg] + list(getattr(agg, "_filters", None) or [])):
            if isinstance(var, concept_kinds):
                uncorrelated.add(get_alias(var))

    exempt = set(presence_only)
    for c in concepts_list:
        if isinstance(c, ConceptReference) and getattr(c, "relationship_path", None) is not None:
            exempt.add(get_alias(c))
    for c in rpq_bound:
        if isinstance(c, concept_kinds):
            exempt.add(get_alias(c))

    keys_by_concept = {id(c): get_alias(c) for c in concepts_list}
    group_keys = {k for k in keys_by_concept.values() if k not in exempt}
    parent = {k: k for k in group_keys}

    def find(key):
        while parent[key] != key:
            parent[key] = parent[parent[key]]
            key = parent[key]
        return key

    def union(a, b):
        root_a = find(a)
        root_b = find(b)
        if root_a != root_b:
            parent[root_a] = root_b

    def edge_key(var):
        key = keys_by_concept.get(id(var))
        if key is not None:
            return key
        return ("aux", id(var))

    # A relationship's keyword values are not copied when the query's tree is cloned: they name
    # the query's variables by alias.
    by_alias = {get_alias(c): c for c in concepts_list}
    for expr in list(filters) + list(projections):
        f_vars = _variables([expr])
        kwarg_found = []
        _kwarg_concepts(expr, kwarg_found)
        f_vars.update(by_alias.get(get_alias(var), var) for var in kwarg_found)
        f_vars.update(_path_traversals_in(expr, []))
        f_keys = []
        seen = set()
        for var in f_vars:
            key = edge_key(var)
            if key not in seen:
                seen.add(key)
                f_keys.append(key)
        # One value variable in two conditions (x == p.age, x == c.size) relates what they read:
        # its bindings are tied to each other by an equality, as a join condition.
        for name in _value_variables_in(expr):
            key = ("value", name)
            if key not in seen:
                seen.add(key)
                f_keys.append(key)
        for key in f_keys:
            parent.setdefault(key, key)
        for key in f_keys[1:]:
            union(f_keys[0], key)

    for c in concepts_list:
        base = field_of(c, "base_concept")
        if base is None:
            continue
        own_key = keys_by_concept.get(id(c))
        base_key = keys_by_concept.get(id(base))
        if own_key in group_keys and base_key in group_keys:
            union(own_key, base_key)

    sol_groups = {}

    def values_visit(node):
        if isinstance(node, SolvedValuesKind):
            sol_groups.setdefault(id(node.sol_index), []).append(node.left)
        return []

    for expr in list(filters) + list(projections):
        _field_walk(expr, values_visit)
    for variables in sol_groups.values():
        kept = []
        for var in variables:
            key = keys_by_concept.get(id(var))
            if key in group_keys:
                kept.append(key)
        for key in kept[1:]:
            union(kept[0], key)

    members_by_root = {}
    for key in group_keys:
        members_by_root.setdefault(find(key), set()).add(key)
    real_roots = [root for root, members in members_by_root.items() if not members <= uncorrelated]
    if len(real_roots) > 1:
        names = []
        for c in concepts_list:
            name = _display_name(c)
            if name not in names:
                names.append(name)
        raise QueryShapeError("vesk: " + ", ".join(names) + _CARTESIAN_MESSAGE_TAIL)


# ---------------------------------------------------------------------------
# The QUERY and UNION_QUERY nodes


def _options_text(filters):
    top = None
    for element in filters:
        if isinstance(element, node_classes().TopExpression):
            top = element
            break
    if top is None or (getattr(top, "grouping", None) or []):
        return ""
    text = ""
    if top.limit is not None:
        text += wire_node(NodeKind.CONSTANT, "limit", _limit_text(top.limit))
    text += wire_node(NodeKind.CONSTANT, "limit_kind", str(getattr(top, "kind", "top")))
    for entry in top.sort_keys:
        expr = entry.expr if declares_field(entry, "expr") else entry
        direction = entry.direction if declares_field(entry, "direction") else "DESC"
        text += wire_node(NodeKind.FUNCTION_CALL, "sort_key_" + str(direction), "", serialize_node(expr))
    return text


def _serialize_union(union):
    projections = "".join(serialize_node(p) for p in union.projections)
    if projections:
        projections = wire_node(NodeKind.PROJECTIONS, "", "", projections)
    members = "".join(serialize_query(member) for member in union.queries)
    set_op = getattr(union, "set_op", None) or "UNION"
    return wire_node(NodeKind.UNION_QUERY, "", escape(set_op), projections + members)


def _is_filter_query(node):
    return isinstance(node, QueryKind) and not isinstance(node, SetOperationKind)


def _with_filter_queries_read(filters):
    """`filters` with the filters of every query standing among them (at any depth) beside them."""
    out = []
    stack = list(reversed(filters))
    while stack:
        entry = stack.pop()
        out.append(entry)
        if _is_filter_query(entry):
            stack.extend(reversed(_working_lists(entry)[0]))
    return out


def _serialize_filter(entry):
    if not _is_filter_query(entry):
        return serialize_node(_apply_presence_semantics(entry))
    token = _AS_FILTER_QUERY.set(True)
    try:
        return serialize_node(entry)
    finally:
        _AS_FILTER_QUERY.reset(token)


def serialize_query(query):
    """The wire-AST text of a `Query` (a QUERY node) or a `UnionQuery` (UNION_QUERY).

    Refused shapes raise `ValueError` with a message that begins "vesk: ".
    """
    as_filter_query = _AS_FILTER_QUERY.get()
    if as_filter_query:
        _AS_FILTER_QUERY.set(False)
    if isinstance(query, SetOperationKind):
        return _serialize_union(query)

    reject_bare_string_projections(getattr(query, "projections", None) or ())
    filters, projections = _working_lists(query)
    own_grouping = getattr(query, "grouping", None) or ()
    filters, projections = _aggregates_own_variables(filters, projections, own_grouping)
    all_aggs, scalar_agg_ids, grouping, is_rollup = _scope_aggregates(query, filters, projections)
    # The grouping keys are read like projections: what they navigate to is a variable too.
    reads = list(projections) + list(grouping)
    kept = _VARIABLES_KEPT.set({})
    try:
        concepts_list, rpq_bound = _referenced_concepts(filters, reads, all_aggs)
        has_false_filter = any(f is False for f in filters)
        if (
            len(concepts_list) >= 2
            and not has_false_filter
            and not as_filter_query
            and not getattr(query, "_allow_cross_join", False)
        ):
            _check_cartesian(
                _with_filter_queries_read(filters), reads, concepts_list, rpq_bound, all_aggs
            )
    finally:
        _VARIABLES_KEPT.reset(kept)

    token = enter_scalar_scope(scalar_agg_ids)
    try:
        projection_text = "".join(serialize_node(p) for p in projections)
        filter_text = "".join(_serialize_filter(f) for f in filters)
        grouping_text = "".join(serialize_node(g) for g in grouping)
        concept_text = "".join(serialize_node(c) for c in concepts_list)
        ctes = getattr(query, "_graph_ctes", None) or {}
        cte_text = "".join(wire_node(NodeKind.CONSTANT, escape(name), escape(sql)) for name, sql in ctes.items())
        options = _options_text(filters)
    finally:
        leave_scalar_scope(token)
    return wire_node(
        NodeKind.QUERY, "", "",
        wire_node(NodeKind.PROJECTIONS, "", "", projection_text)
        + wire_node(NodeKind.FILTERS, "", "", filter_text)
        + wire_node(NodeKind.GROUP_BY, "rollup" if is_rollup else "", "", grouping_text)
        + wire_node(NodeKind.FROM_CONCEPTS, "", "", concept_text)
        + wire_node(NodeKind.CTES, "", "", cte_text)
        + (wire_node(NodeKind.OPTIONS, "", "", options) if options else ""),
    )


def _write_nested_query(query):
    """A query standing inside another query's node (looked up per call, so a stand-in applies)."""
    return serialize_query(query)


register_query_writer(_write_nested_query)
