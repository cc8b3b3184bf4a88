"""Imports run down the layers: read from every import statement of the package's source."""

import ast

import pytest

import import_graph

# The largest set of modules that import each other round a circle: none (a module alone).
# The connection proxy and its write propagation both read statements with
# `proxy.statement_text`, and neither imports the other's back.
LARGEST_CIRCLE_CEILING = 1

# The same figure with the string look-ups counted as imports (module names handed to a
# loader, classes read from the node registry by name): no circle beyond the one above.
# Inside `dsl` no module reads a class of a later one by its name either: the defining
# modules hand those classes down (`dsl.later_classes`), so no circle is left there. Both
# figures may only come down.
LARGEST_LOOK_UP_CIRCLE_CEILING = 1
DSL_REGISTRY_CIRCLE_CEILING = 2


@pytest.fixture(scope="module")
def found():
    return import_graph.imports()


def test_every_module_sits_in_a_layer(found):
    for module in import_graph.modules():
        import_graph.layer_of(module)


def test_no_import_runs_upward(found):
    assert import_graph.upward(found) == []


def _dsl_load_order():
    """The modules of `dsl` in the order its package imports them, bottom first."""
    tree = ast.parse((import_graph.PACKAGE_DIR / "dsl" / "__init__.py").read_text())
    return [
        "morvik_duckdb.dsl." + alias.name
        for node in tree.body
        if isinstance(node, ast.ImportFrom) and node.level == 1 and node.module is None
        for alias in node.names
    ]


def test_dsl_modules_import_only_modules_loaded_before_them(found):
    order = _dsl_load_order()
    assert sorted(order) == sorted(m for m in import_graph.modules() if m.startswith("morvik_duckdb.dsl."))
    inside = [i for i in found if i.importer in order and i.imported.startswith("morvik_duckdb.dsl")]
    assert inside
    assert [i for i in inside if order.index(i.imported) > order.index(i.importer)] == []


def test_largest_import_circle(found):
    largest = import_graph.circles(found)[0]
    assert len(largest) <= LARGEST_CIRCLE_CEILING, largest


@pytest.fixture(scope="module")
def reads():
    return import_graph.registry_reads()


def test_no_registry_read_reaches_a_higher_layer(reads):
    # A lower layer tells the classes above it apart by the abstract bases of
    # `dsl.upper_kinds`, or receives them; it never looks them up by name.
    assert reads
    assert import_graph.upward_reads(reads) == []


def test_largest_circle_through_string_look_ups(found, reads):
    look_ups = import_graph.module_look_ups()
    assert look_ups
    circles = import_graph.look_up_circles(found, reads, look_ups)
    outside_dsl = [c for c in circles if not all(import_graph.package_of(m) == "dsl" for m in c)]
    assert len(outside_dsl[0]) <= LARGEST_LOOK_UP_CIRCLE_CEILING, outside_dsl[0]
    assert len(circles[0]) <= DSL_REGISTRY_CIRCLE_CEILING, circles[0]


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("x = node_classes().Query", [(1, "Query")]),
        ("def f():\n    c = node_classes()\n    return c.Query, c.Concept", [(3, "Concept"), (3, "Query")]),
        ("def _c():\n    return node_classes()\ny = _c().UnionQuery", [(3, "UnionQuery")]),
        ('k = kind("Model")', [(1, "Model")]),
        ('S = frozenset({"Model", "Concept"})\nr = reachable(x, S, ())', [(2, "Concept"), (2, "Model")]),
        ('t = _classes_named(("Query",))', [(1, "Query")]),
        # a field read off another object, a keyword named kind, a family: no class read by name
        ('q = query.Query\nk = f(kind="Model")\nw = node_classes().window_kinds', [(3, "window_kinds")]),
    ],
)
def test_registry_reads_are_found(source, expected):
    assert import_graph._registry_reads_of(ast.parse(source)) == expected


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ('import importlib\nm = importlib.import_module("morvik_duckdb")', {"morvik_duckdb"}),
        ('m = late_module("sql.quoting")', {"morvik_duckdb.sql.quoting"}),
        ('_NAME = "sql.quoting"\ndef f():\n    return late_module(_NAME)', {"morvik_duckdb.sql.quoting"}),
        # a name compared, a prefix tested, a name built at run time: no look-up
        ('ok = name.startswith("morvik_duckdb.sql")\nm = import_module("morvik_duckdb." + x)', set()),
    ],
)
def test_module_look_ups_are_found(source, expected):
    known = {"morvik_duckdb": (None, True), "morvik_duckdb.sql.quoting": (None, False)}
    found = import_graph._module_look_ups_of("morvik_duckdb.dsl.concept", ast.parse(source), known)
    assert {module for _line, module in found} == expected


