"""Seeds of the randomized differential tests: the suite's fixed ones, or more for a hunt."""

import os


def fuzz_seeds(variable, default):
    """The seeds named by the environment variable `variable`, a count (`300`) or a range
    (`100-400`); `default` when it is not set."""
    text = os.environ.get(variable)
    if not text:
        return list(default)
    if "-" in text:
        low, high = text.split("-")
        return list(range(int(low), int(high)))
    return list(range(int(text)))
