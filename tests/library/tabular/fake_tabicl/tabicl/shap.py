"""Shapley values of a linear model with unit weights: a feature's value for a row is its
distance from the training mean. A classifier's values carry a class axis, class k scaled by k+1,
so a test can tell which class was kept."""

import numpy as np

CALLS = []


class Explanation:
    def __init__(self, values):
        self.values = values


def get_shap_values(estimator, x_query, attribute_names=None):
    CALLS.append({"x_query": x_query, "attribute_names": list(attribute_names)})
    deviation = np.asarray(x_query, dtype=np.float64) - estimator.mean_
    if hasattr(estimator, "classes_"):
        scale = np.arange(1, len(estimator.classes_) + 1, dtype=np.float64)
        return Explanation(deviation[:, :, None] * scale[None, None, :])
    return Explanation(deviation)
