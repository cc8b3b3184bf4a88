"""The sync tests' connection recorder, and the declaration stand-in the Datalog registration
tests still use.

`RecordingCon` records every statement (forwarding it to a real connection when given one) and
may fail a statement on a test's say, as a connection would."""

import re
import types

from morvik_duckdb.compiler import catalog_sync as cs
from morvik_duckdb.schema.catalog_batch import _BATCHABLE

_MULTI_ROW = re.compile(r"SELECT (\w+)\(([^)]*)\) FROM \(VALUES")
_SINGLE_ROW = re.compile(r"SELECT (\w+)\(")


class RecordingCon:
    """Records every statement as (sql, params); forwards to `inner` when given.

    `fail(sql, params)` may return an exception to raise instead.
    """

    def __init__(self, inner=None, fail=None):
        self.inner = inner
        if inner is not None:
            # The column cache keys on the raw connection behind a proxy.
            self._con = getattr(inner, "__dict__", {}).get("_con", inner)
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
        """(function, argument tuple) of every engine call, batched rows and whole-catalog calls unrolled."""
        out = []
        for sql, params in self.statements:
            whole = sql.startswith("SELECT vesk_register_catalog(")
            if whole or sql.startswith("SELECT vesk_register_rows("):
                # Rows of several functions in one call, each with its function's arity; the whole
                # catalog's call clears first.
                if whole:
                    out.append(("vesk_clear_catalog", ()))
                functions, arguments = params
                for fn in functions:
                    arity = _BATCHABLE[fn][0]
                    out.append((fn, tuple(arguments[:arity])))
                    arguments = arguments[arity:]
                continue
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


class FakeProperty:
    def __init__(self, column_name, exists=True, concept_to_concept=False, **fields):
        self.column_name = column_name
        self.is_concept_to_concept = concept_to_concept
        self._exists = exists
        self.__dict__.update(fields)

    def _column_exists(self, table_name, column_name):
        return self._exists


def in_sync(model):
    return cs._is_in_sync(model)
