"""The sandbox for generated model code: a static check, a restricted namespace, and two runners.

`validate_generated_code` refuses text that leaves the allowed subset of the language;
`execute_morvik_code` runs accepted text in this interpreter against a live model;
`execute_morvik_code_isolated` runs it in a child process (isolated_child.py) over a
private, read-only copy of the model's database (on a file or in memory), where the model is
rebuilt from its declarations or by the caller's rebuild function, behind what the operating
system enforces: a clean environment, Landlock, resource limits, a seccomp filter, and the
child's end with its parent.

The isolated runner is the boundary and the default of the question pipeline, the agent
session and the command line. The in-process runner is a deny-list in the same
interpreter: it keeps honest mistakes of a language model away from the user's model, it
is not a security boundary, and runs only when a caller asks for it.
"""

import ast
import atexit
import functools
import json
import math
import os
import selectors
import shutil
import signal
import site
import stat
import subprocess
import sys
import sysconfig
import tempfile
import time
from ..dsl.types import Type
from ..sql.quoting import quote_identifier, sql_string_literal
from .declarations import pack_declarations
from ..sql.refusals import OptionError
from ..sql.model_session import session_of

# The library's package folder (this module lives in its nlq/ folder).
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class SandboxViolation(Exception):
    """The generated text was refused before anything of it ran."""


class SandboxExecutionError(Exception):
    """A run of generated code failed in a way the sandbox detected."""


_FORBIDDEN_ATTRS = frozenset({
    "Concept", "Enum", "Property", "Relationship", "Table", "aggregator", "bind_name",
    "check_requirements", "column_name", "con", "data", "define", "directed", "exec_gql",
    "exec_sql", "extends", "flush_and_evaluate", "flush_pending_rules", "format", "format_map",
    "identify_by", "lookup", "mapped_to", "model", "new", "partition_by", "partitions", "path",
    "prop_obj", "properties", "register_fks", "require", "semiring", "sql_type", "table_name",
    "to_identity", "weighted",
})

# Names that reach outside the query language without a leading underscore: the frames
# of generators, coroutines and tracebacks (and through them any module's globals),
# code objects, the writers of data frames, arrays and relations, and the raw SQL
# escape hatches. Refused as attributes and as string subscript keys, like the above.
_ESCAPE_ATTRS = frozenset({
    "gi_frame", "gi_code", "gi_yieldfrom", "cr_frame", "cr_code", "cr_await", "cr_origin",
    "ag_frame", "ag_code", "ag_await", "f_back", "f_globals", "f_builtins", "f_locals",
    "f_code", "f_trace", "tb_frame", "tb_next", "co_code", "co_consts", "func_globals",
    "func_code", "mro",
    "to_csv", "to_pickle", "to_parquet", "to_excel", "to_json", "to_hdf", "to_feather",
    "to_sql", "to_stata", "to_html", "to_latex", "to_markdown", "to_xml", "to_orc",
    "to_clipboard", "to_gbq", "to_string", "to_table", "to_view", "tofile", "dump", "dumps",
    "write", "writelines", "write_csv", "write_parquet", "insert_into", "create",
    "create_view", "execute", "executemany", "sql", "query", "eval", "savefig",
    "raw_sql", "raw_source",
})

_FORBIDDEN_CALLS = frozenset({
    "__import__", "breakpoint", "compile", "delattr", "dir", "eval", "exec", "exit", "getattr",
    "globals", "help", "input", "locals", "memoryview", "open", "quit", "setattr", "vars",
})

_FORBIDDEN_NODE_TYPES = (
    ast.Import, ast.ImportFrom, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef,
    ast.Lambda, ast.Global, ast.Nonlocal, ast.Delete,
)

_LITERAL_ANSWER_MESSAGE = (
    "'result' is assigned a bare literal value, not the output of a real query -- this looks "
    "like a guess at what the answer might be, not a computed one. Build the answer with real "
    "calls, e.g. `result = select(...).where(...).to_dict()`."
)


def _is_refused_name(name):
    return name.startswith("_") or name in _FORBIDDEN_ATTRS or name in _ESCAPE_ATTRS


def _folded_string(node):
    """The text a key expression made only of string constants stands for, else None.

    Catches keys built to slip past the subscript rule: "_" + "_class__", "_" * 2 + ...,
    an f-string of constants.
    """
    if isinstance(node, ast.Constant):
        return node.value if isinstance(node.value, str) else None
    if isinstance(node, ast.BinOp):
        left, right = node.left, node.right
        if isinstance(node.op, ast.Add):
            a, b = _folded_string(left), _folded_string(right)
            return a + b if a is not None and b is not None else None
        if isinstance(node.op, ast.Mult):
            for text_node, count_node in ((left, right), (right, left)):
                text = _folded_string(text_node)
                if (text is not None and isinstance(count_node, ast.Constant)
                        and type(count_node.value) is int and 0 <= count_node.value <= 64):
                    return text * count_node.value
        return None
    if isinstance(node, ast.JoinedStr):
        parts = []
        for value in node.values:
            if isinstance(value, ast.Constant) and isinstance(value.value, str):
                parts.append(value.value)
            elif isinstance(value, ast.FormattedValue):
                inner = _folded_string(value.value)
                if inner is None or value.format_spec is not None:
                    return None
                parts.append(inner)
            else:
                return None
        return "".join(parts)
    return None


