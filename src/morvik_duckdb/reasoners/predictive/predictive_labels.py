"""The label forms of the tabular estimator: the class whose probability is stored, and the text
that holds a row's set of labels as one class (the labeled powerset)."""

import pandas as pd

MULTI_LABEL_SEPARATOR = "|"


def positive_class(train_df, task_type):
    """The greatest of the training labels' text forms: the class whose probability is stored."""
    if task_type == "regression":
        return None
    labels = sorted(set(train_df.iloc[:, 1].dropna().astype(str)))
    return labels[-1] if labels else None


def encode_labeled_powerset(labels):
    if labels is None:
        return ""
    if isinstance(labels, float) and pd.isna(labels):
        return ""
    return MULTI_LABEL_SEPARATOR.join(sorted(str(label) for label in labels))


def decode_labeled_powerset(encoded):
    if not encoded:
        return []
    return encoded.split(MULTI_LABEL_SEPARATOR)
