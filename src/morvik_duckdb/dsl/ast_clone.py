"""Memoized deep copies of expression trees and queries.

The rewriting passes of the compiler change copies, never the objects the
user built. Copies share the model, its concepts, properties and
relationships and every literal value with the source. One memo (a dict from
`id` of a source object to its copy) spans one copying operation.

A copy is built by the shell its class declares (`_clone_shell`, a new
instance holding the fields that are not children), then its declared
children (`_children`, see `dsl.nodes`) are copied into it in declared
order. References, existence tests and nested-query columns carry more than
children and have their own rules. The copy runs on an explicit stack: a
left-deep chain of thousands of conditions copies without touching the
recursion limit.
"""

import functools

from .nodes import child_plan, node_classes
from .upper_kinds import QueryColumnKind, QueryKind, SetOperationColumnKind, SetOperationKind
from .node_utils import drive, get_alias

__all__ = ["clone_expression", "clone_query", "replace_variable", "substitute", "variable_replacer"]


@functools.cache
def _shell_of(klass):
    """The clone shell a class declares itself, or None.

    A shell is the classmethod `_clone_shell(cls, source)`, declared beside the
    class's `_children`: it builds a new instance holding the source's fields
    that are not children; a child field is set after it, or keeps its empty
    list. Only a class's own declaration counts: a subclass that does not
    declare one is no kind the cloner copies this way.
    """
    if "_clone_shell" in vars(klass):
        return klass._clone_shell
    return None


def clone_query(query, memo=None):
    """Copy a `Query` or `UnionQuery` (anything else is returned unchanged)."""
    if memo is None:
        memo = {}
    if id(query) in memo:
        return memo[id(query)]
    if isinstance(query, SetOperationKind):
        import copy

        duplicate = copy.copy(query)
        memo[id(query)] = duplicate
        duplicate.queries = [clone_query(member, memo) for member in query.queries]
        duplicate.projections = [clone_expression(p, memo) for p in query.projections]
        return duplicate
    if isinstance(query, QueryKind):
        duplicate = type(query)(query.model)
        memo[id(query)] = duplicate
        duplicate.filters = [clone_expression(f, memo) for f in query.filters]
        duplicate.projections = [clone_expression(p, memo) for p in query.projections]
        if hasattr(query, "_graph_ctes"):
            duplicate._graph_ctes = dict(query._graph_ctes)
        grouping = getattr(query, "grouping", None)
        if grouping:
            duplicate.grouping = [clone_expression(g, memo) for g in grouping]
        if getattr(query, "_is_rollup", False):
            duplicate._is_rollup = True
        if getattr(query, "_allow_cross_join", False):
            duplicate._allow_cross_join = True
        return duplicate
    return query


def clone_expression(expr, memo=None):
    """A deep copy of an expression tree, memoized by object identity.

    Kinds the cloner does not know are returned as they are (and recorded in
    the memo as their own copy).
    """
    if expr is None:
        return None
    if memo is None:
        memo = {}
    return drive(_clone(expr, memo))


def _clone_list(items, memo):
    """A new list of the copies of `items`; an item that is a list is copied as a new list."""
    copies = []
    for item in items:
        if isinstance(item, list):
            copy = yield _clone_list(item, memo)
        else:
            copy = yield _clone(item, memo)
        copies.append(copy)
    return copies


def _copy_reference_fields(source, target, skipped, memo):
    """Carry every acquired field of a reference over, copying nested references."""
    c = node_classes()
    reference_kinds = (c.PropertyReference, c.ConceptReference)
    fields = object.__getattribute__(source, "__dict__")
    target_fields = object.__getattribute__(target, "__dict__")
    for key, value in list(fields.items()):
        if key in skipped:
            continue
        if type(value) in reference_kinds:
            value = yield _clone(value, memo)
        target_fields[key] = value


def _clone(expr, memo):
    if expr is None:
        return None
    key = id(expr)
    if key in memo:
        return memo[key]
    make = type(expr)
    c = node_classes()

    shell = _shell_of(make)
    if shell is not None:
        node = shell(expr)
        memo[key] = node
        for name, is_collection in child_plan(make):
            if is_collection:
                value = getattr(expr, name, None)
                if value is not None:
                    setattr(node, name, (yield _clone_list(value, memo)))
            else:
                setattr(node, name, (yield _clone(getattr(expr, name), memo)))
        return node
    if make is c.PropertyReference:
        # `name` read plainly off a navigation to a concept that has a member `name` is that member.
        node = make(None, object.__getattribute__(expr, "name"), expr.prop_obj)
        memo[key] = node
        node.concept_ref = yield _clone(expr.concept_ref, memo)
        yield _copy_reference_fields(expr, node, ("concept_ref", "name", "prop_obj"), memo)
        return node
    if make is c.ConceptReference:
        node = make(expr.concept, expr.alias)
        memo[key] = node
        yield _copy_reference_fields(expr, node, ("concept", "alias"), memo)
        return node
    if make is c.ExistsExpression:
        node = make(None, expr.op == "==")
        memo[key] = node
        agg = yield _clone(expr._agg, memo)
        node.left = agg
        node._agg = agg
        return node
    if isinstance(expr, QueryColumnKind):
        query = clone_query(expr.query, memo)
        node = make(query, expr.idx)
        memo[key] = node
        return node
    if isinstance(expr, SetOperationColumnKind):
        union = clone_query(expr.union_query, memo)
        node = make(union, expr.idx)
        memo[key] = node
        return node
    if isinstance(expr, (QueryKind, SetOperationKind)):
        return clone_query(expr)
    memo[key] = expr
    return expr


