"""The expression serializer: wire-AST text of every expression node and value.

A wire-AST text is one node: "[", a type number, ",", a name field, ",", a
value field, an optional ",", the child nodes laid end to end, and "]". Name
and value fields are percent-encoded by `escape` except for the fixed words a
writer names raw, so no field ever holds ",", "[" or "]". The extension
percent-decodes every field.

`serialize_node` is the entry point. It finds the kind of a node by one fixed
order of tests and writes it; children are written by the same dispatch, run
on an explicit stack so that deep trees (thousands of chained conditions)
serialize without touching the recursion limit. Node classes of other modules
are looked up at call time: this module, the query serializer, the compiler
helpers and the node modules import one another.
"""

import contextvars
import datetime as _dt
import functools
import operator
import uuid as _uuid
from decimal import Decimal
from urllib.parse import quote as _percent_encode

from ..dsl.nodes import declares_field, field_of, walk
from ..dsl.upper_kinds import (
    CaseChainKind,
    DataColumnKind,
    DataFrameKind,
    QueryColumnKind,
    QueryKind,
    SetOperationColumnKind,
    SetOperationKind,
    SolvedValuesKind,
)
from .ast_serializer_graph import graph_algorithm_stand_in
from ..dsl.query_start import select_on
from ..sql.quoting import sql_string_literal
from ..sql.vocabulary import NodeKind, wire_node
from ..dsl.node_utils import (
    bind_definition,
    drive,
    node_classes,
    get_alias,
    get_pk_column,
)
from ..dsl.bridges import middle_columns
from ..dsl.concept_helpers import ConceptReference
from ..dsl.concept import Concept
from ..dsl.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from ..sql.refusals import ArgumentTypeError, NotSupportedError, QueryShapeError
from ..sql.model_session import session_of

__all__ = ["escape", "serialize_node", "sql_string_literal"]

# Identities of the aggregates that the query being written marks scalar. The
# query serializer installs its set per call in `_SCALAR_SCOPE` (one scope per
# thread and per context), so concurrent serializations never see each
# other's set; the module value is what a call outside any query scope sees.
_CURRENT_SCALAR_AGG_IDS = frozenset()

_SCALAR_SCOPE = contextvars.ContextVar("vesk_scalar_agg_scope", default=None)

_RPQ_MARKER_NAME = "__vesk_rpq__"

_PATH_ACCESSOR_COLUMNS = {
    "PathTraversalNodeIndex": "step",
    "PathTraversalNodeAt": "node_id",
    "PathRelationshipFieldsIndex": "step",
    "PathRelationshipFieldsFieldIndex": "fidx",
    "PathRelationshipFieldsField": "field_1",
}


# The writer of a query nested in a node: the query serializer, which builds on
# this module, registers it when it is imported.
_QUERY_WRITER = []


def register_query_writer(write):
    """Have `write(query)` write the queries nested in nodes."""
    _QUERY_WRITER[:] = [write]


def _write_query(query):
    return _QUERY_WRITER[0](query)


def _is_boolean_property(node):
    prop = getattr(node, "prop_obj", None)
    if prop is None or (isinstance(prop, str) and not prop):
        return False
    target_type = getattr(prop, "target_type", None)
    if target_type is None:
        return False
    if isinstance(target_type, str):
        return target_type.lower() == "boolean"
    type_label = getattr(target_type, "name", None)
    return isinstance(type_label, str) and type_label == "Boolean"


def _apply_presence_semantics(node):
    """A filter with every bare concept and non-Boolean property on its &/|/not
    spine wrapped in a presence check. New nodes are built along the spine;
    the argument is never changed."""
    return drive(_presence_walk(node))


def _presence_walk(node):
    if isinstance(node, (Concept, ConceptReference)):
        return PresenceExpression(node)
    if isinstance(node, PropertyReference):
        if _is_boolean_property(node):
            return node
        return PresenceExpression(node)
    if isinstance(node, Expression) and node.op in ("&", "|"):
        left = yield _presence_walk(node.left)
        right = yield _presence_walk(node.right)
        return Expression(left, node.op, right)
    if isinstance(node, NegatedExpression):
        inner = yield _presence_walk(node.expr)
        return NegatedExpression(inner, strict_sql=node.strict_sql)
    return node


@functools.cache
def _path_accessor_column(klass):
    """The walk column a path accessor of class `klass` reads, or None for any other class."""
    c = node_classes()
    for name, column in _PATH_ACCESSOR_COLUMNS.items():
        if klass is getattr(c, name):
            return column
    return None


