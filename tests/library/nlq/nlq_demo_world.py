"""The demo model on a database file, and the module-level rebuild function a child process needs."""

import hashlib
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


def probe_child_limits(workdir, outside):
    """In a fresh process: install the child's limits, then try what generated code must not do."""
    import subprocess

    from morvik_duckdb.nlq.sandbox import _limit_child_resources

    _limit_child_resources(workdir, 5)
    outcomes = {}
    attempts = {
        "write inside": lambda: open(os.path.join(workdir, "ok.txt"), "w").close(),
        "write outside": lambda: open(outside, "w").close(),
        "append outside": lambda: open(outside, "a").close(),
        "os.open outside": lambda: os.close(os.open(outside, os.O_WRONLY | os.O_CREAT)),
        "read outside": lambda: open(__file__).close(),
        "subprocess": lambda: subprocess.run(["true"]),
        "os.system": lambda: os.system("true"),
        "remove": lambda: os.remove(__file__ + ".nope"),
    }
    for name, attempt in attempts.items():
        try:
            attempt()
            outcomes[name] = "ran"
        except PermissionError:
            outcomes[name] = "refused"
        except OSError:
            outcomes[name] = "failed"
    return outcomes


def file_digest(model, path):
    """The checksum of the database file after the model wrote out what it holds."""
    model.con.execute("CHECKPOINT")
    digest = hashlib.sha256()
    for name in (path, path + ".wal"):
        if os.path.exists(name):
            with open(name, "rb") as handle:
                digest.update(handle.read())
    return digest.hexdigest()