_ATOMIC = (str, bytes, int, float, complex, bool)


def substitute(expr, replace, on_opaque=None):
    """A copy of `expr` in which `replace` has swapped nodes; what did not change is shared.

    `replace(node)` gives the node to put in place of `node`, or None to keep it
    and look below it. A node with a changed child is rebuilt through its clone
    shell, so the copy keeps its own class and every field that is no child (an
    optional mark, a strict flag, a separator); a property reference is rebuilt
    with its acquired fields. Kinds the cloner cannot rebuild come back as they
    are, each shown to `on_opaque(node)` first when that is given. Nothing given
    is changed.
    """
    return drive(_substitute(expr, replace, on_opaque, {}))


def replace_variable(expr, old_var, new_var):
    """`expr` with every mention of the variable `old_var` replaced by `new_var`.

    A mention is the object `old_var` itself or a concept reference with the
    same alias; property reads through it are rebuilt on `new_var`, and every
    node above a change is rebuilt (keeping its class and fields). What does
    not change is shared; nothing given is changed.
    """
    return substitute(expr, variable_replacer(old_var, new_var))


def variable_replacer(old_var, new_var):
    """The `substitute` callback of `replace_variable`."""
    old_alias = get_alias(old_var)
    reference = node_classes().ConceptReference

    def replace(node):
        if node is old_var:
            return new_var
        if isinstance(node, reference) and get_alias(node) == old_alias:
            return new_var
        return None

    return replace


def _substitute_items(items, replace, on_opaque, memo):
    """A new list of the substituted items (nested lists likewise), or `items` when none changed."""
    copies = []
    changed = False
    for item in items:
        if isinstance(item, list):
            copy = yield _substitute_items(item, replace, on_opaque, memo)
        else:
            copy = yield _substitute(item, replace, on_opaque, memo)
        changed = changed or copy is not item
        copies.append(copy)
    return copies if changed else items


def _substitute(expr, replace, on_opaque, memo):
    if expr is None or isinstance(expr, _ATOMIC):
        return expr
    key = id(expr)
    if key in memo:
        return memo[key]
    swapped = replace(expr)
    if swapped is not None:
        memo[key] = swapped
        return swapped
    memo[key] = expr
    if isinstance(expr, list):
        result = yield _substitute_items(expr, replace, on_opaque, memo)
        memo[key] = result
        return result
    make = type(expr)
    c = node_classes()
    shell = _shell_of(make)
    if shell is not None:
        values = []
        changed = False
        for name, is_collection in child_plan(make):
            value = getattr(expr, name, None)
            if is_collection and isinstance(value, (list, tuple)):
                new = yield _substitute_items(list(value), replace, on_opaque, memo)
                changed = changed or any(a is not b for a, b in zip(new, value))
            else:
                new = yield _substitute(value, replace, on_opaque, memo)
                changed = changed or new is not value
            values.append((name, is_collection, value, new))
        if not changed:
            return expr
        node = shell(expr)
        for name, is_collection, value, new in values:
            if is_collection and value is None:
                continue
            setattr(node, name, list(new) if is_collection and isinstance(new, (list, tuple)) else new)
        memo[key] = node
        return node
    if make is c.PropertyReference:
        fields = object.__getattribute__(expr, "__dict__")
        concept_ref = fields.get("concept_ref")
        new_ref = yield _substitute(concept_ref, replace, on_opaque, memo)
        acquired = {}
        changed = new_ref is not concept_ref
        for name, value in list(fields.items()):
            if name in ("concept_ref", "name", "prop_obj"):
                continue
            if isinstance(value, c.BaseExpression):
                new = yield _substitute(value, replace, on_opaque, memo)
                changed = changed or new is not value
                value = new
            acquired[name] = value
        if not changed:
            return expr
        node = make(new_ref, fields.get("name"), fields.get("prop_obj"))
        object.__getattribute__(node, "__dict__").update(acquired)
        memo[key] = node
        return node
    if make is c.ExistsExpression:
        agg = expr._agg
        new_agg = yield _substitute(agg, replace, on_opaque, memo)
        if new_agg is agg:
            return expr
        node = make(new_agg, expr.op == "==")
        memo[key] = node
        return node
    if make is c.ConceptReference:
        # A navigation (`o.customer`) reached from a swapped variable is a navigation from its
        # replacement: a reference of its own, joined through the rebuilt path.
        path = getattr(expr, "relationship_path", None)
        if isinstance(path, c.PropertyReference):
            new_path = yield _substitute(path, replace, on_opaque, memo)
            if new_path is not path:
                node = new_path.ref()
                memo[key] = node
                return node
        return expr
    if on_opaque is not None and not isinstance(expr, (c.Concept, c.ConceptReference)):
        on_opaque(expr)
    return expr
