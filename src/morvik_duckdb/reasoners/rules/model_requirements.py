"""Requirements: violation queries, registration, and the checks run before queries.

A requirement is a condition that must hold for every row of the model. It is
checked through a violation query, whose rows are exactly the rows that break
it: an empty result means the requirement holds. Violations are found by
set-based SQL, never by walking rows in Python: a check runs one statement
that probes every violation query for a first row.

The analysis of a condition (implication rewriting, aggregate detection, the
bare concepts of an aggregate condition and their connectivity) lives here
beside the compiler that uses it.
"""

import contextvars
import copy
import decimal
import math
import time
import warnings

from ...sql.session import _connection_lock, _engine_database_of, database_change_count
from ...compiler.ast_serializer import reads_through_navigation
from ...dsl.node_utils import extract_variables
from ...dsl.nodes import _own_fields, field_of, iter_children, node_classes
from ...query.loader_helpers import SHOWN_UNMATCHED, shown_values
from ...query.query import Query, in_timed_run, lost_primary_keys
from ...sql.execution import ONE_ROW_FROM, listed_rows
from ...sql.quoting import quote_identifier, sql_literal
from ...sql.model_session import concepts_of, declared_concepts, session_of
from . import identity_parts as identity_parts_module, ordered_identity
from .identity_parts import ProbeParts, identity_parts, large_tables
from .ordered_identity import ordered_identities
from .requirement_watch import RequirementWatch, copied_fields
from ...dsl.dsl_validation import reject_non_conditions, reject_none
from ...dsl.expression import declares_direct_supertype
from ...sql.model_session import session_of
from ...sql.refusals import RuleError

__all__ = [
    "RequirementWrapper",
    "build_identity_constraint_gql",
    "build_violation_sql",
    "check_requirements",
    "has_aggregate",
    "require",
    "rewrite_implies",
]

_AGGREGATE_OPS = frozenset({"sum", "count", "avg", "min", "max"})

_DISCONNECTED_HEAD = "Requirement condition references multiple concepts ("
_DISCONNECTED_TAIL = (
    ") purely as bare aggregate/.per() targets, with no relationship_path traversal and no "
    "connecting .where(...) join ever attached between them. Compiling this as-is would "
    "silently join these concepts with an unscoped CROSS JOIN instead of a real per-group "
    "aggregate check, making this requirement pass or fail incorrectly with no error. Add a "
    ".where(<join condition>) call connecting these concepts before this requirement is "
    "checked, e.g. model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y)."
)

_REGISTER_CONSTRAINT = "SELECT vesk_register_constraint(?, ?)"


def _classes():
    return node_classes()


# ---------------------------------------------------------------------------
# Condition analysis


def rewrite_implies(expr):
    """The condition with every `A implies B` replaced by `NOT A | B`.

    Wrapper nodes (negation, presence, alias) and two-operand expressions are
    searched; a node is rebuilt only when something below it changed, so a
    condition without an implication comes back as the very same objects and
    the nodes the caller built are never changed. A rebuilt wrapper keeps its
    own fields (a negation's `strict_sql`, an alias's name). A query's filters
    are rewritten in place (its list is replaced only when a filter changed)
    and the same query is returned. Everything else (function-call
    arguments, aggregates, leaves) is returned unchanged.
    """
    return _rewrite_implies(expr, {}, {})


def _rewrite_implies(expr, previous, current):
    """`rewrite_implies`, handing back a node that `previous` rebuilt from the same parts.

    `previous` and `current` map the id of a rebuilt source node to the pair
    (source, rebuilt node); the pairs made now are recorded in `current`.
    A repeated check of an unchanged condition so gets the very nodes of the
    check before, and the compiler's memo of the query holding them applies.
    """
    c = _classes()
    if isinstance(expr, c.Query):
        filters = [_rewrite_implies(f, previous, current) for f in expr.filters]
        if any(new is not old for new, old in zip(filters, expr.filters)):
            expr.filters = filters
        return expr
    # Post-order on an explicit stack: a left-deep chain of thousands of
    # conjuncts is rewritten without touching the recursion limit.
    done = {}
    stack = [(expr, False)]
    while stack:
        node, expanded = stack.pop()
        if id(node) in done:
            continue
        kids = _implies_children(node, c)
        if not expanded and kids:
            stack.append((node, True))
            stack.extend((kid, False) for kid in kids if id(kid) not in done)
            continue
        done[id(node)] = _rebuilt(node, c, done, previous, current)
    return done[id(expr)]


_ABSENT = object()


def _wrapped_expr(node):
    """The `expr` of a wrapper node (negation, presence, alias); `_ABSENT` for any other node."""
    return field_of(node, "expr", _ABSENT)


def _implies_children(node, c):
    """The children `rewrite_implies` searches: a wrapper's `expr`, an expression's two sides."""
    if node is None or isinstance(node, (c.Concept, c.ConceptReference, c.Query)):
        return ()
    inner = _wrapped_expr(node)
    if inner is not _ABSENT:
        return () if inner is None else (inner,)
    if isinstance(node, c.Expression):
        return tuple(kid for kid in (node.left, node.right) if kid is not None)
    return ()


def _same_value(a, b):
    if a is b:
        return True
    plain = (str, int, float, bool, type(None))
    return type(a) is type(b) and isinstance(a, plain) and a == b


def _wrapper_fields(node):
    return {k: v for k, v in vars(node).items() if k != "expr"}


def _rebuilt(node, c, done, previous, current):
    """The node over its rewritten children (itself when none changed)."""
    kids = _implies_children(node, c)
    if not kids:
        return node
    earlier = previous.get(id(node))
    earlier = earlier[1] if earlier is not None and earlier[0] is node else None
    if _wrapped_expr(node) is not _ABSENT:
        inner = done[id(kids[0])]
        if inner is kids[0]:
            return node
        fields = _wrapper_fields(node)
        if earlier is not None and earlier.expr is inner:
            kept = _wrapper_fields(earlier)
            if kept.keys() == fields.keys() and all(_same_value(kept[k], fields[k]) for k in fields):
                current[id(node)] = (node, earlier)
                return earlier
        wrapper = copy.copy(node)
        wrapper.expr = inner
        current[id(node)] = (node, wrapper)
        return wrapper
    left = done.get(id(node.left), node.left) if node.left is not None else None
    right = done.get(id(node.right), node.right) if node.right is not None else None
    if node.op == "implies":
        if (
            earlier is not None and earlier.op == "|" and earlier.right is right
            and isinstance(earlier.left, c.NegatedExpression) and earlier.left.expr is left
            and not earlier.left.strict_sql
        ):
            current[id(node)] = (node, earlier)
            return earlier
        rebuilt = c.Expression(c.NegatedExpression(left), "|", right)
    elif left is node.left and right is node.right:
        return node
    elif (
        earlier is not None and earlier.left is left and earlier.right is right
        and _same_value(earlier.op, node.op)
    ):
        current[id(node)] = (node, earlier)
        return earlier
    else:
        rebuilt = c.Expression(left, node.op, right)
    current[id(node)] = (node, rebuilt)
    return rebuilt


def has_aggregate(expr):
    """Whether the condition holds an aggregate.

    Looks through wrappers (`expr`), both sides of two-operand expressions and
    the arguments of function calls, so a rounded sum compared with a limit
    counts. Windows, rankings and top-K nodes are no aggregates; an existence
    test is (its left side is a count).
    """
    return _has_aggregate(expr, count_existence=True)


def _has_aggregate(expr, count_existence):
    """`has_aggregate`; with `count_existence` false an ungrouped existence test is no aggregate.

    Such a test (`exists(...)` without `.per`) is true or false of each row
    on its own, so a filter holding only those can stay a filter.
    """
    c = _classes()
    stack = [expr]
    while stack:
        node = stack.pop()
        if node is None or isinstance(node, (c.Concept, c.ConceptReference, c.Query)):
            continue
        if (
            not count_existence and isinstance(node, c.ExistsExpression)
            and not getattr(node.left, "_per", None)
        ):
            continue
        if _is_aggregate(node, c):
            return True
        stack.extend(_searched_children(node))
    return False


def _is_aggregate(node, c):
    return isinstance(node, c.AggregateExpression) or (isinstance(node, c.Expression) and node.op in _AGGREGATE_OPS)


def _searched_children(node):
    """The children the aggregate searches read: a wrapper's `expr`, both sides, a call's arguments."""
    children = [child for child in (field_of(node, name) for name in ("expr", "left", "right")) if child is not None]
    args = field_of(node, "args")
    if isinstance(args, (list, tuple)):
        children.extend(args)
    return children


class _IdentityCollector(list):
    """The variables an expression reads, each once by identity, in the order first met."""

    def __init__(self):
        super().__init__()
        self._seen = set()

    def add(self, item):
        if id(item) not in self._seen:
            self._seen.add(id(item))
            self.append(item)


def _variables(*exprs):
    found = _IdentityCollector()
    for expr in exprs:
        extract_variables(expr, found)
    return found


def _concept_of(variable):
    """The concept a variable ranges over, or None when it is no concept's."""
    c = _classes()
    if isinstance(variable, c.ConceptReference):
        variable = variable.concept
    return variable if isinstance(variable, c.Concept) else None


def _concepts(variables, leave_out=frozenset()):
    """The concepts of the variables, each once (by identity), in order, without `leave_out` ids."""
    concepts = []
    seen = set(leave_out)
    for variable in variables:
        concept = _concept_of(variable)
        if concept is not None and id(concept) not in seen:
            seen.add(id(concept))
            concepts.append(concept)
    return concepts


def _row_sources(variables):
    """The concepts and references that range over rows of their own (none reached by traversal).

    What a violation query selects: a concept object that the condition does
    not read itself would only be a further, unrelated variable.
    """
    c = _classes()
    return [
        v for v in variables
        if isinstance(v, c.Concept)
        or (isinstance(v, c.ConceptReference) and getattr(v, "relationship_path", None) is None)
    ]


def _traversed_concept_ids(variables):
    """Ids of the concepts reached through a relationship traversal from another variable."""
    c = _classes()
    ids = set()
    for variable in variables:
        if not isinstance(variable, c.ConceptReference):
            continue
        if getattr(variable, "relationship_path", None) is None:
            continue
        concept = variable.concept
        if isinstance(concept, c.Concept):
            ids.add(id(concept))
    return ids


def _find(parent, cid):
    while parent[cid] != cid:
        parent[cid] = parent[parent[cid]]
        cid = parent[cid]
    return cid


def _union(parent, a, b):
    root_a = _find(parent, a)
    root_b = _find(parent, b)
    if root_a != root_b:
        parent[root_a] = root_b


def _refuse_disconnected(bare_concepts, filters):
    """ValueError unless the filters join every bare concept to every other one."""
    parent = {id(concept): id(concept) for concept in bare_concepts}
    for f in filters:
        ids = [id(concept) for concept in _concepts(_variables(f)) if id(concept) in parent]
        for other in ids[1:]:
            _union(parent, ids[0], other)
    roots = {_find(parent, cid) for cid in parent}
    if len(roots) > 1:
        names = ", ".join(str(concept._concept_name) for concept in bare_concepts)
        raise RuleError(_DISCONNECTED_HEAD + names + _DISCONNECTED_TAIL)


# ---------------------------------------------------------------------------
# Violation queries


def _new_query(model, filters):
    from ...query.query import Query

    return Query(model, filters)


# The negation of `L == R` where L holds an aggregate: L differs from R, or L is missing.
_SIDES_DIFFER = "(sub.violation_lhs <> {rhs}) OR (sub.violation_lhs IS NULL)"


def _literal_sql(value):
    """The SQL literal of a plain constant (a finite number, a Boolean, a text), else None."""
    if isinstance(value, decimal.Decimal):
        # A number, not the text `sql_literal` writes for it.
        return str(value) if value.is_finite() else None
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return sql_literal(value) if isinstance(value, (bool, int, float, str)) else None


def _negated_aggregate_equality(violation, c):
    """(L, R) when the violation is the library's negation of `L == R` with an aggregate in L, read
    through no navigation; else None.

    That negation is written "L differs from R, or L is missing", which names L twice: the
    compiler then ranges the variables of L's aggregate over the query's rows (a cross join with
    their table), and an empty table hid the violation of a customer without orders. The check
    selects L and R once each and tests them in its own statement instead.
    """
    if not isinstance(violation, c.NegatedExpression) or violation.strict_sql:
        return None
    target = violation.expr
    if not isinstance(target, c.Expression) or type(target) is not c.Expression:
        return None
    if target.op not in ("=", "==") or target.right is None or not has_aggregate(target.left):
        return None
    if reads_through_navigation(target):
        return None
    return target.left, target.right


_SQL_COMPARISONS = {"=": "=", "==": "=", "!=": "<>", "<>": "<>", "<": "<", "<=": "<=", ">": ">", ">=": ">="}


