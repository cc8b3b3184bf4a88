"""The featuriser against the golden vectors the engine's reader is tested against too.

tests/fixtures/featuriser_golden.json holds feature rows, lower-cased word lists
and word hashes; the engine's C++ test rebuilds the same rows from the JSON
form, so a change on either side shows as a failure on that side.
"""

import json
import os

import numpy as np
import pandas as pd
import pytest

from morvik_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer, _djb2_hash_word

GOLDEN_PATH = os.path.join(os.path.dirname(__file__), "..", "..", "fixtures", "featuriser_golden.json")


class Ref:
    def __init__(self, concept, name):
        self.concept_ref = type("C", (), {"_concept_name": concept})()
        self.name = name


@pytest.fixture(scope="module")
def golden():
    with open(GOLDEN_PATH, encoding="utf-8") as f:
        return json.load(f)


def _transformer(case):
    kinds = {"numeric": "continuous", "category": "category", "datetime": "datetime", "text": "text"}
    lists = {}
    for column in case["columns"]:
        lists.setdefault(kinds[column["kind"]], []).append(Ref(case["concept"], column["name"]))
    # The golden featuriser also lists an age of another concept, fitted on two rows of its own.
    lists["continuous"].append(Ref("Company", "age"))
    integer = [ref for ref in lists["continuous"] if ref.name == "n"]
    lists["continuous"] = [ref for ref in lists["continuous"] if ref.name != "n"]
    return PropertyTransformer(integer=integer, **lists)


def test_feature_rows_and_json_form(golden):
    for case in golden["cases"]:
        frame = pd.DataFrame({c["name"]: c["values"] for c in case["columns"]})
        t = _transformer(case)
        t.fit_transform(case["concept"], frame.iloc[:case["fit_rows"]])
        t.fit_transform("Company", pd.DataFrame({"age": [5.0, 7.0]}))
        rows = np.asarray(t.transform(case["concept"], frame), dtype=np.float32)
        np.testing.assert_array_equal(rows, np.asarray(case["features"], dtype=np.float32))
        assert json.loads(t.to_json()) == json.loads(case["json"])
        dotted = {k: v for k, v in json.loads(t.to_json()).items() if k != "features"}
        assert dotted == json.loads(case["json_dotted_keys"])


def test_lower_casing_splitting_and_hashes(golden):
    for entry in golden["words"]:
        assert entry["text"].lower().split() == entry["words"], entry["text"]
    for entry in golden["hashes"]:
        assert _djb2_hash_word(entry["word"]) == entry["hash"]
        assert _djb2_hash_word(entry["word"]) % 16 == entry["bucket"]
