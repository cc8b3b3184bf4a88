"""Nodes are told apart by their classes, and their fields read as attributes.

Two measures over the package's source, each held under a ceiling that may
only come down:

- kind-name dispatch sites: every comparison (`==`, `!=`, `in`, `not in`)
  one of whose operands is a class name: `type(x).__name__`,
  `x.__class__.__name__`, a call of `kind_name` or of a module's `_kind`
  helper, or a string (or a tuple, list or set of strings) naming a class the
  package defines (unless the other side is a subscript: a record's field holds
  declaration text, not a class); and every call of `kind_name` or `_kind` that is no operand
  of a comparison (`kind = _kind(x)`, compared later). A class name read to
  build a message is no dispatch.
- `read_field` and `has_field` calls: the readers of node fields from before
  node classes declared their fields. They are gone; a field is read as an
  attribute after an `isinstance` test, or by `field_of` in the walks that
  read one field name off nodes of any kind.
"""

import ast
import pathlib

import pytest

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[3] / "src" / "morvik_duckdb"

KIND_DISPATCH_CEILING = 7
FIELD_READER_CEILING = 0


def _is_class_name(node):
    """`type(x).__name__` or `x.__class__.__name__`."""
    if not (isinstance(node, ast.Attribute) and node.attr == "__name__"):
        return False
    owner = node.value
    if isinstance(owner, ast.Call) and isinstance(owner.func, ast.Name) and owner.func.id == "type":
        return True
    return isinstance(owner, ast.Attribute) and owner.attr == "__class__"


def _called_name(node):
    if not isinstance(node, ast.Call):
        return None
    func = node.func
    if isinstance(func, ast.Name):
        return func.id
    if isinstance(func, ast.Attribute):
        return func.attr
    return None


def _package_class_names():
    names = set()
    for path in PACKAGE_DIR.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(), filename=str(path))):
            if isinstance(node, ast.ClassDef):
                names.add(node.name)
    return frozenset(names)


_CLASS_NAMES = None


def _names_classes(node, class_names):
    if isinstance(node, ast.Constant):
        return isinstance(node.value, str) and node.value in class_names
    if isinstance(node, (ast.Tuple, ast.List, ast.Set)) and node.elts:
        return all(_names_classes(item, class_names) for item in node.elts)
    return False


def kind_dispatch_sites(tree, class_names=None):
    """Lines of the kind-name dispatch sites of one module (see the module's docstring)."""
    global _CLASS_NAMES
    if class_names is None:
        if _CLASS_NAMES is None:
            _CLASS_NAMES = _package_class_names()
        class_names = _CLASS_NAMES
    sites = []
    operands_seen = set()
    for node in ast.walk(tree):
        if not isinstance(node, ast.Compare):
            continue
        operands = [node.left, *node.comparators]
        # A record's field (`r["type"] == "Concept"`) compared with a name is declaration
        # text, not an object's class.
        names_compared = not any(isinstance(o, ast.Subscript) for o in operands) and any(
            _names_classes(o, class_names) for o in operands
        )
        if names_compared or any(
            _is_class_name(o) or _called_name(o) in ("kind_name", "_kind") for o in operands
        ):
            sites.append(node.lineno)
        operands_seen.update(id(o) for o in operands)
    for node in ast.walk(tree):
        if _called_name(node) in ("kind_name", "_kind") and id(node) not in operands_seen:
            sites.append(node.lineno)
    return sites


def field_reader_calls(tree):
    return [
        node.lineno
        for node in ast.walk(tree)
        if _called_name(node) in ("read_field", "has_field")
    ]


def _count(measure):
    found = {}
    for path in sorted(PACKAGE_DIR.rglob("*.py")):
        lines = measure(ast.parse(path.read_text(), filename=str(path)))
        if lines:
            found[str(path.relative_to(PACKAGE_DIR))] = lines
    return found


def _total(found):
    return sum(len(lines) for lines in found.values())


def test_kind_dispatch_sites_stay_under_the_ceiling():
    found = _count(kind_dispatch_sites)
    assert _total(found) <= KIND_DISPATCH_CEILING, {k: len(v) for k, v in found.items()}


def test_field_reader_calls_stay_under_the_ceiling():
    found = _count(field_reader_calls)
    assert _total(found) <= FIELD_READER_CEILING, {k: len(v) for k, v in found.items()}


@pytest.mark.parametrize(
    ("source", "kind_sites", "reader_calls"),
    [
        ('if kind_name(x) == "Query": pass', 1, 0),
        ('kind = _kind(x)\nif kind in ("A", "B"): pass', 2, 0),
        ('if name == "Query": pass', 1, 0),
        ('if record["type"] == "Concept": pass', 0, 0),
        ('if op in ("+", "-"): pass', 0, 0),
        ('if type(x).__name__ == "Property": pass', 1, 0),
        ('if "Concept" in x.__class__.__name__: pass', 1, 0),
        # A class name in a message is no dispatch; a reader call is one read.
        ('raise TypeError(type(x).__name__ + " is not a node")', 0, 0),
        ('y = read_field(x, "left") if has_field(x, "left") else None', 0, 2),
        ("if isinstance(x, Query): pass", 0, 0),
    ],
)
def test_the_measures_count_what_they_say(source, kind_sites, reader_calls):
    tree = ast.parse(source)
    assert len(kind_dispatch_sites(tree, frozenset({"Query", "A", "B", "Property", "Concept"}))) == kind_sites
    assert len(field_reader_calls(tree)) == reader_calls
