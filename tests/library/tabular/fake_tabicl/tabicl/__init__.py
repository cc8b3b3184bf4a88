"""A stand-in for the outside `tabicl` package, for tests only: it records what it is given and
answers with simple values that a test can work out by hand. Its pretrained weights are not
needed, which is why it exists."""

import os

import numpy as np

# Every estimator made, in order, so a test can read back what reached the package.
MADE = []


class _Finetuned:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.fit_args = None
        MADE.append(self)

    def fit(self, X, y, X_val=None, y_val=None, output_dir=None):
        self.fit_args = {"X": X, "y": y, "X_val": X_val, "y_val": y_val, "output_dir": output_dir}
        os.makedirs(str(output_dir), exist_ok=True)
        with open(os.path.join(str(output_dir), "best.ckpt"), "w") as handle:
            handle.write("fake checkpoint")
        return self


class FinetunedTabICLClassifier(_Finetuned):
    pass


class FinetunedTabICLRegressor(_Finetuned):
    pass


class _InContext:
    def __init__(self, random_state=None):
        self.random_state = random_state
        MADE.append(self)

    def fit(self, X, y):
        self.X_ = np.asarray(X, dtype=np.float64)
        self.y_ = np.asarray(y)
        self.mean_ = self.X_.mean(axis=0)
        return self


class TabICLRegressor(_InContext):
    pass


class TabICLClassifier(_InContext):
    def fit(self, X, y):
        super().fit(X, y)
        self.classes_ = np.unique(self.y_)
        return self