def _aggregate_beside_its_navigation(violation, c):
    """(L, SQL operator, R, the target reached) when the violation is the library's negation of a
    comparison `L op R` that holds aggregates and reads a value through one navigation (one hop)
    from a row of the query (`sum(o.amount).per(o.customer) == o.customer.budget`), every
    aggregate grouped by that hop and reading through no navigation itself; else None.

    Under the negation the navigation is quantified: broken where no target is reached, or where
    the comparison over the one target reached is not true. As written, that NOT EXISTS over the
    target holds the aggregate of the query's rows, which the compiler refuses. Grouped by the
    hop, the aggregate of a row that reaches a target reads the rows that reach the same one, so
    the check asks the two halves apart.
    """
    if not isinstance(violation, c.NegatedExpression) or violation.strict_sql:
        return None
    target = violation.expr
    if type(target) is not c.Expression or target.op not in _SQL_COMPARISONS or target.right is None:
        return None
    if not has_aggregate(target) or not reads_through_navigation(target):
        return None
    hops = {}
    for variable in _variables(target):
        path = getattr(variable, "relationship_path", None) if isinstance(variable, c.ConceptReference) else None
        if path is None:
            continue
        source = getattr(path, "concept_ref", None)
        if not isinstance(path, c.PropertyReference) or getattr(source, "relationship_path", None) is not None:
            return None
        hops.setdefault((id(source), id(path.prop_obj)), (path, variable))
    if len(hops) != 1:
        return None
    ((hop, reached),) = hops.values()
    aggregates = []
    _outer_aggregates(target, c, aggregates)
    for aggregate in aggregates:
        if reads_through_navigation(aggregate) or not any(
            isinstance(key, c.PropertyReference) and key.concept_ref is hop.concept_ref
            and key.prop_obj is hop.prop_obj and getattr(key, "relationship_path", None) is None
            for key in getattr(aggregate, "_per", None) or ()
        ):
            return None
    return target.left, _SQL_COMPARISONS[target.op], target.right, reached


def _outer_aggregates(expr, c, into):
    """The aggregates of the tree that lie in no other, in `into`."""
    stack = [expr]
    while stack:
        node = stack.pop()
        if node is None or isinstance(node, (c.Concept, c.ConceptReference, c.Query)):
            continue
        if _is_aggregate(node, c):
            into.append(node)
        else:
            stack.extend(_searched_children(node))


def _select_violation(model, ranged, sources, violation, c):
    """The probes of a violation over the rows of the filters `ranged` (whose row sources are
    `sources`): a list of (query, test of the check's statement on its rows, or None for every row)."""
    sides = _negated_aggregate_equality(violation, c)
    if sides is not None:
        left, right = sides
        inner = _new_query(model, list(ranged))
        if _variables(right):
            inner.select(c.AliasedExpression(left, "violation_lhs"), c.AliasedExpression(right, "violation_rhs"))
            return [(inner, _SIDES_DIFFER.format(rhs="sub.violation_rhs"))]
        constant = _literal_sql(right)
        if constant is not None:
            # Selected beside the aggregate, a constant would be a group key: no group, and no
            # row, over an empty table, where `count(o) == 1` is broken.
            inner.select(c.AliasedExpression(left, "violation_lhs"))
            return [(inner, _SIDES_DIFFER.format(rhs=constant))]
    navigated = _aggregate_beside_its_navigation(violation, c)
    if navigated is not None and sources:
        left, op, right, reached = navigated
        nothing = _new_query(model, list(ranged)).where(c.NegatedExpression(c.PresenceExpression(reached)))
        nothing.select(*sources)
        inner = _new_query(model, list(ranged)).select(
            c.AliasedExpression(left, "violation_lhs"), c.AliasedExpression(right, "violation_rhs"))
        return [(nothing, None), (inner, "(sub.violation_lhs " + op + " sub.violation_rhs) IS NOT TRUE")]
    return [(_new_query(model, list(ranged)).select(c.AliasedExpression(violation, "violation")), "sub.violation")]


def _probes_sql(probes):
    return " UNION ALL ".join(
        "SELECT 1 FROM (" + query.to_sql() + ") sub" + ("" if test is None else " WHERE " + test)
        for query, test in probes
    )


def _narrowing(stored):
    """The filters that `RequirementWrapper.where` added to a stored violation query, in order."""
    if stored is None:
        return []
    filters = list(getattr(stored, "filters", None) or [])
    original = getattr(stored, "_original_filters", None)
    if original is None:
        return []
    kept = {id(f) for f in original}
    return [f for f in filters if id(f) not in kept]


class _CheckMemo:
    """What the previous check of one requirement built, reused while its analysis is unchanged.

    Only query objects are kept, never SQL or results: the reused query is
    compiled again at every check, and the compiler's own memo and plan
    cache decide whether anything in it changed.
    """

    __slots__ = ("rewrites", "shape", "query")

    def __init__(self):
        self.rewrites = {}
        self.shape = None
        self.query = None


def _reused(memo, shape, build):
    """`memo`'s query when it was built for the same shape, else a new one from `build`."""
    if memo is not None and memo.shape == shape:
        return memo.query
    query = build()
    if memo is not None:
        memo.shape, memo.query = shape, query
    return query


def _ids(items):
    return tuple(id(item) for item in items)


def _query_rows(condition, filters, sources, memo):
    """The SQL of a query condition selecting the rows it ranges over."""

    def build():
        probe = copy.copy(condition)
        probe.projections = list(sources)
        return probe

    shape = ("query rows", id(condition), _ids(filters), _ids(sources))
    return _reused(memo, shape, build).to_sql()


def _violation_of_query(model, condition, memo):
    c = _classes()
    filters = list(field_of(condition, "filters") or [])
    agg_filters = [f for f in filters if has_aggregate(f)]
    projected = field_of(condition, "projections") or field_of(condition, "filters", _ABSENT) is _ABSENT
    if not agg_filters:
        if projected:
            return condition.to_sql(), condition
        # A query without projections selects the rows it ranges over.
        return _query_rows(condition, filters, _row_sources(_variables(*filters)), memo), condition
    plain = [f for f in filters if not has_aggregate(f)]
    if not projected and not any(_has_aggregate(f, count_existence=False) for f in agg_filters):
        # Existence tests without `.per` hold or fail row by row: over the rows
        # the plain filters range over they stay filters, which the engine
        # compiles to (NOT) EXISTS, run by the database as an anti-join.
        sources = _row_sources(_variables(*plain))
        if sources:
            return _query_rows(condition, filters, sources, memo), condition
    # The plain filters say what the query ranges over, as they read it (the
    # references, none reached by a navigation). A concept read only inside an
    # aggregate filter (the rows an exists() looks for), or a concept object
    # beside a reference of it, is no row source of its own: listed here it
    # would become a test that its table is not empty, and an empty table
    # would hide every violation.
    concepts = _row_sources(_variables(*plain)) or _row_sources(_variables(*filters))

    def build_inner():
        violation = agg_filters[0]
        for f in agg_filters[1:]:
            violation = c.Expression(violation, "|", f)
        return _select_violation(model, concepts + plain, concepts, violation, c)

    shape = ("query aggregate", id(condition), _ids(filters), _ids(concepts))
    return _probes_sql(_reused(memo, shape, build_inner)), condition


def _violation_of_aggregate(model, condition, key, stored, refuse_disconnected, memo):
    c = _classes()
    variables = _variables(condition)
    bare = _concepts(variables, leave_out=_traversed_concept_ids(variables))
    # Every filter attached through `where` narrows the rows the aggregate reads
    # and joins its bare concepts, whatever their number.
    attached = list(getattr(stored, "filters", None) or []) if stored is not None else []
    if refuse_disconnected and stored is not None and len(bare) >= 2:
        _refuse_disconnected(bare, attached)
    # The query ranges over the bare concepts as the condition reads them: a
    # concept object beside a reference of it would be a further variable,
    # a mere test that the table is not empty, and an empty table would hide
    # the violation of an aggregate such as count(o) >= 1.
    bare_ids = {id(concept) for concept in bare}
    sources = [v for v in _row_sources(variables) if id(_concept_of(v)) in bare_ids]

    def build():
        return _select_violation(model, list(sources) + attached, sources, c.NegatedExpression(condition), c)

    shape = ("aggregate", key, _ids(sources), _ids(attached))
    return _probes_sql(_reused(memo, shape, build)), _new_query(model, [])


def _violation_of_plain(model, condition, key, stored, memo):
    c = _classes()
    variables = _variables(condition)
    concepts = _concepts(variables)
    narrowing = _narrowing(stored)
    sources = _row_sources(variables)

    def build():
        # Over the row sources as the condition reads them: the concept a
        # navigation reaches (or a concept object beside a reference of it) as
        # a filter of its own would only test that its table is not empty, and
        # an empty table would hide the violations of `o.customer.budget > 0`.
        query = _new_query(model, sources or concepts).where(c.NegatedExpression(condition))
        query.filters.extend(narrowing)
        if sources:
            query.select(*sources)
        return query

    shape = ("plain", key, _ids(concepts), _ids(narrowing), _ids(sources))
    query = _reused(memo, shape, build)
    return query.to_sql(), query


def _is_bare_member(condition, c):
    return isinstance(condition, (c.PropertyReference, c.PropertyReferenceCall))


def _compile_violation(model, condition, stored=None, refuse_disconnected=True, memo=None):
    c = _classes()
    rewrites = {}
    condition = _rewrite_implies(condition, memo.rewrites if memo is not None else {}, rewrites)
    if memo is not None:
        memo.rewrites = rewrites
    key = id(condition)
    if _is_bare_member(condition, c):
        # A bare member holds where its value is present.
        key = ("present", key)
        condition = c.PresenceExpression(condition)
    if field_of(condition, "to_sql") is not None:
        return _violation_of_query(model, condition, memo)
    if has_aggregate(condition):
        return _violation_of_aggregate(model, condition, key, stored, refuse_disconnected, memo)
    return _violation_of_plain(model, condition, key, stored, memo)


def build_violation_sql(model, condition, existing_violation_query=None):
    """(violation SQL, violation query) of a requirement's condition.

    A query condition already describes its violating rows. A condition with
    an aggregate is checked as `SELECT 1 FROM (...) sub WHERE sub.violation`
    over its bare concepts; any other condition becomes the query of its
    concepts where the condition does not hold. `existing_violation_query` is
    the query stored with the requirement: the filters that its `where`
    attached narrow the check (and, for an aggregate over several concepts,
    must join them all, else `ValueError`).
    """
    return _compile_violation(model, condition, existing_violation_query)


def _register_constraint(model, name, sql):
    """Announce the violation SQL to the engine; a refusal is repaired by the next catalog sync."""
    try:
        session_of(model).database.con.execute(_REGISTER_CONSTRAINT, [name, sql]).fetchall()
    except Exception:
        pass


def require(model, arg1, arg2=None, name=None):
    """Register a requirement on the model; returns its `RequirementWrapper`.

    `require("name", condition)` and `require(condition, "name")` both work;
    `name=` wins over a second positional name. Without a name the model
    numbers the requirement.
    """
    if isinstance(arg1, str):
        req_name, condition = arg1, arg2
    else:
        condition = arg1
        req_name = name if name else arg2
    reject_none([condition], "require")
    reject_non_conditions([condition], "require")
    if req_name is None:
        counter = session_of(model).requirements.counter + 1
        session_of(model).requirements.counter = counter
        req_name = "requirement_" + str(id(model)) + "_" + str(counter)
    sql, violation_query = build_violation_sql(model, condition)
    _register_constraint(model, req_name, sql)
    triple = (req_name, condition, violation_query)
    session_of(model).requirements.registered.append(triple)
    session_of(model).schema.constraints[req_name] = sql
    return RequirementWrapper(model, triple)


def narrowed_violation_sql(model, condition, violation_query):
    """The SQL of a requirement after its violation query was narrowed.

    The same text the check runs, so the registered SQL checks what the
    check checks; the joining of an aggregate's concepts is judged only at
    check time, since `where` may be called again before then.
    """
    if condition is None:
        return violation_query.to_sql()
    return _compile_violation(model, condition, violation_query, refuse_disconnected=False)[0]


# ---------------------------------------------------------------------------
# Checks


# Primary keys of the tables that unqualified names reach, then the temporary
# tables (without keys), which shadow tables of the same name, as DuckDB lists
# them. The check reads the same rows without it (`_key_rows_at`): the first
# listing of duckdb_constraints() in a database costs several milliseconds, as
# it reaches the system catalog; this statement is read only where that read
# fails (a table dropped between its two statements).
_PRIMARY_KEYS_SQL = (
    "SELECT table_name, constraint_column_names FROM duckdb_constraints() "
    "WHERE constraint_type = 'PRIMARY KEY' AND database_name = current_database() "
    "AND schema_name = current_schema() AND current_setting('default_collation') = '' "
    "AND table_name NOT IN (SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() "
    "AND schema_name = current_schema() AND contains(lower(sql), 'collate')) "
    "UNION ALL SELECT table_name, NULL FROM duckdb_tables() WHERE temporary"
)

# A primary key spares an identity's probe only where the key compares as the identity does. DuckDB's
# key compares text by its bytes, while a collation (declared on a column, or the default collation
# set on the connection) makes a grouping or a join take 'a' and 'A' as one value: under one the key
# admits two rows that the model reads as one entity. The key state lists such a table as one
# without a key (`_KEY_STATE_ROWS`), and its identity is probed as on a table without constraints.
# A definition that names a collation anywhere counts, whichever column it is on.
_KEY_UNCOLLATED = (
    "current_setting('default_collation') = '' AND NOT contains(lower(vesk_rows.sql), 'collate')"
)


def _probe(sql):
    """The statement's text as a subquery: a trailing semicolon would end the outer statement."""
    return "(" + sql.strip().rstrip(";").rstrip() + ")"


# {statement text: its rows} of the statements a check's mark read ahead in its own statement
# (`_light_probing_mark`), each served once by `_read` in place of running it.
_READ_AHEAD = contextvars.ContextVar("read_ahead", default=None)


