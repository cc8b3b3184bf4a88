from .model.model import Model
from .dsl.concept import Concept
from .dsl.concept_union import concept_union
from .dsl.relationship import ForeignKey, JoinTable, Relationship, Property
from .dsl.types import Float, Integer, String, Boolean, Date, DateTime, Number, Any

Int = Integer
Int64 = Integer
Bool = Boolean


def Decimal(precision, scale):
    """The decimal type with `precision` digits in all, `scale` of them after the point (DuckDB's
    DECIMAL(precision, scale)): `Number.size(precision, scale)`."""
    return Number.size(precision, scale)


from .model.semantic_helpers import (
    select, where, define, require, data, not_, not_sql, alias, distinct, New, rank_asc, rank_desc,
)
from .std import (
    strings, math, datetime, aggregates, alglib, regex, numbers, constraints, list_module,
    struct_module, json_module, blob_module, bitstring_module, map_module, union_module,
    geometry_module, enum_module, system_module,
)
from .model.set_operations import union, concat, intersect, except_
from .schema.catalog import Catalog
from .std import aggregates as _aggregates_module
from .std.aggregates import per
from .reasoners.graph import Graph

for _name in _aggregates_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_aggregates_module, _name)
del _name

from .std import numbers as _numbers_module

for _name in _numbers_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_numbers_module, _name)
del _name

from .std.math import least, greatest, log10, log2
from .std.strings import md5, sha256
from .reasoners.rules.datalog_semiring import Semiring, TROPICAL, VITERBI, SPANNING
from .fivm import fivm_bulk_load
from .dsl.parameter import Parameter


# The package's error classes (`sql/errors.py`), reachable from the root.
_ERROR_CLASSES = (
    "MorvikError", "EngineError", "QueryError", "ViewWithoutNotes", "NoVariableInstances", "RuleRefused",
    "DatalogRuleRefused", "MemoryLimitExceeded", "EngineOutOfMemory", "StatementUnfinished",
    "NotSupportedByCompiler", "EmptyVariableError",
    "DeclarationError", "QueryShapeError", "OptionError", "LoadError", "RuleError", "ReasonerInputError",
    "CallOrderError", "ArgumentTypeError", "NotSupportedError", "StateError", "EvaluationError", "NotFoundError",
)


def __getattr__(name):
    # The error classes derive from duckdb's, so they are made on first use: importing the
    # package does not import duckdb.
    if name in _ERROR_CLASSES:
        from .sql import errors

        return getattr(errors, name)
    raise AttributeError("module 'morvik_duckdb' has no attribute " + repr(name))


# The public names in their fixed order.
__all__ = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable",
    "Relationship", "Float", "Integer", "Int", "Int64", "Bool", "data", "New", "rank_asc", "rank_desc",
    "Decimal", "String", "Boolean", "Date", "DateTime", "Number", "Any", "select", "where", "define",
    "require", "not_", "not_sql", "union", "concat", "intersect", "except_", "alias", "distinct",
    "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers", "constraints",
    "list_module", "struct_module", "json_module", "blob_module", "bitstring_module", "map_module", "union_module",
    "geometry_module", "enum_module",
    "system_module", "Catalog", "per", "Graph", "path",
    "Semiring", "TROPICAL", "VITERBI", "SPANNING", "least", "greatest", "log10", "log2", "md5", "sha256",
    "fivm_bulk_load",
] + list(_aggregates_module.PUBLIC_NAMES) + list(_numbers_module.PUBLIC_NAMES) + ["QueryError"]


def path(*args):
    """Global path pattern helper using the active model context."""
    from .query.query import get_active_model

    return get_active_model().path(*args)
