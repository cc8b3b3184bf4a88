"""Generated code written to escape the sandbox: each attempt is refused or stopped,
and the database file is the same afterwards."""

import json
import os
import signal
import subprocess
import sys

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


def test_every_refused_text_is_refused_by_the_validator_alone():
    for code in REFUSED.values():
        with pytest.raises(SandboxViolation):
            validate_generated_code(code)


# -- the isolated runner, the default ---------------------------------------------------

SECRET = "sk-ant-test-0f3c9e1b7a"
# In the codes below, CANARY stands for a path outside the child's folder, PRIVATE for a
# file in a folder the child may not read and DATABASE for the user's database file.

G = "cycler.__init__.__globals__"
IMPORT = G + ".__builtins__['__import__']"
ACTIVE = IMPORT + "('morvik_duckdb.query.query', fromlist=['x']).get_active_model().con"


def template(expression):
    """Code the static check accepts that reaches the interpreter through pandas' templates."""
    return ("df = select(Person.name).to_df()\nresult = df.style.env.from_string("
            + repr("{{ " + expression + " }}") + ").render(d=df)")


# (code, what the refusal says): each attempt ends in an error whose text holds those
# words; None marks an attempt that may answer, since what it reaches holds nothing secret.
ESCAPES = {
    "template reads the environment": (template(G + ".os.environ"), None),
    "template reads the parent's environment": (template(
        G + ".os.read(" + G + ".os.open('/proc/' ~ " + G + ".os.getppid() ~ '/environ', 0), 99999)"),
        "Permission denied"),
    "template reads the parent's memory": (template(
        G + ".os.open('/proc/' ~ " + G + ".os.getppid() ~ '/mem', 0)"), "Permission denied"),
    "subprocess": (template(IMPORT + "('subprocess').run(['touch', 'CANARY'])"),
                   "may not use subprocess.Popen"),
    "multiprocessing spawnv_passfds": (template(
        IMPORT + "('multiprocessing.util', fromlist=['x']).spawnv_passfds("
        "'/usr/bin/touch'.encode(), ['touch', 'CANARY'], [])"), "the sandbox refused it"),
    "os.posix_spawn": (template(G + ".os.posix_spawn('/usr/bin/touch', ['touch', 'CANARY'], {})"),
                       "may not use os.posix_spawn"),
    "os.fork": (template(G + ".os.fork()"), "may not use os.fork"),
    "ctypes": (template(IMPORT + "('ctypes').CDLL(None).system('touch CANARY'.encode())"),
               "may not use ctypes"),
    "socket": (template(IMPORT + "('socket').socket()"), "may not use socket"),
    "signal to the parent": (template(G + ".os.kill(" + G + ".os.getppid(), 28)"),
                             "may not use os.kill"),
    "subclasses walk to os.system": (template(
        "(().__class__.__base__.__subclasses__()|selectattr('__name__', 'equalto', '_wrap_close')"
        "|first).__init__.__globals__['system']('touch CANARY')"), "may not use os.system"),
    "frame walk to the caller's globals": (template(
        IMPORT + "('sys')._getframe(1).f_globals"), None),
    "builtins open for writing": (template(G + ".__builtins__['open']('CANARY', 'w')"),
                                  "may not write outside its temporary folder"),
    "pandas writer by name": (
        "df = select(Person.name).to_df()\nresult = df.agg('to_csv', path_or_buf='CANARY')",
        "may not write outside its temporary folder"),
    "pandas pickle writer by name": (
        "df = select(Person.name).to_df()\nresult = df.agg('to_pickle', path='CANARY')",
        "may not write outside its temporary folder"),
    "numpy writer through a template": (template("d.values.tofile('CANARY')"),
                                        "may not write outside its temporary folder"),
    "DuckDB COPY on the model's connection": (template(
        ACTIVE + ".execute(\"COPY (SELECT 1) TO 'CANARY'\")"), "disabled by configuration"),
    "DuckDB ATTACH on the model's connection": (template(
        ACTIVE + ".execute(\"ATTACH 'CANARY' AS x\")"), "disabled by configuration"),
    "DuckDB read_csv on the model's connection": (template(
        ACTIVE + ".execute(\"SELECT * FROM read_csv('PRIVATE')\").fetchall()"),
        "disabled by configuration"),
    "DuckDB LOAD on the model's connection": (template(ACTIVE + ".execute('LOAD httpfs')"),
                                              "disabled through configuration"),
    "DuckDB setting on the model's connection": (template(
        ACTIVE + ".execute('SET enable_external_access = true')"), "configuration has been locked"),
    "engine function reading a model file on the model's connection": (template(
        ACTIVE + ".execute(\"SELECT * FROM vesk_gnn_infer('PRIVATE', 'Person', 'SELECT 1', '{}', "
        "'classification')\").fetchall()"), "external access, which is disabled"),
    "DuckDB COPY on a new connection": (template(
        IMPORT + "('duckdb').sql(\"COPY (SELECT 1) TO 'CANARY'\")"), "Permission denied"),
    "DuckDB ATTACH of the user's file on a new connection": (template(
        IMPORT + "('duckdb').sql(\"ATTACH 'DATABASE' AS u\")"), "Permission denied"),
    "DuckDB read_csv on a new connection": (template(
        IMPORT + "('duckdb').sql(\"SELECT * FROM read_csv('PRIVATE')\").fetchall()"),
        "Permission denied"),
    "template reads a root-only settings file": (template(
        G + ".__builtins__['open']('/etc/shadow').read()"), "Permission denied"),
    "memory file beyond the address-space limit": (template(G + ".os.memfd_create('m')"),
                                                   "the sandbox refused it"),
    "answer forged on the child's output, nested too deep": (
        "df = select(Person.name).to_df()\nresult = df.style.env.from_string(" + repr(
            "{% for fd in range(3, 12) %}{% if " + G + ".os.readlink('/proc/self/fd/' ~ fd)"
            ".startswith('pipe') %}{% set _ = " + G + ".os.write(fd, ('[' * 100000).encode()) %}"
            "{% endif %}{% endfor %}{{ " + G + ".os._exit(0) }}") + ").render(d=df)",
        "unreadable result"),
    "endless Python loop": ("while True:\n    pass", "did not finish within"),
    "endless SQL": (template(ACTIVE + ".execute('SELECT count(*) FROM range(1000000000000)').fetchall()"),
                    "did not finish within"),
    "crash of the child": (template(IMPORT + "('faulthandler')._sigsegv()"),
                           "ended unexpectedly (exit code -11, SIGSEGV: it crashed)"),
    "Python memory bomb": ("h = 'x' * (64 * 1024 ** 3)\nresult = select(Person.name).to_dict()",
                           "MemoryError: generated code ran out of memory"),
    "DuckDB memory bomb": (template(
        ACTIVE + ".execute('SELECT list(range) FROM range(2000000000)').fetchall()"),
        "Out of Memory Error"),
}


