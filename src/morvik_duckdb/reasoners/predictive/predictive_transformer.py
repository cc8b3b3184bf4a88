"""The featuriser of the graph estimator: node properties to a numeric feature matrix.

One featuriser serves every concept of a model. Each call picks the listed
properties of one concept, encodes them (z-score, category index, four calendar
features, or word-hash counts) and remembers the fitted statistics per
(concept name, column name), so that `transform` encodes further rows the same
way and `to_json` can hand the fitted state to the engine's inference.
"""

import json

import numpy as np
import pandas as pd
from ...sql.refusals import OptionError, StateError

try:
    import pyarrow as pa
    import pyarrow.compute as _pc
except ImportError:
    pa = None
    _pc = None


def _has_sentence_transformers():
    """Whether sentence-transformers imports; binds `SentenceTransformer` when it does.

    The import is tried once, the first time something needs it, not when this module loads: it
    imports torch and transformers (seconds), and a featuriser that only hashes its texts never needs
    them. `HAS_SENTENCE_TRANSFORMERS` and `SentenceTransformer` read as module attributes make the
    same probe; `SentenceTransformer` stays unbound when the import fails.
    """
    state = globals()
    if "HAS_SENTENCE_TRANSFORMERS" not in state:
        try:
            from sentence_transformers import SentenceTransformer
        except ImportError:
            state["HAS_SENTENCE_TRANSFORMERS"] = False
        else:
            state["SentenceTransformer"] = SentenceTransformer
            state["HAS_SENTENCE_TRANSFORMERS"] = True
    return state["HAS_SENTENCE_TRANSFORMERS"]


def _is_sentence_model(entry):
    """Whether a `text_models` entry is a loaded sentence-transformers model (no probe for a text or None)."""
    if entry is None or isinstance(entry, str):
        return False
    return _has_sentence_transformers() and isinstance(entry, globals()["SentenceTransformer"])


def __getattr__(name):
    if name in ("HAS_SENTENCE_TRANSFORMERS", "SentenceTransformer"):
        _has_sentence_transformers()
        if name in globals():
            return globals()[name]
    raise AttributeError("module " + repr(__name__) + " has no attribute " + repr(name))

_TEXT_ENCODINGS = frozenset({"hash", "sentence_transformer"})
_HASH_WIDTH = 16
_DATETIME_SUFFIXES = ("_year", "_month", "_day", "_dayofweek")


def _djb2_hash_word(word):
    """The 32-bit signed djb2 hash of one word's UTF-8 bytes, each byte read as signed.

    A character that cannot be encoded (a lone surrogate) counts as the byte '?'.
    """
    h = 5381
    for b in word.encode("utf-8", errors="replace"):
        c = b if b < 128 else b - 256
        h = (h * 33 + c) & 0xFFFFFFFF
    return h if h < 2147483648 else h - 4294967296


def _text_hash_bucket(word, vocab_size):
    """The bucket of one word among `vocab_size` buckets (floor remainder, never negative)."""
    return _djb2_hash_word(word) % vocab_size


def get_concept_name(concept_ref):
    """The name of the concept behind a concept reference, a concept or a similar object; None when none."""
    if hasattr(concept_ref, "concept"):
        return concept_ref.concept._concept_name
    for attr in ("_concept_name", "name"):
        try:
            return getattr(concept_ref, attr)
        except AttributeError:
            continue
    return None


def _is_arrow(df):
    return pa is not None and isinstance(df, pa.Table)


def _column_names(df):
    return df.column_names if _is_arrow(df) else list(df.columns)


def _row_count(df):
    return df.num_rows if _is_arrow(df) else len(df)


def _numeric_values(df, col):
    if _is_arrow(df):
        arr = _pc.cast(df[col], pa.float64(), safe=False)
        return _pc.fill_null(arr, 0.0).to_numpy()
    return pd.to_numeric(df[col], errors="coerce").fillna(0.0).values.astype(np.float64)


def _category_texts(df, col):
    if _is_arrow(df):
        arr = df[col]
        if not (pa.types.is_string(arr.type) or pa.types.is_large_string(arr.type)):
            arr = _pc.cast(arr, pa.string())
        return _pc.fill_null(arr, "missing").to_pandas().astype(str)
    series = df[col]
    return series.where(series.notna(), "missing").astype(str)


