"""Argument checks that the DSL runs before it builds or extends a node."""

import datetime
import decimal
import os
import sys
import uuid
import warnings

from .later_classes import later
from .nodes import _own_fields, iter_children
from .upper_kinds import PerBuilderKind, QueryKind, SetOperationKind, SortKeyKind, TopKind, WindowKind
from ..sql.refusals import ArgumentTypeError, QueryShapeError

_NONE_MESSAGE = (
    "{method}(...) received None where a Morvik expression/column was expected -- check for a "
    "variable that was never assigned, or a typo'd attribute access that silently returned None."
)

_SINGLE_VALUE_AGG_FUNCS = ("sum", "avg", "min", "max")


def reject_none(values, method_name):
    for value in values:
        if value is None:
            raise QueryShapeError(_NONE_MESSAGE.replace("{method}", method_name))


def reject_per_builder(values):
    for value in values:
        if isinstance(value, PerBuilderKind):
            raise QueryShapeError(
                ".per(...) received a PerBuilder object (from an earlier per(...) call) where a "
                "column was expected -- .per(...)'s argument is always the raw column(s) to group "
                "by, not another grouping object. Did you mean to pass the column directly "
                "instead of wrapping it in per(...)?"
            )


def _type_name(tt):
    """The name of a declared type: a `Type`'s `name`, or a type written as text; else None."""
    if tt is None:
        return None
    type_name = getattr(tt, "name", None)
    if not isinstance(type_name, str):
        type_name = tt if isinstance(tt, str) else None
    return type_name


def reject_non_numeric_property(arg, func_name):
    prop = getattr(arg, "prop_obj", None)
    if prop is None:
        return
    type_name = _type_name(getattr(prop, "target_type", None))
    if type_name not in ("String", "Boolean"):
        return
    label = getattr(arg, "name", None)
    if not (isinstance(label, str) and label):
        label = getattr(prop, "name", None)
        if not (isinstance(label, str) and label):
            label = "?"
    raise QueryShapeError(
        func_name + "(...) requires a numeric argument to sum; " + repr(label) + " is a "
        + type_name + " property -- running sums only make sense over numeric quantities."
    )


def normalize_single_value_query_argument(arg, func_name):
    func_lower = func_name.lower()
    if func_lower not in _SINGLE_VALUE_AGG_FUNCS:
        return arg
    is_union = isinstance(arg, SetOperationKind)
    is_query = isinstance(arg, QueryKind)
    if not is_union and not is_query:
        return arg
    projections = arg.queries[0].projections if is_union else arg.projections
    num_columns = 0
    for projection in projections:
        exprs = getattr(projection, "exprs", None)
        num_columns += len(exprs) if exprs is not None else 1
    if num_columns != 1:
        raise QueryShapeError(
            func_lower + "(<query>) requires the query to select exactly one column -- got "
            + str(num_columns) + ". A query with no .select(...) implicitly projects every column "
            "of its base concept, which has no single well-defined value to " + func_lower
            + ". Select the one column you mean, e.g. " + func_lower
            + "(where(...).select(SomeConcept.some_property))."
        )
    # A plain query's one column is read through a one-member set operation that keeps every
    # row (a one-member UNION answers a set, and would sum each value once).
    union = arg if is_union else arg._as_set_operation("UNION ALL")
    return union[0]


def reject_sort_key_or_distinct(filters):
    DistinctExpression = later.DistinctExpression
    for value in filters:
        if isinstance(value, SortKeyKind):
            raise QueryShapeError(
                "where(...) received a sort marker (asc(...)/desc()) where a boolean filter "
                "condition was expected -- asc()/desc() are only valid inside top(k, "
                "asc(...)/desc(...)), not as a where() argument."
            )
        if isinstance(value, DistinctExpression):
            raise QueryShapeError(
                "where(...) received a distinct(...) expression where a boolean filter condition "
                "was expected -- distinct(...) can only be used inside an aggregate (e.g. "
                "count(distinct(x))) or as a top-level select() projection, not as a where() "
                "argument."
            )


