"""Fixtures of the property and relationship tests: a real model on an
in-memory DuckDB database whose DDL is recorded and whose catalog
registrations are captured instead of being sent."""

import pytest


class RecordingCon:
    """Forwards to the model's connection and records each statement's text."""

    def __init__(self, inner):
        self._inner = inner
        # The column cache keys on the raw connection behind a proxy.
        self._con = inner.__dict__.get("_con", inner)
        self.statements = []

    def execute(self, sql, *args, **kwargs):
        self.statements.append(sql)
        return self._inner.execute(sql, *args, **kwargs)

    def execute_declaration(self, sql):
        self.statements.append(sql)
        return self._inner.execute_declaration(sql)

    def __getattr__(self, name):
        return getattr(self._inner, name)


class Registrations(list):
    """(function name, params) of every queued registration, in order."""

    def of(self, fn):
        return [params for name, params in self if name == fn]


@pytest.fixture
def registrations(monkeypatch):
    from morvik_duckdb.dsl import bridges, property_schema, relationship

    calls = Registrations()

    def record(model, fn, params, known=False):
        calls.append((fn, tuple(params)))

    monkeypatch.setattr(property_schema, "queue", record)
    monkeypatch.setattr(relationship, "queue", record)
    monkeypatch.setattr(bridges, "queue", record)
    return calls


def _make_model(db_path=":memory:"):
    from morvik_duckdb.model.model import Model
    from morvik_duckdb.sql.model_session import session_of

    model = Model(db_path=db_path, require_extension=False)
    session_of(model).database.con = RecordingCon(model.con)
    return model


@pytest.fixture
def make_model():
    made = []

    def make(db_path=":memory:"):
        model = _make_model(db_path)
        made.append(model)
        return model

    yield make
    for model in made:
        model.close()


@pytest.fixture
def model(make_model, registrations):
    return make_model()


@pytest.fixture
def sql_log(model):
    """The statements run so far; clear() it to watch one declaration."""
    return model.con.statements


def _columns(model, table):
    rows = model.con.execute(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? "
        "ORDER BY ordinal_position",
        [table],
    ).fetchall()
    return [(name, data_type) for name, data_type in rows]


@pytest.fixture
def columns():
    """columns(model, table) -> [(name, data type)] in table order."""
    return _columns


@pytest.fixture
def path_patterns():
    """The path-pattern modules, as (rpq, path)."""
    from morvik_duckdb.dsl import path, rpq

    return rpq, path
