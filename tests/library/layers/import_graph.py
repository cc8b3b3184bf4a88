"""The package's import graph, read from the import statements of its source.

Every `import` and `from ... import` counts, at module level or inside a
function; relative imports are resolved against the importing module. Only
imports of the package's own modules make edges: third-party imports (torch,
pyarrow, ...) may stay lazy wherever they are.

Beside the imports, two kinds of string look-up reach a module without an
import statement naming it, and are read here too:

- registry reads: a class found by its name in the node registry
  (`node_classes().X`, a name bound to `node_classes()` then `.X`, `kind("X")`,
  class names handed to `_classes_named` or as the stop kinds of `reachable`).
  A read reaches the module that defines the class. The families
  `window_kinds` and `aggregate_kinds` are no class names: the model hands
  them down at start-up.
- module look-ups: a string naming a module of the package
  (`importlib.import_module("morvik_duckdb.std")`, `late_module("reasoners.rules.x")`).

Run as a script for the figures: `python3 tests/library/layers/import_graph.py`.
"""

import ast
import collections
import functools
import pathlib
import sys

import networkx

PACKAGE = "morvik_duckdb"
PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[3] / "src" / PACKAGE

# Lowest first. A module may import from its own layer or any layer below it,
# never from one above. Subpackages of `reasoners` share one layer and may use
# each other. The root module `fivm` (seeding an incremental view from its
# table) needs only SQL; the package root, `semantics`, `nlq` and `rpq` sit on top.
LAYERS = (
    ("sql", "fivm"),
    ("schema",),
    ("dsl",),
    ("std",),
    ("optimizer",),
    ("compiler",),
    ("query",),
    ("proxy",),
    ("reasoners",),
    ("model",),
    ("", "semantics", "nlq", "rpq"),
)

Import = collections.namedtuple("Import", "importer imported line in_function")
Read = collections.namedtuple("Read", "reader name home line")


@functools.cache
def _tree(path):
    """The syntax tree of a package module, read once per run."""
    return ast.parse(path.read_text(), filename=str(path))


def _module_name(path):
    parts = list(path.relative_to(PACKAGE_DIR).with_suffix("").parts)
    is_package = parts[-1] == "__init__"
    if is_package:
        parts.pop()
    return ".".join([PACKAGE, *parts]), is_package


def modules():
    """Module name -> (path, is_package) for every module of the package."""
    found = {}
    for path in sorted(PACKAGE_DIR.rglob("*.py")):
        name, is_package = _module_name(path)
        found[name] = (path, is_package)
    return found


def _resolved_names(module, is_package, node, known):
    """The package modules one import statement reaches."""
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    if node.level:
        base = (module if is_package else module.rsplit(".", 1)[0]).split(".")
        base = base[: len(base) - (node.level - 1)]
        origin = ".".join(base + ([node.module] if node.module else []))
    else:
        origin = node.module or ""
    # `from pkg import sub` reaches the submodule when there is one.
    return [
        origin + "." + alias.name if origin + "." + alias.name in known else origin
        for alias in node.names
    ]


def _owning_module(name, known):
    while name not in known:
        if "." not in name:
            return None
        name = name.rsplit(".", 1)[0]
    return name


def _imports_of(module, path, is_package, known):
    tree = _tree(path)
    found = []

    def visit(node, in_function):
        for child in ast.iter_child_nodes(node):
            nested = in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
            if isinstance(child, (ast.Import, ast.ImportFrom)):
                for name in _resolved_names(module, is_package, child, known):
                    if name != PACKAGE and not name.startswith(PACKAGE + "."):
                        continue
                    target = _owning_module(name, known)
                    if target is not None and target != module:
                        found.append(Import(module, target, child.lineno, in_function))
            visit(child, nested)

    visit(tree, False)
    # One statement naming several things of one module is one import.
    return sorted(set(found))


def imports():
    """Every import statement of a package module by another package module."""
    known = modules()
    found = []
    for module, (path, is_package) in known.items():
        found.extend(_imports_of(module, path, is_package, known))
    return found


def layer_of(module):
    """The index in LAYERS of the layer a module belongs to."""
    top = module.split(".")[1] if "." in module else ""
    for index, members in enumerate(LAYERS):
        if top in members:
            return index
    raise LookupError(f"{module} is in no layer: add its package to LAYERS")


def upward(found):
    """The imports that run from a lower layer to a higher one."""
    return [i for i in found if layer_of(i.importer) < layer_of(i.imported)]


def circles(found):
    """The strongly connected components of the package's module graph, largest first."""
    return _circles_of(found)


def _circles_of(found):
    """The strongly connected components of the graph the imports make, largest first."""
    graph = networkx.DiGraph()
    graph.add_edges_from((i.importer, i.imported) for i in found)
    return sorted((sorted(c) for c in networkx.strongly_connected_components(graph)), key=len, reverse=True)


def package_of(module):
    """The package a module is filed in (`reasoners.x` and `semantics.x` apart); a root module by its name."""
    parts = module.split(".")[1:]
    if not parts:
        return "(root)"
    if len(parts) >= 2 and parts[0] in ("reasoners", "semantics"):
        return ".".join(parts[:2])
    return parts[0]


def package_map(found):
    """(importing package, imported package) -> number of module pairs, across packages only."""
    counts = collections.Counter()
    for importer, imported in {(i.importer, i.imported) for i in found}:
        a, b = package_of(importer), package_of(imported)
        if a != b:
            counts[(a, b)] += 1
    return counts


# The functions that take class names of the registry: the names they are given are read.
_NAME_TAKERS = {"_classes_named": 0, "reachable": 1}


