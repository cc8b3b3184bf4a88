"""The attribute names that code outside `model/` reads or sets on a model object.

A model object is recognised by the name it goes by: the variable `model`, or the attribute
`.model` / `._model` of another object (`self.model`, `q.model`, `self._model`). Short names
(`m`, `mdl`) are left out: in this package `m` is nearly always a regular-expression match.
The modules where `model` names a learner of another library (a neural network in
`reasoners.predictive.predictive_nn`, `predictive_numpy` and `predictive_pretrain`, a fitted
estimator in `predictive_serving`, a sentence encoder in `predictive_transformer` and
`nlq.corpus`) are left out too.

A name counts when it is used as `model.NAME` (read, set or deleted), as the string of
`getattr` / `setattr` / `hasattr` / `delattr(model, "NAME")`, or as the string key of the
instance dictionary (`model.__dict__.get("NAME")`, `model.__dict__["NAME"] = ...`,
`.pop`, `.setdefault`): a read through `__dict__` is the same coupling with the name hidden.
`model.__dict__` itself is not a name.

A site *sets* the name when it assigns, deletes, calls `setattr`/`delattr`, or writes or
pops the key of `__dict__`.

Figures on 28 December 2026, before the rule state moved to the session: 109 names (72 private),
40 touched from more than one top-level package; `datalog_dirty` used at 27 sites, set at 24
(from proxy, query and reasoners).

Run as a script for the figures: `python3 tests/library/layers/model_attributes.py`.
"""

import ast
import collections
import functools

import import_graph

MODEL_PACKAGE = import_graph.PACKAGE + ".model"
NOT_A_MODEL = {
    import_graph.PACKAGE + ".reasoners.predictive.predictive_nn",
    import_graph.PACKAGE + ".reasoners.predictive.predictive_numpy",
    import_graph.PACKAGE + ".reasoners.predictive.predictive_pretrain",
    import_graph.PACKAGE + ".reasoners.predictive.predictive_serving",
    import_graph.PACKAGE + ".reasoners.predictive.predictive_transformer",
    import_graph.PACKAGE + ".nlq.corpus",
}

Use = collections.namedtuple("Use", "module line name sets")

_ATTRIBUTE_FUNCTIONS = {"getattr": False, "hasattr": False, "setattr": True, "delattr": True}
_DICT_METHODS = {"get": False, "pop": True, "setdefault": True}


def _is_model(node):
    if isinstance(node, ast.Name):
        return node.id == "model"
    return isinstance(node, ast.Attribute) and node.attr in ("model", "_model")


def _is_model_dict(node):
    return isinstance(node, ast.Attribute) and node.attr == "__dict__" and _is_model(node.value)


def _string(node):
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    return None


def _uses_in(module, tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and _is_model(node.value) and node.attr != "__dict__":
            yield Use(module, node.lineno, node.attr, not isinstance(node.ctx, ast.Load))
        elif isinstance(node, ast.Call) and len(node.args) >= 1:
            func = node.func
            if isinstance(func, ast.Name) and func.id in _ATTRIBUTE_FUNCTIONS and len(node.args) >= 2:
                name = _string(node.args[1])
                if _is_model(node.args[0]) and name is not None:
                    yield Use(module, node.lineno, name, _ATTRIBUTE_FUNCTIONS[func.id])
            elif isinstance(func, ast.Attribute) and func.attr in _DICT_METHODS and _is_model_dict(func.value):
                name = _string(node.args[0])
                if name is not None:
                    yield Use(module, node.lineno, name, _DICT_METHODS[func.attr])
        elif isinstance(node, ast.Subscript) and _is_model_dict(node.value):
            name = _string(node.slice)
            if name is not None:
                yield Use(module, node.lineno, name, not isinstance(node.ctx, ast.Load))


@functools.cache
def uses():
    """Every use of a model attribute name outside `model/` (a tuple, read once per run)."""
    found = []
    for module, (path, _is_package) in import_graph.modules().items():
        if module == MODEL_PACKAGE or module.startswith(MODEL_PACKAGE + ".") or module in NOT_A_MODEL:
            continue
        found.extend(use for use in _uses_in(module, import_graph._tree(path)) if use.name != "__dict__")
    return tuple(found)


def top_package(module):
    """The top-level package of a module (`query` for `morvik_duckdb.query.loader`; "" for the root)."""
    parts = module.split(".")
    return parts[1] if len(parts) > 1 else ""


def figures():
    """Names touched, private names, names touched from more than one top-level package."""
    by_name = collections.defaultdict(set)
    for use in uses():
        by_name[use.name].add(top_package(use.module))
    return {
        "names": len(by_name),
        "private": sum(1 for name in by_name if name.startswith("_")),
        "shared": sum(1 for packages in by_name.values() if len(packages) > 1),
    }


def sites_setting(name):
    """The sites outside `model/` that set one attribute name."""
    return [use for use in uses() if use.name == name and use.sets]


if __name__ == "__main__":
    print(figures())
    counted = collections.Counter(use.name for use in uses())
    for name, count in counted.most_common():
        packages = sorted({top_package(use.module) for use in uses() if use.name == name})
        print(f"{name:40} {count:4}  sets {len(sites_setting(name)):3}  {' '.join(packages)}")
