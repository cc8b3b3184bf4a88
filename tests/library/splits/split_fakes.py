"""Stand-ins for the query road that the shape splits drive.

The expression nodes, aggregates, concepts, references and properties are
the real ones, on a model without a database. `FakeQuery` stands in for
`Query`: it records what a split builds and answers `to_df` / `to_sql` from
a responder that the test gives the model.
"""

import pandas as pd

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.property import Property
from shared_fakes import RecordingCon


class FakeModel:
    def __init__(self, responder=None):
        self._concepts = {}
        self.ref_counter = 0
        self._schema_dirty = False
        self.con = RecordingCon()
        self.runs = []  # (query, params) of every to_df, in order
        self.queries = []  # every query built on the model, in order
        self.responder = responder or (lambda query, params: pd.DataFrame())

    @property
    def concepts(self):
        return list(self._concepts.values())

    def where(self, *filters):
        return FakeQuery(self, list(filters))


class FakeQuery:
    def __init__(self, model, filters=None):
        self.model = model
        self.filters = list(filters) if filters else []
        self.projections = []
        model.ref_counter += 1
        self.alias = "query_" + str(model.ref_counter)
        model.queries.append(self)

    def select(self, *projections):
        self.projections.extend(projections)
        return self

    def rollup(self, *dims):
        self.grouping = list(dims)
        self._is_rollup = True
        return self

    def to_sql(self):
        return getattr(self, "sql_text", "SELECT /*" + self.alias + "*/ 1")

    def to_df(self, params=None):
        self.model.runs.append((self, params))
        return self.model.responder(self, params)

    def to_dict(self, params=None):
        return self.to_df(params).convert_dtypes().to_dict(orient="records")


def concept(model, name, identify_by=None):
    return Concept(model, name, identify_by=identify_by, sync=False)


def member(owner, name, type_name="Integer"):
    """Declare a value member on a concept; returns the concept's reference to it."""
    Property(
        owner.model,
        "{Concept:" + owner._concept_name + "} has {Primitive:" + type_name + ":" + name + "}",
        sync=False,
    )
    return getattr(owner, name)


def link(owner, name, target):
    """Declare a concept-valued member (a foreign key) on a concept."""
    Property(
        owner.model,
        "{Concept:" + owner._concept_name + "} has {Concept:" + target._concept_name + ":" + name + "}",
        sync=False,
    )
    return getattr(owner, name)


# Embedded queries, as the independent split sees them: stand-ins deriving from the real classes.

from morvik_duckdb.dsl.expression import BaseExpression  # noqa: E402
from morvik_duckdb.dsl.nodes import node_classes  # noqa: E402


class Query(node_classes().Query):
    """An embedded query used as a value inside another query's projections."""

    def __init__(self, name="q"):
        self.alias = name
        self.projections = []


class UnionQuery:
    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        self.set_op = set_op
        self.projections = []
        self.alias = set_op.lower() + "_1"

    def __getitem__(self, idx):
        return UnionColumnReference(self, idx)


class UnionColumnReference(BaseExpression):
    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx


class QueryColumnReference(node_classes().QueryColumnReference):
    def __init__(self, query, idx):
        self.query = query
        self.idx = idx
