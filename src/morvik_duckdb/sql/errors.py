"""The package's own errors, one hierarchy, and the engine's kinds of error told apart in one place.

Each class is a subclass of the error that callers caught before it existed: a refusal the
library raises itself of `ValueError`, an error of the database of `duckdb.Error`. An engine
error of a kind the library tells apart is raised as its kind's class joined with the class
DuckDB gave it (`duckdb.InvalidInputException`, `duckdb.BinderException`...), so that every
`except` written for the database's own class keeps catching it, and its message is the
database's, unchanged.

The engine's error setters carry a message only; each kind of its table (`vesk_error_kinds()`,
`runtime/error_kinds.hpp`) has a marker that every message of the kind holds. `ENGINE_ERROR_KINDS`
is that table on this side, in the engine's order (a message holding two markers is of the
first kind), and a test reads the engine's to check it.

The library's own refusals of a user's input (`DeclarationError`, `QueryShapeError`, ...) are
declared in `refusals.py`, which imports no database driver so that every layer can raise them;
they are listed here as well, so that this module names every class of the package.
"""

import duckdb

from . import refusals
from .refusals import *  # noqa: F401,F403  (each refusal is named here as well)
from .refusals import MorvikError

__all__ = [
    *refusals.__all__,
    "EngineError",
    "ViewWithoutNotes",
    "NoVariableInstances",
    "RuleRefused",
    "DatalogRuleRefused",
    "MemoryLimitExceeded",
    "EngineOutOfMemory",
    "StatementUnfinished",
    "NotSupportedByCompiler",
    "ProblemDataNull",
    "EmptyVariableError",
    "QueryError",
    "ENGINE_ERROR_KINDS",
    "engine_error",
    "engine_error_class",
    "engine_error_kind",
    "engine_message",
    "kind_marker",
    "refused_rule_name",
]


class EngineError(MorvikError, duckdb.Error):
    """An error the engine reported, of a kind of its table (`kind` is the kind's code)."""

    kind = None


class ViewWithoutNotes(EngineError):
    """An incremental view asked for its changes after it was reset or defined again."""

    kind = "view_without_notes"


class NoVariableInstances(EngineError):
    """The solver met a decision variable that no row of the data instantiates."""

    kind = "no_variable_instances"


class RuleRefused(EngineError):
    """A rule the engine cannot keep: one of an incremental view's, or a Datalog rule."""

    kind = "view_rule"


class DatalogRuleRefused(RuleRefused):
    """A Datalog rule the engine refused at registration or at evaluation."""

    kind = "datalog_rule"


class MemoryLimitExceeded(EngineError):
    """Work that would need more than the database's memory_limit; nothing was changed."""

    kind = "memory_limit"


class EngineOutOfMemory(EngineError):
    """The process could not get the memory an engine call needed."""

    kind = "out_of_memory"


class StatementUnfinished(EngineError):
    """A statement of the engine's that DuckDB ended without its result (it could not start one of
    its threads, say); nothing the statement began was kept, and the same call may succeed later."""

    kind = "statement_unfinished"


class NotSupportedByCompiler(EngineError):
    """A query shape the engine's compiler does not translate yet."""

    kind = "not_supported"


class ProblemDataNull(EngineError):
    """The solver met a NULL data value in a term of a problem that has a decision variable."""

    kind = "problem_data_null"


class EmptyVariableError(MorvikError, ValueError):
    """A problem's decision variable that no row of the data instantiates: the caller's input."""


class QueryError(MorvikError, duckdb.Error):
    """A query that the engine or DuckDB refused while compiling or running it.

    A subclass of `duckdb.Error`, so code that caught the database's errors
    keeps catching it. The message is the refusal without the statement's
    wire text; generated aliases are named by their concept. A refusal of one
    of the engine's kinds is also of its kind's class.
    """


_DATALOG_RULE_MARKER = "vesk: Datalog rule '"

