"""Turning the failure of a generated query into text a language model can act on."""

import json
import re

from .sandbox import SandboxExecutionError

_ALIAS_RE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*_\d+\b")
_VESK_QUERY_SENTINEL_RE = re.compile(r'"?vesk_query_\[[^"\n]*"?')
_DYNAMIC_QUERY_JSON_RE = re.compile(r"Failed to bind dynamic query: (\{.*\})")

_KNOWN_PATTERNS = [
    (re.compile(r"LATERAL join cannot contain (aggregates|window functions)"),
     "a correlated aggregate/window function referencing an outer concept isn't supported in "
     "this shape -- try `.per(...)` directly on the outer concept instead, or restructure so "
     "the aggregate doesn't need to reference the outer reference."),
    (re.compile(r"Cannot join the WCOJ result back to concept"),
     "an internal join-strategy limit was hit joining through a concept with a composite "
     "primary key inside a filtered aggregate -- not a rule violation in the query itself, but "
     "this specific shape isn't supported yet; try restructuring the join or filing this as a "
     "repro."),
]

_INTERNAL_PREFIXES = ("query", "union", "intersect", "except")


def _unwrap_double_encoded_json(message):
    match = _DYNAMIC_QUERY_JSON_RE.search(message)
    if not match:
        return message
    try:
        inner = json.loads(match.group(1))
    except ValueError:
        return message
    try:
        text = inner.get("exception_message")
        position = inner.get("position")
    except AttributeError:
        return message
    if not text:
        return message
    suffix = f" (position {position})" if position else ""
    return message[:match.start()] + f"syntax error in the compiled SQL: {text}" + suffix


def _elide_vesk_query_sentinel(message):
    return _VESK_QUERY_SENTINEL_RE.sub("<compiled query>", message)


def _deobfuscate_aliases(message, model):
    concept_names = {concept._concept_name for concept in model.concepts}

    def _replace(match):
        word = re.sub(r"_\d+$", "", match.group(0), count=1)
        if word in concept_names:
            return "`" + word + "` (your `.ref()` of it)"
        if word in _INTERNAL_PREFIXES:
            return "an internal intermediate query"
        return match.group(0)

    return _ALIAS_RE.sub(_replace, message)


def translate_error(exc, model=None):
    """The text of a failed attempt, with the compiler's internals turned into user terms."""
    if isinstance(exc, SandboxExecutionError):
        text = str(exc)
    elif isinstance(exc, MemoryError) and not str(exc):
        text = "MemoryError: generated code ran out of memory"
    else:
        text = type(exc).__name__ + ": " + str(exc)
    text = _unwrap_double_encoded_json(text)
    text = _elide_vesk_query_sentinel(text)
    if model is not None:
        text = _deobfuscate_aliases(text, model)
    for pattern, explanation in _KNOWN_PATTERNS:
        if pattern.search(text):
            return text + "\n\nMorvik note: " + explanation
    return text
