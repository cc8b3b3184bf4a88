"""What the estimators and explainers write into the model, so that no later call learns from it.

A prediction mirrors its values onto the root concept's own columns (`predictions_*`), the graph
estimator saves embeddings into a column the caller names, and both store their answers as
companion concepts (predictions, explanations). Each of these is recorded here, per model, when it
is written; the feature readers (the flatten view, the graph estimator's node features, table
autocomplete) leave out every recorded column and companion, and every column that carries one
of the names the predictions are mirrored under, whoever wrote it.
"""

import weakref

__all__ = [
    "PREDICTION_COLUMNS",
    "is_written_column",
    "is_written_concept",
    "record_written_column",
    "record_written_concept",
]

# The columns a prediction mirrors onto its root concept's table, with their SQL types.
PREDICTION_COLUMNS = (
    ("predictions_probs", "DOUBLE"),
    ("predictions_predicted_labels", "INTEGER"),
    ("predictions_predicted_value", "DOUBLE"),
)
_PREDICTION_COLUMN_NAMES = frozenset(name for name, _ in PREDICTION_COLUMNS)

# Companions that store an estimator's own answers, by the prefix of their concept names.
_COMPANION_PREFIXES = ("GNNPredictions_", "TabICLPredictions_", "TabICLExplainFeature_", "TabICLExplainContext_")


class _Written:
    __slots__ = ("columns", "concepts")

    def __init__(self):
        self.columns = set()  # (table name, column name), both lower-cased as the database compares them
        self.concepts = set()


_BY_MODEL = weakref.WeakKeyDictionary()


def _written(model):
    record = _BY_MODEL.get(model)
    if record is None:
        record = _BY_MODEL[model] = _Written()
    return record


def record_written_column(model, table_name, column_name):
    """Note that an estimator wrote `column_name` of `table_name`."""
    _written(model).columns.add((str(table_name).lower(), str(column_name).lower()))


def record_written_concept(model, concept_name):
    """Note that an estimator made the companion concept `concept_name`."""
    _written(model).concepts.add(str(concept_name))


def is_written_column(model, table_name, column_name):
    """Whether a column holds an estimator's output: by its name, or because one wrote it."""
    if str(column_name).lower() in _PREDICTION_COLUMN_NAMES:
        return True
    record = _BY_MODEL.get(model)
    return record is not None and (str(table_name).lower(), str(column_name).lower()) in record.columns


def is_written_concept(model, concept):
    """Whether a concept is a companion that stores an estimator's answers."""
    name = str(concept._concept_name)
    if name.startswith(_COMPANION_PREFIXES):
        return True
    record = _BY_MODEL.get(model)
    return record is not None and name in record.concepts