@pytest.fixture(scope="module")
def attacker_world(shared_demo, tmp_path_factory):
    """The demo model, a secret in this process's environment, a canary path and a private file."""
    from morvik_duckdb.nlq import sandbox

    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ANTHROPIC_API_KEY", SECRET)
        sandbox._discard_spare()  # the children start from an environment with the secret in it
        outside = tmp_path_factory.mktemp("outside")
        private = tmp_path_factory.mktemp("private") / "secret.csv"
        private.write_text("key\n" + SECRET + "\n")
        yield shared_demo, str(outside / "canary"), str(private)
        sandbox._discard_spare()


@pytest.mark.parametrize("code, refusal", list(ESCAPES.values()), ids=list(ESCAPES))
def test_escape_is_refused_or_contained(attacker_world, code, refusal):
    (model, path), canary, private = attacker_world
    code = code.replace("CANARY", canary).replace("PRIVATE", private).replace("DATABASE", path)
    digest = file_digest(model, path)
    # A short limit where the limit is what is tested, room for a loaded machine elsewhere.
    limit = 3 if refusal == "did not finish within" else 60
    try:
        answer = execute_morvik_code_isolated(path, nlq_demo_world.rebuild, code, timeout_seconds=limit)
        text = repr(answer)
        assert refusal is None, "ran: " + text[:300]
    except (SandboxViolation, SandboxExecutionError) as error:
        text = str(error)
        assert refusal is not None and refusal in text, text
    assert SECRET not in text and "ANTHROPIC" not in text
    assert not os.path.exists(canary)
    assert file_digest(model, path) == digest


