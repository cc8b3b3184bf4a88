"""The few-shot corpus: ranking, the concept filter, and reading only inside the corpus folder."""

import json

import pytest

from morvik_duckdb.nlq import load_corpus, select_few_shot_examples
from morvik_duckdb.nlq.corpus import _score


@pytest.fixture
def corpus_dir(tmp_path):
    (tmp_path / "a.py").write_text("rows = Orders.ref()  # ünïcode", encoding="utf-8")
    (tmp_path / "b.py").write_text("x = Customer.ref()", encoding="utf-8")
    (tmp_path / "c.py").write_text("y = OrderedDict()", encoding="utf-8")
    corpus = {
        "_meta": {"ignored": True},
        "tpch": [
            {"id": 1, "question": "total value of orders", "file": "a.py"},
            {"id": 2, "title": "cust", "question": "list customers", "file": "b.py"},
        ],
        "ldbc": [{"id": "L1", "question": "orders by value", "file": "c.py"}],
    }
    (tmp_path / "corpus.json").write_text(json.dumps(corpus, ensure_ascii=False), encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("question, candidate, score", [
    ("top orders by value", "highest-value unshipped purchases", 0),
    ("why? Orders", "why? orders", 2),
    ("why? Orders", "why orders", 1),
    ("top-10 items", "top-10 things", 1),
])
def test_lexical_score(question, candidate, score):
    assert _score(question, candidate) == score


def test_ranking_ties_and_the_concept_filter(corpus_dir):
    corpus = load_corpus(str(corpus_dir / "corpus.json"))
    ranked = select_few_shot_examples(corpus, str(corpus_dir), question="value of orders", k=3)
    assert [e["title"] for e in ranked] == [1, "L1", "cust"]
    assert list(ranked[0]) == ["suite", "title", "question", "code"]
    assert ranked[0]["code"].endswith("ünïcode")
    filtered = select_few_shot_examples(corpus, str(corpus_dir), question="value of orders",
                                        known_concepts=["Order", "Customer"])
    assert [e["title"] for e in filtered] == ["cust"]
    assert select_few_shot_examples(corpus, str(corpus_dir), k=0) == []
    assert select_few_shot_examples(corpus, str(corpus_dir), suites=["ldbc"])[0]["suite"] == "ldbc"
    with pytest.raises(ValueError, match="unknown method 'Lexical'"):
        select_few_shot_examples(corpus, str(corpus_dir), method="Lexical")


@pytest.mark.parametrize("file", ["/etc/passwd", "../outside.py", "sub/../../outside.py"])
def test_entry_files_outside_the_corpus_folder_are_refused(tmp_path, file):
    folder = tmp_path / "corpus"
    folder.mkdir()
    (tmp_path / "outside.py").write_text("secret")
    corpus = {"s": [{"id": 1, "question": "q", "file": file}]}
    with pytest.raises(ValueError, match="corpus"):
        select_few_shot_examples(corpus, str(folder))


def test_a_symlink_leading_out_is_refused(tmp_path):
    folder = tmp_path / "corpus"
    folder.mkdir()
    (tmp_path / "outside.py").write_text("secret")
    (folder / "link.py").symlink_to(tmp_path / "outside.py")
    with pytest.raises(ValueError, match="outside the corpus folder"):
        select_few_shot_examples({"s": [{"id": 1, "question": "q", "file": "link.py"}]}, str(folder))


def test_embeddings_without_the_package_names_the_install(corpus_dir, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    corpus = load_corpus(str(corpus_dir / "corpus.json"))
    with pytest.raises(ImportError, match="sentence-transformers"):
        select_few_shot_examples(corpus, str(corpus_dir), method="embeddings",
                                 embedding_model="nlq-test-no-model")
