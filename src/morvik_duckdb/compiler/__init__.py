from .main import compile_query
from ..dsl.node_utils import (
    get_pk_column,
    get_alias,
    get_table_name_with_alias,
    AliasWrapper,
    get_projection_columns,
)
