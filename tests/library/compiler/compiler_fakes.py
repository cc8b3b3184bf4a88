"""The compiler tests' building blocks: real models, concepts, declarations and queries, and
stand-ins only for what is not built yet.

Declarations are made from readings by the real `Property` and `Relationship`; queries are the
real `Query`, set operations the real `UnionQuery`. Data-frame inputs, path walks and regular
path queries are the real classes built with only the fields the compiler reads (their own
constructors need a data frame or a declared walk); the prescriptive reasoner's value node is
stood in for by a class of the same name.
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


# Set operations are the real classes.
from morvik_duckdb.query.union_query import UnionColumnReference, UnionQuery  # noqa: E402,F401
from morvik_duckdb.query.wrapper import DataColumnReference  # noqa: E402,F401
from morvik_duckdb.dsl import path as _path  # noqa: E402
from morvik_duckdb.query import wrapper as _wrapper  # noqa: E402


def bare_node(klass, **fields):
    """An object of the real `klass` holding only `fields` (its constructor is not run)."""
    node = object.__new__(klass)
    node.__dict__.update(fields)
    return node


def DataFrameWrapper(name):
    return bare_node(_wrapper.DataFrameWrapper, _wrapper_name=name)


def PathTraversal(concept, alias, pattern):
    node = bare_node(_path.PathTraversal)
    ConceptReference.__init__(node, concept, alias)
    node.pattern = pattern
    return node


def RpqPathResult(concept, alias, query):
    node = bare_node(_path.RpqPathResult)
    ConceptReference.__init__(node, concept, alias)
    node.query = query
    return node


def PathTraversalNodeAt(traversal, idx):
    return _path.PathTraversalNodeAt(traversal, idx)


def PathRelationshipFieldsFieldIndex(traversal):
    return _path.PathRelationshipFieldsFieldIndex(traversal)


def make_problem_values(variable, value_ref, sol_index):
    from morvik_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariableValuesExpression

    return ProblemVariableValuesExpression(variable, sol_index, value_ref)