def _read(model, sql):
    """The rows of a statement that only reads, run past the proxy's write bookkeeping (or read
    ahead in the check's mark: `_READ_AHEAD`)."""
    ahead = _READ_AHEAD.get()
    if ahead and sql in ahead:
        return ahead.pop(sql)
    con = session_of(model).database.con
    run_read = getattr(con, "run_read", None)
    cursor = run_read(sql) if run_read is not None else con.execute(sql)
    return cursor.fetchall()


def _has_rows(model, sql):
    """Whether the statement returns at least one row; it stops at the first."""
    return bool(_read(model, "SELECT 1 FROM " + _probe(sql) + " vesk_probe LIMIT 1"))


def _identity_keys(concept):
    scheme = concept.get_identity_scheme() if isinstance(concept, _classes().Concept) else None
    return list(scheme or [])


# What the rows of `_PRIMARY_KEYS_SQL` depend on, read beside a mark (`_key_state`): the database
# and schema that unqualified names reach, then one listed row per table of that database and per
# temporary table, each with its schema, name, whether it is temporary, whether it has a primary key,
# its definition (its columns and its primary key, as DuckDB writes the table's CREATE statement) and
# its number, then DuckDB's estimate of its rows (not part of the state: `_table_sizes`). Equal states
# give equal rows. Kept to those two databases, the listing does not reach
# the system catalog (whose first listing costs several milliseconds). The tables come as rows of the
# mark's statement (joined to its one row): gathered into a list by a scalar subquery they cost about
# a millisecond more per check.
_KEY_STATE_MORE = ("current_database()", "current_schema()")
_KEY_STATE_ROWS = (
    tuple("vesk_rows." + column for column in ("database_name", "schema_name", "table_name", "temporary"))
    + ("(vesk_rows.has_primary_key AND " + _KEY_UNCOLLATED + ")",)
    + tuple("vesk_rows." + column for column in ("sql", "table_oid", "estimated_size")),
    " LEFT JOIN duckdb_tables() AS vesk_rows ON vesk_rows.database_name IN (current_database(), 'temp')",
)
# The same state read alone.
_KEY_STATE_LISTING = (
    "SELECT " + ", ".join(_KEY_STATE_MORE + _KEY_STATE_ROWS[0]) + ONE_ROW_FROM + _KEY_STATE_ROWS[1]
)


def _key_state(values):
    """The tables' state from the values a statement read with `_KEY_STATE_MORE` and
    `_KEY_STATE_ROWS` (the database, the schema, the listed rows): (the tables in the order of their
    numbers, each (database, schema, name, temporary, has a primary key, definition); the database;
    the schema)."""
    database, schema, tables = values
    ordered = sorted(tables, key=lambda row: (row[6],) + tuple(row[:3]))
    return (tuple(tuple(row[:6]) for row in ordered), database, schema)


def _table_sizes(values):
    """{lower-case table name: estimated rows} of the base tables that unqualified names reach, from
    the same values as `_key_state` (the listing's last column, DuckDB's estimate): what
    `large_tables` reads in a statement of its own. The sizes only choose how an identity is
    proven, never whether it holds, so the estimate read with the mark serves the check's probes."""
    database, schema, tables = values
    return {
        str(row[2]).lower(): int(row[7] or 0)
        for row in tables
        if row[0] == database and row[1] == schema and not row[3]
    }


def _key_state_now(model):
    """`_key_state` of the tables as the model's connection sees them now, in a statement of its own."""
    return _key_state(listed_rows(_read(model, _KEY_STATE_LISTING), len(_KEY_STATE_MORE)))


def _definition_tokens(text):
    """The tokens of a table's definition: quoted names (unquoted, with a mark), literals (a mark
    alone), words, and single characters; None where a quote is left open."""
    tokens, i, n = [], 0, len(text)
    while i < n:
        ch = text[i]
        if ch.isspace():
            i += 1
        elif ch in "\"'":
            j, parts = i + 1, []
            while True:
                end = text.find(ch, j)
                if end < 0:
                    return None
                parts.append(text[j:end])
                if text.startswith(ch, end + 1):
                    parts.append(ch)
                    j = end + 2
                    continue
                break
            tokens.append(("name", "".join(parts)) if ch == '"' else ("literal", None))
            i = end + 1
        elif ch.isalnum() or ch == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            tokens.append(("word", text[i:j]))
            i = j
        else:
            tokens.append(("char", ch))
            i += 1
    return tokens


def _is_word(token, word):
    return token[0] == "word" and token[1].upper() == word


def _definition_elements(text):
    """The elements of a table's definition as DuckDB writes its CREATE statement: each column or
    table constraint between the outer parentheses, as its (depth, token) pairs; None where the
    text is not read with certainty."""
    tokens = _definition_tokens(text or "")
    if not tokens or not _is_word(tokens[0], "CREATE"):
        return None
    start = next((i for i, token in enumerate(tokens) if token == ("char", "(")), None)
    if start is None:
        return None
    elements, current, depth = [], [], 0
    for token in tokens[start + 1:]:
        if token == ("char", "("):
            depth += 1
        elif token == ("char", ")"):
            if depth == 0:
                elements.append(current)
                return elements
            depth -= 1
        elif token == ("char", ",") and depth == 0:
            elements.append(current)
            current = []
            continue
        current.append((depth, token))
    return None


# The column types, as DuckDB writes them in a definition, whose values no collation compares.
_UNCOLLATED_TYPES = frozenset((
    "BOOLEAN", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
    "UINTEGER", "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "DECIMAL", "DATE", "TIME", "TIMESTAMP",
    "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS", "TIMESTAMP WITH TIME ZONE", "TIME WITH TIME ZONE",
    "INTERVAL", "UUID",
))


def _key_may_collate(definition, keys):
    """Whether a collation could decide how a key's columns `keys` of the table defined by
    `definition` compare: one of them holds text, or a type not read with certainty."""
    elements = _definition_elements(definition)
    if elements is None:
        return True
    types = {}
    for element in elements:
        outer = [token for level, token in element if level == 0]
        if len(outer) >= 2 and outer[0][0] in ("name", "word") and outer[1][0] == "word":
            types.setdefault(str(outer[0][1]).lower(), outer[1][1].upper())
    return any(types.get(str(k).lower()) not in _UNCOLLATED_TYPES for k in keys)


def _definition_key(text):
    """The primary key's columns of a table as DuckDB writes its CREATE statement (`sql` of
    duckdb_tables()): a column's PRIMARY KEY or the table's PRIMARY KEY (...), the words outside
    any parenthesis and literal; () without a key; None where the text is not read with certainty
    (the caller then asks DuckDB)."""
    elements = _definition_elements(text)
    if elements is None:
        return None
    keys = []
    for element in elements:
        outer = [token for level, token in element if level == 0]
        if len(outer) >= 2 and _is_word(outer[0], "PRIMARY") and _is_word(outer[1], "KEY"):
            names = [token for level, token in element if level == 1 and token[0] in ("name", "word")]
            if not names:
                return None
            keys.append(tuple(value for _, value in names))
            continue
        if any(_is_word(a, "PRIMARY") and _is_word(b, "KEY") for a, b in zip(outer, outer[1:])):
            if not outer or outer[0][0] not in ("name", "word"):
                return None
            keys.append((outer[0][1],))
    if len(keys) > 1:
        return None
    return keys[0] if keys else ()


def _key_rows_of(model, key_state):
    """The rows of `_PRIMARY_KEYS_SQL` while the tables are as `key_state` says, without
    duckdb_constraints(): the temporary tables from the state itself, the key columns of each
    keyed table of the database and schema that unqualified names reach from its definition in
    the state (`_definition_key`, checked against the table's has_primary_key) or, where that text
    is not read with certainty, from `pragma_table_info` (one statement for all such tables), as
    the engine reads a foreign key's parent key."""
    tables, database, schema = key_state
    rows, unread = [], []
    for table_database, table_schema, table, temporary, has_key, definition in tables:
        if temporary:
            rows.append((table, None))
        elif has_key and table_database == database and table_schema == schema:
            key = _definition_key(definition)
            if key:
                rows.append((table, list(key)))
            else:
                unread.append(table)
    if not unread:
        return tuple(rows)
    sql = _keys_by_name(database, schema, unread, "list(name ORDER BY cid)")
    try:
        found = _read(model, sql)
    except Exception:
        # A table dropped or replaced since the state was read: the listing says what is there.
        return tuple(tuple(row) for row in _read(model, _PRIMARY_KEYS_SQL))
    return tuple([(unread[i], keys) for i, keys in found if keys] + rows)


def _key_rows_at(model, key_state):
    """The rows of `_PRIMARY_KEYS_SQL` while the tables are as `key_state` (`_key_state`) says:
    those read last where that state is the one they were read at, else read now (`_key_rows_of`)
    and kept for the next check."""
    kept = session_of(model).requirements.key_rows_seen
    if kept is not None and kept[0] == key_state:
        return kept[1]
    rows = _key_rows_of(model, key_state)
    session_of(model).requirements.key_rows_seen = (key_state, rows)
    return rows


def _key_rows_now(model):
    """The rows of `_PRIMARY_KEYS_SQL` as the tables are now (`_key_rows_at` of the state read), with
    the temporary views over the identities' tables (`_with_temporary_entries`)."""
    names = _identity_tables(model)
    shadows = _temporary_entry_columns(model, names)
    if not shadows:
        return _key_rows_at(model, _key_state_now(model))
    values = listed_rows(_read(model, "SELECT " + ", ".join(_KEY_STATE_MORE + shadows + _KEY_STATE_ROWS[0])
                               + ONE_ROW_FROM + _KEY_STATE_ROWS[1]), len(_KEY_STATE_MORE) + len(shadows))
    return _key_rows_read(model, values, names)


def _identity_tables(model, names=None):
    """The tables of the concepts with an identity (of those named, with `names`), each once, in
    registration order."""
    return list(dict.fromkeys(str(concept.table_name) for concept, _keys in _concepts_to_probe(model, names)))


def _temporary_entry_columns(model, tables):
    """The expressions that read, in a statement of the model's connection, whether a temporary
    table or view of that connection shadows each of `tables` (`vesk_temporary_entry`, looked up in
    the statement's own transaction); none without the engine."""
    if not tables or _engine_database_of(session_of(model).database.con) is None:
        return ()
    return tuple("vesk_temporary_entry(" + sql_literal(table) + ")" for table in tables)


def _with_temporary_entries(rows, tables, found):
    """`rows` (those of `_PRIMARY_KEYS_SQL`) with a keyless row for each of `tables` that a temporary
    entry shadows (`found`: one flag per table, read by `_temporary_entry_columns`). duckdb_tables()
    lists the temporary tables but no view: a temporary view over a keyed table hides the key from
    what the name reaches, as a temporary table does."""
    extra = tuple((table, None) for table, shadowed in zip(tables, found) if shadowed)
    return rows + extra if extra else rows


def _key_rows_read(model, values, tables):
    """The key rows from what a statement read with `_KEY_STATE_MORE`, the temporary entries of
    `tables` (`_temporary_entry_columns`, possibly none) and `_KEY_STATE_ROWS`, in that order."""
    count = len(_KEY_STATE_MORE)
    found = values[count:-1]
    rows = _key_rows_at(model, _key_state(tuple(values[:count]) + (values[-1],)))
    return _with_temporary_entries(rows, tables, found) if found else rows


def _enforced_keys(model, rows=None):
    """(table, key columns) pairs, lower case, whose uniqueness the database itself enforces.

    A primary key admits neither duplicates nor NULLs, so grouping its table
    by exactly those columns can never find two rows. `rows`: those of
    `_PRIMARY_KEYS_SQL` when already read.
    """
    if rows is None:
        rows = _key_rows_now(model)
    # The rows read last are read again by every check after a raw statement: their pairs are kept
    # beside them.
    kept = session_of(model).requirements.key_rows_seen
    if kept is not None and kept[1] is rows and len(kept) > 2:
        return kept[2]
    shadowed = {str(table).lower() for table, keys in rows if keys is None}
    enforced = frozenset(
        (str(table).lower(), frozenset(str(k).lower() for k in keys))
        for table, keys in rows
        if keys is not None and str(table).lower() not in shadowed
    )
    if kept is not None and kept[1] is rows:
        session_of(model).requirements.key_rows_seen = (kept[0], rows, enforced)
    return enforced


def _identity_names(concept, c):
    """`_identity_keys` as a tuple, read off the declarations without resolving the fields' types."""
    if getattr(type(concept), "get_identity_scheme", None) is not c.Concept.get_identity_scheme:
        return tuple(_identity_keys(concept))
    own = concept.identify_by
    if own:
        return tuple(own)
    names = {}
    for parent in concept.extends:
        names.update(dict.fromkeys(_identity_names(parent, c)))
    return tuple(names)


def _concepts_to_probe(model, names=None):
    """(concept, identity columns) per synced concept with an identity, in registration order;
    with `names`, only the concepts of those names."""
    c = _classes()
    pending = []
    for concept in _model_concepts(model):
        if not getattr(concept, "_synced", True):
            continue
        if names is not None and str(concept._concept_name) not in names:
            continue
        keys = _identity_names(concept, c)
        if keys:
            pending.append((concept, list(keys)))
    return pending


def _identities_asked(model, identities):
    """The names of the concepts whose identity a check covers: `identities`, or every synced
    concept with an identity when None."""
    if identities is not None:
        return frozenset(identities)
    return frozenset(str(concept._concept_name) for concept, _ in _concepts_to_probe(model))


