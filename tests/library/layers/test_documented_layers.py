"""The layer order that docs/newcomers.md states is the one the import checks hold."""

import re

import import_graph

NEWCOMERS = import_graph.PACKAGE_DIR.parents[1] / "docs" / "newcomers.md"


def _section(title):
    text = NEWCOMERS.read_text()
    start = text.index("## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def _stated_order():
    """The first package each step of the arrow chain of the Layers section names."""
    paragraphs = _section("Layers").split("\n\n")
    chain = next(p for p in paragraphs if p.lstrip().startswith("`sql`"))
    return [re.search(r"`([a-z_]+)/?`", step).group(1) for step in chain.split("→")]


def _layer_name(layer):
    # The top layer is the package root (an empty name) with the modules beside it.
    return layer[0] or layer[1]


def test_the_documented_chain_is_the_checked_layer_order():
    assert _stated_order() == [_layer_name(layer) for layer in import_graph.LAYERS]


def test_schema_sits_below_dsl_and_imports_only_sql():
    order = [_layer_name(layer) for layer in import_graph.LAYERS]
    assert order.index("sql") < order.index("schema") < order.index("dsl")
    imported = {b for (a, b) in import_graph.package_map(import_graph.imports()) if a == "schema"}
    assert imported == {"sql"}


def test_the_package_table_lists_packages_lowest_first():
    rows = [
        re.match(r"\| `?([a-z_.]+)", line).group(1)
        for line in _section("Layers").splitlines()
        if line.startswith("| `")
    ]
    positions = [import_graph.layer_of("morvik_duckdb." + row) for row in rows]
    assert rows and positions == sorted(positions)


def _imported_packages(cell):
    """{package: module pairs} of a table cell ("compiler 5, dsl 20, reasoners.*"); a package named
    without a count is one pair, and `reasoners.*` stands for the reasoner packages together."""
    found = {}
    for entry in cell.split(","):
        if entry.strip():
            name, *count = entry.split()
            found[name] = None if name == "reasoners.*" else int(count[0]) if count else 1
    return found


def test_the_package_table_names_what_each_package_imports():
    found = {}
    for (importer, imported), count in import_graph.package_map(import_graph.imports()).items():
        if importer == "model" and imported.startswith("reasoners."):
            imported, count = "reasoners.*", None
        found.setdefault(importer, {})[imported] = count
    rows = {}
    for line in _section("Layers").splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if line.startswith("| `") and len(cells) == 2 and cells[0] != "`sql`":
            rows[cells[0].strip("`")] = _imported_packages(cells[1])
    measured = {package: found.get(package, {}) for package in rows}
    drifted = {package: measured[package] for package in rows if measured[package] != rows[package]}
    assert rows and not drifted, drifted
