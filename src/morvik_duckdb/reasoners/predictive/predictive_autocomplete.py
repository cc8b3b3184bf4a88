"""Fill the NULL cells of one column of a table with the tabular estimator's predictions, learned
in context from the rows of the same table that have a value there."""

import itertools

import pandas as pd

from morvik_duckdb.sql.quoting import quote_identifier

from .predictive_tabicl import TabICL, _tabicl_rowid_select
from .predictive_labels import not_a_number_refusal
from .predictive_written import is_written_column
from ...sql.refusals import OptionError
from ...sql.model_session import session_of

__all__ = ["TabICLAutocomplete"]

# Never reused within the process, so a new autocompleter can't take over a live one's views.
_AUTOCOMPLETE_NUMBERS = itertools.count(1)


def _empty_result_df(columns):
    return pd.DataFrame({c: [] for c in columns})


class TabICLAutocomplete:
    def __init__(self, model, table, target_col, id_col, feature_cols=None, task_type="classification", seed=42,
                 tabfm_model="tabicl-v2"):
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.id_col = id_col
        self._explicit_feature_cols = list(feature_cols) if feature_cols is not None else None
        self._name = "tabicl_autocomplete_" + str(next(_AUTOCOMPLETE_NUMBERS))
        self._tabicl = TabICL(model, task_type=task_type, seed=seed, tabfm_model=tabfm_model)

    def _working_view(self):
        return "vesk_" + self._name + "_working"

    def _resolve_feature_cols(self):
        excluded = {self.id_col, self.target_col}
        if self._explicit_feature_cols is not None:
            overlap = set(self._explicit_feature_cols) & excluded
            if overlap:
                raise OptionError(
                    "TabICLAutocomplete: feature_cols cannot include id_col/target_col (" + str(sorted(overlap)) + ").")
            return self._explicit_feature_cols
        rows = session_of(self.model).database.con.execute("DESCRIBE " + quote_identifier(self.table_name) + ";").fetchall()
        return [row[0] for row in rows
                if row[0] not in excluded and not is_written_column(self.model, self.table_name, row[0])]

    def _result_columns(self):
        if self._tabicl.task_type == "classification":
            return [self.id_col, "predicted_label", "confidence"]
        return [self.id_col, "predicted_value"]

    def autocomplete(self, context_rows=None, write_back=True):
        """Predict every currently-NULL `target_col` value from the feature columns (by default every
        other column of the table), with the table's own non-NULL `target_col` rows as the in-context
        training set, and return a DataFrame of just the filled-in rows: the id with
        `predicted_label` and `confidence` (classification) or `predicted_value` (regression).
        With `write_back` (the default) the predictions are also written into the cells that are
        still NULL; `write_back=False` only reports them. `context_rows` caps the training rows the
        tabular call sees (None: every labeled row)."""
        est = self._tabicl
        est._ensure_extension_loaded()
        feature_cols = self._resolve_feature_cols()
        con = session_of(self.model).database.con
        q_table = quote_identifier(self.table_name)
        q_id = quote_identifier(self.id_col)
        q_target = quote_identifier(self.target_col)
        view = self._working_view()
        select_cols = ", ".join(quote_identifier(c) for c in [self.id_col, self.target_col, *feature_cols])
        pad = "\n" + " " * 12
        con.execute(
            pad + "CREATE OR REPLACE VIEW " + quote_identifier(view) + " AS" + pad + "SELECT " + select_cols + ", "
            + _tabicl_rowid_select(q_id) + pad + "FROM " + q_table + ";" + pad
        )
        # Keys are matched by their text form, read the same way as the call's result reads them.
        null_ids = con.execute("SELECT " + q_id + " FROM " + q_table + " WHERE " + q_target + " IS NULL;").df()
        if len(null_ids) == 0:
            return _empty_result_df(self._result_columns())
        wanted = set(null_ids.iloc[:, 0].astype(str))
        if est.task_type == "regression":
            text = con.execute("SELECT " + q_target + " FROM " + q_table + " WHERE " + q_target + " IS NOT NULL AND"
                               " TRY_CAST(" + q_target + " AS DOUBLE) IS NULL LIMIT 1;").fetchall()
            if text:
                raise not_a_number_refusal("TabICLAutocomplete", text[0][0], self.target_col)
        result_df = est._run_tabfm(view, self.id_col, self.target_col, feature_cols, context_rows=context_rows)
        result_df = result_df[result_df[self.id_col].astype(str).isin(wanted)].reset_index(drop=True)
        out_df = result_df[[self.id_col]].copy()
        if est.task_type == "classification":
            out_df["predicted_label"] = result_df["yhat"].astype(str)
            out_df["confidence"] = result_df["yhat_score"].astype(float)
        else:
            out_df["predicted_value"] = result_df["yhat"].astype(float)
        if write_back and len(out_df) > 0:
            self._write_back(out_df)
        return out_df

    def _write_back(self, out_df):
        """One UPDATE of the cells that are still NULL, joined to the predictions by id."""
        value_col = "predicted_label" if self._tabicl.task_type == "classification" else "predicted_value"
        tmp_name = "vesk_" + self._name + "_writeback"
        q_tmp = quote_identifier(tmp_name)
        q_table = quote_identifier(self.table_name)
        q_id = quote_identifier(self.id_col)
        q_target = quote_identifier(self.target_col)
        con = session_of(self.model).database.con
        con.register(tmp_name, out_df[[self.id_col, value_col]])
        pad = "\n" + " " * 16
        try:
            con.execute(
                pad + "UPDATE " + q_table + pad + "SET " + q_target + " = w." + quote_identifier(value_col)
                + pad + "FROM " + q_tmp + " AS w" + pad + "WHERE " + q_table + "." + q_id + " = w." + q_id
                + " AND " + q_table + "." + q_target + " IS NULL;" + pad
            )
        finally:
            con.unregister(tmp_name)
