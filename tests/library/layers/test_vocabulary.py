"""Each vocabulary is declared once: the engine owns its table, the library reads one copy of it.

The engine's tables (wire node kinds, aggregates, graph algorithms) are read through
vesk_vocabulary(); `sql/vocabulary.py` is written from them by `tools/write_vocabulary.py`.
The figures held here:

- the library's copy is the engine's tables, as the tool writes them;
- no Python module but the vocabulary writes a wire node number as a literal (`"[27,"`);
- the engine tells aggregates apart by the fields of their row, never by comparing a name with an
  aggregate's name in the compiler or the Datalog analysis; elsewhere in the engine such
  comparisons (the solver's own rule of linear sums, the graph's merge of parallel edges) stay
  under a ceiling that may only come down;
- each graph algorithm's name is written once in the engine (its row), and in Python only by the
  vocabulary, the graph reasoner's method that calls it and the model schema's list of methods;
- the aggregates the library's builders write are the engine's.
"""

import ast
import inspect
import pathlib
import re
import sys

import pytest

from morvik_duckdb.reasoners.graph.graph import Graph
from morvik_duckdb.sql import vocabulary
from morvik_duckdb.std import aggregates

from engine_release import release_and_close
from real_engine import engine_connection, engine_file

ROOT = pathlib.Path(__file__).resolve().parents[3]
PACKAGE_DIR = ROOT / "src" / "morvik_duckdb"
ENGINE_DIR = ROOT / "extension" / "vesk" / "src"
VOCABULARY = PACKAGE_DIR / "sql" / "vocabulary.py"

sys.path.insert(0, str(ROOT / "tools"))
import write_vocabulary  # noqa: E402

NODE_NUMBER = re.compile(r"\[\d+,(?! )")  # a wire node: no space after its comma
# `x == "sum"`, `"sum" != x`: a name compared with a literal.
NAME_COMPARISON = re.compile(r'(?:[!=]=\s*"([a-z_]+)")|(?:"([a-z_]+)"\s*[!=]=)')
# The areas that compile aggregates read them by their row's fields only.
AGGREGATE_AREAS = ("compile", "datalog")
# The solver's rule that only a sum is linear (and the aggregates it recognises) and the graph's
# merge of parallel edges (its own small vocabulary, "sum", "min", "max", "mean"/"avg").
OTHER_AGGREGATE_COMPARISON_CEILING = 12
# Aggregates the engine reads that no builder of the library writes: `mean` (avg under another
# name) and `any_value` (the compiler's own, for values fixed by a group's keys).
ENGINE_ONLY_AGGREGATES = {"mean", "any_value"}


def _python_modules():
    return sorted(p for p in PACKAGE_DIR.rglob("*.py") if p != VOCABULARY)


def _string_constants(path):
    """(text, line) of every string constant of a module, but the names its `__all__` exports."""
    tree = ast.parse(path.read_text(), filename=str(path))
    exported = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            exported.update(id(item) for item in ast.walk(node.value))
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in exported:
            yield node.value, node.lineno


def _engine_sources(under=ENGINE_DIR):
    return sorted(p for p in under.rglob("*") if p.suffix in (".cpp", ".hpp"))


def _aggregate_comparisons(path):
    """(name, line) of each comparison of a name with the literal name of an aggregate."""
    found = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        for match in NAME_COMPARISON.finditer(line):
            name = match.group(1) or match.group(2)
            if name in vocabulary.AGGREGATES:
                found.append((name, number))
    return found


def test_the_library_reads_the_engines_tables():
    """sql/vocabulary.py is what tools/write_vocabulary.py writes from the engine under test."""
    con = engine_connection()
    try:
        rows = con.execute("SELECT vocabulary, entry, field, value FROM vesk_vocabulary()").fetchall()
    finally:
        release_and_close(con)
    assert VOCABULARY.read_text() == write_vocabulary.module_text(rows), (
        "the engine's tables changed: run python3 tools/write_vocabulary.py (engine: " + engine_file() + ")"
    )


