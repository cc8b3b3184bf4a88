"""Multi-reference aggregate split.

A query that projects two or more aggregates grouped by one key, each over a
different concept reference that nothing joins to the others, cannot run as
one statement: the independent one-to-many relations meet in an implicit
join and every aggregate comes back multiplied by the others' row counts per
group. `split_multi_ref_aggregate_query` runs one sub-query per private
subject (the key columns plus that subject's aggregates) and joins the
frames on the key columns: a key is in the result only where every sub-query
returned it, as in the one statement, whose join drops a key that any
subject's filters rule out. `split_multi_ref_aggregate_sql` writes the same
split as one SQL statement for the SQL-text road.

The split is narrow: every doubt declines (returns None), and the caller then
compiles the query unchanged. Nodes and variables are keyed by object
identity, never by value.
"""

import collections
import re

from ..dsl.nodes import node_classes, walk
from ..sql.quoting import quote_identifier
from ..dsl.expression import AliasedExpression, DistinctExpression, Expression, PropertyReference
from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference
from ..dsl.node_utils import extract_variables
from ..std.aggregates import exists
from ..dsl.query_start import where_on

# Aggregates are matched by their exact class where the shape rules call for
# it (a subclass does not count).
_EQUALITY_OPS = ("==", "=")

_STRING_LITERAL = re.compile(r"'(?:[^']|'')*'")


def _query_class():
    """What the split builds its queries with, `(model, filters)` -> a query (a seam for tests)."""
    return query_on_model


def query_on_model(model, filters=None):
    """A new query on `model` holding `filters`, as the model's own `where` builds it."""
    return where_on(model, *(filters or ()))


def _expression_classes():
    return AliasedExpression, DistinctExpression, Expression


# ---------------------------------------------------------------------------
# Analysis helpers


def _is_aggregate_projection(proj, agg_ids):
    """Whether `proj`, through any number of alias wrappers, is a collected aggregate."""
    AliasedExpression, _, _ = _expression_classes()
    while True:
        if type(proj) is node_classes().AggregateExpression:
            return id(proj) in agg_ids
        if isinstance(proj, AliasedExpression):
            proj = proj.expr
            continue
        return False


def _collect_aliases(exprs):
    """Identity of each aliased projection node (one distinct level opened) -> alias text."""
    AliasedExpression, DistinctExpression, _ = _expression_classes()
    mapping = {}
    for node in exprs:
        if isinstance(node, AliasedExpression):
            mapping[id(node)] = node.alias_name
        elif isinstance(node, DistinctExpression):
            for inner in node.exprs:
                if isinstance(inner, AliasedExpression):
                    mapping[id(inner)] = inner.alias_name
    return mapping


def _identity_names(concept):
    identify_by = getattr(concept, "identify_by", None)
    if not identify_by:
        return ()
    return tuple(sorted(str(name) for name in identify_by.keys()))


def _per_key_signature(per_args):
    """A comparable key of one aggregate's grouping arguments, in argument order.

    A concept, a reference of it, and a read of its single identity column
    give the same entry; any other member read is keyed by its owner and name;
    everything else by its own identity.
    """
    sig = []
    for p in per_args:
        concept = None
        if isinstance(p, ConceptReference):
            concept = p.concept
        elif isinstance(p, Concept):
            concept = p
        if concept is not None:
            sig.append((id(concept), "concept", _identity_names(concept)))
            continue
        if isinstance(p, PropertyReference):
            owner = p.concept_ref
            if isinstance(owner, ConceptReference):
                owner = owner.concept
            names = _identity_names(owner)
            if len(names) == 1 and p.name == names[0]:
                sig.append((id(owner), "concept", names))
            else:
                sig.append((id(owner), "prop", p.name))
            continue
        sig.append(("raw", id(p)))
    return tuple(sig)


def _params_referenced_in_sql(sql, params):
    """The entries of `params` whose `$name` placeholder occurs in `sql` outside string literals."""
    if not params:
        return params
    without_string_literals = _STRING_LITERAL.sub("", sql)
    kept = {}
    for name, value in params.items():
        if re.search(r"\$" + re.escape(str(name)) + r"\b", without_string_literals):
            kept[name] = value
    return kept


