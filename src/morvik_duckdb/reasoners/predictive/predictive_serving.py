"""Serving a trained graph estimator: the nearest-neighbour fallback and prediction write-back."""

import numpy as np
import pandas as pd

from ...sql.quoting import quote_identifier

_NOT_FIT = (
    "FallbackModel was never fit -- the training split was empty (or fit() was never called), "
    "so there is no data to predict from."
)


class FallbackModel:
    """1-nearest-neighbour over raw feature rows: no message passing, edges ignored."""

    def __init__(self, task_type):
        self.task_type = task_type
        self.train_X = None
        self.train_y = None
        self.is_fit = False

    def fit(self, X, y):
        self.train_X = X
        self.train_y = y
        self.is_fit = True

    def _check_fit(self):
        if not self.is_fit:
            raise RuntimeError(_NOT_FIT)

    def _distances(self, x):
        return np.linalg.norm(self.train_X - x, axis=1)

    def predict(self, X):
        """The label (or target) of the nearest training row of each query row; the first on a tie."""
        self._check_fit()
        return np.array([self.train_y[np.argmin(self._distances(x))] for x in X])

    def predict_proba(self, X):
        """(P(not 1), P(1)) per query row: a vote of every training row weighted by exp(-distance)."""
        self._check_fit()
        out = []
        for x in X:
            sims = np.exp(-self._distances(x))
            total = sims.sum()
            if total > 0:
                sims /= total
            else:
                sims = np.ones_like(sims) / len(sims)
            prob_1 = 0
            for weight, label in zip(sims, self.train_y):
                if int(label) == 1:
                    prob_1 += weight
            out.append([1.0 - prob_1, prob_1])
        return np.array(out)


def predictions_fallback(gnn, ids, src_cname):
    """(probs, labels, values) of the fallback model for `ids`; zeros for ids that are no node."""
    probs, labels, values = [], [], []
    index = gnn.node_to_idx.get(src_cname, {})
    model = gnn.fallback_model
    for nid in ids:
        if nid not in index or model is None:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        row = np.asarray(gnn.features_dict[src_cname])[index[nid]].reshape(1, -1)
        if gnn.task_type == "regression":
            v = float(model.predict(row)[0])
            v = v if v > 0.0 else 0.0
            values.append(v)
            labels.append(v)
            probs.append(1.0)
        else:
            labels.append(int(model.predict(row)[0]))
            probs.append(float(model.predict_proba(row)[0][1]))
            values.append(0.0)
    return probs, labels, values


def predict_ids(gnn, ids, src_cname):
    """The prediction triple for `ids` from the backend the estimator trained on."""
    return gnn.learner.predict(gnn, ids, src_cname)


def _probe_onnxruntime(con):
    """Whether the engine can run ONNX models here; any error counts as no."""
    try:
        row = con.execute("SELECT vesk_has_onnxruntime()").fetchone()
        return bool(row[0])
    except Exception:
        return False


def predictions(gnn, domain=None, use_cached_onnx_export=False):
    """Materialise the predictions for `domain` and return the relationship "predictions" to them.

    The prediction table "vesk_pred_<gnn_name>" (id, probs, predicted_labels,
    predicted_value) comes from the first route that applies: inside the
    database (the torch network exported to ONNX and run by the engine, over
    the current rows, so nodes added since training are predicted too), else
    the torch network, the numpy network or the nearest-neighbour fallback in
    process. A companion concept "GNNPredictions_<gnn_name>" is declared over
    the table, the three prediction columns of the predicted concept's table
    are filled from it, and the relationship between the two is returned. The
    route taken is kept in `gnn.prediction_route`. Without a domain every node
    of the training concept is predicted.
    """
    from ...dsl.concept import Concept
    from ...dsl.property import Property
    from .predictive_backends import TorchBackend
    from .predictive import link_predictions_companion
    from .predictive_data import get_df, get_gnn_pk_column, resolve_concept_name

    if gnn.backend is None:
        raise RuntimeError("GNN.predictions() needs a trained model: call fit() first.")
    model = gnn.model
    con = model.con
    domain_cname = resolve_concept_name(domain)
    if domain_cname in gnn.node_to_idx:
        src_cname = domain_cname
    else:
        src_cname = getattr(gnn, "train_cname", None) or next(iter(gnn.node_to_idx))
    if domain is None:
        ids = list(gnn.idx_to_node.get(src_cname, {}).values())
    else:
        frame = get_df(gnn, domain)
        ids = frame.iloc[:, 0].tolist() if len(frame.columns) else []
    tbl_name = "vesk_pred_" + str(gnn.gnn_name)
    q_tbl_name = quote_identifier(tbl_name)

    onnx_succeeded = False
    if isinstance(gnn.learner, TorchBackend) and gnn.torch_model is not None and _probe_onnxruntime(con):
        from .predictive_onnx import run_onnx_inference

        try:
            run_onnx_inference(gnn, tbl_name, src_cname, domain, ids,
                               use_cached_onnx_export=use_cached_onnx_export)
            onnx_succeeded = True
            gnn.prediction_route = "in-database"
        except Exception:
            onnx_succeeded = False
    if not onnx_succeeded:
        probs, labels, values = predict_ids(gnn, ids, src_cname)
        con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
        frame = pd.DataFrame({
            "id": [str(nid) for nid in ids],
            "probs": [float(p) for p in probs],
            "predicted_labels": [int(v) for v in labels],
            "predicted_value": [float(v) for v in values],
        }).astype({"id": object, "probs": "float64", "predicted_labels": "int64", "predicted_value": "float64"})
        con.register("temp_pred_df", frame)
        try:
            con.execute("CREATE TABLE " + q_tbl_name + " AS SELECT * FROM temp_pred_df;")
        finally:
            con.unregister("temp_pred_df")

    comp_name = "GNNPredictions_" + str(gnn.gnn_name)
    pred_concept = Concept(model, comp_name, table_name=tbl_name)
    for prop_name, type_name in (("probs", "Float"), ("predicted_labels", "Integer"),
                                 ("predicted_value", "Float")):
        prop = Property(model, "{Concept:" + comp_name + "} has {Primitive:" + type_name + ":" + prop_name + "}")
        setattr(pred_concept, prop_name, prop)

    src_concept = model._concepts.get(src_cname)
    if src_concept is None:
        raise RuntimeError("GNN.predictions(): the predicted concept " + repr(src_cname) + " is not in the model")
    rel = link_predictions_companion(model, src_concept, pred_concept, comp_name, tbl_name,
                                     "gnn_preds_" + str(gnn.gnn_name), get_gnn_pk_column(src_concept))
    if not onnx_succeeded:
        gnn.prediction_route = gnn.learner.route
    return rel
