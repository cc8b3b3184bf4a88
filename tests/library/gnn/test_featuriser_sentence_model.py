"""The featuriser's sentence-embedding text encoding with the real all-MiniLM-L6-v2 model.

The oracle is the model's own `encode` of the same texts, loaded once for the module. The featuriser
loads its own copy by name on every fit (one per text property per call), so the cases are few.
"""

import importlib.util
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from morvik_duckdb.reasoners.predictive import predictive_transformer
from morvik_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from sentence_model import WIDTH, load_model

BIOS = ["a cat sleeps on the warm mat", "the bank raised interest rates", "a cat sleeps on the warm mat",
        None, ""]
AGES = [30.0, 40.0, 50.0, None, 20.0]
# Matrix columns follow the feature keys in text order: bio_dim_0, bio_dim_1, bio_dim_10, bio_dim_100, ...
KEY_ORDER = [int(key.rsplit("_", 1)[1]) for key in sorted("bio_dim_" + str(i) for i in range(WIDTH))]


class Ref:
    def __init__(self, concept, name):
        self.concept_ref = type("C", (), {"_concept_name": concept})()
        self.name = name


@pytest.fixture(scope="module")
def oracle():
    return load_model()


def as_input(frame, path):
    return pa.Table.from_pandas(frame, preserve_index=False) if path == "arrow" else frame


def embedded(oracle, texts):
    """The model's vectors of `texts` (a null read as the empty text), in the featuriser's column order."""
    return np.asarray(oracle.encode(["" if t is None else t for t in texts]))[:, KEY_ORDER]


@pytest.mark.parametrize("path, with_age, dtype", [
    ("frame", True, np.float64),
    ("arrow", True, np.float64),
    # Sentence vectors alone keep the type the model returns.
    ("arrow", False, np.float32),
])
def test_fit_transform_gives_the_models_vectors_in_row_order(oracle, path, with_age, dtype):
    frame = pd.DataFrame({"id": range(len(BIOS)), "bio": BIOS, "age": AGES})
    t = PropertyTransformer(text=[Ref("Person", "bio")], continuous=[Ref("Person", "age")] if with_age else None,
                            text_encoding="sentence_transformer")
    out = t.fit_transform("Person", as_input(frame, path))
    assert out.dtype == dtype
    assert out.shape == (len(BIOS), WIDTH + with_age)
    assert t.text_dims == {("Person", "bio"): WIDTH}
    assert isinstance(t.text_models[("Person", "bio")], predictive_transformer.SentenceTransformer)
    vectors = out[:, 1:] if with_age else out
    if with_age:  # "age" sorts before "bio_dim_*"; a null age is filled with 0.0 before the z-score
        ages = np.array([0.0 if a is None else a for a in AGES])
        np.testing.assert_allclose(out[:, 0], (ages - ages.mean()) / ages.std())
    np.testing.assert_allclose(vectors, embedded(oracle, BIOS), atol=1e-5)
    np.testing.assert_allclose(vectors[0], vectors[2], atol=1e-6)  # the same text, the same vector
    np.testing.assert_allclose(vectors[3], vectors[4], atol=1e-6)  # a null text is the empty text
    assert not np.allclose(vectors[0], vectors[1], atol=1e-2)


@pytest.fixture(scope="module")
def fitted():
    load_model()  # skips here where the model cannot be had
    t = PropertyTransformer(text=[Ref("Person", "bio")], text_encoding="sentence_transformer")
    train = pd.DataFrame({"bio": BIOS[:2]})
    return t, t.fit_transform("Person", train), t.text_models[("Person", "bio")]


@pytest.mark.parametrize("path", ["frame", "arrow"])
def test_transform_encodes_further_rows_with_the_fitted_model(oracle, fitted, path):
    t, at_fit, model = fitted
    later = ["interest rates fell again", None, BIOS[0], "a dog chases a ball"]
    out = t.transform("Person", as_input(pd.DataFrame({"bio": later}), path))
    assert out.shape == (len(later), WIDTH) and out.dtype == at_fit.dtype
    np.testing.assert_allclose(out, embedded(oracle, later), atol=1e-5)
    np.testing.assert_allclose(out[2], at_fit[0], atol=1e-5)
    # Nothing is fitted again: the same model object, the same width.
    assert t.text_models[("Person", "bio")] is model and t.text_dims == {("Person", "bio"): WIDTH}