def _ordered_candidates(unchecked, sizes):
    """The entries of `unchecked` ((concept, table, identity columns) triples) whose identity
    `ordered_identities` tries first: the base tables among them (a view has no row ids), where
    one of them is large enough for the ordered pass (the smaller ones then ride in its first
    statement in place of a grouping statement of their own); else none."""
    listed = [entry for entry in unchecked if entry[1].lower() in sizes]
    if not any(sizes[table.lower()] >= ordered_identity.ORDERED_ROWS for _, table, _k in listed):
        return []
    return listed


def _grouping_sql(table, keys):
    """The rows of `table` that share an identity `keys` with another: the grouping probe."""
    key_list = ", ".join(quote_identifier(k) for k in keys)
    return "SELECT " + key_list + " FROM " + quote_identifier(table) + " GROUP BY " + key_list + " HAVING COUNT(*) > 1"


def _identity_probes(model, key_rows=None, names=None, ordered_first=False, sizes=None):
    """(duplicate-identity SQL, message) per synced concept with an identity, in registration order;
    with `names`, only for the concepts of those names.

    `key_rows`: the rows of `_PRIMARY_KEYS_SQL` when already read; `sizes`: the tables' estimated
    rows when already read (`_table_sizes`), else `large_tables` reads them. With `ordered_first`, the
    identities of large tables whose rows come in strictly increasing identity order are unique
    (`ordered_identities`, one streaming pass for all of them) and get no probe.
    """
    pending = _concepts_to_probe(model, names)
    if not pending:
        return []
    enforced = _enforced_keys(model, key_rows)
    unchecked = []
    for concept, keys in pending:
        table = str(concept.table_name)
        if (table.lower(), frozenset(k.lower() for k in keys)) in enforced:
            note_primary_key_held(model, str(concept._concept_name))
            continue
        note_lost_primary_key(model, str(concept._concept_name))
        unchecked.append((concept, table, keys))
    if not unchecked:
        return []
    read = lambda text: _read(model, text)  # noqa: E731
    if sizes is None:
        sizes = large_tables(read, -1)
    if ordered_first:
        listed = _ordered_candidates(unchecked, sizes)
        proven = ordered_identities(
            read, [(table, keys) for _, table, keys in listed], [sizes[table.lower()] for _, table, _k in listed],
        )
        proven_ids = {id(listed[i][0]) for i in proven}
        unchecked = [entry for entry in unchecked if id(entry[0]) not in proven_ids]
    probes = _Probes()
    for concept, table, keys in unchecked:
        sql = None
        rows = sizes.get(table.lower(), 0)
        if rows > identity_parts_module.PART_ROWS:
            sql = identity_parts(read, table, keys, rows)
        if sql is None:
            sql = _grouping_sql(table, keys)
        message = "Identity uniqueness violation for concept '" + str(concept._concept_name) + "'"
        probes.append((sql, message))
        if ordered_first and rows >= ordered_identity.ORDERED_ROWS:
            probes.grouped.append((str(concept._concept_name), table, tuple(keys)))
    return probes


class _Probes(list):
    """The probes of a check, and `grouped`: the (concept, table, identity columns) among them whose
    table is large enough for the ordered pass and whose identity it did not prove, so that the
    probe groups every row."""

    def __init__(self):
        super().__init__()
        self.grouped = []


def _raise_first_violation_timed(model, probes):
    """`_raise_first_violation`, its time kept (`requirements.grouping_costs`) where it grouped a
    large table's identity within a query run (`in_timed_run`) and found no violation."""
    grouped = getattr(probes, "grouped", None)
    if not grouped or not in_timed_run():
        _raise_first_violation(model, probes)
        return
    began = time.perf_counter()
    _raise_first_violation(model, probes)
    costs = session_of(model).requirements.grouping_costs
    if len(costs) < 64:
        costs.append((time.perf_counter() - began, tuple(grouped)))


def warn_of_costly_checks(model, seconds):
    """After a query run that answered in `seconds`: where a check of the run grouped a large table's
    identity for longer than the rest of the run took, warn once per table that its check reads every
    row after each statement the library did not see, and how to spare it."""
    requirements = session_of(model).requirements
    costs = requirements.grouping_costs
    if not costs:
        return
    requirements.grouping_costs = []
    spent = math.fsum(cost for cost, _grouped in costs)
    rest = max(seconds - spent, 0.0)
    for cost, grouped in costs:
        if cost <= rest:
            continue
        for concept, table, keys in grouped:
            told = requirements.costly_tables_told
            if table.lower() in told:
                continue
            told.add(table.lower())
            columns = ", ".join(keys)
            warnings.warn(
                "The identity check of concept '" + concept + "' grouped every row of table '" + table
                + "' (" + _milliseconds(cost) + ", more than the " + _milliseconds(rest) + " the query took "
                "besides): the table has no primary key on (" + columns + ") and its rows are not stored in "
                "the order of that identity, so each query resting on it reads all its identities again "
                "after any statement run past the model (on the raw DuckDB connection, or another one) and "
                "after a write of its rows. Declare the identity as the table's key (PRIMARY KEY (" + columns
                + ")), or run statements through the model's connection (model.con), after whose reads the "
                "check stands.",
                stacklevel=5,
            )


def _milliseconds(seconds):
    return format(seconds * 1000.0, ".1f") + " ms"


def note_lost_primary_key(model, name):
    """The concept `name` has no primary key on its identity now, as the model's connection sees
    its table: where a plan compiled since the catalog's registration rested on the key the
    catalog then recorded, the catalog is registered again before the next compile (the model's
    schema counts as changed, which also empties its plan cache), so no plan keeps reading the
    table as if the key held. The registration reads the keys on the engine's own connections,
    where a temporary table of this connection that shadows the table is not seen: it is told
    that the key does not hold (`requirements.primary_keys_unheld`) until a check finds it again."""
    rested = session_of(model).requirements.registered_keys_rested_on
    if rested and name in rested:
        rested.discard(name)
        session_of(model).requirements.primary_keys_unheld.add(name)
        session_of(model).schema.dirty = True
        session_of(model).requirements.lost_primary_keys = lost_primary_keys(model) + 1


def note_primary_key_held(model, name):
    """The concept `name` has a primary key on its identity again, after a check found it gone:
    the next registration takes it as the catalog finds it."""
    unheld = session_of(model).requirements.primary_keys_unheld
    if unheld and name in unheld:
        unheld.discard(name)
        session_of(model).schema.dirty = True


def _requirement_sql(model, name, condition, violation_query, memo):
    if condition is not None:
        return _compile_violation(model, condition, violation_query, memo=memo)[0]
    sql = session_of(model).schema.constraints.get(name)
    if sql is None:
        raise RuleError(
            "Requirement '" + str(name) + "' has neither a condition nor a registered violation "
            "query to check."
        )
    return sql


def _raise_first_violation(model, probes):
    """ValueError with the message of the first probe, in order, that finds a row.

    All probes but those cut in parts run as one statement, each stopping at
    its first row; when that statement fails they run one by one, so the first
    violation is still reported before the error of a later probe. Then the
    parts of the probes before the first violation found run one at a time.
    """
    if not probes:
        return
    whole = [(i, probe[0]) for i, probe in enumerate(probes) if not isinstance(probe[0], ProbeParts)]
    first = _first_whole_violation(model, whole)
    for i, probe in enumerate(probes):
        if first is not None and i >= first:
            break
        if isinstance(probe[0], ProbeParts) and any(_has_rows(model, part) for part in probe[0]):
            first = i
    if first is not None:
        _sql, message, *broken = probes[first]
        raise RuleError(message + (_broken_rows(model, *broken[0]) if broken else ""))


def _broken_rows(model, condition, stored, sql):
    """How many rows break a violated requirement, and the identities of the first few, as its
    message goes on: " by 2 row(s): 12, 14". An aggregate's violations are groups, which have no
    identity to show: only their number is."""
    read, shows_rows = _broken_rows_sql(model, condition, stored, sql)
    rows = _read(
        model,
        "SELECT *, count(*) OVER () FROM " + _probe(read) + " vesk_broken ORDER BY ALL LIMIT "
        + str(SHOWN_UNMATCHED),
    )
    if not rows:
        return ""  # mended between the probe and this read
    if not shows_rows:
        return " by " + str(rows[0][-1]) + " aggregate group(s)"
    return " by " + str(rows[0][-1]) + " row(s): " + shown_values(rows)


def _broken_rows_sql(model, condition, stored, sql):
    """(SQL of the rows that break a requirement whose violation SQL is `sql`, whether its rows
    are shown): the identities of the entities a violation ranges over; the rows a query
    condition, or a stored violation query, selects as they are; the groups of an aggregate."""
    if condition is None:
        return sql, True
    c = _classes()
    condition = rewrite_implies(condition)
    if _is_bare_member(condition, c):
        condition = c.PresenceExpression(condition)
    if field_of(condition, "to_sql") is not None:
        filters = list(field_of(condition, "filters") or [])
        if not any(has_aggregate(f) for f in filters):
            if field_of(condition, "projections"):
                return sql, True
            return _with_identities(condition, _row_sources(_variables(*filters)), sql)
        # Existence tests without `.per` hold or fail row by row, over the rows the plain filters
        # range over (as `_violation_of_query` checks them): those rows are shown.
        sources = _row_sources(_variables(*[f for f in filters if not has_aggregate(f)]))
        if (field_of(condition, "projections") or not sources
                or any(_has_aggregate(f, count_existence=False) for f in filters)):
            return sql, False
        return _with_identities(condition, sources, sql)
    if has_aggregate(condition):
        return sql, False
    _sql, query = _violation_of_plain(model, condition, id(condition), stored, None)
    return _with_identities(query, list(query.projections), sql)


def _with_identities(query, sources, sql):
    """(`query` selecting the identity fields of each of `sources` in place of its projections,
    True); (`sql`, True) when a source has no identity, its row then being shown whole."""
    keys = []
    for source in sources:
        scheme = _identity_keys(_concept_of(source))
        if not scheme:
            return sql, True
        keys.extend(getattr(source, key) for key in scheme)
    if not keys:
        return sql, True
    keyed = copy.copy(query)
    keyed.projections = keys
    return keyed.to_sql(), True


def _whole_probes_sql(probes):
    """The one statement of the (index, SQL) probes: a row (the index) per probe that finds one."""
    return " UNION ALL ".join(
        "(SELECT " + str(i) + " AS k FROM " + _probe(sql) + " vesk_probe LIMIT 1)" for i, sql in probes
    )


def _first_whole_violation(model, probes):
    """The least index of the (index, SQL) probes that finds a row, or None; one statement."""
    if not probes:
        return None
    try:
        # At most one row per probe; an aggregate over the union would keep
        # the database from stopping each probe at its first row.
        found = _read(model, _whole_probes_sql(probes))
        return min((row[0] for row in found), default=None)
    except Exception:
        for i, sql in probes:
            if _has_rows(model, sql):
                return i
        return None


_PLAIN_VALUES = (str, int, float, bool, bytes, type(None))


def _shape_of(roots, c, visited=None):
    """The structure under `roots` as comparable data: per node its class and public plain fields.

    A condition changed in place (an operator, a literal, a node put in
    another's place, an item of a collection it tests against) gives a
    different shape. Only expression nodes are read field by field; other
    objects (queries, concepts, properties) count by identity and their
    declared children, their schema being part of what the check stands on
    anyway; a set counts by its items. Classes are read with `type`, which
    passes no node's attribute hook. `visited`, when given, collects what
    `RequirementWatch` keeps of every node read (none of a concept).
    """
    shape = []
    seen = set()
    stack = list(reversed(roots))
    while stack:
        node = stack.pop()
        kind = type(node)
        if kind in _PLAIN_VALUES:
            shape.append(node)
            continue
        if isinstance(node, (set, frozenset)):
            shape.append((frozenset, frozenset(node)))
            continue
        if id(node) in seen or issubclass(kind, c.Concept):
            shape.append(id(node))
            continue
        seen.add(id(node))
        if visited is not None:
            visited.append(copied_fields(node))
        if issubclass(kind, c.BaseExpression):
            fields = _own_fields(node) or {}
            shape.append((kind, id(node)) + tuple(
                (name, value) for name, value in fields.items()
                if name[0] != "_" and type(value) in _PLAIN_VALUES
            ))
        else:
            shape.append((kind, id(node)))
        children = list(iter_children(node))
        shape.append(len(children))
        stack.extend(reversed(children))
    return tuple(shape)


def _requirement_shapes(model, c):
    """Per requirement (name, registered SQL, shape of its condition and narrowing filters).

    Walked again only when a requirement was added, removed, renamed,
    registered anew or narrowed, or a node the last walk read changed since
    (`RequirementWatch`); otherwise the last walk's tuple is returned.
    """
    constraints = _plain_dict(session_of(model).schema.constraints)
    items = [
        (name, constraints.get(name), condition, violation_query)
        for name, condition, violation_query in session_of(model).requirements.registered
    ]
    watch = session_of(model).requirements.watch
    shapes = watch.shapes_for(items) if watch is not None else None
    if shapes is not None:
        return shapes
    visited = []
    shapes = []
    for name, sql, condition, violation_query in items:
        visited.append(copied_fields(violation_query))
        roots = [condition] + list(field_of(violation_query, "filters") or ())
        shapes.append((name, sql, _shape_of(roots, c, visited)))
    shapes = tuple(shapes)
    entries = [entry for entry in visited if entry is not None]
    session_of(model).requirements.watch = RequirementWatch(items, entries, shapes)
    return shapes


