"""The one error class of a refused query, and the translation of the database's message into it.

A query reaches the engine inside a `vesk_query_` table name, or through
`vesk_compile_ast`, so a refusal comes back from DuckDB wrapped: "Binder
Error: Error in replacement scan: vesk: ...", followed by the statement with
the whole wire text, and naming the variables by the aliases the library
generated ('Person_3'). `query_error` keeps the refusal itself and says it in
the names the user wrote.
"""

import contextlib
import re

import duckdb
from ..dsl.concept_helpers import ConceptReference
from ..dsl.expression import FunctionCallExpression
from ..sql.errors import QueryError, engine_error_class, engine_message

__all__ = ["QueryError", "query_error", "reporting_query_errors"]


# Any other quotation of the statement's table name.
_WIRE_TEXT_RE = re.compile(r'"?vesk_query_\[[^"\n]*"?')
# A word ending in "_<digits>": the shape of every alias the library generates.
_ALIAS_RE = re.compile(r"'?\b([A-Za-z_][A-Za-z0-9_]*)_\d+\b'?")
_INTERNAL_PREFIXES = ("query", "union", "union_all", "intersect", "except")


def _visit_query(query, visit):
    """Calls `visit` on every object of the filters, projections and branches of `query`."""
    from ..compiler.main import find_in_query

    def collect(obj):
        visit(obj)
        return False

    roots = list(getattr(query, "filters", None) or []) + list(getattr(query, "projections", None) or [])
    roots += list(getattr(query, "queries", None) or [])
    try:
        find_in_query(roots, collect)
    except Exception:
        pass


def _user_aliases(query):
    """The aliases the user chose for the references of `query` (never rewritten)."""
    chosen = set()

    def collect(obj):
        if isinstance(obj, ConceptReference) and not obj.__dict__.get("_auto_alias", False):
            alias = obj.__dict__.get("alias")
            if isinstance(alias, str):
                chosen.add(str(alias))

    _visit_query(query, collect)
    return chosen


def _concept_names(query):
    concepts = getattr(getattr(query, "model", None), "concept_index", None) or {}
    try:
        return set(concepts)
    except TypeError:
        return set()


def readable_message(message, query=None):
    """The refusal in `message` without DuckDB's wrapping and the wire text, in the user's names."""
    text = engine_message(message)
    text = _WIRE_TEXT_RE.sub("<compiled query>", text)
    if query is None:
        return text
    chosen = _user_aliases(query)
    concepts = _concept_names(query)

    def replace(match):
        word = match.group(0).strip("'")
        if word in chosen:
            return match.group(0)
        stem = match.group(1)
        if stem in concepts:
            return "`" + stem + "` (your `.ref()` of it)"
        if stem in _INTERNAL_PREFIXES:
            return "an internal intermediate query"
        return match.group(0)

    return _ALIAS_RE.sub(replace, text)


# DuckDB's refusal of a call whose argument types no version of the function takes.
_NO_MATCH_RE = re.compile(r"No function matches the given name and argument types '([A-Za-z_][A-Za-z0-9_]*)\(")


def _library_function_names(query):
    """The function names of the library's calls in `query`."""
    names = set()

    def collect(obj):
        if isinstance(obj, FunctionCallExpression) and isinstance(obj.func_name, str):
            names.add(obj.func_name)

    _visit_query(query, collect)
    return names


def _named_as_the_library_names_it(text, query):
    """`text` with the library's name added where DuckDB's refusal of the argument types names the
    DuckDB function that a library function is written as (`split` is DuckDB's `string_split`)."""
    found = _NO_MATCH_RE.search(text)
    con = getattr(getattr(query, "model", None), "con", None)
    if found is None or con is None:
        return text
    sql_name = found.group(1)
    names = []
    for name in sorted(_library_function_names(query)):
        if name.lower() == sql_name.lower():
            return text
        try:
            written = con.execute("SELECT vesk_function_sql_name(?)", [name]).fetchone()[0]
        except Exception:
            return text
        if written is not None and written.lower() == sql_name.lower():
            names.append("`" + name + "`")
    if not names:
        return text
    return (
        "the library's " + " or ".join(names) + " (written as DuckDB's `" + sql_name
        + "`) was given arguments of types it does not take: " + text
    )


def query_error(query, exc):
    """`exc` as a `QueryError` when the database refused the query (and of its kind's class, when
    the engine's refusal is of one of its kinds); any other exception unchanged.

    An interrupt is not a refusal and keeps its own class.
    """
    if isinstance(exc, (QueryError, duckdb.InterruptException)) or not isinstance(exc, duckdb.Error):
        return exc
    return engine_error_class(exc, QueryError)(_named_as_the_library_names_it(readable_message(exc, query), query))


@contextlib.contextmanager
def reporting_query_errors(query):
    """Re-raise the database's refusals inside the block as `QueryError`, without the wire text.

    The original is not chained: its message quotes the whole statement.
    """
    try:
        yield
    except duckdb.Error as exc:
        translated = query_error(query, exc)
        if translated is exc:
            raise
        raise translated from None
