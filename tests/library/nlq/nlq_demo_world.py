"""The demo model on a database file, and the module-level rebuild function a child process needs."""

import os
import sys

_EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples"))
if _EXAMPLES not in sys.path:
    sys.path.insert(0, _EXAMPLES)

import demo_model  # noqa: E402

from morvik_duckdb import Model  # noqa: E402


def build(db_path):
    """The demo model with its rows and rules, on a file."""
    model = Model("demo", db_path=db_path)
    declared = demo_model.declare(model)
    demo_model.load(model)
    demo_model.rules(model, *declared)
    return model


def rebuild(connection):
    """The same model over an existing connection (the rows are already in the file)."""
    model = Model("demo", connection=connection)
    demo_model.declare(model)
    return model