class _SafetyVisitor(ast.NodeVisitor):
    def __init__(self):
        self.violations = []
        self.result_is_bare_literal = False

    def generic_visit(self, node):
        if isinstance(node, _FORBIDDEN_NODE_TYPES):
            line = getattr(node, "lineno", None)
            self.violations.append(
                type(node).__name__ + " is not allowed at line " + ("?" if line is None else str(line)))
            return
        super().generic_visit(node)

    def visit_Name(self, node):
        if node.id.startswith("_"):
            self.violations.append(
                "reference to '" + node.id + "' is not allowed at line " + str(node.lineno))
        self.generic_visit(node)

    @staticmethod
    def _is_bare_literal(node):
        if isinstance(node, ast.Constant):
            return True
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            return all(_SafetyVisitor._is_bare_literal(e) for e in node.elts)
        if isinstance(node, ast.Dict):
            return all((k is None or _SafetyVisitor._is_bare_literal(k))
                       and _SafetyVisitor._is_bare_literal(v)
                       for k, v in zip(node.keys, node.values))
        return False

    def visit_Assign(self, node):
        if any(isinstance(t, ast.Name) and t.id == "result" for t in node.targets):
            self.result_is_bare_literal = self._is_bare_literal(node.value)
        self.generic_visit(node)

    def visit_Attribute(self, node):
        if _is_refused_name(node.attr):
            self.violations.append(
                "attribute access '." + node.attr + "' is not allowed at line " + str(node.lineno))
        self.generic_visit(node)

    def visit_Subscript(self, node):
        key = _folded_string(node.slice)
        if key is not None and _is_refused_name(key):
            self.violations.append(
                "subscript access ['" + key + "'] is not allowed at line " + str(node.lineno))
        self.generic_visit(node)

    def visit_Call(self, node):
        func = node.func
        if isinstance(func, ast.Name) and func.id in _FORBIDDEN_CALLS:
            self.violations.append(
                "call to '" + func.id + "()' is not allowed at line " + str(node.lineno))
        if isinstance(func, ast.Attribute) and func.attr in ("format", "format_map"):
            self.violations.append(
                "call to '." + func.attr + "(...)' is not allowed at line " + str(node.lineno))
        self.generic_visit(node)


def validate_generated_code(code):
    """Parse `code` and return its tree, or raise `SandboxViolation` listing every refusal."""
    try:
        tree = ast.parse(code, mode="exec")
    except SyntaxError as error:
        raise SandboxViolation("generated code is not valid Python: " + str(error)) from error
    visitor = _SafetyVisitor()
    visitor.visit(tree)
    if visitor.violations:
        raise SandboxViolation("; ".join(visitor.violations))
    if visitor.result_is_bare_literal:
        raise SandboxViolation(_LITERAL_ANSWER_MESSAGE)
    return tree


# -- the restricted namespace ------------------------------------------------

_SAFE_BUILTINS = {
    "len": len, "range": range, "list": list, "dict": dict, "tuple": tuple, "set": set,
    "str": str, "int": int, "float": float, "bool": bool, "sorted": sorted,
    "enumerate": enumerate, "zip": zip, "True": True, "False": False, "None": None,
}

_TOP_LEVEL_DSL_NAMES = (
    "select", "where", "not_", "not_sql", "union", "intersect", "except_", "alias", "distinct",
    "count", "sum", "min", "max", "avg", "per", "exists", "not_exists",
)

_PRIMITIVE_TYPE_NAMES = ("Float", "Integer", "String", "Boolean", "Date", "DateTime")


def _load_public_names():
    from ..std import aggregates, numbers

    return ("per",) + tuple(aggregates.PUBLIC_NAMES), tuple(numbers.PUBLIC_NAMES)


_AGGREGATE_NAMES, _NUMBERS_NAMES = _load_public_names()

_DATETIME_NAMES = (
    "date", "datetime", "year", "month", "day", "days", "hours", "minutes", "seconds",
    "milliseconds", "microseconds", "weeks", "months", "years", "now", "current_date",
    "current_time", "date_trunc", "date_diff", "age", "epoch", "strftime", "strptime",
)

_MATH_NAMES = (
    "clip", "round", "floor", "ceil", "abs", "sqrt", "pow", "exp", "sin", "cos", "tan", "asin",
    "acos", "atan", "sinh", "cosh", "tanh", "factorial", "isnan", "isinf", "log", "maximum",
    "minimum", "modulo", "coalesce", "haversine", "isclose", "ln", "log10", "log2", "radians",
    "degrees", "pi", "sign", "acosh", "asinh", "atanh", "random", "cbrt", "cot", "acot", "coth",
    "acoth", "gamma", "lgamma", "urand", "bitwise_and", "bitwise_or", "bitwise_xor",
    "bitwise_not", "bitwise_shift_left", "bitwise_shift_right", "least", "greatest",
)

_STRINGS_NAMES = (
    "concat", "length", "lower", "upper", "strip", "join", "replace", "like", "startswith",
    "endswith", "split_part", "contains", "substring", "levenshtein", "split", "regex_match",
    "soundex", "instr", "left", "right", "lpad", "rpad", "trim", "ltrim", "rtrim", "reverse",
    "repeat", "ascii", "chr", "ilike", "glob", "md5", "sha256",
)


