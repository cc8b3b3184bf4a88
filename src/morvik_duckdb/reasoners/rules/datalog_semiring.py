"""Semirings of weighted recursive rules and the checks run before such a rule is evaluated.

A semiring names the algebra in which a recursive, weighted rule is evaluated: ⊕ (`add_op`, a SQL
aggregate) merges the values of alternative derivations of one head value, ⊗ (`mult_op`, a SQL
operator or function) combines the values met along one derivation, `zero` is the value of a head
with no derivation and `identity` the neutral element of ⊗.

The evaluation driver infers a recursive property's semiring from the pair (head aggregate,
propagation operator) of its rules through `IMPLICIT_SEMIRINGS` and then runs `verify_monotonicity`
on each of those rules. That check runs the semiring's own declared data check and, for a semiring
whose fixed point is not guaranteed (`is_convergent` false: COUNTING, REAL, or a user semiring without
a p-stability bound), refuses a recursion whose values travel round a cycle of links, where the sum
over ever longer paths need not settle. Which links carry values into a rule's head is read with the
edge analysis of the magic sets.
"""

import contextlib
import contextvars
import math

from ...compiler.graph_walk import nodes_reached
from ...sql.quoting import TakesReport, quote_identifier
from .datalog_magic import (
    EDGE_ENDS,
    _equality_edge_growth_links,
    dest_table_finder,
    edge_table_of,
    head_call_directions,
    links_entities,
)
from ...sql.refusals import RuleError
from ...sql.model_session import session_of

__all__ = [
    "Semiring", "BOOLEAN", "TROPICAL", "VITERBI", "SPANNING", "COUNTING", "REAL", "FUZZY",
    "IMPLICIT_SEMIRINGS", "column_ranges_read_once", "format_zero_value", "verify_monotonicity",
]


# ⊕ by its upper-cased aggregate name -> SQL template; any other name is used as a two-argument function.
_ADD_TEMPLATES = {
    "MIN": "LEAST({a}, {b})",
    "MAX": "GREATEST({a}, {b})",
    "SUM": "({a} + {b})",
    "+": "({a} + {b})",
    "OR": "({a} OR {b})",
}

# ⊗ by its operator exactly as written; any other operator is written infix between the operands.
_MULT_TEMPLATES = {
    "+": "({a} + {b})",
    "*": "({a} * {b})",
    "LEAST": "LEAST({a}, {b})",
    "MIN": "LEAST({a}, {b})",
    "GREATEST": "GREATEST({a}, {b})",
    "MAX": "GREATEST({a}, {b})",
    "AND": "({a} AND {b})",
}

_DEFAULT_EPSILON = 1e-06


