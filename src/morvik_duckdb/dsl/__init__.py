"""The modelling language: node classes, declarations and the user-facing objects.

The modules are imported here from the bottom up, so loading any of them
registers every node and declaration class (`nodes.kind`) before one is used.
"""

from . import later_classes, nodes, upper_kinds  # noqa: F401  (bottom: the registry, the walks, the upper kinds)
from . import declared_names, dsl_validation, query_start  # noqa: F401
from . import node_utils, rpq  # noqa: F401
from . import expression, types  # noqa: F401
from . import aggregate_expression, parameter  # noqa: F401
from . import concept_helpers  # noqa: F401
from . import bridges, property_schema  # noqa: F401
from . import property, relationship  # noqa: F401
from . import path  # noqa: F401
from . import concept  # noqa: F401
from . import ast_clone, concept_union, member_storage  # noqa: F401
