"""The library raises its refusals as classes of its own: the builtin raises left, held as a ceiling.

A refusal of a user's input is raised as a class of `sql/refusals.py` (a `MorvikError` that is
also the builtin it stands for). What still raises or builds a bare `ValueError`, `TypeError`,
`RuntimeError`, `KeyError` or `NotImplementedError` is a check of the library's own invariants,
an abstract method, or a protocol's error (`__getitem__`'s `KeyError`). Their number may fall,
never grow: a new refusal takes the class of the mistake it names.

Run as a script to list them: `python3 tests/library/layers/test_builtin_raises.py`.
"""

import ast
import pathlib
import sys

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[3] / "src" / "morvik_duckdb"

BUILTINS = frozenset({"ValueError", "TypeError", "RuntimeError", "KeyError", "NotImplementedError"})

# The builtin errors raised or built in the package, and the modules they are in (417 raises
# in 94 modules before the refusal classes).
BUILTIN_RAISE_CEILING = 28
BUILTIN_RAISE_MODULE_CEILING = 17


def _builtin_name(node):
    """The builtin error that `node` raises or builds (`ValueError` or `ValueError(...)`), or None."""
    if isinstance(node, ast.Call):
        node = node.func
    if isinstance(node, ast.Name) and node.id in BUILTINS:
        return node.id
    return None


def builtin_raises():
    """(module path, line, builtin) of each bare builtin error the package raises or builds.

    A `raise X` or `raise X(...)` counts, and so does a call `X(...)` outside a raise that
    builds one for a caller to raise (a `return ValueError(...)`); names in `except` clauses
    and `isinstance` tests are no raise."""
    found = []
    for path in sorted(PACKAGE_DIR.rglob("*.py")):
        tree = ast.parse(path.read_text())
        raised = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Raise) and node.exc is not None:
                exc = node.exc.body if isinstance(node.exc, ast.IfExp) else node.exc
                options = [exc] + ([node.exc.orelse] if isinstance(node.exc, ast.IfExp) else [])
                for option in options:
                    name = _builtin_name(option)
                    if name is not None:
                        raised.add(id(option))
                        found.append((path.relative_to(PACKAGE_DIR).as_posix(), option.lineno, name))
        for node in ast.walk(tree):
            if isinstance(node, ast.Call) and id(node) not in raised and _builtin_name(node) is not None:
                found.append((path.relative_to(PACKAGE_DIR).as_posix(), node.lineno, node.func.id))
    return found


def test_the_builtin_raises_left_stay_under_their_ceiling():
    found = builtin_raises()
    assert len(found) > 0  # the package was read
    assert len(found) <= BUILTIN_RAISE_CEILING, found
    assert len({module for module, _line, _name in found}) <= BUILTIN_RAISE_MODULE_CEILING


def test_the_count_sees_each_way_of_raising_a_builtin(tmp_path, monkeypatch):
    source = (
        "def f(x):\n"
        "    if x:\n"
        "        raise ValueError('a')\n"
        "    raise NotImplementedError\n"
        "def g(x):\n"
        "    return KeyError(x)\n"
        "def h(x):\n"
        "    raise ValueError('t') if x else TypeError('u')\n"
        "def fine(x):\n"
        "    try:\n"
        "        raise LookupError(x)\n"
        "    except ValueError:\n"
        "        return isinstance(x, TypeError)\n"
    )
    (tmp_path / "m.py").write_text(source)
    monkeypatch.setattr(sys.modules[__name__], "PACKAGE_DIR", tmp_path)
    assert sorted(builtin_raises()) == [
        ("m.py", 3, "ValueError"), ("m.py", 4, "NotImplementedError"), ("m.py", 6, "KeyError"),
        ("m.py", 8, "TypeError"), ("m.py", 8, "ValueError"),
    ]


if __name__ == "__main__":
    for module, line, name in builtin_raises():
        print(module + ":" + str(line) + ": " + name)