def reject_multiple_top_filters(filters):
    if sum(1 for value in filters if isinstance(value, TopKind)) > 1:
        raise QueryShapeError(
            "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) "
            "filter -- only the first is honored, silently ignoring the rest, so this is "
            "rejected instead. Use a single top(k, ...)/bottom(k, ...) call to combine sorting "
            "and limiting in one filter."
        )


# ---------------------------------------------------------------------------
# Values where a condition, a grouping key or a numeric operand belongs


_CONSTANT_TYPES = (
    str, bytes, bytearray, int, float, complex, decimal.Decimal, datetime.date, datetime.time,
    datetime.timedelta, uuid.UUID,
)


def _is_constant(value):
    """Whether `value` is a literal the serializer writes as a constant (text, number, date, ...).

    Asked of the value's class: `isinstance` would also ask a node that is none of these for its
    `__class__`, once per type, through the node's own attribute lookup.
    """
    klass = type(value)
    if issubclass(klass, _CONSTANT_TYPES):
        return True
    return (getattr(klass, "__module__", None) or "").split(".")[0] == "numpy"


_ARITHMETIC_OPS = ("+", "-", "*", "/")


def _value_node_kind(value):
    """What a library node that yields a value, never a truth value, is; None for anything else.

    A filter of such a node is read as the value's truth (WHERE age + 1,
    HAVING count(*)), which keeps rows the user never meant to keep.
    """
    while isinstance(value, later.AliasedExpression):
        value = value.expr
    if isinstance(value, later.AggregateExpression):
        return "an aggregate"
    if type(value) is later.Expression and value.op in _ARITHMETIC_OPS:
        return "an arithmetic expression"
    if isinstance(value, WindowKind):
        return "a ranking or window value"
    return None


def reject_bare_string_projections(projections):
    """Refuse a bare string among the columns a query selects.

    select("name") reads as the column `name` but compiled to the text
    'name' on every row. The check runs when the query is written, not in
    `select`: a one-value query used as an arm of a `|` chain
    (where(c).select("high") | "low") selects a string value, and only its
    value is kept.
    """
    for value in projections:
        if isinstance(value, str):
            raise ArgumentTypeError(
                "select(" + repr(value) + ") received a bare string -- that's SQL syntax, not Morvik; "
                "a string literal is not a column (it compiles to SELECT '<text>', the same text on "
                "every row). Select the member from the model instead, e.g. select(Person.name)."
            )


def reject_non_conditions(filters, method_name):
    """Refuse filters that are not conditions: bare strings, literals and value-only nodes.

    Python's True and False are conditions (a filter that holds or never
    holds); nodes that may be conditions (references, relationship calls,
    nested queries, function calls) pass, and so do objects the library
    recognises by class name.
    """
    for value in filters:
        if value is None or isinstance(value, bool):
            continue
        if isinstance(value, str):
            raise ArgumentTypeError(
                method_name + "(" + repr(value) + ") received a bare string -- that's SQL syntax, "
                "not Morvik; a string literal is not a condition (it compiles to WHERE '<text>', "
                "which keeps or drops every row at once). Build the condition from the model "
                "instead, e.g. " + method_name + "(Person.age > 30)."
            )
        if _is_constant(value):
            what = repr(value) + " (" + type(value).__name__ + ")"
        else:
            what = _value_node_kind(value)
            if what is None:
                continue
        raise ArgumentTypeError(
            method_name + "(...) received " + what + " where a condition was expected -- a filter "
            "must be true or false for each row, and a value is read as its own truth value "
            "(WHERE 5 keeps every row). Compare it instead, e.g. " + method_name
            + "(Person.age > 30), or count(...) > 0 / exists(...) for an aggregate."
        )


def reject_constant_grouping(values, method_name):
    """Refuse a literal among grouping keys: GROUP BY 5 groups by the fifth column, not by 5."""
    for value in values:
        if value is None or not _is_constant(value):
            continue
        raise ArgumentTypeError(
            "." + method_name + "(" + repr(value) + ") received a constant where a grouping key "
            "was expected -- ." + method_name + "(...) groups by columns or concepts, and a "
            "constant groups nothing (SQL reads GROUP BY 5 as the fifth column). Pass the column "
            "or concept itself, e.g. ." + method_name + "(Order.customer)."
        )