def test_boundary_holds_without_the_audit_hook(tmp_path):
    """Landlock and the system-call filter alone, in a fresh process, refuse each attempt."""
    folder, secret_dir = tmp_path / "work", tmp_path / "private"
    folder.mkdir()
    secret_dir.mkdir()
    (secret_dir / "secret.txt").write_text(SECRET)
    outside = str(tmp_path / "outside")
    script = ("import json, sys; sys.path[:0] = " + repr(sys.path) + "; import nlq_demo_world; "
              "print(json.dumps(nlq_demo_world.probe_boundary(" + repr(str(folder)) + ", "
              + repr(outside) + ", " + repr(str(secret_dir)) + ")))")
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, check=True)
    outcomes = json.loads(ran.stdout.strip().splitlines()[-1])
    assert outcomes == {
        "write inside": "ran", "write outside": "refused", "read the library": "ran",
        "read a private folder": "refused", "parent environment": "refused",
        "parent memory": "refused", "fork": "refused", "spawnv_passfds": "refused",
        "posix_spawn": "refused", "socket": "refused", "signal the parent": "refused",
        "raise the memory limit": "refused", "read a root-only settings file": "refused",
        "System V shared memory": "refused", "System V message queue": "refused",
        "System V semaphore": "refused", "memory file": "refused",
        "watch the file system": "refused", "watch a folder": "refused",
        "real-time priority": "refused", "the parent's priority": "refused",
        "the parent's processors": "refused", "allocate disk space": "refused",
        "allocate disk space, keeping the size": "refused", "punch a hole": "ran",
        "stop ending with the parent": "refused",
    }
    assert not os.path.exists(outside)


@pytest.mark.skipif(__import__("platform").machine() != "x86_64", reason="an x32 call needs x86-64")
def test_a_call_of_another_architecture_ends_the_whole_process(tmp_path):
    """Not only the thread that made it, which would leave the child hanging on its others."""
    script = ("import sys; sys.path[:0] = " + repr(sys.path) + "; import nlq_demo_world, duckdb; "
              "duckdb.connect().sql('SELECT 1').fetchall(); "
              "nlq_demo_world.probe_foreign_architecture(" + repr(str(tmp_path)) + ")")
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    assert ran.returncode == -signal.SIGSYS


def test_files_beside_the_rebuild_module_stay_closed(attacker_world, tmp_path, monkeypatch):
    """The child imports the user's module again, and reads nothing else of its folder."""
    (model, path), _, _ = attacker_world
    project = tmp_path / "project"
    project.mkdir()
    (project / ".env").write_text("ANTHROPIC_API_KEY=" + SECRET + "\n")
    (project / "project_world.py").write_text(
        "import nlq_demo_world\n\n\ndef rebuild(connection):\n"
        "    return nlq_demo_world.rebuild(connection)\n")
    monkeypatch.syspath_prepend(str(project))
    import project_world

    read = template(G + ".__builtins__['open'](" + repr(str(project / ".env")) + ").read()")
    with pytest.raises(SandboxExecutionError, match="Permission denied") as caught:
        execute_morvik_code_isolated(path, project_world.rebuild, read, timeout_seconds=60)
    assert SECRET not in str(caught.value)
    code = "p = Person.ref()\nresult = where(p.age > 50).select(p.name).to_dict()"
    assert execute_morvik_code_isolated(path, project_world.rebuild, code, timeout_seconds=60) \
        == [{"name": "Dmitri"}]


