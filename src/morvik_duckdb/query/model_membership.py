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
from ..dsl.nodes import walk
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
    """
    queries = (QueryKind, SetOperationKind)
    found = {}
    for node in nodes:
        for item in walk(node):
            if isinstance(item, ConceptReference):
                model = getattr(item.concept, "model", None)
            elif isinstance(item, Concept):
                model = item.model
            elif isinstance(item, EntityCreation):
                model = getattr(item.__dict__.get("_concept"), "model", None)
            elif isinstance(item, queries):
                model = item.model
            elif isinstance(item, QueryColumnKind):
                model = item.query.model
            elif isinstance(item, SetOperationColumnKind):
                model = item.union_query.model
            else:
                continue
            if model is not None:
                found.setdefault(id(model), model)
    return list(found.values())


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