def test_engine_tables_hold_each_entry_once_and_whole():
    con = engine_connection()
    try:
        fields = con.execute(
            "SELECT vocabulary, list(DISTINCT field ORDER BY field), count(DISTINCT entry), count(*) "
            "FROM vesk_vocabulary() GROUP BY vocabulary ORDER BY vocabulary"
        ).fetchall()
        duplicated = con.execute(
            "SELECT vocabulary, entry, field FROM vesk_vocabulary() GROUP BY ALL HAVING count(*) > 1"
        ).fetchall()
        numbers = con.execute(
            "SELECT count(DISTINCT value), count(*) FROM vesk_vocabulary() "
            "WHERE vocabulary = 'node_kind' AND field = 'number'"
        ).fetchone()
    finally:
        release_and_close(con)
    assert duplicated == []
    assert numbers[0] == numbers[1] == len(vocabulary.NODE_KINDS)
    shapes = {vocab: (names, entries, rows) for vocab, names, entries, rows in fields}
    # Every entry carries every field of its vocabulary.
    for vocab, (names, entries, rows) in shapes.items():
        assert rows == entries * len(names), vocab
    assert shapes["aggregate"][0] == sorted(vocabulary.Aggregate._fields)
    assert shapes["graph_algorithm"][0] == ["columns", "node_columns", "parameters", "value"]


def test_no_node_number_literals_outside_the_vocabulary():
    found = [
        str(path.relative_to(PACKAGE_DIR)) + ":" + str(line)
        for path in _python_modules()
        for text, line in _string_constants(path)
        if NODE_NUMBER.search(text)
    ]
    assert found == [], "write wire nodes with sql.vocabulary.wire_node(NodeKind.X, ...)"


@pytest.mark.parametrize("kind", sorted(vocabulary.NODE_KINDS.values()))
def test_wire_node_writes_each_shape(kind):
    number = str(kind)
    assert vocabulary.wire_node(kind, "n", "v") == "[" + number + ",n,v]"
    assert vocabulary.wire_node(kind, "n", "v", "") == "[" + number + ",n,v,]"
    assert vocabulary.wire_node(kind, "", "", "[5,,1]") == "[" + number + ",,,[5,,1]]"
    assert vocabulary.wire_node(kind, "n", "v", "[5,,1]", comma=False) == "[" + number + ",n,v[5,,1]]"


def test_aggregates_are_told_apart_by_their_fields():
    in_areas = {
        str(path.relative_to(ENGINE_DIR)) + ":" + str(line): name
        for area in AGGREGATE_AREAS
        for path in _engine_sources(ENGINE_DIR / area)
        for name, line in _aggregate_comparisons(path)
    }
    assert in_areas == {}, "read the aggregate's row (FindAggregate) instead of comparing its name"
    elsewhere = [found for path in _engine_sources() for found in _aggregate_comparisons(path)]
    assert len(elsewhere) <= OTHER_AGGREGATE_COMPARISON_CEILING


@pytest.mark.parametrize("name", sorted(vocabulary.GRAPH_ALGORITHMS))
def test_each_graph_algorithm_is_written_once_in_the_engine(name):
    """One line of graph_table.cpp (its row) names it; the compiler only the triangle listings."""
    literal = '"' + name + '"'
    places = [
        str(path.relative_to(ENGINE_DIR))
        for area in ("compile", "graph")
        for path in _engine_sources(ENGINE_DIR / area)
        for line in path.read_text().splitlines()
        if literal in line
    ]
    # A node set `full` of a triangle listing covers its three node columns.
    listing = ["compile/compile_graph.cpp"] if name in ("triangle", "unique_triangle") else []
    assert places == listing + ["graph/graph_table.cpp"]


def test_graph_algorithm_names_stay_in_their_modules():
    names = set(vocabulary.GRAPH_ALGORITHMS) - {"count", "value"}
    holders = {
        str(path.relative_to(PACKAGE_DIR))
        for path in _python_modules()
        for text, _ in _string_constants(path)
        if text in names
    }
    assert holders <= {"reasoners/graph/graph.py", "nlq/schema.py"}


@pytest.mark.parametrize("name", sorted(vocabulary.GRAPH_ALGORITHMS))
def test_graph_methods_take_the_engines_defaults(name):
    """A Graph method that gives an algorithm's parameter has the engine's default for it."""
    method = getattr(Graph, name, None) or Graph.diameter_range
    signature = inspect.signature(method)
    for parameter, default in vocabulary.GRAPH_ALGORITHMS[name].parameters.items():
        given = signature.parameters.get(parameter)
        if given is not None:
            assert given.default == default, (name, parameter)


def test_the_builders_write_the_engines_aggregates():
    written = set()
    for public in aggregates.PUBLIC_NAMES:
        builder = getattr(aggregates, public)
        try:
            node = builder(1)
        except Exception:
            continue
        if type(node) is aggregates.AggregateExpression:
            written.add(str(node.func).lower())
    assert written == set(vocabulary.AGGREGATES) - ENGINE_ONLY_AGGREGATES
