"""Stand-ins for the query objects the pre-passes read.

The expression nodes, aggregates, concepts and concept references are the
real ones; queries, set operations, column references, case chains and the
model are stood in for by classes of the same names with the fields the
passes use.
"""

import types

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.nodes import node_classes
from shared_fakes import RecordingCon, SchemaDirtyingConcepts

# The passes tell these kinds apart by their real classes; the stand-ins derive from them.
_real = node_classes()


class FakeModel:
    def __init__(self):
        self._schema_dirty = False
        self._concepts = SchemaDirtyingConcepts(self)
        self._schema_dirty = False
        self.ref_counter = 0
        self.con = RecordingCon()


class Query(_real.Query):
    def __init__(self, model, filters=None):
        self.model = model
        self.filters = list(filters or [])
        self.projections = []
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = "query_" + str(model.ref_counter)
        self.compiled = 0

    def where(self, *filters):
        self.filters.extend(filters)
        return self

    def select(self, *projections):
        self.projections.extend(projections)
        return self

    def to_sql(self):
        self.compiled += 1
        return "SELECT /*" + self.alias + "*/ " + ", ".join(
            str(getattr(p, "alias_name", p)) for p in self.projections
        )

    def __repr__(self):
        return "Query(" + self.alias + ")"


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
        return " UNION ".join(member.to_sql() for member in self.queries)


class UnionColumnReference:
    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx

    def __repr__(self):
        return "UnionCol(" + str(self.union_query.alias) + ", " + str(self.idx) + ")"


class QueryColumnReference(_real.QueryColumnReference):
    def __init__(self, query, idx):
        self.query = query
        self.idx = idx

    def __repr__(self):
        return "QueryCol(" + str(self.query.alias) + ", " + str(self.idx) + ")"


class _CaseChain(_real.CaseChain):
    def __init__(self, arms):
        self.arms = list(arms)

    def __repr__(self):
        return "CASE(" + ", ".join(str(a) for a in self.arms) + ")"


def concept(model, name):
    return Concept(model, name, sync=False)


def prop(owner, name, target_type=None, concept_to_concept=False):
    declaration = types.SimpleNamespace(
        name=name, target_type=target_type, is_concept_to_concept=concept_to_concept
    )
    return PropertyReference(owner, name, declaration)