# ---------------------------------------------------------------------------
# The split


def _concept_ids_of(nodes):
    found = set()
    for node in nodes:
        extract_variables(node, found)
    return {id(v) for v in found}


def _ids_outside_aggregates(nodes):
    """Ids of the variables `nodes` read outside every aggregate (an existence test's count
    included): inside one, a variable that the block does not join is the aggregate's own."""
    c = node_classes()
    reads = (c.Concept, c.ConceptReference, c.PropertyReference, c.PropertyReferenceCall)
    leaves = []

    def enter(node):
        if isinstance(node, c.AggregateExpression):
            return False
        if isinstance(node, reads):
            leaves.append(node)
            return False
        return True

    for _ in walk(list(nodes), enter):
        pass
    return _concept_ids_of(leaves)


def _find(parent, i):
    while parent[i] != i:
        i = parent[i]
    return i


def _union(parent, a, b):
    root_a, root_b = _find(parent, a), _find(parent, b)
    if root_a != root_b:
        parent[root_a] = root_b


_SplitPlan = collections.namedtuple(
    "_SplitPlan", ("clusters", "key_aliases", "group_aliases", "scalars", "columns", "distinct")
)
_SplitPlan.__doc__ = """The sub-queries of an accepted split: `clusters`, a (sub-query, aggregate aliases) pair per
cluster; `key_aliases`, the key columns they share; `group_aliases`, the hidden columns of the
grouping entities' identities that the pieces are joined on besides the key; `scalars`, an
(alias, sub-query) pair per scalar aggregate; `columns`, the aliases of the result's columns in
projection order; `distinct`, whether the query's projection was one distinct(...)."""

_GROUP_PREFIX = "_split_group_"


def _group_identity_reads(per_args):
    """Reads of the identity of the groups of `per(...)`: each identity column of a concept (its
    key column "id" when it names none), any other grouping argument itself."""
    reads = []
    for p in per_args:
        concept = p.concept if isinstance(p, ConceptReference) else p if isinstance(p, Concept) else None
        if concept is None:
            reads.append(p)
            continue
        names = _identity_names(concept) or ("id",)
        reads.extend(getattr(p, name) for name in names)
    return reads


def split_multi_ref_aggregate_query(query, params=None):
    """The merged DataFrame of a per-subject split of `query`, or None to decline."""
    plan = _plan_split(query)
    if plan is None:
        return None
    frames = [sub.to_df(_sub_params(sub, params)) for sub, _ in plan.clusters]
    merged = _merge_frames(frames, plan.key_aliases + plan.group_aliases)
    merged = merged.drop(columns=plan.group_aliases)
    if plan.distinct:
        merged = merged.drop_duplicates()
    # Scalar aggregates: one value, broadcast to every row.
    for alias, sub in plan.scalars:
        scalar_df = sub.to_df(_sub_params(sub, params))
        merged[alias] = scalar_df[alias].iloc[0] if len(scalar_df) else 0
    columns = [c for c in plan.columns if c in merged.columns]
    if columns:
        merged = merged[columns]
    return merged.reset_index(drop=True)


def split_multi_ref_aggregate_sql(query):
    """The SQL text of the split of `query`: one statement joining the sub-queries' statements on
    the key columns (NULL meets NULL, as the frames' merge matches them), or None to decline.

    Declines where two clusters name a column alike: the merge of the frames loses such columns,
    and the statement could not name them apart.
    """
    plan = _plan_split(query)
    if plan is None:
        return None
    owner = {}
    for i, (_, aliases) in enumerate(plan.clusters):
        for alias in aliases:
            if alias in owner or alias in plan.key_aliases:
                return None
            owner[alias] = "__vesk_part_" + str(i)
    for j, (alias, _) in enumerate(plan.scalars):
        if alias in owner or alias in plan.key_aliases:
            return None
        owner[alias] = "__vesk_scalar_" + str(j)
    first = quote_identifier("__vesk_part_0")
    sources = "(" + plan.clusters[0][0].to_sql() + ") AS " + first
    for i, (sub, _) in enumerate(plan.clusters[1:], start=1):
        part = quote_identifier("__vesk_part_" + str(i))
        on = " AND ".join(
            first + "." + quote_identifier(k) + " IS NOT DISTINCT FROM " + part + "." + quote_identifier(k)
            for k in plan.key_aliases + plan.group_aliases
        )
        sources += " JOIN (" + sub.to_sql() + ") AS " + part + " ON " + on
    for j, (_, sub) in enumerate(plan.scalars):
        sources += " CROSS JOIN (" + sub.to_sql() + ") AS " + quote_identifier("__vesk_scalar_" + str(j))
    columns = [c for c in plan.columns if c in owner or c in plan.key_aliases] or plan.key_aliases + list(owner)
    select = ", ".join(
        quote_identifier(owner.get(c, "__vesk_part_0")) + "." + quote_identifier(c) + " AS " + quote_identifier(c)
        for c in columns
    )
    return "SELECT " + ("DISTINCT " if plan.distinct else "") + select + " FROM " + sources