def _checked_state(model):
    """What a passed check stands on; None when it cannot be known (the check then always runs).

    The database's change count (every statement that may have changed data
    or schema, through any connection proxy of this process on the same
    database, counts) and what the model asks to check: its synced concepts
    with their tables and identities, and its requirements with their
    narrowing and registered SQL. Read before the probes run, so a write that
    finishes while they run leaves the count behind and the next check runs.
    """
    changes = database_change_count(model)
    if changes is None:
        return None
    con = session_of(model).database.con
    c = _classes()
    concepts = tuple([
        (id(concept), str(concept.table_name), _identity_names(concept, c))
        for concept in _model_concepts(model)
        if getattr(concept, "_synced", True)
    ])
    requirements = _requirement_shapes(model, c)
    return (changes, id(getattr(con, "__dict__", {}).get("_con", con)), concepts, requirements)


def _plain_dict(mapping):
    """The dict under one of the model's mappings (a `UserDict` that marks the schema dirty when
    written), read without `UserDict`'s methods, which run in the interpreter; else the mapping."""
    data = getattr(mapping, "data", None)
    return data if type(data) is dict else mapping


def _model_concepts(model):
    """The model's concepts in registration order (`model.concepts`), without copying them into a
    list through `UserDict`'s methods first: the check reads them before every query."""
    data = _plain_dict(concepts_of(model))
    return data.values() if type(data) is dict else declared_concepts(model)


class _PassedCheck:
    """A check that passed: what it stood on, where the database's counters then stood, the
    concepts whose identity it found unique, and the rows of `_PRIMARY_KEYS_SQL` it read (None
    when it read none). Those rows hold while the check stands: DDL would have broken its count."""

    __slots__ = ("state", "ledger", "mark", "reads", "identities", "key_rows")

    def __init__(self, state, ledger, mark, reads, identities=frozenset(), key_rows=None):
        self.state = state
        self.ledger = ledger
        self.mark = mark
        self.reads = reads
        self.identities = identities
        self.key_rows = key_rows


def _marks(model, state, passed=_ABSENT, asked=frozenset()):
    """(ledger, reads, mark, key rows) of the model's connection now, or None (then every check runs).

    `mark` is the (transaction number, statement number, engine read
    transactions, engine read statements) of one statement (`statement_mark`
    of the connection proxy). Given the passed check (`passed`, None for none), the mark is None
    without a statement where that check cannot stand whatever the numbers say
    (`_may_stand`): the check probes, and its second mark is the only one it reads. The key rows
    (those of `_PRIMARY_KEYS_SQL`) are read where the passed check read none and the identities
    `asked` beyond its own need them, from the tables' state read in the mark's statement
    (`_key_rows_at`: no further statement while that state is the one read last); else None.
    """
    if state is None:
        return None
    con = session_of(model).database.con
    ledger_of = getattr(con, "read_ledger", None)
    mark = getattr(con, "statement_mark", None)
    if ledger_of is None or mark is None:
        return None
    ledger = ledger_of()
    reads = ledger.reads
    if passed is _ABSENT:
        return ledger, reads, mark(), None
    if not _may_stand(passed, state, ledger):
        return ledger, reads, None, None
    if passed.key_rows is None and _needs_key_rows(model, asked - passed.identities):
        tables = _identity_tables(model, asked)
        row = mark(*_KEY_STATE_MORE, *_temporary_entry_columns(model, tables), rows=_KEY_STATE_ROWS)
        # The listing holds DuckDB's estimates of the tables' rows too: the probes of the identities
        # the passed check did not cover take them, in place of a size listing of their own.
        session_of(model).requirements.table_sizes_seen = _table_sizes((row[4], row[5], row[-1]))
        return ledger, reads, row[:4], _key_rows_read(model, row[4:], tables)
    return ledger, reads, mark(), None


def _may_stand(passed, state, ledger):
    """Whether the passed check may stand on what is known without a statement: the model asks
    the same and the connection's ledger is the one it counted on (`_still_stands` then compares
    the database's numbers)."""
    return passed is not None and passed.state == state and passed.ledger is ledger


def _needs_key_rows(model, names):
    """Whether probing the identities of the concepts named needs the rows of `_PRIMARY_KEYS_SQL`
    (one of them has an identity, whose probe a primary key may spare)."""
    return bool(names) and bool(_concepts_to_probe(model, names))


def _still_stands(passed, state, marks):
    """Whether nothing a passed check stood on can have changed since.

    The model asks the same (`state`, whose change count covers every
    statement of the library's connections on the database), and since the
    passed check's last mark the database ran exactly the library's reads
    counted on this connection and this mark, each in a transaction of its
    own (one new transaction number and one new statement number each), and
    the reads the engine's connections ran for this connection's statements
    (their transactions and statements, as the engine counted them). Any other
    statement (raw SQL on this or another connection, another model, the
    engine's other statements, a BEGIN or a COMMIT) took a statement number; a write outside any statement (an
    appender) took a transaction number; and inside an explicit transaction
    the reads took no transaction number. Each breaks the count. The passed
    check was taken in autocommit mode, so a match also says this connection
    still is.
    """
    if passed is None or marks is None or marks[2] is None:
        return False
    ledger, reads, (transaction, statement, engine_transactions, engine_statements) = marks[:3]
    since = reads - passed.reads + 1
    return (
        _may_stand(passed, state, ledger)
        and transaction == passed.mark[0] + since + engine_transactions - passed.mark[2]
        and statement == passed.mark[1] + since + engine_statements - passed.mark[3]
    )


def check_requirements(model, identities=None):
    """Settle the model, then check identities and every requirement; ValueError on the first violation.

    `identities`: the names of the concepts whose identity to check (a query's
    plan rests on those alone); None checks every synced concept's. Each check
    is one set-based probe that stops at its first row, and all probes of a
    call run as a single statement. A check that passed stands while nothing
    it stood on changed (`_still_stands`): the next one then runs only the one
    statement that reads the database's counters, and probes only the
    identities the passed check did not cover.
    """
    with _connection_lock(model):
        _check_under_lock(model, identities)
    return None


def _check_under_lock(model, identities=None, read_at=None):
    """`check_requirements` holding the connection's statement lock: the marks, the probes and the
    read ledger belong to one caller at a time. True when the data has not changed since a check
    that passed (the check stands, having probed at most identities it did not cover), or checks
    are bypassed.

    `read_at`: (mark, library reads counted after it) of a statement that read just before this
    check (`ReadAnchor`). A check that probes and passes is then True as well where nothing but the
    library's counted reads ran between that statement and this check's first mark, and its pass
    may stand: the probes saw the data the statement read."""
    session_of(model).rules.hooks.settle(model)
    if session_of(model).requirements.bypass:
        return True
    state = _checked_state(model)
    passed = session_of(model).requirements.passed_check
    session_of(model).requirements.passed_check = None
    asked = _identities_asked(model, identities)
    # After a statement whose own mark showed the passed check broken, no later mark can show it
    # standing: the check probes, and its one mark is the second, which the statement's is compared
    # with.
    marks = _marks(model, state, None if read_at is not None else passed, asked)
    stands = _still_stands(passed, state, marks)
    autocommit = stands
    last = marks[2] if marks is not None else None
    key_rows = sizes = read_ahead = None
    # A pass that stood stood on one that was trusted.
    trusted = True
    if marks is not None and not stands:
        # Whether the connection is in autocommit mode: two of its statements in a row then take
        # consecutive numbers of both kinds (inside an explicit transaction, one transaction number).
        # The same statement reports the possible write to the engine and reads the primary keys
        # where the identities asked need them.
        last, key_rows, sizes, trusted, read_ahead = _probing_mark(model, asked)
        first = marks[2]
        # Without a first mark (the check could not stand) the pass is kept as if in autocommit
        # mode. Taken inside an explicit transaction it can never stand later: every mark there
        # reads that transaction's own number, which no later count of reads leaves in place, and
        # ending the transaction takes a statement number that nobody counts.
        autocommit = first is None or (last[0] == first[0] + 1 and last[1] == first[1] + 1)
    if marks is not None:
        # The library's reads from here to the end of the query run use one number of each kind.
        ledger = marks[0]
        ledger.window = autocommit and ledger.bracket > 0
    if stands:
        # The data is what the passed check saw: only identities it did not cover are probed.
        missing = asked - passed.identities
        key_rows = passed.key_rows if passed.key_rows is not None else marks[3]
        if missing:
            # The sizes listed with the key rows in the mark's own statement, where it read them.
            sizes = session_of(model).requirements.table_sizes_seen if passed.key_rows is None and marks[3] is not None else None
            if key_rows is None or not _key_rows_cover(key_rows, _identity_tables(model, missing)):
                key_rows = _key_rows_now(model)
            _raise_first_violation_timed(
                model, _identity_probes(model, key_rows, names=missing, ordered_first=True, sizes=sizes))
        asked = asked | passed.identities
    else:
        if marks is None:
            # Something may have changed the database, a connection the library
            # does not see included: the engine's kept graphs check their tables.
            mark = getattr(session_of(model).database.con, "_mark_unreported", None)
            if mark is not None:
                mark()
        token = _KEY_ROWS_READ.set((key_rows, sizes, read_ahead))
        try:
            _run_checks(model, asked)
        finally:
            _KEY_ROWS_READ.reset(token)
    if autocommit and trusted:
        ledger, reads = marks[:2]
        session_of(model).requirements.passed_check = _PassedCheck(state, ledger, last, reads, asked, key_rows)
    if not stands and read_at is not None and trusted and marks is not None:
        # The statement's mark taken as a pass: it stands at this check's mark exactly when no
        # statement but the library's counted reads began between the two.
        anchor = _PassedCheck(state, marks[0], read_at[0], read_at[1])
        return _still_stands(anchor, state, (marks[0], marks[1], last))
    return stands


class _FoldedCheck:
    """A check whose mark a query's own statement notes: the passed check it may extend, and what
    the model asked then."""

    __slots__ = ("passed", "state", "ledger")

    def __init__(self, passed, state, ledger):
        self.passed = passed
        self.state = state
        self.ledger = ledger


def begin_folded_check(model, identities=frozenset()):
    """The check of a query run whose one statement also notes the mark, or None (check first).

    Settles the model as a check does. Applies only where a passed check may
    still stand: the model asks the same, the connection's ledger is the one
    it counted on, and it covered `identities` (the names of the concepts
    whose identity the query's plan rests on). The library's reads are counted from here (the read
    window opens): the passed check was taken in autocommit mode, and a BEGIN
    since, or any other statement not counted, breaks the count of statement
    numbers, so the window opened ahead can only make a check probe, never
    stand wrongly.
    """
    with _connection_lock(model):
        session_of(model).rules.hooks.settle(model)
        passed = session_of(model).requirements.passed_check
        if passed is None or session_of(model).requirements.bypass:
            return None
        if not passed.identities.issuperset(identities):
            return None
        ledger_of = getattr(session_of(model).database.con, "read_ledger", None)
        if ledger_of is None or ledger_of() is not passed.ledger:
            return None
        state = _checked_state(model)
        if state is None or state != passed.state:
            return None
        passed.ledger.window = passed.ledger.bracket > 0
        # The passed check's own state (equal to the one read now): the comparisons after the
        # statement, and the next run's, then find the same tuple and compare nothing inside it.
        return _FoldedCheck(passed, passed.state, passed.ledger)


def nothing_to_check(model, identities):
    """Whether a query run whose plan rests on the identities named (a set of names) has nothing to
    check: none of them, and the model has no requirement. Settles the model as a check does.

    Such a check probes nothing and can never fail, so the run sends no mark for it. A passed check
    stays where it stood and the run's reads are counted for it (the read window opens as for
    `begin_folded_check`): the next query that has something to check stands where nothing else
    ran since and probes where anything did, as after a run that checked.
    """
    if identities is None or identities:
        return False
    # A model with requirements has them checked by every run: it is told before settling, which
    # the check that follows does itself (settling adds no requirement).
    if session_of(model).requirements.registered and not session_of(model).requirements.bypass:
        return False
    with _connection_lock(model):
        session_of(model).rules.hooks.settle(model)
        if session_of(model).requirements.registered and not session_of(model).requirements.bypass:
            return False
        passed = session_of(model).requirements.passed_check
        ledger_of = getattr(session_of(model).database.con, "read_ledger", None)
        if passed is not None and ledger_of is not None and ledger_of() is passed.ledger:
            passed.ledger.window = passed.ledger.bracket > 0
        return True


def finish_folded_check(model, fold, mark, reads):
    """Whether the passed check stands at `mark`, the mark the query's statement noted (None when
    it noted none), with `reads` the library's reads counted before that statement. Then the
    statement read what the check vouched for, and the check now stands at it."""
    if mark is None or session_of(model).requirements.passed_check is not fold.passed:
        return False
    if not _still_stands(fold.passed, fold.state, (fold.ledger, reads, mark)):
        return False
    session_of(model).requirements.passed_check = _PassedCheck(
        fold.state, fold.ledger, tuple(mark), fold.ledger.reads, fold.passed.identities,
        fold.passed.key_rows,
    )
    return True


