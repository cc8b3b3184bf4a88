"""The split tests' building blocks: real models, concepts, declarations and queries.

The splits are given `build_query`, which builds the real query and records it on its model
(`model.queries`), and each run of a recorded query is kept in `model.runs`. Set operations are
the real `UnionQuery` and `UnionColumnReference`.
"""

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.query.query import Query as _RealQuery
from shared_fakes import record_statements


def new_model():
    """A real model whose statements, queries built and runs are recorded (close it when done)."""
    from morvik_duckdb.model.model import Model

    model = record_statements(Model("splits"))
    model.__dict__["queries"] = []  # every query built on the model, in order
    model.__dict__["runs"] = []  # (query, params) of every to_df, in order
    return model


def build_query(model, filters=None):
    """The query class the splits are given: a real query, recorded in its model's `queries`
    (copies the compile road makes of it are not recorded)."""
    query = RecordingQuery(model, filters)
    model.queries.append(query)
    return query


class RecordingQuery(_RealQuery):
    """The real query, recording each run in its model's `runs`."""

    def to_df(self, params=None):
        self.model.runs.append((self, params))
        return super().to_df(params) if params is not None else super().to_df()


def concept(model, name, identify_by=None, sync=False):
    return Concept(model, name, identify_by=identify_by, sync=sync)


def member(owner, name, type_name="Integer", sync=False):
    """Declare a value member on a concept; returns the concept's reference to it."""
    Property(
        owner.model,
        "{Concept:" + owner._concept_name + "} has {Primitive:" + type_name + ":" + name + "}",
        sync=sync,
    )
    return getattr(owner, name)


def link(owner, name, target, sync=False):
    """Declare a concept-valued member (a foreign key) on a concept."""
    Property(
        owner.model,
        "{Concept:" + owner._concept_name + "} has {Concept:" + target._concept_name + ":" + name + "}",
        sync=sync,
    )
    return getattr(owner, name)


# Set operations: the real classes.

from morvik_duckdb.query.union_query import UnionColumnReference, UnionQuery  # noqa: E402,F401
