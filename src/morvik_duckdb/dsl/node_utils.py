"""Shared compiler helpers.

Aliases and identity columns of variables, expression keys and shape tests,
definition binding, free variables and projection column names. Every walk
here runs on an explicit stack (see `drive`), so a filter built from
thousands of chained conditions never reaches the interpreter's recursion
limit.

This module sits just above `nodes`, below the node classes it reads:
node kinds are told apart by their classes, the ones their modules hand
down (`later_classes.later`) once they are defined.
"""

from collections import Counter

from .later_classes import later
from .nodes import aggregate_kinds, declares_field, drive, field_of, iter_children
from .nodes import node_classes  # noqa: F401  (read from here as well)
from .upper_kinds import DataColumnKind, DataFrameKind, SetOperationColumnKind
from ..sql.refusals import DeclarationError
from ..sql.model_session import session_of

__all__ = [
    "AliasWrapper",
    "bind_definition",
    "drive",
    "extract_variables",
    "get_alias",
    "get_canonical_str",
    "get_pk_column",
    "get_projection_columns",
    "get_table_name_with_alias",
    "is_aggregate_or_window_shaped",
    "is_constant_val",
]

# ---------------------------------------------------------------------------
# Aliases and identity columns


class AliasWrapper:
    """A physical table together with the SQL alias under which it is read."""

    def __init__(self, table_name, alias):
        self.table_name = table_name
        self.alias = alias

    def __repr__(self):
        return str(self.table_name) + " AS " + str(self.alias)

    def __eq__(self, other):
        if not isinstance(other, AliasWrapper):
            return False
        return self.table_name == other.table_name and self.alias == other.alias

    def __hash__(self):
        return hash((self.table_name, self.alias))


def get_alias(var):
    """The alias under which a variable's rows are read (plain, unquoted text)."""
    ConceptReference = later.ConceptReference
    PropertyReference = later.PropertyReference

    if isinstance(var, ConceptReference):
        return var.alias
    if isinstance(var, PropertyReference):
        # A member read is aliased by its declaration's table; reading `table_name`
        # off the read itself would resolve a traversal target (and mint an alias).
        prop = var.prop_obj
        table_name = getattr(prop, "table_name", None)
        if table_name is None:
            table_name = getattr(getattr(prop, "concept", None), "table_name", None)
        return table_name if table_name is not None else str(var)
    if type(var) is later.PrimitiveReference:
        return var.var_name
    if isinstance(var, DataFrameKind):
        return var._wrapper_name
    if hasattr(var, "table_name"):
        return var.table_name
    return str(var)


def get_table_name_with_alias(var):
    """The FROM-list text of a source: "table AS alias", or a bare table name."""
    ConceptReference = later.ConceptReference

    if isinstance(var, ConceptReference):
        return str(var.concept.table_name) + " AS " + str(var.alias)
    if isinstance(var, AliasWrapper):
        return str(var.table_name) + " AS " + str(var.alias)
    if isinstance(var, DataFrameKind):
        return var.name
    return var.table_name


def _concept_of_pk_owner(var):
    ConceptReference = later.ConceptReference
    PropertyReference = later.PropertyReference

    if isinstance(var, PropertyReference):
        prop = var.prop_obj
        target_name = getattr(prop, "target_concept_name", None)
        owner = var.concept_ref
        if target_name:
            model = field_of(owner, "model")
            if model is None and declares_field(owner, "concept"):
                model = getattr(owner.concept, "model", None)
            if model is None:
                raise DeclarationError(
                    "get_pk_column: cannot find the concept " + repr(target_name)
                    + " that the member " + repr(var.name) + " points at -- the reference "
                    "it is read through belongs to no model"
                )
            concept = session_of(model).schema.concepts.get(target_name)
            if concept is None:
                raise DeclarationError(
                    "get_pk_column: the concept " + repr(target_name) + " that the member "
                    + repr(var.name) + " points at is not declared on the model"
                )
            return concept
        if isinstance(owner, ConceptReference):
            return owner.concept
        return owner
    if isinstance(var, ConceptReference):
        return var.concept
    return var


def get_pk_column(var):
    """The identity (primary-key) column of a concept, reference or member read."""
    concept = _concept_of_pk_owner(var)
    identity = concept.get_identity_scheme()
    if not identity:
        return "id"
    fields = list(identity)
    if len(fields) > 1 and "id" not in fields:
        return "id"
    first = fields[0]
    properties = getattr(concept, "properties", None)
    if properties is not None and first in properties:
        column = getattr(properties[first], "column_name", None)
        if column is not None:
            return column
    return first


# ---------------------------------------------------------------------------
# Expression keys and shape tests


def is_aggregate_or_window_shaped(node):
    """Whether the node collapses or ranges over rows: an aggregate or a window node.

    A function-less aggregate (the arm carrier of a case chain) is answered by
    what it carries.
    """
    aggregate_class = later.AggregateExpression
    while isinstance(node, aggregate_class) and not node.func:
        node = node.arg
    return isinstance(node, aggregate_kinds())


def is_constant_val(node):
    """Whether `node` is a plain literal (int, float, str or bool)."""
    return isinstance(node, (int, float, str, bool))


def get_canonical_str(node):
    """A normalised text key of an expression: equal structures give equal keys."""
    return drive(_canonical_walk(node))


