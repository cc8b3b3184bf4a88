"""The package's import graph, read from the import statements of its source.

Every `import` and `from ... import` counts, at module level or inside a
function; relative imports are resolved against the importing module. Only
imports of the package's own modules make edges: third-party imports (torch,
pyarrow, ...) may stay lazy wherever they are.

Run as a script for the figures: `python3 tests/library/layers/import_graph.py`.
"""

import ast
import collections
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
    tree = ast.parse(path.read_text(), filename=str(path))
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


def main():
    found = imports()
    pairs = {(i.importer, i.imported) for i in found}
    up = upward(found)
    print(f"modules {len(modules())}, module-to-module imports {len(pairs)}")
    print(f"import statements {len(found)}, inside functions {sum(i.in_function for i in found)}")
    print(f"upward import statements {len(up)}, inside functions {sum(i.in_function for i in up)}")
    print("largest circles", [len(c) for c in circles(found)[:5]])
    if "-v" in sys.argv:
        for i in sorted(up):
            print(f"  {i.importer}:{i.line} -> {i.imported}")
    if "-m" in sys.argv:
        for (a, b), n in sorted(package_map(found).items()):
            print(f"  {a} -> {b}: {n}")


if __name__ == "__main__":
    main()
