"""Shared pieces of the semiring and magic-set tests.

Rules are stand-ins carrying only the fields the code under test reads.
"""

import types


def fake_rule(heads=(), body=(), consequences=(), filters=(), values=None):
    """A rule carrying the analysed fields: head set, body pairs, the members whose values reach the
    head (`values`; by default every member the body reads), consequences and a query with filters."""
    body = {(prop, "normal") if not isinstance(prop, tuple) else prop for prop in body}
    return types.SimpleNamespace(
        head_properties=set(heads), body_properties=body, consequences=list(consequences),
        value_properties={prop for prop, _kind in body} if values is None else set(values),
        query=types.SimpleNamespace(filters=list(filters)),
    )


def table_names(model):
    return {row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
