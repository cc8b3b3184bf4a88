"""Result post-processing in the library, and per-row case-when chains.

Queries with rank projections or top-K filters can take the JSON road: their
rows come back as records that are re-sorted, re-ranked and re-cut here from
the internal `__sort_key_<i>` and `__group_key_<k>` columns, after which every
internal ("__") column is removed.
"""

from ..dsl.expression import AliasedExpression, BaseExpression, DistinctExpression  # noqa: F401
from ..dsl.nodes import node_classes

__all__ = [
    "_CaseChain",
    "_needs_python_postprocess",
    "_to_case_arm",
    "post_process_results",
]

# Name of an unaliased projection's result column (the serializer's naming).
_UNNAMED_COLUMN = "val"


def _detect_rank_and_top(query):
    """(rank projections as (rank, name) pairs, top filters), in query order."""
    c = node_classes()
    rank_projs = []
    for projection in getattr(query, "projections", None) or []:
        inner = projection.expr if isinstance(projection, AliasedExpression) else projection
        if isinstance(inner, c.RankExpression):
            if isinstance(projection, AliasedExpression):
                name = projection.alias_name
            else:
                name = _UNNAMED_COLUMN
            rank_projs.append((inner, name))
    top_filters = [
        f for f in getattr(query, "filters", None) or [] if isinstance(f, c.TopExpression)
    ]
    return rank_projs, top_filters


def _needs_python_postprocess(query):
    """Whether the query's rows must pass through `post_process_results`."""
    rank_projs, top_filters = _detect_rank_and_top(query)
    return bool(rank_projs or top_filters)


def _strip(records):
    for record in records:
        for key in [k for k in record if k.startswith("__")]:
            del record[key]
    return records


def _partitions(records, group_names):
    """Records grouped by their group-key values, partitions in first-appearance order."""
    parts = {}
    for record in records:
        key = tuple(record.get(name) for name in group_names)
        parts.setdefault(key, []).append(record)
    return list(parts.values())


def _sort_keys_of(expr):
    return list(getattr(expr, "sort_keys", None) or [])


def _rank_values(part, sort_names, func):
    """Rank numbers of one sorted partition, by the ranking function's own definition."""
    n = len(part)
    tuples = [tuple(r.get(name) for name in sort_names) for r in part]
    competition = []
    dense = []
    current_rank = current_dense = 0
    for p, values in enumerate(tuples):
        if p == 0 or values != tuples[p - 1]:
            current_rank = p + 1
            current_dense += 1
        competition.append(current_rank)
        dense.append(current_dense)
    if func == "dense_rank":
        return dense
    if func == "row_number":
        return list(range(1, n + 1))
    if func == "percent_rank":
        return [0.0 if n <= 1 else (r - 1) / (n - 1) for r in competition]
    if func == "cume_dist":
        # Rows up to and including the last peer of each row, over the partition size.
        last_peer = [0] * n
        end = n
        for p in range(n - 1, -1, -1):
            if p < n - 1 and tuples[p] != tuples[p + 1]:
                end = p + 1
            last_peer[p] = end
        return [last_peer[p] / n for p in range(n)]
    return competition


def post_process_results(query, records):
    """Sort, rank and cut the records from their internal key columns; strip "__" keys."""
    rank_projs, top_filters = _detect_rank_and_top(query)
    if not rank_projs and not top_filters:
        return _strip(records) if records else records
    if not records:
        return records
    if rank_projs:
        governing = rank_projs[0][0]
        default_direction, invert = "ASC", False
    else:
        governing = top_filters[0]
        default_direction = "DESC"
        kind = getattr(governing, "kind", "top")
        invert = kind in ("bottom", "bottom_distinct")
    keys = _sort_keys_of(governing)
    n = len(keys)
    first = records[0]

    for i in range(n - 1, -1, -1):
        name = "__sort_key_" + str(i)
        if name not in first:
            continue
        direction = getattr(keys[i], "direction", default_direction)
        descending = (direction == "DESC") != invert
        if descending:
            _stable_desc(records, name)
        else:
            records.sort(key=lambda r, name=name: _ascending_key(r.get(name)))

    sort_names = ["__sort_key_" + str(i) for i in range(n)]
    for rank_expr, name in rank_projs:
        grouping = list(getattr(rank_expr, "grouping", None) or [])
        group_names = ["__group_key_" + str(n + j) for j in range(len(grouping))]
        if n == 0 or any(s not in first for s in sort_names):
            continue
        if grouping and any(g not in first for g in group_names):
            continue
        func = (getattr(rank_expr, "func", None) or "rank").lower()
        for part in _partitions(records, group_names):
            for record, value in zip(part, _rank_values(part, sort_names, func)):
                record[name] = value

    if top_filters:
        top = top_filters[0]
        grouping = list(getattr(top, "grouping", None) or [])
        group_names = ["__group_key_" + str(n + j) for j in range(len(grouping))]
        if not (grouping and any(g not in first for g in group_names)):
            limit = getattr(top, "limit", None)
            cut = []
            for part in _partitions(records, group_names):
                cut.extend(part if limit is None else part[:limit])
            records = cut
    return _strip(records)


