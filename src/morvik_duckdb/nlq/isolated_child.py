"""The child process of isolated execution: confine itself, rebuild the model, run the code, answer.

The parent starts this file by its path and its own process number, in a fresh interpreter
with a clean environment, and writes one JSON request on its standard input. The order below
is the point of the file: this process first arranges to end with its parent; the kernel's
file-system confinement (Landlock) is put in place next, while this process has one thread
and nothing of the library is loaded; then the model is rebuilt (trusted code: the user's
rebuild functions, or the declarations the parent packed) over a read-only connection to the
private copy of the database, whose names are removed once it is open; then the DuckDB configuration
is locked, the resource limits are set and the system-call filter (seccomp) is loaded for
every thread; only then does generated code run. Nothing the parent holds, an API key
among it, was ever in this process. The one answer goes back on the original standard
output as JSON, never as a pickle.
"""

import ctypes
import errno
import json
import os
import signal
import sys

# Added to a bare "operation not permitted", which is what the system-call filter answers.
_REFUSAL_NOTE = (" (the sandbox refused it: generated code may not start processes or "
                 "programs, open sockets, signal or reach other processes, share memory or "
                 "write outside its temporary folder)")

# System calls that generated code never needs and that reach beyond this process:
# process and program creation, sockets, other processes' memory and signals, the
# kernel's mount, module, key and clock interfaces, changes to file owners, modes,
# times and attributes (the file system's contents are Landlock's part), the System V and
# POSIX message, semaphore and shared-memory objects (they outlive the process and, to
# root, hold other processes' data), memory files (memory that the address-space limit
# does not count), watches on the file system's activity, and scheduling and I/O
# priorities (to root, those of every process on the machine).
_REFUSED_CALLS = (
    "fork", "vfork", "execve", "execveat", "socket", "socketpair", "ptrace",
    "process_vm_readv", "process_vm_writev", "process_madvise", "kcmp", "pidfd_open",
    "pidfd_getfd", "pidfd_send_signal", "tkill", "io_uring_setup", "io_uring_enter",
    "io_uring_register", "mount", "umount2", "pivot_root", "chroot", "unshare", "setns",
    "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
    "bpf", "perf_event_open", "userfaultfd", "keyctl", "add_key", "request_key",
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    "reboot", "swapon", "swapoff", "sethostname", "setdomainname", "acct",
    "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "syslog", "iopl",
    "ioperm", "quotactl", "open_by_handle_at", "name_to_handle_at", "chmod", "fchmod",
    "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat", "utime", "utimes",
    "utimensat", "futimesat", "setxattr", "lsetxattr", "fsetxattr", "removexattr",
    "lremovexattr", "fremovexattr", "setrlimit", "mknod", "mknodat", "vhangup",
    "shmget", "shmat", "shmdt", "shmctl", "msgget", "msgsnd", "msgrcv", "msgctl", "semget",
    "semop", "semtimedop", "semctl", "mq_open", "mq_unlink", "mq_timedsend",
    "mq_timedreceive", "mq_notify", "mq_getsetattr", "memfd_create", "memfd_secret",
    "fanotify_init", "fanotify_mark", "inotify_init", "inotify_init1", "inotify_add_watch",
    "sched_setscheduler", "sched_setparam", "sched_setattr", "sched_setaffinity",
    "setpriority", "ioprio_set",
)

_CLONE_THREAD = 0x00010000
_PR_SET_PDEATHSIG = 1
_FALLOC_FL_PUNCH_HOLE = 0x02
_TIOCSTI = 0x5412
_TIOCLINUX = 0x541C


def _send(answer, status, payload):
    def fallback(value):
        return _json_value(value)

    try:
        data = json.dumps([status, payload], default=fallback, allow_nan=True).encode("utf-8")
    except Exception as error:  # a value the encoder cannot take
        data = json.dumps(["error", type(error).__name__ + ": " + str(error)]).encode("utf-8")
    answer.write(data)
    answer.flush()


def _json_value(value):
    """A JSON-ready form of a result value that the JSON encoder does not know."""
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if hasattr(value, "item") and callable(value.item):
        try:
            return value.item()
        except (TypeError, ValueError):
            pass
    if hasattr(value, "to_dict") and callable(value.to_dict):
        try:
            return value.to_dict(orient="records")
        except TypeError:
            return value.to_dict()
    if type(value).__name__ in ("NAType", "NaTType"):
        return None
    return str(value)


