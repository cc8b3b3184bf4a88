"""Numeric feature data for the estimators that run the tabular model outside the database
extension (the fine-tuner, the SHAP explanation and quantile prediction).

None of them has the categorical and text encoding that anofox_tabfm applies in the database, so
they take numeric feature columns only, and they share one treatment of NULL feature values:

- "error": NULLs stay; the in-process paths refuse them on the rows they train or validate on;
- "mean": every NULL becomes the column's average over the labelled rows (0.0 without any);
- "indicator": as "mean", plus a `<column>_was_null` integer column for every feature that is
  NULL on at least one labelled row, after all features, in ascending name order.
"""

import numpy as np

from morvik_duckdb.sql.quoting import quote_identifier
from ...sql.refusals import OptionError, ReasonerInputError

__all__ = [
    "_NUMERIC_SQL_TYPE_NAMES",
    "_SUPPORTED_HANDLE_MISSING",
    "_check_features_are_numeric",
    "_check_handle_missing",
    "_compute_train_fill_stats",
    "_extract_xy",
    "_fill_missing_in_frame",
]

_NUMERIC_SQL_TYPE_NAMES = frozenset({
    "BIGINT", "BOOLEAN", "DECIMAL", "DOUBLE", "FLOAT", "HUGEINT", "INTEGER", "SMALLINT", "TINYINT",
    "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT",
})

_SUPPORTED_HANDLE_MISSING = frozenset({"error", "indicator", "mean"})

_INDICATOR_SUFFIX = "_was_null"


def _check_handle_missing(class_name, handle_missing):
    if handle_missing not in _SUPPORTED_HANDLE_MISSING:
        raise OptionError(
            class_name + ": handle_missing must be one of " + str(sorted(_SUPPORTED_HANDLE_MISSING)) + ", got "
            + repr(handle_missing) + "."
        )


def _base_type_name(declared):
    """DECIMAL(18,3) -> DECIMAL; the text before the first parenthesis, upper-cased."""
    return str(declared).split("(", 1)[0].strip().upper()


def _check_features_are_numeric(con, data_view, feature_cols, caller_name, mechanism="this ONNX graph"):
    declared = {row[0]: row[1] for row in con.execute("DESCRIBE " + quote_identifier(data_view) + ";").fetchall()}
    bad = []
    for col in feature_cols:
        type_name = declared.get(col, "")
        if _base_type_name(type_name) not in _NUMERIC_SQL_TYPE_NAMES:
            bad.append((col, declared.get(col, "?")))
    if bad:
        raise ReasonerInputError(
            caller_name + ": non-numeric feature column(s) " + str(bad) + " -- unlike TabICL.predict() (which routes"
            " categorical/text features through anofox-tabfm's own encoding), " + mechanism + " only accepts"
            " numeric features directly. Restrict the schema to numeric properties for this call."
        )


def _compute_train_fill_stats(con, data_view, target_col, feature_cols):
    """(means, columns_with_nulls) over the labelled rows of the data view, from one statement."""
    q_view = quote_identifier(data_view)
    q_target = quote_identifier(target_col)
    items = []
    for col in feature_cols:
        q_col = quote_identifier(col)
        items.append("AVG(" + q_col + ") FILTER (WHERE " + q_target + " IS NOT NULL) AS "
                     + quote_identifier(col + "__mean"))
        items.append("COUNT(*) FILTER (WHERE " + q_col + " IS NULL AND " + q_target + " IS NOT NULL) AS "
                     + quote_identifier(col + "__nulls"))
    row = con.execute("SELECT " + ", ".join(items) + " FROM " + q_view + ";").fetchone()
    means = {}
    columns_with_nulls = set()
    for i, col in enumerate(feature_cols):
        average, nulls = row[2 * i], row[2 * i + 1]
        means[col] = 0.0 if average is None else float(average)
        if nulls:
            columns_with_nulls.add(col)
    return means, columns_with_nulls


def _fill_missing_in_frame(con, full_df, data_view, target_col, feature_cols, handle_missing):
    """Apply a missing-value mode to a frame of feature rows read from the data view, in place.

    Returns the feature list the estimator sees: the given one, or in "indicator" mode a new list
    with the indicator columns appended. The indicators are taken before the fill, so they mark
    the stored NULLs; the fill reaches every row of the frame, labelled or not."""
    if handle_missing == "error":
        return list(feature_cols)
    means, columns_with_nulls = _compute_train_fill_stats(con, data_view, target_col, feature_cols)
    features = list(feature_cols)
    if handle_missing == "indicator":
        for col in sorted(columns_with_nulls):
            full_df[col + _INDICATOR_SUFFIX] = full_df[col].isna().astype("int64")
            features.append(col + _INDICATOR_SUFFIX)
    for col, mean in means.items():
        full_df[col] = full_df[col].astype("float64").fillna(mean)
    return features


def _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name="TabICLFineTuner"):
    """(X, y) for the rows of an (id, target) frame, in its row order, features taken from `full_df`
    by the key's text form (`full_df`'s key column must hold text already)."""
    left = id_target_df.copy()
    # Internal names keep the relation's own column names from meeting a feature column's.
    left = left.rename(columns={left.columns[0]: "__xy_id", left.columns[1]: "__xy_target"})
    left["__xy_id"] = left["__xy_id"].astype(str)
    joined = left.merge(full_df, how="left", left_on="__xy_id", right_on=pk_col, indicator="_merge")
    if (joined["_merge"] == "left_only").any():
        raise ReasonerInputError(
            caller_name + ": some rows in `train`/`validation` had no matching feature row -- check that every id"
            " selected there actually exists in the root concept's table."
        )
    with_nulls = [col for col in feature_cols if joined[col].isna().any()]
    if with_nulls:
        raise ReasonerInputError(
            caller_name + ": feature column(s) " + str(with_nulls) + " contain a NULL value on an otherwise-matched"
            " row (every id was found -- this is not a missing-row problem) -- clean the underlying data, or pass"
            " a handle_missing option if this class offers one."
        )
    x = joined[list(feature_cols)].to_numpy(dtype=np.float64)
    y = joined["__xy_target"].to_numpy()
    return x, y

