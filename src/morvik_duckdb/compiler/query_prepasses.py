"""Rewrites of a query's working copy, run after cloning and before serialization.

Every pass takes the copy its caller made (a `Query` or a `UnionQuery`),
rewrites it in place and returns nothing. Two roads run them, each with its
own set (the table of `compiler/prepass_roads.py`):

- `compile_query`: `inline_nested_queries`, `reject_correlated_nested_queries`,
  `rewrite_where_only_per_aggregate_filters_as_semijoin`, `unify_primitives`
  (module `primitive_unification`), `run_unified_prepasses_post_unify`;
- the table-name road of `Query.to_df`: `inline_nested_queries`,
  `reject_correlated_nested_queries`,
  `rewrite_where_only_per_aggregate_filters_as_semijoin`,
  `auto_inject_group_keys`, `materialize_ungrouped_top_sort_key_aggregates`,
  `extract_union_ctes`.

`run_unified_prepasses_post_unify` is the last three of the second set in the
compile road's variants (`auto_inject_group_keys` with other keys,
`register_embedded_queries` with the compile rule, `inject_sort_and_group_keys`
with the node its walk found).

This module imports only the node registry (`dsl.nodes`) and the compiler's
node utilities (`dsl.node_utils`, which import only the registry) when it loads:
the node, query and concept modules import the compiler, so each pass looks
up the rest of what it needs when it runs.
Nodes are recognised by their classes through the registry, compared by
identity (`==`
on a node builds a comparison) and walked on explicit stacks (`drive`), so a
filter of thousands of chained conditions never reaches the interpreter's
recursion limit. Concepts and concept references answer unknown attribute
names by resolving model members, so the walkers read only their own fields
or the names those two always refuse (`left`, `right`, `expr`, `exprs`,
`arg`, `args`).
"""

from collections import namedtuple

from ..dsl.nodes import (
    any_operand,
    declares_field,
    field_of,
    iter_children,
    iter_operands,
    kind_of,
    node_classes,
    walk,
)
from ..dsl.node_utils import (
    drive,
    extract_variables,
    get_alias,
    is_aggregate_or_window_shaped,
)
from ..dsl.ast_clone import clone_expression
from ..dsl.expression import AliasedExpression, DistinctExpression, Expression, PropertyReference
from ..dsl.aggregate_expression import AggregateExpression
from ..dsl.concept import Concept
from ..dsl.property import Property
from ..sql.model_session import session_of
from ..dsl.upper_kinds import (
    CaseChainKind,
    QueryColumnKind,
    QueryKind,
    SetOperationColumnKind,
    SetOperationKind,
)
from ..sql.refusals import QueryShapeError

_LITERAL_TYPES = (int, float, str, bool)

_THRESHOLD_OPERATORS = (">", "<", ">=", "<=", "==", "!=")

_EMBEDDED_AGGREGATE_MESSAGE = (
    "an aggregate over an embedded query (e.g. count(<query>)/sum(<query>)) can only be "
    "combined with other projections up to the point where its own CTE would need to be "
    "joined against the rest of the SELECT list -- doing so silently cross-joins and inflates "
    "every aggregate in the result. Compute the embedded-query aggregate in its own separate "
    "query, or restructure to avoid selecting it alongside another projection."
)


# ---------------------------------------------------------------------------
# Small shared tools


def _is_union(node):
    return isinstance(node, SetOperationKind)


def _is_query(node):
    return isinstance(node, QueryKind)


def _children(node, name):
    """The entries of a sequence field (absent, None or empty: no entries)."""
    value = field_of(node, name)
    if not value:
        return ()
    return value


def _key_expr(key):
    """What a sort key orders by: its `expr`, or the key itself when bare."""
    if declares_field(key, "expr"):
        return key.expr
    return key


def _has_grouping(query):
    return bool(getattr(query, "grouping", None))


# ---------------------------------------------------------------------------
# Nested-query inlining and concept-alias collection


def inline_nested_queries(q):
    """Fold every nested query standing directly in `filters` into its filters.

    A nested query reads as the conjunction of its filters, in the position
    where it stood; its projections, grouping and options are dropped. Each
    nested query's filters are copied with one memo, so nodes they share stay
    shared in the copies. Queries inside expressions, unions used as filters
    and queries in projections stay as they are.
    """
    if _is_union(q):
        for member in q.queries:
            inline_nested_queries(member)
        return
    new_filters = []
    for entry in q.filters:
        if _is_query(entry):
            inline_nested_queries(entry)
            memo = {}
            for nested_filter in entry.filters:
                new_filters.append(clone_expression(nested_filter, memo))
        else:
            new_filters.append(entry)
    q.filters = new_filters