def build_restricted_namespace(model, graphs=None):
    """The globals (and, under "__builtins__", the builtins) that generated code runs in."""
    import morvik_duckdb as package
    from ..model.set_operations import concat as union_all
    from ..query.union_query import UnionQuery
    from ..std import aggregates, numbers
    from ..std import datetime as std_datetime
    from ..std import math as std_math
    from ..std import strings as std_strings

    namespace = {"__builtins__": dict(_SAFE_BUILTINS)}
    for name in _TOP_LEVEL_DSL_NAMES:
        namespace[name] = getattr(package, name)
    for name in _PRIMITIVE_TYPE_NAMES:
        primitive = getattr(package, name)
        namespace[name] = Type(primitive.name, primitive.sql_type)
    namespace["UnionQuery"] = UnionQuery
    namespace["union_all"] = union_all
    for module, names in ((aggregates, _AGGREGATE_NAMES), (std_datetime, _DATETIME_NAMES),
                          (std_math, _MATH_NAMES), (std_strings, _STRINGS_NAMES),
                          (numbers, _NUMBERS_NAMES)):
        for name in names:
            namespace[name] = getattr(module, name)
    for name, concept in session_of(model).schema.concepts.items():
        namespace[name] = concept
    if graphs:
        for name, graph in graphs.items():
            namespace[name] = graph
    return namespace


# -- in-process execution ----------------------------------------------------

class _AlarmTimeout:
    """Arms SIGALRM for the length of one block, where the platform and thread allow it."""

    def __init__(self, timeout_seconds):
        self._seconds = timeout_seconds
        self._supported = (timeout_seconds is not None and hasattr(signal, "SIGALRM")
                           and hasattr(signal, "alarm"))
        self._previous_handler = None

    def __enter__(self):
        if not self._supported:
            return self
        try:
            self._previous_handler = signal.signal(signal.SIGALRM, self._on_alarm)
            signal.alarm(max(int(self._seconds), 1))
        except ValueError:
            self._supported = False
        return self

    def _on_alarm(self, signum, frame):
        raise SandboxExecutionError(
            "generated query did not finish within " + str(self._seconds) + "s")

    def __exit__(self, exc_type, exc_val, exc_tb):
        if not self._supported:
            return False
        signal.alarm(0)
        if self._previous_handler is not None:
            signal.signal(signal.SIGALRM, self._previous_handler)
        return False


def _model_snapshot(model):
    """What a run must leave as it found it: each concept's members, attributes and name."""
    return {
        key: (set(concept.properties), set(vars(concept)), concept._concept_name)
        for key, concept in session_of(model).schema.concepts.items()
    }


def _pending_registrations(model):
    batch = session_of(model).schema.pending_batch
    try:
        return 0 if batch is None else len(batch)
    except TypeError:
        return 0


def _undo_model_changes(model, before, pending_before):
    """Take back what a run declared on the model; returns what it found, by kind.

    Members and attributes that appeared on a concept are removed, a changed concept name
    is set back, concepts the run created are dropped from the index, and catalog
    registrations that the run queued and that were not yet sent are discarded, so that
    no later statement carries them to the database.
    """
    found = {"members": [], "names": [], "concepts": []}
    index = session_of(model).schema.concepts
    for key in list(index):
        if key not in before:
            found["concepts"].append(key)
            del index[key]
            continue
        concept = index[key]
        members, attributes, name = before[key]
        added = sorted(set(concept.properties) - members)
        if added:
            found["members"].append(key + ".{" + ", ".join(added) + "}")
            for member in added:
                del concept.properties[member]
        for attribute in set(vars(concept)) - attributes:
            try:
                object.__delattr__(concept, attribute)
            except AttributeError:
                pass
        if concept._concept_name != name:
            found["names"].append(key + " -> " + str(concept._concept_name))
            concept._concept_name = name
    batch = session_of(model).schema.pending_batch
    if batch is not None and _pending_registrations(model) > pending_before:
        if pending_before == 0:
            session_of(model).schema.pending_batch = None
        else:
            try:
                del batch[pending_before:]
            except TypeError:
                session_of(model).schema.pending_batch = None
    return found


def _catalog_columns(model):
    """The database's tables and columns, to tell a run that changed them."""
    try:
        rows = session_of(model).database.con.execute(
            "SELECT table_name, column_name FROM duckdb_columns() "
            "WHERE NOT internal ORDER BY table_name, column_index").fetchall()
    except Exception:
        return None
    return rows


def execute_morvik_code(model, code, timeout_seconds=30, graphs=None):
    """Run validated code against `model` in this interpreter and return what it bound to `result`.

    The run is read-only: a run that declared a member, renamed or created a concept, or
    changed the database's tables is refused with `SandboxExecutionError`, and the
    model-level changes are taken back before the refusal.
    """
    return run_generated_code(model, code, timeout_seconds, graphs, watch_tables=True)