def _ascending_key(value):
    """Nulls after every other value; equal keys keep their incoming order."""
    return (value is None, 0 if value is None else value)


def _stable_desc(records, name):
    """Stable descending sort on one key: nulls first, ties keep their incoming order."""
    present = [r for r in records if r.get(name) is not None]
    absent = [r for r in records if r.get(name) is None]
    # Sorting ascending on the negated position keeps ties in their incoming order.
    order = {id(r): p for p, r in enumerate(present)}
    present.sort(key=lambda r: (_Desc(r.get(name)), order[id(r)]))
    records[:] = absent + present


class _Desc:
    """Reverses the ordering of a value inside a sort key."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __lt__(self, other):
        return other.value < self.value

    def __eq__(self, other):
        return self.value == other.value


# ---------------------------------------------------------------------------
# Case-when chains


def _to_case_arm(x):
    """The arm for one operand of `|`: a carrier for a query, anything else as it is."""
    from .query import Query

    if not isinstance(x, Query):
        return x
    from ..dsl.aggregate_expression import AggregateExpression

    if len(x.projections) != 1:
        raise ValueError("`|` case-when arms must select() exactly one value")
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
    from ..compiler.utils import extract_variables, is_aggregate_or_window_shaped

    values = [_case_chain_arm_value(arm) for arm in arms]
    if not any(is_aggregate_or_window_shaped(v) for v in values):
        return
    for value in values:
        if is_aggregate_or_window_shaped(value):
            continue
        found = _NodeSet()
        extract_variables(value, found)
        if len(found):
            raise ValueError(_MIXING_MESSAGE)


class _NodeSet(list):
    """Identity-keyed collection with `add`, for variable extraction."""

    def add(self, item):
        if not any(existing is item for existing in self):
            self.append(item)


class _CaseChain(BaseExpression):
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


# SQL types whose values JSON carries as text, and how the direct road returns them.
_TEMPORAL_PREFIXES = ("TIMESTAMP", "DATE")


def _convert_column(values, sql_type):
    """`values` (a Series of JSON values) as the direct road returns the SQL type, or None."""
    import datetime
    import uuid

    import pandas as pd

    kind = sql_type.upper()
    present = values.dropna()
    if present.empty or not all(isinstance(v, str) for v in present):
        return None
    if kind.startswith(_TEMPORAL_PREFIXES):
        utc = "WITH TIME ZONE" in kind or kind == "TIMESTAMPTZ"
        converted = pd.to_datetime(values, format="ISO8601", utc=utc)
        return converted.astype("datetime64[us, UTC]" if utc else "datetime64[us]")
    if kind.startswith("TIME"):
        return values.map(lambda v: None if pd.isna(v) else datetime.time.fromisoformat(v)).astype(object)
    if kind == "UUID":
        return values.map(lambda v: None if pd.isna(v) else uuid.UUID(v)).astype(object)
    return None


def describe_columns(con, statement):
    """{column name: SQL type} of a statement's result, read with DESCRIBE.

    DESCRIBE neither writes nor reads a row, so it goes to the wrapped connection directly,
    past the proxy's statement pipeline. An error gives no types.
    """
    from ..schema.column_cache import _resolve_connection

    try:
        return {row[0]: row[1] for row in _resolve_connection(con).execute("DESCRIBE " + statement).fetchall()}
    except Exception:
        return {}


def restore_sql_types(df, column_types):
    """Give the text columns of a frame built from JSON records the types their SQL columns have.

    JSON carries dates, timestamps, times and UUIDs as text; the direct road returns them as
    datetimes, times and UUID objects. `column_types` is called for the statement's column
    types only when the frame has a text column. A value that does not parse leaves its column
    as it is.
    """
    import pandas as pd

    text_columns = [
        c for c in df.columns if pd.api.types.is_object_dtype(df[c]) or pd.api.types.is_string_dtype(df[c])
    ]
    if not text_columns:
        return df
    types = column_types()
    for column in text_columns:
        sql_type = types.get(column)
        if sql_type is None:
            continue
        try:
            converted = _convert_column(df[column], sql_type)
        except (ValueError, TypeError):
            continue
        if converted is not None:
            df[column] = converted
    return df