def class_homes():
    """Class name -> the module that defines it (the registry's names: no leading underscore)."""
    homes = {}
    for module, (path, _is_package) in modules().items():
        for node in ast.walk(_tree(path)):
            if isinstance(node, ast.ClassDef):
                homes.setdefault(node.name.lstrip("_"), module)
    return homes


def _module_constants(tree):
    """Name -> value node of every plain assignment at a module's top level."""
    return {
        target.id: node.value
        for node in tree.body
        if isinstance(node, ast.Assign)
        for target in node.targets
        if isinstance(target, ast.Name)
    }


def _string_names(node, constants):
    """The strings of a literal collection, or of a module constant bound to one."""
    if isinstance(node, ast.Name) and node.id in constants:
        node = constants[node.id]
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in ("frozenset", "set", "tuple"):
        node = node.args[0] if node.args else None
    if isinstance(node, (ast.Tuple, ast.List, ast.Set)):
        return [e.value for e in node.elts if isinstance(e, ast.Constant) and isinstance(e.value, str)]
    return []


def _registry_reads_of(tree):
    """(line, class name) of every registry read in one module's syntax tree."""
    constants = _module_constants(tree)
    # Functions that hand the registry on (`def _c(): return node_classes()`).
    registries = {"node_classes"}
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and any(
            isinstance(r, ast.Return) and _called(r.value) == "node_classes" for r in ast.walk(node)
        ):
            registries.add(node.name)

    def is_registry(node):
        return _called(node) in registries

    found = set()
    for scope in ast.walk(tree):
        if not isinstance(scope, (ast.Module, ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        bound = {
            target.id
            for node in ast.walk(scope)
            if isinstance(node, ast.Assign) and is_registry(node.value)
            for target in node.targets
            if isinstance(target, ast.Name)
        }
        for node in ast.walk(scope):
            if isinstance(node, ast.Attribute) and (
                is_registry(node.value) or (isinstance(node.value, ast.Name) and node.value.id in bound)
            ):
                found.add((node.lineno, node.attr))
    for node in ast.walk(tree):
        name = _called(node)
        if name == "kind" and node.args and isinstance(node.args[0], ast.Constant):
            found.add((node.lineno, node.args[0].value))
        elif name in _NAME_TAKERS and len(node.args) > _NAME_TAKERS[name]:
            for text in _string_names(node.args[_NAME_TAKERS[name]], constants):
                found.add((node.lineno, text))
    return sorted(found)


def _called(node):
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
        return node.func.id
    return None


def registry_reads():
    """Every read of a class by its name in the node registry that names a class of the package."""
    homes = class_homes()
    found = []
    for module, (path, _is_package) in modules().items():
        for line, name in _registry_reads_of(_tree(path)):
            if name in homes:
                found.append(Read(module, name, homes[name], line))
    return found


def upward_reads(found):
    """The registry reads of a class of a higher layer."""
    return [r for r in found if layer_of(r.reader) < layer_of(r.home)]


# The calls that load a module named by a string: the string is a look-up of that module.
_MODULE_LOADERS = ("import_module", "__import__", "late_module")


def _module_look_ups_of(module, tree, known):
    """(line, module) of every module a loading call of one module's code names by a string.

    The string is a literal or a module constant; relative to the package when it names no
    module as it stands (`late_module("reasoners.rules.model_rules")`).
    """
    constants = _module_constants(tree)
    found = set()
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and node.args):
            continue
        func = node.func
        name = func.id if isinstance(func, ast.Name) else func.attr if isinstance(func, ast.Attribute) else None
        if name not in _MODULE_LOADERS:
            continue
        argument = node.args[0]
        if isinstance(argument, ast.Name):
            argument = constants.get(argument.id)
        if not (isinstance(argument, ast.Constant) and isinstance(argument.value, str)):
            continue
        for target in (argument.value, PACKAGE + "." + argument.value):
            if target in known:
                if target != module:
                    found.add((node.lineno, target))
                break
    return sorted(found)


def module_look_ups():
    """Every string naming a package module, as an import of it (`in_function` left False)."""
    known = modules()
    found = []
    for module, (path, _is_package) in known.items():
        tree = _tree(path)
        found.extend(Import(module, target, line, False) for line, target in _module_look_ups_of(module, tree, known))
    return found


def look_up_circles(found_imports, found_reads, found_look_ups):
    """The circles of the graph the imports, the module look-ups and the registry reads make."""
    edges = list(found_imports) + list(found_look_ups)
    edges.extend(Import(r.reader, r.home, r.line, False) for r in found_reads if r.reader != r.home)
    return _circles_of(edges)


def main():
    found = imports()
    pairs = {(i.importer, i.imported) for i in found}
    up = upward(found)
    print(f"modules {len(modules())}, module-to-module imports {len(pairs)}")
    print(f"import statements {len(found)}, inside functions {sum(i.in_function for i in found)}")
    print(f"upward import statements {len(up)}, inside functions {sum(i.in_function for i in up)}")
    print("largest circles", [len(c) for c in circles(found)[:5]])
    reads, look_ups = registry_reads(), module_look_ups()
    print(f"registry reads {len(reads)}, of a higher layer's class {len(upward_reads(reads))}")
    print(f"module look-ups by name {len(look_ups)}")
    print("largest circles through look-ups", [len(c) for c in look_up_circles(found, reads, look_ups)[:5]])
    if "-r" in sys.argv:
        for r in sorted(upward_reads(reads)):
            print(f"  {r.reader}:{r.line} -> {r.name} ({r.home})")
    if "-v" in sys.argv:
        for i in sorted(up):
            print(f"  {i.importer}:{i.line} -> {i.imported}")
    if "-m" in sys.argv:
        for (a, b), n in sorted(package_map(found).items()):
            print(f"  {a} -> {b}: {n}")


if __name__ == "__main__":
    main()
