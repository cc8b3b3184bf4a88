from .expression import BaseExpression
from .later_classes import later
from .nodes import node_text, text_of
from .dsl_validation import (
    normalize_single_value_query_argument,
    reject_constant_grouping,
    reject_non_conditions,
    reject_non_numeric_aggregate,
    reject_none,
    reject_per_builder,
)
from ..sql.refusals import ArgumentTypeError


class AggregateExpression(BaseExpression, fields=("func", "_sep", "_is_union_typed")):
    """Represents a SQL aggregate function (e.g. SUM, COUNT, MIN, MAX, AVG) within a query."""

    # `_over` holds the leading arguments of a multi-argument call, when given.
    _children = ("arg", "*_per", "*_filters", "*_over")

    @classmethod
    def _clone_shell(cls, source):

        node = cls(source.func, None)
        if hasattr(source, "_sep"):
            node._sep = source._sep
        return node

    def __init__(self, func, arg):
        if isinstance(arg, str):
            func_lower = func.lower()
            raise ArgumentTypeError(
                func_lower + "(" + repr(arg) + ") received a bare string -- that's SQL syntax, "
                "not Morvik; a string literal never identifies rows to aggregate over "
                "(extract_variables can't resolve one to a concept, so it silently compiles "
                "with no FROM clause at all). Pass the concept or property directly instead, "
                "e.g. " + func_lower + "(Sale)."
            )
        reject_non_numeric_aggregate(arg, func)
        arg = normalize_single_value_query_argument(arg, func)
        self.func = func
        self.arg = arg
        self._per = []
        self._filters = []

    def per(self, *grouping):
        """Specifies the grouping columns/concepts for the aggregate."""
        reject_per_builder(grouping)
        reject_none(grouping, "per")
        reject_constant_grouping(grouping, "per")
        self._per.extend(grouping)
        return self

    def where(self, *filters):
        """Specifies conditional filtering on the aggregate."""
        reject_none(filters, "where")
        reject_non_conditions(filters, "where")
        self._filters.extend(filters)
        return self

    def _text_parts(self):
        text = format(self.func, "") + "(" + (yield text_of(self.arg)) + ")"
        if self._filters:
            text += " FILTER (" + (yield text_of(self._filters)) + ")"
        if self._per:
            text += " GROUP BY " + (yield text_of(self._per))
        return text

    __repr__ = node_text


later.AggregateExpression = AggregateExpression
