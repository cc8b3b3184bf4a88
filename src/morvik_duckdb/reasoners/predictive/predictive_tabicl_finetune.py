"""Fine-tuning of the pretrained tabular in-context model on a root concept's labelled rows.

Training runs in process through the optional `tabicl` package (its `finetune` extra); this module
only resolves the rows through a private `TabICL`, checks and prepares the numeric features, and
records where the package left its best checkpoint."""

import os

from morvik_duckdb.sql.quoting import quote_identifier

from .predictive_data import get_df
from .predictive_tabicl import TabICL
from .predictive_tabicl_numeric import (
    _check_features_are_numeric,
    _check_handle_missing,
    _extract_xy,
    _fill_missing_in_frame,
)
from ...sql.refusals import OptionError, StateError
from ...sql.model_session import session_of

__all__ = ["TabICLFineTuner"]

_CHECKPOINT_FILE = "best.ckpt"


def _import_finetune_estimators():
    try:
        from tabicl import FinetunedTabICLClassifier, FinetunedTabICLRegressor
    except ImportError as exc:
        raise StateError(
            'TabICLFineTuner: the `tabicl` package with its `finetune` extra is required (pip install "tabicl[finetune]";'
            " BSD-3-Clause) -- confirmed empirically that base `tabicl` alone is not enough: tabicl._finetune imports"
            " `transformers` (a real, if undeclared-outside-the-extra, dependency of tabicl's own fine-tuning code,"
            " not something Vesk's own code needs otherwise)."
        ) from exc
    return FinetunedTabICLClassifier, FinetunedTabICLRegressor


class TabICLFineTuner:
    def __init__(self, model, train=None, validation=None, task_type="regression", seed=42, handle_missing="error"):
        _check_handle_missing("TabICLFineTuner", handle_missing)
        self.model = model
        self.task_type = task_type
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed)

    def _extract_xy(self, full_df, id_target_df, pk_col, feature_cols):
        return _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name="TabICLFineTuner")

    def finetune(self, output_dir, epochs=5, **finetune_kwargs):
        if not output_dir:
            raise OptionError(
                "TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real wall-clock"
                " time, and without it the resulting weights are never written anywhere."
            )
        classifier_cls, regressor_cls = _import_finetune_estimators()
        tabicl = self._tabicl
        con = session_of(self.model).database.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "vesk_tabicl_ft_" + tabicl.tabicl_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLFineTuner",
                                    mechanism="tabicl's own estimator")
        full_df = con.execute(
            "SELECT " + ", ".join(quote_identifier(c) for c in [pk_col] + list(feature_cols)) + " FROM "
            + quote_identifier(data_view) + ";"
        ).df()
        full_df[pk_col] = full_df[pk_col].astype(str)
        feature_cols = _fill_missing_in_frame(con, full_df, data_view, target_col, feature_cols, self.handle_missing)
        x_train, y_train = self._extract_xy(full_df, train_df, pk_col, feature_cols)
        x_val = y_val = None
        if tabicl.val_rel is not None:
            val_df = get_df(tabicl, tabicl.val_rel)
            x_val, y_val = self._extract_xy(full_df, val_df, pk_col, feature_cols)
        estimator_cls = classifier_cls if self.task_type == "classification" else regressor_cls
        finetune_kwargs.setdefault("epochs", epochs)
        finetune_kwargs.setdefault("device", "cpu")
        finetune_kwargs.setdefault("random_state", tabicl.seed)
        estimator = estimator_cls(**finetune_kwargs)
        estimator.fit(x_train, y_train, X_val=x_val, y_val=y_val, output_dir=output_dir)
        estimator.checkpoint_path_ = os.path.join(str(output_dir), _CHECKPOINT_FILE)
        return estimator