# Child fields the alias collector follows, per class name, in order.
def collect_concept_aliases(node, out, descend_into_queries=True):
    """Add the identity of every concept alias reachable from `node` to `out`.

    A bare `Concept` is one alias; every `ConceptReference` object is another,
    whatever its alias text. No attribute of either is read; every other node
    is entered through its declared children (`dsl.nodes.iter_children`). Column references
    into nested queries contribute their query's aliases only when
    `descend_into_queries` is true.
    """
    stack = [node]
    while stack:
        current = stack.pop()
        if current is None:
            continue
        if isinstance(current, (list, tuple)):
            stack.extend(reversed(current))
            continue
        kind = kind_of(current)
        if kind in (node_classes().Concept, node_classes().ConceptReference):
            out.add(id(current))
            continue
        children = list(iter_children(current))
        if children:
            stack.extend(reversed(children))
            continue
        if isinstance(current, QueryColumnKind):
            if descend_into_queries:
                collect_concept_aliases_from_query(current.query, out, descend_into_queries)
        elif isinstance(current, SetOperationColumnKind):
            if descend_into_queries:
                collect_concept_aliases_from_query(
                    current.union_query, out, descend_into_queries
                )


def collect_concept_aliases_from_query(query, out, descend_into_queries=True):
    """`collect_concept_aliases` over a query's filters and projections.

    For a union: over every member query, then the union's own projections.
    Grouping and ordering options are not read.
    """
    if _is_union(query):
        for member in query.queries:
            collect_concept_aliases_from_query(member, out, descend_into_queries)
        collect_concept_aliases(query.projections, out, descend_into_queries)
        return
    collect_concept_aliases(query.filters, out, descend_into_queries)
    collect_concept_aliases(query.projections, out, descend_into_queries)


# ---------------------------------------------------------------------------
# Threshold semi-join


def _aliases_of(node):
    out = set()
    collect_concept_aliases(node, out, True)
    return out


def _flatten_conjunction_leaves(node):
    """The leaves of an "&" chain, in reading order (one leaf for anything else)."""
    leaves = []
    stack = [node]
    while stack:
        current = stack.pop()
        if type(current) is Expression and current.op == "&":
            stack.append(current.right)
            stack.append(current.left)
        else:
            leaves.append(current)
    return leaves


def _is_per_less_aggregate_or_literal(node):
    def walk(node):
        if node is None or isinstance(node, _LITERAL_TYPES):
            return True
        if declares_field(node, "expr"):
            node = node.expr
        if node is None or isinstance(node, _LITERAL_TYPES):
            return True
        if type(node) is Expression and node.op == "|":
            if not (yield walk(node.left)):
                return False
            return (yield walk(node.right))
        if isinstance(node, DistinctExpression):
            for entry in node.exprs:
                if not (yield walk(entry)):
                    return False
            return True
        return isinstance(node, AggregateExpression) and not node._per

    return drive(walk(node))


def _find_per_aggregate_threshold(node):
    """The (aggregate, key) of a single-key grouped aggregate compared with a threshold."""
    if type(node) is not Expression:
        return None
    if not isinstance(node.op, str) or node.op not in _THRESHOLD_OPERATORS:
        return None
    for candidate, threshold in ((node.left, node.right), (node.right, node.left)):
        if (
            isinstance(candidate, AggregateExpression)
            and len(candidate._per) == 1
            and not isinstance(threshold, AggregateExpression)
        ):
            return candidate, candidate._per[0]
    return None


def rewrite_where_only_per_aggregate_filters_as_semijoin(q):
    """Turn a grouped-aggregate threshold filter into a membership test of its key.

    In a query that projects only per-less aggregates (or literals), a filter
    leaf `agg(x).per(k) OP t` becomes `k = <column 0 of a one-member union over
    a query of k filtered by the leaf>`, so the query stays ungrouped and its
    aggregates range over the rows of qualifying groups only. The leaf must be
    self-contained (argument, key and leaf over the same concept aliases) and
    every sibling condition that overlaps its aliases must lie inside them;
    such siblings travel into the nested query too. Every other shape is left
    exactly as it was, and an untouched filter list stays the same object.
    """
    if _is_union(q):
        for member in q.queries:
            rewrite_where_only_per_aggregate_filters_as_semijoin(member)
        return
    for projection in q.projections:
        if not _is_per_less_aggregate_or_literal(projection):
            return

    all_leaves = []
    for entry in q.filters:
        all_leaves.extend(_flatten_conjunction_leaves(entry))
    leaf_alias_pairs = [(leaf, _aliases_of(leaf)) for leaf in all_leaves]

    def sibling_restrictions(leaf, leaf_aliases):
        travelling = []
        for sibling, sibling_aliases in leaf_alias_pairs:
            if sibling is leaf or not sibling_aliases:
                continue
            if sibling_aliases.isdisjoint(leaf_aliases):
                continue
            if not sibling_aliases <= leaf_aliases:
                return None
            travelling.append(sibling)
        return travelling

    def rewrite_leaf(leaf):
        match = _find_per_aggregate_threshold(leaf)
        if match is None:
            return leaf, False
        aggregate, key = match
        arg_aliases = _aliases_of(aggregate.arg)
        key_aliases = _aliases_of(key)
        leaf_aliases = _aliases_of(leaf)
        if not (leaf_aliases == arg_aliases == key_aliases):
            return leaf, False
        siblings = sibling_restrictions(leaf, leaf_aliases)
        if siblings is None:
            return leaf, False
        nested = _new_query(q)
        nested.filters = [leaf] + siblings
        nested.projections = [key]
        wrapper = nested._as_set_operation()
        return Expression(key, "=", wrapper[0]), True

    changed = False
    new_filters = []
    for entry in q.filters:
        new_leaves = []
        entry_changed = False
        for leaf in _flatten_conjunction_leaves(entry):
            result, rewritten = rewrite_leaf(leaf)
            new_leaves.append(result)
            entry_changed = entry_changed or rewritten
        if not entry_changed:
            new_filters.append(entry)
            continue
        rebuilt = new_leaves[0]
        for leaf in new_leaves[1:]:
            rebuilt = Expression(rebuilt, "&", leaf)
        new_filters.append(rebuilt)
        changed = True
    if changed:
        q.filters = new_filters