def run_generated_code(model, code, timeout_seconds, graphs, watch_tables):
    """`execute_morvik_code`; `watch_tables` false leaves out the comparison of the database's
    tables before and after, for a connection that cannot change them (the isolated child's
    read-only copy)."""
    from ..query.query import get_active_model, set_active_model

    tree = validate_generated_code(code)
    namespace = build_restricted_namespace(model, graphs=graphs)
    before = _model_snapshot(model)
    pending_before = _pending_registrations(model)
    catalog_before = _catalog_columns(model) if watch_tables else None
    try:
        previous_active_model = get_active_model()
    except ValueError:
        previous_active_model = None
    set_active_model(model)
    try:
        compiled = compile(tree, "<nlq-generated>", "exec")
        with _AlarmTimeout(timeout_seconds):
            exec(compiled, namespace, namespace)
    finally:
        if previous_active_model is not None:
            set_active_model(previous_active_model)
        found = _undo_model_changes(model, before, pending_before)
    if found["members"]:
        raise SandboxExecutionError(
            "generated code referenced propert(y/ies) not declared in the schema: "
            + "; ".join(found["members"]) + ". Only reference names shown in the schema.")
    if found["names"]:
        raise SandboxExecutionError(
            "generated code changed a concept's identity: " + "; ".join(found["names"])
            + ". Only reference concepts by the names shown in the schema.")
    if found["concepts"]:
        raise SandboxExecutionError(
            "generated code declared new concept(s): " + ", ".join(found["concepts"])
            + ". Generated code is read-only.")
    catalog_after = _catalog_columns(model) if watch_tables else None
    if catalog_before is not None and catalog_after is not None and catalog_after != catalog_before:
        raise SandboxExecutionError(
            "generated code changed the database's tables (refused). Generated code is read-only.")
    if "result" not in namespace:
        raise SandboxExecutionError(
            "generated code must assign its final, materialized answer to a variable named "
            "'result' (e.g. `result = select(...).where(...).to_dict()`)")
    return namespace["result"]


# -- isolated execution --------------------------------------------------------

# The child's budget above what it has mapped once the library is loaded, and its other limits.
_CHILD_MEMORY_BUDGET = 1024 * 1024 * 1024
_CHILD_OPEN_FILES = 256
_CHILD_FILE_SIZE_LIMIT = 256 * 1024 * 1024
# What the parent lets a child write in all (DuckDB spills to its folder up to a quarter of
# it) and how many threads it lets it run: DuckDB's and the engine's own, per core, and room.
_CHILD_WRITE_BUDGET = 4 * 1024 * 1024 * 1024
_CHILD_SPILL_LIMIT = _CHILD_WRITE_BUDGET // 4
# The disk space a child may take beyond its copy of the database, and how many files and
# folders it may make in its folder (the watch walks them all).
_CHILD_DISK_BUDGET = 4 * 1024 * 1024 * 1024
_CHILD_FOLDER_ENTRIES = 10_000
_CHILD_THREAD_LIMIT = 64 + 16 * (os.cpu_count() or 1)
_MAX_MESSAGE_BYTES = 64 * 1024 * 1024
# How long a child may take to load the library before its request is sent.
_CHILD_START_LIMIT = 60
# Extra CPU seconds beyond the wall-clock limit: DuckDB's threads spend CPU time in parallel.
_CHILD_CPU_FACTOR = 4

# The only variables the child's environment holds besides its own temporary folder:
# settings that change how numbers and times come out, never credentials.
_PASSED_VARIABLES = ("TZ", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")

_CHILD_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "isolated_child.py")

_SIGNAL_MEANINGS = {
    "SIGXCPU": "its CPU time limit was reached",
    "SIGKILL": "it was killed (out of memory, or from outside)",
    "SIGSYS": "it made a system call the sandbox forbids",
    "SIGSEGV": "it crashed",
    "SIGABRT": "it aborted",
    "SIGXFSZ": "its file size limit was reached",
}


def isolation_unavailable():
    """Why this machine cannot confine generated code in a child process, or None when it can.

    The boundary needs Linux with Landlock (the kernel's file-system confinement) and
    libseccomp through `pyseccomp`; without them generated code is not run in isolation
    at all, never in a weaker form.
    """
    if not sys.platform.startswith("linux"):
        return "isolated execution needs Linux (Landlock and seccomp); this is " + sys.platform
    try:
        import pyseccomp  # noqa: F401
    except (ImportError, RuntimeError, OSError) as error:
        return ("isolated execution needs libseccomp and the pyseccomp package ("
                + type(error).__name__ + ": " + str(error) + ")")
    try:
        import landlockpy

        version = landlockpy.abi_version()
    except (ImportError, OSError) as error:
        return ("isolated execution needs the landlockpy package (" + type(error).__name__
                + ": " + str(error) + ")")
    if version < 1:
        return ("isolated execution needs a Linux kernel with Landlock enabled (5.13 or later, "
                "with landlock in its list of security modules)")
    return None


# Interpreter events that stand for what the child's system-call filter and Landlock refuse
# anyway; refusing them here too gives the refusal a name in the message.
_REFUSED_EVENTS = (
    "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork", "os.forkpty", "os.kill",
    "os.killpg", "pty.spawn", "subprocess.Popen", "socket.", "ctypes.", "os.putenv",
    "os.unsetenv", "signal.pthread_kill", "webbrowser.", "urllib.", "http.", "ftplib.",
    "smtplib.",
)

_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_TRUNC


def name_refused_operations(folder):
    """An audit hook that refuses, by name, what the child's boundary refuses by itself.

    Not a boundary (native code raises no audit event): it turns the kernel's bare
    "operation not permitted" into a message that says what generated code tried.
    """
    root = os.path.realpath(folder)

    def inside(path):
        try:
            real = os.path.realpath(os.fsdecode(path))
        except (TypeError, ValueError):
            return False
        return real == root or real.startswith(root + os.sep)

    def hook(event, args):
        if event == "open":
            path, mode, flags = (tuple(args) + (None, None, None))[:3]
            writing = (isinstance(mode, str) and any(c in mode for c in "wax+")) or (
                isinstance(flags, int) and flags & _WRITE_FLAGS)
            if writing and not isinstance(path, int) and not inside(path):
                raise PermissionError("generated code may not write outside its temporary "
                                      "folder (refused: open " + repr(os.fsdecode(path)) + ")")
            return
        if event.startswith(_REFUSED_EVENTS):
            raise PermissionError("generated code may not use " + event)

    sys.addaudithook(hook)


