"""Semantic partition pruning: use a concept's declared partitions in a query's filters.

A concept may declare a partition key (`partition_by`, one of its properties)
and named partitions (`partitions`: name -> a value, a half-open range
(low, high) with None for an open end, or a condition). For each variable of
such a concept, `optimize_semantic_partitioning` works out which partitions
the query's filters and the model's requirements still allow: when exactly
one is left its condition is added to the filters (less the halves the
filters already imply); when none is left an always-false comparison is
added; with two or more nothing is added.

The declaration is trusted: every row of a partitioned concept lies in one of
its partitions (a range open at both ends holds every row). Within that, the
rewrite never changes an answer:

- facts are read only from conjuncts of the query's filters (reached through
  "&"), about single-valued properties (`Property` members) read directly
  through a variable that is not optional, compared with a literal of the
  property's own kind (a string with a string column, a number with a numeric
  one, a Boolean with a Boolean one): SQL compares other mixes after casts
  that Python does not make, so they decide nothing;
- conditions are decided in three-valued logic: `True`, `False` or `None`
  (undecided); only `False` rules a partition out, and a candidate whose
  facts cannot all hold together (an empty range, a value outside its
  bounds) is ruled out too;
- only variables of the query's own scope get a condition: not those that
  appear only under a negation, an aggregate, an existence test or a nested
  query, nor optional ones;
- requirements count only when the model checks them before queries, when
  their condition is an expression on the variable's concept alone and when
  no `where` narrowed them.

Nothing handed in is changed: the working list is new, and new nodes are
built where something changes.
"""

import math

