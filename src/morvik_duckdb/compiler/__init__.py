from . import ast_serializer_query  # noqa: F401  (registers the writer of nested queries)
from .main import compile_query
from ..dsl.node_utils import (
    get_pk_column,
    get_alias,
    get_table_name_with_alias,
    AliasWrapper,
    get_projection_columns,
)
