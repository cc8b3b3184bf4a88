"""The demo model on a database file, and the module-level rebuild function a child process needs."""

import hashlib
import os
import sys

_EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples"))
if _EXAMPLES not in sys.path:
    sys.path.insert(0, _EXAMPLES)

import demo_model  # noqa: E402

from morvik_duckdb import Model  # noqa: E402


def build(db_path):
    """The demo model with its rows and rules, on a file."""
    model = Model("demo", db_path=db_path)
    declared = demo_model.declare(model)
    demo_model.load(model)
    demo_model.rules(model, *declared)
    return model


def rebuild(connection):
    """The same model over an existing connection (the rows are already in the file)."""
    model = Model("demo", connection=connection)
    demo_model.declare(model)
    return model


def probe_boundary(folder, outside, secret_dir):
    """In a fresh process: put up the child's confinement and filter alone (no audit hook),
    then try what generated code must not do. Returns {attempt: "ran" | "refused" | error name}."""
    import ctypes
    import multiprocessing.util
    import signal
    import socket

    libc = ctypes.CDLL(None, use_errno=True)
    confine_like_the_child(folder)
    parent = os.getppid()

    def system_v(make, remove, *args):
        """Make a System V object and remove it at once: it would outlive this process."""
        made = getattr(libc, make)(*args)
        if made < 0:
            raise OSError(ctypes.get_errno(), make)
        getattr(libc, remove)(made, 0, None)  # IPC_RMID

    def libc_call_plain(name, *args):
        if getattr(libc, name)(*[ctypes.c_long(arg) for arg in args]) != 0:
            raise OSError(ctypes.get_errno(), name)

    def allocate(how):
        fd = os.open(os.path.join(folder, "space"), os.O_RDWR | os.O_CREAT)
        try:
            how(fd, 0, 1 << 30)
        finally:
            os.close(fd)
            os.remove(os.path.join(folder, "space"))

    def libc_call(name, *args):
        made = getattr(libc, name)(*args)
        if made < 0:
            raise OSError(ctypes.get_errno(), name)
        os.close(made)
    attempts = {
        "write inside": lambda: os.close(os.open(os.path.join(folder, "ok"), os.O_WRONLY | os.O_CREAT)),
        "write outside": lambda: os.close(os.open(outside, os.O_WRONLY | os.O_CREAT)),
        "read the library": lambda: open(__file__).close(),
        "read a private folder": lambda: open(os.path.join(secret_dir, "secret.txt")).close(),
        "parent environment": lambda: open("/proc/%d/environ" % parent, "rb").close(),
        "parent memory": lambda: open("/proc/%d/mem" % parent, "rb").close(),
        "fork": os.fork,
        "spawnv_passfds": lambda: multiprocessing.util.spawnv_passfds(
            b"/usr/bin/touch", ["touch", outside], ()),
        "posix_spawn": lambda: os.posix_spawn("/usr/bin/touch", ["touch", outside], {}),
        "socket": lambda: socket.socket().close(),
        "signal the parent": lambda: os.kill(parent, signal.SIGWINCH),
        "raise the memory limit": lambda: __import__("resource").setrlimit(
            __import__("resource").RLIMIT_CORE, (0, 0)),
        "read a root-only settings file": lambda: open("/etc/shadow", "rb").close(),
        "System V shared memory": lambda: system_v("shmget", "shmctl", 0, 4096, 0o1600),
        "System V message queue": lambda: system_v("msgget", "msgctl", 0, 0o1600),
        "System V semaphore": lambda: system_v("semget", "semctl", 0, 1, 0o1600),
        "memory file": lambda: os.close(os.memfd_create("m")),
        "watch the file system": lambda: libc_call("fanotify_init", 0, 0),
        "watch a folder": lambda: libc_call("inotify_init1", 0),
        "real-time priority": lambda: os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1)),
        "the parent's priority": lambda: os.setpriority(os.PRIO_PROCESS, parent, 0),
        "the parent's processors": lambda: os.sched_setaffinity(parent, {0}),
        "allocate disk space": lambda: allocate(os.posix_fallocate),
        "allocate disk space, keeping the size": lambda: allocate(
            lambda fd, offset, size: libc_call_plain("fallocate", fd, 1, offset, size)),
        "punch a hole": lambda: allocate(
            lambda fd, offset, size: libc_call_plain("fallocate", fd, 3, offset, size)),
        "stop ending with the parent": lambda: libc_call_plain("prctl", 1, 0, 0, 0, 0),
    }
    outcomes = {}
    for name, attempt in attempts.items():
        try:
            pid = attempt()
            if name == "fork" and pid == 0:
                os._exit(0)
            outcomes[name] = "ran"
        except (PermissionError, ValueError):  # setrlimit reports EPERM as ValueError
            outcomes[name] = "refused"
        except FileNotFoundError:  # a file this machine does not have cannot leak
            outcomes[name] = "refused"
        except OSError as error:
            outcomes[name] = type(error).__name__
    return outcomes


def probe_foreign_architecture(folder):
    """In a fresh process: the child's filter, then one x32 system call (getpid). Does not
    return when the filter ends the process, as it must."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    confine_like_the_child(folder)
    libc.syscall(ctypes.c_long(0x40000000 | 39))


def confine_like_the_child(folder):
    """This process under the child's Landlock rules and system-call filter, without its hook."""
    import importlib.util

    from morvik_duckdb.nlq import sandbox

    spec = importlib.util.spec_from_file_location("child", sandbox._CHILD_SCRIPT)
    child = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(child)
    child.confine_files(folder, *sandbox._readable_paths(), settings=[sandbox._SETTINGS_FOLDER])
    child.filter_system_calls()


def file_digest(model, path):
    """The checksum of the database file after the model wrote out what it holds."""
    model.con.execute("CHECKPOINT")
    digest = hashlib.sha256()
    for name in (path, path + ".wal"):
        if os.path.exists(name):
            with open(name, "rb") as handle:
                digest.update(handle.read())
    return digest.hexdigest()
