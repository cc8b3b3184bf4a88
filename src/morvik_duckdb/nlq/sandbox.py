"""The sandbox for generated model code: a static check, a restricted namespace, and two runners.

`validate_generated_code` refuses text that leaves the allowed subset of the language;
`execute_morvik_code` runs accepted text in this interpreter against a live model;
`execute_morvik_code_isolated` runs it in a spawned child process over a private,
read-only copy of the model's database file, under resource limits.

The in-process runner is a deny-list in the same interpreter: it keeps honest mistakes
of a language model away from the user's model, it is not a security boundary. The
isolated runner is the default of the question pipeline's callers that have a database
file, and the one to use for code nobody has read.
"""

import ast
import json
import math
import os
import shutil
import signal
import sys
import tempfile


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
    from ..dsl.types import Type
    from ..model.set_operations import concat as union_all
    from ..model.union_query import UnionQuery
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
    for name, concept in model.concept_index.items():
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
        for key, concept in model.concept_index.items()
    }


def _pending_registrations(model):
    batch = vars(model).get("_pending_catalog_batch")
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
    index = model.concept_index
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
    batch = vars(model).get("_pending_catalog_batch")
    if batch is not None and _pending_registrations(model) > pending_before:
        if pending_before == 0:
            vars(model).pop("_pending_catalog_batch", None)
        else:
            try:
                del batch[pending_before:]
            except TypeError:
                vars(model).pop("_pending_catalog_batch", None)
    return found