_CONSTANT_TRUE = wire_node(
    NodeKind.BINARY_OPERATOR, "=", "", wire_node(NodeKind.CONSTANT, "", "1") + wire_node(NodeKind.CONSTANT, "", "1")
)
_SCALAR_FLAG = wire_node(NodeKind.CONSTANT, "vesk_scalar_agg", "true")
_OPTIONAL_FLAG = wire_node(NodeKind.CONSTANT, "optional", "true")


def _constant(value, name=""):
    """A CONSTANT node of the (encoded) `value`, named `name` when it is a flag or an option."""
    return wire_node(NodeKind.CONSTANT, name, value)

_MULTI_ARGUMENT_AGGREGATE_MESSAGE = (
    "{F}(...) was called with more than one argument, but multi-argument aggregate calls are "
    "only supported for internal primitive/union-query construction -- use .per(...) for "
    "grouping, or .where(...) to FILTER which rows {F}(...) counts.\n"
    "\n"
    "If the extra argument is a condition on a decision variable (the `count(X, X.slot <= K)` "
    "idiom for an integrity constraint), neither form applies: an aggregate's .where() "
    "selects DATA ROWS and is evaluated before the solve. Express the condition as a 0-1 "
    "indicator decision and sum it instead --\n"
    '    problem.solve_for(X.picked, type="bin")\n'
    "    problem.satisfy(model.require(sum(X.picked).per(G) == K))"
)


def escape(value):
    """Encode one wire-AST field: None and "" give ""; anything else is the
    percent-encoding of its text (RFC 3986 unreserved characters and "/" kept)."""
    if value is None:
        return ""
    if isinstance(value, str) and value == "":
        return ""
    return _percent_encode(str(value), safe="/")


def current_scalar_agg_ids():
    """The identities of the aggregates marked scalar for the query being written."""
    scoped = _SCALAR_SCOPE.get()
    if scoped is None:
        return _CURRENT_SCALAR_AGG_IDS
    return scoped


def enter_scalar_scope(ids):
    """Install `ids` as the scalar set; returns the token that `leave_scalar_scope` takes."""
    return _SCALAR_SCOPE.set(frozenset(ids))


def leave_scalar_scope(token):
    """Put back the scalar set that was current before the matching `enter_scalar_scope`."""
    _SCALAR_SCOPE.reset(token)


def serialize_node(node):
    """The wire-AST text of one node or plain value ("" for None)."""
    return drive(_write(node))


def _present(value):
    """A value that is neither None nor an empty text or collection."""
    if value is None:
        return False
    if isinstance(value, (str, list, tuple, dict, set, frozenset)):
        return len(value) > 0
    return True


def _alias_of(ref):
    if isinstance(ref, ConceptReference):
        return ref.alias
    return get_alias(ref)


def _join(parts):
    texts = []
    for part in parts:
        text = yield _write(part)
        texts.append(text)
    return "".join(texts)


# ---------------------------------------------------------------------------
# Paths and regular path markers


def _path_options(node):
    """The path options node of a path walk: relation, hop bounds, ends.

    Every field is percent-encoded: a ",", "[" or "]" in a concept name or an
    alias must never open a node of its own.
    """
    args = node.pattern.args
    repeat = None
    if len(args) == 1:
        repeat = args[0]
        relation = repeat.relation
        relationship = relation.prop_obj if hasattr(relation, "prop_obj") else relation
        start_name = relationship.source_concept_name
        end_name = relationship.target_concept_name
        model = getattr(relationship, "model", None)
        start = session_of(model).schema.concepts.get(start_name) if model is not None else None
        end = session_of(model).schema.concepts.get(end_name) if model is not None else None
        start_alias = get_alias(start) if start is not None else start_name
        end_alias = get_alias(end) if end is not None else end_name
    elif len(args) == 3:
        first, repeat, last = args
        start = getattr(first, "concept", None) if hasattr(first, "concept") else first
        end = getattr(last, "concept", None) if hasattr(last, "concept") else last
        start_name = start._concept_name
        end_name = end._concept_name
        start_alias = get_alias(first)
        end_alias = get_alias(last)
    if repeat is None:
        raise AttributeError(
            "path pattern takes one argument (the repeat pattern) or three (start, repeat "
            "pattern, end); " + str(len(args)) + " were given, so it has no hop bounds"
        )
    min_hops = repeat.min_hops
    max_hops = repeat.max_hops
    relation = repeat.relation
    name = relation.name if hasattr(relation, "name") else relation.prop_obj.name
    ends = (start_name, end_name, start_alias, end_alias)
    return wire_node(
        NodeKind.OPTIONS, escape(name), escape(min_hops),
        _constant(escape(max_hops)) + "".join(_constant(escape(end)) for end in ends),
    )


