"""The `ask` command line: exit codes and what it writes where."""

import sys

import pytest

from morvik_duckdb.nlq import cli
import nlq_cli_world as world

BASE = ["ask", "Who is over fifty?", "--model", "nlq_cli_world:model",
        "--generate-fn", "nlq_cli_world:generate", "--in-process"]


def run(argv, capsys, replies=()):
    world.replies[:] = list(replies)
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def test_answer_as_json(capsys):
    status, out, err = run(BASE, capsys, [world.GOOD])
    assert status == 0 and err == ""
    assert out == '[\n  {\n    "name": "Dmitri",\n    "age": 52\n  }\n]\n'


def test_answer_as_table_with_the_code(capsys):
    status, out, err = run(BASE + ["--format", "table", "--show-code"], capsys, [world.GOOD])
    assert status == 0
    assert out == "name    age\n------  ---\nDmitri  52 \n"
    assert err == "# attempts: 1\n" + world.GOOD + "\n"


def test_no_valid_attempt_is_status_1_with_the_last_code(capsys):
    status, out, err = run(BASE + ["--max-retries", "0"], capsys, ["result = 1 / 0"])
    assert status == 1 and out == ""
    assert err == ("error: Could not produce a valid, executable query for 1 attempt(s). Last error: "
                   "ZeroDivisionError: division by zero\n--- last generated code ---\nresult = 1 / 0\n")


@pytest.mark.parametrize("argv, message", [
    (["ask", "q", "--model", "mymodel", "--generate-fn", "nlq_cli_world:generate"],
     "error: could not resolve --model 'mymodel': expected 'module:attribute', got 'mymodel'\n"),
    (["ask", "q", "--model", "nlq_cli_world:missing", "--generate-fn", "nlq_cli_world:generate"],
     "error: could not resolve --model 'nlq_cli_world:missing': module 'nlq_cli_world' has no "
     "attribute 'missing'\n"),
    (BASE[:-2] + ["nlq_no_such_module:f"],
     "error: could not resolve --generate-fn 'nlq_no_such_module:f': could not import module "
     "'nlq_no_such_module': No module named 'nlq_no_such_module'\n"),
    (BASE + ["--corpus", "c.json"], "error: --corpus-base-dir is required when --corpus is given\n"),
    (BASE + ["--graphs", "nlq_cli_world:nope"],
     "error: module 'nlq_cli_world' has no attribute 'nope'\n"),
    (BASE + ["--db-path", "x.db"], "error: --rebuild-model-fn is required when --db-path is given\n"),
])
def test_status_2_with_one_line(capsys, argv, message):
    status, out, err = run(argv, capsys)
    assert (status, out, err) == (2, "", message)


def test_missing_anthropic_package_is_status_2(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    status, out, err = run(BASE[:4] + ["--in-process"], capsys)
    assert status == 2 and err.startswith("error: anthropic_generate_fn requires the 'anthropic' package.")


@pytest.mark.parametrize("argv", [[], ["ask", "q"], ["ask", "q", "--model", "a:b", "--format", "xml"]])
def test_parser_errors_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as caught:
        cli.main(argv)
    assert caught.value.code == 2


def test_working_directory_is_not_put_on_the_module_path(tmp_path, monkeypatch, capsys):
    (tmp_path / "nlq_planted.py").write_text("model = 1\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p not in ("", ".")])
    before = list(sys.path)
    status, _, err = run(["ask", "q", "--model", "nlq_planted:model",
                          "--generate-fn", "nlq_cli_world:generate"], capsys)
    assert status == 2 and "could not import module 'nlq_planted'" in err
    assert sys.path == before


@pytest.mark.parametrize("options", [
    ["--db-path", world.DB_PATH, "--rebuild-model-fn", "nlq_demo_world:rebuild"],
    [],
], ids=["a rebuild function", "the model's own declarations"])
def test_isolated_mode_from_the_command_line(capsys, options):
    argv = BASE[:-1] + options + ["--timeout-seconds", "60"]
    status, out, _ = run(argv, capsys, [world.GOOD])
    assert status == 0 and '"name": "Dmitri"' in out


# A value and a failure that generated code wrote with terminal commands in them: a window
# title, the clipboard (OSC 52), a carriage return over the line, a cursor move.
TERMINAL_COMMANDS = "\x1b]0;owned\x07\x1b]52;c;cm0gLXJmIH4=\x07\rDmitri\x1b[2A\x9b"
SHOWN = "\\x1b]0;owned\\x07\\x1b]52;c;cm0gLXJmIH4=\\x07\\x0dDmitri\\x1b[2A\\x9b"


def test_terminal_commands_in_an_answer_are_shown_not_obeyed(capsys):
    code = ("p = Person.ref()\nresult = where(p.age > 50).select(alias(concat(p.name, "
            + repr(TERMINAL_COMMANDS) + "), 'n\\x1b[2J')).to_dict()")
    status, out, err = run(BASE + ["--format", "table", "--show-code"], capsys, [code])
    assert status == 0
    assert out.splitlines()[0].rstrip() == "n\\x1b[2J" and out.splitlines()[2] == "Dmitri" + SHOWN
    assert "\x1b" not in out + err and "\r" not in out + err
    # The failed code itself (a carriage return would end its line) goes to standard error.
    written = TERMINAL_COMMANDS.replace("\r", "")
    status, out, err = run(BASE + ["--max-retries", "0"], capsys,
                           ["result = 1 / len('" + written + "') + x"])
    assert status == 1 and "\x1b" not in err and SHOWN.replace("\\x0d", "") in err


@pytest.mark.parametrize("form, read", [
    ("json", lambda out: __import__("json").loads(out) == [{"name": "Dmitri", "age": 52}]),
    ("table", lambda out: out == "name    age\n------  ---\nDmitri  52 \n"),
], ids=["json", "table"])
def test_a_fresh_process_prints_the_answer_alone_on_standard_output(tmp_path, form, read):
    # A new interpreter loads the engine when the --model module builds its model; the loader's
    # line goes to standard error, so the output parses as the format says.
    import os
    import subprocess

    here = os.path.dirname(os.path.abspath(__file__))
    (tmp_path / "one_reply.py").write_text(
        "import nlq_cli_world as world\n\n\ndef generate(prompt):\n    return world.GOOD\n")
    src = os.path.join(here.rsplit(os.sep + "tests" + os.sep, 1)[0], "src")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), here, src]))
    done = subprocess.run(
        [sys.executable, "-m", "morvik_duckdb.nlq", "ask", "Who is over fifty?", "--model", "nlq_cli_world:model",
         "--generate-fn", "one_reply:generate", "--in-process", "--format", form],
        capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert read(done.stdout), done.stdout
    assert "LOADED VESK FROM: " in done.stderr
