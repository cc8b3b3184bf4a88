"""Explanations of the tabular in-context estimator's predictions.

`TabICLExplainer` answers two questions about a root concept's predictions and stores every answer
as a companion concept of the model (never as a returned table):

- which feature columns drive them (`explain_features`): by perturbation, replacing one feature of
  the explained rows at a time by a neutral value from the labelled rows and measuring how far the
  prediction moves, or by Shapley values from the optional `tabicl` package (method "shap");
- which labelled rows drive them (`explain_context`): leaving one context row out at a time.

Feature answers become a `TabICLExplainFeature_<name>` concept (`feature`, `importance`, relation
`row` to the root); row answers a `TabICLExplainContext_<name>` concept (`weight`, relations
`query_row` and `context_row`, both to the root). Every call draws a fresh name, so a concept
returned by an earlier call keeps its rows."""

import itertools
from collections.abc import Mapping

import numpy as np
import pandas as pd

from morvik_duckdb.sql.quoting import quote_identifier

from ...dsl.concept import Concept
from ...dsl.property import ForeignKey, Property
from .predictive_data import get_df
from .predictive_tabicl import TabICL, create_train_view, default_train_view_name
from .predictive_tabicl_numeric import (
    _NUMERIC_SQL_TYPE_NAMES,
    _base_type_name,
    _check_features_are_numeric,
    _check_handle_missing,
    _extract_xy,
    _fill_missing_in_frame,
)
from .predictive_written import record_written_concept
from ...sql.refusals import OptionError, ReasonerInputError, StateError
from ...sql.model_session import session_of

__all__ = ["TabICLExplainer"]

_ROWID = "__tabicl_rowid"
_PAD = "\n" + " " * 12

# Perturbation replaces these by the training mean; every other type (BOOLEAN included) by the
# most frequent training value.
_MEAN_FILL_TYPE_NAMES = _NUMERIC_SQL_TYPE_NAMES - {"BOOLEAN"}

# Explainers are numbered for the life of the process: an identity number is reused once its
# object is freed, and a new explainer would then replace a live one's tables and concepts.
_EXPLAINER_NUMBERS = itertools.count(1)

_FEATURE_PREFIX = "TabICLExplainer.explain_features(): "
_CONTEXT_PREFIX = "TabICLExplainer.explain_context(): "


def _import_shap_estimators():
    try:
        from tabicl import TabICLClassifier, TabICLRegressor
        from tabicl.shap import get_shap_values
    except ImportError as exc:
        raise StateError(
            "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` extra is required"
            ' (pip install "tabicl[shap]"; BSD-3-Clause) -- base `tabicl` is already an optional dependency of'
            " TabICLFineTuner / of the quantile model's export tool, but tabicl.shap needs the extra on top of"
            " that."
        ) from exc
    return TabICLClassifier, TabICLRegressor, get_shap_values


