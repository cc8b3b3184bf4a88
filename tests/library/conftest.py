"""Shared fixtures of the library tests."""

import types

import pytest

class FakeResult:
    def __init__(self, rows=()):
        self._rows = list(rows)
        self.description = None

    def fetchall(self):
        return list(self._rows)

    def fetchone(self):
        return self._rows[0] if self._rows else None


class ScriptedCon:
    """A stand-in connection: records statements, fails those a rule says to fail."""

    def __init__(self, fail=lambda sql: None):
        self.statements = []
        self._fail = fail

    def execute(self, sql, *args, **kwargs):
        self.statements.append(sql)
        error = self._fail(sql)
        if error is not None:
            raise error
        return FakeResult()


@pytest.fixture
def scripted_model():
    """Factory: an object with only `con`, as the loader needs."""

    def make(fail=lambda sql: None):
        return types.SimpleNamespace(con=ScriptedCon(fail))

    return make


@pytest.fixture
def clean_env(monkeypatch):
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return monkeypatch


@pytest.fixture(params=[True, False], ids=["keys", "no_keys"])
def shop(request):
    """The shop of `shop_fixture` over tables with and then without key constraints."""
    import shop_fixture

    s = shop_fixture.shop(request.param)
    yield s
    shop_fixture.close(s)


@pytest.fixture
def logged(caplog):
    """The library's log messages since the last call, each on a line of its own (a call takes them)."""
    import logging

    caplog.set_level(logging.INFO, logger="morvik_duckdb")

    def take():
        text = "".join(record.getMessage() + "\n" for record in caplog.records)
        caplog.clear()
        return text

    return take
