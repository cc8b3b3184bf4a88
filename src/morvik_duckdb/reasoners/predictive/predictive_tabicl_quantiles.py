"""Quantile prediction: for every unlabeled entity of a root concept, 999 quantiles of the target
and their mean, from an ONNX quantile-regression graph that the engine runs over two queries of
the estimator's data view (the labeled rows with their targets, then the rows to predict)."""

import math
import os

import numpy as np

from morvik_duckdb.sql.quoting import quote_identifier

from .predictive_tabicl import TabICL
from .predictive_tabicl_numeric import (
    _INDICATOR_SUFFIX,
    _check_features_are_numeric,
    _check_handle_missing,
    _compute_train_fill_stats,
)
from ...sql.refusals import ReasonerInputError, StateError
from ...sql.model_session import session_of

__all__ = ["TabICLQuantiles"]

_DEFAULT_ONNX_MODEL_PATH = os.path.expanduser("~/.cache/vesk/tabicl_quantile_regress.onnx")
_RESERVED_PREDICT_OUTPUT_NAMES = frozenset({"predicted_value", "quantiles"})
_QUANTILE_FUNCTION = "vesk_onnx_quantile_regress"
_ROWID = quote_identifier("__tabicl_rowid")


def _float_literal(value):
    """A fill value as SQL: the shortest text that reads back as the same float."""
    value = float(value)
    if math.isfinite(value):
        return repr(value)
    return "CAST('" + repr(value) + "' AS DOUBLE)"


class TabICLQuantiles:
    def __init__(self, model, train=None, validation=None, seed=42, onnx_model_path=None, handle_missing="error"):
        _check_handle_missing("TabICLQuantiles", handle_missing)
        self.model = model
        self.onnx_model_path = onnx_model_path or _DEFAULT_ONNX_MODEL_PATH
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, seed=seed, task_type="regression")

    def _data_view_name(self):
        return "vesk_tabicl_qdata_" + self._tabicl.tabicl_name

    def _feature_select(self, data_view, target_col, feature_cols):
        """The feature items of both queries: the columns as stored ("error"), NULLs filled with the
        labeled rows' averages ("mean"), and then indicators of the stored NULLs ("indicator")."""
        if self.handle_missing == "error":
            return ", ".join(quote_identifier(c) for c in feature_cols)
        means, columns_with_nulls = _compute_train_fill_stats(session_of(self.model).database.con, data_view, target_col, feature_cols)
        items = [
            "COALESCE(" + quote_identifier(c) + ", " + _float_literal(means[c]) + ") AS " + quote_identifier(c)
            for c in feature_cols
        ]
        if self.handle_missing == "indicator":
            items.extend(
                "(" + quote_identifier(c) + " IS NULL)::INTEGER AS " + quote_identifier(c + _INDICATOR_SUFFIX)
                for c in sorted(columns_with_nulls)
            )
        return ", ".join(items)

    def _query_texts(self, data_view, target_col, feature_cols):
        """(x query, y query): the labeled rows and then the rows to predict, each in row-id order,
        with `id` first; the labeled rows' targets in the same order."""
        features = self._feature_select(data_view, target_col, feature_cols)
        q_view = quote_identifier(data_view)
        q_target = quote_identifier(target_col)
        part = "(SELECT " + _ROWID + " AS id, " + features + " FROM " + q_view + " WHERE " + q_target
        x_sql = (part + " IS NOT NULL ORDER BY " + _ROWID + ") UNION ALL "
                 + part + " IS NULL ORDER BY " + _ROWID + ")")
        y_sql = ("SELECT " + q_target + " FROM " + q_view + " WHERE " + q_target + " IS NOT NULL ORDER BY "
                 + _ROWID)
        return x_sql, y_sql

    def predict(self, domain=None):
        """The quantiles (999 per row, ascending, in the target's units) and their mean as
        `predicted_value`, for every unlabeled entity of the root concept, or for those whose keys
        `domain` names. Nothing is written back into the model."""
        path = self.onnx_model_path
        if not os.path.exists(path):
            raise StateError(
                "TabICLQuantiles: no ONNX model found at '" + path + "' -- this build carries no tabular"
                " model weights (anofox_tabfm's tabfm_download is refused here), so give a quantile model of"
                " your own: an ONNX file with one float32 input [rows, features] (the numeric features in"
                " order) and a first output [rows, 999] of ascending quantiles, for example a network"
                " trained on your labelled rows and written with torch.onnx.export, passed as"
                " onnx_model_path=...; or predict a point value with TabICL(model, train=...,"
                " task_type='regression')."
            )
        est = self._tabicl
        con = session_of(self.model).database.con
        root_concept, target_col, train_df = est._resolve_predict_inputs()
        data_view = self._data_view_name()
        pk_col, feature_cols = est._build_data_view(root_concept, target_col, train_df, data_view)
        if pk_col in _RESERVED_PREDICT_OUTPUT_NAMES:
            raise ReasonerInputError(
                "TabICLQuantiles.predict(): the root concept's PK column is named " + repr(pk_col)
                + ", which collides with this function's own output/internal column name(s) ("
                + str(sorted(_RESERVED_PREDICT_OUTPUT_NAMES)) + ") -- rename the PK property to something else."
            )
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLQuantiles")
        x_sql, y_sql = self._query_texts(data_view, target_col, feature_cols)
        # The query texts are bound as values: no name inside them can end a quoted literal early.
        pad = "\n" + " " * 12
        result = con.execute(
            pad + "SELECT id, quantiles FROM " + _QUANTILE_FUNCTION + "(?, ?, ?);" + pad, [path, x_sql, y_sql]
        ).df()
        id_map = con.execute(
            "SELECT DISTINCT " + _ROWID + " AS \"__tabicl_predict_rowid\", " + quote_identifier(pk_col)
            + " AS \"__tabicl_predict_pk\" FROM " + quote_identifier(data_view) + ";"
        ).df()
        result["id"] = result["id"].astype(str)
        id_map["__tabicl_predict_rowid"] = id_map["__tabicl_predict_rowid"].astype(str)
        merged = result.merge(id_map, left_on="id", right_on="__tabicl_predict_rowid", how="left")
        merged = merged.drop(columns=["id", "__tabicl_predict_rowid"]).rename(columns={"__tabicl_predict_pk": pk_col})
        merged["predicted_value"] = [float(np.mean(np.asarray(q, dtype=float))) for q in merged["quantiles"]]
        if domain is not None:
            merged = est._narrow_to_domain(merged, pk_col, domain)
        return merged[[pk_col, "predicted_value", "quantiles"]].reset_index(drop=True)