def _new_query(q):
    """A new empty query on the model of `q`: of its class when `q` is a query (a union's
    member query is a plain one)."""
    return q._empty_query()


# ---------------------------------------------------------------------------
# Group-key injection


def _any_in_tree(node, matches):
    """Whether `matches` holds for `node` or for a node below it.

    Below a case chain lie its arms; nothing lies below a property reference;
    below any other node lie its operands (`dsl.nodes.iter_operands`).
    """
    c = node_classes()

    def below(node):
        if isinstance(node, CaseChainKind):
            return node.arms
        if isinstance(node, c.PropertyReference):
            return ()
        return iter_operands(node)

    return any_operand(node, matches, below)


def _is_collapsing_aggregate(node):
    """Whether `node` itself is an aggregate with a function (not a bare carrier)."""
    return kind_of(node) is node_classes().AggregateExpression and bool(node.func)


def _has_agg(node):
    """Whether a real, collapsing aggregate stands anywhere in `node`."""
    return _any_in_tree(node, _is_collapsing_aggregate)


def _is_grouping_exempt(node):
    """Whether a projection is an aggregate or window value (never a grouping key)."""
    def walk(node):
        if node is None:
            return False
        if isinstance(node, _LITERAL_TYPES):
            return True
        if kind_of(node) is node_classes().AggregateExpression and not node.func:
            return (yield walk(node.arg))
        if is_aggregate_or_window_shaped(node):
            return True
        if isinstance(node, CaseChainKind):
            for arm in node.arms:
                if (yield walk(arm)):
                    return True
            return False
        if isinstance(node, PropertyReference):
            return False
        if declares_field(node, "left") and declares_field(node, "right"):
            if not (yield walk(node.left)):
                return False
            return (yield walk(node.right))
        if declares_field(node, "expr"):
            return (yield walk(node.expr))
        if declares_field(node, "args"):
            for entry in node.args:
                items = entry if isinstance(entry, list) else (entry,)
                for item in items:
                    if not (yield walk(item)):
                        return False
            return True
        return False

    return drive(walk(node))


def plain_projection_entries(projections):
    """Grouping keys of the `to_df` road: the plain entries among the projections.

    A DISTINCT projection gives its entries; an entry that is an aggregate or
    window value, or a constant of the basic types, is not a key.
    """
    candidates = []
    for projection in projections:
        if isinstance(projection, DistinctExpression):
            candidates.extend(projection.exprs)
        else:
            candidates.append(projection)
    return [candidate for candidate in candidates if not _is_grouping_exempt(candidate)]


def projections_without_aggregates(projections):
    """Grouping keys of the compile road: the projections with no aggregate or window node in them.

    A DISTINCT projection is one candidate; literals and calls without
    arguments are keys.
    """
    return [p for p in projections if not _any_in_tree(p, is_aggregate_or_window_shaped)]


def auto_inject_group_keys(q, keys_of=plain_projection_entries):
    """Group a query that mixes aggregates with plain projections by the plain ones.

    The query counts as aggregated when some projection holds a real
    aggregate (also inside a window function's argument); `keys_of` picks
    the keys from the projections, in projection order (the compile road
    passes `projections_without_aggregates`). An existing non-empty grouping
    is kept as it is.
    """
    if _is_union(q):
        for member in q.queries:
            auto_inject_group_keys(member, keys_of)
        return
    if not any(_has_agg(projection) for projection in q.projections):
        return
    keys = keys_of(q.projections)
    if keys and not _has_grouping(q):
        q.grouping = list(keys)


