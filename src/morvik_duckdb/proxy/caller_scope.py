"""Statements run as if from the code that called the model's connection.

DuckDB finds a DataFrame, an Arrow table or a relation that a statement names but the database
lacks among the local and then the global variables of the Python frame that called `execute`
(its replacement scan). Through the proxy that frame is the proxy's own, where no user variable
lives. `run_in_caller_scope` makes the call from a frame whose variables are those of the first
frame outside this package, so DuckDB looks where it would on a plain connection: that frame's
locals, then its globals; a table of the database of the same name still comes first.
"""

from __future__ import annotations

import sys
from types import FrameType
from typing import Any, Callable

__all__ = ["caller_frame", "run_in_caller_scope"]

_PACKAGE = __name__.split(".")[0]

# The names the call is made through; a statement naming one of them is not a user's.
_CALL = compile(
    "__morvik_call__(*__morvik_args__, **__morvik_kwargs__)", "<statement of the model's connection>", "eval"
)


def _in_package(frame: FrameType) -> bool:
    module = frame.f_globals.get("__name__") or ""
    return module == _PACKAGE or module.startswith(_PACKAGE + ".")


def caller_frame() -> FrameType | None:
    """The innermost frame of the current thread outside this package, or None."""
    frame = sys._getframe(1)
    while frame is not None and _in_package(frame):
        frame = frame.f_back
    return frame


def run_in_caller_scope(call: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """`call(*args, **kwargs)` made from a frame whose locals are a copy of the caller's locals
    and whose globals are the caller's globals (`caller_frame`); a plain call when there is no
    such frame."""
    frame = caller_frame()
    if frame is None:
        return call(*args, **kwargs)
    scope = dict(frame.f_locals)
    scope["__morvik_call__"] = call
    scope["__morvik_args__"] = args
    scope["__morvik_kwargs__"] = kwargs
    try:
        return eval(_CALL, frame.f_globals, scope)
    finally:
        del frame, scope
