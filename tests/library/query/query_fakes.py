"""A model whose connection answers the engine's compile-side calls."""

import types

import pandas as pd

from morvik_duckdb.compiler import catalog_sync as cs
from morvik_duckdb.compiler.plan_cache import BoundedPlanCache
from morvik_duckdb.sql.model_session import session_of


class Result:
    def __init__(self, row=None, frame=None):
        self._row = row
        self._frame = frame

    def fetchone(self):
        return self._row

    def fetchall(self):
        return [] if self._row is None else [self._row]

    def df(self):
        return self._frame.copy()


class EngineCon:
    """Answers vesk_compile_ast, the contradiction probe, the asserted-key counter
    and `vesk_query_` statements; records everything it is sent."""

    def __init__(self):
        self.statements = []
        self.compiled_sql = "SELECT 1 AS \"x\""
        self.scan_sql = "SELECT 1 AS \"x\" -- scan"
        self.contradiction = False
        self.identities = []  # the concepts whose checked identity the last compile rested on
        self.count = 0
        self.count_step = 0  # added to the counter by every compile
        self.frame = pd.DataFrame({"x": [1], "__sort_key_0": [1]})
        self.error = None

    def execute(self, sql, params=None):
        self.statements.append((sql, params))
        if "vesk_compile_ast" in sql:
            if self.count_step:
                self.count += self.count_step
            return Result((self.compiled_sql,))
        if "vesk_scan_sql" in sql:
            return Result((self.scan_sql,))
        if "vesk_last_compile_checked_identities" in sql:
            return Result((self.contradiction, list(self.identities)))
        if "vesk_last_compile_was_contradiction" in sql:
            return Result((self.contradiction,))
        if "vesk_asserted_key_compile_count" in sql:
            return Result(None if self.count is None else (self.count,))
        if sql.startswith('SELECT * FROM "vesk_query_'):
            if self.count_step:
                self.count += self.count_step
            if self.error is not None:
                raise self.error
            return Result(frame=self.frame)
        if self.error is not None:
            raise self.error
        return Result(frame=self.frame)

    def sent(self, needle):
        return [s for s, _ in self.statements if needle in s]


def engine_model():
    model = types.SimpleNamespace(
        con=EngineCon(),
    )
    session_of(model).compiling.plan_cache = BoundedPlanCache(budget_bytes=0)
    session_of(model).schema.dirty = False
    session_of(model).database.key = ""
    session_of(model).schema.synced_epoch = cs._SYNC_EPOCH[0]
    return model


def fake_serialize(query):
    """Serializer stand-in: the filters' and projections' text forms."""
    if type(query).__name__ == "UnionQuery":
        return "[17," + ",".join(fake_serialize(q) for q in query.queries) + "]"
    return "[9," + "|".join(repr(f) for f in query.filters) + ";" + "|".join(
        repr(p) for p in query.projections) + "]"


def isolate_compile_side(monkeypatch):
    """Serializer stand-in, and no pre-passes: the tests exercise the road itself."""
    from morvik_duckdb.compiler import ast_serializer_query, prepass_roads

    monkeypatch.setattr(ast_serializer_query, "serialize_query", fake_serialize)
    monkeypatch.setattr(prepass_roads, "run_prepasses", lambda work, road: None)

