"""The featuriser: encodings, fitted state, the Arrow and frame paths, the JSON form and the word hash."""

import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from morvik_duckdb.reasoners.predictive.predictive_transformer import (
    PropertyTransformer,
    _djb2_hash_word,
    _text_hash_bucket,
)


class Ref:
    """A stand-in for a property reference: the concept it is read through and its column name."""

    def __init__(self, concept, name):
        self.concept_ref = type("C", (), {"_concept_name": concept})()
        self.name = name


def person(name):
    return Ref("Person", name)


@pytest.mark.parametrize("word, hashed, bucket", [
    ("abc", 193485963, 11),
    ("banana", -208545754, 6),
    ("é", 5857809, 1),
    ("", 5381, 5),
    ("\ud800", 5381 * 33 + 63, (5381 * 33 + 63) % 16),
])
def test_word_hash(word, hashed, bucket):
    assert _djb2_hash_word(word) == hashed
    assert _text_hash_bucket(word, 16) == bucket


def both_paths(frame):
    return [frame, pa.Table.from_pandas(frame, preserve_index=False)]


@pytest.mark.parametrize("kind", ["frame", "arrow"])
def test_fit_then_transform_uses_training_statistics(kind):
    train = pd.DataFrame({"age": [10.0, 12.0, 8.0], "city": ["b", "a", "b"]})
    later = pd.DataFrame({"age": [None, 14.0], "city": ["zzz", "b"]})
    if kind == "arrow":
        train, later = pa.Table.from_pandas(train), pa.Table.from_pandas(later)
    t = PropertyTransformer(category=[person("city")], continuous=[person("age")])
    fitted = t.fit_transform("Person", train)
    assert t.category_maps[("Person", "city")] == {"a": 0, "b": 1}
    mean, std = t.continuous_stats[("Person", "age")]
    assert (mean, std) == pytest.approx((10.0, np.std([10.0, 12.0, 8.0])))
    # Keys sort as "age" < "city": z-score first, category code second.
    np.testing.assert_allclose(fitted[:, 1], [1, 0, 1])
    out = t.transform("Person", later)
    # A null age encodes as (0 - mean) / std; an unseen category as 0.
    np.testing.assert_allclose(out[:, 0], [(0.0 - mean) / std, (14.0 - mean) / std])
    np.testing.assert_allclose(out[:, 1], [0, 1])


@pytest.mark.parametrize("frame", both_paths(pd.DataFrame({"d": ["2000-03-15", "not a date"]})),
                         ids=["frame", "arrow"])
def test_datetime_features(frame):
    t = PropertyTransformer(datetime=[person("d")])
    out = t.fit_transform("Person", frame)
    # d_day < d_dayofweek < d_month < d_year; 15 March 2000 is a Wednesday.
    np.testing.assert_allclose(out[0], [14 / 31, 2 / 7, 2 / 12, 0.0])
    np.testing.assert_allclose(out[1], [0.0, 0.0, 0.0, 0.0])


def test_text_hash_counts_and_key_order():
    t = PropertyTransformer(text=[person("t")])
    out = t.fit_transform("Person", pd.DataFrame({"t": ["Hello hello", "   ", None]}))
    assert out.shape == (3, 16)
    bucket = _text_hash_bucket("hello", 16)
    # Columns are ordered t_dim_0, t_dim_1, t_dim_10, ..., t_dim_15, t_dim_2, ...
    order = sorted("t_dim_" + str(i) for i in range(16))
    assert out[0, order.index("t_dim_" + str(bucket))] == 2.0
    assert out[0].sum() == 2.0 and not out[1].any() and not out[2].any()
    assert t.text_models[("Person", "t")] == "hash_fallback" and t.text_dims[("Person", "t")] == 16