def _declared_value_type(value):
    """The primitive type name an operand is declared with, where the DSL can tell; else None.

    Known are typed variables (String.ref()), references to value members
    (Person.name) and value declarations used as operands; concept-valued and
    weighted members and computed expressions are not.
    """
    if isinstance(value, later.PrimitiveReference):
        return _type_name(value.type_obj)
    fields = getattr(value, "__dict__", None)
    if not isinstance(fields, dict):
        return None
    if "prop_obj" in fields:
        prop = fields["prop_obj"]
    elif "fstring" in fields:
        prop = value
    else:
        return None
    if prop is None or getattr(prop, "is_concept_to_concept", False):
        return None
    return _type_name(getattr(prop, "target_type", None))


def _operand_label(value):
    """The member or variable name an operand shows in a refusal, quoted."""
    fields = getattr(value, "__dict__", None) or {}
    name = fields.get("name") or fields.get("var_name")
    return repr(str(name)) if isinstance(name, str) and name else repr(value)


# Aggregates DuckDB has no overload for, by the declared type of their argument.
_NUMERIC_ONLY = ("String", "Boolean", "Date", "DateTime")
_AGGREGATE_REFUSED_TYPES = {
    "sum": ("String", "Date", "DateTime"),
    "avg": ("String", "Boolean"),
    "product": _NUMERIC_ONLY,
    "stddev_samp": _NUMERIC_ONLY,
    "stddev_pop": _NUMERIC_ONLY,
    "var_samp": _NUMERIC_ONLY,
    "var_pop": _NUMERIC_ONLY,
}

# Arithmetic (+, -, *, /) has no overload for these types at all.
_ARITHMETIC_REFUSED_TYPES = ("String", "Boolean")


def reject_non_numeric_aggregate(arg, func_name):
    """Refuse a numeric aggregate over a member whose declared type it cannot take."""
    func_lower = str(func_name).lower()
    refused = _AGGREGATE_REFUSED_TYPES.get(func_lower)
    if not refused:
        return
    type_name = _declared_value_type(arg)
    if type_name not in refused:
        return
    raise ArgumentTypeError(
        func_lower + "(...) requires a numeric argument; " + _operand_label(arg) + " is a "
        + type_name + " property, and " + func_lower + " has no meaning over " + type_name
        + " values. Aggregate a numeric property, or use an aggregate that takes any type "
        "(count, min, max, mode)."
    )


def reject_non_numeric_arithmetic(left, op, right):
    """Refuse arithmetic with an operand declared as text or a truth value."""
    if op not in _ARITHMETIC_OPS:
        return
    for operand in (left, right):
        type_name = _declared_value_type(operand)
        if type_name not in _ARITHMETIC_REFUSED_TYPES:
            continue
        raise ArgumentTypeError(
            "'" + op + "' on " + _operand_label(operand) + ": it is a " + type_name + " property, "
            "and arithmetic (+, -, *, /) needs numeric operands. Use a numeric property, or "
            "compare the value with ==, != or isin(...) instead."
        )


def _call_arity(rel):
    """(accepted argument counts, their roles) of a relationship call, or None when not fixed.

    The wire form reads a concept-to-concept call's two ends (and, when
    weighted, its index values and value) by position, and a value call's
    source and value; arguments past those were dropped without a word, and
    missing ones failed deep in the serializer.
    """
    n = len(getattr(rel, "extra_primitive_roles", None) or [])
    if getattr(rel, "is_concept_to_concept", True):
        if len(getattr(rel, "concepts_and_roles", None) or ()) != 2:
            return None
        if getattr(rel, "value_type", None) is None:
            return (2,), "source, target"
        index = str(n) + " index value(s), " if n else ""
        return (n + 3,), "source, target, " + index + "value"
    if n:
        return (n + 2,), "source, " + str(n) + " index value(s), value"
    if getattr(getattr(rel, "target_type", None), "name", None) == "Boolean":
        return (1, 2), "source, optionally the truth value"
    return (2,), "source, value"