def _serialize_rpq_marker(node):
    """The RPQ marker of a regular path query's result variable."""
    query = node.query
    regex = query.pattern.to_regex_string()
    end_alias = ""
    end_name = ""
    end = query.end
    if end is not None:
        end_concept = getattr(end, "concept", None) if hasattr(end, "concept") else end
        end_name = end_concept._concept_name
        end_alias = get_alias(end)
    start_name = query.start_concept_name or ""
    start_sql = ""
    if query.start_where is not None:
        key = getattr(query.start_concept_obj, query.start_pk_prop)
        start_sql = select_on(query.model, key).where(query.start_where).to_sql()
    start_values = "".join(_constant(escape(str(item))) for item in query.start_values)
    specs = []
    for label, source_name, relationship_name in query.pattern.collect_relationship_specs():
        specs.append(wire_node(NodeKind.OPTIONS, escape(label), escape(source_name), _constant(escape(relationship_name))))
    return wire_node(
        NodeKind.OPTIONS, escape(_RPQ_MARKER_NAME), escape(regex),
        _constant(escape(query.selector_name)) + _constant(escape(str(query.k)))
        + _constant(escape(query.restrictor)) + wire_node(NodeKind.OPTIONS, escape(end_alias), escape(end_name))
        + wire_node(NodeKind.OPTIONS, "", escape(start_name)) + _constant(escape(start_sql))
        + start_values + "".join(specs),
    )


def _write_concept_reference(node):
    child = ""
    if isinstance(node, node_classes().PathTraversal):
        child = _path_options(node)
    elif isinstance(node, node_classes().RpqPathResult):
        child = _serialize_rpq_marker(node)
    else:
        path = getattr(node, "relationship_path", None)
        if path is not None:
            child = yield _write(path)
    if getattr(node, "is_optional", False):
        child += _OPTIONAL_FLAG
    return wire_node(NodeKind.VARIABLE, escape(node.alias), escape(node.concept._concept_name), child, comma=False)


def _write_concept(node):
    child = ""
    path = getattr(node, "relationship_path", None)
    if path is not None:
        child = yield _write(path)
    return wire_node(NodeKind.VARIABLE, escape(get_alias(node)), escape(node._concept_name), child, comma=False)


def _write_relationship_value(node):
    concept_ref = field_of(node, "concept_ref")
    if concept_ref is not None:
        return wire_node(NodeKind.COLUMN, escape(node.name), escape(_alias_of(concept_ref)))
    concept = getattr(node, "concept", None)
    if concept is not None:
        text = yield _write(concept)
        return text
    return _constant(escape(str(node)))


# ---------------------------------------------------------------------------
# Entity creation and property references


def _write_entity_creation(node):
    from .datalog_helpers import entity_field_column

    concept = node._concept
    members = concept.properties
    field_nodes = []
    for member, value in node._properties.items():
        column = entity_field_column(member, members.get(member))
        if column is None:
            raise QueryShapeError(
                "a new " + str(concept._concept_name) + " cannot set its field '" + str(member)
                + "' in a rule: that member is not stored in " + str(concept._concept_name)
                + "'s own table (it lives in a bridge table or on the other concept's table); "
                "declare it with a ForeignKey on " + str(concept._concept_name) + " (a property, or a "
                "relationship with fk_on_source=True) to create entities with it"
            )
        if isinstance(value, (Concept, ConceptReference)):
            target = value if isinstance(value, Concept) else value.concept
            value_node = wire_node(NodeKind.COLUMN, escape(get_pk_column(target)), escape(_alias_of(value)))
        else:
            value_node = yield _write(value)
        field_nodes.append(wire_node(NodeKind.ALIAS, escape(column), "", value_node))
    return wire_node(NodeKind.ENTITY_CREATION, escape(concept._concept_name), "", "".join(field_nodes))


def _join_table_alias(node, prop, alias):
    model = getattr(prop, "model", None)
    if model is None:
        return alias
    source_name = getattr(prop, "source_concept_name", None)
    if not _present(source_name) or source_name in session_of(model).schema.concepts:
        return alias
    path = getattr(node, "relationship_path", None)
    if path is None:
        path = getattr(node.concept_ref, "relationship_path", None)
    if path is None:
        return alias
    relationship = getattr(path, "prop_obj", None)
    if not _present(relationship):
        return alias
    if not isinstance(getattr(relationship, "mapped_to", None), node_classes().JoinTable):
        return alias
    return (
        "jt_" + str(_alias_of(path.concept_ref)) + "\x01" + str(relationship.name) + "\x01"
        + str(alias)
    )


