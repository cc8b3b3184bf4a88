"""Serving a trained graph estimator: the nearest-neighbour fallback and prediction write-back."""

import numpy as np
import pandas as pd

from ...model.loader_helpers import quote_identifier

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

    def _distances(self, X):
        if not self.is_fit:
            raise RuntimeError(_NOT_FIT)
        train = np.asarray(self.train_X, dtype=float)
        query = np.asarray(X, dtype=float)
        return np.sqrt(((query[:, None, :] - train[None, :, :]) ** 2).sum(axis=2))

    def predict(self, X):
        dist = self._distances(X)
        return np.asarray(self.train_y)[np.argmin(dist, axis=1)]

    def predict_proba(self, X):
        dist = self._distances(X)
        sim = np.exp(-dist)
        positive = np.array([_is_one(v) for v in np.asarray(self.train_y)], dtype=float)
        out = []
        for row in sim:
            total = row.sum()
            weights = row / total if total > 0 else np.full(row.shape, 1.0 / len(row))
            p = float((weights * positive).sum())
            out.append((1.0 - p, p))
        return np.array(out)


def _is_one(value):
    try:
        return int(value) == 1 and float(value) == 1.0
    except (TypeError, ValueError):
        return False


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
    """The prediction triple for `ids` from whichever model the estimator trained."""
    from .predictive_nn import HAS_TORCH_PYG, evaluate_gnn_local

    if HAS_TORCH_PYG and gnn.torch_model is not None:
        return evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    if gnn.numpy_model is not None:
        from .predictive_numpy import evaluate_gnn_numpy

        return evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname,
                                  gnn.task_type)
    return predictions_fallback(gnn, ids, src_cname)


def predictions(gnn, domain=None, use_cached_onnx_export=False):
    """Predict the nodes of the training concept (or of `domain`) and store them on the concept's table.

    The three properties predictions_probs, predictions_predicted_labels and
    predictions_predicted_value are declared on the training concept and its
    rows' columns are filled; the concept is returned, so the predictions read
    like any of its properties.
    """
    from .predictive import _register_concept_predictions_properties
    from .predictive_data import get_df, get_gnn_pk_column

    if gnn.backend is None:
        raise RuntimeError("GNN.predictions() needs a trained model: call fit() first.")
    model = gnn.model
    src_cname = gnn.train_cname or next(iter(gnn.node_to_idx))
    concept = model._concepts[src_cname]
    if domain is None:
        ids = list(gnn.idx_to_node.get(src_cname, {}).values())
    else:
        frame = get_df(gnn, domain)
        ids = frame.iloc[:, 0].tolist() if len(frame.columns) else []
    known = gnn.node_to_idx.get(src_cname, {})
    ids = [nid for nid in ids if nid in known]
    probs, labels, values = predict_ids(gnn, ids, src_cname)
    _register_concept_predictions_properties(model, concept)
    frame = pd.DataFrame({
        "id": [str(nid) for nid in ids],
        "p": [float(p) for p in probs],
        "l": [int(round(float(v))) for v in labels],
        "v": [float(v) for v in values],
    })
    table = quote_identifier(concept.table_name)
    key = quote_identifier(get_gnn_pk_column(concept))
    name = "vesk_predictions_" + gnn.gnn_name
    model.con.register(name, frame)
    try:
        model.con.execute(
            "UPDATE " + table + " SET "
            + "predictions_probs = " + quote_identifier(name) + ".p, "
            + "predictions_predicted_labels = " + quote_identifier(name) + ".l, "
            + "predictions_predicted_value = " + quote_identifier(name) + ".v "
            + "FROM " + quote_identifier(name)
            + " WHERE CAST(" + table + "." + key + " AS VARCHAR) = " + quote_identifier(name) + ".id"
        )
    finally:
        model.con.unregister(name)
    return concept
