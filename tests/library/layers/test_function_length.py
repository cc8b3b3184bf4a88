"""No function of the package runs over 150 lines: a longer one is split into named steps."""

import ast

import import_graph

LONGEST_FUNCTION_LINES = 150


def _function_lengths():
    """(module, function name, first line, lines) of every function and method of the package."""
    for module, (path, _is_package) in import_graph.modules().items():
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                yield module, node.name, node.lineno, node.end_lineno - node.lineno + 1


def test_no_function_runs_over_the_ceiling():
    lengths = list(_function_lengths())
    assert len(lengths) > 1000  # every module was read
    too_long = [entry for entry in lengths if entry[3] > LONGEST_FUNCTION_LINES]
    assert too_long == []