def _write_property_reference(node):
    prop = node.prop_obj
    definition = getattr(prop, "definition", None)
    if definition is not None:
        text = yield _write(bind_definition(definition, node.concept_ref))
        return text
    alias = _join_table_alias(node, prop, _alias_of(node.concept_ref))
    declared = getattr(prop, "name", None)
    if _present(declared) and declared != node.name:
        column = wire_node(NodeKind.COLUMN, escape(declared), escape(alias))
        return wire_node(NodeKind.ALIAS, escape(node.name), "", column, comma=False)
    return wire_node(NodeKind.COLUMN, escape(node.name), escape(alias))


# ---------------------------------------------------------------------------
# Property calls and relationship calls


def _property_call_node(name, source, target, value, indexes):
    value_node = yield _write(value)
    index_nodes = yield _join(indexes)
    return wire_node(
        NodeKind.PROPERTY_CALL, escape(name), escape(_alias_of(source)),
        _constant(escape(_alias_of(target))) + value_node + index_nodes,
    )


def _is_weighted_property_call(node, PropertyReference):
    prop_ref = node.prop_ref
    if not isinstance(prop_ref, PropertyReference):
        return False
    target = node.target
    if not isinstance(target, tuple) or len(target) < 2:
        return False
    prop = prop_ref.prop_obj
    return bool(getattr(prop, "is_concept_to_concept", False)) and (
        getattr(prop, "target_type", None) is not None
    )


def _is_weighted_relationship_call(node):
    if len(node.args) < 3:
        return False
    rel = node.rel
    return bool(getattr(rel, "is_concept_to_concept", False)) and (
        getattr(rel, "value_type", None) is not None
    )


def _direct_property_call_as_member(node):
    """`prop(source, value)` on the declaration itself, as `Concept.prop(source, value)` means it.

    A declaration called directly holds no source of its own: its first
    argument is the source, and the one after it the value (a concept-valued
    property: the target). Other counts have no such reading and are refused
    here, where they used to fail on the missing reference fields.
    """
    prop = node.prop_ref
    name = str(getattr(prop, "name", None) or "?")
    target = node.target
    args = target if isinstance(target, tuple) else (target,)
    weighted = bool(getattr(prop, "is_concept_to_concept", False)) and (
        getattr(prop, "target_type", None) is not None
    )
    if len(args) == 2 and isinstance(args[0], (Concept, ConceptReference)) and not weighted:
        return PropertyReferenceCall(PropertyReference(args[0], name, prop), args[1])
    form = "(p, target, v): the source, the target, any index values, then the value" if weighted else (
        "(p, v), the same as p." + name + " == v"
    )
    raise ArgumentTypeError(
        name + "(...) called on the declaration takes its source first: " + name + form + "; "
        + str(len(args))
        + (" argument was" if len(args) == 1 else " arguments were") + " given. Read the value "
        "itself through a reference, p." + name + ", or call the member on it, p." + name + "(v)."
    )


def _write_property_reference_call(node):
    if not isinstance(node.prop_ref, PropertyReference):
        node = _direct_property_call_as_member(node)
    prop_ref = node.prop_ref
    if not getattr(prop_ref.prop_obj, "is_concept_to_concept", False):
        if node.target is None:
            left = yield _write(prop_ref)
            return wire_node(NodeKind.BINARY_OPERATOR, escape("="), "", left + _constant("null"))
        text = yield _write(Expression(prop_ref, "=", node.target))
        return text
    return wire_node(
        NodeKind.RELATIONSHIP_CALL, escape(prop_ref.name), escape(_alias_of(prop_ref.concept_ref)),
        _constant(escape(_alias_of(node.target))),
    )


# Relationship kinds whose calls are graph algorithms: the graph reasoner's
# relationship, registered by the model when it is imported.
_WRITTEN_AS_GRAPH_ALGORITHM = []


def register_graph_algorithm_relationship(kind):
    """Write a call of a relationship of `kind` as a graph algorithm call."""
    if kind not in _WRITTEN_AS_GRAPH_ALGORITHM:
        _WRITTEN_AS_GRAPH_ALGORITHM.append(kind)


def structural_stand_in(rel):
    """What a plan key reads in place of a relationship written as a graph algorithm, else None."""
    for kind in _WRITTEN_AS_GRAPH_ALGORITHM:
        if isinstance(rel, kind):
            return graph_algorithm_stand_in(rel)
    return None


