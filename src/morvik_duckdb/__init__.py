from .model.model import Model
from .dsl.concept import Concept
from .dsl.concept_union import concept_union
from .dsl.relationship import ForeignKey, JoinTable, Relationship, Property
from .dsl.types import Float, Integer, String, Boolean, Date, DateTime, Number, Any

Int = Integer
Int64 = Integer
Bool = Boolean


def Decimal(precision, scale):
    return Number.size(precision, scale)


from .model.set_operations import union, concat, intersect, except_


from .schema.catalog import Catalog
from .std import aggregates as _aggregates_module
from .std.aggregates import per

for _name in _aggregates_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_aggregates_module, _name)
del _name

from .dsl.parameter import Parameter
from .compiler.datalog_semiring import Semiring, TROPICAL, VITERBI, SPANNING


def __getattr__(name):
    # The error class derives from duckdb's, so it is made on first use: importing the
    # package does not import duckdb.
    if name == "QueryError":
        from .query.query_errors import QueryError

        return QueryError
    raise AttributeError("module 'morvik_duckdb' has no attribute " + repr(name))


__all__ = [
    "Parameter", "QueryError", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable",
    "Relationship", "Float", "Integer", "Int", "Int64", "Bool", "Decimal", "String", "Boolean",
    "Date", "DateTime", "Number", "Any", "union", "concat", "intersect", "except_", "Catalog", "per",
] + list(_aggregates_module.PUBLIC_NAMES) + ["Semiring", "TROPICAL", "VITERBI", "SPANNING"]