def world_readable(folder):
    """The paths beneath `folder` that every user of the machine may read: the folder itself
    when all of it is, else its world-readable files and whole subfolders, found the same way.

    Keeps the secrets that only their owner reads (/etc/shadow, private keys) out of the child
    whichever user it runs as. A link counts by what it leads to; a link to a folder is skipped.
    """
    try:
        mode = os.stat(folder).st_mode
        entries = list(os.scandir(folder))
    except OSError:
        return []
    whole = mode & 0o005 == 0o005
    parts = []
    for entry in entries:
        try:
            if entry.is_dir(follow_symlinks=False):
                inner = world_readable(entry.path)
                whole = whole and inner == [entry.path]
                parts += inner
                continue
            if entry.is_symlink() and entry.is_dir():
                whole = False
                continue
            if entry.stat().st_mode & 0o004:
                parts.append(entry.path)
            else:
                whole = False
        except OSError:
            whole = False
    return [folder] if whole else parts


def confine_files(folder, readable, listable=(), settings=()):
    """Landlock: writes, removals and new files only beneath `folder`; reads only beneath
    `folder`, the `readable` paths (the interpreter, the library, the engine, the system's
    own folders and the user's modules) and the world-readable part of the `settings`
    folders; the `listable` folders can be listed, their files not read; no program runs.

    Being in a Landlock domain also keeps this process from reading the memory or the
    environment of processes outside it, the parent included, and, where the kernel
    offers the scopes, from signalling them or reaching their abstract sockets.
    """
    import landlockpy
    # pyseccomp looks for libseccomp with the system's tools, which this confinement no
    # longer lets run: it is loaded now, for the filter that comes later.
    import pyseccomp  # noqa: F401
    from landlockpy import AccessFS, AccessNet, Ruleset, Scope

    if landlockpy.abi_version() < 1:
        raise OSError(errno.ENOSYS, "this kernel does not offer Landlock")
    _pin_own_proc_folder()
    reads = AccessFS.READ_FILE | AccessFS.READ_DIR
    writes = (AccessFS.WRITE_FILE | AccessFS.REMOVE_DIR | AccessFS.REMOVE_FILE
              | AccessFS.MAKE_CHAR | AccessFS.MAKE_DIR | AccessFS.MAKE_REG | AccessFS.MAKE_SOCK
              | AccessFS.MAKE_FIFO | AccessFS.MAKE_BLOCK | AccessFS.MAKE_SYM | AccessFS.REFER
              | AccessFS.TRUNCATE)
    with Ruleset(handled_fs=reads | writes | AccessFS.EXECUTE | AccessFS.IOCTL_DEV,
                 handled_net=AccessNet.BIND_TCP | AccessNet.CONNECT_TCP,
                 scoped=Scope.SIGNAL | Scope.ABSTRACT_UNIX_SOCKET) as ruleset:
        ruleset.allow_path(folder, reads | writes)
        for path in list(readable) + [part for each in settings for part in world_readable(each)]:
            if os.path.exists(path):
                ruleset.allow_path(path, reads if os.path.isdir(path) else AccessFS.READ_FILE)
        for path in listable:
            if os.path.isdir(path):
                ruleset.allow_path(path, AccessFS.READ_DIR)
        ruleset.restrict()


# An open handle on this process's /proc folder, kept for the life of the process.
_pinned = []


def _pin_own_proc_folder():
    """Keep this process's /proc folder the one that Landlock's rule names.

    A rule names a folder by its inode, and the kernel makes the inode of /proc/<pid> anew
    whenever it has dropped the folder's entry from its cache (under memory pressure, or when
    caches are dropped): the rule would then name an inode that no path leads to any more, and
    reading /proc/self/cgroup, as DuckDB does whenever it opens a database, would be refused.
    An open handle keeps the entry, and with it the inode, in place.
    """
    if not _pinned:
        _pinned.append(os.open("/proc/self", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC))


def end_with_parent(parent):
    """Be killed when the process that started this one ends; end now if it already has.

    The kernel sends the signal when the parent's thread that started this process ends; a
    parent that ended before the signal was asked for is found by this process's new parent.
    """
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    if os.getppid() != parent:
        os._exit(0)