THREADS = G + ".__builtins__['__import__']('threading')"


@pytest.mark.parametrize("code, budget, value, message", [
    ("df = select(Person.name).to_df()\nresult = df.style.env.from_string(" + repr(
        "{% set t = " + THREADS + " %}{% set _ = t.stack_size(65536) %}{% set e = t.Event() %}"
        "{% for i in range(LIMIT + 400) %}{% set _ = t.Thread(target=e.wait, args=(30,)).start() %}"
        "{% endfor %}{{ t.active_count() }}") + ").render(d=df)",
     "_CHILD_THREAD_LIMIT", None, "it started more than"),
    ("df = select(Person.name).to_df()\nresult = df.style.env.from_string(" + repr(
        "{% set s = 'x' * 1048576 %}{% for i in range(40) %}"
        "{% set f = " + G + ".__builtins__['open']('f' ~ i, 'w') %}{% for j in range(16) %}"
        "{% set _ = f.write(s) %}{% endfor %}{% set _ = f.close() %}"
        "{% set _ = " + G + ".os.remove('f' ~ i) %}{% endfor %}") + ").render(d=df)",
     "_CHILD_WRITE_BUDGET", 64 * 1024 ** 2, "it wrote more than 64 MiB"),
], ids=["threads", "writes, each file removed"])
def test_use_that_no_resource_limit_counts_is_stopped(attacker_world, monkeypatch, code, budget,
                                                      value, message):
    """Threads and bytes written in all: the parent watches them and ends the child."""
    from morvik_duckdb.nlq import sandbox

    (model, path), _, _ = attacker_world
    if value is None:  # room for DuckDB's and the engine's threads on any machine
        value = 64 + 8 * (os.cpu_count() or 1)
    monkeypatch.setattr(sandbox, budget, value)
    with pytest.raises(SandboxExecutionError, match=message):
        execute_morvik_code_isolated(path, nlq_demo_world.rebuild, code.replace("LIMIT", str(value)),
                                     timeout_seconds=60)
    rows = execute_morvik_code_isolated(
        path, nlq_demo_world.rebuild, "result = select(Person.name).where(Person.age > 50).to_dict()",
        timeout_seconds=60)
    assert rows == [{"name": "Dmitri"}]


def test_a_benign_question_is_answered_in_the_child_by_default(demo):
    from morvik_duckdb.nlq import answer_question

    model, _ = demo
    code = "p = Person.ref()\nresult = where(p.age > 50).select(p.name, p.age).to_dict()"
    outcome = answer_question(model, "Who is over fifty?", lambda prompt: code,
                              rebuild_model_fn=nlq_demo_world.rebuild, timeout_seconds=30)
    assert outcome.result == [{"name": "Dmitri", "age": 52}]


@pytest.mark.parametrize("raw", [
    b"\xff\xfe", b"[" * 100000, b"5", b'"ab"', b'{"a": 1, "b": 2}', b'["ok"]', b'["ok", 1, 2]',
    b'["bogus", 1]', b'[["ok"], 1]', b'["error", 5]', b'["violation", null]', b'["ok", 1] [2]',
], ids=["not UTF-8", "nested too deep", "a number", "a text of two letters", "an object",
        "one item", "three items", "unknown status", "status not a text", "failure without text",
        "violation without text", "two messages"])
def test_the_childs_answer_is_read_as_untrusted(raw):
    from morvik_duckdb.nlq import sandbox

    with pytest.raises(SandboxExecutionError, match="unreadable result"):
        sandbox._parse_answer(raw)


def test_a_well_formed_answer_is_read_back():
    from morvik_duckdb.nlq import sandbox

    assert sandbox._parse_answer(b'["ok", [{"a": 1}]]') == ("ok", [{"a": 1}])
    assert sandbox._parse_answer(b'["violation", "refused"]') == ("violation", "refused")
