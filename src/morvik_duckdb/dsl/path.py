"""Path walks and regular-path results as query variables.

A walk (`PathTraversal`, from `Model.path(...).all_paths()`) and the result of
a regular path query (`RpqPathResult`, from `RpqQuery.paths()`) are concept
references over schema-only stub concepts: the engine builds their rows per
statement, under the variable's alias, from the path options or the RPQ
marker the serializer writes. Variable names come from a small index space
reused across queries, so rebuilding a query registers no new concept and
keeps the plan cache.
"""

from ..sql.model_session import session_of
from ..sql.session import _catalog_lock
from .concept_helpers import CallableDict, CallableString, ConceptReference
from .expression import BaseExpression, PropertyReference
from .later_classes import later
from .property import Property
from .rpq import RepeatPattern  # noqa: F401  (read from here as well)
from .types import String
from ..sql.refusals import NotSupportedError

__all__ = [
    "PathPattern", "PathTraversal", "PathTraversalNodes", "PathTraversalNodeIndex",
    "PathTraversalNodeAt", "PathNodeConceptReference", "PathRelationshipFields",
    "PathRelationshipFieldsIndex", "PathRelationshipFieldsFieldIndex", "PathRelationshipFieldsField",
    "RepeatPattern", "RpqPathResult", "RpqEdgesAccessor",
]

# (property name, column name) of the walk rows the engine builds.
_PATH_STUB_PROPS = (
    ("path_id", "path_id"), ("step", "step"), ("length", "length"), ("fidx", "fidx"), ("field_1", "field_1"),
)
_RPQ_STUB_PROPS = (
    ("path_id", "path_id"), ("length", "length"), ("src", "src"), ("dst", "dst"), ("nodes", "nodes"),
    ("labels", "labels"), ("group", "group_num"), ("rank", "rank_num"),
)


def _traversal_stub(model, var_name, prop_specs):
    """The stub concept of `var_name` with layout `prop_specs`, made once; None when the name is taken.

    Made under the database's catalog lock: a resynchronisation of the catalog running in another
    thread then registers the stub whole or not at all, and never marks the schema clean over a
    stub it did not see (a query over it would compile against a catalog without it).
    """
    with _catalog_lock(model):
        name = format(var_name, "") + "_tbl"
        existing = session_of(model).schema.concepts.get(name)
        if existing is not None:
            return existing if getattr(existing, "_traversal_stub_props", None) == prop_specs else None
        stub = later.Concept(model, name, sync=False)
        stub.identify_by = CallableDict(stub, {"path_id": String})
        for prop_name, column in prop_specs:
            stub.properties[prop_name] = Property(
                model, "{Concept:" + name + "} has " + prop_name, column_name=column, short_name=prop_name,
            )
        stub._traversal_stub_props = prop_specs
        return stub


def _claim_traversal_var(model, prefix, prop_specs):
    """The first free or reusable (name, stub) of `prefix`'s index space, from the recorded index on."""
    with _catalog_lock(model):
        record = session_of(model).compiling.traversal_var_gen
        index = record.get(prefix, 0)
        while True:
            name = prefix + "_q" + str(index)
            stub = _traversal_stub(model, name, prop_specs)
            index += 1
            if stub is not None:
                record[prefix] = index
                return name, stub


def _rebind_common(traversal, var_name):
    """Take `var_name` with its stub and alias; False when nothing changed."""
    if var_name == traversal._var_name:
        return False
    stub = _traversal_stub(traversal.model, var_name, type(traversal)._stub_props)
    if stub is None:
        return False
    traversal._var_name = var_name
    traversal.concept = stub
    traversal.alias = CallableString(var_name + "_tbl", traversal)
    return True


# ---------------------------------------------------------------------------
# Path patterns


_WHERE_REFUSAL = (
    "PathPattern.where() cannot restrict a walk: filter the query over the traversal instead, "
    "as in model.where(<condition on the endpoints or p.length>).select(...)"
)


class PathPattern:
    """A path pattern of `Model.path`, before `all_paths()`."""

    def __init__(self, model, args):
        self.model = model
        self.args = args
        self._where_filters = []

    def where(self, *filters):
        """Refused: filters given here would restrict nothing, so the caller filters the query instead."""
        if filters:
            raise NotSupportedError(_WHERE_REFUSAL)
        return self

    def all_paths(self):
        """A new walk variable over this pattern; each call gives an independent one."""
        return PathTraversal(self)


_REF_MESSAGE = "\n".join((
    "PathTraversal.ref() does not exist because a walk is not bound that way here. all_paths() "
    "already RETURNS the traversal variable, and the endpoints are bound by passing references "
    "into model.path() rather than by p.nodes(0, x):",
    "    u, b = Item.lookup(), Item.lookup()",
    "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()",
    "    model.select(u.id, b.id, p.path_id, p.length)",
    "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each call gets "
    "its own variable name, so they never alias. Note that a projection over a path yields one row "
    "per NODE, so counting walks means counting DISTINCT p.path_id.",
))