def filter_system_calls():
    """seccomp, on every thread: refuse `_REFUSED_CALLS` and the forms below; allow the rest.

    Threads may be created, processes not (clone without CLONE_THREAD; clone3, whose
    flags a filter cannot read, answers "not implemented" so that the C library falls
    back to clone). Signals go only to this process. Resource limits can be read, not
    changed, nor the signal that ends this process with its parent. Disk space cannot be
    allocated ahead of writing (fallocate but for punching holes). The terminal-input ioctls
    are refused. A system call of another architecture ends the process.
    """
    import pyseccomp as seccomp

    own = os.getpid()
    refuse = seccomp.ERRNO(errno.EPERM)
    rules = seccomp.SyscallFilter(seccomp.ALLOW)
    rules.set_attr(seccomp.Attr.CTL_TSYNC, 1)
    # A call through another architecture's entry (int 0x80, x32) passes no rule above: it
    # ends the whole process, not the one thread that made it.
    rules.set_attr(seccomp.Attr.ACT_BADARCH, seccomp.KILL_PROCESS)
    for name in _REFUSED_CALLS:
        if seccomp.resolve_syscall(seccomp.Arch.NATIVE, name) >= 0:
            rules.add_rule(refuse, name)
    rules.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
    rules.add_rule(refuse, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, _CLONE_THREAD, 0))
    for name in ("kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"):
        rules.add_rule(refuse, name, seccomp.Arg(0, seccomp.NE, own))
    rules.add_rule(refuse, "prlimit64", seccomp.Arg(2, seccomp.NE, 0))
    # The signal that ends this process with its parent stays set.
    rules.add_rule(refuse, "prctl", seccomp.Arg(0, seccomp.EQ, _PR_SET_PDEATHSIG))
    # Space is allocated only by writing into it: an allocation (with or without a change of
    # the file's size) takes any amount at once, beyond the file-size limit when the size is
    # kept. Punching a hole, which frees space, is left.
    rules.add_rule(refuse, "fallocate",
                   seccomp.Arg(1, seccomp.MASKED_EQ, _FALLOC_FL_PUNCH_HOLE, 0))
    for request in (_TIOCSTI, _TIOCLINUX):
        rules.add_rule(refuse, "ioctl", seccomp.Arg(1, seccomp.MASKED_EQ, 0xFFFFFFFF, request))
    rules.load()


def _virtual_memory():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise OSError(errno.ENOENT, "no VmSize in /proc/self/status")


def limit_resources(limits):
    """Address space (what is mapped now plus the budget), CPU time, open files, file size, no core."""
    import resource

    settings = [
        (resource.RLIMIT_AS, _virtual_memory() + limits["memory_bytes"]),
        (resource.RLIMIT_NOFILE, limits["open_files"]),
        (resource.RLIMIT_FSIZE, limits["file_bytes"]),
        (resource.RLIMIT_CORE, 0),
    ]
    if limits["cpu_seconds"] is not None:
        used = resource.getrusage(resource.RUSAGE_SELF)
        spent = int(used.ru_utime + used.ru_stime) + 1
        settings.append((resource.RLIMIT_CPU, spent + limits["cpu_seconds"]))
    for which, value in settings:
        resource.setrlimit(which, (value, value))