from ..dsl.node_utils import drive, get_alias, get_canonical_str
from ..dsl.concept_helpers import ConceptReference
from ..dsl.expression import (
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ..dsl.property import Property
from ..dsl.concept import Concept
from ..dsl.nodes import walk
from ..sql.model_session import session_of

__all__ = [
    "bind_expr",
    "collect_knowns",
    "evaluate_expression",
    "make_partition_condition",
    "max_lower",
    "min_upper",
    "optimize_semantic_partitioning",
    "prune_redundant_bound",
]

_ORDERING = (">", ">=", "<", "<=")
_EQUALITY = ("=", "==")

_NUMERIC_SQL_TYPES = (
    "TINYINT", "SMALLINT", "INTEGER", "INT", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
    "UINTEGER", "UBIGINT", "UHUGEINT", "FLOAT", "REAL", "DOUBLE", "DECIMAL", "NUMERIC",
)


# ---------------------------------------------------------------------------
# Literals, property keys and kinds


def _literal_kind(value):
    """"bool", "num" or "str" for a literal usable as a fact, else None (NaN is none)."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        if isinstance(value, float) and math.isnan(value):
            return None
        return "num"
    if isinstance(value, str):
        return "str"
    return None


def _is_literal(value):
    return _literal_kind(value) is not None


def _column_kind(prop):
    """The literal kind a single-valued property's column compares as, or None."""
    if type(prop) is not Property:
        return None
    target = prop.target_type
    if isinstance(target, str):
        return "num" if target.startswith("Number.size(") else None
    sql_type = getattr(target, "sql_type", None)
    if not isinstance(sql_type, str):
        return None
    sql_type = sql_type.strip().upper()
    if sql_type.startswith(("VARCHAR", "TEXT", "STRING")):
        return "str"
    if sql_type == "BOOLEAN":
        return "bool"
    if sql_type.split("(")[0] in _NUMERIC_SQL_TYPES:
        return "num"
    return None


def _variable_of(ref):
    """The variable a property is read through directly, or None (a chained read)."""
    owner = ref.concept_ref
    return owner if isinstance(owner, (Concept, ConceptReference)) else None


def _fact_key(ref, literal, untrusted):
    """The property key of `ref` when a comparison of it with `literal` is a fact, else None."""
    if not isinstance(ref, PropertyReference):
        return None
    var = _variable_of(ref)
    if var is None or _alias_of(var) in untrusted:
        return None
    kind = _literal_kind(literal)
    if kind is None or kind != _column_kind(ref.prop_obj):
        return None
    return get_canonical_str(ref)


def _alias_of(var):
    return get_alias(var)


def _comparable(a, b):
    kind = _literal_kind(a)
    return kind is not None and kind == _literal_kind(b)


# ---------------------------------------------------------------------------
# The helpers


def bind_expr(expr, concept_var):
    """`expr` with the property reads of `concept_var`'s concept moved onto `concept_var`."""
    if expr is None:
        return None
    base_concept = concept_var.concept if isinstance(concept_var, ConceptReference) else concept_var
    if isinstance(expr, PropertyReference):
        owner = expr.concept_ref
        expr_base = owner.concept if isinstance(owner, ConceptReference) else owner
        if expr_base is base_concept:
            return PropertyReference(
                concept_var, expr._name, expr.prop_obj
            )
        return expr
    if isinstance(expr, Expression):
        left = bind_expr(expr.left, concept_var)
        right = bind_expr(expr.right, concept_var)
        return Expression(left, expr.op, right)
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(
            bind_expr(expr.expr, concept_var),
            strict_sql=getattr(expr, "strict_sql", False),
        )
    return expr


def make_partition_condition(concept_var, partition_by, val):
    """The condition of one partition on `concept_var`, or None for a range open at both ends."""
    prop_ref = getattr(concept_var, partition_by)
    if isinstance(val, (Expression, NegatedExpression, PropertyReference)):
        return bind_expr(val, concept_var)
    if isinstance(val, tuple) and len(val) == 2:
        low, high = val
        cond = None
        if low is not None:
            cond = Expression(prop_ref, ">=", low)
        if high is not None:
            high_expr = Expression(prop_ref, "<", high)
            cond = high_expr if cond is None else Expression(cond, "&", high_expr)
        return cond
    return Expression(prop_ref, "=", val)


def max_lower(l1, l2):
    """The tighter of two lower bounds (value, inclusive); at an equal value the open one."""
    if l1 is None:
        return l2
    if l2 is None:
        return l1
    v1, inc1 = l1
    v2, inc2 = l2
    if v1 > v2:
        return l1
    if v2 > v1:
        return l2
    return (v1, inc1 and inc2)


def min_upper(u1, u2):
    """The tighter of two upper bounds (value, inclusive); at an equal value the open one."""
    if u1 is None:
        return u2
    if u2 is None:
        return u1
    v1, inc1 = u1
    v2, inc2 = u2
    if v1 < v2:
        return u1
    if v2 < v1:
        return u2
    return (v1, inc1 and inc2)


def prune_redundant_bound(cond, known_bounds):
    """Drop the halves of a range condition that the known bounds already imply.

    Returns the condition, a smaller one, or None when the whole condition
    falls away.
    """
    if not isinstance(cond, Expression):
        return cond
    op = cond.op
    if op == "&":
        left = prune_redundant_bound(cond.left, known_bounds)
        right = prune_redundant_bound(cond.right, known_bounds)
        if left is None:
            return right
        if right is None:
            return left
        return Expression(left, "&", right)
    left = cond.left
    right = cond.right
    if op not in _ORDERING or not isinstance(left, PropertyReference) or not _is_literal(right):
        return cond
    entry = known_bounds.get(get_canonical_str(left))
    if entry is None:
        return cond
    if op in (">", ">="):
        existing, candidate, tighter = entry["lower"], (right, op == ">="), max_lower
    else:
        existing, candidate, tighter = entry["upper"], (right, op == "<="), min_upper
    if existing is None or not _comparable(existing[0], right):
        return cond
    if tighter(existing, candidate) == existing:
        return None
    return cond


def collect_knowns(filters, untrusted=frozenset()):
    """(known_values, known_bounds) that the filters, read as a conjunction, fix.

    Only conjuncts are read. A key compared with literals of two kinds, or
    whose variable is in `untrusted` (an alias), gets no facts.
    """
    known_values = {}
    known_bounds = {}
    mixed = set()

    def fold(key, side, pair):
        entry = known_bounds.setdefault(key, {"lower": None, "upper": None})
        current = entry[side]
        if current is not None and not _comparable(current[0], pair[0]):
            mixed.add(key)
            return
        entry[side] = (max_lower if side == "lower" else min_upper)(current, pair)

    stack = list(reversed(list(filters)))
    while stack:
        node = stack.pop()
        if not isinstance(node, Expression):
            continue
        op = node.op
        left = node.left
        right = node.right
        if op == "&":
            stack.append(right)
            stack.append(left)
            continue
        if op not in _EQUALITY and op not in _ORDERING:
            continue
        key = _fact_key(left, right, untrusted)
        prop_on_left = key is not None
        if key is None:
            key = _fact_key(right, left, untrusted)
            if key is None:
                continue
        literal = right if prop_on_left else left
        if op in _EQUALITY:
            known = known_values.get(key)
            if key in known_values and not _comparable(known, literal):
                mixed.add(key)
            known_values[key] = literal
            continue
        flipped = {">": "<", ">=": "<=", "<": ">", "<=": ">="}
        if not prop_on_left:
            op = flipped[op]
        if op in (">", ">="):
            fold(key, "lower", (literal, op == ">="))
        else:
            fold(key, "upper", (literal, op == "<="))
    for key in mixed:
        known_values.pop(key, None)
        known_bounds.pop(key, None)
    return known_values, known_bounds


def _bound_answer(op, r_val, entry):
    """The answer of `prop op r_val` from the property's bounds, or None."""
    lower = entry.get("lower")
    upper = entry.get("upper")
    if lower is not None and not _comparable(lower[0], r_val):
        lower = None
    if upper is not None and not _comparable(upper[0], r_val):
        upper = None
    if op in _EQUALITY:
        if lower is not None:
            low_val, inc = lower
            if (inc and r_val < low_val) or (not inc and r_val <= low_val):
                return False
        if upper is not None:
            upp_val, inc = upper
            if (inc and r_val > upp_val) or (not inc and r_val >= upp_val):
                return False
        return None
    if op == ">":
        if lower is not None and (lower[0] > r_val or (lower[0] == r_val and not lower[1])):
            return True
        if upper is not None and upper[0] <= r_val:
            return False
    elif op == ">=":
        if lower is not None and lower[0] >= r_val:
            return True
        if upper is not None and (upper[0] < r_val or (upper[0] == r_val and not upper[1])):
            return False
    elif op == "<":
        if upper is not None and (upper[0] < r_val or (upper[0] == r_val and not upper[1])):
            return True
        if lower is not None and lower[0] >= r_val:
            return False
    elif op == "<=":
        if upper is not None and upper[0] <= r_val:
            return True
        if lower is not None and (lower[0] > r_val or (lower[0] == r_val and not lower[1])):
            return False
    return None


def evaluate_expression(expr, known_values, known_bounds, untrusted=frozenset()):
    """Decide a condition from the facts: True, False, None (undecided), or a value.

    Kleene's three-valued logic: a conjunction with a False operand is False, a
    disjunction with a True one is True, a negation of an undecided condition
    is undecided. Values of different kinds, and properties that give no
    facts, decide nothing. Runs on an explicit stack (trees of any depth).
    """
    return drive(_evaluate(expr, known_values, known_bounds, untrusted))


def _evaluate(expr, known_values, known_bounds, untrusted):
    if expr is None:
        return None
    if _is_literal(expr):
        return expr
    if isinstance(expr, PropertyReference):
        var = _variable_of(expr)
        if var is None or _alias_of(var) in untrusted:
            return None
        return known_values.get(get_canonical_str(expr))
    if isinstance(expr, NegatedExpression):
        inner = yield _evaluate(expr.expr, known_values, known_bounds, untrusted)
        if inner is True:
            return False
        if inner is False:
            return True
        return None
    if type(expr) is not Expression:
        return None
    op = expr.op
    left = expr.left
    right = expr.right
    l_val = yield _evaluate(left, known_values, known_bounds, untrusted)
    r_val = yield _evaluate(right, known_values, known_bounds, untrusted)
    if op == "&":
        if l_val is False or r_val is False:
            return False
        if l_val is True and r_val is True:
            return True
        return None
    if op == "|":
        if l_val is True or r_val is True:
            return True
        if l_val is False and r_val is False:
            return False
        return None
    if op not in _EQUALITY and op not in _ORDERING and op != "!=":
        return None
    if l_val is not None and r_val is not None:
        if not _comparable(l_val, r_val):
            return None
        if op in _EQUALITY:
            return l_val == r_val
        if op == "!=":
            return l_val != r_val
        return {">": l_val > r_val, ">=": l_val >= r_val, "<": l_val < r_val, "<=": l_val <= r_val}[op]
    if op == "!=" or l_val is not None:
        return None
    key = _fact_key(left, right, untrusted)
    if key is None:
        return None
    entry = known_bounds.get(key)
    if entry is None:
        return None
    return _bound_answer(op, right, entry)


def _unsatisfiable(known_values, known_bounds):
    """Whether the facts cannot all hold: an empty range, or a value outside its bounds."""
    for key, entry in known_bounds.items():
        lower, upper = entry["lower"], entry["upper"]
        if lower is not None and upper is not None and _comparable(lower[0], upper[0]):
            if lower[0] > upper[0] or (lower[0] == upper[0] and not (lower[1] and upper[1])):
                return True
        if key in known_values and _bound_answer("=", known_values[key], entry) is False:
            return True
    return False


# ---------------------------------------------------------------------------
# The variables of the query's own scope


def _scope_of(filters, projections):
    """(variables of the query's own scope in first-mention order, aliases not to be trusted).

    The own scope is reached through operators, traversals, relationship
    calls, property reads, aliases, presence tests, function calls and
    distinct projections; negations, aggregates, windows, case chains,
    existence tests and nested queries open scopes of their own. A variable
    that is optional, or an argument of an optional relationship call, is not
    to be trusted anywhere.
    """
    variables = {}
    stack = list(reversed(list(filters) + list(projections)))
    while stack:
        node = stack.pop()
        if isinstance(node, list):
            stack.extend(reversed(node))
        elif isinstance(node, (Concept, ConceptReference)):
            variables.setdefault(_alias_of(node), node)
        elif isinstance(node, PropertyReference):
            stack.append(node.concept_ref)
        elif type(node) is Expression:
            stack.append(node.right)
            stack.append(node.left)
        elif isinstance(node, PropertyReferenceCall):
            stack.append(node.target)
            stack.append(node.prop_ref)
        elif isinstance(node, (RelationshipCall, FunctionCallExpression)):
            stack.extend(reversed(list(node.args or ())))
        elif isinstance(node, DistinctExpression):
            stack.extend(reversed(list(node.exprs or ())))
        elif isinstance(node, (AliasedExpression, PresenceExpression)):
            stack.append(node.expr)

    untrusted = set()
    if not any(getattr(_concept_of(v), "partition_by", None) for v in variables.values()):
        return [], frozenset()
    for node in walk(list(filters) + list(projections)):
        if isinstance(node, ConceptReference) and node.is_optional:
            untrusted.add(_alias_of(node))
        elif isinstance(node, RelationshipCall) and node.is_optional:
            for arg in node.args or ():
                if isinstance(arg, (Concept, ConceptReference)):
                    untrusted.add(_alias_of(arg))
                elif isinstance(arg, PropertyReference) and _variable_of(arg) is not None:
                    untrusted.add(_alias_of(_variable_of(arg)))
    return [v for a, v in variables.items() if a not in untrusted], frozenset(untrusted)


def _concept_of(var):
    return var.concept if isinstance(var, ConceptReference) else var


def _model_invariants(model):
    """The conditions of the requirements the model checks before every query."""
    invariants = []
    requirements = session_of(model).requirements.registered
    if session_of(model).requirements.bypass:
        return invariants
    for entry in requirements:
        _name, condition, violation_query = entry
        if not isinstance(condition, BaseExpression):
            # A query condition describes the violating rows, not what holds.
            continue
        if "_original_filters" in (getattr(violation_query, "__dict__", None) or {}):
            # Narrowed by `where`: it holds only for the rows the narrowing admits.
            continue
        invariants.append(condition)
    return invariants


def _speaks_only_of(expr, var):
    """Whether every property read and variable under `expr` is `var` (by alias)."""
    alias = _alias_of(var)
    for node in walk(expr):
        if isinstance(node, PropertyReference):
            owner = _variable_of(node)
            if owner is None or _alias_of(owner) != alias:
                return False
        elif isinstance(node, (Concept, ConceptReference)) and _alias_of(node) != alias:
            return False
    return True


# ---------------------------------------------------------------------------
# The driver


def optimize_semantic_partitioning(filters, projections, model):
    """(filters, contradiction): the working filters with partition conditions appended.

    `contradiction` is True when a variable has no partition left; the
    always-false comparison 1 == 2 then ends the returned list.
    """
    if not filters:
        return filters, False
    invariants = _model_invariants(model)
    filters = list(filters)
    projections = list(projections)
    contradiction = False
    while True:
        variables, untrusted = _scope_of(filters, projections)
        injected_any = False
        for var in variables:
            concept = _concept_of(var)
            partition_by = getattr(concept, "partition_by", None)
            partitions = getattr(concept, "partitions", None)
            if not partition_by or not partitions:
                continue
            active = _active_partitions(var, partition_by, partitions, filters, invariants, untrusted)
            if not active:
                filters.append(Expression(1, "==", 2))
                contradiction = True
                break
            if len(active) != 1:
                continue
            cond = active[0][1]
            if cond is None:
                continue
            _values, existing_bounds = collect_knowns(filters, untrusted)
            cond = prune_redundant_bound(cond, existing_bounds)
            if cond is None:
                continue
            canon = get_canonical_str(cond)
            if any(get_canonical_str(f) == canon for f in filters):
                continue
            filters.append(cond)
            injected_any = True
        if contradiction or not injected_any:
            return filters, contradiction


def _active_partitions(var, partition_by, partitions, filters, invariants, untrusted):
    """The (name, condition) pairs of the partitions the facts leave possible.

    A range open at both ends holds every row: it stays possible with the
    condition None.
    """
    bound_invariants = [
        bound for bound in (bind_expr(inv, var) for inv in invariants) if _speaks_only_of(bound, var)
    ]
    active = []
    for part_name, value in partitions.items():
        cond = make_partition_condition(var, partition_by, value)
        if cond is None or not _speaks_only_of(cond, var):
            # Open at both ends, or a condition that reaches beyond the variable:
            # it rules nothing out and is never added.
            active.append((part_name, None))
            continue
        test_filters = filters + [cond]
        known_values, known_bounds = collect_knowns(test_filters, untrusted)
        if _unsatisfiable(known_values, known_bounds):
            continue
        if any(
            evaluate_expression(f, known_values, known_bounds, untrusted) is False
            for f in test_filters + bound_invariants
        ):
            continue
        active.append((part_name, cond))
    return active
