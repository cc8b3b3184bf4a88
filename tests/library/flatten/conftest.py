"""Fixtures of the flattening tests."""

import pytest

from flatten_support import new_model


@pytest.fixture
def model():
    m = new_model()
    yield m
    m.close()