def carry_check_across_write(model, tally):
    """Let a passed check stand across a row write the pipeline ran and counted (`WriteTally`).

    The check stood up to the write's own statement when the numbers that statement read back
    show nothing but the library's counted reads since the check's mark, and the database's change
    count had not moved. After it the library ran `tally.statements` statements of its own, each
    a read or a row write in a transaction of its own (the check was taken in autocommit mode and
    the write's numbers show it still is): the check is moved to where the counters stand after
    them, so the next check stands only if nothing else ran since, which it verifies with its
    own mark as always. What the write could change is taken out of what the check vouches for:
    the identities whose uniqueness the database does not enforce by a primary key (a write may
    have broken it; a table is written, or a view over it read, under any of them). The
    requirements are not carried: a model with any checks them again after every write. The
    primary keys the check read hold across it, row writes changing no catalog entry.
    """
    passed = session_of(model).requirements.passed_check
    # The write's connection is the one the check counted on, whose statement lock the caller holds.
    if passed is None or passed.ledger is not tally.ledger:
        return False
    with _connection_lock(model):
        if session_of(model).requirements.passed_check is not passed or tally.mark is None or session_of(model).requirements.registered:
            return False
        if passed.state is None or passed.state[0] != tally.before:
            return False
        # The write's statement reads no engine counter (it must not fail where the engine does): the
        # engine's reads for the connection are taken as the check left them, and a read of the
        # engine's since then took a number the count misses, so the check is not carried.
        engine_reads = tuple(passed.mark[2:])
        if not _still_stands(passed, passed.state, (passed.ledger, tally.reads, tuple(tally.mark) + engine_reads)):
            return False
        if passed.ledger.reads != tally.reads:
            return False
        state = _checked_state(model)
        if state is None or state[1:] != passed.state[1:]:
            return False
        key_rows = passed.key_rows
        kept = frozenset()
        if key_rows is not None and passed.identities:
            enforced = _enforced_keys(model, key_rows)
            kept = frozenset(
                str(concept._concept_name)
                for concept, keys in _concepts_to_probe(model, passed.identities)
                if (str(concept.table_name).lower(), frozenset(k.lower() for k in keys)) in enforced
            )
        transaction, statement = tally.mark
        # The write's statement and the ones after it, as if each had been one of the library's reads
        # ending in a mark: `_still_stands` adds one for the next mark's own statement.
        mark = (transaction + tally.statements, statement + tally.statements) + engine_reads
        session_of(model).requirements.passed_check = _PassedCheck(state, passed.ledger, mark, tally.reads, kept, key_rows)
        return True


def check_after_read(model, identities=None, read_at=None):
    """`check_requirements` after a statement of the query run already read: True when the check
    stood, or probed and passed on the very data the statement read (`read_at`, the statement's
    own mark and the library's reads counted after it: see `_check_under_lock`), so that statement
    read what the check vouches for; False when it probed (and passed) on data that may differ, or
    found gone a primary key that a plan rested on (the statement's plan may be one: it is
    compiled again). `identities` as for `check_requirements`."""
    with _connection_lock(model):
        lost = lost_primary_keys(model)
        return _check_under_lock(model, identities, read_at) and lost_primary_keys(model) == lost


def report_unseen_writes(model):
    """Before a compile that the engine may base on what it knows of the data (a join dropped
    through a foreign key it checked): report to the engine any statement the library did not see.

    The roads that compile without checking the model first (`to_df(params)`, `to_sql()`) call
    this. When the database's counters moved by exactly the library's own reads since the last
    check or report, nothing else ran and nothing is sent beyond the one mark; otherwise a
    connection the library does not wrap may have written (and closed since, so the engine's
    count of open connections no longer shows it), and the engine is told, as a check that
    probes tells it. What the check stood on is kept, so the next query's check still stands
    where it would have.
    """
    with _connection_lock(model):
        state = _checked_state(model)
        marks = _marks(model, state)
        if marks is None:
            mark = getattr(session_of(model).database.con, "_mark_unreported", None)
            if mark is not None:
                mark()
            return
        ledger, reads, first, _key_rows = marks
        for slot in ("passed_check", "write_watch"):
            kept = getattr(session_of(model).requirements, slot)
            if _still_stands(kept, state, marks):
                setattr(session_of(model).requirements, slot,
                        _PassedCheck(state, ledger, first, reads, kept.identities, kept.key_rows))
                ledger.window = ledger.bracket > 0
                return
        last, _, trusted = _trusted_reporting_mark(model)
        autocommit = last[0] == first[0] + 1 and last[1] == first[1] + 1
        ledger.window = autocommit and ledger.bracket > 0
        session_of(model).requirements.write_watch = _PassedCheck(state, ledger, last, reads) if autocommit and trusted else None


def _probing_mark(model, asked):
    """(the second mark of a check that probes, the rows of `_PRIMARY_KEYS_SQL`, the tables'
    estimated rows (`_table_sizes`), whether its pass may stand later, the statements read ahead
    with it or None: `_light_probing_mark`), in one statement that also
    reports a possible write to the engine: something may have changed the database, a connection
    the library does not see included, so the engine's kept graphs check their tables. The key rows
    and the sizes are None where the identities `asked` need none (a later check that needs them
    reads them in its mark).

    The pass may stand only while no connection is open on which a statement may be running that
    no proxy counts once it finished (`reporting_mark` of the proxy counts them): DuckDB numbers a
    statement when it begins, and one that began before this mark and commits after the probes
    takes no number then, so no later mark would show its rows (a long write on a cursor in another
    thread: the next query stood and read a duplicated identity, a navigation doubling its rows).
    """
    if not _needs_key_rows(model, asked):
        folded = _evaluation_mark(model)
        if folded is not None:
            return folded[0], None, None, folded[1], None
        mark, _, trusted = _trusted_reporting_mark(model)
        return mark, None, None, trusted, None
    light = _light_probing_mark(model, asked)
    if light is not None:
        return light
    keyed = _keyed_probing_mark(model, asked)
    if keyed is not None:
        return keyed
    tables = _identity_tables(model, asked)
    mark, more, trusted = _trusted_reporting_mark(
        model, *_KEY_STATE_MORE, *_temporary_entry_columns(model, tables), rows=_KEY_STATE_ROWS)
    count = len(_KEY_STATE_MORE)
    sizes = _table_sizes(tuple(more[:count]) + (more[-1],))
    session_of(model).requirements.table_sizes_seen = sizes
    return mark, _key_rows_read(model, more, tables), sizes, trusted, None


class _KeyRowsOf(tuple):
    """Rows of `_PRIMARY_KEYS_SQL` read for some tables only (`tables`, lower case): they say
    nothing of any other table, whose key a check reads again."""

    tables = frozenset()


def _key_rows_cover(rows, tables):
    """Whether the key rows `rows` say what holds for each of `tables`."""
    return not isinstance(rows, _KeyRowsOf) or all(str(table).lower() in rows.tables for table in tables)


# The condition on a row of `pragma_table_info` that its column is one no collation compares: a key
# read by name spares a probe only there (a text key is read with its definition: `_reads_definitions`).
_KEY_TYPE_UNCOLLATED = (
    "current_setting('default_collation') = '' AND split_part(type, '(', 1) IN ("
    + ", ".join(sql_literal(t) for t in sorted(_UNCOLLATED_TYPES)) + ")"
)


def _keys_by_name(database, schema, tables, columns, uncollated=False):
    """The primary-key columns (`columns` of `pragma_table_info`, after the table's place `i` in
    `tables`) of what `database`.`schema` holds under each of `tables`' names, as one UNION ALL.
    With `uncollated`, a key column that a collation may compare (`_KEY_TYPE_UNCOLLATED`) reads as a
    NULL name, which no key read by name matches: its table's key spares nothing."""
    prefix = quote_identifier(database) + "." + quote_identifier(schema) + "."
    source = "pragma_table_info({})"
    if uncollated:
        source = ("(SELECT cid, pk, CASE WHEN " + _KEY_TYPE_UNCOLLATED + " THEN name END AS name "
                  "FROM pragma_table_info({}))")
    return " UNION ALL ".join(
        "SELECT " + str(i) + " AS i, " + columns + " FROM "
        + source.format(sql_literal(prefix + quote_identifier(table))) + " WHERE pk"
        for i, table in enumerate(tables)
    )


# Which read a keyed check (in its own statement or in the query's: `keyed_ride`) takes for the asked
# tables' keys. duckdb_tables() writes every table's definition out, so one read of the definitions
# costs more with every table in the catalog, while pragma_table_info by name costs more with every
# table asked (about 0.25 ms each in a check's statement, 0.5 in the query's). Up to
# `_KEYS_BY_NAME_TABLES` tables asked the keys are read by name (TPC-DS Q3, two tables: the mark
# with the definitions 4.5 ms, with the keys by name 3.7); beyond, the definitions are read where
# the kept state lists at most `_DEFINITIONS_READ_TABLES` tables: the five-hop report after a raw
# statement, six tables asked, in a catalog of 8 took 1.30-1.40x its SQL with the definitions and
# 1.35-1.41x by name, among 300 more tables 1.35-1.60x and 1.34-1.45x (docs/library.md, "keyed
# check").
_KEYS_BY_NAME_TABLES = 4
_DEFINITIONS_READ_TABLES = 32


# {(id of a kept tables' state, the tables asked): (that state, its key rows, `_definitions_text`)}:
# the text is worked out once per state read, not on every check or ride that compares with it.
_DEFINITIONS_READ = {}


def _definitions_as_read(kept, tables):
    """`_definitions_text` of the kept state `kept` and `tables`, worked out once per state read."""
    key = (id(kept[0]), tuple(tables))
    memo = _DEFINITIONS_READ.get(key)
    if memo is not None and memo[0] is kept[0] and memo[1] is kept[1]:
        return memo[2]
    text = _definitions_text(kept, tables)
    if len(_DEFINITIONS_READ) >= 64:
        _DEFINITIONS_READ.clear()
    _DEFINITIONS_READ[key] = (kept[0], kept[1], text)
    return text


def _definitions_text(kept, tables):
    """The condition, read in one statement, that each of `tables` is still the base table of the
    database and schema of the tables' state kept (`kept`, `requirements.key_rows_seen`: the state
    and the key rows read at it) with the definition that state holds for it (`duckdb_tables().sql`,
    whose text carries the primary key), as one read of duckdb_tables() for all of them; None where
    the state holds no such table for one of them, or where the key read from its text is not the
    one the kept key rows show (those rows were read after the state, the table changed between:
    the texts would then vouch for a key they do not carry).

    The definitions are compared in the order of the tables' numbers, each after its length in
    bytes, so no two lists of texts read as the same string. A view in a table's place is no base
    table, and a table made again without its key, its key moved to other columns or a key column
    renamed has another text: the condition is then false (NULL where none is found)."""
    listed, database, schema = kept[0]
    wanted = {str(table).lower() for table in tables}
    found = [(name, definition) for table_database, table_schema, name, temporary, _has_key, definition in listed
             if not temporary and table_database == database and table_schema == schema
             and str(name).lower() in wanted]
    if len(found) != len(wanted) or any(not isinstance(definition, str) for _name, definition in found):
        return None
    keys_of = {table.lower(): frozenset(str(k).lower() for k in keys) for table, keys in _kept_keys_of(kept, wanted)}
    for name, definition in found:
        key = _definition_key(definition)
        if key is None or frozenset(str(k).lower() for k in key) != keys_of.get(str(name).lower(), frozenset()):
            return None
    expected = "".join(str(len(definition.encode("utf-8"))) + ":" + definition for _name, definition in found)
    return (
        "(SELECT string_agg(strlen(sql) || ':' || sql, '' ORDER BY table_oid) FROM duckdb_tables() "
        "WHERE database_name = " + sql_literal(database) + " AND schema_name = " + sql_literal(schema)
        + " AND NOT temporary AND list_contains([" + ", ".join(sql_literal(name) for name, _d in found)
        + "], table_name)) = " + sql_literal(expected) + " AND current_setting('default_collation') = ''"
    )


def _key_sets(pairs):
    """(table, key columns) pairs, lower case and unordered, to compare."""
    return [(str(table).lower(), frozenset(str(k).lower() for k in keys)) for table, keys in pairs]


def _kept_keys_of(kept, tables):
    """[(table, its primary-key columns)] of those of `tables` that the key rows kept (`kept`,
    `requirements.key_rows_seen`) show a key for, under the names `tables` give them."""
    keys_of = {}
    for table, keys in kept[1]:
        if keys is not None:
            keys_of.setdefault(str(table).lower(), list(keys))
    return [(table, keys_of[str(table).lower()]) for table in tables if str(table).lower() in keys_of]


def _keyed_probing_mark(model, asked):
    """`_probing_mark` reading what holds of the keys of the tables of the identities `asked` alone,
    or None where the whole state is read instead (no engine, no database and schema known from a
    listing, no tables' sizes kept from one, or the statement found a table otherwise or failed).
    The definitions are compared in one read (`_keyed_mark_by_definitions`) or each table's key is
    read by name (`_keyed_mark_by_name`), as `_reads_definitions` chooses. The tables' sizes are
    those kept from the last listing (`requirements.table_sizes_seen`): they only choose how an
    identity is proven."""
    requirements = session_of(model).requirements
    kept = requirements.key_rows_seen
    tables = _identity_tables(model, asked)
    shadows = _temporary_entry_columns(model, tables)
    if kept is None or requirements.table_sizes_seen is None or not shadows:
        return None
    if _reads_definitions(kept, tables):
        return _keyed_mark_by_definitions(model, kept, tables, shadows)
    return _keyed_mark_by_name(model, kept, tables, shadows)


