"""The tabular in-context estimator: flatten the root concept's neighbourhood into one view,
join the known labels, and predict every row with the anofox_tabfm table functions inside the
database."""

import itertools
import math

import numpy as np
import pandas as pd

from morvik_duckdb.dsl.node_utils import get_pk_column
from morvik_duckdb.sql.quoting import quote_identifier, sql_string_literal
from morvik_duckdb.reasoners.predictive.tabfm_loading import load_anofox_tabfm_extension

from ...dsl.concept import Concept
from ...dsl.property import Property
from .predictive import get_target_property_name, link_predictions_companion
from .predictive_data import get_df, resolve_concept_name
from .predictive_flatten import FlattenError, check_flatten_supported, create_flatten_view, own_column_feature_names
from .predictive_ensemble import predict_ensemble
from .predictive_label_history import label_history_join_clauses_and_columns
from .predictive_labels import check_labels_are_classes, check_labels_are_numbers, gather_label_sets, positive_class
from .predictive_metrics import compute_metric, higher_is_better, validate_eval_metric
from ...sql.refusals import EvaluationError, OptionError, ReasonerInputError, StateError
from ...sql.model_session import session_of

__all__ = ["TabICL", "create_train_view", "default_train_view_name"]

_MAX_UNCAPPED_CONTEXT_ROWS = 50000
_ALLOWED_TABFM_MODELS = frozenset({"tabicl-v2"})
_ROWID = "__tabicl_rowid"
_PREDRESULT_TMP = "vesk_tabicl_predresult_tmp"
_DEFAULT_TUNE_CANDIDATES = (1000, 5000, 10000)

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


