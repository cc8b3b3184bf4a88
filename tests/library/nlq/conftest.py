"""Fixtures of the natural-language question tests: the demo model on a file."""

import pytest

import nlq_demo_world as demo_world


def _demo(folder):
    path = str(folder / "demo.db")
    model = demo_world.build(path)
    model.con.execute("CHECKPOINT")
    return model, path


@pytest.fixture
def demo(tmp_path):
    """(model, path of its database file); the model is closed afterwards."""
    model, path = _demo(tmp_path)
    yield model, path
    model.close()


@pytest.fixture(scope="module")
def shared_demo(tmp_path_factory):
    """The same, shared by the tests of a module that leave the model as they found it."""
    model, path = _demo(tmp_path_factory.mktemp("nlq"))
    yield model, path
    model.close()