# (code, marker, class) of each kind, in the engine's order.
ENGINE_ERROR_KINDS = (
    ("view_without_notes", "does not note its changes", ViewWithoutNotes),
    ("no_variable_instances", "Problem has 0 variable instances for variable on ", NoVariableInstances),
    ("datalog_rule", _DATALOG_RULE_MARKER, DatalogRuleRefused),
    ("view_rule", "rule '", RuleRefused),
    ("memory_limit", "memory_limit is", MemoryLimitExceeded),
    ("out_of_memory", "vesk: out of memory", EngineOutOfMemory),
    ("statement_unfinished", "ended unfinished by DuckDB", StatementUnfinished),
    ("not_supported", " is not supported by the compiler yet", NotSupportedByCompiler),
    ("problem_data_null", "is NULL in the problem's data", ProblemDataNull),
)

_CLASS_OF = {code: klass for code, _marker, klass in ENGINE_ERROR_KINDS}
_MARKER_OF = {code: marker for code, marker, _klass in ENGINE_ERROR_KINDS}

# The class of each (kind class, DuckDB class) pair met so far.
_JOINED = {}


def kind_marker(code):
    """The text every engine message of the kind `code` holds."""
    return _MARKER_OF[code]


def engine_error_kind(error):
    """The code of the engine's kind of error that `error` (an exception or its text) is of, or None."""
    text = str(error)
    for code, marker, _klass in ENGINE_ERROR_KINDS:
        if marker in text:
            return code
    return None


def engine_error_class(error, base):
    """The class to raise `error` as, over `base`: the class of its engine kind joined with `base`
    (an instance is caught as either), or `base` itself when `error` is of no kind."""
    code = engine_error_kind(error)
    if code is None:
        return base
    klass = _CLASS_OF[code]
    if issubclass(base, klass):
        return base
    key = (klass, base)
    joined = _JOINED.get(key)
    if joined is None:
        joined = _JOINED[key] = type(klass.__name__, (klass, base), {"__module__": klass.__module__})
    return joined


def engine_error(exc):
    """`exc` as the class of its kind when it is a database error of one of the engine's kinds
    (the same message, still of its own class); any other exception unchanged."""
    if isinstance(exc, EngineError) or not isinstance(exc, duckdb.Error):
        return exc
    klass = engine_error_class(exc, type(exc))
    if klass is type(exc):
        return exc
    raised = klass(*exc.args)
    raised.__dict__.update(exc.__dict__)  # what DuckDB set on it beside the message (an HTTP status)
    raised.__traceback__ = exc.__traceback__
    return raised


# DuckDB's label of the engine's errors that reach it through a replacement scan.
_REPLACEMENT_SCAN = "Error in replacement scan: "
_ENGINE_PREFIX = "vesk: "


def _without_context(text):
    """`text` without DuckDB's context block: from a "LINE <n>:" (and the line breaks before it) on."""
    at = text.find("LINE ")
    while at >= 0:
        digits = at + len("LINE ")
        end = digits
        while end < len(text) and "0" <= text[end] <= "9":
            end += 1
        if end > digits and text.startswith(":", end):
            while at > 0 and text[at - 1] == "\n":
                at -= 1
            return text[:at]
        at = text.find("LINE ", at + 1)
    return text


def _label_end(text):
    """Where DuckDB's label ("Binder Error: ") ends, or None when `text` opens with none."""
    end = 0
    while end < len(text) and text[end].isascii() and (text[end].isalpha() or text[end] == " "):
        end += 1
    if text[:end].endswith("Error") and text.startswith(": ", end):
        return end + 2
    return None


def engine_message(error):
    """The message of a database error without DuckDB's context block; an engine message
    ("vesk: ...") also without DuckDB's label and replacement-scan wrapping in front of it."""
    text = _without_context(str(error)).rstrip()
    label = _label_end(text)
    for start in ((label, 0) if label is not None else (0,)):
        rest = text[start:]
        for candidate in ((rest[len(_REPLACEMENT_SCAN):], rest) if rest.startswith(_REPLACEMENT_SCAN) else (rest,)):
            if candidate.startswith(_ENGINE_PREFIX):
                return candidate.rstrip()
    return text


def refused_rule_name(error):
    """The name of the Datalog rule an engine error refuses ("vesk: Datalog rule '<name>': ..."), or None."""
    text = str(error)
    marker = _DATALOG_RULE_MARKER
    at = text.find(marker)
    while at >= 0:
        start = at + len(marker)
        end = text.find("'", start)
        if end < 0:
            return None
        if text.startswith("': ", end):
            return text[start:end]
        at = text.find(marker, at + 1)
    return None
