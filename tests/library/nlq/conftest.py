"""Fixtures of the natural-language question tests: the demo model on a file."""

import hashlib
import os

import pytest

import nlq_demo_world as demo_world


@pytest.fixture
def demo(tmp_path):
    """(model, path of its database file); the model is closed afterwards."""
    path = str(tmp_path / "demo.db")
    model = demo_world.build(path)
    model.con.execute("CHECKPOINT")
    yield model, path
    model.close()


def file_digest(model, path):
    """The checksum of the database file after the model wrote out what it holds."""
    model.con.execute("CHECKPOINT")
    digest = hashlib.sha256()
    for name in (path, path + ".wal"):
        if os.path.exists(name):
            with open(name, "rb") as handle:
                digest.update(handle.read())
    return digest.hexdigest()