def _reads_definitions(kept, tables):
    """Whether a keyed check of `tables` compares their definitions with the kept state `kept` (one
    read of duckdb_tables()) rather than read each table's key by name: for more than
    `_KEYS_BY_NAME_TABLES` tables in a catalog of at most `_DEFINITIONS_READ_TABLES`, and wherever a
    key holds text (`_key_may_collate`): a key read by name does not say whether a collation was
    declared on its column since, a definition does."""
    if len(tables) > _KEYS_BY_NAME_TABLES and len(kept[0][0]) <= _DEFINITIONS_READ_TABLES:
        return True
    memo_key = (id(kept[0]), tuple(tables))
    memo = _TEXT_KEYS_READ.get(memo_key)
    if memo is not None and memo[0] is kept[0]:
        return memo[1]
    definitions = {str(row[2]).lower(): row[5] for row in kept[0][0] if not row[3]}
    text_keyed = False
    for table in tables:
        definition = definitions.get(str(table).lower())
        key = _definition_key(definition) if isinstance(definition, str) else None
        if key and _key_may_collate(definition, key):
            text_keyed = True
            break
    if len(_TEXT_KEYS_READ) >= 64:
        _TEXT_KEYS_READ.clear()
    _TEXT_KEYS_READ[memo_key] = (kept[0], text_keyed)
    return text_keyed


# {(id of a kept tables' state, the tables asked): (that state, whether one of their keys holds
# text)}: `_reads_definitions` parses the definitions once per state read.
_TEXT_KEYS_READ = {}


def _keyed_mark_by_definitions(model, kept, tables, shadows):
    """`_keyed_probing_mark` comparing the tables' definitions with those of the kept state (`kept`,
    `requirements.key_rows_seen`; `_reads_definitions`): whether each table's definition is the one
    the kept key rows were read from (`_definitions_as_read`, one read of duckdb_tables() for all of
    them), beside the temporary entries (`shadows`: a key the name no longer reaches spares nothing)
    and the database and schema, which must be those of the kept state. Where they are, the kept key
    rows hold for these tables; where one is not (a table made again, altered or gone), None: the
    state is listed and its keys read again, so the next comparison is with what is there now."""
    requirements = session_of(model).requirements
    same = _definitions_as_read(kept, tables)
    if same is None:
        return None
    _listed, database, schema = kept[0]
    try:
        mark, more, trusted = _trusted_reporting_mark(model, *_KEY_STATE_MORE, *shadows, same)
    except Exception:
        return None
    if (more[0], more[1]) != (database, schema) or more[-1] is not True:
        return None
    key_rows = _KeyRowsOf(_with_temporary_entries(tuple(_kept_keys_of(kept, tables)), tables, more[2:-1]))
    key_rows.tables = frozenset(str(table).lower() for table in tables)
    return mark, key_rows, requirements.table_sizes_seen, trusted, None


def _keyed_mark_by_name(model, kept, tables, shadows):
    """`_keyed_probing_mark` reading each table's key by name (`_reads_definitions`): from what the
    database and schema that unqualified names reach hold under its name (`pragma_table_info` of the
    qualified name: a view in its place, or the table made again without its key, has none), beside
    the temporary entries (`shadows`) and the database and schema, which must be the ones the names
    were qualified with. None where the statement failed (a table gone)."""
    requirements = session_of(model).requirements
    _tables, database, schema = kept[0]
    listing = _keys_by_name(database, schema, tables, "cid, name", uncollated=True)
    rows = (("vesk_keys.i", "vesk_keys.cid", "vesk_keys.name"), " LEFT JOIN (" + listing + ") AS vesk_keys ON true")
    try:
        mark, more, trusted = _trusted_reporting_mark(model, *_KEY_STATE_MORE, *shadows, rows=rows)
    except Exception:
        return None
    if (more[0], more[1]) != (database, schema):
        return None
    columns = {}
    for i, cid, name in sorted(more[-1]):
        columns.setdefault(i, []).append(name)
    # A key with a column a collation may compare (a NULL name) spares nothing.
    read = [(tables[i], names) for i, names in sorted(columns.items()) if None not in names]
    key_rows = _KeyRowsOf(_with_temporary_entries(tuple(read), tables, more[2:-1]))
    key_rows.tables = frozenset(table.lower() for table in tables)
    return mark, key_rows, requirements.table_sizes_seen, trusted, None


class KeyedRide:
    """The keyed check a query's own statement carries in its LIMIT (`keyed_ride`): `limit`, the
    LIMIT's expression, and `key_rows`, the keys it vouches for where the statement noted its mark
    (`_KeyRowsOf` of the tables asked)."""

    __slots__ = ("limit", "key_rows", "identities")

    def __init__(self, limit, key_rows, identities):
        self.limit = limit
        self.key_rows = key_rows
        self.identities = identities


# The transaction number a ridden statement notes in place of its own where a connection is open
# beside it (`keyed_ride`): its rows stand, but no pass is kept at that mark.
RIDE_UNTRUSTED = 0


def keyed_ride(model, identities):
    """The keyed check after a raw statement, as the query's own statement can carry it, or None
    where it cannot (the check then runs as before: a statement of its own after the query's).

    It applies where the last check passed on the primary keys alone: every identity the plan rests
    on (`identities`, concept names) is spared by a key the last check read, the model has no
    requirement, and the database and schema the names were qualified with are known. The LIMIT
    then notes the statement's mark only when, in the statement's own transaction, the database and
    schema are those, no temporary table or view shadows a name (`vesk_temporary_entry`, at bind)
    and the tables' keys are the ones read last: each table's definition is the one of the state
    those keys were read at (`_definitions_as_read`, one read of duckdb_tables()), or each table's
    primary-key columns (`pragma_table_info` of the qualified name), as `_reads_definitions`
    chooses. A table made again without its key, a key moved or a key column renamed has another
    definition and other key columns, and a view in its place is no base table and has none; the
    LIMIT is then 0 and no mark is noted, so the rows are never taken. The same LIMIT reports a
    possible write to the engine, as a check's mark does, and notes `RIDE_UNTRUSTED` as the transaction number where a connection is open beside
    (`reporting_mark` of the proxy)."""
    requirements = session_of(model).requirements
    passed = requirements.passed_check
    kept = requirements.key_rows_seen
    if (passed is None or passed.key_rows is None or kept is None or requirements.registered
            or requirements.bypass or not identities):
        return None
    asked = frozenset(identities)
    if not passed.identities.issuperset(asked):
        return None
    probed = _concepts_to_probe(model, asked)
    tables = list(dict.fromkeys(str(concept.table_name) for concept, _keys in probed))
    if not tables or not _temporary_entry_columns(model, tables):
        return None
    if not _key_rows_cover(passed.key_rows, tables):
        return None
    enforced = _enforced_keys(model, passed.key_rows)
    if any((str(concept.table_name).lower(), frozenset(k.lower() for k in keys)) not in enforced
           for concept, keys in probed):
        return None
    keys_of = {}
    for table, keys in passed.key_rows:
        if keys is not None:
            keys_of.setdefault(str(table).lower(), list(keys))
    _tables, database, schema = kept[0]
    read = [(table, keys_of[table.lower()]) for table in tables]
    if _reads_definitions(kept, tables):
        # The definitions compared must be those of the state these keys were read at, or they would
        # vouch for other keys than the ones the last check passed on.
        if _key_sets(_kept_keys_of(kept, tables)) != _key_sets(read):
            return None
        same = _definitions_as_read(kept, tables)
        if same is None:
            return None
    else:
        listing = _keys_by_name(database, schema, tables, "name", uncollated=True)
        same = "(SELECT list((vesk_keys.i, vesk_keys.name) ORDER BY vesk_keys.i, vesk_keys.name) FROM (" + listing + (
            ") AS vesk_keys) = [" + ", ".join(
                "(" + str(i) + ", " + sql_literal(name) + ")" for i, (_table, keys) in enumerate(read)
                for name in sorted(keys)) + "]")
    condition = " AND ".join(
        ["current_database() = " + sql_literal(database), "current_schema() = " + sql_literal(schema)]
        + ["NOT " + column for column in _temporary_entry_columns(model, tables)]
        + [same, "vesk_note_writes()"]
    )
    transaction = (
        "CASE WHEN vesk_connections_beside(CAST((SELECT count FROM duckdb_connection_count()) AS BIGINT)) = 0 "
        "THEN txid_current() ELSE CAST(" + str(RIDE_UNTRUSTED) + " AS UBIGINT) END"
    )
    limit = ("CASE WHEN " + condition + " THEN vesk_statement_mark_limit(" + transaction
             + ", current_query_id()) ELSE 0 END")
    key_rows = _KeyRowsOf(tuple(read))
    key_rows.tables = frozenset(table.lower() for table in tables)
    return KeyedRide(limit, key_rows, asked)


def _keep_ridden_check(model, fold, mark, identities, key_rows=None):
    """Keep the check a ridden statement carried as passed at its `mark`, for `identities` (with
    `key_rows`, the keys it found), unless a connection was open beside or the state moved; False
    where the model asks something else now."""
    with _connection_lock(model):
        requirements = session_of(model).requirements
        if requirements.passed_check is not fold.passed or requirements.registered or requirements.bypass:
            return False
        requirements.passed_check = None
        state = _checked_state(model)
        ledger = fold.ledger
        ledger.window = ledger.bracket > 0
        if mark[0] != RIDE_UNTRUSTED and state is not None and state == fold.state:
            requirements.passed_check = _PassedCheck(state, ledger, tuple(mark), ledger.reads, identities, key_rows)
        return True


def finish_keyed_ride(model, fold, ride, mark):
    """Whether the rows of a statement that carried `ride` (`keyed_ride`) and noted `mark` stand:
    its LIMIT found, in the statement's own transaction, the keys that spare every identity its plan
    rests on, so those identities held for the rows it read. The check is then kept as passed at
    that mark (the keys it read, the identities it vouches for), as a check's own statement would
    have kept it, unless a connection was open beside (`RIDE_UNTRUSTED`) or the model asks something
    else now (then the next query checks first). `fold`: the folded check the run began."""
    return _keep_ridden_check(model, fold, mark, ride.identities, ride.key_rows)


def _keyless_to_probe(model, kept, asked):
    """[(concept, table, keys)] of the asked identities that no key enforces, or None where any of
    them is spared a probe (a key enforces it, or the query rests on its registered key)."""
    requirements = session_of(model).requirements
    enforced = _enforced_keys(model, kept[1])
    rested = requirements.registered_keys_rested_on
    unchecked = []
    for concept, keys in _concepts_to_probe(model, asked):
        table = str(concept.table_name)
        if str(concept._concept_name) in rested or (table.lower(), frozenset(k.lower() for k in keys)) in enforced:
            return None
        unchecked.append((concept, table, keys))
    return unchecked


def _light_probing_mark(model, asked):
    """`_probing_mark` without the tables' state, or None where the check needs it: where every
    identity `asked` is proven by its rows alone, the primary keys are not read.

    The state tells which identities a primary key spares and which registered keys a plan rests
    on. Where the key rows read last show no key on any identity asked and no plan rests on the
    registered key of any of them, every one of them is probed: a key added since spares nothing,
    and a probe of the rows the name reaches now (a table made again, a temporary one shadowing it)
    proves what the query read through that name. The tables' sizes read last choose the passes, as
    they would if read now: they never decide whether an identity holds. The probes' first
    statement (the passes' first one, or where no table has them, the groupings) is read in the
    mark's own statement, one snapshot, so nothing runs between the mark and those probes; where
    that statement fails (a table gone, a view in its place), the mark is read with the state as
    before. The key rows are None: the pass kept at this mark vouches for no key. Returns (mark,
    None, sizes, trusted, {the statements read ahead: their rows})."""
    requirements = session_of(model).requirements
    kept, sizes = requirements.key_rows_seen, requirements.table_sizes_seen
    if kept is None or sizes is None:
        return None
    unchecked = _keyless_to_probe(model, kept, asked)
    if unchecked is None:
        return None
    text, rows_of = _first_probes_ahead(unchecked, sizes)
    if text is None:
        mark, _, trusted = _trusted_reporting_mark(model)
        return mark, None, sizes, trusted, {}
    try:
        mark, more, trusted = _trusted_reporting_mark(model, "(SELECT list(vesk_first) FROM (" + text + ") AS vesk_first)")
    except Exception:
        return None
    return mark, None, sizes, trusted, {text: [rows_of(row) for row in (more[0] or ())]}


def _first_probes_ahead(unchecked, sizes):
    """(the text of the first statement the probes of `unchecked` ((concept, table, identity
    columns) triples, none spared by a key) run with `sizes`, a function giving one of its rows
    from the struct that `list(..)` of its rows holds), or (None, None) where it cannot be told
    ahead: the passes' first statement (`ordered_identities`) where a table has them, else the
    groupings' one statement (`_first_whole_violation`) where no table is cut in parts."""
    listed = _ordered_candidates(unchecked, sizes)
    if listed:
        text = ordered_identity.first_statement_sql(
            [(table, keys) for _, table, keys in listed], [sizes[table.lower()] for _, table, _k in listed])
        return text, lambda row: (row["i"], row["kind"], row["answers"])
    if not unchecked or any(sizes.get(table.lower(), 0) > identity_parts_module.PART_ROWS for _, table, _k in unchecked):
        return None, None
    probes = [(i, _grouping_sql(table, keys)) for i, (_concept, table, keys) in enumerate(unchecked)]
    return _whole_probes_sql(probes), lambda row: (row["k"],)


