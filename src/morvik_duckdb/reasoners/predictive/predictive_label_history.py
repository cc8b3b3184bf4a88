"""Leak-safe label-history features for the rows of a root concept.

For each root row: how many other rows with the same key value have a label
that was already known at this row's cutoff, and the mean of those labels. A
row's label counts as known from its resolved time, its cutoff plus the
configured resolution horizon. The history is a running count and sum per key
ordered by resolved time, matched to each row by an as-of join at the row's
own cutoff, so a label that resolves later never reaches the row; the row's own
label is taken out again where it is inside the matched running values.

The builders write SQL text only; the caller splices it into its own statement.
"""

from dataclasses import dataclass

from morvik_duckdb.dsl.node_utils import get_pk_column
from morvik_duckdb.sql.quoting import quote_identifier, sql_string_literal

from .predictive_flatten import _DATETIME_TYPES, _asof_rollup_join_sql, _is_one_of
from ...sql.refusals import OptionError, ReasonerInputError

__all__ = ["LabelHistoryConfig", "label_history_join_clauses_and_columns"]

_SUPPORTED_AGGS = frozenset({"count", "mean"})


def _check_label_history(resolution_horizon, aggs):
    """Refuse a missing, unparsable or negative horizon and unsupported statistics."""
    if not resolution_horizon:
        raise OptionError("LabelHistoryConfig.resolution_horizon is mandatory -- no default.")
    import duckdb

    try:
        with duckdb.connect() as con:
            non_negative = con.execute(
                "SELECT INTERVAL " + sql_string_literal(resolution_horizon) + " >= INTERVAL '0 seconds'"
            ).fetchone()[0]
    except Exception as exc:
        raise OptionError(
            "LabelHistoryConfig.resolution_horizon " + repr(resolution_horizon)
            + " could not be parsed as a duration (e.g. '30 days')."
        ) from exc
    if not non_negative:
        raise OptionError(
            "LabelHistoryConfig.resolution_horizon " + repr(resolution_horizon) + " must not be NEGATIVE. "
            "A negative horizon moves the cutoff forward, so the history window would include labels from "
            "the row's own future -- the leak this parameter exists to avoid."
        )
    unsupported = set(aggs) - _SUPPORTED_AGGS
    if unsupported:
        raise OptionError(
            "LabelHistoryConfig.aggs supports only " + repr(sorted(_SUPPORTED_AGGS)) + ", got "
            + repr(sorted(unsupported)) + "."
        )


@dataclass
class LabelHistoryConfig:
    """What label-history features to build: the grouping key, the label delay and the statistics."""

    key_col: str
    resolution_horizon: str
    aggs: tuple = ("count", "mean")

    def __post_init__(self):
        _check_label_history(self.resolution_horizon, self.aggs)


def _resolve_label_history_columns(root_concept, config, target_col, cutoff_col):
    """(key, target, cutoff) physical column names, or ValueError naming what is missing."""
    name = root_concept._concept_name
    properties = root_concept.properties
    key_prop = properties.get(config.key_col)
    if key_prop is None:
        raise ReasonerInputError("label_history: " + repr(config.key_col) + " is not a property on " + name + ".")
    cutoff_prop = properties.get(cutoff_col)
    if cutoff_prop is None or not _is_one_of(getattr(cutoff_prop, "target_type", None), _DATETIME_TYPES):
        raise ReasonerInputError(
            "label_history: cutoff_col " + repr(cutoff_col) + " is not a Date/DateTime property on " + name + "."
        )
    target_prop = properties.get(target_col)
    if target_prop is None:
        raise ReasonerInputError(
            "label_history: target property " + repr(target_col) + " must be a real, already-materialized "
            "column on " + name + " -- history features aggregate OTHER rows' own historical values of it, "
            "which only makes sense if it's actually stored there."
        )
    return key_prop.column_name, target_prop.column_name, cutoff_prop.column_name


def _resolved_time_sql(q_cutoff, resolution_horizon):
    return "(" + q_cutoff + " + INTERVAL " + sql_string_literal(resolution_horizon) + ")"


def _label_history_cumulative_sql(model, root_concept, key_col_physical, target_col_physical,
                                  cutoff_col_physical, resolution_horizon):
    """One row per labelled root row: key, resolved time, running count and sum of its key's labels."""
    q_key = quote_identifier(key_col_physical)
    q_target = quote_identifier(target_col_physical)
    resolved = _resolved_time_sql(quote_identifier(cutoff_col_physical), resolution_horizon)
    window = "(PARTITION BY " + q_key + " ORDER BY " + resolved + ")"
    return (
        "SELECT " + q_key + ' AS "join_key", ' + resolved + ' AS "__cutoff_time", COUNT(*) OVER ' + window
        + ' AS "__running_count", SUM(' + q_target + ") OVER " + window + ' AS "__running_sum" FROM '
        + quote_identifier(root_concept.table_name) + " WHERE " + q_target + " IS NOT NULL"
    )


def label_history_join_clauses_and_columns(model, root_concept, config, target_col, cutoff_col, flat_alias,
                                           prefix):
    """(two join clauses, select fragments) that add prefix_count and prefix_mean to a statement
    reading the flattened view under `flat_alias`.

    The configuration is checked again here: its fields may have been changed after it was built,
    and a negative horizon would let later labels in.
    """
    _check_label_history(config.resolution_horizon, config.aggs)
    key_col, target_col_physical, cutoff_col_physical = _resolve_label_history_columns(
        root_concept, config, target_col, cutoff_col
    )
    q_pk = quote_identifier(get_pk_column(root_concept))
    q_root = quote_identifier(prefix + "_root")
    q_key = quote_identifier(key_col)
    q_cutoff = quote_identifier(cutoff_col_physical)
    q_target = quote_identifier(target_col_physical)
    cum_sql = _label_history_cumulative_sql(
        model, root_concept, key_col, target_col_physical, cutoff_col_physical, config.resolution_horizon
    )
    q_hist = quote_identifier(prefix + "_hist")
    join_clauses = [
        "LEFT JOIN " + quote_identifier(root_concept.table_name) + " AS " + q_root + " ON "
        + quote_identifier(flat_alias) + "." + q_pk + " = " + q_root + "." + q_pk,
        _asof_rollup_join_sql(q_root, q_key, q_root + "." + q_cutoff, cum_sql, q_hist),
    ]
    # The row's own label is inside its matched running values exactly when the match exists
    # (a NULL key never matches) and the label resolved no later than the row's cutoff.
    self_contributes = (
        "(" + q_root + "." + q_key + " IS NOT NULL AND " + q_root + "." + q_target + " IS NOT NULL AND "
        + _resolved_time_sql(q_root + "." + q_cutoff, config.resolution_horizon) + " <= " + q_root + "."
        + q_cutoff + ")"
    )
    adj_count = (
        "(COALESCE(" + q_hist + '."__running_count", 0) - CASE WHEN ' + self_contributes
        + " THEN 1 ELSE 0 END)"
    )
    adj_sum = (
        "(COALESCE(" + q_hist + '."__running_sum", 0) - CASE WHEN ' + self_contributes + " THEN "
        + q_root + "." + q_target + " ELSE 0 END)"
    )
    select_fragments = []
    if "count" in config.aggs:
        select_fragments.append(adj_count + " AS " + quote_identifier(prefix + "_count"))
    if "mean" in config.aggs:
        select_fragments.append(
            "CASE WHEN " + adj_count + " > 0 THEN " + adj_sum + " / " + adj_count + " ELSE NULL END AS "
            + quote_identifier(prefix + "_mean")
        )
    return join_clauses, select_fragments
