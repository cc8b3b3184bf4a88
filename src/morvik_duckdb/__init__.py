"""Declarative modelling over DuckDB, with the vesk engine."""

from .model.model import Model
from .model.loader_helpers import (
    RenderedSQL,
    quote_identifier,
    sql_literal,
    sql_string_literal,
    validate_sql_type_name,
)

__all__ = [
    "Model",
    "RenderedSQL",
    "quote_identifier",
    "sql_literal",
    "sql_string_literal",
    "validate_sql_type_name",
]
