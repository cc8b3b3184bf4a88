"""The pre-pass tests' building blocks: real models, concepts, declarations and queries, and
stand-ins only for set operations (the passes recognise them by class name).

`UnionQuery` and its column references stand in for the set-operation classes with the fields
the passes read.
"""

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.query.query import Query, QueryColumnReference  # noqa: F401
from morvik_duckdb.query.query_postprocess import _CaseChain  # noqa: F401
from shared_fakes import record_statements


def new_model(name="prepasses"):
    """A real model whose statements are recorded (close it when done)."""
    from morvik_duckdb.model.model import Model

    return record_statements(Model(name))


class UnionQuery:
    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        self.set_op = set_op
        self.projections = []
        model = self.queries[0].model
        model.ref_counter += 1
        self.alias = set_op.lower() + "_" + str(model.ref_counter)
        self.model = model

    def __getitem__(self, idx):
        return UnionColumnReference(self, idx)

    def to_sql(self):
        """A text naming the members: set operations are not compiled yet."""
        return " UNION ".join("SELECT * FROM " + member.alias for member in self.queries)


class UnionColumnReference:
    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx

    def __repr__(self):
        return "UnionCol(" + str(self.union_query.alias) + ", " + str(self.idx) + ")"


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