# ---------------------------------------------------------------------------
# Sort keys and group keys of ranking and top-K nodes


def _contains_aggregate(node, visited=None):
    """Whether an `AggregateExpression` (carriers included) stands in `node`.

    Follows `left`, `right`, `expr`, `arg`, then the entries of `exprs` and
    `args` (one level into list entries); never case-chain arms, sort keys or
    grouping lists. Each node is examined once per walk.
    """
    if visited is None:
        visited = set()

    def walk(node):
        if node is None:
            return False
        if id(node) in visited:
            return False
        visited.add(id(node))
        if kind_of(node) is node_classes().AggregateExpression:
            return True
        if isinstance(node, PropertyReference):
            return False
        for name in ("left", "right", "expr", "arg"):
            if declares_field(node, name) and (yield walk(field_of(node, name))):
                return True
        for name in ("exprs", "args"):
            for entry in field_of(node, name) or ():
                items = entry if isinstance(entry, list) else (entry,)
                for item in items:
                    if (yield walk(item)):
                        return True
        return False

    return drive(walk(node))


def materialize_ungrouped_top_sort_key_aggregates(query):
    """Project the aggregate-bearing sort keys of the first ungrouped top-K filter.

    The serializer's search for aggregates does not enter a top-K node, so an
    aggregate standing only in such a sort key would leave its grouping
    unseen. Each such key is appended as `__issue84_agg_<position>`; the
    column is dropped again before rows reach the user.
    """
    if _is_union(query):
        for member in query.queries:
            materialize_ungrouped_top_sort_key_aggregates(member)
        return
    top = None
    for entry in query.filters:
        if kind_of(entry) is node_classes().TopExpression and not getattr(entry, "grouping", []):
            top = entry
            break
    if top is None:
        return
    n = len(query.projections)
    for key in top.sort_keys:
        expression = _key_expr(key)
        if _contains_aggregate(expression):
            query.projections.append(AliasedExpression(expression, "__issue84_agg_" + str(n)))
            n += 1


def _append_sort_and_group_keys(query, chosen):
    """Project the sort keys and grouping of the ranking or top-K node `chosen`."""
    sort_keys = list(chosen.sort_keys or ())
    grouping = chosen.grouping
    for position, key in enumerate(sort_keys):
        query.projections.append(
            AliasedExpression(_key_expr(key), "__sort_key_" + str(position))
        )
    count = len(sort_keys)
    for position, expression in enumerate(grouping or ()):
        query.projections.append(
            AliasedExpression(expression, "__group_key_" + str(count + position))
        )


def inject_sort_and_group_keys(query, chosen=None):
    """Project the sort and group keys of the query's ranking or top-K node.

    The node is `chosen` when given (the compile road finds its own); else the
    last ranking projection (bare or under one alias) wins over the last
    top-K filter. Sort key i becomes `__sort_key_<i>`, grouping expression j
    `__group_key_<n + j>` with n sort keys, as result post-processing reads
    them.
    """
    if chosen is not None:
        _append_sort_and_group_keys(query, chosen)
        return
    if _is_union(query):
        for member in query.queries:
            inject_sort_and_group_keys(member)
        return
    rank_node = None
    for projection in query.projections:
        inner = projection.expr if isinstance(projection, AliasedExpression) else projection
        if kind_of(inner) is node_classes().RankExpression:
            rank_node = inner
    top_node = None
    for entry in query.filters:
        if kind_of(entry) is node_classes().TopExpression:
            top_node = entry
    chosen = rank_node if rank_node is not None else top_node
    if chosen is not None:
        _append_sort_and_group_keys(query, chosen)


# ---------------------------------------------------------------------------
# Stable sub-query aliases


def _stable_cte_alias(model, sub_query, namespace="cte"):
    """One alias per model for every sub-query of the same canonical shape.

    The first sub-query of a shape claims its own alias; later ones of that
    shape and namespace get the same text. Returns None when the sub-query
    has no text alias or its signature cannot be computed: the caller then
    keeps the sub-query's own alias, which is always safe.
    """
    alias = getattr(sub_query, "alias", None)
    if not isinstance(alias, str):
        return None
    try:
        from .alias_canon import canonical_signature
        from .ast_serializer_query import serialize_query

        key = namespace + "\0" + canonical_signature(sub_query, serialize_query)
    except Exception:
        return None
    registry = session_of(model).compiling.cte_alias_registry
    if registry is None:
        registry = {}
        session_of(model).compiling.cte_alias_registry = registry
    stored = registry.get(key)
    if stored is not None:
        return stored
    registry[key] = str(alias)
    return registry[key]


# ---------------------------------------------------------------------------
# CTE-backed concepts for embedded queries