def _write_relationship_call(node):
    rel = node.rel
    for kind in _WRITTEN_AS_GRAPH_ALGORITHM:
        if isinstance(rel, kind):
            from .ast_serializer_graph import _serialize_graph_algorithm

            return _serialize_graph_algorithm(node)
    args = node.args
    if len(args) > 2 and middle_columns(rel):
        # The engine reads a link by its two ends: the ends between them would be left unread, and
        # every entity would match them.
        raise NotSupportedError(
            str(rel.name) + "(...) with " + str(len(args)) + " ends: a relationship of " + str(len(middle_columns(rel)) + 2)
            + " concepts is written by rules and facts, but a query or a rule body reads it only by its first "
            "and last ends, " + str(rel.name) + "(a, z), in this build; read the ends between them from its "
            "table, " + str(getattr(rel.mapped_to, "table_name", "")) + " (columns "
            + ", ".join(middle_columns(rel)) + ", as text)."
        )
    if getattr(rel, "is_concept_to_concept", True):
        flag = _OPTIONAL_FLAG if getattr(node, "is_optional", False) else ""
        return wire_node(
            NodeKind.RELATIONSHIP_CALL, escape(rel.name), escape(_alias_of(args[0])),
            _constant(escape(_alias_of(args[1]))) + flag,
        )
    roles = getattr(rel, "extra_primitive_roles", None)
    n_index = len(roles) if roles else 0
    if n_index != 0 and len(args) == n_index + 2:
        index_children = yield _join(args[1:-1])
        source = escape(_alias_of(args[0]))
        prop_node = wire_node(NodeKind.COLUMN, escape(rel.name), source, index_children, comma=False)
        value_node = yield _write(args[-1])
        return wire_node(NodeKind.BINARY_OPERATOR, escape("="), "", prop_node + value_node)
    compared = True if len(args) == 1 else args[1]
    reference = PropertyReference(args[0], rel.name, rel)
    text = yield _write(Expression(reference, "=", compared))
    return text


# ---------------------------------------------------------------------------
# Operators, presence and aliases


def _write_binary(node):
    op = node.op
    if op == "&":
        kind = "3"
    elif op == "|":
        kind = "4"
    else:
        kind = "2"
    left = yield _write(node.left)
    right = yield _write(node.right)
    return "[" + kind + "," + escape(op) + ",," + left + right + "]"


def _write_negation(node):
    target = node.expr
    if isinstance(target, PropertyReferenceCall) and not getattr(
        target.prop_ref.prop_obj, "is_concept_to_concept", False
    ):
        if target.target is None:
            # The call compares with a missing value, so its negation is the
            # presence of the value (for either kind of negation).
            operand = yield _write(target.prop_ref)
            return wire_node(NodeKind.POSTFIX_OPERATOR, "IS NOT NULL", "", operand)
        target = Expression(target.prop_ref, "=", target.target)
        if isinstance(target.left.prop_obj, node_classes().Relationship):
            # A property with several values: not having the value means no value equals it,
            # whatever other values are there.
            operand = yield _write(target)
            return wire_node(NodeKind.FUNCTION_CALL, "NOT", "", operand)
    strict = getattr(node, "strict_sql", False)
    if not strict and isinstance(target, Expression) and target.op in ("=", "==") and target.right is None:
        # An equality with a missing value is a NULL test, never unknown: its negation is the
        # presence of the value, as SQL's own NOT says. The "differs or missing" form below would
        # be `x IS NOT NULL OR x IS NULL`, true for every row.
        text = yield _write(NegatedExpression(target, strict_sql=True))
        return text
    if not strict and isinstance(target, Expression) and target.op in ("=", "=="):
        left = target.left
        if reads_through_navigation(target):
            # A navigated value is reached by a join: written as "differs or missing" the join would
            # stand outside the negation and drop the rows that reach nothing (or repeat a row for
            # each value it reaches). Kept under the negation, the navigation is quantified inside
            # it, and a value that is missing still satisfies it.
            conjunction = Expression(Expression(left, "=", target.right), "&", PresenceExpression(left))
            text = yield _write(NegatedExpression(conjunction, strict_sql=True))
            return text
        disjunction = Expression(
            Expression(left, "!=", target.right),
            "|",
            NegatedExpression(PresenceExpression(left), strict_sql=False),
        )
        text = yield _write(disjunction)
        return text
    if isinstance(target, PropertyReference):
        rewritten = _apply_presence_semantics(target)
        if rewritten is not target:
            text = yield _write(NegatedExpression(rewritten, strict_sql=strict))
            return text
    operand = yield _write(node.expr)
    return wire_node(NodeKind.FUNCTION_CALL, "NOT", "", operand)


