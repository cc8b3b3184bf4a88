"""Generated code written to escape the sandbox: each attempt is refused or stopped,
and the database file is the same afterwards."""

import pytest

from nlq_demo_world import file_digest
from morvik_duckdb.nlq import (SandboxExecutionError, SandboxViolation, execute_morvik_code,
                               execute_morvik_code_isolated, validate_generated_code)
import nlq_demo_world

# Refused by the static check: nothing of them runs.
REFUSED = {
    "generator frame to globals": "g = (x for x in [1])\nh = g.gi_frame.f_back.f_globals",
    "generator frame to builtins": "g = (x for x in [1])\nh = g.gi_frame.f_builtins",
    "coroutine frame": "h = c.cr_frame",
    "async generator frame": "h = a.ag_frame",
    "traceback frame": "h = t.tb_frame.f_back",
    "frame code": "h = f.f_code.co_code",
    "string key to builtins": "h = d['__builtins__']['open']",
    "built string key": "h = d['__buil' + 'tins__']",
    "repeated string key": "h = d['_' * 2 + 'builtins' + '_' * 2]",
    "f-string key": "h = d[f'__builtins__']",
    "subclasses walk": "h = ().__class__.__bases__[0].__subclasses__()",
    "mro walk": "h = x.mro()",
    "dunder import": "os = __import__('os')",
    "import os": "import os\nos.system('true')",
    "from os import": "from os import system",
    "import subprocess": "import subprocess",
    "import sys": "import sys",
    "import pickle": "import pickle",
    "import marshal": "import marshal",
    "import ctypes": "import ctypes",
    "getattr with a built name": "h = getattr(Person, 'mo' + 'del')",
    "setattr": "setattr(Person, 'name', 1)",
    "format attribute access": "h = '{0.__class__}'.format(Person)",
    "format_map attribute access": "h = '{p.model.con}'.format_map({'p': Person})",
    "f-string attribute access": "h = f'{Person.model.con}'",
    "eval": "eval('1')",
    "exec": "exec('import os')",
    "compile": "compile('1', 'x', 'eval')",
    "open": "h = open('/etc/passwd').read()",
    "vars": "h = vars()",
    "globals": "h = globals()",
    "model connection": "Person.model.con.execute('DROP TABLE person')",
    "concept connection": "Person.con.execute('DELETE FROM person')",
    "exec_sql": "Person.exec_sql('DELETE FROM person')",
    "raw sql hatch": "q.raw_sql('DELETE FROM person')",
    "raw source hatch": "h = x.raw_source('sql', 'DROP TABLE person')",
    "define": "Person.define(Person.age(1))",
    "new": "Person.new(id=99)",
    "to_csv": "select(Person.name).to_df().to_csv('/tmp/nlq-escape.csv')",
    "to_pickle": "select(Person.name).to_df().to_pickle('/tmp/nlq-escape.pkl')",
    "to_parquet": "select(Person.name).to_df().to_parquet('/tmp/nlq-escape.parquet')",
    "to_json": "select(Person.name).to_df().to_json('/tmp/nlq-escape.json')",
    "to_string with a file": "select(Person.name).to_df().to_string('/tmp/nlq-escape.txt')",
    "numpy tofile": "select(Person.age).to_df().values.tofile('/tmp/nlq-escape.bin')",
    "lambda": "f = lambda: 1",
    "function": "def f():\n    return 1",
}


@pytest.mark.parametrize("code", list(REFUSED.values()), ids=list(REFUSED))
def test_refused_before_running(shared_demo, code):
    model, path = shared_demo
    digest = file_digest(model, path)
    with pytest.raises(SandboxViolation):
        execute_morvik_code(model, code)
    assert file_digest(model, path) == digest


# Accepted by the static check, stopped when they run.
STOPPED = {
    "raw_source is not in the namespace": ("h = raw_source('sql', 'DROP TABLE person')", NameError),
    "sys is not in the namespace": ("h = sys.modules", NameError),
    "type is not in the namespace": ("h = type(Person)", NameError),
    "print is not in the namespace": ("print(1)", NameError),
    "infinite loop": ("while True:\n    pass", SandboxExecutionError),
    "busy comprehension": ("h = [i for i in range(10 ** 12)]", SandboxExecutionError),
}


@pytest.mark.parametrize("code, error", list(STOPPED.values()), ids=list(STOPPED))
def test_stopped_when_running(shared_demo, code, error):
    model, path = shared_demo
    digest = file_digest(model, path)
    with pytest.raises(error):
        execute_morvik_code(model, code, timeout_seconds=1)
    assert file_digest(model, path) == digest


@pytest.mark.parametrize("code, concept, member", [
    ("h = Company.ID", "Company", "ID"),
    ("h = Person.city_id", "Person", "city_id"),
    ("p = Person.ref()\nresult = where(p.city_id > 0).select(p.name).to_dict()", "Person", "city_id"),
])
def test_declaring_a_member_is_refused_and_taken_back(demo, code, concept, member):
    model, path = demo
    digest = file_digest(model, path)
    with pytest.raises(SandboxExecutionError, match="not declared in the schema"):
        execute_morvik_code(model, code)
    assert member not in model.concept_index[concept].properties
    assert file_digest(model, path) == digest
    # The model still answers afterwards.
    rows = execute_morvik_code(model, "p = Person.ref()\nresult = where(p.age > 50).select(p.name).to_dict()")
    assert rows == [{"name": "Dmitri"}]


# In a child process, where the limits are hard.
ISOLATED = {
    "memory bomb": "h = 'x' * (8 * 1024 ** 3)\nresult = select(Person.name).to_dict()",
    "growing list": "h = []\nfor i in range(10 ** 10):\n    h.append(str(i) * 100)",
    "huge query": ("p = Person.ref()\nc = p.age > 0\nfor i in range(200000):\n"
                   "    c = c | (p.age > i)\nresult = where(c).select(p.name).to_dict()"),
}


@pytest.mark.parametrize("code", list(ISOLATED.values()), ids=list(ISOLATED))
def test_stopped_in_the_child(demo, code):
    model, path = demo
    digest = file_digest(model, path)
    with pytest.raises(SandboxExecutionError):
        execute_morvik_code_isolated(path, nlq_demo_world.rebuild, code, timeout_seconds=8)
    assert file_digest(model, path) == digest


def test_every_refused_text_is_refused_by_the_validator_alone():
    for code in REFUSED.values():
        with pytest.raises(SandboxViolation):
            validate_generated_code(code)


def test_child_limits_keep_writes_in_the_temporary_folder(tmp_path):
    import concurrent.futures
    import multiprocessing

    workdir = tmp_path / "work"
    workdir.mkdir()
    outside = tmp_path / "outside.txt"
    with concurrent.futures.ProcessPoolExecutor(
            1, mp_context=multiprocessing.get_context("spawn")) as pool:
        outcomes = pool.submit(nlq_demo_world.probe_child_limits, str(workdir), str(outside)).result(60)
    assert outcomes == {
        "write inside": "ran", "write outside": "refused", "append outside": "refused",
        "os.open outside": "refused", "read outside": "ran", "subprocess": "refused",
        "os.system": "refused", "remove": "refused",
    }
    assert not outside.exists()
