"""The pre-pass tests' building blocks: real models, concepts, declarations, queries and set
operations.
"""

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.query.query import Query, QueryColumnReference  # noqa: F401
from morvik_duckdb.query.union_query import UnionColumnReference, UnionQuery  # noqa: F401
from morvik_duckdb.query.query_postprocess import _CaseChain  # noqa: F401
from shared_fakes import record_statements


def new_model(name="prepasses"):
    """A real model whose statements are recorded (close it when done)."""
    from morvik_duckdb.model.model import Model

    return record_statements(Model(name))


def concept(model, name):
    return Concept(model, name, sync=False)


_TYPE_NAMES = {None: "Integer"}


def prop(owner, name, target_type=None, concept_to_concept=False):
    """`owner`'s reference to its member `name`, declared from a reading the first time: a value of
    `target_type` (a whole number when none is given), or a link to the owner's own concept."""
    declaring = owner if isinstance(owner, Concept) else owner.concept
    declaration = declaring.properties.get(name)
    if declaration is None:
        subject = "{Concept:" + declaring._concept_name + "} has "
        if concept_to_concept:
            value = "{Concept:" + declaring._concept_name + ":" + name + "}"
        else:
            type_name = _TYPE_NAMES.get(target_type) or getattr(target_type, "name", target_type)
            value = "{Primitive:" + type_name + ":" + name + "}"
        declaration = Property(declaring.model, subject + value, sync=False)
    return PropertyReference(owner, name, declaration)
