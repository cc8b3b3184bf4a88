"""The label forms of the tabular estimator: the class whose probability is stored, and the text
that holds an entity's set of labels as one class (the labeled powerset)."""

import numbers
import os
import sys
import warnings

import numpy as np
import pandas as pd

from ...sql.refusals import ReasonerInputError

MULTI_LABEL_SEPARATOR = "|"
# Characters that, inside one text label, read as several labels joined into one text.
_JOINING_CHARACTERS = (",", ";", MULTI_LABEL_SEPARATOR)
_HOW_TO_GIVE_A_LABEL_SET = (
    "give each entity's labels as a list column (e.g. a VARCHAR[] property; in SQL, string_split(tags, ','))"
    " or as one row per label (e.g. a query over a multi-valued relationship, one (key, label) row each)"
)
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))) + os.sep
# Below this many labelled rows a class of one row each may still be meant (a toy set).
_FEWEST_ROWS_FOR_THE_DISTINCT_CHECK = 10


def positive_class(train_df, task_type):
    """The greatest of the training labels' text forms: the class whose probability is stored."""
    if task_type == "regression":
        return None
    labels = sorted(set(train_df.iloc[:, 1].dropna().astype(str)))
    return labels[-1] if labels else None


def _is_missing(cell):
    return cell is None or (isinstance(cell, float) and pd.isna(cell))


def _labels_of_cell(cell):
    """The labels one cell holds: a list cell's elements, a scalar cell's one label, none for a
    missing cell. A text that reads as several labels joined is refused: it cannot be a set."""
    if _is_missing(cell):
        return []
    if isinstance(cell, (str, bytes)):
        text = cell.decode() if isinstance(cell, bytes) else cell
        joined = [c for c in _JOINING_CHARACTERS if c in text]
        if joined:
            raise ReasonerInputError(
                "TabICL(multi_label=True): the label " + repr(text) + " is one text holding " + repr(joined[0])
                + ", which reads as several labels joined into one text, not as a set of labels -- "
                + _HOW_TO_GIVE_A_LABEL_SET + "."
            )
        return [text]
    if isinstance(cell, (numbers.Number, np.generic)):
        return [str(cell)]
    labels = [str(label) for label in cell]
    for label in labels:
        if MULTI_LABEL_SEPARATOR in label:
            raise ReasonerInputError(
                "TabICL(multi_label=True): the label " + repr(label) + " holds " + repr(MULTI_LABEL_SEPARATOR)
                + ", which joins the labels of a set into one class -- rename the label."
            )
    return labels


def _class_text(labels):
    return MULTI_LABEL_SEPARATOR.join(sorted(set(labels)))


def encode_labeled_powerset(labels):
    """One cell's set of labels as one class text: the distinct labels' texts, sorted, joined by
    '|'; '' for no labels."""
    return _class_text(_labels_of_cell(labels))


def decode_labeled_powerset(encoded):
    if not encoded:
        return []
    return encoded.split(MULTI_LABEL_SEPARATOR)


def gather_label_sets(frame):
    """The (key, label) frame with one row per entity, in the order the keys first appear, whose
    label is the class text of the set of every label its rows hold: a list cell adds its
    elements, a scalar cell one label, a missing cell none. The frame itself is left as it was."""
    key_col, label_col = frame.columns[0], frame.columns[1]
    sets = {}
    for key, cell in zip(frame[key_col].tolist(), frame[label_col].tolist()):
        sets.setdefault(key, []).extend(_labels_of_cell(cell))
    return pd.DataFrame({key_col: list(sets), label_col: [_class_text(labels) for labels in sets.values()]})


def _stacklevel_of_the_caller():
    """The `stacklevel` that attributes a warning raised by this module's caller to the first frame
    outside the package: the user's call."""
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIR):
        frame, level = frame.f_back, level + 1
    return level


def check_labels_are_classes(train_df, target_col):
    """Refuse a classification whose labelled rows each hold a class of their own (nothing to learn
    a class from), and warn when a number with a fraction is taken as a class."""
    labels = train_df.iloc[:, 1].dropna()
    numeric = pd.api.types.is_numeric_dtype(labels) and not pd.api.types.is_bool_dtype(labels)
    fractional = numeric and bool((labels.astype(float) % 1 != 0).any())
    distinct = labels.astype(str).nunique()
    regression_hint = " Pass task_type='regression' to predict the number." if numeric else ""
    if len(labels) >= _FEWEST_ROWS_FOR_THE_DISTINCT_CHECK and distinct == len(labels):
        raise ReasonerInputError(
            "TabICL: every one of the " + str(len(labels)) + " labelled rows of '" + target_col
            + "' holds a label of its own, so each would be a class seen once and nothing could be learnt"
            " under task_type='classification'." + (regression_hint or " Give labels that recur across rows.")
        )
    if fractional:
        warnings.warn(
            "TabICL: the labels of '" + target_col + "' are numbers with fractions, each distinct value taken as"
            " a class of its own (" + str(distinct) + " classes from " + str(len(labels)) + " labelled rows)"
            " under task_type='classification'." + regression_hint,
            UserWarning, stacklevel=_stacklevel_of_the_caller(),
        )


def check_labels_are_numbers(train_df, target_col):
    """Refuse a regression whose labels are not numbers, naming the first one."""
    labels = train_df.iloc[:, 1].dropna()
    if pd.api.types.is_numeric_dtype(labels):
        return
    numbers_read = pd.to_numeric(labels, errors="coerce")
    not_numbers = labels[numbers_read.isna()]
    if len(not_numbers):
        raise not_a_number_refusal("TabICL", not_numbers.iloc[0], target_col)


def not_a_number_refusal(caller, label, target_col):
    """The refusal of a regression over a label that is no number."""
    return ReasonerInputError(
        caller + "(task_type='regression'): the label " + repr(label) + " of '" + target_col
        + "' is not a number, and a regression predicts a number -- pass task_type='classification' to"
        " predict it as a class, or train on a numeric property."
    )