def _rename_member_projections(member):
    renamed = []
    for position, projection in enumerate(member.projections):
        column = "col_" + str(position)
        if isinstance(projection, AliasedExpression) and projection.alias_name == column:
            renamed.append(projection)
        elif isinstance(projection, AliasedExpression):
            # Renamed, not named twice: a grouping key read under two names is no longer seen as
            # the key itself.
            renamed.append(AliasedExpression(projection.expr, column))
        else:
            renamed.append(AliasedExpression(projection, column))
    member.projections = renamed


def _members(sub_query):
    if hasattr(sub_query, "queries"):
        return list(sub_query.queries)
    return [sub_query]


def _ensure_cte_concept(model, alias, first_member):
    """The CTE-backed concept named `alias`, created and registered when missing.

    Its properties are `col_0`, `col_1`, ... one per projection of the first
    member.
    """
    if alias not in session_of(model).schema.concepts:
        columns = ["col_" + str(position) for position in range(len(first_member.projections))]
        declare_cte_concept(model, alias, columns)
    return session_of(model).schema.concepts[alias]


def declare_cte_concept(model, alias, columns):
    """Declare the CTE-backed concept `alias` with one property per column name; returns it.

    The concept has no table: its rows come from a CTE of its own name that
    the reading query carries. It is registered with the engine directly,
    never by a full resync, and the model's dirty flag is left as it was found.
    A repeated column name gives one property, the later one.
    """
    from ..schema.query_concepts import register_cte_concept

    was_dirty = session_of(model).schema.dirty
    concept = Concept(model, alias, table_name=alias, sync=False)
    concept._is_cte_backed = True
    new_properties = {}
    for column in columns:
        prop = Property(
            model,
            "{Concept:" + str(alias) + "} has " + column,
            column_name=column,
            short_name=column,
            sync=False,
        )
        concept.properties[column] = prop
        new_properties[column] = prop
    register_cte_concept(model, concept, new_properties)
    session_of(model).schema.dirty = was_dirty
    return concept


def _replace_direct_refs(direct_refs, sub_query, concept):
    for container, key, referenced in direct_refs:
        if referenced is not sub_query:
            continue
        if isinstance(key, int):
            container[key] = concept
        else:
            setattr(container, key, concept)


def _store_cte_sql(query, alias, sql):
    if not hasattr(query, "_graph_ctes"):
        query._graph_ctes = {}
    query._graph_ctes[alias] = sql


def _embedded_aggregate_check_fails(query, unions_in_agg_arg, extra_condition):
    return (
        bool(unions_in_agg_arg)
        and len(query.projections) > 1
        and not getattr(query, "_is_rollup", False)
        and extra_condition
    )


# ---------------------------------------------------------------------------
# Nested queries that read the enclosing query's variables


def _embedded_queries_under(node):
    """The queries that stand in `node` or are read through a column reference
    in it, without looking inside them."""
    found = []
    for current in walk(node, lambda n: not _is_query(n) and not _is_union(n)):
        kind = kind_of(current)
        if (
            isinstance(current, (QueryKind, SetOperationKind))
            or _is_query(current)
            or _is_union(current)
        ):
            found.append(current)
        elif isinstance(current, SetOperationColumnKind):
            found.append(current.union_query)
        elif isinstance(current, QueryColumnKind):
            found.append(current.query)
    return found


def _variable_names(nodes):
    """{alias: concept name} of the references (`.ref()`) that `nodes` read.

    A bare concept is left out: it names the whole concept in every query it
    stands in, and a nested query over it is the usual way to aggregate that
    concept on its own. A reference reached by navigation is left out too:
    its source, which the walk reaches, is the variable it belongs to.
    """
    found = []

    class _Collect:
        add = found.append

    for node in nodes:
        extract_variables(node, _Collect)
    names = {}
    for variable in found:
        if (
            isinstance(variable, node_classes().ConceptReference)
            and getattr(variable, "relationship_path", None) is None
        ):
            name = getattr(getattr(variable, "concept", None), "_concept_name", None)
            names[get_alias(variable)] = name if isinstance(name, str) else get_alias(variable)
    return names


def _own_expressions(query):
    """The filters, projections and grouping keys of `query` that are its own.

    A query standing as a filter (`where(q)`, or a set operation there) is
    not nested: it is folded into the filters of the query it stands in, so
    its filters are read as that query's own, and its projections too.
    """
    own = []
    pending = [query]
    while pending:
        current = pending.pop()
        if _is_union(current):
            pending.extend(current.queries)
            continue
        for entry in current.filters:
            if _is_query(entry) or _is_union(entry):
                pending.append(entry)
            else:
                own.append(entry)
        own.extend(current.projections)
        own.extend(getattr(current, "grouping", None) or ())
    return own