_DB_PATH_NEEDS_REBUILD = (
    "db_path names the database file that rebuild_model_fn builds the model over: pass "
    "rebuild_model_fn with it, or leave db_path out, and the isolated child rebuilds the model "
    "from its own declarations over a private copy of its database")


def database_path(model):
    """The file of the model's database, or None for an in-memory one."""
    row = session_of(model).database.con.execute("SELECT path FROM duckdb_databases() "
                            "WHERE database_name = current_database()").fetchone()
    return row[0] if row and row[0] else None


def check_isolation_source(model, db_path, rebuild_model_fn):
    """Refuse, before anything is asked of a language model, what an isolated run cannot use.

    The child's database is a private copy of `db_path` when given (it needs `rebuild_model_fn`),
    else of the model's own database, on a file or in memory. Its model is built by
    `rebuild_model_fn` when given, else from the model's own declarations, which must be
    carried to the child (`ValueError` naming the fix when they cannot).
    """
    if db_path is not None and rebuild_model_fn is None:
        raise OptionError(_DB_PATH_NEEDS_REBUILD)
    if rebuild_model_fn is None:
        pack_declarations(model)
        return
    try:
        _function_spec(rebuild_model_fn)
    except SandboxExecutionError as error:
        raise OptionError(str(error)) from None


def _function_spec(function):
    """(module, qualified name) of a module-level function the child can import by name."""
    if function is None:
        return None
    module = getattr(function, "__module__", None)
    qualname = getattr(function, "__qualname__", None)
    if not module or not qualname or "<" in qualname or module == "__main__":
        raise SandboxExecutionError(
            "isolated execution imports the rebuild functions by name in the child process: "
            + repr(function) + " is not a function defined at the top level of an importable module")
    return [module, qualname]


_SNAPSHOT_NAME = "snapshot.db"


def _snapshot_database(source, folder):
    """A private copy of the database for the child to read: of the file `source`, or of the
    database of the model `source`, on a file or in memory.

    The user's database stays held and untouched by the process that owns it; the child opens
    the copy read-only (and removes its name at once, so that nothing of it outlives the
    child), so nothing it does can reach the original. A model's rules are settled first, as
    any query of its own would settle them, so that the rows they derive are in the copy.
    """
    copy = os.path.join(folder, _SNAPSHOT_NAME)
    if isinstance(source, str):
        _copy_database_file(source, copy)
        return copy
    source.flush_and_evaluate()
    path = database_path(source)
    if path is not None:
        _copy_database_file(path, copy)
        return copy
    con = source.con
    alias = "morvik_nlq_snapshot_" + os.path.basename(folder).replace("-", "_")
    current = con.execute("SELECT current_database()").fetchone()[0]
    con.execute("ATTACH " + sql_string_literal(copy) + " AS " + quote_identifier(alias))
    try:
        con.execute("COPY FROM DATABASE " + quote_identifier(current) + " TO "
                    + quote_identifier(alias))
    finally:
        con.execute("DETACH " + quote_identifier(alias))
    return copy


def _copy_database_file(db_path, copy):
    """The file and its write-ahead log: rows the owner has not checkpointed are seen."""
    if not os.path.isfile(db_path):
        raise SandboxExecutionError("isolated execution needs the database file, and "
                                    + repr(db_path) + " is not a file")
    shutil.copyfile(db_path, copy)
    if os.path.isfile(db_path + ".wal"):
        shutil.copyfile(db_path + ".wal", copy + ".wal")


def _child_environment(folder):
    environment = {"TMPDIR": folder, "MALLOC_ARENA_MAX": "2", "OPENBLAS_NUM_THREADS": "1",
                   "OMP_NUM_THREADS": "1"}
    for name in _PASSED_VARIABLES:
        if name in os.environ:
            environment[name] = os.environ[name]
    return environment


# What the child may read besides its own folder: the system's programs and libraries, of
# /etc what everyone on the machine may read (`_SETTINGS_FOLDER`), and (added at run time) the
# interpreter, the library and the engine. Of /proc only the child's own entries (/proc/self, resolved in the
# child) and the machine's memory and processor counts: the entries of other processes, the
# parent's environment among them, stay closed.
_SYSTEM_READABLE = ("/usr", "/lib", "/lib64", "/lib32", "/sys", "/proc/self",
                    "/proc/meminfo", "/proc/cpuinfo", "/proc/stat", "/dev/null", "/dev/zero",
                    "/dev/random", "/dev/urandom")

# The folder of the system's settings: the child reads only what is world-readable of it
# (it finds that itself, before it confines itself, off the caller's way).
_SETTINGS_FOLDER = "/etc"


@functools.lru_cache(maxsize=None)
def _interpreter_folders():
    """The folders the interpreter brings: its prefixes, standard library and site-packages
    (a list; the same for the life of the process)."""
    folders = [sys.prefix, sys.base_prefix, sys.exec_prefix,
               os.path.dirname(os.path.realpath(sys.executable))]
    folders += [sysconfig.get_paths().get(key) for key in ("stdlib", "platstdlib", "purelib",
                                                           "platlib")]
    folders += site.getsitepackages()
    return tuple(sorted({os.path.abspath(folder) for folder in folders if folder}))


