"""Small stand-ins for the collaborators the compiler reads.

The real expression nodes, concepts and concept references are used as they
are; declarations, queries, set operations, window nodes and path objects are
stood in for by classes of the same names carrying the fields the compiler
reads.
"""

import types

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.nodes import node_classes

# The compiler tells these kinds apart by their real classes; the stand-ins derive from them.
_real = node_classes()


class FakeModel:
    def __init__(self):
        self._concepts = {}
        self.ref_counter = 0

    def select(self, *projections):
        query = Query(self)
        query.projections.extend(projections)
        return query


class Property(_real.Property):
    def __init__(self, name, source, target_type=None, target=None, column_name=None,
                 mapped_to=None, definition=None, model=None):
        self.name = name
        self.source_concept_name = source
        self.target_concept_name = target
        self.is_concept_to_concept = target is not None
        self.target_type = target_type
        self.column_name = column_name if column_name is not None else name
        self.mapped_to = mapped_to
        self.definition = definition
        self.model = model


class Relationship(_real.Relationship):
    def __init__(self, name, source, target=None, value_type=None, mapped_to=None,
                 extra_primitive_roles=None, model=None, bridges=None):
        self.name = name
        self.source_concept_name = source
        self.target_concept_name = target
        self.is_concept_to_concept = target is not None
        self.value_type = value_type
        self.mapped_to = mapped_to
        self.extra_primitive_roles = extra_primitive_roles
        self.column_name = None
        self.model = model
        self._bridges = bridges or {}

    def bridge_for(self, concept_name):
        if not concept_name:
            return self.mapped_to
        return self._bridges.get(concept_name, self.mapped_to)

    def __str__(self):
        return self.name or ""


class JoinTable(_real.JoinTable):
    def __init__(self, table_name, source_key, target_key):
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key


class Query(_real.Query):
    def __init__(self, model):
        self.model = model
        self.filters = []
        self.projections = []
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = "query_" + str(model.ref_counter)

    def where(self, *filters):
        self.filters.extend(filters)
        return self

    def select(self, *projections):
        self.projections.extend(projections)
        return self

    def to_sql(self):
        return "SELECT 1"


class UnionQuery:
    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        self.projections = []
        self.set_op = set_op
        model = getattr(self.queries[0], "model", None) if self.queries else None
        if model is None:
            model = self.queries[0].queries[0].model if self.queries else FakeModel()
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


class QueryColumnReference(_real.QueryColumnReference):
    def __init__(self, query, idx):
        self.query = query
        self.idx = idx


class DataFrameWrapper:
    def __init__(self, name):
        self._wrapper_name = name


class DataColumnReference:
    def __init__(self, wrapper, name):
        self.wrapper = wrapper
        self.name = name


from morvik_duckdb.std.aggregates import (  # noqa: E402,F401  (the real window nodes)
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


class _CaseChain(_real.CaseChain):
    def __init__(self, arms):
        self.arms = list(arms)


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


class PrimitiveReference(_real.PrimitiveReference):
    def __init__(self, var_name):
        self.var_name = var_name

    def _dedup_key(self):
        return ("PrimitiveReference", self.var_name)


class ProblemVariableValuesExpression:
    """Stands in for the prescriptive reasoner's class, built on the real Expression."""


def make_problem_values(variable, value_ref, sol_index):
    from morvik_duckdb.dsl.expression import Expression

    cls = type("ProblemVariableValuesExpression", (Expression,), {})
    node = cls(variable, "vesk_values", value_ref)
    node.sol_index = sol_index
    return node


def concept(model, name, table_name=None, identify_by=None):
    c = Concept(model, name, table_name=table_name, sync=False)
    if identify_by:
        c.__dict__["identify_by"] = dict(identify_by)
    return c


def declare(concept_obj, member, prop):
    concept_obj.properties[member] = prop
    return prop


def namespace(**fields):
    return types.SimpleNamespace(**fields)