def reject_correlated_nested_queries(query, enclosing=None):
    """Refuse a nested query that reads a variable of a query it stands in.

    A nested query, wherever it stands (a projection, a comparison, an
    aggregate's argument, a column reference into it), is computed on its own,
    over all of its rows, and joined to the enclosing query's rows as a whole:
    it never follows them. Where it names a reference (`.ref()`) that an
    enclosing query also ranges over, at any depth, the user meant the
    enclosing rows under a condition, and the plain reading would be the same
    value on every row (a cross product under an aggregate). The conditional
    forms say that instead. `enclosing` is {alias: concept name} of the
    variables of the queries around `query`.
    """
    if _is_union(query):
        for member in query.queries:
            reject_correlated_nested_queries(member, enclosing)
        return
    own = _own_expressions(query)
    nested = {}
    for sub_query in _embedded_queries_under(own):
        nested.setdefault(id(sub_query), (sub_query, None))
    if not nested:
        return
    for node in walk(own, lambda n: not _is_query(n) and not _is_union(n)):
        if isinstance(node, node_classes().AggregateExpression) and getattr(node, "func", None):
            for sub_query in _embedded_queries_under(node.arg):
                if nested[id(sub_query)][1] is None:
                    nested[id(sub_query)] = (sub_query, node.func)
    scope = dict(enclosing or {})
    scope.update(_variable_names(own))
    for sub_query, func in nested.values():
        for member in _members(sub_query):
            shared = [
                name
                for alias, name in _variable_names(_own_expressions(member)).items()
                if alias in scope
            ]
            if shared:
                raise QueryShapeError(_correlated_nested_query_message(sub_query, func, shared))
            reject_correlated_nested_queries(member, scope)


def _correlated_nested_query_message(sub_query, func, shared):
    """The refusal of a nested query naming `shared` concepts: under the aggregate `func`,
    else standing on its own (where a lone aggregate it selects gives the spelling)."""
    names = ", ".join(dict.fromkeys(shared))
    if func is None:
        selected = _members(sub_query)[0].projections
        lone = selected[0] if len(selected) == 1 else None
        if kind_of(lone) is node_classes().AliasedExpression:
            lone = lone.expr
        under = lone.func if kind_of(lone) is node_classes().AggregateExpression and lone.func else "count"
        head = (
            "vesk: a nested query names " + names + " of the enclosing query. A nested query is "
            "computed on its own, over all of its rows, and never follows the enclosing query's "
            "rows, so every row here would see its whole result. To compute it per row of the "
            "enclosing query"
        )
        tail = (
            "; to keep only the enclosing rows where the condition holds, put it in the "
            "enclosing query's where(...)."
        )
    else:
        under = func
        head = (
            "vesk: " + func.lower() + "(<query>) names " + names + " of the enclosing query "
            "inside its nested query. A query under an aggregate is computed on its own, over all "
            "of its rows, and never follows the enclosing query's rows, so every row or group "
            "here would see its whole result (a cross product). To " + func.lower() + " the "
            "enclosing query's rows"
        )
        tail = "."
    under = under.lower()
    # Outside the arms the case gives 0 to a sum and nothing to any other aggregate,
    # so a count counts the rows where the condition holds.
    otherwise = "0" if under == "sum" else "None"
    return (
        head + " where a condition holds, put the condition on the aggregate: " + under
        + "(x).where(cond), or use the case form " + under + "(model.where(cond).select(x) | "
        + otherwise + ")" + tail
    )