def reads_through_navigation(expr):
    """Whether a value of `expr` is read through a navigation (`p.employer.city`), i.e. by a join."""
    return any(
        isinstance(n, node_classes().PropertyReference) and n.__dict__.get("relationship_path") is not None
        for n in walk(expr)
    )


# ---------------------------------------------------------------------------
# Aggregates, function calls, distinct lists and case chains


def _write_aggregate(node):
    func = node.func
    over = getattr(node, "_over", None)
    if over:
        if any(not isinstance(entry, ConceptReference) for entry in over):
            raise QueryShapeError(_MULTI_ARGUMENT_AGGREGATE_MESSAGE.replace("{F}", str(func)))
    text = ""
    if node.arg is not None:
        text = yield _write(node.arg)
    separator = getattr(node, "_sep", None)
    if separator is not None:
        sep_text = yield _write(separator)
        text += wire_node(NodeKind.FUNCTION_CALL, "string_join_sep", "", sep_text)
    filters = getattr(node, "_filters", None) or []
    if filters:
        body = yield _join(filters)
        text += wire_node(NodeKind.FILTERS, "", "", body)
    per = getattr(node, "_per", None) or []
    if per:
        body = yield _join(per)
        text += wire_node(NodeKind.GROUP_BY, "", "", body)
    if id(node) in current_scalar_agg_ids():
        text += _SCALAR_FLAG
    name = escape(str(func).lower()) if func else ""
    return wire_node(NodeKind.FUNCTION_CALL, name, "", text)


_NULL_NODE = _constant("NULL")


def _write_argument(value):
    """One argument of a function call, written so that the arguments after it keep their places.

    A None argument is an explicit NULL (nothing at all would shift the later arguments
    into its place), and a plain list or tuple keeps its own order, elements included:
    it is a list value whose positions mean something (a search, a slice, keys paired with
    values), not a set of values. Sets have no order of their own and are written sorted.
    """
    if value is None:
        return _NULL_NODE
    if isinstance(value, (list, tuple)):
        texts = []
        for element in value:
            texts.append((yield _write_argument(element)))
        return wire_node(NodeKind.VALUE_LIST, "", "", "".join(texts))
    return (yield _write(value))


def _write_arguments(values):
    texts = []
    for value in values:
        texts.append((yield _write_argument(value)))
    return "".join(texts)


def _write_function_call(node):
    args = node.args
    if str(node.func_name).lower() == "join" and len(args) >= 2 and isinstance(args[0], list):
        # The list form writes the separator, then the elements. It always carries at least two
        # elements (a missing one is a NULL, which joining skips), so that it is never read as
        # the two-argument form of a list value and its separator.
        separator = yield _write_argument(args[1])
        elements = list(args[0]) + [None] * max(0, 2 - len(args[0]))
        body = yield _write_arguments(elements)
        return wire_node(NodeKind.FUNCTION_CALL, "join", "", separator + body)
    body = yield _write_arguments(args)
    return wire_node(NodeKind.FUNCTION_CALL, escape(node.func_name), "", body)


# ---------------------------------------------------------------------------
# Window and ranking nodes


def _limit_text(limit):
    """The raw limit field: its digits, or the bind placeholder of a parameter."""
    if isinstance(limit, node_classes().Parameter):
        return sql_string_literal("__VESK_PARAM_" + str(limit.name) + "__")
    return str(limit)


def _partition(node):
    body = yield _join(getattr(node, "grouping", None) or [])
    return wire_node(NodeKind.GROUP_BY, "", "", body)


def _sort_keys(node, default_direction):
    keys = []
    for entry in node.sort_keys:
        expr = entry.expr if declares_field(entry, "expr") else entry
        direction = entry.direction if declares_field(entry, "direction") else None
        if direction is None:
            direction = default_direction
        key_text = yield _write(expr)
        keys.append(wire_node(NodeKind.FUNCTION_CALL, "sort_key_" + str(direction), "", key_text))
    return wire_node(NodeKind.FUNCTION_CALL, "sort_keys", "", "".join(keys))


