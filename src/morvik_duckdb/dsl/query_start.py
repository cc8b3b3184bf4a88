"""How the layers below queries start a query on a model.

Queries sit above `dsl`, `std` and the compiler, and the query road's own splits are imported
by the query module, so none of them imports it: the model registers, when it is imported, the
query layer's `where_query` and `select_query` (`register_query_start`), which `where_on` and
`select_on` call. Asked before that, they fail with a clear error.
"""

from ..sql.refusals import StateError

__all__ = ["register_query_start", "select_on", "where_on"]

_STARTS = {}


def register_query_start(*, where, select):
    """Install `where(model, *filters)` and `select(model, *projections)`, the model's `where` and `select`."""
    _STARTS.update(where=where, select=select)


def _start(name):
    start = _STARTS.get(name)
    if start is None:
        raise StateError("queries are not set up: import morvik_duckdb (which registers them) before building one")
    return start


def where_on(model, *filters):
    """A new query on `model` with conditions, as the model's `where` builds it."""
    return _start("where")(model, *filters)


def select_on(model, *projections):
    """A new query on `model` answering with `projections`, as the model's `select` builds it."""
    return _start("select")(model, *projections)