def _beneath(path, folders):
    return any(path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)
               for folder in folders)


def _loaded_module_files(entries, own):
    """(files, entries) of the modules this process has loaded from the module path `entries`:
    the entries it loaded any module from, the files but those beneath the folders `own`
    (readable as a whole)."""
    own = tuple(folder.rstrip(os.sep) + os.sep for folder in own)
    # The innermost entry first: a module beneath two entries (the working directory and its
    # src folder) was found in the inner one.
    entries = sorted(((entry, entry.rstrip(os.sep) + os.sep) for entry in set(entries)),
                     key=lambda pair: -len(pair[1]))
    files, used = set(), set()
    for module in list(sys.modules.values()):
        path = getattr(module, "__file__", None)
        if not isinstance(path, str):
            continue
        path = os.path.abspath(path)
        for entry, inside in entries:
            if path.startswith(inside):
                used.add(entry)
                if not path.startswith(own):
                    files.add(path)
                break
    return sorted(files), sorted(used)


def _own_folders():
    """The interpreter's folders and the library's package, readable as a whole."""
    return list(_interpreter_folders()) + [_PACKAGE_DIR]


def _user_modules():
    """(files, listable) of the module path's entries outside the interpreter and the library."""
    own = _own_folders()
    return _loaded_module_files([entry for entry in _module_path() if not _beneath(entry, own)],
                                own)


def _readable_paths():
    """(readable, listable): what the child may read, and the folders it may only list.

    Readable: the system's folders, the interpreter's folders, the library's package and the
    engine (and /etc's world-readable part, which the child finds itself). Of the other entries of the module path (a script's
    folder, the working directory, a project's source folder) only the files of the modules
    this process has loaded, the rebuild function's among them: the child imports them again,
    and the other files in those folders (a project's .env, keys, data) stay closed. Those
    entries are listable, since the import system lists a folder before it opens a module.
    """
    from ..model.model_connection import _candidate_paths

    own = _own_folders()
    files, listable = _user_modules()
    paths = list(_SYSTEM_READABLE) + own + files
    paths += [entry for entry in _module_path() if _beneath(entry, own)]
    paths += [os.path.dirname(path) for path in _candidate_paths() if os.path.isfile(path)]
    return sorted(set(paths)), listable


def _module_path():
    return [os.path.abspath(entry) for entry in sys.path]


def _request(source, folder, rebuild_model_fn, rebuild_graphs_fn, code, timeout_seconds):
    """The child's request; `source` is the database file to copy, or the model itself."""
    cpu = None if timeout_seconds is None else \
        int(math.ceil(max(timeout_seconds, 1))) * _CHILD_CPU_FACTOR + 10
    declarations = pack_declarations(source) if rebuild_model_fn is None else None
    spec = _function_spec(rebuild_model_fn)
    graphs_spec = _function_spec(rebuild_graphs_fn)
    database = _snapshot_database(source, folder)
    return json.dumps({
        "folder": folder, "database": database, "path": _module_path(),
        "rebuild_model": spec, "declarations": declarations,
        "rebuild_graphs": graphs_spec, "code": code,
        "timeout_seconds": timeout_seconds,
        "limits": {"memory_bytes": _CHILD_MEMORY_BUDGET, "open_files": _CHILD_OPEN_FILES,
                   "file_bytes": _CHILD_FILE_SIZE_LIMIT, "cpu_seconds": cpu,
                   "spill_bytes": _CHILD_SPILL_LIMIT},
    }).encode("utf-8") + b"\n"


# A child started ahead of its request (confined, library loaded), used by the next call.
_spare = None


# Each child's folder is named for the process that started it: "morvik-nlq-<pid>-...".
_FOLDER_PREFIX = "morvik-nlq-"


def _folder_owner(name):
    """The process number in a child folder's name, or None for a name of another kind."""
    if not name.startswith(_FOLDER_PREFIX):
        return None
    number = name[len(_FOLDER_PREFIX):].partition("-")[0]
    return int(number) if number.isdigit() else None


def sweep_stale_folders(parent=None):
    """Remove the child folders that processes of this user, now ended, left behind.

    A process killed while a question ran could not remove its child's folder (the child ends
    with it, and the copy of the database it read was removed when it opened it, but the folder,
    and a copy not yet opened, stay). The folders of processes still running are left alone.
    """
    parent = tempfile.gettempdir() if parent is None else parent
    try:
        entries = list(os.scandir(parent))
    except OSError:
        return
    for entry in entries:
        owner = _folder_owner(entry.name)
        if owner is None or owner == os.getpid():
            continue
        try:
            if not entry.is_dir(follow_symlinks=False) or entry.stat().st_uid != os.getuid():
                continue
            os.kill(owner, 0)
        except ProcessLookupError:
            shutil.rmtree(entry.path, ignore_errors=True)
        except OSError:
            continue


_swept = False


def _start_child():
    """A new child, confined to a new private folder, loading the library while it waits."""
    global _swept
    if not _swept:
        _swept = True
        sweep_stale_folders()
    folder = tempfile.mkdtemp(prefix=_FOLDER_PREFIX + str(os.getpid()) + "-")
    process = subprocess.Popen(
        [sys.executable, "-I", _CHILD_SCRIPT, str(os.getpid())], stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=folder,
        env=_child_environment(folder), close_fds=True, start_new_session=True)
    readable, listable = _readable_paths()
    setup = {"folder": folder, "path": _module_path(), "readable": readable,
             "listable": listable, "settings": [_SETTINGS_FOLDER]}
    process.stdin.write(json.dumps(setup).encode("utf-8") + b"\n")
    process.stdin.flush()
    return process, folder, _child_view()