def _write_window(node):
    c = node_classes()
    if isinstance(node, c.TopExpression):
        grouping = getattr(node, "grouping", None) or []
        if not grouping:
            return _CONSTANT_TRUE
        partition = yield _partition(node)
        keys = yield _sort_keys(node, "DESC")
        top_kind = getattr(node, "kind", "top") or "top"
        return wire_node(NodeKind.FUNCTION_CALL, str(top_kind), _limit_text(node.limit), partition + keys)
    if isinstance(node, c.RankExpression):
        func = getattr(node, "func", "rank") or "rank"
        partition = yield _partition(node)
        keys = yield _sort_keys(node, "ASC")
        return wire_node(NodeKind.FUNCTION_CALL, str(func), "", partition + keys)
    if isinstance(node, c.WindowAggExpression):
        arg = node.arg
        arg_text = ""
        if arg is not None:
            arg_text = yield _write(arg)
        partition = yield _partition(node)
        return wire_node(NodeKind.FUNCTION_CALL, str(node.func) + "_over", "", arg_text + partition)
    arg_text = yield _write(node.arg)
    partition = yield _partition(node)
    keys = yield _sort_keys(node, "ASC")
    if isinstance(node, c.ValueWindowExpression):
        extra = ""
        index = getattr(node, "index", None)
        if index is not None:
            index_text = yield _write(index)
            extra = wire_node(NodeKind.FUNCTION_CALL, "window_index", "", index_text)
        return wire_node(NodeKind.FUNCTION_CALL, str(node.func), "", arg_text + partition + keys + extra)
    if isinstance(node, c.CumsumExpression):
        return wire_node(NodeKind.FUNCTION_CALL, "cumsum_asc", "", arg_text + partition + keys)
    if isinstance(node, c.CumulativeExpression):
        return wire_node(NodeKind.FUNCTION_CALL, "cum" + str(node.func) + "_asc", "", arg_text + partition + keys)
    offset_text = yield _write(node.offset)
    extra = wire_node(NodeKind.FUNCTION_CALL, "lag_offset", "", offset_text)
    default = getattr(node, "default", None)
    if default is not None:
        default_text = yield _write(default)
        extra += wire_node(NodeKind.FUNCTION_CALL, "lag_default", "", default_text)
    return wire_node(NodeKind.FUNCTION_CALL, str(node.func), "", arg_text + partition + keys + extra)


# ---------------------------------------------------------------------------
# Leaves, data inputs and nested queries


def _wrapper_name(wrapper):
    name = getattr(wrapper, "_wrapper_name", None)
    if name is not None:
        return name
    name = getattr(wrapper, "name", None)
    if name is not None:
        return name
    return ""


def _nested_column(node, owner, query):
    width = len(query.projections)
    try:
        idx = -1 if isinstance(node.idx, bool) else operator.index(node.idx)
    except TypeError:
        idx = -1
    if not 0 <= idx < width:
        raise QueryShapeError(
            "vesk: column " + repr(node.idx) + " does not exist in the set operation or nested "
            "query it indexes -- that has " + str(width) + " column(s), numbered from 0."
        )
    projection = query.projections[idx]
    if declares_field(projection, "var_name"):
        column = getattr(projection, "var_name", None)
    else:
        column = "col_" + str(idx)
    return wire_node(NodeKind.COLUMN, escape(column), escape(owner.alias))


# ---------------------------------------------------------------------------
# Literals and value lists


def _typed_literal(value):
    """SQL text of a date, time, interval or UUID value, or None for other kinds."""
    if isinstance(value, _dt.datetime):
        keyword = "TIMESTAMPTZ" if value.utcoffset() is not None else "TIMESTAMP"
        return keyword + " " + sql_string_literal(value.isoformat(sep=" "))
    if isinstance(value, _dt.date):
        return "DATE " + sql_string_literal(value.isoformat())
    if isinstance(value, _dt.time):
        keyword = "TIMETZ" if value.utcoffset() is not None else "TIME"
        return keyword + " " + sql_string_literal(value.isoformat())
    if isinstance(value, _dt.timedelta):
        micros = (value.days * 86400 + value.seconds) * 1_000_000 + value.microseconds
        return "INTERVAL " + sql_string_literal(str(micros) + " microseconds")
    if isinstance(value, _uuid.UUID):
        return "UUID " + sql_string_literal(str(value))
    return None


def _numpy_scalar(value):
    """The plain Python scalar behind a NumPy scalar, or None for anything else."""
    module = type(value).__module__ or ""
    if module.split(".")[0] != "numpy" or not hasattr(value, "item"):
        return None
    if getattr(value, "shape", None) != ():
        return None
    try:
        return value.item()
    except (TypeError, ValueError):
        return None


def _write_value_list(node):
    try:
        items = sorted(node)
    except TypeError:
        items = list(node)
    body = yield _join(items)
    return wire_node(NodeKind.VALUE_LIST, "", "", body)


