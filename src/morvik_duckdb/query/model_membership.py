"""Which models the parts of a question belong to, and the one refusal of parts of two models.

A query, a rule, a requirement and a set operation are compiled against one
model's catalog and run on its connection. A concept of another model (a
reference of it, an entity creation of it, a query or set operation of it)
would be read from this model's tables under its names: a table of the same
name answers with this model's rows, silently. Every call that puts parts
together (`where`, `select`, `define`, `require`, the set operations, the free
functions of the package) asks `refuse_other_models` first, so such a call
fails where it is made, before it changes anything.
"""

from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference, EntityCreation
from ..dsl.nodes import child_plan
from ..dsl.upper_kinds import QueryColumnKind, QueryKind, SetOperationColumnKind, SetOperationKind
from ..sql.refusals import QueryShapeError

__all__ = ["models_of", "other_models_error", "refuse_other_models"]


def models_of(*nodes):
    """The models that `nodes` read, each once, in the order first met (None is no model).

    Concepts and concept references count their concept's model; an entity
    creation its concept's; a query, a set operation and a column of either
    their model, even when no concept of theirs appears around them. One walk
    over the trees: a navigation's hidden reference counts its own concept,
    which belongs to the model of the reference it starts from.

    Every `where` and `select` walks its whole tree here, so the walk is the
    one of `dsl.nodes.walk` (pre-order, each object once, a list standing for
    its items) written out in place, and what an object says about its model
    is decided once per class.
    """
    found = {}
    seen = set()
    stack = list(reversed(nodes))
    pop, extend = stack.pop, stack.extend
    readers = _READERS
    kinds = _KINDS
    plans = _CHILD_PLANS
    own_dict = object.__getattribute__
    while stack:
        node = pop()
        if node is None:
            continue
        klass = type(node)
        if klass is list:
            extend(reversed(node))
            continue
        ident = id(node)
        if ident in seen:
            continue
        reader = readers.get(klass)
        if reader is None:
            if isinstance(node, list):
                extend(reversed(node))
                continue
            reader = _reader_of(klass)
        seen.add(ident)
        if reader:
            model = reader(node)
            if model is not None:
                found.setdefault(id(model), model)
        plan = plans.get(klass)
        if plan is None:
            plan = plans.setdefault(klass, child_plan(klass))
        if not plan:
            continue
        try:
            fields = own_dict(node, "__dict__")
        except (AttributeError, TypeError):
            continue
        if type(fields) is not dict and not isinstance(fields, dict):
            continue
        children = []
        add = children.append
        for field, is_collection in plan:
            value = fields.get(field)
            if value is None:
                continue
            # Kinds by class (`_kind_of`): an `isinstance` on a node that fails reads its
            # `__class__`, a member lookup of its own on a property reference.
            kind = kinds.get(type(value)) or _kind_of(type(value))
            if kind is _MAPPING:
                if is_collection:
                    value = value.values()
                    kind = _SEQUENCE
                else:
                    add(value)
                    continue
            if kind is _SEQUENCE or kind is _LIST:
                for item in value:
                    if item is None:
                        continue
                    if (kinds.get(type(item)) or _kind_of(type(item))) is _LIST:
                        for inner in item:
                            if inner is not None:
                                add(inner)
                    else:
                        add(item)
            else:
                add(value)
        if children:
            children.reverse()
            extend(children)
    return list(found.values())


# How the walk reads a field's value, by its class: a mapping, a list (a sequence whose items
# that are lists stand for their own items), a tuple, anything else.
_KINDS = {}
_MAPPING, _LIST, _SEQUENCE, _OTHER = "mapping", "list", "sequence", "other"


def _kind_of(klass):
    if issubclass(klass, dict):
        kind = _MAPPING
    elif issubclass(klass, list):
        kind = _LIST
    elif issubclass(klass, tuple):
        kind = _SEQUENCE
    else:
        kind = _OTHER
    return _KINDS.setdefault(klass, kind)


def _model_of_reference(item):
    return getattr(item.concept, "model", None)


def _model_of_concept(item):
    return item.model


def _model_of_creation(item):
    return getattr(item.__dict__.get("_concept"), "model", None)


def _model_of_query_column(item):
    return item.query.model


def _model_of_set_operation_column(item):
    return item.union_query.model


# By class: how an object of it names its model (None: it names none itself), and the declared
# children the walk follows (`child_plan`). Both are decided on a class's first sight.
_READERS = {}
_CHILD_PLANS = {}


def _reader_of(klass):
    if issubclass(klass, ConceptReference):
        reader = _model_of_reference
    elif issubclass(klass, Concept):
        reader = _model_of_concept
    elif issubclass(klass, EntityCreation):
        reader = _model_of_creation
    elif issubclass(klass, (QueryKind, SetOperationKind)):
        reader = _model_of_concept
    elif issubclass(klass, QueryColumnKind):
        reader = _model_of_query_column
    elif issubclass(klass, SetOperationColumnKind):
        reader = _model_of_set_operation_column
    else:
        reader = False
    return _READERS.setdefault(klass, reader)


def _label(model):
    return "Model " + repr(getattr(model, "name", None) or "model")


def other_models_error(call, first, second):
    """The refusal of `call` (its name, as "where") over parts of the models `first` and `second`."""
    if _label(first) == _label(second):
        names = _label(first) + " and another " + _label(second)
    else:
        names = _label(first) + " and " + _label(second)
    return QueryShapeError(
        call + "(...) combines concepts of two models, " + names + " -- a query, rule, requirement or "
        "set operation reads one model's tables, where the other model's concepts would be read "
        "under their names. Use the concepts (and refs) of one model, or load the other model's "
        "rows into this one first (model.data(other.select(...).to_df()))."
    )


def refuse_other_models(model, call, *nodes):
    """Raise `other_models_error` when `nodes` read a model other than `model`.

    With `model` None the parts may belong to any one model, but to one only.
    """
    models = models_of(*nodes)
    if model is None:
        if len(models) > 1:
            raise other_models_error(call, models[0], models[1])
        return
    for found in models:
        if found is not model:
            raise other_models_error(call, model, found)