def extract_union_ctes(query):
    """Register every embedded query as a CTE-backed concept and put it in place.

    Each `UnionQuery` or `Query` standing in an expression, or read through a
    column reference, gets its projections renamed `col_0`, `col_1`, ..., a
    stable alias, a concept of that name (created and registered once per
    model), and its SQL in the outer query's `_graph_ctes`; every expression
    slot that held the query object now holds the concept. A plain `Query`
    standing as an operand of a comparison, arithmetic or a function stays in
    place: the engine compiles it as a scalar subquery, as on the compile road.
    """
    if _is_union(query):
        for member in query.queries:
            extract_union_ctes(member)
        return

    unions = {}
    unions_in_agg_arg = {}
    direct_refs = []

    def record(sub_query, container, key, in_agg_arg, direct):
        unions[id(sub_query)] = sub_query
        if in_agg_arg:
            unions_in_agg_arg[id(sub_query)] = sub_query
        if direct and container is not None:
            direct_refs.append((container, key, sub_query))

    def visit(node, container=None, key=None, in_projection=False, in_agg_arg=False,
              as_value=False):
        # `as_value`: the node is an operand of a comparison, arithmetic or a
        # function call (not the argument of an aggregate, nor a projection).
        if node is None:
            return
        kind = kind_of(node)
        if isinstance(node, SetOperationKind):
            record(node, container, key, in_agg_arg, True)
            for member in node.queries:
                extract_union_ctes(member)
        elif isinstance(node, SetOperationColumnKind):
            record(node.union_query, container, key, in_agg_arg, False)
        elif isinstance(node, QueryKind):
            # A query standing as a value stays a scalar subquery for the engine
            # (a concept in its slot would be compared by an identity it lacks).
            if not as_value:
                record(node, container, key, in_agg_arg, True)
            extract_union_ctes(node)
        elif isinstance(node, QueryColumnKind):
            record(node.query, container, key, in_agg_arg, False)
        elif isinstance(node, PropertyReference):
            return
        elif kind is node_classes().AggregateExpression:
            flag = in_projection and node.func and not node._per
            yield visit(node.arg, node, "arg", in_projection, bool(flag))
        elif declares_field(node, "expr"):
            yield visit(node.expr, node, "expr", in_projection, in_agg_arg, True)
        elif declares_field(node, "exprs"):
            exprs = node.exprs
            for position, element in enumerate(exprs):
                yield visit(element, exprs, position, in_projection, in_agg_arg, True)
        elif declares_field(node, "arg"):
            yield visit(node.arg, node, "arg", in_projection, in_agg_arg, True)
        elif declares_field(node, "args"):
            args = node.args
            for position, element in enumerate(args):
                if isinstance(element, list):
                    for inner, item in enumerate(element):
                        yield visit(item, element, inner, in_projection, in_agg_arg, True)
                else:
                    yield visit(element, args, position, in_projection, in_agg_arg, True)
        if declares_field(node, "left"):
            yield visit(node.left, node, "left", in_projection, in_agg_arg, True)
        if declares_field(node, "right"):
            yield visit(node.right, node, "right", in_projection, in_agg_arg, True)

    for entry in query.filters:
        drive(visit(entry, in_projection=False))
    for entry in query.projections:
        drive(visit(entry, in_projection=True))

    register_embedded_queries(
        query, _EmbeddedQueries(unions, unions_in_agg_arg, direct_refs), _TO_DF_EMBEDDING
    )


# What the two roads do differently with the embedded queries they found, as data:
# - check_grouped_with_own_aliases: the embedded-aggregate check also runs on
#   a grouped query whose projections range over concept aliases;
# - stable_alias: sub-queries of one shape share one alias per model;
# - sql_before_concept: the SQL is compiled before the concept is created.
_EmbeddingRule = namedtuple(
    "_EmbeddingRule", ("check_grouped_with_own_aliases", "stable_alias", "sql_before_concept")
)
_TO_DF_EMBEDDING = _EmbeddingRule(True, True, False)
_COMPILE_EMBEDDING = _EmbeddingRule(False, False, True)

# The embedded queries one walk found: by identity, those inside the argument
# of an ungrouped aggregate under a projection, and (container, key, query)
# for every slot that holds a query object itself.
_EmbeddedQueries = namedtuple("_EmbeddedQueries", ("queries", "in_agg_arg", "direct_refs"))


def register_embedded_queries(query, found, rule):
    """Turn each embedded query that a walk `found` into a CTE-backed concept in its slots.

    First the embedded-aggregate check (a `ValueError`); then, per embedded
    query: its members' projections renamed `col_0`, `col_1`, ..., its alias
    (stable per shape when the rule says so), its concept (created and
    registered once per model) and its SQL in the query's `_graph_ctes`, and
    the concept put in every slot that held the query object.
    """
    checked = not _has_grouping(query)
    if not checked and rule.check_grouped_with_own_aliases:
        outer_concept_aliases = set()
        collect_concept_aliases(query.projections, outer_concept_aliases, False)
        checked = bool(outer_concept_aliases)
    if _embedded_aggregate_check_fails(query, found.in_agg_arg, checked):
        raise QueryShapeError(_EMBEDDED_AGGREGATE_MESSAGE)

    model = query.model
    for sub_query in found.queries.values():
        members = _members(sub_query)
        for member in members:
            _rename_member_projections(member)
        if rule.stable_alias:
            stable_alias = _stable_cte_alias(model, sub_query)
            if stable_alias is not None:
                sub_query.alias = stable_alias
        alias = sub_query.alias
        if rule.sql_before_concept:
            _store_cte_sql(query, alias, sub_query.to_sql())
            _ensure_cte_concept(model, alias, members[0])
        else:
            _ensure_cte_concept(model, alias, members[0])
            _store_cte_sql(query, alias, sub_query.to_sql())
        _replace_direct_refs(found.direct_refs, sub_query, session_of(model).schema.concepts[alias])


# ---------------------------------------------------------------------------
# The unified walk of the compile road