class TabICL:
    _COVERAGE_MODES = frozenset({"independent", "disjoint"})
    _COMBINERS = frozenset({"mean", "val_performance_weighting", "ensemble_selection"})

    def __init__(self, model, train=None, validation=None, task_type="classification", eval_metric=None, seed=42,
                 tabfm_model="tabicl-v2", multi_label=False, cutoff_col=None, child_time_cols=None, windows=None,
                 label_history=None, max_depth=1, max_columns=None, categorical_topk=None, min_category_share=0.01):
        """An in-context estimator of one property of a concept, run by the tabular extension.

        Nothing is trained here or ahead of a call: every `predict` hands the labelled rows of
        `train` to the extension as the context and predicts every entity of the concept.

        Args:
            model: the model holding the concept.
            train: a query selecting (the concept's key, the label), e.g.
                `m.select(c.id, c.churned)`; its concept is the root whose entities are predicted,
                and the rows with a label are the context. The features are the root's other
                properties and, flattened into the root's row, those of the concepts it reaches
                (up to `max_depth` hops; `max_columns`, `categorical_topk` and
                `min_category_share` bound the columns made).
            validation: a query of the same shape, read by `score()` and `tune()` when they are
                given none.
            task_type: "classification" or "regression".
            eval_metric: a metric name (e.g. "accuracy", "roc_auc", "rmse") that `score` also
                computes into `eval_score`; None for none.
            seed: the seed handed to the extension.
            tabfm_model: the extension's model; "tabicl-v2" is the one allowed.
            multi_label: classify sets of labels (classification only).
            cutoff_col, child_time_cols, windows, label_history: the time-aware flattening: the
                root's cutoff time column, the time columns of its children, the windows of their
                aggregates, and leak-safe features from earlier labels (needs `cutoff_col`).

        Raises:
            ValueError: an unknown `task_type`, `tabfm_model` or `eval_metric`, `multi_label` for
                regression, or `label_history` without `cutoff_col`.
        """
        if task_type not in ("classification", "regression"):
            raise OptionError("TabICL task_type must be 'classification' or 'regression', got " + repr(task_type))
        if tabfm_model not in _ALLOWED_TABFM_MODELS:
            raise OptionError(
                "tabfm_model must be one of " + str(sorted(_ALLOWED_TABFM_MODELS)) + ", got " + repr(tabfm_model)
                + " -- see the package's notes on outside components' licences (for example the extension's"
                " tabfm-v1 model is non-commercial and gated)."
            )
        if multi_label and task_type != "classification":
            raise OptionError("TabICL multi_label=True requires task_type='classification'.")
        if label_history is not None and cutoff_col is None:
            raise OptionError("TabICL: label_history requires cutoff_col to also be set.")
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
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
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
            raise StateError(
                "anofox_tabfm extension could not be loaded -- run `make engine` to build it (or install the"
                " package, which carries it), or point MORVIK_TABFM_EXTENSION at the file."
            )
        self._ext_loaded = True

    def _resolve_root(self, rel):
        cname = resolve_concept_name(rel)
        if cname is None or cname not in session_of(self.model).schema.concepts:
            raise ReasonerInputError(
                "TabICL could not resolve a root concept from " + repr(rel)
                + " -- pass e.g. Customer.select(Customer.id, Customer.churned)."
            )
        return session_of(self.model).schema.concepts[cname]

    def _resolve_predict_inputs(self):
        """The root concept, the target column and the training frame; loads the extension and
        builds the flatten view first, so a root that can't be flattened fails before any label is read."""
        self._ensure_extension_loaded()
        root_concept = self._resolve_root(self.train_rel)
        target_col = get_target_property_name(self.train_rel)
        if not target_col:
            raise ReasonerInputError(
                "TabICL: could not resolve a target property from `train` -- pass e.g."
                " Customer.select(Customer.id, Customer.churned)."
            )
        self._build_flatten_view(root_concept)
        train_df = get_df(self, self.train_rel)
        if len(train_df.columns) < 2:
            raise ReasonerInputError("TabICL: `train` must select (id, target) columns.")
        if self.multi_label:
            train_df = gather_label_sets(train_df)
        if self.task_type == "classification":
            check_labels_are_classes(train_df, target_col)
        else:
            check_labels_are_numbers(train_df, target_col)
        return root_concept, target_col, train_df

    def _data_view_name(self):
        return "vesk_tabicl_data_" + self.tabicl_name

    def predict(self, domain=None, context_rows=None):
        """Predict the label of every entity of the root concept and write the predictions back.

        The predictions land in the table `vesk_tabicl_pred_<name>` (`id`, `predicted_label`,
        `predicted_labels`, `probs`, `predicted_value`), a companion concept over it, and the
        columns `predictions_predicted_labels`, `predictions_probs` and
        `predictions_predicted_value` of the root's own table. `probs` is the probability of the
        greatest label in text order ('yes' of no/yes).

        Args:
            domain: a query, concept or reference whose first column names the entities to keep;
                None keeps every entity.
            context_rows: sample the context down to this many labelled rows; needed above 50,000
                labelled rows (or use `predict_ensemble`).

        Returns:
            The relationship `predictions` from the root concept to the companion concept:
            `m.where(rel(c, v)).select(c.id, v.predicted_label)` with `v` a reference of
            `rel.concept`'s concept, or `c.predictions.probs`.

        Raises:
            RuntimeError: the tabular extension could not be loaded.
            ValueError: `train` names no concept or no label, has no labelled row, or has more than
                50,000 with `context_rows` unset.
        """
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        _check_context_rows_guard(len(train_df), context_rows)
        data_view = self._data_view_name()
        pk_col, feature_cols = self._build_data_view(root_concept, target_col, train_df, data_view)
        result_df = self._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows)
        if domain is not None:
            result_df = self._narrow_to_domain(result_df, pk_col, domain)
        stored_class = positive_class(train_df, self.task_type)
        return self._materialize_predictions(root_concept, pk_col, result_df, stored_class)

    def predict_ensemble(self, domain=None, context_rows=None, coverage_members=3, coverage_mode="independent",
                         combiner="mean"):
        """Like `predict`, from `coverage_members` context windows of the labeled rows (overlapping
        samples, or disjoint chunks that together use every labeled row), one call per window, the
        window results weighted by `combiner` and merged before the write-back."""
        return predict_ensemble(self, domain, context_rows, coverage_members, coverage_mode, combiner)

    def _narrow_to_domain(self, result_df, pk_col, domain):
        domain_df = get_df(self, domain)
        if len(domain_df.columns) == 0:
            return result_df.iloc[0:0]
        wanted = set(domain_df.iloc[:, 0].astype(str))
        return result_df[result_df[pk_col].astype(str).isin(wanted)]

    def _materialize_predictions(self, root_concept, pk_col, result_df, positive_class=None):
        """Store the predictions as a table with a companion concept over it, mirror them onto the
        root concept's own columns, and return the `predictions` relationship to the companion."""
        model = self.model
        con = session_of(model).database.con
        table = "vesk_tabicl_pred_" + self.tabicl_name
        q_table = quote_identifier(table)
        frame = pd.DataFrame({"id": result_df[pk_col].astype(str)}, index=result_df.index)
        yhat = result_df["yhat"]
        if self.task_type == "classification":
            if positive_class is not None and "proba" in result_df.columns:
                frame["probs"] = [
                    float(p.get(positive_class, 0.0)) if isinstance(p, dict) else 0.0 for p in result_df["proba"]
                ]
            else:
                frame["probs"] = result_df["yhat_score"].astype(float).fillna(0.0)
            frame["predicted_value"] = 0.0
            try:
                frame["predicted_labels"] = yhat.astype(int)
            except (ValueError, TypeError):
                frame["predicted_labels"] = 0
            frame["predicted_label"] = yhat.astype(str)
        else:
            frame["probs"] = 1.0
            frame["predicted_value"] = yhat.astype(float)
            frame["predicted_labels"] = 0
            frame["predicted_label"] = ""
        # A frame without rows still gives the table its column types.
        frame = frame.astype({"id": object, "probs": float, "predicted_value": float,
                              "predicted_labels": "int64", "predicted_label": object})
        con.execute("DROP TABLE IF EXISTS " + q_table + ";")
        con.register(_PREDRESULT_TMP, frame)
        try:
            con.execute("CREATE TABLE " + q_table + " AS SELECT * FROM " + _PREDRESULT_TMP + ";")
        finally:
            con.unregister(_PREDRESULT_TMP)
        comp_name = "TabICLPredictions_" + self.tabicl_name
        companion = Concept(model, comp_name, table_name=table)
        for prop_name, type_name in (("probs", "Float"), ("predicted_labels", "Integer"),
                                     ("predicted_value", "Float"), ("predicted_label", "String")):
            prop = Property(model, "{Concept:" + comp_name + "} has {Primitive:" + type_name + ":" + prop_name + "}")
            setattr(companion, prop_name, prop)
        return link_predictions_companion(model, root_concept, companion, comp_name, table,
                                          "tabicl_preds_" + self.tabicl_name, pk_col)

    def score(self, validation=None, context_rows=None):
        """Predict (as `predict` does, writing the predictions back) and compare with the labels of
        a validation query.

        Args:
            validation: a query selecting (the root's key, the true label); None takes the
                estimator's `validation`. Only its entities that were predicted count.
            context_rows: as for `predict`.

        Returns:
            A dict: for classification `accuracy`, `n` (the rows compared) and, with two classes,
            `auroc`; for regression `rmse`, `mae`, `r2` and `n`; with an `eval_metric`, also
            `eval_metric` and `eval_score` (kept in `eval_score` too).

        Raises:
            ValueError: no validation query, or one that selects fewer than two columns; and what
                `predict` raises.
        """
        rel = validation if validation is not None else self.val_rel
        if rel is None:
            raise ReasonerInputError("TabICL.score(): no validation relation given and no self.val_rel set.")
        val_df = get_df(self, rel)
        if len(val_df.columns) < 2:
            raise ReasonerInputError("TabICL.score(): `validation` must select (id, target) columns.")
        val_df = gather_label_sets(val_df) if self.multi_label else val_df.iloc[:, :2].copy()
        self.predict(context_rows=context_rows)
        preds = session_of(self.model).database.con.execute(
            "SELECT * FROM " + quote_identifier("vesk_tabicl_pred_" + self.tabicl_name) + ";").df()
        val_df.columns = ["id", "actual"]
        val_df["id"] = val_df["id"].astype(str)
        preds["id"] = preds["id"].astype(str)
        joined = val_df.merge(preds, on="id", how="inner")
        metrics = {}
        if self.task_type == "classification":
            actual, predicted = joined["actual"], joined["predicted_label"]
            try:
                converted = actual.astype(joined["predicted_labels"].dtype)
                hits = converted.astype(str).to_numpy() == joined["predicted_labels"].astype(str).to_numpy()
            except Exception:
                hits = actual.astype(str).to_numpy() == predicted.astype(str).to_numpy()
            metrics["accuracy"] = float(hits.mean()) if len(hits) else math.nan
            metrics["n"] = int(len(joined))
            classes = sorted(set(actual.astype(str)))
            y_score = None
            if len(classes) == 2:
                positive = classes[1]
                metrics["auroc"] = _binary_auroc(actual.astype(str) == positive, joined["probs"])
                y_score = joined["probs"].to_numpy()
                y_true = (actual.astype(str) == classes[-1]).astype(int).to_numpy()
                y_pred = (predicted.astype(str) == classes[-1]).astype(int).to_numpy()
            else:
                y_true = actual.astype(str).to_numpy()
                y_pred = predicted.astype(str).to_numpy()
            self._record_eval_metric(metrics, y_true=y_true, y_pred=y_pred, y_score=y_score)
            return metrics
        actual = joined["actual"].astype(float)
        predicted = joined["predicted_value"].astype(float)
        errors = predicted - actual
        ss_res = float((errors ** 2).sum())
        ss_tot = float(((actual - actual.mean()) ** 2).sum())
        metrics["rmse"] = float(math.sqrt((errors ** 2).mean())) if len(errors) else math.nan
        metrics["mae"] = float(errors.abs().mean()) if len(errors) else math.nan
        metrics["r2"] = 1.0 - ss_res / ss_tot if ss_tot > 0 else math.nan
        metrics["n"] = int(len(joined))
        self._record_eval_metric(metrics, y_true=actual.to_numpy(), y_pred=predicted.to_numpy(), y_score=None)
        return metrics

    def _record_eval_metric(self, metrics, y_true, y_pred, y_score):
        if self.eval_metric is None:
            return
        self.eval_score = compute_metric(self.eval_metric, y_true, y_pred=y_pred, y_score=y_score)
        metrics["eval_metric"] = self.eval_metric
        metrics["eval_score"] = self.eval_score

    def tune(self, context_rows_candidates=None):
        if self.val_rel is None:
            raise ReasonerInputError("TabICL.tune(): self.val_rel must be set to score candidates against.")
        candidates = list(context_rows_candidates or _DEFAULT_TUNE_CANDIDATES)
        if self.eval_metric is not None:
            metric_key, rank_desc = "eval_score", higher_is_better(self.eval_metric)
        elif self.task_type == "classification":
            metric_key, rank_desc = "auroc", True
        else:
            metric_key, rank_desc = "rmse", False
        results = {}
        for candidate in candidates:
            results[candidate] = self.score(context_rows=candidate)
        best, best_value = None, None
        for candidate, metrics in results.items():
            value = metrics[metric_key] if metric_key in metrics else metrics.get("accuracy")
            if value is None:
                continue
            if best is None or (value > best_value if rank_desc else value < best_value):
                best, best_value = candidate, value
        if best is None:
            raise EvaluationError("TabICL.tune(): no candidate produced a usable score.")
        return {"best_context_rows": best, "results": results}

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
            exclude_concepts=self._label_concepts(root_concept),
        )

    def _label_concepts(self, root_concept):
        """The concept that holds the training labels when it is not the root (one row per label of
        a child concept, say): its rollups (a count of an entity's label rows, for one) are the
        labels seen from the features' side, known on the labelled rows only."""
        projections = getattr(self.train_rel, "projections", None) if hasattr(self.train_rel, "projections") else None
        if not projections or len(projections) < 2:
            return ()
        name = resolve_concept_name(projections[1])
        return (name,) if name is not None and name != root_concept._concept_name else ()

    def _build_data_view(self, root_concept, target_col, labeled_df, view_name):
        con = session_of(self.model).database.con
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
        # Every feature the flatten made of the target column itself (a list target's one 0/1 column
        # per label, an array's elements, a date's parts) is the label seen from the other side:
        # known on the labelled rows and not on the rows to predict.
        leaked = [name for name in own_column_feature_names(self.model, root_concept, physical) if name in flat_columns]
        exclude = " EXCLUDE (" + ", ".join(quote_identifier(name) for name in leaked) + ")" if leaked else ""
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
        con = session_of(self.model).database.con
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
            raise ReasonerInputError(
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


def _check_context_rows_guard(n_labeled_rows, context_rows):
    if context_rows is not None:
        return
    if n_labeled_rows > _MAX_UNCAPPED_CONTEXT_ROWS:
        raise ReasonerInputError(
            "TabICL: " + str(n_labeled_rows) + " labeled training rows with context_rows unset -- tabicl-v2's"
            " in-context window is not designed for a set this large in one call. Pass context_rows=<N> to"
            " sample down to N rows, or use predict_ensemble() for chunked coverage across the full labeled set."
        )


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
