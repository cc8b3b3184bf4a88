"""Helpers that several groups of library tests share.

`RecordingConnection` stands between a real model and its connection: it forwards every
statement and keeps each one with its parameters, so a test can read what was sent.
"""

from morvik_duckdb.sql.model_session import session_of


class RecordingConnection:
    """Forwards to the model's connection and keeps every (statement, parameters) it is given."""

    def __init__(self, inner):
        self._inner = inner
        # The column cache keys on the raw connection behind a proxy.
        self._con = getattr(inner, "__dict__", {}).get("_con", inner)
        self.statements = []

    def execute(self, sql, params=None):
        self.statements.append((sql, list(params or [])))
        return self._inner.execute(sql) if params is None else self._inner.execute(sql, params)

    def __getattr__(self, name):
        return getattr(self._inner, name)


def record_statements(model):
    """Puts a `RecordingConnection` in front of the model's connection; returns the model."""
    session_of(model).database.con = RecordingConnection(model.con)
    return model