class Semiring:
    """One semiring: operators, identities, algebraic flags, SQL templates and its data check.

    Equality and hashing follow `name` alone.

    Parameters (each kept as the attribute of the same name):
        name: the semiring's name, its identity ("tropical").
        add_op: the SQL aggregate of ⊕: "MIN", "MAX", "SUM", "OR".
        mult_op: the SQL operator or function of ⊗: "+", "*", "LEAST", "AND".
        zero: 0̄, the identity of ⊕ (a boolean or number; ±infinity allowed).
        identity: 1̄, the identity of ⊗.
        p_stable: the p with a^(p+1) = a^1 ⊕ ... ⊕ a^p for all a; None when not stable or not
            known, 0 for an idempotent ⊕. A semiring with a p converges.
        absorptive: a ⊕ (a ⊗ b) = a for all a, b.
        idempotent: a ⊕ a = a for all a.
        naturally_ordered: ≤ is the order ⊕ induces.
        sql_add, sql_mult, sql_order: SQL templates of ⊕, ⊗ and a ≤ b over the placeholders
            {a} and {b}; None derives them from the operators.
        sql_zero: 0̄ as a SQL literal; None derives it from `zero`.
        epsilon: the convergence tolerance of a non-exact semiring; None for the default.
        monotonicity_check: called with (model, rule, semiring) before a rule runs; raises
            ValueError when the rule's data break the semiring's monotonicity.
    """

    def __init__(self, name, add_op, mult_op, zero, identity, p_stable=None, absorptive=False,
                 idempotent=False, naturally_ordered=True, sql_add=None, sql_mult=None, sql_order=None,
                 sql_zero=None, epsilon=None, monotonicity_check=None):
        self.name = name
        self.add_op = add_op
        self.mult_op = mult_op
        self.zero = zero
        self.identity = identity
        self.p_stable = p_stable
        self.absorptive = absorptive
        self.idempotent = idempotent
        self.naturally_ordered = naturally_ordered
        self.sql_add = sql_add
        self.sql_mult = sql_mult
        self.sql_order = sql_order
        self.sql_zero = sql_zero
        self.epsilon = epsilon
        self.monotonicity_check = monotonicity_check

    def get_sql_add(self):
        """SQL template of ⊕ with the placeholders {a} and {b}."""
        if self.sql_add:
            return self.sql_add
        op = self.add_op.upper()
        return _ADD_TEMPLATES.get(op, op + "({a}, {b})")

    def get_sql_mult(self):
        """SQL template of ⊗ with the placeholders {a} and {b}."""
        if self.sql_mult:
            return self.sql_mult
        template = _MULT_TEMPLATES.get(self.mult_op) if isinstance(self.mult_op, str) else None
        return template or "({a} " + str(self.mult_op) + " {b})"

    def get_sql_order(self):
        """SQL template of the comparison a ≤ b in the semiring's order."""
        if self.sql_order:
            return self.sql_order
        return "({a} >= {b})" if self.add_op.upper() == "MAX" else "({a} <= {b})"

    def get_sql_zero(self):
        """The zero element as a SQL literal."""
        if self.sql_zero:
            return self.sql_zero
        return format_zero_value(self.zero)

    def get_convergence_epsilon(self):
        """Tolerance of the fixed-point test: exact (0.0) for an idempotent ⊕ unless set."""
        if self.epsilon is not None:
            return self.epsilon
        return 0.0 if self.idempotent else _DEFAULT_EPSILON

    def is_convergent(self):
        """Whether every recursive program reaches a fixed point under this semiring."""
        return self.p_stable is not None

    def __repr__(self):
        return "Semiring(" + repr(self.name) + ", ⊕=" + str(self.add_op) + ", ⊗=" + str(self.mult_op) + ")"

    def __eq__(self, other):
        if not isinstance(other, Semiring):
            return NotImplemented
        return self.name == other.name

    def __hash__(self):
        return hash(self.name)


def format_zero_value(val):
    """A zero element written as a SQL literal ('Infinity'::DOUBLE, TRUE, 0, 0.0, ...)."""
    if val == math.inf:
        return "'Infinity'::DOUBLE"
    if val == -math.inf:
        return "'-Infinity'::DOUBLE"
    if isinstance(val, bool):
        return "TRUE" if val else "FALSE"
    return str(val)


# ---------------------------------------------------------------------------
# Declared checks of the built-in semirings. Each looks its range check up by name when it runs.

_PATH_COST_REASON = " (to guarantee adding an edge never decreases path cost)"
_SUM_REASON = " (SUM-based accumulation must be monotonically non-decreasing to converge)"


def _non_negative_weights(model, rule, semiring):
    return _check_non_negative(model, rule, semiring, "weights", _PATH_COST_REASON)


def _non_negative_values(model, rule, semiring):
    return _check_non_negative(model, rule, semiring, "values", _SUM_REASON)


def _unit_interval(model, rule, semiring):
    return _check_unit_interval(model, rule, semiring)


BOOLEAN = Semiring("boolean", "OR", "AND", False, True, p_stable=0, absorptive=True, idempotent=True,
                   sql_zero="FALSE")
TROPICAL = Semiring("tropical", "MIN", "+", math.inf, 0, p_stable=1, absorptive=False, idempotent=True,
                    sql_zero="'Infinity'::DOUBLE", monotonicity_check=_non_negative_weights)
VITERBI = Semiring("viterbi", "MAX", "*", 0.0, 1.0, p_stable=1, absorptive=False, idempotent=True,
                   sql_zero="0.0", monotonicity_check=_unit_interval)
SPANNING = Semiring("spanning", "MAX", "LEAST", -math.inf, math.inf, p_stable=1, absorptive=True,
                    idempotent=True, sql_zero="'-Infinity'::DOUBLE")
