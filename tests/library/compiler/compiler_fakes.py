"""The compiler tests' building blocks: real models, concepts, declarations and queries, and
stand-ins only for what is not built yet.

Declarations are made from readings by the real `Property` and `Relationship`; queries are the
real `Query`. Set operations (`UnionQuery` and its column references, which the compiler
recognises by class name), data-frame inputs, path walks, regular path queries and the
prescriptive reasoner's value node are stood in for by classes of the same names carrying the
fields the compiler reads.
"""

import atexit
import types

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.dsl.relationship import JoinTable, Relationship  # noqa: F401
from morvik_duckdb.dsl.types import PrimitiveReference  # noqa: F401
from morvik_duckdb.query.query import Query, QueryColumnReference  # noqa: F401
from morvik_duckdb.query.query_postprocess import _CaseChain  # noqa: F401
from morvik_duckdb.std.aggregates import (  # noqa: F401  (the real window nodes)
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    RankExpression,
    SortKey,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
    asc,
    desc,
)

_MODELS = []
_MODEL_COUNT = [0]


def new_model():
    """A real model (in memory, engine loaded); closed by `close_models` when its test ends."""
    from morvik_duckdb.model.model import Model

    model = Model("compiler_" + str(_MODEL_COUNT[0]))
    _MODEL_COUNT[0] += 1
    _MODELS.append(model)
    return model


@atexit.register
def close_models():
    """Close every model `new_model` made: each holds a database and its worker threads."""
    while _MODELS:
        _MODELS.pop().close()


def concept(model, name, table_name=None, identify_by=None):
    c = Concept(model, name, table_name=table_name, sync=False)
    if identify_by:
        c.__dict__["identify_by"] = dict(identify_by)
    return c


def _type_text(value_type):
    return getattr(value_type, "name", value_type)


def member(owner, name, value_type=None, target=None, **fields):
    """Declares the member `name` of `owner` from its reading: a value of `value_type`, a
    reference to the concept `target`, or (both given) a weighted link to `target`."""
    subject = "{Concept:" + owner._concept_name + "}"
    if target is not None and value_type is not None:
        reading = subject + " to {Concept:" + target + "} has {Primitive:" + _type_text(value_type) + ":" + name + "}"
    elif target is not None:
        reading = subject + " has {Concept:" + target + ":" + name + "}"
    else:
        reading = subject + " has {Primitive:" + _type_text(value_type or "String") + ":" + name + "}"
    return Property(owner.model, reading, sync=False, **fields)


def relationship(owner, name, target=None, value_type=None, roles=(), **fields):
    """Declares the relationship `name` from `owner` from its reading: between two concepts
    (to `target`, weighted when `value_type` is given), a value indexed by `roles`, or a check."""
    subject = "{Concept:" + owner._concept_name + "}"
    if target is not None:
        middle = " {Concept:" + target + "}"
        if value_type is not None:
            middle += " has {Primitive:" + _type_text(value_type) + ":" + name + "}"
    elif roles:
        middle = "".join(" {Primitive:Integer:" + role + "}" for role in roles)
        middle += " {Primitive:Float:" + name + "}"
    else:
        middle = ""
    return Relationship(owner.model, subject + " rel" + middle, short_name=name, **fields)


def namespace(**fields):
    return types.SimpleNamespace(**fields)


# Set operations: stand-ins of the same class names, with the fields the compiler reads.


class UnionQuery:
    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        self.projections = []
        self.set_op = set_op
        model = getattr(self.queries[0], "model", None) if self.queries else None
        if model is None:
            model = self.queries[0].queries[0].model
        model.ref_counter += 1
        self.alias = set_op.lower() + "_" + str(model.ref_counter)


class UnionColumnReference:
    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx

    def _dedup_key(self):
        return (UnionColumnReference, id(self.union_query), self.idx)

    def __hash__(self):
        return hash((id(self.union_query), self.idx))


# Data-frame inputs are not built yet.


class DataFrameWrapper:
    def __init__(self, name):
        self._wrapper_name = name


class DataColumnReference:
    def __init__(self, wrapper, name):
        self.wrapper = wrapper
        self.name = name


# Path walks and regular path queries are not built yet.


class PathTraversal(ConceptReference):
    def __init__(self, concept, alias, pattern):
        ConceptReference.__init__(self, concept, alias)
        self.pattern = pattern


class RpqPathResult(ConceptReference):
    def __init__(self, concept, alias, query):
        ConceptReference.__init__(self, concept, alias)
        self.query = query


class PathTraversalNodeAt:
    def __init__(self, traversal, idx):
        self.traversal = traversal
        self.idx = idx


class PathRelationshipFieldsFieldIndex:
    def __init__(self, traversal):
        self.traversal = traversal


def make_problem_values(variable, value_ref, sol_index):
    from morvik_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariableValuesExpression

    return ProblemVariableValuesExpression(variable, sol_index, value_ref)
