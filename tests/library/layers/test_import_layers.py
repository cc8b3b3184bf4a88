"""Imports run down the layers: read from every import statement of the package's source."""

import pytest

import import_graph

# Upward imports not yet turned around. This list may only shrink: an entry
# whose import is gone must leave it, and no new entry may join it.
REMAINING_UPWARD = {
    ("morvik_duckdb.compiler.ast_serializer", "morvik_duckdb.reasoners.graph.graph_proxies"),
    ("morvik_duckdb.compiler.main", "morvik_duckdb.query.query_postprocess"),
    ("morvik_duckdb.compiler.main", "morvik_duckdb.query.query_road"),
    ("morvik_duckdb.compiler.query_prepasses", "morvik_duckdb.model.union_query"),
    ("morvik_duckdb.dsl.aggregate_expression", "morvik_duckdb.compiler.utils"),
    ("morvik_duckdb.dsl.concept_union", "morvik_duckdb.compiler.catalog_sync"),
    ("morvik_duckdb.dsl.concept_union", "morvik_duckdb.compiler.utils"),
    ("morvik_duckdb.dsl.dsl_validation", "morvik_duckdb.model.union_query"),
    ("morvik_duckdb.dsl.expression", "morvik_duckdb.compiler.utils"),
    ("morvik_duckdb.dsl.nodes", "morvik_duckdb.model.model"),
    ("morvik_duckdb.dsl.nodes", "morvik_duckdb.model.union_query"),
    ("morvik_duckdb.dsl.nodes", "morvik_duckdb.model.wrapper"),
    ("morvik_duckdb.dsl.nodes", "morvik_duckdb.query.query"),
    ("morvik_duckdb.dsl.nodes", "morvik_duckdb.query.query_postprocess"),
    ("morvik_duckdb.dsl.nodes", "morvik_duckdb.reasoners.prescriptive.prescriptive_constraint"),
    ("morvik_duckdb.dsl.nodes", "morvik_duckdb.reasoners.prescriptive.prescriptive_variable"),
    ("morvik_duckdb.dsl.nodes", "morvik_duckdb.std.aggregates"),
    ("morvik_duckdb.dsl.property_schema", "morvik_duckdb.compiler.utils"),
    ("morvik_duckdb.dsl.relationship", "morvik_duckdb.compiler.utils"),
    ("morvik_duckdb.dsl.rpq", "morvik_duckdb.compiler.utils"),
    ("morvik_duckdb.optimizer.inverse", "morvik_duckdb.compiler.ast_clone"),
    ("morvik_duckdb.optimizer.inverse", "morvik_duckdb.compiler.utils"),
    ("morvik_duckdb.optimizer.partition", "morvik_duckdb.compiler.utils"),
    ("morvik_duckdb.proxy.proxy", "morvik_duckdb.model.model_connection"),
    ("morvik_duckdb.proxy.write_propagation", "morvik_duckdb.fivm"),
    ("morvik_duckdb.query.loader_helpers", "morvik_duckdb.model.wrapper"),
    ("morvik_duckdb.query.query", "morvik_duckdb.model.union_query"),
    ("morvik_duckdb.reasoners.predictive.predictive_tabicl", "morvik_duckdb.model.model_connection"),
    ("morvik_duckdb.reasoners.prescriptive.prescriptive", "morvik_duckdb.model.model"),
    ("morvik_duckdb.reasoners.rules.datalog_fivm_bridge", "morvik_duckdb.fivm"),
    ("morvik_duckdb.schema.catalog", "morvik_duckdb.compiler.catalog_sync"),
    ("morvik_duckdb.schema.concept_schema", "morvik_duckdb.dsl.concept"),
    ("morvik_duckdb.schema.tables", "morvik_duckdb.dsl.relationship"),
    ("morvik_duckdb.std.constraints", "morvik_duckdb.query.query"),
    ("morvik_duckdb.std.constraints", "morvik_duckdb.reasoners.rules.procedural_dml"),
}

# The largest set of modules that import each other round a circle.
LARGEST_CIRCLE_CEILING = 82


@pytest.fixture(scope="module")
def found():
    return import_graph.imports()


def test_every_module_sits_in_a_layer(found):
    for module in import_graph.modules():
        import_graph.layer_of(module)


def test_no_import_runs_upward(found):
    upward = {(i.importer, i.imported) for i in import_graph.upward(found)}
    assert sorted(upward - REMAINING_UPWARD) == []
    assert sorted(REMAINING_UPWARD - upward) == [], "turned around: remove from REMAINING_UPWARD"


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
