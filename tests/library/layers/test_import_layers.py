"""Imports run down the layers: read from every import statement of the package's source."""

import ast

import pytest

import import_graph

# The largest set of modules that import each other round a circle. It may
# only come down (the one circle left: the connection proxy and its write
# propagation hooks, `proxy.proxy` and `proxy.write_propagation`).
LARGEST_CIRCLE_CEILING = 2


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
