"""The tabular in-context estimator: flatten the root concept's neighbourhood into one view,
join the known labels, and predict every row with the anofox_tabfm table functions inside the
database."""

import itertools
import math

import numpy as np
import pandas as pd

from morvik_duckdb.compiler.utils import get_pk_column
from morvik_duckdb.model.loader_helpers import quote_identifier, sql_string_literal
from morvik_duckdb.model.model_connection import load_anofox_tabfm_extension

from .predictive_flatten import FlattenError, check_flatten_supported, create_flatten_view
from .predictive_label_history import label_history_join_clauses_and_columns

__all__ = ["TabICL", "create_train_view", "default_train_view_name"]

_MAX_UNCAPPED_CONTEXT_ROWS = 50000
_ALLOWED_TABFM_MODELS = frozenset({"tabicl-v2"})
_MULTI_LABEL_SEPARATOR = "|"
_ROWID = "__tabicl_rowid"

_CLASSIFICATION_METRICS = frozenset({"accuracy", "roc_auc", "macro_f1", "f1", "precision", "recall"})
_REGRESSION_METRICS = frozenset({"rmse", "mse", "mae", "r2"})

# Names of estimators: unique for the life of the process, never reused (an object identity
# number is reused once its object is freed, and the objects of a new estimator would then
# replace the views and tables of a live one).
_NAME_COUNTER = itertools.count(1)


def _tabicl_rowid_select(id_sql_expr):
    """The row-id column: position in the order of the key's hash, the key itself breaking ties
    between equal hashes, so the numbering is the same on every call."""
    return (
        "ROW_NUMBER() OVER (ORDER BY hash(" + id_sql_expr + "), " + id_sql_expr + ") AS "
        + quote_identifier(_ROWID)
    )


def default_train_view_name(data_view):
    return data_view + "_train"


def create_train_view(con, data_view, target_col, train_view_name):
    con.execute(
        "CREATE OR REPLACE VIEW " + quote_identifier(train_view_name) + " AS SELECT * FROM "
        + quote_identifier(data_view) + " WHERE " + quote_identifier(target_col) + " IS NOT NULL;"
    )


def _validate_eval_metric(eval_metric, task_type):
    if eval_metric is None:
        return None
    name = str(eval_metric).strip().lower()
    own = _CLASSIFICATION_METRICS if task_type == "classification" else _REGRESSION_METRICS
    other = _REGRESSION_METRICS if task_type == "classification" else _CLASSIFICATION_METRICS
    supported = ", ".join(sorted(own))
    if name in own:
        return name
    if name in other:
        kind = "regression" if task_type == "classification" else "classification"
        raise ValueError(
            "eval_metric=" + repr(eval_metric) + " is a " + kind + " metric, but task_type=" + repr(task_type)
            + " is a " + task_type + " task. Supported here: " + supported + "."
        )
    raise ValueError(
        "eval_metric=" + repr(eval_metric) + " is not a supported metric. Supported for task_type="
        + repr(task_type) + ": " + supported + "."
    )