@pytest.mark.parametrize("setup, expected", [
    pytest.param({"continuous": [Ref("Company", "age")]}, [[0.0], [0.0]], id="other-concept"),
    pytest.param({"continuous": [person("missing")]}, [[0.0], [0.0]], id="column-absent"),
    pytest.param({"continuous": [person("age")]}, [[0.0], [0.0]], id="constant-column"),
])
def test_nothing_to_encode_gives_zero_column(setup, expected):
    t = PropertyTransformer(**setup)
    np.testing.assert_allclose(t.fit_transform("Person", pd.DataFrame({"age": [3.0, 3.0]})), expected)


def test_category_only_matrix_is_integer_and_category_wins_over_continuous():
    t = PropertyTransformer(category=[person("c")], continuous=[person("c")])
    out = t.fit_transform("Person", pd.DataFrame({"c": ["9", "10", None]}))
    assert out.dtype == np.int64
    # "10" < "9" < "missing" by code point.
    np.testing.assert_array_equal(out[:, 0], [1, 0, 2])


def test_to_json_lists_each_name_once_and_keys_state_by_concept():
    t = PropertyTransformer(category=[person("c")], continuous=[person("c"), person("age"), Ref("Company", "age")],
                            integer=[person("age"), person("n")], text=[person("t")])
    t.fit_transform("Person", pd.DataFrame({"c": ["x"], "age": [1.0], "n": [2], "t": ["a"]}))
    t.fit_transform("Company", pd.DataFrame({"age": [5.0, 7.0]}))
    form = json.loads(t.to_json())
    assert list(form) == ["category", "continuous", "datetime", "integer", "text",
                          "category_maps", "continuous_stats", "text_dims", "features"]
    assert form["category"] == ["c"]
    assert form["continuous"] == ["age"]
    assert form["integer"] == ["n"]
    assert set(form["continuous_stats"]) == {"Person.c", "Person.age", "Person.n", "Company.age"}
    assert form["continuous_stats"]["Company.age"] == [6.0, 1.0]
    assert form["text_dims"] == {"Person.t": 16}


def test_bad_text_encoding_is_refused_at_construction():
    with pytest.raises(ValueError, match=r"must be one of \['hash', 'sentence_transformer'\], got 'bag'"):
        PropertyTransformer(text_encoding="bag")


def test_sentence_encoding_without_the_library_is_refused_at_construction(monkeypatch):
    from morvik_duckdb.reasoners.predictive import predictive_transformer

    # As the probe leaves it when the import fails (set directly, so the test does not import it).
    monkeypatch.setitem(vars(predictive_transformer), "HAS_SENTENCE_TRANSFORMERS", False)
    with pytest.raises(RuntimeError, match=r"requires the `sentence-transformers` package \(pip install "
                                           r'"morvik_duckdb\[gnn\]" or "morvik_duckdb\[nlq\]"'):
        PropertyTransformer(text=[person("t")], text_encoding="sentence_transformer")
    assert PropertyTransformer(text_encoding="hash").text_encoding == "hash"


def test_features_list_names_concept_and_column_apart():
    """Names with full stops: the dotted keys collide, the features list keeps both entries apart."""
    t = PropertyTransformer(continuous=[Ref("A.b", "c"), Ref("A", "b.c")], category=[Ref("A", "k")],
                            datetime=[Ref("A", "d")], text=[Ref("A", "t")])
    t.fit_transform("A.b", pd.DataFrame({"c": [1.0, 3.0]}))
    t.fit_transform("A", pd.DataFrame({"b.c": [10.0, 30.0], "k": ["x", None], "d": ["2000-01-01", None],
                                       "t": ["a", "b"]}))
    form = json.loads(t.to_json())
    assert list(form["continuous_stats"]) == ["A.b.c"]
    assert form["features"] == [
        {"concept": "A.b", "column": "c", "kind": "continuous", "stats": [2.0, 1.0]},
        {"concept": "A", "column": "b.c", "kind": "continuous", "stats": [20.0, 10.0]},
        {"concept": "A", "column": "k", "kind": "category", "map": {"missing": 0, "x": 1}},
        {"concept": "A", "column": "d", "kind": "datetime"},
        {"concept": "A", "column": "t", "kind": "text", "encoding": "hash", "width": 16},
    ]