COUNTING = Semiring("counting", "SUM", "*", 0, 1, p_stable=None, absorptive=False, idempotent=False,
                    sql_zero="0", monotonicity_check=_non_negative_values)
# Sum-product recursion diverges over a cycle whose path products do not shrink fast enough (weights of
# 1 or more, or several cycles through one node), so REAL carries no p-stability bound, like COUNTING.
REAL = Semiring("real", "SUM", "*", 0.0, 1.0, p_stable=None, absorptive=False, idempotent=False,
                sql_zero="0.0", epsilon=1e-06, monotonicity_check=_non_negative_values)
FUZZY = Semiring("fuzzy", "MAX", "MIN", 0.0, 1.0, p_stable=1, absorptive=True, idempotent=True,
                 sql_zero="0.0", sql_mult="LEAST({a}, {b})", monotonicity_check=_unit_interval)

# (head aggregate, propagation operator) of a rule -> the semiring that pair implies; exact, case included.
IMPLICIT_SEMIRINGS = {
    ("MIN", "+"): TROPICAL,
    ("MAX", "*"): VITERBI,
    ("MAX", "LEAST"): SPANNING,
    ("SUM", "*"): REAL,
    ("MAX", "MIN"): FUZZY,
    ("SUM", "+"): COUNTING,
}


# ---------------------------------------------------------------------------
# Checks run before a weighted recursive rule is evaluated.

def verify_monotonicity(model, rule, semiring):
    """Refuse `rule` under `semiring` when its data break the semiring's requirements (ValueError).

    Runs the semiring's declared data check, then, for a semiring without a convergence guarantee,
    refuses a recursion that may go round a cycle (`check_finite_recursion`).
    """
    check = semiring.monotonicity_check
    if check is not None:
        check(model, rule, semiring)
    if not semiring.is_convergent():
        check_finite_recursion(model, rule, semiring)


_NUMERIC_TYPE_NAMES = frozenset(("Float", "Integer", "Number"))
_SIZED_NUMBER_PREFIX = "Number.size("


def _declared_type_name(prop):
    if hasattr(prop, "target_type"):
        target = prop.target_type
        if isinstance(target, str):
            return target  # a sized number's type is carried as its text, "Number.size(10,2)"
        name = getattr(target, "name", None)
        if name is None:
            name = getattr(target, "__name__", "")
        return name
    return getattr(prop, "type", "")


def _is_numeric(type_name):
    # A sized number (DECIMAL) holds weights as much as a Float does.
    return type_name in _NUMERIC_TYPE_NAMES or str(type_name).startswith(_SIZED_NUMBER_PREFIX)


def _numeric_body_reads(model, rule):
    """Yield (property, (table, column)) for each numeric property the rule's body reads, its own
    head excepted."""
    get_dest_table = dest_table_finder()
    for prop, _kind in rule.body_properties:
        if prop in rule.head_properties or not _is_numeric(_declared_type_name(prop)):
            continue
        yield prop, (get_dest_table(model, prop), getattr(prop, "column_name", None) or prop.name)


def _numeric_body_columns(model, rule):
    """Yield (table, column) for each numeric property the rule's body reads, its own head excepted.

    Every one of them, whatever the body does with it: the incremental-view bridge, which keeps a
    weighted rule as a view of its link and its weight alone, asks for exactly one, so that a rule
    whose body also filters or joins on a number is left to the engine's evaluation.
    """
    for _prop, found in _numeric_body_reads(model, rule):
        yield found


def _value_columns(model, rule):
    """Yield (table, column) for each numeric property whose values reach the rule's head value
    (`value_properties`: the weights and values it adds or multiplies), its own head excepted.

    A number the body only uses as an identity, a join key or a filter (a node's Integer id) is
    no weight: its sign says nothing of whether the recursion converges.
    """
    values = rule.value_properties
    for prop, found in _numeric_body_reads(model, rule):
        if prop in values:
            yield found