def test_a_read_upward_is_told_by_layer():
    reads = [
        import_graph.Read("morvik_duckdb.compiler.main", "Query", "morvik_duckdb.query.query", 1),
        import_graph.Read("morvik_duckdb.query.query", "Concept", "morvik_duckdb.dsl.concept", 1),
    ]
    assert import_graph.upward_reads(reads) == reads[:1]


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        # absolute, relative from a module, relative from a package, a submodule named in the list
        ("import morvik_duckdb.sql.quoting", {"morvik_duckdb.sql.quoting"}),
        ("from ..sql.quoting import quote_identifier", {"morvik_duckdb.sql.quoting"}),
        ("from . import quoting", {"morvik_duckdb.dsl.quoting"}),
        ("from ..sql import execution, quoting", {"morvik_duckdb.sql.execution", "morvik_duckdb.sql.quoting"}),
        ("def f():\n    from ..sql import session", {"morvik_duckdb.sql.session"}),
        ("import json\nfrom duckdb import connect", set()),
    ],
)
def test_statements_resolve_to_modules(tmp_path, source, expected):
    known = {
        "morvik_duckdb": (None, True),
        "morvik_duckdb.sql": (None, True),
        "morvik_duckdb.sql.quoting": (None, False),
        "morvik_duckdb.sql.execution": (None, False),
        "morvik_duckdb.sql.session": (None, False),
        "morvik_duckdb.dsl": (None, True),
        "morvik_duckdb.dsl.quoting": (None, False),
        "morvik_duckdb.dsl.concept": (None, False),
    }
    path = tmp_path / "concept.py"
    path.write_text(source)
    found = import_graph._imports_of("morvik_duckdb.dsl.concept", path, False, known)
    assert {i.imported for i in found} == expected
    assert all(i.in_function == source.startswith("def") for i in found)


def test_circles_are_found():
    imports = [
        import_graph.Import(a, b, 1, False)
        for a, b in [("p.a", "p.b"), ("p.b", "p.c"), ("p.c", "p.a"), ("p.c", "p.d")]
    ]
    assert [c for c in import_graph._circles_of(imports) if len(c) > 1] == [["p.a", "p.b", "p.c"]]


@pytest.mark.parametrize(
    ("importer", "imported", "is_upward"),
    [
        ("morvik_duckdb.sql.session", "morvik_duckdb.compiler.catalog_sync", True),
        ("morvik_duckdb.dsl.concept", "morvik_duckdb.schema.tables", False),
        ("morvik_duckdb.query.query", "morvik_duckdb.reasoners.rules.datalog_rule", True),
        ("morvik_duckdb.reasoners.graph.graph", "morvik_duckdb.reasoners.rules.procedural", False),
        ("morvik_duckdb.model.model", "morvik_duckdb.reasoners.rules.model_rules", False),
        ("morvik_duckdb.proxy.proxy", "morvik_duckdb.model.model_connection", True),
        ("morvik_duckdb.fivm", "morvik_duckdb.sql.quoting", False),
        ("morvik_duckdb", "morvik_duckdb.model.model", False),
    ],
)
def test_upward_is_told_by_layer(importer, imported, is_upward):
    imports = [import_graph.Import(importer, imported, 1, False)]
    assert import_graph.upward(imports) == (imports if is_upward else [])
