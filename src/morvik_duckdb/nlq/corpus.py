"""The few-shot corpus: benchmark questions paired with the model code that answers them.

The corpus is a JSON object whose members not starting with "_" are suites, each an
array of entries with "question", "file", "id" and optionally "title". Code files are
read only from inside the corpus folder (`base_dir`), as UTF-8.
"""

import json
import os
import re
import weakref
from ..sql.refusals import LoadError, OptionError

_DEFAULT_EMBEDDING_MODEL = "all-MiniLM-L6-v2"
_MODEL_CACHE = {}
# (id of the corpus object, model name) -> (weak reference to the corpus, vector table);
# the weak reference tells a live corpus from a later object that reuses a dead one's id.
_EMBEDDING_CACHE = {}

_STRIP_CHARS = ".,?()"


def load_corpus(path):
    """The parsed corpus file (UTF-8 JSON)."""
    with open(path, "r", encoding="utf-8") as handle:
        return json.load(handle)


def _iter_entries(corpus):
    for suite, entries in corpus.items():
        if suite.startswith("_"):
            continue
        for entry in entries:
            yield suite, entry


def _words(text):
    return {word.strip(_STRIP_CHARS).lower() for word in text.split() if len(word) > 3}


def _score(question, candidate):
    return len(_words(question) & _words(candidate))


def _get_embedding_model(model_name):
    if model_name in _MODEL_CACHE:
        return _MODEL_CACHE[model_name]
    try:
        from sentence_transformers import SentenceTransformer
    except ImportError as error:
        raise ImportError(
            "method='embeddings' requires the 'sentence-transformers' package. Install it with "
            "`pip install morvik_duckdb[nlq]` or `pip install sentence-transformers`.") from error
    model = SentenceTransformer(model_name)
    _MODEL_CACHE[model_name] = model
    return model


def _get_corpus_embeddings(corpus, model_name):
    key = (id(corpus), model_name)
    cached = _EMBEDDING_CACHE.get(key)
    if cached is not None and cached[0]() is corpus:
        return cached[1]
    model = _get_embedding_model(model_name)
    pairs = list(_iter_entries(corpus))
    vectors = model.encode([entry["question"] for _, entry in pairs], normalize_embeddings=True)
    table = {}
    for (suite, entry), vector in zip(pairs, vectors):
        table[(suite, entry["id"])] = vector
    try:
        reference = weakref.ref(corpus)
    except TypeError:
        reference = _StrongReference(corpus)
    _EMBEDDING_CACHE[key] = (reference, table)
    return table


class _StrongReference:
    """Stands in for a weak reference to an object that cannot have one (a plain dict)."""

    def __init__(self, target):
        self._target = target

    def __call__(self):
        return self._target


def _references_any_concept(code, known_concepts):
    return any(re.search(r"\b" + re.escape(name) + r"\b", code) for name in known_concepts)


def _code_path(base_dir, file):
    """The code file of an entry, which must lie inside `base_dir`."""
    if os.path.isabs(file) or ".." in file.replace("\\", "/").split("/"):
        raise LoadError("corpus entry file " + repr(file)
                         + " must be a relative path inside the corpus folder")
    root = os.path.realpath(base_dir or ".")
    path = os.path.realpath(os.path.join(root, file))
    if not path.startswith(root + os.sep):
        raise LoadError("corpus entry file " + repr(file) + " leads outside the corpus folder")
    return path


def select_few_shot_examples(corpus, base_dir, question="", k=6, suites=None, method="lexical",
                             embedding_model=_DEFAULT_EMBEDDING_MODEL, known_concepts=None):
    """The entries most relevant to `question`, best first, each with its code text."""
    candidates = [(suite, entry) for suite, entry in _iter_entries(corpus)
                  if suites is None or suite in suites]
    if method == "lexical":
        ranked = sorted(candidates, key=lambda pair: _score(question, pair[1]["question"]),
                        reverse=True)
    elif method == "embeddings":
        import numpy

        model = _get_embedding_model(embedding_model)
        table = _get_corpus_embeddings(corpus, embedding_model)
        target = model.encode([question], normalize_embeddings=True)[0]
        ranked = sorted(
            candidates,
            key=lambda pair: float(numpy.dot(target, table[(pair[0], pair[1]["id"])])),
            reverse=True)
    else:
        raise OptionError("unknown method " + repr(method) + "; expected 'lexical' or 'embeddings'")
    concepts = set(known_concepts) if known_concepts is not None else None
    examples = []
    for suite, entry in ranked:
        if len(examples) >= k:
            break
        with open(_code_path(base_dir, entry["file"]), "r", encoding="utf-8") as handle:
            code = handle.read()
        if concepts is not None and not _references_any_concept(code, concepts):
            continue
        examples.append({
            "suite": suite,
            "title": entry["title"] if "title" in entry else entry["id"],
            "question": entry["question"],
            "code": code,
        })
    return examples
