"""Embedding retrieval over the few-shot corpus with the real all-MiniLM-L6-v2 model.

The oracle is the model's own cosine ranking (its unit vectors' dot products), loaded once for the
module; the corpus loads its copy once per process and name.
"""

import json

import numpy as np
import pytest

from morvik_duckdb.nlq import cli, corpus as corpus_module, load_corpus, select_few_shot_examples
from sentence_model import load_model

# (suite, id, question) in corpus order; each entry's code names a concept of the command-line
# tests' model.
ENTRIES = [
    ("tpch", "cust", "list the customers who live in Germany"),
    ("tpch", "rev", "total revenue of all orders last year"),
    ("ldbc", "friends", "who are the friends of a given person"),
    ("ldbc", "ship", "average delivery time of shipments"),
]


@pytest.fixture(scope="module")
def oracle():
    return load_model()


@pytest.fixture
def corpus_dir(tmp_path):
    body = {"_meta": {"about": "retrieval cases"}}
    for suite, key, question in ENTRIES:
        (tmp_path / (key + ".py")).write_text("# example " + key + "\np = Person.ref()\n", encoding="utf-8")
        body.setdefault(suite, []).append({"id": key, "question": question, "file": key + ".py"})
    (tmp_path / "corpus.json").write_text(json.dumps(body), encoding="utf-8")
    return tmp_path


def ranked_ids(corpus_dir, question, method):
    corpus = load_corpus(str(corpus_dir / "corpus.json"))
    examples = select_few_shot_examples(corpus, str(corpus_dir), question=question, k=len(ENTRIES),
                                        method=method)
    return [e["title"] for e in examples]


@pytest.mark.parametrize("question, first, lexical_agrees", [
    # Shared words: both methods find the entry.
    ("customers living in Germany", "cust", True),
    # Paraphrases without a shared word of more than three letters: lexical keeps corpus order.
    ("How much money did the purchases bring in?", "rev", False),
    ("people somebody is befriended with", "friends", False),
    ("mean shipping duration for parcels", "ship", False),
])
def test_embeddings_rank_by_the_models_cosine(oracle, corpus_dir, question, first, lexical_agrees):
    ranked = ranked_ids(corpus_dir, question, "embeddings")
    vectors = oracle.encode([q for _, _, q in ENTRIES], normalize_embeddings=True)
    target = oracle.encode([question], normalize_embeddings=True)[0]
    cosine = vectors @ target
    assert ranked == [ENTRIES[i][1] for i in np.argsort(-cosine, kind="stable")]
    assert ranked[0] == first
    lexical = ranked_ids(corpus_dir, question, "lexical")
    assert (lexical[0] == first) is lexical_agrees
    if not lexical_agrees:
        assert lexical == [key for _, key, _ in ENTRIES]  # every score 0: corpus order


def test_the_command_line_passes_the_model_name_through(oracle, corpus_dir, tmp_path_factory, capsys):
    """`--embedding-model` reaches the corpus: here a local folder holding the model, as a user may give."""
    import nlq_cli_world as world

    folder = str(tmp_path_factory.mktemp("model") / "minilm")
    oracle.save(folder)
    argv = ["ask", "How much money did the purchases bring in?", "--model", "nlq_cli_world:model",
            "--generate-fn", "nlq_cli_world:generate", "--in-process",
            "--corpus", str(corpus_dir / "corpus.json"), "--corpus-base-dir", str(corpus_dir),
            "--retrieval-method", "embeddings", "--embedding-model", folder, "--k-examples", "1"]
    world.replies[:] = [world.GOOD]
    world.prompts.clear()
    assert cli.main(argv) == 0
    capsys.readouterr()
    assert folder in corpus_module._MODEL_CACHE
    [prompt] = world.prompts
    assert "# example rev" in prompt and "# example cust" not in prompt
