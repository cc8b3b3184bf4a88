"""Stand-ins for the model, its concepts and its connection in the sync tests."""

import re
import types

from morvik_duckdb.compiler import catalog_sync as cs

_MULTI_ROW = re.compile(r"SELECT (\w+)\(([^)]*)\) FROM \(VALUES")
_SINGLE_ROW = re.compile(r"SELECT (\w+)\(")


class RecordingCon:
    """Records every statement as (sql, params); forwards to `inner` when given.

    `fail(sql, params)` may return an exception to raise instead.
    """

    def __init__(self, inner=None, fail=None):
        self.inner = inner
        self.fail = fail or (lambda sql, params: None)
        self.statements = []

    def execute(self, sql, params=None):
        self.statements.append((sql, params))
        error = self.fail(sql, params)
        if error is not None:
            raise error
        if self.inner is not None:
            return self.inner.execute(sql, params) if params is not None else self.inner.execute(sql)
        return types.SimpleNamespace(fetchall=lambda: [], fetchone=lambda: None)

    def calls(self):
        """(function, argument tuple) of every engine call, batched rows unrolled."""
        out = []
        for sql, params in self.statements:
            multi = _MULTI_ROW.match(sql)
            if multi:
                arity = len(multi.group(2).split(","))
                for i in range(0, len(params), arity):
                    out.append((multi.group(1), tuple(params[i:i + arity])))
                continue
            single = _SINGLE_ROW.match(sql)
            if single and single.group(1).startswith("vesk_"):
                out.append((single.group(1), tuple(params or ())))
        return out


class FakePlanCache(dict):
    pass


class FakeConcept:
    def __init__(self, name, table=None, scheme=None, extends=None, properties=None, cte=False):
        self._concept_name = name
        self.table_name = table or name.lower()
        self._scheme = scheme or {}
        self.extends = extends or []
        self.properties = properties or {}
        if cte:
            self._is_cte_backed = True

    def get_identity_scheme(self):
        return self._scheme


class FakeProperty:
    def __init__(self, column_name, exists=True, concept_to_concept=False, **fields):
        self.column_name = column_name
        self.is_concept_to_concept = concept_to_concept
        self._exists = exists
        self.__dict__.update(fields)

    def _column_exists(self, table_name, column_name):
        return self._exists


def fake_model(con, concepts=(), **fields):
    model = types.SimpleNamespace(
        con=con,
        concepts=list(concepts),
        _plan_cache=FakePlanCache(),
        views={},
        constraints={},
        datalog_rules=[],
        _extra_catalog_syncs=[],
        _vesk_database_key="",
    )
    model.__dict__.update(fields)
    return model


def in_sync(model):
    return cs._is_in_sync(model)
