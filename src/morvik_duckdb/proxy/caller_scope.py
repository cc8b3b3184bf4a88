"""Statements a user runs on the model's connection, run as if from the user's own code.

DuckDB finds a DataFrame, an Arrow table or a relation that a statement names but the database
lacks among the local and then the global variables of the Python frame that called `execute`
(its replacement scan). Through the proxy that frame is the proxy's own, where no user variable
lives. `run_in_caller_scope` makes the call from a frame whose variables are those of the code that
called the proxy, so DuckDB looks where it would on a plain connection: that frame's locals, then
its globals; a table of the database of the same name still comes first.

Only a statement that code outside this package hands to the proxy is run so; the library's own
statements are called plainly. A function's locals are copied only when the statement's text
holds the name of one of them: before Python 3.13, reading a function frame's locals keeps a
snapshot of them on the frame until it next reads them or returns, so an object the function
dropped (`del`) would live on.
"""

from __future__ import annotations

import inspect
import re
import sys
from types import FrameType
from typing import Any, Callable

__all__ = ["caller_frame", "entry_call", "run_in_caller_scope"]

_PACKAGE = __name__.split(".")[0]
_PROXY = __name__.rsplit(".", 1)[0]

# The names the call is made through; a statement naming one of them is not a user's.
_CALL = compile(
    "__morvik_call__(*__morvik_args__, **__morvik_kwargs__)", "<statement of the model's connection>", "eval"
)
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Modules whose frames stand between two of the package's own (a `with` of a context manager).
_PASSED_THROUGH = frozenset({"contextlib", "functools"})


def _module_of(frame: FrameType) -> str:
    return frame.f_globals.get("__name__") or ""


def _within(module: str, package: str) -> bool:
    return module == package or module.startswith(package + ".")


def caller_frame() -> FrameType | None:
    """The frame that called the proxy, when it lies outside this package; else None."""
    frame = sys._getframe(1)
    while frame is not None and _within(_module_of(frame), _PROXY):
        frame = frame.f_back
    if frame is None or _within(_module_of(frame), _PACKAGE):
        return None
    return frame


def entry_call() -> str | None:
    """The qualified name of the package's function that code outside the package called, which
    led to this call (`Query.to_df`), or None when no code outside the package is on the stack."""
    frame, entry = sys._getframe(1), None
    while frame is not None:
        module = _module_of(frame)
        if _within(module, _PACKAGE):
            entry = frame
        elif entry is not None and module not in _PASSED_THROUGH:
            break
        frame = frame.f_back
    if frame is None or entry is None:
        return None
    return entry.f_code.co_qualname


def _locals_named_in(frame: FrameType, text: str) -> dict:
    """A copy of the frame's locals, or {} for a function none of whose local names `text` holds."""
    code = frame.f_code
    if code.co_flags & inspect.CO_OPTIMIZED:
        names = set(code.co_varnames) | set(code.co_cellvars) | set(code.co_freevars)
        if names.isdisjoint(_WORD.findall(text)):
            return {}
    return dict(frame.f_locals)


def run_in_caller_scope(call: Callable[..., Any], statement: Any, *args: Any, **kwargs: Any) -> Any:
    """`call(statement, *args, **kwargs)`, made from a frame whose globals are those of the caller
    of the proxy and whose locals are a copy of its locals (`caller_frame`, `_locals_named_in`);
    a plain call for the library's own statements."""
    frame = caller_frame()
    if frame is None:
        return call(statement, *args, **kwargs)
    scope = _locals_named_in(frame, statement if isinstance(statement, str) else "")
    scope["__morvik_call__"] = call
    scope["__morvik_args__"] = (statement, *args)
    scope["__morvik_kwargs__"] = kwargs
    try:
        return eval(_CALL, frame.f_globals, scope)
    finally:
        del frame, scope