class TabICL:
    _COVERAGE_MODES = frozenset({"independent", "disjoint"})
    _COMBINERS = frozenset({"mean", "val_performance_weighting", "ensemble_selection"})

    def __init__(self, model, train=None, validation=None, task_type="classification", eval_metric=None, seed=42,
                 tabfm_model="tabicl-v2", multi_label=False, cutoff_col=None, child_time_cols=None, windows=None,
                 label_history=None, max_depth=1, max_columns=None, categorical_topk=None, min_category_share=0.01):
        if task_type not in ("classification", "regression"):
            raise ValueError("TabICL task_type must be 'classification' or 'regression', got " + repr(task_type))
        if tabfm_model not in _ALLOWED_TABFM_MODELS:
            raise ValueError(
                "tabfm_model must be one of " + str(sorted(_ALLOWED_TABFM_MODELS)) + ", got " + repr(tabfm_model)
                + " -- see the package's notes on outside components' licences (for example the extension's"
                " tabfm-v1 model is non-commercial and gated)."
            )
        if multi_label and task_type != "classification":
            raise ValueError("TabICL multi_label=True requires task_type='classification'.")
        if label_history is not None and cutoff_col is None:
            raise ValueError("TabICL: label_history requires cutoff_col to also be set.")
        self.cutoff_col = cutoff_col
        self.child_time_cols = child_time_cols
        self.windows = windows
        self.max_depth = max_depth
        self.max_columns = max_columns
        self.categorical_topk = categorical_topk
        self.min_category_share = min_category_share
        self.label_history = label_history
        self.model = model
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = _validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.seed = seed
        self.tabfm_model = tabfm_model
        self.multi_label = multi_label
        self.tabicl_name = "tabicl_" + str(next(_NAME_COUNTER))
        self._ext_loaded = False

    def _ensure_extension_loaded(self):
        if self._ext_loaded:
            return
        if not load_anofox_tabfm_extension(self.model):
            raise RuntimeError(
                "anofox_tabfm extension could not be loaded -- run `make engine` to build it (or install the"
                " package, which carries it), or point MORVIK_TABFM_EXTENSION at the file."
            )
        self._ext_loaded = True

    def _flatten_view_name(self):
        return "vesk_tabicl_flat_" + self.tabicl_name

    def _build_flatten_view(self, root_concept):
        reasons = check_flatten_supported(
            self.model, root_concept, max_depth=self.max_depth, cutoff_col=self.cutoff_col,
            child_time_cols=self.child_time_cols, windows=self.windows,
        )
        if reasons:
            raise FlattenError(
                root_concept._concept_name + " can't be flattened for TabICL (" + "; ".join(reasons)
                + "); use the GNN estimator for this schema instead."
            )
        return create_flatten_view(
            self.model, root_concept, self._flatten_view_name(), max_depth=self.max_depth,
            max_columns=self.max_columns, categorical_topk=self.categorical_topk,
            min_category_share=self.min_category_share, cutoff_col=self.cutoff_col,
            child_time_cols=self.child_time_cols, windows=self.windows,
        )

    def _build_data_view(self, root_concept, target_col, labeled_df, view_name):
        con = self.model.con
        pk_col = get_pk_column(root_concept)
        q_flat = quote_identifier(self._flatten_view_name())
        q_view = quote_identifier(view_name)
        q_pk = quote_identifier(pk_col)
        q_target = quote_identifier(target_col)
        key_col, label_col = labeled_df.columns[0], labeled_df.columns[1]
        labels_table = "vesk_tabicl_labels_" + self.tabicl_name
        registration = labels_table + "_reg"
        con.register(registration, labeled_df)
        try:
            con.execute(
                "CREATE OR REPLACE TABLE " + quote_identifier(labels_table) + " AS SELECT * FROM "
                + quote_identifier(registration) + ";"
            )
        finally:
            con.unregister(registration)
        member = root_concept.properties.get(target_col)
        physical = getattr(member, "column_name", None) or target_col
        flat_columns = {row[0] for row in con.execute("DESCRIBE " + q_flat + ";").fetchall()}
        exclude = " EXCLUDE (" + quote_identifier(physical) + ")" if physical in flat_columns else ""
        joins, selects = [], []
        if self.label_history is not None:
            joins, selects = label_history_join_clauses_and_columns(
                self.model, root_concept, self.label_history, target_col, self.cutoff_col,
                flat_alias="flat", prefix="label_history",
            )
        sql = (
            "CREATE OR REPLACE VIEW " + q_view + " AS\nSELECT flat.*" + exclude
            + ", " + _tabicl_rowid_select("flat." + q_pk)
            + ",lbl." + quote_identifier(label_col) + " AS " + q_target
            + "".join("," + s for s in selects)
            + "\nFROM " + q_flat + " AS flat"
            + "\nLEFT JOIN " + quote_identifier(labels_table) + " AS lbl"
            + "\nON flat." + q_pk + " = lbl." + quote_identifier(key_col)
            + "".join("\n" + j for j in joins)
            + "\n;"
        )
        con.execute(sql)
        names = [row[0] for row in con.execute("DESCRIBE " + q_view + ";").fetchall()]
        feature_cols = [n for n in names if n not in (pk_col, target_col, _ROWID)]
        return pk_col, feature_cols

    def _run_tabfm(self, data_view, pk_col, target_col, feature_cols, context_rows=None, test_view_name=None,
                   train_view_name=None):
        con = self.model.con
        classify = self.task_type == "classification"
        function = "tabfm_classify" if classify else "tabfm_regress"
        opts = {"seed": str(self.seed)}
        if context_rows is not None:
            opts["context_rows"] = str(context_rows)
        opts_text = "MAP {" + ", ".join(
            sql_string_literal(k) + ": " + sql_string_literal(v) for k, v in opts.items()) + "}"
        features_text = "[" + ", ".join(sql_string_literal(f) for f in list(feature_cols) + [_ROWID]) + "]"
        if train_view_name is None:
            train_view_name = default_train_view_name(data_view)
            create_train_view(con, data_view, target_col, train_view_name)
        labeled = con.execute("SELECT COUNT(*) FROM " + quote_identifier(train_view_name) + ";").fetchone()[0]
        if labeled == 0:
            raise ValueError(
                "TabICL: '" + target_col + "' has no non-NULL (labeled) rows to train on -- label at least one row"
                " before calling predict()/autocomplete()/etc."
            )
        if test_view_name is None:
            test_view_name = data_view + "_test"
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(test_view_name) + " AS SELECT * EXCLUDE ("
                + quote_identifier(target_col) + ") FROM " + quote_identifier(data_view) + ";"
            )
        sql = (
            "SELECT " + quote_identifier(_ROWID) + ", yhat, yhat_score" + (", proba" if classify else "")
            + " FROM " + function + "(" + sql_string_literal(train_view_name) + ", " + sql_string_literal(target_col)
            + ", test := " + sql_string_literal(test_view_name) + ", model := " + sql_string_literal(self.tabfm_model)
            + ", features := " + features_text + ", opts := " + opts_text + ")"
        )
        result = con.execute(sql).df()
        ids = con.execute(
            "SELECT DISTINCT " + quote_identifier(_ROWID) + ", " + quote_identifier(pk_col) + " FROM "
            + quote_identifier(data_view) + ";"
        ).df()
        merged = result.merge(ids, on=_ROWID, how="left")
        return merged.drop(columns=[_ROWID])


def _encode_labeled_powerset(labels):
    if labels is None:
        return ""
    if isinstance(labels, float) and pd.isna(labels):
        return ""
    return _MULTI_LABEL_SEPARATOR.join(sorted(str(label) for label in labels))


def _decode_labeled_powerset(encoded):
    if not encoded:
        return []
    return encoded.split(_MULTI_LABEL_SEPARATOR)


def _binary_auroc(actual_bool, scores):
    actual = np.asarray(actual_bool, dtype=bool)
    values = np.asarray(scores, dtype=float)
    n_pos = int(actual.sum())
    n_neg = len(actual) - n_pos
    if n_pos == 0 or n_neg == 0:
        return math.nan
    ranks = pd.Series(values).rank(method="average", na_option="keep").to_numpy()
    sum_pos = ranks[actual].sum()
    if np.isnan(sum_pos):
        return math.nan
    return float((sum_pos - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))