# The most tables, and the most rows together (DuckDB's estimates, `requirements.table_sizes_seen`),
# whose identities' passes a query's own statement carries (`keyless_ride`). The check's statement
# of its own costs DuckDB's fixed part of a statement beside the passes: riding saved 1.1-2.2 ms at
# two to four tables of up to 200,000 rows (TPC-DS Q3, TPC-H Q2), 4 ms over `orders` and `lineitem`
# (7.5 million rows, TPC-H Q12) and nothing measurable over `store_sales` with three small tables
# (Q96), while five tables with `store_sales` (TPC-DS Q6) cost 2-3 ms more riding
# (bench/bench_keyless_ride.py --statements). Larger tables were not measured.
KEYLESS_RIDE_TABLES = 4
KEYLESS_RIDE_ROWS = 10_000_000


class KeylessRide:
    """The keyless check a query's own statement carries in its LIMIT (`keyless_ride`): `limit`, the
    LIMIT's expression, and `identities`, the concept names it vouches for where the statement
    noted its mark."""

    __slots__ = ("limit", "identities")

    keyless = True

    def __init__(self, limit, identities):
        self.limit = limit
        self.identities = identities


# The transaction number a ridden statement notes: its own, or `RIDE_UNTRUSTED` where a connection
# is open beside it (`reporting_mark` of the proxy counts them).
_RIDE_TRANSACTION = (
    "CASE WHEN vesk_connections_beside(CAST((SELECT count FROM duckdb_connection_count()) AS BIGINT)) = 0 "
    "THEN txid_current() ELSE CAST(" + str(RIDE_UNTRUSTED) + " AS UBIGINT) END"
)


def keyless_ride(model, identities):
    """The keyless check after a raw statement, as the query's own statement can carry it, or None
    where it cannot (the check then runs as before, in a statement of its own).

    It applies where the last check passed on the identities the plan rests on (`identities`,
    concept names), none of them spared by a primary key the key rows read last show nor resting
    on a registered key (as `_light_probing_mark` asks), all of them probed by the passes where
    checked apart (`_ordered_candidates`), each proven last by the pass over its whole table that
    is kept for it (`ordered_identity.riding_pass_sql`), of at most
    `KEYLESS_RIDE_TABLES` tables and `KEYLESS_RIDE_ROWS` rows, and the model has no requirement.
    The LIMIT runs those passes in the statement's own snapshot, through the names the query reads
    (a temporary table over one is what both read), and notes the statement's mark only where every
    pass proves its identity again; else the LIMIT is 0 and no mark is noted, so the rows are never
    taken and the check runs apart, refusing a repeated identity as it always has. The same LIMIT
    reports a possible write to the engine, as a check's mark does, and notes `RIDE_UNTRUSTED` as
    the transaction number where a connection is open beside."""
    requirements = session_of(model).requirements
    passed = requirements.passed_check
    kept, sizes = requirements.key_rows_seen, requirements.table_sizes_seen
    if (passed is None or kept is None or sizes is None or requirements.registered
            or requirements.bypass or not identities):
        return None
    asked = frozenset(identities)
    if not passed.identities.issuperset(asked):
        return None
    unchecked = _keyless_to_probe(model, kept, asked)
    if unchecked is None:
        return None
    # The check apart, where a pass no longer proves, tries the same passes first: one that proves
    # nothing is then forgotten, and the next query checks apart rather than riding again.
    if len(_ordered_candidates(unchecked, sizes)) != len(unchecked):
        return None
    passes = []
    tables = []
    # Whether a pass proved its identity last by the bytes of its text.
    by_bytes = False
    rows = 0
    for _concept, table, keys in unchecked:
        riding = ordered_identity.riding_pass_sql(table, keys)
        if riding is None or table.lower() not in sizes:
            return None
        rows += sizes[table.lower()]
        passes.append(riding[0])
        tables.append(table)
        by_bytes = by_bytes or riding[1]
    if not passes or len(passes) > KEYLESS_RIDE_TABLES or rows > KEYLESS_RIDE_ROWS:
        return None
    # Each pass must prove again by values, or where one proved last by the text's bytes, by values
    # or bytes while no collation may decide how any of the tables' text groups (read in the same
    # statement).
    answers = [str(ordered_identity.PROVEN)] + ([str(ordered_identity.PROVEN_BY_TEXT_BYTES)] if by_bytes else [])
    conditions = [text + " IN (" + ", ".join(answers) + ")" for text in passes]
    if by_bytes:
        conditions.append(ordered_identity.uncollated_sql(tables))
    limit = ("CASE WHEN " + " AND ".join(conditions) + " AND vesk_note_writes() THEN vesk_statement_mark_limit("
             + _RIDE_TRANSACTION + ", current_query_id()) ELSE 0 END")
    return KeylessRide(limit, asked)


def finish_keyless_ride(model, fold, ride, mark):
    """Whether the rows of a statement that carried `ride` (`keyless_ride`) and noted `mark` stand:
    its passes proved, in the statement's own snapshot, every identity its plan rests on. The check
    is then kept as passed at that mark for those identities (no key rows: a check that must probe
    others reads them in its mark), as a check's own statement would have kept it, unless a
    connection was open beside (`RIDE_UNTRUSTED`) or the model asks something else now (then the
    next query checks first). `fold`: the folded check the run began."""
    return _keep_ridden_check(model, fold, mark, ride.identities)


# The check's mark as an evaluation's statement reads it once the evaluation returned
# (`keep_evaluation_mark`): `statement_mark`'s four values, the engine's writes for the connection
# so far, and the connections open beside, as `reporting_mark` counts them (the count of open
# connections read in the row the statement selects over, `EVALUATION_ROW`). The row also reads
# the engine's writes before the evaluation, and reports the writes no proxy saw.
_ENGINE_WRITES_COLUMNS = "vesk_own_write_transactions(), vesk_own_write_statements()"
EVALUATION_MARK_COLUMNS = (
    "txid_current(), current_query_id(), vesk_own_read_transactions(), vesk_own_read_statements(), "
    + _ENGINE_WRITES_COLUMNS + ", vesk_connections_beside(CAST(vesk_before.count AS BIGINT))"
)
EVALUATION_MARK_WIDTH = 7
EVALUATION_ROW = (
    " FROM (SELECT vesk_note_writes() AS reported, vesk_own_write_transactions() AS transactions, "
    "vesk_own_write_statements() AS statements, count FROM duckdb_connection_count()) AS vesk_before"
)
# The row's columns the statement reads back, before the mark: (reported, transactions, statements).
EVALUATION_ROW_COLUMNS = "vesk_before.reported, vesk_before.transactions, vesk_before.statements"


class _EvaluationMark:
    """The check's mark an evaluation's statement read, kept for the check that follows it: the mark
    as if a statement of the check's had read it right after the evaluation (the engine's writes of
    the evaluation taken into its numbers), whether a pass at it may stand later, and the
    connection's count of the library's statements and the database's change count just after it."""

    __slots__ = ("mark", "trusted", "ledger", "counted", "changes")

    def __init__(self, mark, trusted, ledger, counted, changes):
        self.mark = mark
        self.trusted = trusted
        self.ledger = ledger
        self.counted = counted
        self.changes = changes


def keep_evaluation_mark(model, writes_before, values):
    """Keep the check's mark that an evaluation's statement read after the evaluation (`values`, the
    columns of EVALUATION_MARK_COLUMNS; `writes_before`, the engine's writes for the connection
    read before it in EVALUATION_ROW), for the check that follows: where nothing ran through the library since, that check stands
    on it and reads no mark of its own (`_probing_mark`).

    The statement reported the writes no proxy saw before it evaluated, as the check's own mark
    would have after. Its transaction and statement numbers are those of the statement itself, taken
    before the engine's writes for it: these are added, so that the mark counts as one read just
    after the evaluation, with every engine statement of it already behind.
    """
    requirements = session_of(model).requirements
    forget_evaluation_mark(model)
    con = session_of(model).database.con
    ledger_of = getattr(con, "read_ledger", None)
    changes = database_change_count(model)
    if ledger_of is None or changes is None or None in values or None in writes_before:
        return
    transaction, statement, read_transactions, read_statements, write_transactions, write_statements, beside = values
    written = (write_transactions - writes_before[0], write_statements - writes_before[1])
    if written[0] < 0 or written[1] < 0:
        return
    ledger = ledger_of()
    mark = (transaction + written[0], statement + written[1], read_transactions, read_statements)
    # The statement itself was counted as it returned (one of the connection's SELECTs).
    requirements.evaluation_mark = _EvaluationMark(mark, beside == 0, ledger, ledger.reads + ledger.marks, changes)


def forget_evaluation_mark(model):
    """Drop the evaluation's mark kept for the next check (`keep_evaluation_mark`)."""
    session_of(model).requirements.evaluation_mark = None


def _evaluation_mark(model):
    """The kept evaluation's mark (`keep_evaluation_mark`) as the check's probing mark: (mark,
    trusted), or None where anything of the library's ran since the evaluation's statement or the
    database's change count moved. Taken once."""
    requirements = session_of(model).requirements
    kept = requirements.evaluation_mark
    requirements.evaluation_mark = None
    if kept is None:
        return None
    ledger_of = getattr(session_of(model).database.con, "read_ledger", None)
    if ledger_of is None or ledger_of() is not kept.ledger:
        return None
    if kept.ledger.reads + kept.ledger.marks != kept.counted or database_change_count(model) != kept.changes:
        return None
    return kept.mark, kept.trusted


def _trusted_reporting_mark(model, *more, rows=None):
    """(the mark of `reporting_mark` of the proxy, the values of the expressions `more` read in its
    statement and with `rows` the rows it listed, whether a pass taken at the mark may stand later:
    see `_probing_mark`)."""
    row = session_of(model).database.con.reporting_mark(*more, rows=rows) if rows is not None else session_of(model).database.con.reporting_mark(*more)
    return row[:4], row[5:], row[4] == 0


# (the rows of `_PRIMARY_KEYS_SQL`, the tables' estimated rows, the statements read ahead:
# `_light_probing_mark`) the check's second mark read, for the probes of that check; None for any
# not read.
_KEY_ROWS_READ = contextvars.ContextVar("key_rows_read", default=(None, None, None))


def _run_checks(model, names=None):
    key_rows, sizes, read_ahead = _KEY_ROWS_READ.get()
    if read_ahead is None:
        _run_probes(model, key_rows, names, sizes)
        return
    # The mark read no key (`_light_probing_mark`): every identity asked is probed, and the
    # statements the mark read ahead are served from its rows.
    token = _READ_AHEAD.set(dict(read_ahead))
    try:
        _run_probes(model, (), names, sizes)
    finally:
        _READ_AHEAD.reset(token)


def _run_probes(model, key_rows, names, sizes):
    probes = _identity_probes(model, key_rows, names, ordered_first=True, sizes=sizes)
    failure = None
    earlier = session_of(model).requirements.check_memos or {}
    memos = {}
    for name, condition, violation_query in list(session_of(model).requirements.registered):
        key = (name, id(condition), id(violation_query))
        memo = memos[key] = earlier.get(key) or _CheckMemo()
        try:
            sql = _requirement_sql(model, name, condition, violation_query, memo)
        except Exception as exc:
            # A violation of an earlier requirement is reported first.
            failure = exc
            break
        probes.append((sql, "Requirement '" + str(name) + "' violated", (condition, violation_query, sql)))
    # Only the requirements still registered keep what their check built.
    session_of(model).requirements.check_memos = memos
    _raise_first_violation_timed(model, probes)
    if failure is not None:
        raise failure


def build_identity_constraint_gql(model, concept):
    """The graph-style text of a duplicate-identity query for `concept` (built, never run)."""
    keys = _identity_keys(concept) or ["id"]
    key_list = ", ".join(quote_identifier(k) for k in keys)
    conjuncts = []
    if concept.get_identity_includes_type():
        for sub in declared_concepts(model):
            if declares_direct_supertype(sub, concept):
                label = str(sub._concept_name)
                conjuncts.append("NOT (c1:" + label + ")")
                conjuncts.append("NOT (c2:" + label + ")")
    text = "SELECT " + key_list + " FROM " + quote_identifier(concept.table_name) + " c1"
    if conjuncts:
        text += " WHERE " + " AND ".join(conjuncts)
    return text + " GROUP BY " + key_list + " HAVING COUNT(*) > 1"


class RequirementWrapper:
    """One registered requirement: narrow it with `where`, or register another with `require`."""

    def __init__(self, model, req_tuple):
        self.model = model
        self.req_tuple = req_tuple

    def require(self, arg1, arg2=None, name=None):
        """Register a further, independent requirement on the same model."""
        return session_of(self.model).requirements.checker.require(self.model, arg1, arg2, name)

    def where(self, *filters):
        """Check the requirement only over the rows the filters admit; returns the wrapper.

        The filters are kept on the requirement's violation query, which every
        later check reads, and the narrowed violation SQL is registered again.
        """
        name, condition, violation_query = self.req_tuple
        if not isinstance(violation_query, Query):
            return self
        if "_original_filters" not in violation_query.__dict__:
            violation_query._original_filters = list(violation_query.filters)
        violation_query.filters.extend(filters)
        violation_query._prescriptive_filters = list(violation_query.filters)
        sql = narrowed_violation_sql(self.model, condition, violation_query)
        session_of(self.model).schema.constraints[name] = sql
        _register_constraint(self.model, name, sql)
        return self