class TabICLExplainer:
    def __init__(self, model, train=None, validation=None, task_type="classification", seed=42, multi_label=False,
                 handle_missing="error"):
        _check_handle_missing("TabICLExplainer", handle_missing)
        self.model = model
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed,
                              multi_label=multi_label)
        self.handle_missing = handle_missing
        self._explainer_number = next(_EXPLAINER_NUMBERS)
        self._explain_call_count = 0

    def _next_explain_name(self):
        self._explain_call_count += 1
        return "tabiclexplain_" + str(self._explainer_number) + "_" + str(self._explain_call_count)

    def explain_features(self, domain=None, sample_size=200, context_rows=None, method="perturbation"):
        if method == "perturbation":
            return self._explain_features_perturbation(domain=domain, sample_size=sample_size,
                                                       context_rows=context_rows)
        if method == "shap":
            return self._explain_features_shap(domain=domain, sample_size=sample_size)
        raise OptionError(_FEATURE_PREFIX + "method must be 'perturbation' or 'shap', got " + repr(method))

    def _prepare(self, explain_name):
        """Resolve the inputs and build the call's data view: (root, target, labelled rows, data view,
        key column, feature columns)."""
        tabicl = self._tabicl
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "vesk_tabicl_explaindata_" + explain_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        return root_concept, target_col, train_df, data_view, pk_col, feature_cols

    def _explain_features_perturbation(self, domain=None, sample_size=200, context_rows=None):
        tabicl = self._tabicl
        con = session_of(self.model).database.con
        explain_name = self._next_explain_name()
        root_concept, target_col, _train, data_view, pk_col, feature_cols = self._prepare(explain_name)
        if not feature_cols:
            raise ReasonerInputError(_FEATURE_PREFIX + "the flatten view has no feature columns to explain.")
        domain_view = data_view + "_domain"
        count = _build_domain_view(self.model, tabicl, data_view, domain_view, pk_col, target_col, domain,
                                   sample_size)
        if count == 0:
            raise ReasonerInputError(_FEATURE_PREFIX + "no rows matched `domain` to explain.")
        train_view = default_train_view_name(data_view)
        create_train_view(con, data_view, target_col, train_view)
        baseline = tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows,
                                     test_view_name=domain_view, train_view_name=train_view)
        q_domain = quote_identifier(domain_view)
        q_train = quote_identifier(train_view)
        declared = {row[0]: row[1] for row in con.execute("DESCRIBE " + q_domain + ";").fetchall()}
        rows = []
        for i, feature in enumerate(feature_cols):
            q_col = quote_identifier(feature)
            if _base_type_name(declared.get(feature, "")) in _MEAN_FILL_TYPE_NAMES:
                fill = "(SELECT AVG(" + q_col + ") FROM " + q_train + ")"
            else:
                fill = (
                    "(SELECT " + q_col + " FROM " + q_train + " WHERE " + q_col + " IS NOT NULL GROUP BY " + q_col
                    + " ORDER BY COUNT(*) DESC, CAST(" + q_col + " AS VARCHAR) ASC LIMIT 1)"
                )
            pert_view = domain_view + "_pert_" + str(i)
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(pert_view) + " AS SELECT * REPLACE (" + fill + " AS "
                + q_col + ") FROM " + q_domain + ";"
            )
            perturbed = tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows,
                                          test_view_name=pert_view, train_view_name=train_view)
            delta = _importance_delta(baseline, perturbed, pk_col, tabicl.task_type)
            for key, importance in zip(delta[pk_col], delta["importance"]):
                rows.append({pk_col: key, "feature": feature, "importance": float(importance)})
        long_df = pd.DataFrame(rows, columns=[pk_col, "feature", "importance"])
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def _explain_features_shap(self, domain=None, sample_size=200):
        classifier_cls, regressor_cls, get_shap_values = _import_shap_estimators()
        tabicl = self._tabicl
        con = session_of(self.model).database.con
        explain_name = self._next_explain_name()
        root_concept, target_col, train_df, data_view, pk_col, feature_cols = self._prepare(explain_name)
        if not feature_cols:
            raise ReasonerInputError(_FEATURE_PREFIX + "the flatten view has no feature columns to explain.")
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLExplainer(method='shap')",
                                    mechanism="tabicl's own estimator")
        q_rowid = quote_identifier(_ROWID)
        full_df = con.execute(
            "SELECT " + quote_identifier(pk_col) + ", " + q_rowid + ", "
            + ", ".join(quote_identifier(c) for c in feature_cols) + " FROM " + quote_identifier(data_view)
            + " ORDER BY " + q_rowid + ";"
        ).df()
        full_df[pk_col] = full_df[pk_col].astype(str)
        features = _fill_missing_in_frame(con, full_df, data_view, target_col, feature_cols, self.handle_missing)
        if domain is not None:
            wanted = set(_domain_key_texts(tabicl, domain))
            query_df = full_df[full_df[pk_col].isin(wanted)].reset_index(drop=True)
        else:
            query_df = full_df.head(max(int(sample_size), 0)).reset_index(drop=True)
        if len(query_df) == 0:
            raise ReasonerInputError(_FEATURE_PREFIX + "no rows matched `domain` to explain.")
        x_train, y_train = _extract_xy(full_df, train_df, pk_col, features, caller_name="TabICLExplainer")
        estimator_cls = classifier_cls if tabicl.task_type == "classification" else regressor_cls
        estimator = estimator_cls(random_state=tabicl.seed)
        estimator.fit(x_train, y_train)
        x_query = query_df[features].to_numpy(dtype=np.float64)
        values = np.asarray(get_shap_values(estimator, x_query, attribute_names=features).values)
        if values.ndim == 3:
            classes = [str(c) for c in estimator.classes_]
            positive_class = sorted(classes)[-1]
            values = values[:, :, classes.index(positive_class)]
        rows = []
        for i, key in enumerate(query_df[pk_col]):
            for j, feature in enumerate(features):
                rows.append({pk_col: key, "feature": feature, "importance": float(values[i, j])})
        long_df = pd.DataFrame(rows, columns=[pk_col, "feature", "importance"])
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def explain_context(self, domain=None, sample_size=200, max_context_rows=30):
        tabicl = self._tabicl
        con = session_of(self.model).database.con
        explain_name = self._next_explain_name()
        root_concept, target_col, _train, data_view, pk_col, feature_cols = self._prepare(explain_name)
        if not feature_cols:
            raise ReasonerInputError(_CONTEXT_PREFIX + "the flatten view has no feature columns.")
        q_data = quote_identifier(data_view)
        q_target = quote_identifier(target_col)
        q_pk = quote_identifier(pk_col)
        q_rowid = quote_identifier(_ROWID)
        domain_view = data_view + "_ctxdomain"
        count = _build_domain_view(self.model, tabicl, data_view, domain_view, pk_col, target_col, domain,
                                   sample_size)
        if count == 0:
            raise ReasonerInputError(_CONTEXT_PREFIX + "no rows matched `domain` to explain.")
        context_view = data_view + "_ctxcontext"
        q_context = quote_identifier(context_view)
        con.execute(
            _PAD + "CREATE OR REPLACE VIEW " + q_context + " AS" + _PAD + "SELECT * FROM " + q_data + " WHERE "
            + q_target + " IS NOT NULL" + _PAD + "ORDER BY " + q_rowid + " LIMIT " + str(int(max_context_rows))
            + ";" + _PAD
        )
        # The database's own text of each key: the drop views compare that text, so a key whose
        # text differs in the host (a boolean, a float) is still the one left out.
        context_ids = [row[0] for row in con.execute(
            "SELECT CAST(" + q_pk + " AS VARCHAR) FROM " + q_context + " ORDER BY " + q_rowid + ";").fetchall()]
        if not context_ids:
            raise ReasonerInputError(_CONTEXT_PREFIX + "no labeled rows available to test as context.")
        if len(context_ids) == 1:
            raise ReasonerInputError(
                _CONTEXT_PREFIX + "only 1 labeled row is available to test as context -- at least 2 are required"
                " (dropping the only one would leave nothing to train on). Label more rows, or raise"
                " max_context_rows if more labeled rows exist beyond the current cap."
            )
        baseline = tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, test_view_name=domain_view,
                                     train_view_name=context_view)
        rows = []
        for i, context_id in enumerate(context_ids):
            drop_view = context_view + "_drop_" + str(i)
            literal = context_id.replace("'", "''")
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(drop_view) + " AS SELECT * FROM " + q_context
                + " WHERE CAST(" + q_pk + " AS VARCHAR) != '" + literal + "';"
            )
            dropped = tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, test_view_name=domain_view,
                                        train_view_name=drop_view)
            delta = _importance_delta(baseline, dropped, pk_col, tabicl.task_type)
            for key, weight in zip(delta[pk_col], delta["importance"]):
                rows.append({"query_id": key, "context_id": context_id, "weight": float(weight)})
        long_df = pd.DataFrame(rows, columns=["query_id", "context_id", "weight"])
        return _materialize_explain_context(self.model, explain_name, root_concept, long_df)