def test_json_form_and_a_fitted_model_without_the_library(fitted, monkeypatch):
    t, _, _ = fitted
    form = json.loads(t.to_json())
    assert form["text"] == ["bio"] and form["text_dims"] == {"Person.bio": WIDTH}
    assert form["features"] == [
        {"concept": "Person", "column": "bio", "kind": "text", "encoding": "embedding", "width": WIDTH}]
    # Where the library is gone, a fitted model entry keeps its width as 64-bit float zeros.
    monkeypatch.setattr(predictive_transformer, "HAS_SENTENCE_TRANSFORMERS", False)
    out = t.transform("Person", pd.DataFrame({"bio": ["x", None]}))
    assert out.dtype == np.float64 and out.shape == (2, WIDTH) and not out.any()


def test_estimator_features_are_the_models_vectors_of_its_nodes(oracle, graph_class):
    """The estimator's own road: rows read from the database, fitted on the training nodes, all encoded."""
    from morvik_duckdb import Integer, Model, String
    from morvik_duckdb.reasoners.predictive import GNN

    m = Model("sentence_featuriser")
    try:
        person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{person} has {String:bio}")
        m.Property(f"{person} has {Integer:label}")
        edge = m.Concept("Edge", identify_by={"eid": Integer})
        src = m.Property(f"{edge} has {person:src}")
        dst = m.Property(f"{edge} has {person:dst}")
        bios = ["cats purr", "stocks rose", None, "kittens nap", "bonds fell", "", "a cat", "markets"]
        m.con.executemany("INSERT INTO person (id, bio, label) VALUES (?, ?, ?)",
                          [(i, bio, i % 2) for i, bio in enumerate(bios)])
        m.con.executemany("INSERT INTO edge (eid, src_id, dst_id) VALUES (?, ?, ?)",
                          [(i, i, (i + 1) % len(bios)) for i in range(len(bios))])
        p = person.ref()
        gnn = GNN(graph=graph_class(m, person, edge, src, dst),
                  property_transformer=PropertyTransformer(text=[person.bio], text_encoding="sentence_transformer"),
                  train=m.select(p.id, p.label).where(p.id < 4), validation=m.select(p.id, p.label).where(p.id >= 4),
                  eval_metric="accuracy", n_epochs=2, hidden_channels=8)
        gnn.fit()
        keys = [gnn.idx_to_node["Person"][i] for i in range(len(bios))]
        features = gnn.features_dict["Person"]
        assert features.shape == (len(bios), WIDTH)
        np.testing.assert_allclose(features, embedded(oracle, [bios[k] for k in keys]), atol=1e-5)
        assert gnn.property_transformer.text_dims == {("Person", "bio"): WIDTH}
        assert gnn.eval_score is not None
    finally:
        m.close()


HASH_ONLY = """
import sys
import pandas as pd
from morvik_duckdb.reasoners.predictive import predictive_transformer as pt

class Ref:
    concept_ref = type("C", (), {"_concept_name": "P"})()
    name = "t"

t = pt.PropertyTransformer(text=[Ref()])
t.fit_transform("P", pd.DataFrame({"t": ["a b"]}))
t.transform("P", pd.DataFrame({"t": ["c"]}))
t.to_json()
assert "sentence_transformers" not in sys.modules and "torch" not in sys.modules, "loaded for hashing"
"""


def test_hashing_never_imports_the_library():
    """Importing it costs seconds (torch, transformers): only the sentence encoding pays for it (the
    other tests here read `SentenceTransformer` from the module once it has)."""
    if importlib.util.find_spec("sentence_transformers") is None:
        pytest.skip("sentence-transformers is not installed: nothing that could be loaded early")
    import morvik_duckdb

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(morvik_duckdb.__file__)) + os.pathsep + env.get(
        "PYTHONPATH", "")
    subprocess.run([sys.executable, "-c", HASH_ONLY], check=True, env=env, timeout=300)