def run_unified_prepasses_post_unify(q, is_union_member=False):
    """Group keys, union CTEs and ranking/top-K key columns: the compile road's last pass.

    It is the `to_df` road's three passes in the compile road's variants,
    after one walk (`_survey_post_unify`) that finds what they work on:

    1. `auto_inject_group_keys`, with `projections_without_aggregates` as the
       keys: a query with a collapsing aggregate under a projection and no
       grouping is grouped by its projections that hold no aggregate or
       window node.
    2. `register_embedded_queries`, compile variant: every embedded
       `UnionQuery` (as a node or through a column reference) becomes a
       CTE-backed concept named by its alias, its SQL stored in
       `_graph_ctes`; the concept replaces the union wherever the union
       object stood inside an expression.
    3. Outside union members, `inject_sort_and_group_keys` with the last
       ranking node under a projection (else the last top-K node under a
       filter): its keys are appended as `__sort_key_<i>` /
       `__group_key_<n + j>` columns.

    The members of every union met are run through this pass as union members.
    """
    if _is_union(q):
        for member in q.queries:
            run_unified_prepasses_post_unify(member, True)
        return
    found, chosen = _survey_post_unify(q)
    auto_inject_group_keys(q, projections_without_aggregates)
    register_embedded_queries(q, found, _COMPILE_EMBEDDING)
    if not is_union_member and chosen is not None:
        inject_sort_and_group_keys(q, chosen)


def _survey_post_unify(q):
    """(embedded unions, ranking or top-K node) of a query, in one walk.

    The unions are those met as nodes or through a column reference, outside
    property references; the node is the last ranking node under a projection,
    else the last top-K node under a filter, else None. The members of every
    union met are run through `run_unified_prepasses_post_unify` as members.
    """
    state = {"rank": None, "top": None}
    unions = {}
    unions_in_agg_arg = {}
    direct_refs = []

    def visit(node, in_projection=False, container=None, key=None, in_agg_arg=False):
        if node is None:
            return
        kind = kind_of(node)
        if kind is node_classes().RankExpression:
            if in_projection:
                state["rank"] = node
        elif kind is node_classes().TopExpression:
            if not in_projection:
                state["top"] = node
        elif isinstance(node, SetOperationKind):
            unions[id(node)] = node
            if in_agg_arg:
                unions_in_agg_arg[id(node)] = node
            if container is not None:
                direct_refs.append((container, key, node))
            for member in node.queries:
                run_unified_prepasses_post_unify(member, True)
        elif isinstance(node, SetOperationColumnKind):
            union = node.union_query
            unions[id(union)] = union
            if in_agg_arg:
                unions_in_agg_arg[id(union)] = union
        elif (
            isinstance(node, QueryKind)
            and key == "arg"
            and kind_of(container) is node_classes().AggregateExpression
        ):
            # An aggregate over a query's rows (`count(<query>)`) reads them as a
            # CTE; a query anywhere else stays a scalar subquery.
            unions[id(node)] = node
            if in_agg_arg:
                unions_in_agg_arg[id(node)] = node
            direct_refs.append((container, key, node))
            run_unified_prepasses_post_unify(node)
            return
        elif isinstance(node, CaseChainKind):
            # Each arm is its own slot: a union standing as an arm is replaced
            # there, never by overwriting the whole list of arms.
            arms = node.arms
            for position, arm in enumerate(arms):
                yield visit(arm, in_projection, arms, position, in_agg_arg)
        elif isinstance(node, PropertyReference):
            return

        if kind is node_classes().AggregateExpression:
            agg_arg_flag = bool(in_projection and node.func and not node._per)
        else:
            agg_arg_flag = in_agg_arg
        if declares_field(node, "expr"):
            yield visit(node.expr, in_projection, node, "expr", in_agg_arg)
        if declares_field(node, "exprs"):
            exprs = node.exprs
            for position, element in enumerate(exprs):
                yield visit(element, in_projection, exprs, position, in_agg_arg)
        if declares_field(node, "arg"):
            yield visit(node.arg, in_projection, node, "arg", agg_arg_flag)
        if declares_field(node, "args"):
            args = node.args
            for position, element in enumerate(args):
                if isinstance(element, list):
                    for inner, item in enumerate(element):
                        yield visit(item, in_projection, element, inner, in_agg_arg)
                else:
                    yield visit(element, in_projection, args, position, in_agg_arg)
        if declares_field(node, "left"):
            yield visit(node.left, in_projection, node, "left", in_agg_arg)
        if declares_field(node, "right"):
            yield visit(node.right, in_projection, node, "right", in_agg_arg)

    for entry in q.filters:
        drive(visit(entry, False))
    for entry in q.projections:
        drive(visit(entry, True))

    chosen = state["rank"] if state["rank"] is not None else state["top"]
    return _EmbeddedQueries(unions, unions_in_agg_arg, direct_refs), chosen
