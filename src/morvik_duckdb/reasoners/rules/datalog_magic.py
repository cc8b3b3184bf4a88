"""Magic sets: narrowing the evaluation of rules to the entities a query pins.

When the query being answered compares a concept's identity with literals, a rule-derived property of
that concept need only be derived for those entities and for the entities whose values flow into them.
`apply_magic_sets` keeps, per such property, a working table `magic_<Concept>_<property>_temp (id)`
seeded with the pinned identities and grown along the edges the rules walk, exposes it as the concept
`Magic_<Concept>_<property>`, and gives each rule writing the property a filter tying its head entity
to that concept. `cleanup_magic_sets` takes all of it back; the evaluation driver calls it after the
evaluation, whether that succeeded or failed.

`needed_links` tells, for a rule whose reads of a property have a shape it can follow, the only links
that carry the need of a pinned entity to the entities whose values it reads; growing along them alone
gives the smallest sound set. `member_reads` lists what a query or a rule reads, and through which
references.

Narrowing is an optimisation: where the set of relevant entities cannot be grown completely (an edge
table that cannot be read, a link stored as a foreign-key column, or the iteration cap reached while
the set still grows), the property is left un-narrowed and evaluated in full rather than for too few
entities.
"""

import datetime
import decimal

from ...dsl.concept import Concept
from ...dsl.expression import (
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ...dsl.types import String
from ...sql.quoting import quote_identifier
from ...dsl.relationship import Relationship
from ...dsl.concept_helpers import ConceptReference
from ...dsl.nodes import aggregate_kinds, child_plan, iter_children, walk
from ...dsl.property import Property
from ...dsl.aggregate_expression import AggregateExpression
from ...sql.model_session import session_of

__all__ = ["apply_magic_sets", "cleanup_magic_sets"]

MAX_GROWTH_ITERATIONS = 100


# ---------------------------------------------------------------------------
# Growth: along which edges the magic set of a property grows.

def dest_table_finder():
    """`get_dest_table` of the rule-storage module, imported when first needed, not when the package
    loads this module."""
    from ...compiler.datalog_helpers import get_dest_table

    return get_dest_table


def edge_table_of(model, prop):
    """The table of edges of a link between entities; None for a link stored as a foreign-key column.

    A relationship, or a member mapped onto a bridge table, keeps its edges in
    a table of its own (`source_id`, `target_id`); any other member is a
    column of its owner's table, which holds no edges to walk.
    """
    mapping = getattr(prop, "mapped_to", None)
    if isinstance(prop, Relationship) or (mapping is not None and hasattr(mapping, "table_name")):
        return dest_table_finder()(model, prop)
    return None


def links_entities(prop):
    """Whether a body read is an edge between entities: a relationship or member whose value is a concept."""
    return bool(getattr(prop, "is_concept_to_concept", False))


def _head_concept_refs(rule):
    """The concept references the rule's consequences write on, in consequence order."""
    refs = []
    for consequence in rule.consequences:
        prop_ref = getattr(consequence, "prop_ref", None)
        if prop_ref is not None:
            refs.append(prop_ref.concept_ref)
    return refs


def _relationship_call_endpoints(rule, rel):
    """Yield (source, target) of every call of `rel` in the rule's filters, through negations and operators:
    x.rel(y) and rel(x, y) alike, values after the target left aside."""

    def walk(node):
        if node is None:
            return
        if isinstance(node, PropertyReferenceCall):
            if node.prop_ref.prop_obj is rel:
                # A link with values takes its target first: x.rel(target, value, ...).
                target = node.target
                if isinstance(target, tuple):
                    target = target[0] if target else None
                yield node.prop_ref.concept_ref, target
        elif isinstance(node, RelationshipCall):
            if node.rel is rel and len(node.args) >= 2:
                yield node.args[0], node.args[1]
        elif isinstance(node, NegatedExpression):
            yield from walk(node.expr)
        elif isinstance(node, Expression):
            yield from walk(node.left)
            yield from walk(node.right)

    for node in rule.query.filters:
        yield from walk(node)


def _is_any(node, refs):
    return any(ref is node for ref in refs)


def head_call_directions(rule, rel):
    """The ends of `rel`'s calls that are the rule's head entity: "backward" for x.rel(head) (values
    flow from source to target), "forward" for head.rel(x); empty when no call touches a head."""
    heads = _head_concept_refs(rule)
    directions = set()
    for source, target in _relationship_call_endpoints(rule, rel):
        if _is_any(target, heads):
            directions.add("backward")
        if _is_any(source, heads):
            directions.add("forward")
    return directions


def _magic_directions_for(rule, rel):
    """{"backward"} and/or {"forward"}: which end of `rel`'s edges feeds the rule's head entity;
    "backward" when no call touches a head."""
    return head_call_directions(rule, rel) or {"backward"}


def _identity_name(concept):
    scheme = concept.get_identity_scheme()
    return next(iter(scheme)) if scheme else "id"


def _concept_of(ref):
    """The concept a member is read through: a reference's concept, or a bare concept itself; None for
    a chained navigation."""
    if isinstance(ref, Concept):
        return ref
    if isinstance(ref, PropertyReference):
        return None
    return getattr(ref, "concept", None)


def _identity_col_name(concept_ref):
    """The stored column of the first identity member of the reference's concept ("id" without one)."""
    concept = _concept_of(concept_ref)
    name = _identity_name(concept)
    member = concept.properties.get(name)
    column = getattr(member, "column_name", None) if member is not None else None
    return column or name


def _col_name(prop_ref):
    """The stored column of a property reference: its property's column name, else the name read."""
    return getattr(prop_ref.prop_obj, "column_name", None) or prop_ref.name



def _equality_edge_growth_links(rule, c_name):
    """(table, grow_col, filter_col) for each top-level filter `a.ptr == b.<identity>` between two
    references of concept `c_name`, `b` being a head reference: rows whose `ptr` is in the set bring in
    their own identity."""
    heads = _head_concept_refs(rule)
    links = []
    for node in rule.query.filters:
        if not isinstance(node, Expression) or node.op not in ("=", "=="):
            continue
        left, right = node.left, node.right
        if not isinstance(left, PropertyReference) or not isinstance(right, PropertyReference):
            continue
        if left.concept_ref is right.concept_ref:
            continue
        for pointer, target in ((left, right), (right, left)):
            if not _is_any(target.concept_ref, heads):
                continue
            pointer_concept, target_concept = _concept_of(pointer.concept_ref), _concept_of(target.concept_ref)
            if pointer_concept is None or target_concept is None:
                continue
            if pointer_concept._concept_name != c_name or target_concept._concept_name != c_name:
                continue
            if target.name != _identity_col_name(target.concept_ref):
                continue
            links.append((pointer_concept.table_name, _identity_col_name(pointer.concept_ref), _col_name(pointer)))
    return links


def _grow_magic_set(model, magic_tbl, sql):
    """Run one growth statement: True when the magic table gained rows, False when it did not.

    A statement that fails gives None (still false as a truth value), so the caller can tell a set
    that stopped growing from one whose growth could not be computed.
    """
    count_sql = "SELECT COUNT(*) FROM " + quote_identifier(magic_tbl)
    try:
        before = session_of(model).database.con.execute(count_sql).fetchone()[0]
        session_of(model).database.con.execute(sql)
        after = session_of(model).database.con.execute(count_sql).fetchone()[0]
    except Exception:
        return None
    return after > before


# Direction of growth -> (column added to the set, column matched against it).
EDGE_ENDS = {"backward": ("source_id", "target_id"), "forward": ("target_id", "source_id")}


def _growth_sql(magic_tbl, table, grow_col, match_col):
    """Add to the magic set the `grow_col` of every row of `table` whose `match_col` is in it.

    Both sides are compared as text: the set holds identities as text, and a bridge of integer
    identities would otherwise not compare with it.
    """
    magic = quote_identifier(magic_tbl)
    return ("INSERT INTO " + magic + " (id) SELECT DISTINCT CAST(" + quote_identifier(grow_col)
            + " AS VARCHAR) FROM " + quote_identifier(table) + " WHERE CAST(" + quote_identifier(match_col)
            + " AS VARCHAR) IN (SELECT id FROM " + magic + ") EXCEPT SELECT id FROM " + magic)


def _growth_statements(model, rule, c_name, magic_tbl):
    """The growth statements of one rule for one iteration; None in place of an edge with no table."""
    for bp, _kind in rule.body_properties:
        if not links_entities(bp):
            continue
        edge_table = edge_table_of(model, bp)
        if edge_table is None:
            yield None
            continue
        for direction in _magic_directions_for(rule, bp):
            yield _growth_sql(magic_tbl, edge_table, *EDGE_ENDS[direction])
    for table, grow_col, filter_col in _equality_edge_growth_links(rule, c_name):
        yield _growth_sql(magic_tbl, table, grow_col, filter_col)


def _closure_sql(model, magic_tbl, links):
    """One statement adding to the magic set everything reachable from it along the links; None when
    a link has no table of edges.

    The set grows inside one recursive query, however long the ways: no cap on the number of steps.
    """
    steps = []
    for rel, direction in links:
        edge_table = edge_table_of(model, rel)
        if edge_table is None:
            return None
        grow_col, match_col = EDGE_ENDS[direction]
        steps.append("SELECT CAST(" + quote_identifier(match_col) + " AS VARCHAR) AS m, CAST("
                     + quote_identifier(grow_col) + " AS VARCHAR) AS g FROM " + quote_identifier(edge_table))
    magic = quote_identifier(magic_tbl)
    return ("INSERT INTO " + magic + " (id) WITH RECURSIVE vesk_magic(id) AS (SELECT id FROM " + magic
            + " UNION SELECT step.g FROM vesk_magic JOIN (" + " UNION ALL ".join(steps)
            + ") step ON step.m = vesk_magic.id WHERE step.g IS NOT NULL) SELECT id FROM vesk_magic EXCEPT "
            "SELECT id FROM " + magic)


def _grow_to_fixed_point(model, scc_rules, c_name, magic_tbl, links=None):
    """Grow the magic set until an iteration adds nothing; False when the set may be incomplete.

    `links` (rule identity -> (relation, direction) pairs) replaces the walk of every edge the rules
    read by exactly the links given, followed to their end in one statement.
    """
    if links is not None:
        taken = []
        for rule in scc_rules:
            for rel, direction in links.get(id(rule), ()):
                if not any(r is rel and d == direction for r, d in taken):
                    taken.append((rel, direction))
        if not taken:
            return True
        sql = _closure_sql(model, magic_tbl, taken)
        return sql is not None and _grow_magic_set(model, magic_tbl, sql) is not None
    for _ in range(MAX_GROWTH_ITERATIONS):
        added = False
        for rule in scc_rules:
            for sql in _growth_statements(model, rule, c_name, magic_tbl):
                grew = None if sql is None else _grow_magic_set(model, magic_tbl, sql)
                if grew is None:
                    return False
                added = added or grew
        if not added:
            return True
    return False


# ---------------------------------------------------------------------------
# Sound narrowing: which entities a rule reads a property on, and the links that reach them.

# Values that read nothing.
_VALUE_LEAVES = (str, int, float, bool, bytes, decimal.Decimal, datetime.date, datetime.time, datetime.timedelta)


def member_reads(roots, scoped=False):
    """Every member the nodes under `roots` read, with the references it is read through.

    Returns {id(member): (member, [reference, ...])}: a member read or call `x.m(...)` is read
    through `x` (a reference, a bare concept, or the navigation it hangs off), a relationship check
    `Rel(x, y)` through its first argument; a member a node holds in any other field (a pattern or an
    algorithm over a whole relationship) is read through None, by no reference. A query met inside is
    read through its own fields. With `scoped`, a read inside an aggregate, a window or a nested query
    is read through None too: such a node may range over its references apart from the filters around
    it. None when a node is of a kind whose children are not declared: what it reads cannot be known.
    """
    from ...query.query import Query

    def fields_of(query):
        return [list(v) if isinstance(v, tuple) else v for k, v in vars(query).items() if k != "model"]

    reads = {}
    own_scope = aggregate_kinds() if scoped else ()
    stack = [([fields_of(r) if isinstance(r, Query) else r for r in roots], False)]

    while stack:
        nodes, inner = stack.pop()

        def note(member, through, inner=inner):
            reads.setdefault(id(member), (member, []))[1].append(None if inner else through)

        def enter(node, inner=inner):
            if inner or not isinstance(node, own_scope):
                return True
            stack.append((list(iter_children(node)), True))
            return False

        for node in walk(nodes, enter):
            if isinstance(node, (_VALUE_LEAVES, Concept, ConceptReference)):
                continue
            if isinstance(node, Query):
                stack.append((fields_of(node), inner or scoped))
                continue
            if not child_plan(type(node)):
                return None
            try:
                fields = dict(object.__getattribute__(node, "__dict__"))
            except (AttributeError, TypeError):
                fields = {}
            if isinstance(node, PropertyReference):
                member = fields.pop("prop_obj", None)
                if member is not None:
                    note(member, fields.get("concept_ref"))
            elif isinstance(node, RelationshipCall):
                note(fields.pop("rel", None), (fields.get("args") or [None])[0])
            for value in fields.values():
                for item in value if isinstance(value, (list, tuple)) else (value,):
                    if isinstance(item, (Property, Relationship)):
                        note(item, None)
    return reads


def _positive_calls(rule):
    """(source, relation, target) of the member calls every row of the rule's body satisfies: the
    top-level filters and their conjunctions."""
    pending = list(rule.query.filters)
    while pending:
        node = pending.pop()
        if isinstance(node, PropertyReferenceCall):
            yield node.prop_ref.concept_ref, node.prop_ref.prop_obj, node.target
        elif isinstance(node, Expression) and node.op == "&":
            pending.extend((node.left, node.right))


def head_ref(rule, prop):
    """The reference the rule writes `prop` on; None when its head is of another shape."""
    heads = [c for c in rule.consequences
             if getattr(getattr(c, "prop_ref", None), "prop_obj", None) is prop]
    if len(heads) != 1 or len(rule.consequences) != 1 or not isinstance(heads[0], PropertyReferenceCall):
        return None
    ref = heads[0].prop_ref.concept_ref
    return ref if isinstance(ref, ConceptReference) else None


def _head_value(value):
    """The value a head combines: the argument of a plain aggregate around it (a semiring's sum over
    the rule's rows, ranging over the body's references), else the value itself."""
    if isinstance(value, AggregateExpression) and not any(
            getattr(value, field, None) for field in ("_per", "_filters", "_over")):
        return getattr(value, "arg", None)
    return value


def needed_links(model, rule, prop, is_base):
    """The links from the rule's head entity to the entities it reads `prop` on; None when in doubt.

    Narrowing `prop` to a set of entities is sound when, for every entity of the set, the set also
    holds every entity whose `prop` the rule reads while deriving it. That holds when each read of
    `prop` in the rule (conditions and head value) is on the head entity itself, or on an entity tied
    to the head by a call `head.rel(x)` or `x.rel(head)` that every row of the body satisfies, `rel`
    being a stored link that `is_base` accepts (its edges are current before the evaluation) with
    a table of edges. Returns those (relation, direction) pairs, "forward" for `head.rel(x)` and
    "backward" for `x.rel(head)`; None for any other shape.
    """
    head = head_ref(rule, prop)
    if head is None:
        return None
    reads = member_reads(list(rule.query.filters) + [_head_value(rule.consequences[0].target)], scoped=True)
    if reads is None:
        return None
    through = reads.get(id(prop), (prop, []))[1]
    if not through and any(bp is prop for bp, _kind in rule.body_properties):
        return None  # a read that no node shows
    calls = list(_positive_calls(rule))
    links = []
    for ref in through:
        if ref is head:
            continue
        found = None
        for source, rel, target in calls:
            if not is_base(rel) or edge_table_of(model, rel) is None:
                continue
            if source is head and target is ref:
                found = (rel, "forward")
            elif source is ref and target is head:
                found = (rel, "backward")
            if found is not None:
                break
        if found is None:
            return None
        if not any(rel is found[0] and direction == found[1] for rel, direction in links):
            links.append(found)
    return links


# ---------------------------------------------------------------------------
# Rewriting and clean-up.

def _table_exists(model, name):
    row = session_of(model).database.con.execute(
        "SELECT COUNT(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?) AND schema_name = current_schema()",
        [name],
    ).fetchone()
    return bool(row and row[0])


def _declare_magic_concept(model, c_name, prop, magic_tbl, tables, concepts):
    name = "Magic_" + c_name + "_" + prop.name
    if name in session_of(model).schema.concepts:
        del session_of(model).schema.concepts[name]
    default_table = name.lower()
    existed = _table_exists(model, default_table)
    concept = model.Concept(name, identify_by={"id": String})
    created = getattr(concept, "table_name", None)
    concept.table_name = magic_tbl
    concepts.append(name)
    # The table the declaration made goes with the concept; one that was there before is not ours.
    if created and created != magic_tbl and not existed:
        tables.append(created)
    return concept


def _inject_filters(scc_rules, prop, concept, injected):
    for rule in scc_rules:
        head_var_ref = None
        for consequence in rule.consequences:
            prop_ref = getattr(consequence, "prop_ref", None)
            if prop_ref is not None and prop_ref.prop_obj is prop:
                head_var_ref = prop_ref.concept_ref
                break
        head_concept = None if head_var_ref is None else _concept_of(head_var_ref)
        if head_concept is None:
            continue
        magic_ref = concept.ref("magic_ref_" + str(id(rule)))
        head_identity = getattr(head_var_ref, _identity_name(head_concept))
        join_filter = Expression(magic_ref.id, "==", head_identity)
        rule.query.filters.append(join_filter)
        injected.append((rule, join_filter))


def apply_magic_sets(model, scc_props, scc_rules, bound_constants, links=None):
    """Narrow the rules of one component to the entities `bound_constants` pins.

    `bound_constants` maps a concept name to the identity values the query binds. Returns the lists
    (magic tables, magic concept names, injected (rule, filter) pairs) for `cleanup_magic_sets`. A
    failure part-way takes back what this call did before it raises. `links`, when given (rule
    identity -> the (relation, direction) pairs of `needed_links`), is the whole growth: the set
    then holds only the entities whose values the pinned ones read.
    """
    magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters = [], [], []
    try:
        for prop in scc_props:
            c_name = getattr(prop, "source_concept_name", None)
            if not c_name or c_name not in bound_constants:
                continue
            magic_tbl = "magic_" + c_name + "_" + prop.name + "_temp"
            magic = quote_identifier(magic_tbl)
            session_of(model).database.con.execute("CREATE TABLE IF NOT EXISTS " + magic + " (id VARCHAR PRIMARY KEY)")
            magic_tbls_to_cleanup.append(magic_tbl)
            session_of(model).database.con.execute("DELETE FROM " + magic)
            for value in bound_constants[c_name]:
                session_of(model).database.con.execute("INSERT INTO " + magic + " (id) VALUES (?)", [str(value)])
            concept = _declare_magic_concept(
                model, c_name, prop, magic_tbl, magic_tbls_to_cleanup, magic_concepts_to_cleanup)
            if _grow_to_fixed_point(model, scc_rules, c_name, magic_tbl, links):
                _inject_filters(scc_rules, prop, concept, injected_filters)
    except BaseException:
        try:
            cleanup_magic_sets(model, magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters)
        except Exception:
            pass  # the failure of the rewriting is the one to report
        raise
    return magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters


def cleanup_magic_sets(model, magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters):
    """Take back a magic-set rewriting: remove the injected filters (by identity), unregister the
    magic concepts and drop the magic tables. Running it again with the same lists changes nothing."""
    for rule, join_filter in injected_filters:
        filters = rule.query.filters
        for position, node in enumerate(filters):
            if node is join_filter:
                del filters[position]
                break
    for name in magic_concepts_to_cleanup:
        if name in session_of(model).schema.concepts:
            del session_of(model).schema.concepts[name]
    for table in magic_tbls_to_cleanup:
        try:
            session_of(model).database.con.execute("DROP TABLE " + quote_identifier(table))
        except Exception:
            pass
