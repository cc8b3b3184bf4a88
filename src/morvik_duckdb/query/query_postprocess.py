"""Per-row case-when chains."""

from ..dsl.expression import AliasedExpression, BaseExpression, DistinctExpression  # noqa: F401
from ..dsl.nodes import node_classes
from ..dsl.aggregate_expression import AggregateExpression
from ..dsl.node_utils import extract_variables, is_aggregate_or_window_shaped
from ..dsl.upper_kinds import CaseChainKind, QueryKind
from ..sql.refusals import QueryShapeError

__all__ = [
    "_CaseChain",
    "_to_case_arm",
]

# ---------------------------------------------------------------------------
# Case-when chains


def _to_case_arm(x):
    """The arm for one operand of `|`: a carrier for a query, anything else as it is."""
    if not isinstance(x, QueryKind):
        return x

    if len(x.projections) != 1:
        raise QueryShapeError("`|` case-when arms must select() exactly one value")
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = x.projections[0]
    carrier._per = []
    carrier._filters = []
    carrier.where(*x.filters)
    return carrier


def _case_chain_arm_value(arm):
    """The value an arm carries: a carrier's argument, or the arm itself."""
    if isinstance(arm, node_classes().AggregateExpression) and not arm.func:
        return arm.arg
    return arm


_MIXING_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another arm that "
    "reads a plain per-row column -- the aggregate arm collapses to one row per group, the "
    "other arm is one row per input row, and there's no way to reconcile them in the same "
    "chain. Wrap the other arm in an aggregate too (e.g. count(...)), or move the aggregate "
    "comparison outside the `|` chain entirely."
)


def _validate_case_chain_arms(arms):
    """Refuse a chain that mixes aggregate arms with arms that read per-row values."""
    values = [_case_chain_arm_value(arm) for arm in arms]
    if not any(is_aggregate_or_window_shaped(v) for v in values):
        return
    for value in values:
        if is_aggregate_or_window_shaped(value):
            continue
        found = _NodeSet()
        extract_variables(value, found)
        if len(found):
            raise QueryShapeError(_MIXING_MESSAGE)


class _NodeSet(list):
    """Identity-keyed collection with `add`, for variable extraction."""

    def add(self, item):
        if not any(existing is item for existing in self):
            self.append(item)


class _CaseChain(BaseExpression, CaseChainKind):
    """A per-row case-when chain: the first arm, from the left, whose value is not NULL."""

    _children = ("*arms",)

    @classmethod
    def _clone_shell(cls, source):
        return cls([])

    def __init__(self, arms):
        _validate_case_chain_arms(arms)
        self.arms = arms

    @staticmethod
    def _arms_of(other):
        if isinstance(other, _CaseChain):
            return other.arms
        return [_to_case_arm(other)]

    def __or__(self, other):
        return _CaseChain(self.arms + _CaseChain._arms_of(other))

    def __ror__(self, other):
        return _CaseChain(_CaseChain._arms_of(other) + self.arms)