def _plan_split(query):
    """The sub-queries of the per-subject split of `query` (built, not run), or None to decline."""
    shape = _split_shape(query)
    if shape is None:
        return None
    was_distinct, top_level, agg_items, scalar_agg_items, non_agg_items = shape
    subjects = _split_subjects(agg_items)
    if subjects is None:
        return None
    subject_sets, non_empty = subjects
    if _subjects_joined(query, non_empty):
        return None
    filter_ids = _filter_reads(query, non_agg_items, non_empty)
    if filter_ids is None:
        return None
    clusters, order = _clusters_of(agg_items, subject_sets, non_empty)
    keys = _key_projections(top_level, agg_items, scalar_agg_items)
    if keys is None:
        return None
    alias_of, key_aliases, aliased_non_agg_projections, projected = keys
    built = _cluster_queries(
        query, was_distinct, agg_items, clusters, order, filter_ids, aliased_non_agg_projections, projected, alias_of
    )
    if built is None:
        return None
    cluster_subs, group_aliases = built
    scalar_subs = _scalar_queries(query.model, scalar_agg_items, alias_of)

    # 8. Result columns in projection order.
    columns = [alias_of[id(item)] for item in top_level if id(item) in alias_of]
    return _SplitPlan(cluster_subs, key_aliases, group_aliases, scalar_subs, columns, was_distinct)


def _split_shape(query):
    """1. Shape: (was_distinct, top-level projections, the grouped aggregates, the scalar ones, the
    other projections), or None when fewer than two aggregates are grouped, or not by one key."""
    AliasedExpression, DistinctExpression, _ = _expression_classes()
    projections = list(query.projections)
    was_distinct = len(projections) == 1 and isinstance(projections[0], DistinctExpression)
    top_level = list(projections[0].exprs) if was_distinct else projections
    agg_items, scalar_agg_items = [], []
    for item in top_level:
        inner = item.expr if isinstance(item, AliasedExpression) else item
        if type(inner) is not node_classes().AggregateExpression:
            continue
        if inner._per:
            agg_items.append((item, inner))
        else:
            scalar_agg_items.append((item, inner))
    if len(agg_items) < 2:
        return None
    non_agg_items = [item for item in top_level
                     if type(item.expr if isinstance(item, AliasedExpression) else item)
                     is not node_classes().AggregateExpression]
    per_signature = _per_key_signature(agg_items[0][1]._per)
    if any(_per_key_signature(agg._per) != per_signature for _, agg in agg_items[1:]):
        return None
    return was_distinct, top_level, agg_items, scalar_agg_items, non_agg_items


def _split_subjects(agg_items):
    """2. Subjects: the variables of each aggregate's argument beyond the key, as (the set of each
    aggregate, the distinct non-empty sets); None unless two or more sets share no variable."""
    grouping_key_ids = _concept_ids_of(agg_items[0][1]._per)
    subject_sets = [
        frozenset(_concept_ids_of([agg.arg]) - grouping_key_ids) for _, agg in agg_items
    ]
    # Aggregates over the same subjects share one cluster (step 4): their subject set counts once.
    non_empty = list(dict.fromkeys(s for s in subject_sets if s))
    if len(non_empty) < 2:
        return None
    seen = set()
    for subjects in non_empty:
        if subjects & seen:
            return None
        seen |= subjects
    return subject_sets, non_empty


