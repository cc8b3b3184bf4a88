"""Fixtures of the flattening tests."""

import pytest

from engine_release import close_model_and_connection
from flatten_support import new_model


@pytest.fixture
def model():
    m = new_model()
    yield m
    # The connection is the test's: it goes with the model.
    close_model_and_connection(m)
