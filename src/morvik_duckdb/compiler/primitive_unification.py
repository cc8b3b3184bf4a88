"""Primitive unification: one canonical binding per primitive variable.

A primitive variable (`PrimitiveReference`) is bound by a filter that equates
it with something else, or by a property call that takes it as its value.
`unify_primitives` replaces every occurrence of a bound variable by a copy of
its canonical binding, drops the equality filters that only restate that
binding, and ties every further binding to the canonical one with an added
equality filter.

Only bindings that hold whenever the whole filter list holds are recorded: a
binding under `&` holds, one under `|` (or a case chain) only when every
branch makes the same binding, and one under a negation or any other operator
never does. Recording `(x == P.age) | (x == C.size)` as two top-level
bindings would add the filter `P.age = C.size` and lose rows.

Walks run on explicit stacks (`drive`), so deep user trees never reach the
interpreter's recursion limit.
"""

from ..dsl.aggregate_expression import AggregateExpression
from ..dsl.expression import (
    AliasedExpression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from ..dsl.nodes import declares_field, drive, kind_of
from ..dsl.relationship import Expression
from ..dsl.types import PrimitiveReference
from ..dsl.upper_kinds import CaseChainKind, QueryColumnKind, QueryKind, SetOperationColumnKind, SetOperationKind

_BINDING_OPERATORS = ("=", "==")


def _is(node, klass):
    """Whether `node` is of this kind (see `kind_of`: a subclass is a kind of its own)."""
    return kind_of(node) is klass


def _is_union_column(node):
    return isinstance(node, SetOperationColumnKind)


def _is_query_column(node):
    return isinstance(node, QueryColumnKind)


def _cloned_kind(node):
    """The key of a node's cloner: a column of a nested query or set operation by its kind's base."""
    if _is_union_column(node):
        return SetOperationColumnKind
    if _is_query_column(node):
        return QueryColumnKind
    return kind_of(node)


def _is_column_reference(node):
    return _is(node, PropertyReference) or _is_union_column(node) or _is_query_column(node)


def _fields(node):
    """A node's own field dictionary, where the unification marks its copies."""
    return object.__getattribute__(node, "__dict__")


def _text(node):
    """The node's text form; a tree too deep to print never equals another."""
    try:
        return str(node)
    except RecursionError:
        return object()


def _same_property_read(a, b):
    if not (_is(a, PropertyReference) and _is(b, PropertyReference)):
        return False
    return a.concept_ref is b.concept_ref and a._name == b._name


def _same_binding(a, b):
    """Whether two bindings certainly denote the same value (else: treat as different)."""
    if a is b:
        return True
    if kind_of(a) is not kind_of(b):
        return False
    if _is(a, PropertyReference):
        return _same_property_read(a, b)
    if _is_union_column(a):
        return a.union_query is b.union_query and a.idx == b.idx
    if _is_query_column(a):
        return a.query is b.query and a.idx == b.idx
    if isinstance(a, (bool, int, float, str)):
        return a == b
    return False


def unify_primitives(q):
    """Replace bound primitive variables of `q` (and of queries reached from its filters).

    Queries reached from the filters are unified before this one is
    rewritten, each with its own bindings. A query whose filters bind nothing
    keeps its very lists.
    """
    if isinstance(q, SetOperationKind):
        for member in q.queries:
            unify_primitives(member)
        return

    # This query's bindings are read before its nested queries are unified:
    # a condition that travelled into a nested query is shared with it, and
    # unifying the nested query first would rewrite the shared node in place
    # and hide this query's own binding of the same variable.
    prim_all_mappings, prim_map = _read_bindings(q.filters)

    unions = {}
    for entry in q.filters:
        _find_nested_queries(entry, unions)
    for nested in list(unions.values()):
        unify_primitives(nested)

    if not prim_map:
        return
    _rewrite_query(q, prim_all_mappings, _BindingRewrite(prim_map))


# -- nested queries ----------------------------------------------------------

def _find_nested_queries(node, unions):
    """Adds to `unions` (by id) the queries that `node` reaches through its conditions."""
    stack = [node]
    while stack:
        current = stack.pop()
        if current is None:
            continue
        if isinstance(current, (SetOperationKind, QueryKind)):
            unions[id(current)] = current
        elif _is_union_column(current):
            unions[id(current.union_query)] = current.union_query
        elif _is_query_column(current):
            unions[id(current.query)] = current.query
        elif isinstance(current, CaseChainKind):
            stack.extend(reversed(list(current.arms)))
        elif not isinstance(current, PropertyReference) and declares_field(current, "left"):
            stack.append(current.right)
            stack.append(current.left)
        elif _is(current, NegatedExpression):
            stack.append(current.expr)


# -- bindings ----------------------------------------------------------------

def _resolve(a, b):
    if _is(a, PrimitiveReference) and not _is(b, PrimitiveReference):
        return [(a.var_name, b)]
    if _is(b, PrimitiveReference) and not _is(a, PrimitiveReference):
        return [(b.var_name, a)]
    return []


def _common(left, right):
    return [
        (name, binding)
        for name, binding in left
        if any(name == other_name and _same_binding(binding, other)
               for other_name, other in right)
    ]


def _bindings_of(node):
    """The (variable, binding) pairs that hold whenever `node` holds."""
    if node is None:
        return []
    if _is(node, PropertyReferenceCall):
        prop = node.prop_ref.prop_obj if isinstance(
            node.prop_ref, PropertyReference
        ) else getattr(node.prop_ref, "prop_obj", None)
        if getattr(prop, "is_concept_to_concept", False):
            return []
        return _resolve(node.prop_ref, node.target)
    if isinstance(node, Expression):
        if node.op in _BINDING_OPERATORS:
            return _resolve(node.left, node.right)
        if node.op == "&":
            found = yield _bindings_of(node.left)
            found = list(found)
            found.extend((yield _bindings_of(node.right)))
            return found
        if node.op == "|":
            left = yield _bindings_of(node.left)
            right = yield _bindings_of(node.right)
            return _common(left, right)
        return []
    if isinstance(node, CaseChainKind):
        arms = list(node.arms)
        if not arms:
            return []
        found = yield _bindings_of(arms[0])
        for arm in arms[1:]:
            found = _common(found, (yield _bindings_of(arm)))
        return found
    return []


def _read_bindings(filters):
    """(every binding of each variable, in filter order; the canonical one of each variable).

    The canonical binding is a variable's first, or its first column reference when it has one.
    """
    prim_all_mappings = {}
    prim_map = {}
    for entry in filters:
        for name, binding in drive(_bindings_of(entry)):
            prim_all_mappings.setdefault(name, []).append(binding)
            if name not in prim_map or _is_column_reference(binding):
                prim_map[name] = binding
    return prim_all_mappings, prim_map


# -- copying and replacing ---------------------------------------------------

class _BindingRewrite:
    """Copies of bindings, and the replacement of bound variables by them, for one query."""

    def __init__(self, prim_map):
        self.prim_map = prim_map
        # The variables whose binding is being put in place (see `_replace`).
        self._resolving = set()
        self._cloners = {
            PrimitiveReference: self._clone_primitive,
            PropertyReference: self._clone_property_read,
            PropertyReferenceCall: self._clone_property_call,
            SetOperationColumnKind: self._clone_union_column,
            QueryColumnKind: self._clone_query_column,
            Expression: self._clone_expression,
            AggregateExpression: self._clone_aggregate,
            NegatedExpression: self._clone_negation,
            PresenceExpression: self._clone_presence,
            AliasedExpression: self._clone_alias,
            FunctionCallExpression: self._clone_call,
        }

    def clone_node(self, node):
        return drive(self._clone(node))

    def _clone(self, node):
        if node is None:
            return None
        cloner = self._cloners.get(_cloned_kind(node))
        if cloner is None:
            return node
        return (yield cloner(node))

    def _clone_primitive(self, node):
        return PrimitiveReference(node.type_obj, node.var_name)
        yield

    def _clone_property_read(self, node):
        return PropertyReference(node.concept_ref, node._name, node.prop_obj)
        yield

    def _clone_property_call(self, node):
        prop_ref = yield self._clone(node.prop_ref)
        target = yield self._clone(node.target)
        return PropertyReferenceCall(prop_ref, target)

    def _clone_union_column(self, node):
        return type(node)(node.union_query, node.idx)
        yield

    def _clone_query_column(self, node):
        return type(node)(node.query, node.idx)
        yield

    def _clone_expression(self, node):
        left = yield self._clone(node.left)
        right = yield self._clone(node.right)
        return Expression(left, node.op, right)

    def _clone_aggregate(self, node):
        arg = yield self._clone(node.arg)
        copy = AggregateExpression(node.func, arg)
        for name in ("_filters", "_per", "_over"):
            entries = []
            for entry in getattr(node, name, None) or ():
                entries.append((yield self._clone(entry)))
            setattr(copy, name, entries)
        if hasattr(node, "_sep"):
            copy._sep = node._sep
        return copy

    def _clone_negation(self, node):
        return NegatedExpression((yield self._clone(node.expr)))

    def _clone_presence(self, node):
        return PresenceExpression((yield self._clone(node.expr)))

    def _clone_alias(self, node):
        return AliasedExpression((yield self._clone(node.expr)), node.alias_name)

    def _clone_call(self, node):
        args = []
        for arg in node.args:
            if isinstance(arg, list):
                items = []
                for item in arg:
                    items.append((yield self._clone(item)))
                args.append(items)
            else:
                args.append((yield self._clone(arg)))
        return FunctionCallExpression(node.func_name, args)

    def replace_node(self, node):
        return drive(self._replace(node))

    def _replace(self, node):
        if node is None:
            return None
        if _is(node, PrimitiveReference):
            name = node.var_name
            if name in self.prim_map and name not in self._resolving:
                binding = self.prim_map[name]
                copy = self.clone_node(binding)
                # The copy is rewritten too: a binding through another variable (x == y + 1,
                # y == p.age) puts p.age + 1 in place of x. A variable met again inside its own
                # binding (x == y + 1, y == x - 1) stays a variable, which the engine refuses.
                self._resolving.add(name)
                try:
                    copy = yield self._replace(copy)
                finally:
                    self._resolving.discard(name)
                if copy is not binding:
                    _mark_binding_copy(copy)
                return copy
            return node
        if _is(node, PropertyReferenceCall):
            node.target = yield self._replace(node.target)
            node.prop_ref = yield self._replace(node.prop_ref)
        elif isinstance(node, Expression):
            node.left = yield self._replace(node.left)
            node.right = yield self._replace(node.right)
        elif _is(node, AggregateExpression):
            node.arg = yield self._replace(node.arg)
            for name in ("_filters", "_per"):
                entries = []
                for entry in getattr(node, name) or ():
                    entries.append((yield self._replace(entry)))
                setattr(node, name, entries)
        elif kind_of(node) in (NegatedExpression, PresenceExpression, AliasedExpression):
            node.expr = yield self._replace(node.expr)
        elif _is(node, FunctionCallExpression):
            args = []
            for arg in node.args:
                if isinstance(arg, list):
                    items = []
                    for item in arg:
                        items.append((yield self._replace(item)))
                    args.append(items)
                else:
                    args.append((yield self._replace(arg)))
            node.args = args
        elif isinstance(node, CaseChainKind):
            arms = []
            for arm in node.arms:
                arms.append((yield self._replace(arm)))
            node.arms = arms
        return node

    def is_binding_filter(self, node):
        """An equality that bound a variable: a candidate to restate its binding.

        Either a variable of this query stands on one side, or one side is a
        copy that replaced a variable (an equality shared with a nested query
        that was unified first).
        """
        if not isinstance(node, Expression) or node.op not in _BINDING_OPERATORS:
            return False
        for side in (node.left, node.right):
            if _is(side, PrimitiveReference) and side.var_name in self.prim_map:
                return True
            if _is_binding_copy(side):
                return True
        return False


def _is_tautology(node):
    if not isinstance(node, Expression) or node.op not in _BINDING_OPERATORS:
        return False
    a, b = node.left, node.right
    if isinstance(a, PropertyReference) and isinstance(b, PropertyReference):
        return _same_property_read(a, b)
    if _is_union_column(a) and _is_union_column(b):
        return a.union_query is b.union_query and a.idx == b.idx
    if _is_query_column(a) and _is_query_column(b):
        return a.query is b.query and a.idx == b.idx
    return _text(a) == _text(b)


# -- rewriting ---------------------------------------------------------------

def _rewrite_query(q, prim_all_mappings, rewrite):
    """Puts the canonical bindings in place of the variables of `q`'s projections, grouping and
    filters, drops the filters that only restate a binding and ties every further binding to its
    canonical one with an equality filter."""
    q.projections = [rewrite.replace_node(p) for p in q.projections]
    grouping = getattr(q, "grouping", None)
    if grouping:
        q.grouping = [rewrite.replace_node(g) for g in grouping]

    new_filters = []
    for entry in q.filters:
        # Only a filter that bound a variable can turn into a restatement of
        # its binding; a user's own `a = a` keeps its NULL filtering.
        restates = rewrite.is_binding_filter(entry)
        rewritten = rewrite.replace_node(entry)
        if restates and _is_tautology(rewritten):
            continue
        new_filters.append(rewritten)

    for name, bindings in prim_all_mappings.items():
        if len(bindings) < 2:
            continue
        canonical = rewrite.prim_map[name]
        for other in bindings:
            if other is canonical:
                continue
            if _text(other) == _text(canonical):
                continue
            if _same_property_read(other, canonical):
                continue
            new_filters.append(rewrite.replace_node(
                Expression(rewrite.clone_node(other), "=", rewrite.clone_node(canonical))))

    q.filters = new_filters


_BINDING_COPY_MARK = "_unified_binding_copy"


def _mark_binding_copy(node):
    try:
        object.__setattr__(node, _BINDING_COPY_MARK, True)
    except (AttributeError, TypeError):
        pass


def _is_binding_copy(node):
    try:
        return bool(_fields(node).get(_BINDING_COPY_MARK, False))
    except (AttributeError, TypeError):
        return False
