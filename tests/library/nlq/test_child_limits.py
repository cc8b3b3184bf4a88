"""The isolated child's limits: the disk space it holds, its /proc folder under Landlock, and
its end with the process that started it."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from morvik_duckdb.nlq import SandboxExecutionError, execute_morvik_code_isolated, sandbox
import nlq_demo_world

G = "cycler.__init__.__globals__"
IMPORT = G + ".__builtins__['__import__']"


def template(body):
    """Code the static check accepts that runs a template (statements) in the child."""
    return ("df = select(Person.name).to_df()\nresult = df.style.env.from_string("
            + repr(body) + ").render(d=df)")


def mapped_writes(keep_name):
    """Files grown by truncation, filled through a mapping (no write call), then a pause."""
    remove = "" if keep_name else "{% set _ = " + G + ".os.remove('m' ~ i) %}"
    return template(
        "{% set mmap = " + IMPORT + "('mmap') %}{% set s = 'x'.encode() * 1048576 %}"
        "{% for i in range(4) %}{% set fd = " + G + ".os.open('m' ~ i, 66) %}"
        "{% set _ = " + G + ".os.ftruncate(fd, 48 * 1048576) %}"
        "{% set m = mmap.mmap(fd, 48 * 1048576) %}" + remove
        + "{% for j in range(48) %}{% set _ = m.write(s) %}{% endfor %}{% endfor %}"
        "{{ " + IMPORT + "('time').sleep(20) }}")


@pytest.mark.parametrize("code, message", [
    (template("{% set fd = " + G + ".os.open('a', 66) %}"
              "{{ " + G + ".os.posix_fallocate(fd, 0, 5 * 1024 ** 3) }}"), "the sandbox refused it"),
    (mapped_writes(keep_name=True), "it took more than 64 MiB of disk space"),
    (mapped_writes(keep_name=False), "it took more than 64 MiB of disk space"),
    (template("{% for i in range(200) %}{% set _ = " + G + ".os.mkdir('d' ~ i) %}{% endfor %}"
              "{{ " + IMPORT + "('time').sleep(20) }}"), "it made more than 100 files and folders"),
], ids=["allocation", "writes through a mapping", "writes through a mapping of removed files",
        "many folders"])
def test_disk_space_is_bounded_by_what_the_child_holds(shared_demo, monkeypatch, code, message):
    model, path = shared_demo
    monkeypatch.setattr(sandbox, "_CHILD_DISK_BUDGET", 64 * 1024 ** 2)
    monkeypatch.setattr(sandbox, "_CHILD_FOLDER_ENTRIES", 100)
    with pytest.raises(SandboxExecutionError, match=message):
        execute_morvik_code_isolated(None, None, code, timeout_seconds=60, model=model)


def test_the_copy_of_the_database_is_not_counted_against_the_budget(shared_demo, monkeypatch):
    model, _ = shared_demo
    # Less than the copy takes (its tables take a block each), room for what settles in a file system.
    monkeypatch.setattr(sandbox, "_CHILD_DISK_BUDGET", 1024 ** 2)
    # A pause, so that the parent looks at the child several times while it runs.
    code = ("df = select(Person.name).to_df()\npause = df.style.env.from_string("
            + repr("{{ " + IMPORT + "('time').sleep(0.3) }}") + ").render(d=df)\n"
            "p = Person.ref()\nresult = where(p.age > 50).select(p.name).to_dict()")
    assert execute_morvik_code_isolated(None, None, code, timeout_seconds=60, model=model) \
        == [{"name": "Dmitri"}]


CONFINED_READ = """
import json, os, sys
sys.path[:0] = {path!r}
import duckdb, nlq_demo_world
nlq_demo_world.confine_like_the_child({folder!r})
duckdb.connect().execute("SELECT 1").fetchall()
print("confined", flush=True)
while sys.stdin.readline():
    try:
        open("/proc/self/cgroup").read()
        duckdb.connect().execute("SELECT 1").fetchall()
        print(os.stat("/proc/self/").st_ino, flush=True)
    except PermissionError as error:
        print(json.dumps(str(error)), flush=True)
"""


@pytest.mark.skipif(not os.access("/proc/sys/vm/drop_caches", os.W_OK),
                    reason="dropping the kernel's caches needs root")
def test_the_childs_proc_folder_stays_readable_after_the_kernel_drops_its_caches(tmp_path):
    """The kernel makes the inode of /proc/<pid> anew once its cache entry is dropped; Landlock's
    rule must still lead to it (DuckDB reads /proc/self/cgroup whenever it opens a database)."""
    script = CONFINED_READ.format(path=sys.path, folder=str(tmp_path))
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "confined"
        # The inode that Landlock's rule names stays the one the path leads to.
        outcomes = [str(os.stat("/proc/" + str(child.pid)).st_ino)]
        for _ in range(5):
            with open("/proc/sys/vm/drop_caches", "w") as caches:
                caches.write("2")
            child.stdin.write("\n")
            child.stdin.flush()
            outcomes.append(child.stdout.readline().strip())
        assert outcomes == outcomes[:1] * 6
    finally:
        child.kill()
        child.wait()


PARENT = """
import sys
sys.path[:0] = {path!r}
import nlq_demo_world
from morvik_duckdb.nlq import answer_question
model = nlq_demo_world.build(":memory:")
code = {code!r}
answer_question(model, "q", lambda prompt: code, timeout_seconds=300, max_retries=0)
"""

# Marks that it runs, then waits far longer than the test.
RUNNING = template("{% set _ = " + G + ".__builtins__['open']('running', 'w').close() %}"
                   "{{ " + IMPORT + "('time').sleep(300) }}")


def _children(pid):
    children = set()
    for task in os.listdir("/proc/" + str(pid) + "/task"):
        with open("/proc/" + str(pid) + "/task/" + task + "/children") as listed:
            children.update(int(number) for number in listed.read().split())
    return children


def _running(pid):
    try:
        with open("/proc/" + str(pid) + "/stat") as status:
            return status.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def _child_folders(temp):
    return [folder for folder in temp.iterdir() if folder.name.startswith("morvik-nlq-")]


def _wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_a_parent_killed_mid_question_takes_its_child_and_copy_with_it(tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    parent = subprocess.Popen(
        [sys.executable, "-c", PARENT.format(path=sys.path, code=RUNNING)],
        env=dict(os.environ, TMPDIR=str(temp)), stdout=subprocess.DEVNULL)
    try:
        marked = lambda: any((folder / "running").exists() for folder in _child_folders(temp))
        assert _wait_for(marked, 120), "the question did not start"
        children = _children(parent.pid)
        folders = _child_folders(temp)
        assert children and all(folder.name.startswith("morvik-nlq-" + str(parent.pid) + "-")
                                for folder in folders)
        # The child removed the copy's name once it had opened it.
        assert not any((folder / "snapshot.db").exists() for folder in folders)
        parent.send_signal(signal.SIGKILL)
        parent.wait()
        assert _wait_for(lambda: not any(_running(child) for child in children), 10)
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.wait()
    # The next process that starts a child removes what the killed one left.
    sandbox.sweep_stale_folders(str(temp))
    assert _child_folders(temp) == []


def test_folders_of_running_processes_and_of_others_are_left_alone(tmp_path):
    own = tmp_path / ("morvik-nlq-" + str(os.getpid()) + "-a")
    other = tmp_path / "morvik-nlq-data"
    for folder in (own, other):
        folder.mkdir()
    sandbox.sweep_stale_folders(str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([own.name, other.name])