def _domain_key_texts(tabicl, domain):
    """The text forms of the keys in the first column of a domain's rows."""
    domain_df = get_df(tabicl, domain)
    if len(domain_df.columns) == 0:
        return pd.Series([], dtype=object)
    return domain_df.iloc[:, 0].astype(str)


def _store_frame(con, table, frame):
    """Create `table` from a DataFrame registered for the one statement."""
    registration = table + "_reg"
    con.register(registration, frame)
    try:
        con.execute("CREATE OR REPLACE TABLE " + quote_identifier(table) + " AS SELECT * FROM "
                    + quote_identifier(registration) + ";")
    finally:
        con.unregister(registration)


def _build_domain_view(model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size):
    """Create the view of the rows to explain (every data-view column but the target) and return its
    row count: the rows whose key text is in `domain`, or the `sample_size` lowest row ids."""
    con = session_of(model).database.con
    q_data = quote_identifier(data_view)
    q_target = quote_identifier(target_col)
    q_pk = quote_identifier(pk_col)
    q_domain = quote_identifier(domain_view)
    if domain is not None:
        ids_table = domain_view + "_ids"
        # The domain's keys are stored as they are and both sides compared in the database's own text,
        # so keys whose host text differs from it (True against true) still match.
        domain_df = get_df(tabicl, domain)
        keys = domain_df.iloc[:, 0] if len(domain_df.columns) else pd.Series([], dtype="string")
        _store_frame(con, ids_table, pd.DataFrame({"id": keys.reset_index(drop=True)}))
        con.execute(
            _PAD + "CREATE OR REPLACE VIEW " + q_domain + " AS" + _PAD + "SELECT * EXCLUDE (" + q_target + ") FROM "
            + q_data + " AS d" + _PAD + "WHERE CAST(d." + q_pk + " AS VARCHAR) IN (SELECT CAST(id AS VARCHAR) FROM "
            + quote_identifier(ids_table) + ");" + _PAD
        )
    else:
        con.execute(
            _PAD + "CREATE OR REPLACE VIEW " + q_domain + " AS" + _PAD + "SELECT * EXCLUDE (" + q_target + ") FROM "
            + q_data + _PAD + "WHERE " + quote_identifier(_ROWID) + " <= " + str(int(sample_size)) + ";" + _PAD
        )
    return con.execute("SELECT COUNT(*) FROM " + q_domain + ";").fetchone()[0]