def _raise_if_call_arity_is_wrong(rel, count):
    arity = _call_arity(rel)
    if arity is None or count in arity[0]:
        return
    counts, roles = arity
    expected = " or ".join(str(c) for c in counts)
    raise ArgumentTypeError(
        str(rel.name) + "(...) takes " + expected + " argument" + ("" if counts == (1,) else "s")
        + " (" + roles + "); " + str(count) + (" was" if count == 1 else " were") + " given. Call it "
        "with one argument per end, in the order of its reading: " + repr(str(rel.fstring)) + "."
    )


def note_multi_valued_member(model):
    """Note on `model` that it declares a multi-valued member (see `may_hold_multi_valued_member`)."""
    fields = getattr(model, "__dict__", None)
    if isinstance(fields, dict):
        fields["_declares_multi_valued_member"] = True


def may_hold_multi_valued_member(model):
    """Whether a query of `model` may read a relationship: False only for a model known to declare
    none, whose queries then need no walk looking for one."""
    fields = getattr(model, "__dict__", None)
    return not isinstance(fields, dict) or fields.get("_declares_multi_valued_member", False)


def warn_crossed_traversals(projections, call, model=None):
    """Warn when projections read several members through separately written traversals of one
    multi-valued member from one reference (`p.friend.name`, `p.friend.age`).

    Each traversal written without a call of the member stands on a variable of its own, so such a
    projection list pairs every value of the first read with every value of the second. The reads
    of a functional member (a foreign key) meet on one row anyway and are not reported, nor are
    reads in different aggregates: each aggregate ranges over its own. A query of a `model` that
    declares no relationship has none to walk.
    """
    if model is not None and not may_hold_multi_valued_member(model):
        return

    AggregateExpression = later.AggregateExpression
    PropertyReference = later.PropertyReference
    Relationship = later.Relationship
    targets = {}
    stack = [(p, None) for p in projections]
    seen = set()
    while stack:
        node, scope = stack.pop()
        if node is None or (id(node), scope) in seen:
            continue
        seen.add((id(node), scope))
        inner = id(node) if isinstance(node, AggregateExpression) else scope
        stack.extend((child, inner) for child in iter_children(node))
        if not isinstance(node, PropertyReference):
            continue
        fields = _own_fields(node) or {}
        path = fields.get("relationship_path")
        if not isinstance(path, PropertyReference):
            continue
        path_fields = _own_fields(path) or {}
        if not isinstance(path_fields.get("prop_obj"), Relationship):
            continue
        target = getattr(path_fields["prop_obj"], "target_concept_name", None) or "Target"
        key = (id(path_fields.get("concept_ref")), path_fields.get("_name"), target, scope)
        reads = targets.setdefault(key, {})
        reads.setdefault(id(fields.get("concept_ref")), str(fields.get("_name")))
    crossed = [(key, reads) for key, reads in targets.items() if len(reads) >= 2]
    if not crossed:
        return
    stacklevel = _user_stacklevel()
    if stacklevel is None:
        return  # the library's own queries (the splits' sub-queries) repeat the user's projections
    for (_, member, target, _), reads in crossed:
        names = sorted(set(reads.values()))
        warnings.warn(
            call + "(...) reads " + ", ".join(names) + " through " + str(len(reads))
            + " separately written traversals of the multi-valued member " + repr(member)
            + ": each traversal is a variable of its own, so the rows pair every value of one read "
            "with every value of the other. To read the values of the same target, name it once "
            "with a call of the member: t = " + str(target) + ".ref(); where(x." + str(member)
            + "(t)).select(" + ", ".join("t." + n for n in names) + ").",
            UserWarning,
            stacklevel=stacklevel,
        )