class _RefusedRef:
    """`ref` on the class or on an instance: always the explanation of how walks bind."""

    def __get__(self, instance, owner):
        def ref(*args, **kwargs):
            raise AttributeError(_REF_MESSAGE)

        return ref


class PathTraversal(
    ConceptReference,
    fields=("pattern", "model", "nodes", "length", "relationship_fields", "_var_name", "_node_concept_refs"),
):
    """The walk variable of a path pattern: one row per node of each walk."""

    _var_prefix = "path_var"
    _stub_props = _PATH_STUB_PROPS
    ref = _RefusedRef()

    def __init__(self, pattern):
        self.pattern = pattern
        self.model = pattern.model
        self._var_name, stub = _claim_traversal_var(self.model, "path_var", _PATH_STUB_PROPS)
        ConceptReference.__init__(self, stub, self._var_name + "_tbl")
        self.nodes = PathTraversalNodes(self)
        self.length = PropertyReference(self, "length", stub.properties["length"])
        self.relationship_fields = PathRelationshipFields(self)

    def _rebind_traversal_var(self, var_name):
        if not _rebind_common(self, var_name):
            return
        self.length = PropertyReference(self, "length", self.concept.properties["length"])
        for node_ref in self.__dict__.get("_node_concept_refs", {}).values():
            node_ref.alias = CallableString(var_name + "_node", node_ref)

    def __getattr__(self, name):
        if name in ("nodes", "length", "relationship_fields"):
            raise AttributeError("PathTraversal has no attribute " + repr(name))
        return ConceptReference._member_or_absent_field(self, name)

    def __repr__(self):
        return self.alias + ".path_id"

    def __str__(self):
        return str(self.alias)


# ---------------------------------------------------------------------------
# Accessors of a walk's rows


class PathTraversalNodes(BaseExpression, fields=("traversal",)):
    """Represents all nodes along the path traversal."""

    def __init__(self, traversal):
        self.traversal = traversal

    def __getitem__(self, key):
        if key == "index":
            return PathTraversalNodeIndex(self.traversal)
        raise KeyError(key)

    def __call__(self, idx):
        return PathTraversalNodeAt(self.traversal, idx)


class PathTraversalNodeIndex(BaseExpression, fields=("traversal",)):
    """Represents the position/index of nodes along the path."""

    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return self.traversal.alias + ".step"


class PathTraversalNodeAt(BaseExpression, fields=("traversal", "idx")):
    """Represents the node at a specific path index constraint."""

    def __init__(self, traversal, idx):
        self.traversal = traversal
        self.idx = idx

    def __repr__(self):
        return self.traversal.alias + ".node_id"


class PathNodeConceptReference(ConceptReference, fields=("traversal",)):
    """Represents a ConceptReference bound to path node traversal."""

    def __init__(self, concept, traversal):
        ConceptReference.__init__(self, concept, traversal._var_name + "_node")
        self.traversal = traversal

    def __repr__(self):
        return self.traversal._var_name + "_node"


class PathRelationshipFields(BaseExpression, fields=("traversal",)):
    def __init__(self, traversal):
        self.traversal = traversal

    def __getitem__(self, key):
        if key == "index":
            return PathRelationshipFieldsIndex(self.traversal)
        if key == "field_index":
            return PathRelationshipFieldsFieldIndex(self.traversal)
        if key == "field":
            return PathRelationshipFieldsField(self.traversal)
        raise KeyError(key)


class PathRelationshipFieldsIndex(BaseExpression, fields=("traversal",)):
    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return self.traversal.alias + ".step"


class PathRelationshipFieldsFieldIndex(BaseExpression, fields=("traversal",)):
    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return self.traversal.alias + ".fidx"


class PathRelationshipFieldsField(BaseExpression, fields=("traversal",)):
    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return self.traversal.alias + ".field_1"


# ---------------------------------------------------------------------------
# Regular path query results


class RpqPathResult(ConceptReference, fields=("query", "model", "edges", "_var_name")):
    """The result variable of a regular path query: one row per path found."""

    _var_prefix = "rpq_var"
    _stub_props = _RPQ_STUB_PROPS

    def __init__(self, query):
        self.query = query
        self.model = query.model
        self._var_name, stub = _claim_traversal_var(self.model, "rpq_var", _RPQ_STUB_PROPS)
        ConceptReference.__init__(self, stub, self._var_name + "_tbl")
        self.edges = RpqEdgesAccessor(self)

    def _rebind_traversal_var(self, var_name):
        _rebind_common(self, var_name)

    def __getattr__(self, name):
        if name == "edges":
            raise AttributeError("RpqPathResult has no attribute 'edges'")
        return ConceptReference._member_or_absent_field(self, name)

    def __repr__(self):
        return self.alias + ".path_id"

    def __str__(self):
        return str(self.alias)


later.RpqPathResult = RpqPathResult


class RpqEdgesAccessor(BaseExpression, fields=("result",)):
    """The per-hop edges of an RPQ result: `edges["label"]` is the labels column."""

    def __init__(self, result):
        self.result = result

    def __getitem__(self, key):
        if key == "label":
            return self.result.labels
        raise KeyError(key)
