"""The real sentence-embedding model that the featuriser and the corpus name, loaded once per test module.

The model comes from the Hugging Face hub by name, through sentence-transformers, as a user gets it.
Outside CI a machine without the library or without the hub skips these tests, with the reason. In CI
(CI set) both are installed and reachable, so a failure to load fails the test: a skip there would
hide that the road went untested.
"""

import os

import pytest

MODEL_NAME = "all-MiniLM-L6-v2"
WIDTH = 384


def load_model(name=MODEL_NAME):
    """The loaded SentenceTransformer for `name`, or a skip with the reason it cannot be had here."""
    in_ci = bool(os.environ.get("CI"))
    try:
        from sentence_transformers import SentenceTransformer
    except ImportError as error:
        if in_ci:
            raise
        pytest.skip("sentence-transformers is not installed (pip install \".[gnn]\" or \".[nlq]\"): " + str(error))
    import torch

    # One torch thread: on a shared, loaded machine its spinning worker threads slow encoding many times over.
    torch.set_num_threads(1)
    try:
        return SentenceTransformer(name)
    except Exception as error:  # noqa: BLE001 - whatever the hub client raises when it cannot answer
        if in_ci:
            raise
        pytest.skip("the model " + repr(name) + " cannot be had from the Hugging Face hub here: "
                    + type(error).__name__ + ": " + str(error))