def _subjects_joined(query, non_empty):
    """3. Joins: whether equality filters tie every private subject together."""
    _, _, Expression = _expression_classes()
    parent = list(range(len(non_empty)))
    for f in query.filters:
        if not (isinstance(f, Expression) and f.op in _EQUALITY_OPS):
            continue
        left_ids = _concept_ids_of([f.left])
        right_ids = _concept_ids_of([f.right])
        touched = [
            i for i, subjects in enumerate(non_empty) if subjects & left_ids or subjects & right_ids
        ]
        for a, b in zip(touched, touched[1:]):
            _union(parent, a, b)
    return len({_find(parent, i) for i in range(len(non_empty))}) == 1


def _filter_reads(query, non_agg_items, non_empty):
    """The variables each filter reads, or None when a filter relates the subjects of two clusters.

    What a filter reads: the variables outside its aggregates, and inside them those the block
    joins. A variable read only inside an aggregate or an existence test is that test's own
    (`not_exists(o).where(o.customer == p)` is a condition on `p` alone), so such a filter
    holds in every sub-query, not only in the one of a subject that shares its variable: the
    sub-queries must keep the same rows, or their windows and joined keys disagree.
    """
    block_ids = _ids_outside_aggregates(list(query.filters) + non_agg_items)
    filter_ids = [_ids_outside_aggregates([f]) | (_concept_ids_of([f]) & block_ids) for f in query.filters]
    # A filter that reads the private subjects of two clusters relates them;
    # no single sub-query can apply it, and leaving it out changes what each
    # aggregate counts. Such a query is not split.
    for ids in filter_ids:
        if sum(1 for subjects in non_empty if subjects & ids) > 1:
            return None
    return filter_ids


def _clusters_of(agg_items, subject_sets, non_empty):
    """4. Clusters, by subject set; a key-only aggregate joins the first. (items per set, set order)"""
    clusters, order = {}, []
    for (item, agg), subjects in zip(agg_items, subject_sets):
        key = subjects if subjects else non_empty[0]
        if key not in clusters:
            clusters[key] = []
            order.append(key)
        clusters[key].append(item)
    return clusters, order


def _key_projections(top_level, agg_items, scalar_agg_items):
    """5. Key projections: (alias of each projection by id, the key aliases, the key projections
    aliased, each grouped aggregate aliased), or None when no projection is a key."""
    AliasedExpression, _, _ = _expression_classes()
    agg_ids = {id(agg) for _, agg in agg_items} | {id(agg) for _, agg in scalar_agg_items}
    non_agg_projections = [p for p in top_level if not _is_aggregate_projection(p, agg_ids)]
    if not non_agg_projections:
        return None
    alias_of = _collect_aliases(top_level)
    key_aliases, aliased_non_agg_projections = [], []
    for i, proj in enumerate(non_agg_projections):
        if id(proj) in alias_of:
            key_aliases.append(alias_of[id(proj)])
            aliased_non_agg_projections.append(proj)
        else:
            synth_alias = "_split_key_" + str(i)
            alias_of[id(proj)] = synth_alias
            key_aliases.append(synth_alias)
            aliased_non_agg_projections.append(AliasedExpression(proj, synth_alias))

    # A grouped aggregate without an alias is named so that the merge can
    # find its column and keep it in the result.
    projected = {}
    for j, (item, agg) in enumerate(agg_items):
        if id(item) in alias_of:
            projected[id(item)] = item
        else:
            alias_of[id(item)] = "_split_agg_" + str(j)
            projected[id(item)] = AliasedExpression(item, alias_of[id(item)])
    return alias_of, key_aliases, aliased_non_agg_projections, projected