# Children that were killed and wait to be reaped, with their folders.
_ended = []


def _discard_child(child, wait=True):
    """Kill the child at once (it holds nothing worth a clean exit); reap it and remove its
    folder now, or, with `wait` false, at the next call or at exit, so that the caller
    does not wait for the kernel to take its memory apart."""
    process = child[0]
    for stream in (process.stdin, process.stdout):
        try:
            stream.close()
        except OSError:
            pass
    if process.poll() is None:
        process.kill()
    _ended.append(child)
    _reap_ended(wait)


def _reap_ended(wait):
    for child in list(_ended):
        process, folder, _ = child
        if wait:
            process.wait()
        elif process.poll() is None:
            continue
        shutil.rmtree(folder, ignore_errors=True)
        _ended.remove(child)


def warm_isolated_worker():
    """Start the child that the next isolated run will use, so that it starts up meanwhile.

    Each child runs one request and ends; this only moves the start-up of the next one
    out of the question's way. Does nothing where isolation is unavailable.
    """
    global _spare
    if _spare is None and isolation_unavailable() is None:
        _spare = _start_child()


def _child_view():
    """What a child started now would import; a spare that differs is not used."""
    return _module_path(), _user_modules()


def _take_child():
    global _spare
    spare, _spare = _spare, None
    if spare is not None:
        if spare[0].poll() is None and spare[2] == _child_view():
            return spare
        _discard_child(spare)
    return _start_child()


@atexit.register
def _discard_spare():
    global _spare
    spare, _spare = _spare, None
    if spare is not None:
        _discard_child(spare)
    _reap_ended(True)


# How often the parent looks at what a running child uses that no resource limit bounds.
_WATCH_INTERVAL = 0.05


def _proc_fields(pid, name):
    """The "key: number" lines of /proc/<pid>/<name> as a dictionary; empty once it is gone."""
    fields = {}
    try:
        with open("/proc/" + str(pid) + "/" + name, encoding="ascii") as handle:
            for line in handle:
                key, _, value = line.partition(":")
                value = value.split()
                if value and value[0].isdigit():
                    fields[key] = int(value[0])
    except OSError:
        pass
    return fields


def _held_files(folder, pid):
    """(bytes, entries): the disk space the child holds, and the number of entries in its folder.

    The space is the blocks allocated to each file once, whether it has a name in the child's
    folder or is open in the child (a removed file it holds open has no name, the snapshot of
    the database among them). Blocks, not sizes: a sparse file takes what is written into it,
    through write, a mapping or an allocation. The walk stops past `_CHILD_FOLDER_ENTRIES`.
    """
    seen, held, entries = set(), 0, 0

    def count(status):
        nonlocal held
        key = (status.st_dev, status.st_ino)
        if key not in seen:
            seen.add(key)
            held += status.st_blocks * 512

    pending = [folder]
    while pending and entries <= _CHILD_FOLDER_ENTRIES:
        try:
            scan = list(os.scandir(pending.pop()))
        except OSError:
            continue
        for entry in scan:
            entries += 1
            try:
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
                elif entry.is_file(follow_symlinks=False):
                    count(entry.stat(follow_symlinks=False))
            except OSError:
                pass
    descriptors = "/proc/" + str(pid) + "/fd"
    try:
        names = os.listdir(descriptors)
    except OSError:
        names = []
    for name in names:
        try:
            status = os.stat(descriptors + "/" + name)
        except OSError:
            continue
        if stat.S_ISREG(status.st_mode):
            count(status)
    return held, entries