def _datetime_features(df, col):
    series = df[col].to_pandas() if _is_arrow(df) else df[col]
    parsed = pd.to_datetime(series, errors="coerce")
    year = parsed.dt.year.fillna(2000).to_numpy(dtype=np.float64)
    month = parsed.dt.month.fillna(1).to_numpy(dtype=np.float64)
    day = parsed.dt.day.fillna(1).to_numpy(dtype=np.float64)
    dow = parsed.dt.day_of_week.fillna(0).to_numpy(dtype=np.float64)
    return {
        col + "_year": (year - 2000) / 10.0,
        col + "_month": (month - 1) / 12.0,
        col + "_day": (day - 1) / 31.0,
        col + "_dayofweek": dow / 7.0,
    }


def _texts(df, col):
    if _is_arrow(df):
        return ["" if v is None else str(v) for v in df[col].to_pylist()]
    series = df[col]
    return series.where(series.notna(), "").astype(str).tolist()


def _hash_counts(texts):
    counts = np.zeros((len(texts), _HASH_WIDTH), dtype=np.float64)
    for i, text in enumerate(texts):
        for word in text.lower().split():
            counts[i, _text_hash_bucket(word, _HASH_WIDTH)] += 1.0
    return counts


def _text_columns(col, matrix):
    return {col + "_dim_" + str(i): matrix[:, i] for i in range(matrix.shape[1])}


def _assemble(features, df):
    if not features:
        return np.zeros((_row_count(df), 1), dtype=np.float64)
    blocks = []
    for key in sorted(features):
        block = np.asarray(features[key])
        blocks.append(block.reshape(-1, 1) if block.ndim == 1 else block)
    return np.hstack(blocks)