def _value_bridge_columns(model, rule):
    """Yield (bridge table, value column) for each relationship the rule's body reads that stores a number.

    A relationship between two concepts with a value ({A} road {B:to} {Float:len}) keeps its value in
    its bridge; its declared type is `value_type`, its column `value_column_name`.
    """
    get_dest_table = dest_table_finder()
    for prop, _kind in rule.body_properties:
        value_type = getattr(prop, "value_type", None)
        if prop in rule.head_properties or value_type is None or getattr(prop, "target_type", None) is not None:
            continue
        if not _is_numeric(getattr(value_type, "name", value_type)):
            continue
        table = get_dest_table(model, prop)
        if table:
            yield table, getattr(prop, "value_column_name", None) or "value"


def _checked_columns(model, rule):
    """The numeric columns a data check reads: the columns of the properties whose values reach the
    head's value, then the value columns of the relationships the body reads."""
    yield from _value_columns(model, rule)
    yield from _value_bridge_columns(model, rule)


def _violation_prefix(semiring):
    return "Monotonicity violation: " + semiring.name.capitalize() + " semiring requires "


# The ranges read for several rules at once (`column_ranges_read_once`), by (table, column).
_READ_RANGES = contextvars.ContextVar("_READ_RANGES", default=None)


def _unique_columns(model, rules):
    columns = []
    for rule in rules:
        for found in _checked_columns(model, rule):
            if found not in columns:
                columns.append(found)
    return columns


def _read_ranges(model, columns):
    """{(table, column): (smallest, largest)} over non-NULL values: one statement for all of them."""
    if not columns:
        return {}
    parts = []
    for table, column in columns:
        col = quote_identifier(column)
        parts.append("(SELECT {'low': MIN(" + col + "), 'high': MAX(" + col + ")} FROM "
                     + quote_identifier(table) + " WHERE " + col + " IS NOT NULL)")
    # One SELECT of values only: a report of earlier writes owed now rides on it as its filter.
    row = session_of(model).database.con.execute(TakesReport("SELECT " + ", ".join(parts))).fetchone()
    return {found: ((r["low"], r["high"]) if r is not None else (None, None)) for found, r in zip(columns, row)}


@contextlib.contextmanager
def column_ranges_read_once(model, rules):
    """Within the block, the range checks of `rules` read the ranges of all their columns, read here
    by one statement."""
    token = _READ_RANGES.set(_read_ranges(model, _unique_columns(model, rules)))
    try:
        yield
    finally:
        _READ_RANGES.reset(token)


def _column_ranges(model, rule):
    """[((table, column), (smallest, largest)), ...] over the rule's numeric body columns."""
    columns = _unique_columns(model, [rule])
    ranges = _READ_RANGES.get()
    if ranges is None or any(found not in ranges for found in columns):
        ranges = _read_ranges(model, columns)
    return [(found, ranges[found]) for found in columns]


def _check_non_negative(model, rule, semiring, value_noun, reason_suffix):
    """Refuse the first numeric body column whose smallest value is negative."""
    for (table, column), (low, _high) in _column_ranges(model, rule):
        if low is not None and low < 0:
            raise RuleError(
                _violation_prefix(semiring) + "non-negative " + value_noun + reason_suffix
                + ". Found negative value " + str(low) + " in '" + str(table) + "." + str(column) + "'."
            )


def _check_unit_interval(model, rule, semiring):
    """Refuse the first numeric body column whose values leave [0, 1]."""
    for (table, column), (low, high) in _column_ranges(model, rule):
        if low is None or high is None:
            continue
        if low < 0.0 or high > 1.0:
            raise RuleError(
                _violation_prefix(semiring) + "values in range [0, 1]. Found values ["
                + str(low) + ", " + str(high) + "] in '" + str(table) + "." + str(column) + "'."
            )


# ---------------------------------------------------------------------------
# Finite recursion under a semiring without a convergence guarantee.

def _recursive_component(rules, heads):
    """The properties on a dependency cycle through `heads`, over the rules' head and body sets."""
    forward, backward = {}, {}
    for r in rules:
        for bp, _kind in r.body_properties:
            for hp in r.head_properties:
                forward.setdefault(bp, set()).add(hp)
                backward.setdefault(hp, set()).add(bp)

    return nodes_reached(heads, forward) & nodes_reached(heads, backward)


