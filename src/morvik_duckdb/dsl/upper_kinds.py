"""The kinds of the layers above that the node walkers and the compiler tell apart.

A walker here or a compiler pass must know the grouping, sort, top and
window kinds of the aggregate vocabulary (`std`), a query, a set operation, a data
frame and their column references, a case-when chain, a solver's value read,
or a model, whose classes live in `query`, `reasoners` and `model`. Each of
those classes subclasses one of the abstract bases below, so the layers below
them test `isinstance(node, QueryKind)` and never look a higher layer's class
up. A base names what the lower layers read of its kind; the few methods are
the ones they call to build a node of a kind they cannot import.

This module imports nothing of the package: it sits at the bottom of `dsl` with `nodes`.
"""

import abc

__all__ = [
    "CaseChainKind",
    "PerBuilderKind",
    "SortKeyKind",
    "TopKind",
    "WindowKind",
    "DataColumnKind",
    "DataFrameKind",
    "ModelKind",
    "QueryColumnKind",
    "QueryKind",
    "SetOperationColumnKind",
    "SetOperationKind",
    "SolvedValuesKind",
]


class QueryKind:
    """A query (`query.Query`): `model`, `filters`, `projections`, `alias` and its flags."""

    __slots__ = ()

    def _empty_query(self):
        """A new empty query on this query's model, of this query's class."""
        raise NotImplementedError

    def _as_set_operation(self, set_op="UNION"):
        """A set operation (`set_op`: "UNION", "UNION ALL", ...) whose one branch is this query."""
        raise NotImplementedError


class SetOperationKind:
    """A set operation over queries (`query.UnionQuery`): `queries`, `set_op`, `alias`."""

    __slots__ = ()

    def _empty_query(self):
        """A new empty plain query on the model of this set operation's branches."""
        raise NotImplementedError


class QueryColumnKind:
    """A reference to a column of a query (`query.QueryColumnReference`)."""

    __slots__ = ()


class SetOperationColumnKind:
    """A reference to a column of a set operation (`query.UnionColumnReference`)."""

    __slots__ = ()


class DataFrameKind:
    """A data frame handed to a model as a table (`query.DataFrameWrapper`)."""

    __slots__ = ()


class DataColumnKind:
    """A reference to a column of a data frame (`query.DataColumnReference`)."""

    __slots__ = ()


class CaseChainKind:
    """A per-row case-when chain of `|`-joined arms (`arms`), the first non-NULL one wins."""

    __slots__ = ()


class SolvedValuesKind:
    """The solved values of a problem's variable (`reasoners.prescriptive`)."""

    __slots__ = ()


class ModelKind:
    """A model (`model.Model`), the facade every declaration and query belongs to."""

    __slots__ = ()


# The kinds of the aggregate vocabulary keep their classes' bases as they are (a node's bases
# are node classes only): their classes are registered with these bases instead of subclassing
# them (`@WindowKind.register`), and `isinstance` answers the same.


class PerBuilderKind(abc.ABC):
    """The grouping a `per(...)` call builds, waiting for its aggregate (`std.aggregates`)."""

    __slots__ = ()


class SortKeyKind(abc.ABC):
    """A sort marker, `asc(...)` or `desc(...)` (`std.aggregates`)."""

    __slots__ = ()


class TopKind(abc.ABC):
    """A `top`, `bottom`, `limit` or `order_by` filter (`std.aggregates`)."""

    __slots__ = ()


class WindowKind(abc.ABC):
    """A ranking or window value: rank, running sums, window aggregates, lag/lead (`std.aggregates`)."""

    __slots__ = ()
