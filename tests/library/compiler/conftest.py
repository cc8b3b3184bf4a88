"""Fixtures of the compiler tests."""

import pytest

from compiler_fakes import close_models


@pytest.fixture(autouse=True)
def _close_each_tests_models():
    """A test's models close when it ends, not at exit: kept open, the models of the whole
    directory held thousands of threads, enough to starve the machine of them."""
    yield
    close_models()