def _flow_edges(model, rule):
    """(table, from column, to column) for each stored link along which values flow into the rule's
    head entity; None when the rule walks a link that is not stored as a table of edges.

    A relationship call x.rel(head) carries values from source to target, head.rel(x) from target to
    source; a call that touches no head counts both ways. A natural-key equality p.ptr == head.<identity>
    carries them from the pointing row to the row it names.
    """
    edges = []
    for prop, _kind in rule.body_properties:
        if not links_entities(prop):
            continue
        table = edge_table_of(model, prop)
        if table is None:
            return None
        for direction in sorted(head_call_directions(rule, prop) or EDGE_ENDS):
            # The end growth adds is the one values come from.
            from_col, to_col = EDGE_ENDS[direction]
            edges.append((table, from_col, to_col))
    for c_name in sorted({str(getattr(hp, "source_concept_name", "")) for hp in rule.head_properties}):
        for table, identity_col, pointer_col in _equality_edge_growth_links(rule, c_name):
            edges.append((table, identity_col, pointer_col))
    return edges


def _has_cycle(pairs):
    """Whether the directed edges (source, target) contain a cycle (Kahn's peeling)."""
    successors, indegree = {}, {}
    for source, target in pairs:
        successors.setdefault(source, []).append(target)
        indegree[target] = indegree.get(target, 0) + 1
        indegree.setdefault(source, 0)
    ready = [node for node, degree in indegree.items() if degree == 0]
    peeled = 0
    while ready:
        node = ready.pop()
        peeled += 1
        for nxt in successors.get(node, ()):
            indegree[nxt] -= 1
            if indegree[nxt] == 0:
                ready.append(nxt)
    return peeled < len(indegree)


def check_finite_recursion(model, rule, semiring):
    """Refuse a recursive rule whose derivations can go round a cycle under a non-convergent semiring.

    Under ⊕ = SUM every derivation adds to the head value, and a cycle in the links along which the
    recursion carries values gives infinitely many derivations: the value grows without bound, or
    settles only when the path products shrink fast enough, which no per-edge bound on the weights
    ensures. So the recursion is accepted only when every rule on its dependency cycle carries values
    along stored links (relationship tables, natural-key columns) and these links, taken together in
    the direction values flow, hold no cycle. A rule outside the cycle (a base rule) is not concerned.
    """
    rules = list(session_of(model).rules.registered or ())
    if not any(r is rule for r in rules):
        rules.append(rule)
    component = _recursive_component(rules, set(rule.head_properties))
    if not any(bp in component for bp, _kind in rule.body_properties):
        return
    recursive_rules = [
        r for r in rules
        if any(hp in component for hp in r.head_properties)
        and any(bp in component for bp, _kind in r.body_properties)
    ]
    prefix = ("Non-convergent recursion: the " + str(semiring.name) + " semiring (" + str(semiring.add_op)
              + ", " + str(semiring.mult_op) + ") has no fixed-point guarantee")
    heads = ", ".join(sorted(str(getattr(hp, "name", hp)) for hp in rule.head_properties))
    edges = []
    for r in recursive_rules:
        found = _flow_edges(model, r)
        if not found:
            raise RuleError(
                prefix + ", and a recursive rule for '" + heads + "' does not carry its values along stored"
                " links between entities (a relationship or a natural-key column), so its derivations cannot"
                " be shown to end. Such a recursion is accepted only along links that form no cycle."
            )
        edges.extend(e for e in found if e not in edges)
    pairs = []
    for table, from_col, to_col in edges:
        source, target = quote_identifier(from_col), quote_identifier(to_col)
        pairs.extend(session_of(model).database.con.execute(
            "SELECT CAST(" + source + " AS VARCHAR), CAST(" + target + " AS VARCHAR) FROM "
            + quote_identifier(table) + " WHERE " + source + " IS NOT NULL AND " + target + " IS NOT NULL"
        ).fetchall())
    if _has_cycle(pairs):
        tables = []
        for table, _from, _to in edges:
            if table not in tables:
                tables.append(table)
        raise RuleError(
            prefix + ": the links in " + ", ".join("'" + str(t) + "'" for t in tables)
            + " along which the recursion for '" + heads + "' carries values form a cycle, and the sum over"
            " ever longer paths round it need not settle. Such a recursion is accepted only along links"
            " that form no cycle."
        )