class _ChildWatch:
    """What a running child uses that no resource limit bounds, looked at while the parent waits.

    Its number of threads (no resource limit counts them for root, and each takes a process
    number of the machine), the bytes it has written in all, and the disk space it holds
    beyond the copy of the database it started with: a file-size limit bounds files one by
    one, not together, and neither the write counter nor any limit sees space taken through
    a mapping of a file.
    """

    def __init__(self, process, folder):
        self.process = process
        self.folder = folder
        # Taken once the copy of the database is in the folder, before the request is sent.
        self.start_bytes = _held_files(folder, process.pid)[0]

    def overrun(self):
        """What the child has gone beyond, as text, or None."""
        pid = self.process.pid
        threads = _proc_fields(pid, "status").get("Threads", 0)
        if threads > _CHILD_THREAD_LIMIT:
            return "it started more than " + str(_CHILD_THREAD_LIMIT) + " threads"
        io = _proc_fields(pid, "io")
        if max(io.get("wchar", 0), io.get("write_bytes", 0)) > _CHILD_WRITE_BUDGET:
            return "it wrote more than " + str(_CHILD_WRITE_BUDGET // 1024 ** 2) + " MiB"
        held, entries = _held_files(self.folder, pid)
        if entries > _CHILD_FOLDER_ENTRIES:
            return "it made more than " + str(_CHILD_FOLDER_ENTRIES) + " files and folders"
        if held - self.start_bytes > _CHILD_DISK_BUDGET:
            return ("it took more than " + str(_CHILD_DISK_BUDGET // 1024 ** 2)
                    + " MiB of disk space")
        return None


def _read_until(process, deadline, limit, watch=None):
    """Bytes from the child's output until end of file, `limit` bytes (at least one) or the
    deadline, watching the child meanwhile with `watch` (a `_ChildWatch`) when given.

    Returns (bytes, whether end of file was reached). Raises `SandboxExecutionError` when the
    child goes beyond what the watch looks at (the caller ends it).
    """
    stream = process.stdout
    chunks, size = [], 0
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while size < limit:
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                break
            overrun = None if watch is None else watch.overrun()
            if overrun is not None:
                raise SandboxExecutionError("isolated query was stopped: " + overrun)
            if not selector.select(_WATCH_INTERVAL if wait is None else min(wait, _WATCH_INTERVAL)):
                continue
            chunk = os.read(stream.fileno(), min(1 << 20, limit - size))
            if not chunk:
                return b"".join(chunks), True
            chunks.append(chunk)
            size += len(chunk)
    return b"".join(chunks), False


def _read_answer(process, request, timeout_seconds, watch):
    """Wait until the child is ready, send the request, read the answer until the time is up.

    The time limit counts from the request: a child that is still starting up when the
    request comes (loading the library) gets `_CHILD_START_LIMIT` seconds for that first.
    Returns (the answer's bytes, whether the child closed its end in time).
    """
    ready, ended = _read_until(process, time.monotonic() + _CHILD_START_LIMIT, 1)
    if ended:
        return b"", True
    if not ready:
        raise SandboxExecutionError("isolated worker process did not start within "
                                    + str(_CHILD_START_LIMIT) + "s")
    try:
        process.stdin.write(request)
        process.stdin.close()
    except BrokenPipeError:
        pass
    deadline = None if timeout_seconds is None else time.monotonic() + timeout_seconds
    raw, ended = _read_until(process, deadline, _MAX_MESSAGE_BYTES + 1, watch)
    if len(raw) > _MAX_MESSAGE_BYTES:
        raise SandboxExecutionError(
            "the result is too large to send back (over " + str(_MAX_MESSAGE_BYTES)
            + " bytes); narrow the query")
    return raw, ended


def _ended_message(process):
    code = process.returncode
    text = "isolated worker process ended unexpectedly (exit code " + str(code)
    if code is not None and code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = None
        if name is not None:
            text += ", " + name + (": " + _SIGNAL_MEANINGS[name] if name in _SIGNAL_MEANINGS else "")
    return text + ") without a result"


_ANSWER_STATUSES = frozenset({"ok", "violation", "execution_error", "error", "refused"})


def _parse_answer(raw):
    """(status, payload) of the child's answer, read as the untrusted bytes they are.

    Generated code runs in the child and can write to its output, so anything but a pair of a
    known status and (for a failure) a text is refused as unreadable, whatever the bytes hold:
    not UTF-8, not JSON, nested too deep, of another shape.
    """
    try:
        answer = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError) as error:
        raise SandboxExecutionError(
            "isolated worker sent an unreadable result: " + type(error).__name__ + ": "
            + str(error)[:200]) from None
    if (not isinstance(answer, list) or len(answer) != 2 or not isinstance(answer[0], str)
            or answer[0] not in _ANSWER_STATUSES
            or (answer[0] != "ok" and not isinstance(answer[1], str))):
        raise SandboxExecutionError(
            "isolated worker sent an unreadable result: not a pair of a known status and its "
            "payload")
    return answer[0], answer[1]


def execute_morvik_code_isolated(db_path, rebuild_model_fn, code, timeout_seconds=30,
                                 rebuild_graphs_fn=None, model=None):
    """Run validated code in a confined child process over a read-only copy of a database.

    The database is `db_path`, or, when that is None, the database of `model` (on a file or in
    memory). The child rebuilds the model with `rebuild_model_fn`, or, when that is None, from
    the declarations of `model`. It starts with a clean environment, confines its file system
    with Landlock, locks DuckDB's configuration (no file, extension or setting reachable from
    SQL), sets its resource limits and loads a seccomp filter before the code runs, and ends
    with the process that started it. The answer comes back as JSON. A machine that cannot set
    up this boundary gets a `SandboxExecutionError` saying why, and the code is not run.
    """
    validate_generated_code(code)
    if (db_path is None or rebuild_model_fn is None) and model is None:
        raise OptionError("execute_morvik_code_isolated needs model= when db_path or "
                         "rebuild_model_fn is None: the child copies that model's database "
                         "and rebuilds it from its declarations")
    if db_path is not None and rebuild_model_fn is None:
        raise OptionError(_DB_PATH_NEEDS_REBUILD)
    reason = isolation_unavailable()
    if reason is not None:
        raise SandboxExecutionError(reason + "; the generated code was not run")
    child = _take_child()
    process, folder, _ = child
    try:
        request = _request(model if db_path is None else db_path, folder, rebuild_model_fn,
                           rebuild_graphs_fn, code, timeout_seconds)
        watch = _ChildWatch(process, folder)
        raw, finished = _read_answer(process, request, timeout_seconds, watch)
        if not raw and finished:
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                pass
    finally:
        _discard_child(child, wait=False)
        warm_isolated_worker()
    if not finished:
        raise SandboxExecutionError(
            "isolated query did not finish within " + str(timeout_seconds)
            + "s and was terminated")
    if not raw:
        raise SandboxExecutionError(_ended_message(process))
    status, payload = _parse_answer(raw)
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(payload)
    raise SandboxExecutionError(payload)