class PropertyTransformer:
    """Turns the listed properties of one concept's rows into a feature matrix."""

    def __init__(self, category=None, continuous=None, datetime=None, integer=None, text=None,
                 drop=None, time_col=None, text_encoding="hash"):
        self.category = category if category else []
        self.continuous = continuous if continuous else []
        self.datetime = datetime if datetime else []
        self.integer = integer if integer else []
        self.text = text if text else []
        self.drop = drop if drop else []
        if text_encoding not in _TEXT_ENCODINGS:
            raise OptionError(
                "PropertyTransformer text_encoding must be one of "
                + str(sorted(_TEXT_ENCODINGS)) + ", got " + repr(text_encoding)
            )
        if text_encoding == "sentence_transformer" and not _has_sentence_transformers():
            raise StateError(
                "PropertyTransformer(text_encoding='sentence_transformer') requires the "
                "`sentence-transformers` package (pip install \"morvik_duckdb[gnn]\" or \"morvik_duckdb[nlq]\", "
                "or pip install sentence-transformers directly) -- fails here, at construction, "
                "rather than partway through fit_transform()."
            )
        self.text_encoding = text_encoding
        self.time_col = time_col
        self.category_maps = {}
        self.continuous_stats = {}
        self.text_models = {}
        self.text_dims = {}

    def _columns_of(self, props, concept_name, df):
        """The column names of `props` that belong to `concept_name` and stand in `df`, in list order."""
        present = set(_column_names(df))
        out = []
        for prop in props:
            if get_concept_name(prop.concept_ref) != concept_name:
                continue
            if prop.name in present:
                out.append(prop.name)
        return out

    def fit_transform(self, concept_name, df):
        """Fit the statistics of this concept's listed properties on `df` and return its feature matrix."""
        features = {}
        for col in self._columns_of(list(self.continuous) + list(self.integer), concept_name, df):
            values = _numeric_values(df, col)
            mean = np.float64(np.mean(values)) if len(values) else np.float64(np.nan)
            std = np.float64(np.std(values)) if len(values) else np.float64(np.nan)
            if std == 0:
                std = np.float64(1.0)
            self.continuous_stats[(concept_name, col)] = (mean, std)
            features[col] = (values - mean) / std
        for col in self._columns_of(self.category, concept_name, df):
            texts = _category_texts(df, col)
            mapping = {text: i for i, text in enumerate(sorted(set(texts.tolist())))}
            self.category_maps[(concept_name, col)] = mapping
            features[col] = texts.map(mapping).fillna(0).astype("int64").to_numpy()
        for col in self._columns_of(self.datetime, concept_name, df):
            features.update(_datetime_features(df, col))
        for col in self._columns_of(self.text, concept_name, df):
            texts = _texts(df, col)
            if self.text_encoding == "sentence_transformer":
                model = globals()["SentenceTransformer"]("all-MiniLM-L6-v2")
                self.text_models[(concept_name, col)] = model
                matrix = np.asarray(model.encode(texts))
                self.text_dims[(concept_name, col)] = int(matrix.shape[1])
            else:
                matrix = _hash_counts(texts)
                self.text_models[(concept_name, col)] = "hash_fallback"
                self.text_dims[(concept_name, col)] = _HASH_WIDTH
            features.update(_text_columns(col, matrix))
        return _assemble(features, df)

    def transform(self, concept_name, df):
        """Encode `df` with the statistics fitted earlier; nothing is fitted here."""
        features = {}
        for col in self._columns_of(list(self.continuous) + list(self.integer), concept_name, df):
            mean, std = self.continuous_stats.get((concept_name, col), (0.0, 1.0))
            features[col] = (_numeric_values(df, col) - mean) / std
        for col in self._columns_of(self.category, concept_name, df):
            mapping = self.category_maps.get((concept_name, col), {})
            codes = _category_texts(df, col).map(mapping).fillna(0).astype("int64")
            features[col] = codes.to_numpy()
        for col in self._columns_of(self.datetime, concept_name, df):
            features.update(_datetime_features(df, col))
        for col in self._columns_of(self.text, concept_name, df):
            texts = _texts(df, col)
            entry = self.text_models.get((concept_name, col))
            if _is_sentence_model(entry):
                features.update(_text_columns(col, np.asarray(entry.encode(texts))))
            elif isinstance(entry, str) and entry == "hash_fallback":
                features.update(_text_columns(col, _hash_counts(texts)))
            else:
                dim = self.text_dims.get((concept_name, col))
                if dim:
                    features.update(_text_columns(col, np.zeros((len(texts), dim), dtype=np.float64)))
        return _assemble(features, df)

    def to_json(self):
        """The configuration and fitted state as the one-line JSON text the engine's inference reads."""

        def _unique(props, claimed=None):
            out = []
            for prop in props:
                name = getattr(prop, "name", prop)
                if name in out or (claimed is not None and name in claimed):
                    continue
                out.append(name)
            return out

        category = _unique(self.category)
        continuous = _unique(self.continuous, set(category))
        integer = _unique(self.integer, set(category) | set(continuous))
        form = {
            "category": category,
            "continuous": continuous,
            "datetime": _unique(self.datetime),
            "integer": integer,
            "text": _unique(self.text),
            "category_maps": {
                str(c) + "." + str(col): mapping for (c, col), mapping in self.category_maps.items()
            },
            "continuous_stats": {
                str(c) + "." + str(col): [float(mean), float(std)]
                for (c, col), (mean, std) in self.continuous_stats.items()
            },
            "text_dims": {str(c) + "." + str(col): dim for (c, col), dim in self.text_dims.items()},
            "features": self._features_form(),
        }
        return json.dumps(form)

    def _features_form(self):
        """Each (concept, column) the featuriser encodes, with its kind and fitted state.

        The three state objects above key their members "<concept>.<column>",
        which cannot tell concept "A.b" with column "c" from concept "A" with
        column "b.c"; this list names both parts, so readers use it where present.
        """
        out = []
        seen = set()
        for kind, props in (("continuous", self.continuous), ("integer", self.integer),
                            ("category", self.category), ("datetime", self.datetime), ("text", self.text)):
            group = "numeric" if kind in ("continuous", "integer") else kind
            for prop in props:
                ref = getattr(prop, "concept_ref", None)
                concept = get_concept_name(ref) if ref is not None else None
                column = getattr(prop, "name", None)
                if concept is None or column is None or (group, concept, column) in seen:
                    continue
                seen.add((group, concept, column))
                entry = {"concept": str(concept), "column": str(column), "kind": kind}
                key = (concept, column)
                if group == "numeric":
                    mean, std = self.continuous_stats.get(key, (0.0, 1.0))
                    entry["stats"] = [float(mean), float(std)]
                elif kind == "category":
                    entry["map"] = dict(self.category_maps.get(key, {}))
                elif kind == "text":
                    model = self.text_models.get(key)
                    if isinstance(model, str) and model == "hash_fallback":
                        entry["encoding"], entry["width"] = "hash", _HASH_WIDTH
                    elif _is_sentence_model(model):
                        entry["encoding"], entry["width"] = "embedding", int(self.text_dims.get(key) or 0)
                    else:
                        entry["encoding"], entry["width"] = "zero", int(self.text_dims.get(key) or 0)
                out.append(entry)
        return out