def _cluster_queries(query, was_distinct, agg_items, clusters, order, filter_ids, aliased_non_agg_projections,
                     projected, alias_of):
    """6. Sub-queries, one per cluster: ([(sub-query, its aggregates' aliases)], the group
    identity aliases), or None when the clusters' groups are not read alike.

    The key columns need not tell the groups apart (a name that two groups share, or that
    neither has): each piece also returns the identity of its groups, and the pieces are
    joined on it too, so that a group's aggregates never meet another group's.
    """
    AliasedExpression, DistinctExpression, _ = _expression_classes()
    per_of_item = {id(item): agg._per for item, agg in agg_items}
    group_aliases = []
    query_class = _query_class()
    model = query.model
    cluster_subs = []
    presence = _presence_of_clusters(query, order, agg_items, filter_ids)
    for key in order:
        other_ids = frozenset().union(*(k for k in order if k is not key))
        sub_filters = [f for f, ids in zip(query.filters, filter_ids) if not ids & other_ids]
        sub_filters += [test for other, test in presence if other is not key]
        reads = _group_identity_reads(per_of_item[id(clusters[key][0])])
        if not group_aliases:
            group_aliases = [_GROUP_PREFIX + str(j) for j in range(len(reads))]
        elif len(reads) != len(group_aliases):
            return None
        group_projs = [AliasedExpression(r, a) for r, a in zip(reads, group_aliases)]
        sub_projs = (
            aliased_non_agg_projections + group_projs + [projected[id(item)] for item in clusters[key]]
        )
        sub = query_class(model, sub_filters)
        if was_distinct:
            sub.select(DistinctExpression(sub_projs))
        else:
            sub.select(*sub_projs)
        cluster_subs.append((sub, [alias_of[id(item)] for item in clusters[key]]))
    return cluster_subs, group_aliases


def _scalar_queries(model, scalar_agg_items, alias_of):
    """7. Scalar aggregates, each a query of its own over the aggregate's filters: [(alias, sub-query)]."""
    AliasedExpression, _, _ = _expression_classes()
    query_class = _query_class()
    scalar_subs = []
    for i, (item, agg) in enumerate(scalar_agg_items):
        alias = alias_of.get(id(item))
        if alias is None:
            alias = "_split_scalar_" + str(i)
            alias_of[id(item)] = alias
            projection = AliasedExpression(item, alias)
        elif not isinstance(item, AliasedExpression):
            projection = AliasedExpression(item, alias)
        else:
            projection = item
        sub = query_class(model, list(getattr(agg, "_filters", None) or []))
        sub.select(projection)
        scalar_subs.append((alias, sub))
    return scalar_subs


def _presence_of_clusters(query, order, agg_items, filter_ids):
    """(cluster, existence test) pairs that give every sub-query the rows of the whole statement,
    where a projected window needs them; none otherwise.

    A sub-query keeps only its own subject's filters, and the join of the pieces keeps the keys
    that every piece returned. That is the statement's answer for the aggregates, but a window
    (a rank, a total over all rows) ranges over the rows it is computed among: each piece would
    compute it over other rows, and the pieces, joined on it as a key, would no longer meet. So
    each piece also requires what the others' filters require of its row: an existence test of
    another cluster's subject under that cluster's own filters.
    """
    windows = node_classes().window_kinds
    if not any(isinstance(node, windows) for node in walk(list(query.projections))):
        return []
    tests = []
    for key in order:
        own = [f for f, ids in zip(query.filters, filter_ids) if ids & key]
        subject = _first_subject(agg_items, key)
        if own and subject is not None:
            tests.append((key, exists(subject).where(*own)))
    return tests


def _first_subject(agg_items, key):
    """The first variable of `key` that an aggregate's argument reads, in projection order."""
    for _, aggregate in agg_items:
        for node in walk(aggregate.arg):
            if id(node) in key:
                return node
            if isinstance(node, node_classes().PropertyReference) and id(node.concept_ref) in key:
                return node.concept_ref
    return None


def _sub_params(sub, params):
    if not params:
        return None
    narrowed = _params_referenced_in_sql(sub.to_sql(), params)
    return narrowed or None


def _merge_frames(frames, key_aliases):
    """Inner-merge the cluster frames on the key columns.

    Every sub-query keeps the filters on the key, and a filter on a
    cluster's own variables holds for a key only where that cluster has
    matching rows; the statement the split stands in for joins all clusters,
    so a key lives only where every cluster returned it. An outer merge would
    bring back keys that a filter of another cluster ruled out.
    """
    merged = frames[0]
    for frame in frames[1:]:
        merged = merged.merge(frame, on=key_aliases, how="inner")
    return merged