def lock_database(connection, folder, limits):
    """No file, extension or setting is reachable from SQL any more, and spills stay in `folder`
    and within their limit."""
    quoted = folder.replace("'", "''")
    memory_mib = max(limits["memory_bytes"] // 2 // 1024 ** 2, 64)
    for statement in ("SET temp_directory = '" + quoted + "'",
                      "SET memory_limit = '" + str(memory_mib) + "MiB'",
                      "SET max_temp_directory_size = '" + str(limits["spill_bytes"] // 1024 ** 2)
                      + "MiB'",
                      "SET enable_external_access = false",
                      "SET lock_configuration = true"):
        connection.execute(statement)


def _function(spec):
    if spec is None:
        return None
    import importlib

    module_name, qualname = spec
    target = importlib.import_module(module_name)
    for part in qualname.split("."):
        target = getattr(target, part)
    return target


def _describe(error, limits):
    if isinstance(error, MemoryError):
        return ("MemoryError: generated code ran out of memory (the limit is "
                + str(limits["memory_bytes"] // 1024 ** 2) + " MiB)")
    text = type(error).__name__ + ": " + str(error)
    if isinstance(error, PermissionError) and error.errno == errno.EPERM and not error.filename:
        text += _REFUSAL_NOTE
    return text


def prepare(setup):
    """Confine the file system to the child's folder, then load the library: done before a request."""
    os.chdir(setup["folder"])
    confine_files(setup["folder"], setup["readable"], setup["listable"], setup["settings"])
    sys.path[:] = setup["path"]
    try:
        warm_up()
    except Exception:
        pass  # whatever failed here fails again, and is reported, in the run


def warm_up():
    """Load the library and the engine and answer one query on a throw-away model.

    Runs before a request exists, so that the first import of each module and the first
    load of the engine are not paid for while a question waits.
    """
    from morvik_duckdb import Integer, Model, String
    from morvik_duckdb.nlq import sandbox

    model = Model("warm_up")
    try:
        thing = model.Concept("Thing", identify_by={"id": Integer})
        model.Property(f"{thing} has {String:name}")
        sandbox.execute_morvik_code(
            model, "t = Thing.ref()\nresult = where(t.id > 0).select(t.name).to_dict()")
    finally:
        model.close()


def run(request, answer):
    """Rebuild, lock, limit, filter, run; send exactly one answer."""
    folder, limits = request["folder"], request["limits"]
    stage = "opening the database"
    try:
        sys.path[:] = request["path"]
        import duckdb

        from morvik_duckdb.nlq import sandbox

        connection = duckdb.connect(request["database"], read_only=True,
                                    config={"allow_unsigned_extensions": "true"})
        # Open, the copy needs no name: the kernel frees it when this process ends, however.
        for name in (request["database"], request["database"] + ".wal"):
            if os.path.exists(name):
                os.remove(name)
        stage = "rebuilding the model"
        if request["rebuild_model"] is not None:
            model = _function(request["rebuild_model"])(connection)
        else:
            from morvik_duckdb.nlq.declarations import rebuild_from_declarations

            model = rebuild_from_declarations(connection, request["declarations"])
        rebuild_graphs = _function(request["rebuild_graphs"])
        graphs = rebuild_graphs(model) if rebuild_graphs is not None else None
        stage = "locking the database"
        lock_database(connection, folder, limits)
        stage = "setting the resource limits"
        limit_resources(limits)
        stage = "loading the system-call filter"
        filter_system_calls()
        sandbox.name_refused_operations(folder)
        stage = None
        result = sandbox.run_generated_code(
            model, request["code"], request["timeout_seconds"], graphs, watch_tables=False)
        _send(answer, "ok", result)
    except BaseException as error:
        if stage in _BOUNDARY_STAGES and isinstance(error, Exception):
            _refuse(answer, stage, error)
            return
        # The sandbox's own errors can only come once its module is imported.
        sandbox = sys.modules.get("morvik_duckdb.nlq.sandbox")
        if sandbox is not None and isinstance(error, sandbox.SandboxViolation):
            _send(answer, "violation", str(error))
        elif sandbox is not None and isinstance(error, sandbox.SandboxExecutionError):
            _send(answer, "execution_error", str(error))
        elif isinstance(error, Exception):
            _send(answer, "error", _describe(error, limits))
        else:
            raise


_BOUNDARY_STAGES = ("confining the file system", "locking the database",
                    "setting the resource limits", "loading the system-call filter")


def _refuse(answer, stage, error):
    _send(answer, "refused", "the sandbox could not be set up (" + stage + "), so the "
          "generated code was not run: " + type(error).__name__ + ": " + str(error))


def main():
    """Two JSON lines on standard input: the set-up at once, the request when there is one.

    The first argument is the process number of the parent, with which this process ends.
    """
    end_with_parent(int(sys.argv[1]))
    answer = os.fdopen(os.dup(1), "wb")
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 1)
    setup = json.loads(sys.stdin.buffer.readline().decode("utf-8"))
    failure = None
    try:
        prepare(setup)
    except (OSError, ImportError, RuntimeError) as error:
        failure = error
    answer.write(b"\n")  # ready: the parent's clock for the request starts now
    answer.flush()
    line = sys.stdin.buffer.readline()
    os.dup2(null, 0)
    os.close(null)
    if not line:
        return
    try:
        if failure is not None:
            _refuse(answer, "confining the file system", failure)
        else:
            run(json.loads(line.decode("utf-8")), answer)
    finally:
        answer.close()


if __name__ == "__main__":
    main()
