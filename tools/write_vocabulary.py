"""Writes src/morvik_duckdb/sql/vocabulary.py from the engine's vesk_vocabulary().

The engine owns the tables of node kinds, aggregates and graph algorithms; the library reads its
copy of them from that one module. After a change to one of the engine's tables, build the
engine (`make engine`) and run `python3 tools/write_vocabulary.py`; with `--check` the tool only
says whether the module is current (tests/library/layers/test_vocabulary.py runs that check).
"""

import argparse
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = ROOT / "src" / "morvik_duckdb" / "sql" / "vocabulary.py"
DEFAULT_ENGINE = ROOT / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"

HEADER = '''"""The engine's vocabularies as the library reads them: wire node kinds, aggregates, graph algorithms.

Written by tools/write_vocabulary.py from the engine's table function vesk_vocabulary(), which
reads the engine's own tables (node kinds: extension/vesk/src/wire/wire_ast.cpp; aggregates:
extension/vesk/src/compile/function_table.cpp; graph algorithms:
extension/vesk/src/graph/graph_table.cpp). Do not edit by hand: change the engine's table, build
the engine and run the tool again; tests/library/layers/test_vocabulary.py checks this module
against the engine.
"""

from typing import NamedTuple


class NodeKind:
    """The number of each wire node kind (plain ints: the writer reads one for every node)."""

'''

WIRE_NODE = '''

NODE_KINDS = {name: number for name, number in vars(NodeKind).items() if name.isupper()}

_OPENERS = ["[" + str(number) + "," for number in range(max(NODE_KINDS.values()) + 1)]


def wire_node(kind, name="", value="", children=None, comma=True):
    """The text of one wire node of `kind`: `[kind,name,value]`, or with children (a text, maybe
    empty) `[kind,name,value,children]`, or `[kind,name,valuechildren]` when `comma` is False
    (both shapes read alike). `name`, `value` and `children` are written as given: fields
    already percent-encoded, children already written.
    """
    text = _OPENERS[kind] + name + "," + value
    if children is None:
        return text + "]"
    return text + ("," if comma else "") + children + "]"
'''

AGGREGATE_CLASS = '''

class Aggregate(NamedTuple):
    """An aggregate as the engine compiles it (see AggregateEntry in function_table.hpp)."""

    sql: str
    min_args: int
    max_args: int
    decomposition: str
    skips_nulls: bool
    zero_neutral: bool
    default_separator: str
    over_entities: str


'''

ALGORITHM_CLASS = '''

class GraphAlgorithm(NamedTuple):
    """A graph algorithm's result shape and numeric parameters (with their defaults)."""

    node_columns: int
    value: str
    columns: tuple
    parameters: dict


'''


def read_rows(engine):
    """The rows of vesk_vocabulary() from the engine file `engine`."""
    import duckdb

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    try:
        con.execute("LOAD '" + str(engine).replace("'", "''") + "'")
        return con.execute("SELECT vocabulary, entry, field, value FROM vesk_vocabulary()").fetchall()
    finally:
        con.close()


def _entries(rows, vocabulary):
    """{entry: {field: value}} of one vocabulary, in the engine's order."""
    entries = {}
    for vocab, entry, field, value in rows:
        if vocab == vocabulary:
            entries.setdefault(entry, {})[field] = value
    return entries


def _default(text):
    """A parameter default as the engine writes it: an int or a float."""
    return int(text) if text.lstrip("-").isdigit() else float(text)


def module_text(rows):
    """The text of the vocabulary module for the engine's rows."""
    out = [HEADER]
    for name, fields in _entries(rows, "node_kind").items():
        out.append("    " + name + " = " + fields["number"] + "\n")
    out.append(WIRE_NODE)
    out.append(AGGREGATE_CLASS)
    out.append("AGGREGATES = {\n")
    for name, f in _entries(rows, "aggregate").items():
        out.append(
            "    " + repr(name) + ": Aggregate(" + ", ".join((
                repr(f["sql"]), f["min_args"], f["max_args"], repr(f["decomposition"]),
                str(f["skips_nulls"] == "true"), str(f["zero_neutral"] == "true"),
                repr(f["default_separator"]), repr(f["over_entities"]),
            )) + "),\n"
        )
    out.append("}\n")
    out.append(ALGORITHM_CLASS)
    out.append("GRAPH_ALGORITHMS = {\n")
    for name, f in _entries(rows, "graph_algorithm").items():
        columns = tuple(f["columns"].split(",")) if f["columns"] else ()
        parameters = {}
        for item in filter(None, f["parameters"].split(",")):
            key, _, value = item.partition("=")
            parameters[key] = _default(value)
        out.append(
            "    " + repr(name) + ": GraphAlgorithm(" + f["node_columns"] + ", " + repr(f["value"]) + ", "
            + repr(columns) + ", " + repr(parameters) + "),\n"
        )
    out.append("}\n")
    return "".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only say whether the module is current")
    parser.add_argument("--engine", default=os.environ.get("VESK_EXTENSION_PATH") or str(DEFAULT_ENGINE))
    args = parser.parse_args(argv)
    text = module_text(read_rows(args.engine))
    if args.check:
        current = MODULE.read_text() == text
        print(str(MODULE) + (" is current" if current else " differs from the engine's tables"))
        return 0 if current else 1
    MODULE.write_text(text)
    print("wrote " + str(MODULE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
