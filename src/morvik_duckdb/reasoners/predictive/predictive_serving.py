"""Serving a trained graph estimator: the nearest-neighbour fallback and the prediction triples."""

import numpy as np
from ...sql.refusals import StateError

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
            raise StateError(_NOT_FIT)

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