def _importance_delta(baseline_df, perturbed_df, pk_col, task_type):
    """Per key found in both runs, how far the perturbed run moved the baseline prediction (>= 0):
    the fall of the baseline class's probability, or the absolute change of the predicted value."""
    base = baseline_df.assign(**{pk_col: baseline_df[pk_col].astype(str)})
    pert = perturbed_df.assign(**{pk_col: perturbed_df[pk_col].astype(str)})
    joined = base.merge(pert, on=pk_col, how="inner", suffixes=("_base", "_pert"))

    def _row_importance(row):
        proba = row.get("proba_pert")
        if not isinstance(proba, Mapping):
            return 1.0 if str(row["yhat_base"]) != str(row["yhat_pert"]) else 0.0
        by_text = {str(label): p for label, p in proba.items()}
        perturbed_p = float(by_text.get(str(row["yhat_base"]), 0.0))
        return max(0.0, float(row["yhat_score_base"]) - perturbed_p)

    if task_type == "classification":
        importance = [_row_importance(row) for _, row in joined.iterrows()]
    else:
        importance = (joined["yhat_pert"].astype(float) - joined["yhat_base"].astype(float)).abs().tolist()
    return pd.DataFrame({pk_col: joined[pk_col].tolist(), "importance": pd.Series(importance, dtype=float)})


def _materialize_explain_table(model, tbl_name, out_df, concept_name):
    con = session_of(model).database.con
    con.execute("DROP TABLE IF EXISTS " + quote_identifier(tbl_name) + ";")
    _store_frame(con, tbl_name, out_df)
    record_written_concept(model, concept_name)
    return Concept(model, concept_name, table_name=tbl_name)


def _root_reading(concept_name, root_concept):
    # The root's registered name, never its `name` attribute, which reads back as a property
    # reference when the root declares a `name` property.
    return "{Concept:" + concept_name + "} has {Concept:" + root_concept._concept_name + "}"


def _bind_relation(concept, relation, name):
    relation.is_concept_to_concept = True
    concept.properties[name] = relation
    setattr(concept, name, relation)


def _fill_foreign_keys(con, sql):
    try:
        con.execute(sql)
    except Exception:
        pass  # a key text that the root's identity type refuses leaves the relation empty


def _materialize_explain_feature(model, explain_name, root_concept, pk_col, long_df):
    table = "vesk_tabicl_explainfeat_" + explain_name
    concept_name = "TabICLExplainFeature_" + explain_name
    # Text columns go in as pandas strings, so a frame without rows still makes VARCHAR columns.
    frame = pd.DataFrame({
        "id": long_df[pk_col].astype(str),
        "feature": long_df["feature"].astype(str),
        "importance": long_df["importance"].astype(float),
    }).astype({"id": "string", "feature": "string", "importance": float})
    concept = _materialize_explain_table(model, table, frame, concept_name)
    concept.feature = Property(model, "{Concept:" + concept_name + "} has {Primitive:String:feature}")
    concept.importance = Property(model, "{Concept:" + concept_name + "} has {Primitive:Float:importance}")
    row = Property(model, _root_reading(concept_name, root_concept), column_name="id",
                   mapped_to=ForeignKey(pk_col), short_name="row")
    _bind_relation(concept, row, "row")
    _fill_foreign_keys(session_of(model).database.con, "UPDATE " + quote_identifier(table) + " SET " + quote_identifier(pk_col) + " = id;")
    return concept


def _materialize_explain_context(model, explain_name, root_concept, long_df):
    table = "vesk_tabicl_explainctx_" + explain_name
    concept_name = "TabICLExplainContext_" + explain_name
    frame = pd.DataFrame({
        "query_id": long_df["query_id"].astype(str),
        "context_id": long_df["context_id"].astype(str),
        "weight": long_df["weight"].astype(float),
    }).astype({"query_id": "string", "context_id": "string", "weight": float})
    concept = _materialize_explain_table(model, table, frame, concept_name)
    concept.weight = Property(model, "{Concept:" + concept_name + "} has {Primitive:Float:weight}")
    reading = _root_reading(concept_name, root_concept)
    for name, column, fk_column in (("query_row", "query_id", "query_row_fk"),
                                    ("context_row", "context_id", "context_row_fk")):
        relation = Property(model, reading, column_name=column, mapped_to=ForeignKey(fk_column), short_name=name)
        _bind_relation(concept, relation, name)
    _fill_foreign_keys(session_of(model).database.con, "UPDATE " + quote_identifier(table)
                       + " SET query_row_fk = query_id, context_row_fk = context_id;")
    return concept