def _catalog_columns(model):
    """The database's tables and columns, to tell a run that changed them."""
    try:
        rows = model.con.execute(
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
    from ..query.query import get_active_model, set_active_model

    tree = validate_generated_code(code)
    namespace = build_restricted_namespace(model, graphs=graphs)
    before = _model_snapshot(model)
    pending_before = _pending_registrations(model)
    catalog_before = _catalog_columns(model)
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
    catalog_after = _catalog_columns(model)
    if catalog_before is not None and catalog_after is not None and catalog_after != catalog_before:
        raise SandboxExecutionError(
            "generated code changed the database's tables (refused). Generated code is read-only.")
    if "result" not in namespace:
        raise SandboxExecutionError(
            "generated code must assign its final, materialized answer to a variable named "
            "'result' (e.g. `result = select(...).where(...).to_dict()`)")
    return namespace["result"]


# -- isolated execution --------------------------------------------------------

_MAX_MESSAGE_BYTES = 64 * 1024 * 1024
_CHILD_MEMORY_BUDGET = 1024 * 1024 * 1024
_CHILD_FILE_SIZE_LIMIT = 256 * 1024 * 1024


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
    try:
        import pandas

        if value is pandas.NA or value is pandas.NaT:
            return None
    except ImportError:
        pass
    return str(value)


def _encode_message(status, payload):
    return json.dumps([status, payload], default=_json_value, allow_nan=True).encode("utf-8")


def _current_virtual_memory():
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


def _limit_child_resources(workdir, timeout_seconds):
    """CPU time, address space and file size limits, and a hook that keeps writes in `workdir`."""
    try:
        import resource
    except ImportError:
        resource = None
    if resource is not None:
        used = resource.getrusage(resource.RUSAGE_SELF)
        cpu_used = int(used.ru_utime + used.ru_stime) + 1
        budget = int(math.ceil(timeout_seconds if timeout_seconds is not None else 30)) + 5
        for limit, value in ((resource.RLIMIT_CPU, cpu_used + budget),
                             (resource.RLIMIT_FSIZE, _CHILD_FILE_SIZE_LIMIT)):
            try:
                resource.setrlimit(limit, (value, value))
            except (ValueError, OSError):
                pass
        mapped = _current_virtual_memory()
        if mapped is not None:
            try:
                value = mapped + _CHILD_MEMORY_BUDGET
                resource.setrlimit(resource.RLIMIT_AS, (value, value))
            except (ValueError, OSError):
                pass
    _install_audit_hook(workdir)


_BLOCKED_EVENTS = (
    "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork", "os.forkpty", "os.kill",
    "os.killpg", "pty.spawn", "subprocess.Popen", "socket.", "ctypes.", "os.remove",
    "os.rename", "os.rmdir", "os.mkdir", "os.chmod", "os.chown", "os.link", "os.symlink",
    "os.truncate", "os.putenv", "os.unsetenv", "shutil.",
    "webbrowser.",
    "urllib.", "http.", "ftplib.", "smtplib.",
)

_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_TRUNC


def _install_audit_hook(workdir):
    root = os.path.realpath(workdir)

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
                raise PermissionError("generated code may not write outside its temporary folder")
            return
        if event.startswith(_BLOCKED_EVENTS):
            raise PermissionError("generated code may not use " + event)

    sys.addaudithook(hook)


def _isolated_worker(db_path, rebuild_model_fn, code, conn, rebuild_graphs_fn=None,
                     workdir=None, timeout_seconds=None):
    message = None
    try:
        try:
            if workdir is not None:
                os.chdir(workdir)
                os.environ["TMPDIR"] = workdir
                tempfile.tempdir = workdir
            import duckdb

            connection = duckdb.connect(
                db_path, read_only=True, config={"allow_unsigned_extensions": "true"})
            model = rebuild_model_fn(connection)
            graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
            if workdir is not None:
                try:
                    connection.execute("SET temp_directory = '" + workdir.replace("'", "''") + "'")
                except Exception:
                    pass
                _limit_child_resources(workdir, timeout_seconds)
            result = execute_morvik_code(model, code, graphs=graphs)
            message = _encode_message("ok", result)
        except SandboxViolation as error:
            message = _encode_message("violation", str(error))
        except SandboxExecutionError as error:
            message = _encode_message("execution_error", str(error))
        except Exception as error:
            message = _encode_message("error", type(error).__name__ + ": " + str(error))
        if len(message) > _MAX_MESSAGE_BYTES:
            message = _encode_message(
                "execution_error", "the result is too large to send back ("
                + str(len(message)) + " bytes); narrow the query")
        conn.send_bytes(message)
    finally:
        conn.close()


def _terminate_isolated_process(process):
    if not process.is_alive():
        process.join(5)
        return
    process.terminate()
    process.join(5)
    if process.is_alive():
        process.kill()
        process.join()


def _snapshot_database(db_path, folder):
    """A private copy of the database file (and its write-ahead log) for the child to read.

    The user's file stays held and untouched by the process that owns it; the child opens
    the copy read-only, so nothing it does can reach the original.
    """
    if not os.path.isfile(db_path):
        raise SandboxExecutionError("isolated execution needs the database file, and "
                                    + repr(db_path) + " is not a file")
    copy = os.path.join(folder, "snapshot.db")
    shutil.copyfile(db_path, copy)
    if os.path.isfile(db_path + ".wal"):
        shutil.copyfile(db_path + ".wal", copy + ".wal")
    return copy


def execute_morvik_code_isolated(db_path, rebuild_model_fn, code, timeout_seconds=30,
                                 rebuild_graphs_fn=None):
    """Run validated code in a spawned child over a read-only copy of `db_path`."""
    import multiprocessing

    validate_generated_code(code)
    folder = tempfile.mkdtemp(prefix="morvik-nlq-")
    try:
        snapshot = _snapshot_database(db_path, folder)
        workdir = os.path.join(folder, "work")
        os.mkdir(workdir)
        context = multiprocessing.get_context("spawn")
        parent_end, child_end = context.Pipe(duplex=True)
        process = context.Process(
            target=_isolated_worker,
            args=(snapshot, rebuild_model_fn, code, child_end, rebuild_graphs_fn),
            kwargs={"workdir": workdir, "timeout_seconds": timeout_seconds},
        )
        process.start()
        child_end.close()
        arrived = False
        status = payload = None
        try:
            if parent_end.poll(timeout_seconds):
                try:
                    raw = parent_end.recv_bytes(_MAX_MESSAGE_BYTES)
                    status, payload = json.loads(raw.decode("utf-8"))
                    arrived = True
                except EOFError:
                    pass
                except (OSError, ValueError) as error:
                    _terminate_isolated_process(process)
                    raise SandboxExecutionError(
                        "isolated worker sent an unreadable result: "
                        + type(error).__name__ + ": " + str(error)) from None
        finally:
            parent_end.close()
        if not arrived:
            alive = process.is_alive()
            _terminate_isolated_process(process)
            if alive:
                raise SandboxExecutionError(
                    "isolated query did not finish within " + str(timeout_seconds)
                    + "s and was terminated")
            raise SandboxExecutionError(
                "isolated worker process ended unexpectedly (exit code " + str(process.exitcode)
                + ") without a result")
        _terminate_isolated_process(process)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(payload)
    raise SandboxExecutionError(payload)