_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def _user_stacklevel():
    """The `stacklevel`, seen from the caller's `warn`, of the user code that called the DSL method
    calling the check (directly or through the model's method of the same name), or None when the
    library itself called it."""

    package_dir = _PACKAGE_DIR
    method = sys._getframe(2)
    level, frame = 3, method.f_back
    if (
        frame is not None
        and frame.f_code.co_name == method.f_code.co_name
        and frame.f_code.co_filename.startswith(package_dir)
    ):
        level, frame = 4, frame.f_back
    if frame is None or frame.f_code.co_filename.startswith(package_dir):
        return None
    return level


# ---------------------------------------------------------------------------
# Calls of weighted-binary members


def _index_roles(prop):
    return getattr(prop, "extra_primitive_roles", None) or []


def _roles_text(roles):
    return ", ".join(str(role) for _type_name, role in roles)


def _is_weighted_binary(prop):
    if not getattr(prop, "is_concept_to_concept", False):
        return False
    return getattr(prop, "target_type", None) is not None or getattr(prop, "value_type", None) is not None


def raise_if_extra_index_roles_called(prop, arg_count, expected, spelling):
    """Refuse a weighted-binary call with more arguments than its bridge has columns for."""
    roles = _index_roles(prop)
    expected = expected + len(roles)
    if arg_count <= expected:
        return
    if not _is_weighted_binary(prop):
        return
    name = repr(getattr(prop, "name", "?"))
    if roles:
        raise ArgumentTypeError(
            "Property " + name + " is a weighted-binary relation indexed by " + _roles_text(roles)
            + ", so the " + spelling + " takes " + str(expected) + " arguments (its concepts, one "
            "value per index role, then the value); " + str(arg_count) + " were given."
        )
    raise ArgumentTypeError(
        "Property " + name + " is a weighted-binary property (2 concepts + 1 value), so the "
        + spelling + " takes " + str(expected) + " arguments; " + str(arg_count) + " were given. "
        "To index the value by something in addition to its two concepts -- a quantity that also "
        "varies by day -- declare the extra role in the reading itself, e.g. "
        'f"{A} to {B} on day {Integer:t} has {Float:qty}".'
    )


def raise_if_index_role_in_target_position(prop, args):
    """Refuse a 3-argument weighted-binary call whose target position holds a primitive."""
    if len(args) < 2 or not isinstance(args[1], later.PrimitiveReference):
        return
    if not getattr(prop, "is_concept_to_concept", False):
        return
    if _index_roles(prop):
        return
    if not _is_weighted_binary(prop):
        return
    raise ArgumentTypeError(
        "Property " + repr(getattr(prop, "name", "?")) + " is a weighted-binary property "
        "(2 concepts + 1 value), and the second argument of a 3-argument call is its TARGET "
        "CONCEPT -- a primitive was given instead, which reads as the dotted call form with an "
        "extra index role (a.prop(b, index, value)). A value indexed by something in addition to "
        "its two concepts isn't representable yet; its bridge table has exactly (source_key, "
        "target_key, value) columns. Use the 3-argument direct form Prop(source, target, value), "
        "or declare a concept for the extra index."
    )


def raise_if_weighted_binary_call_omits_value(prop, args, spelling):
    """Refuse the direct weighted-binary call that names both concepts and no value."""
    if len(args) != 2:
        return
    if not _is_weighted_binary(prop):
        return
    if not isinstance(args[1], (later.Concept, later.ConceptReference)):
        return
    name = repr(getattr(prop, "name", "?"))
    roles = _index_roles(prop)
    if roles:
        n = len(roles)
        raise ArgumentTypeError(
            name + " is a weighted-binary relation indexed by " + _roles_text(roles) + ", so the "
            + spelling + " takes " + str(n + 3) + " arguments (source, target, " + str(n)
            + " index value(s), value); 2 were given, both concepts, leaving no index or value "
            "argument."
        )
    raise ArgumentTypeError(
        name + " is a weighted-binary relationship (2 concepts + 1 value), so the " + spelling
        + " takes 3 arguments; 2 were given, both concepts, leaving no value argument. Pass the "
        "value too -- Prop(source, target, value) -- or use the dotted form "
        "source.prop(target, value). Reading the pairs without the value is not a supported "
        "spelling: it used to compile to a query that silently returned no rows."
    )