def _canonical_walk(node):
    Concept = later.Concept
    ConceptReference = later.ConceptReference
    Expression, PropertyReference = later.Expression, later.PropertyReference

    if isinstance(node, PropertyReference):
        return str(get_alias(node.concept_ref)) + "." + str(node.name)
    if isinstance(node, (ConceptReference, Concept)):
        return str(get_alias(node))
    if isinstance(node, Expression):
        left = yield _canonical_walk(node.left)
        right = yield _canonical_walk(node.right)
        return "(" + left + " " + str(node.op) + " " + right + ")"
    if isinstance(node, (int, float, str, bool)):
        return repr(node)
    return str(node)


# ---------------------------------------------------------------------------
# Definition binding


def _base_concept(owner):
    if declares_field(owner, "concept"):
        return owner.concept
    return owner


def bind_definition(expr, concept_ref):
    """Rebind a computed property's definition onto the reference it is read through.

    Property reads on the definition's own concept (compared by identity of
    the base concept) and operator nodes are rebuilt; everything else is the
    definition's own object.
    """
    return drive(_bind_walk(expr, concept_ref))


def _bind_walk(expr, concept_ref):
    Expression, PropertyReference = later.Expression, later.PropertyReference

    if isinstance(expr, PropertyReference):
        owner = expr.concept_ref
        bound = yield _bind_walk(owner, concept_ref)
        if bound is not owner:
            return PropertyReference(bound, expr.name, expr.prop_obj)
        if _base_concept(concept_ref) is _base_concept(owner):
            return PropertyReference(concept_ref, expr.name, expr.prop_obj)
        return expr
    if isinstance(expr, Expression):
        left = yield _bind_walk(expr.left, concept_ref)
        right = yield _bind_walk(expr.right, concept_ref)
        return Expression(left, expr.op, right)
    return expr


# ---------------------------------------------------------------------------
# Free variables

def extract_variables(expr, vars_set):
    """Add to `vars_set` every variable (row source) that `expr` reads.

    Variables are concepts and concept references, the wrappers of data-frame
    columns, and the concept (or union) behind a set-operation column. A
    property read walks its definition (bound to the reference it is read
    through) or its reference; every other node its declared children. Each
    object is walked once per call; the walk never changes a node.
    """
    visited = set()
    keep_alive = []
    stack = [("walk", expr)]
    while stack:
        action, e = stack.pop()
        if action == "add":
            vars_set.add(e)
            continue
        if e is None or id(e) in visited:
            continue
        visited.add(id(e))
        keep_alive.append(e)
        todo = []
        path = field_of(e, "relationship_path")
        if path is not None:
            todo.append(("walk", path))
        if isinstance(e, (later.Concept, later.ConceptReference)):
            todo.append(("add", e))
        elif isinstance(e, later.PropertyReference):
            definition = getattr(e.prop_obj, "definition", None)
            if definition is not None:
                todo.append(("walk", bind_definition(definition, e.concept_ref)))
            else:
                todo.append(("walk", e.concept_ref))
        elif isinstance(e, later.PropertyReferenceCall):
            # The member itself is no row source here: only what it is read through.
            prop_ref = e.prop_ref
            if isinstance(prop_ref, later.PropertyReference):
                todo.append(("walk", prop_ref.concept_ref))
            target = e.target
            if isinstance(target, tuple):
                todo.extend(("walk", item) for item in target)
            else:
                todo.append(("walk", target))
        elif isinstance(e, DataColumnKind):
            todo.append(("add", e.wrapper))
        elif isinstance(e, SetOperationColumnKind):
            union = e.union_query
            model = union.queries[0].model
            concept = session_of(model).schema.concepts.get(union.alias, None)
            todo.append(("add", concept if concept is not None else union))
        else:
            todo.extend(("walk", child) for child in iter_children(e))
        stack.extend(reversed(todo))
    return None


# ---------------------------------------------------------------------------
# Projection column names


def _expansion_columns(node):
    ConceptReference = later.ConceptReference

    concept = node.concept if isinstance(node, ConceptReference) else node
    columns = []
    for member in concept.properties.values():
        if not getattr(member, "is_concept_to_concept", False):
            columns.append(member.column_name)
    return columns


def _projection_names(projection):
    """(candidate column names, property read or None) of one projection.

    The names are None for an unnamed projection.
    """
    Concept = later.Concept
    ConceptReference = later.ConceptReference
    AliasedExpression, PropertyReference = later.AliasedExpression, later.PropertyReference

    if isinstance(projection, (Concept, ConceptReference)):
        return _expansion_columns(projection), None
    if isinstance(projection, AliasedExpression):
        return [projection.alias_name], None
    if isinstance(projection, PropertyReference):
        return [projection._name], projection
    return None, None


def get_projection_columns(query):
    """The result column names of a query, from its projections alone.

    A property read whose member name collides with another candidate name is
    prefixed by its variable's alias; anything unnamed is "val".
    """
    entries = [_projection_names(projection) for projection in query.projections]
    counts = Counter(name for names, _read in entries for name in names or ())
    columns = []
    for names, member_read in entries:
        if names is None:
            columns.append("val")
        elif member_read is not None and counts[names[0]] > 1:
            columns.append(str(get_alias(member_read.concept_ref)) + "_" + str(names[0]))
        else:
            columns.extend(names)
    return columns
