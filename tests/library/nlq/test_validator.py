"""The static check of generated code: what it refuses, in what words, and what it lets through."""

import pytest

from morvik_duckdb.nlq import SandboxViolation, validate_generated_code


def refusal(code):
    with pytest.raises(SandboxViolation) as caught:
        validate_generated_code(code)
    return str(caught.value)


LITERAL = "'result' is assigned a bare literal value"


@pytest.mark.parametrize("code, message", [
    ("x = 1\nimport os\n", "Import is not allowed at line 2"),
    ("def f():\n    import os\n    __import__('os')\n", "FunctionDef is not allowed at line 1"),
    ("f = lambda: 1\n", "Lambda is not allowed at line 1"),
    ("class A: pass\n", "ClassDef is not allowed at line 1"),
    ("del x\n", "Delete is not allowed at line 1"),
    ("y = _x.__class__\n",
     "attribute access '.__class__' is not allowed at line 1; reference to '_x' is not allowed at line 1"),
    ("y = 'a{}'.format(1)\n",
     "call to '.format(...)' is not allowed at line 1; attribute access '.format' is not allowed at line 1"),
    ("__import__('os')\n",
     "call to '__import__()' is not allowed at line 1; reference to '__import__' is not allowed at line 1"),
    ("getattr(x, 'y')\n", "call to 'getattr()' is not allowed at line 1"),
    ("y = x['_x']\n", "subscript access ['_x'] is not allowed at line 1"),
    ("y = x['model']\n", "subscript access ['model'] is not allowed at line 1"),
    ("for _ in range(3): pass\n", "reference to '_' is not allowed at line 1"),
    ("open('f'); open('g')\n",
     "call to 'open()' is not allowed at line 1; call to 'open()' is not allowed at line 1"),
    ("result = [1, 2]\n", LITERAL),
    ("result = 'Ana'\n", LITERAL),
    ("result = select(x).to_dict()\nresult = 3\n", LITERAL),
    ("result = []\nresult.append(select(x))\n", LITERAL),
    ("result = {**{'a': 1}}\n", LITERAL),
    ("result = [1]\nimport os\n", "Import is not allowed at line 2"),
])
def test_refused_with_its_message(code, message):
    text = refusal(code)
    assert text.startswith(message) if message == LITERAL else text == message


@pytest.mark.parametrize("code", [
    "",
    "result = 1 / 0",
    "result = i",
    "result = -1",
    "result = f'{n}'",
    "result = 3\nresult = select(x).where(y).to_dict()",
    "result = {**rows}",
    "result = {'a': rows}",
    "y = x['name']; z = x[0]; w = x[k]",
    "result: int = 1",
    "result += [1]",
    "(result, other) = (1, 2)",
    "y = x.getattr('a')",
    "y = format(3)",
])
def test_accepted(code):
    assert validate_generated_code(code) is not None


def test_syntax_error_is_refused_with_the_parser_error_as_cause():
    with pytest.raises(SandboxViolation) as caught:
        validate_generated_code("result = (")
    assert str(caught.value).startswith("generated code is not valid Python: ")
    assert isinstance(caught.value.__cause__, SyntaxError)