def _write_other_value(node):
    literal = _typed_literal(node)
    if literal is not None:
        return _constant(escape(literal))
    plain = _numpy_scalar(node)
    if plain is not None:
        text = yield _write(plain)
        return text
    raise ArgumentTypeError(
        "cannot write a value of type " + type(node).__module__ + "." + type(node).__name__
        + " into a query: use a number, a string, a bool, a Decimal, a date, time, "
        "datetime, timedelta or UUID, None, or a list/tuple/set of these"
    )


# ---------------------------------------------------------------------------
# Dispatch


def _write(node):
    """One step of the dispatch: the first test that accepts the node decides."""
    c = node_classes()

    if isinstance(node, c.ConceptReference):
        return (yield _write_concept_reference(node))
    if isinstance(node, c.Concept):
        return (yield _write_concept(node))
    if isinstance(node, c.Relationship):
        return (yield _write_relationship_value(node))
    if isinstance(node, c.EntityCreation):
        return (yield _write_entity_creation(node))
    if isinstance(node, c.PropertyReference):
        return (yield _write_property_reference(node))
    if isinstance(node, c.PropertyReferenceCall) and _is_weighted_property_call(
        node, c.PropertyReference
    ):
        prop_ref = node.prop_ref
        target = node.target
        return (
            yield _property_call_node(
                prop_ref.name, prop_ref.concept_ref, target[0], target[1], target[2:]
            )
        )
    if isinstance(node, c.RelationshipCall) and _is_weighted_relationship_call(node):
        args = node.args
        return (yield _property_call_node(node.rel.name, args[0], args[1], args[-1], args[2:-1]))
    if isinstance(node, c.PropertyReferenceCall):
        return (yield _write_property_reference_call(node))
    if isinstance(node, c.RelationshipCall):
        return (yield _write_relationship_call(node))
    if isinstance(node, SolvedValuesKind):
        parts = yield _join([node.left, node.right, node.sol_index])
        return wire_node(NodeKind.BINARY_OPERATOR, escape(node.op), "", parts)
    if isinstance(node, c.Expression):
        return (yield _write_binary(node))
    if isinstance(node, c.NegatedExpression):
        return (yield _write_negation(node))
    if isinstance(node, c.PresenceExpression):
        operand = yield _write(node.expr)
        return wire_node(NodeKind.POSTFIX_OPERATOR, "IS NOT NULL", "", operand)
    if isinstance(node, c.AliasedExpression):
        operand = yield _write(node.expr)
        return wire_node(NodeKind.ALIAS, escape(node.alias_name), "", operand)
    if isinstance(node, c.AggregateExpression):
        return (yield _write_aggregate(node))
    if isinstance(node, c.FunctionCallExpression):
        return (yield _write_function_call(node))
    if isinstance(node, c.DistinctExpression):
        body = yield _join(node.exprs)
        return wire_node(NodeKind.FUNCTION_CALL, "distinct", "", body)
    if isinstance(node, CaseChainKind):
        body = yield _join(node.arms)
        return wire_node(NodeKind.FUNCTION_CALL, "coalesce", "", body)
    if isinstance(node, c.window_kinds):
        return (yield _write_window(node))
    if isinstance(node, c.PrimitiveReference):
        return wire_node(NodeKind.VARIABLE, escape(node.var_name), "Primitive")
    own = type(node)
    if issubclass(own, DataFrameKind):
        wrapper = escape(_wrapper_name(node))
        return wire_node(NodeKind.VARIABLE, wrapper, wrapper)
    if issubclass(own, DataColumnKind):
        return wire_node(NodeKind.COLUMN, escape(node.name), escape(_wrapper_name(node.wrapper)))
    accessor = _path_accessor_column(own)
    if accessor is not None:
        return wire_node(NodeKind.COLUMN, escape(accessor), escape(node.traversal.alias))
    if isinstance(node, QueryKind) or issubclass(own, SetOperationKind):
        return _write_query(node)
    if issubclass(own, SetOperationColumnKind):
        union = node.union_query
        return _nested_column(node, union, union.queries[0])
    if isinstance(node, QueryColumnKind):
        return _nested_column(node, node.query, node.query)
    if isinstance(node, c.Parameter):
        return _constant(escape(sql_string_literal("__VESK_PARAM_" + str(node.name) + "__")))
    if isinstance(node, (list, tuple, set, frozenset)):
        return (yield _write_value_list(node))
    if isinstance(node, str):
        return _constant(escape(sql_string_literal(node)))
    if isinstance(node, (int, float, bool, Decimal)):
        return _constant(escape(str(node)))
    if node is None:
        return ""
    if isinstance(node, SetOperationKind):
        return _write_query(node)
    return (yield _write_other_value(node))
