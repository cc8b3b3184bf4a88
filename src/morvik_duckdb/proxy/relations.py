"""Relations handed out by the connection proxy: their writes go through its statement pipeline.

A DuckDB relation runs its writes (`insert_into`, `insert`, `create`, `update`, `create_view`,
`query` with a statement that writes) on the raw connection, past the proxy. A relation the
proxy hands out (`ConnectionProxy.table`, `sql`, `from_df`, ...) is a `PipelineRelation`: the
same relation, of a subclass whose writes run as statements of the pipeline (`insert_into`,
`insert`, `create`), or run as DuckDB runs them followed by the pipeline's bookkeeping for a
write whose rows it cannot read (`update`, `create_view`, `query`). Every relation derived from
one (`filter`, `project`, `join`, ...) is one too.

Every method that runs the relation's query (`fetchall`, `df`, `arrow`, `write_csv`, ...) passes
the connection's read gate first (`ConnectionProxy.read_gate`): the rows it reads are the ones
the model's rules derive from the tables as they stand.

It stays a `duckdb.DuckDBPyRelation`: DuckDB's replacement scans and every function taking a
relation take it as they take any.
"""

from __future__ import annotations

import itertools
import re
import weakref
from typing import Any

from duckdb import DuckDBPyRelation

# The proxy each handed-out relation belongs to.
_OWNERS: "weakref.WeakKeyDictionary[DuckDBPyRelation, Any]" = weakref.WeakKeyDictionary()

# A name DuckDB's relational API writes to: table, schema.table or catalog.schema.table, a part
# double quoted or not.
_PART = r'(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)'
_TARGET_RE = re.compile(r"\s*" + _PART + r"(?:\s*\.\s*" + _PART + r"){0,2}\s*\Z")
# The query of a relation over one table, as DuckDB renders it.
_TABLE_QUERY_RE = re.compile(r'SELECT \* FROM ((?:"(?:[^"]|"")+"\.){0,2}"(?:[^"]|"")+")\Z')
_LAST_PART_RE = re.compile(_PART + r"\s*\Z")

_NAMES = itertools.count()

# The methods that run a relation's query and hand out its rows (or write them to a file).
_RUNNING_METHODS = frozenset({
    "arrow", "df", "execute", "fetch_arrow_reader", "fetch_arrow_table", "fetch_df_chunk",
    "fetch_record_batch", "fetchall", "fetchdf", "fetchmany", "fetchnumpy", "fetchone", "pl",
    "record_batch", "show", "tf", "to_arrow_table", "to_csv", "to_df", "to_parquet", "torch",
    "write_csv", "write_parquet",
})


def adopt(relation: Any, proxy: Any) -> Any:
    """``relation`` as a `PipelineRelation` of ``proxy`` when it is a relation, else unchanged."""
    if type(relation) is DuckDBPyRelation:
        relation.__class__ = PipelineRelation
        _OWNERS[relation] = proxy
    elif isinstance(relation, PipelineRelation) and relation not in _OWNERS:
        _OWNERS[relation] = proxy
    return relation


def _lowered_table(target: str) -> frozenset[str]:
    """The lower-cased table part of a written name."""
    last = _LAST_PART_RE.search(target).group(0).strip()
    if last.startswith('"'):
        last = last[1:-1].replace('""', '"')
    return frozenset({last.lower()})


def _table_of(relation: DuckDBPyRelation) -> str | None:
    """The quoted, qualified table a relation over one table reads; None for any other relation."""
    try:
        query = DuckDBPyRelation.sql_query(relation)
    except Exception:
        return None
    m = _TABLE_QUERY_RE.match(query)
    return None if m is None else m.group(1)


class PipelineRelation(DuckDBPyRelation):
    """A relation of the model's connection whose writes reach the statement pipeline."""

    __slots__ = ()

    def __getattribute__(self, name: str) -> Any:
        attr = super().__getattribute__(name)
        if name.startswith("_") or not callable(attr) or name in _OWN_METHODS:
            return attr
        owner = _OWNERS.get(self)
        if owner is None:
            return attr
        if name in _RUNNING_METHODS:
            def run(*args: Any, **kwargs: Any) -> Any:
                # The relation's query runs now: it passes the connection's read gate first.
                with owner.claiming_lock():
                    owner.read_gate()
                    return attr(*args, **kwargs)

            return run

        def derived(*args: Any, **kwargs: Any) -> Any:
            return adopt(attr(*args, **kwargs), owner)

        return derived

    def _owner(self) -> Any:
        return _OWNERS.get(self)

    def _through_view(self, statement: str) -> None:
        """Run ``statement`` (its `{}` the relation's rows) through the pipeline, over the relation
        registered under a name of its own for the length of the call."""
        owner = self._owner()
        name = "__vesk_relation_" + str(next(_NAMES))
        quoted = '"' + name + '"'
        raw = owner.raw_connection()
        with owner.statement_lock():
            raw.register(name, self)
            try:
                owner.execute(statement.format("SELECT * FROM " + quoted)).fetchall()
            finally:
                try:
                    raw.unregister(name)
                except Exception:
                    pass

    def _write_rows_to(self, table_name: str, head: str, tail: str, raw: Any) -> None:
        """Run ``head`` table ``tail`` SELECT over the relation through the pipeline; a name it
        cannot read goes to DuckDB's own ``raw`` method, counted as a write of any table."""
        if self._owner() is None or not isinstance(table_name, str) or _TARGET_RE.match(table_name) is None:
            self._unread(lambda: raw(self, table_name), None)
            return
        self._through_view(head + table_name.strip() + tail + " {}")

    def insert_into(self, table_name: str) -> None:
        """Insert the relation's rows into ``table_name``, as INSERT INTO ... SELECT through the pipeline."""
        self._write_rows_to(table_name, "INSERT INTO ", "", DuckDBPyRelation.insert_into)

    def create(self, table_name: str) -> None:
        """Create ``table_name`` holding the relation's rows, as CREATE TABLE ... AS through the pipeline."""
        self._write_rows_to(table_name, "CREATE TABLE ", " AS", DuckDBPyRelation.create)

    to_table = create

    def insert(self, values: object) -> None:
        """Insert one row into the table the relation reads, as INSERT ... VALUES through the pipeline."""
        owner = self._owner()
        table = _table_of(self)
        if owner is None or table is None:
            # Not a relation over one table: DuckDB refuses it as it refuses any.
            self._unread(lambda: DuckDBPyRelation.insert(self, values), None)
            return
        row = list(values) if isinstance(values, (list, tuple)) else [values]
        owner.execute("INSERT INTO " + table + " VALUES (" + ", ".join("?" for _ in row) + ")", row).fetchall()

    def update(self, set: object, *, condition: object = None) -> None:  # noqa: A002 - DuckDB's name
        """Update the table the relation reads, as DuckDB does; the pipeline's bookkeeping follows."""
        table = _table_of(self)
        self._unread(lambda: DuckDBPyRelation.update(self, set, condition=condition),
                     None if table is None else _lowered_table(table))

    def create_view(self, view_name: str, replace: bool = True) -> DuckDBPyRelation:  # noqa: FBT001
        """Create a view of the relation, as DuckDB does; a view of that name counts as written."""
        tables = _lowered_table(view_name) if isinstance(view_name, str) and _TARGET_RE.match(view_name) else None
        self._unread(lambda: DuckDBPyRelation.create_view(self, view_name, replace), tables)
        return self

    to_view = create_view

    def query(self, virtual_table_name: str, sql_query: str) -> Any:
        """Run ``sql_query`` over the relation, as DuckDB does; a statement that writes counts as
        a write of the tables it names (of any table when it names none plainly)."""
        owner = self._owner()
        if owner is None:
            return DuckDBPyRelation.query(self, virtual_table_name, sql_query)
        tables = owner.tables_written_by(sql_query) if isinstance(sql_query, str) else None
        if tables is not None and not tables:
            return adopt(DuckDBPyRelation.query(self, virtual_table_name, sql_query), owner)
        result = []
        self._unread(lambda: result.append(DuckDBPyRelation.query(self, virtual_table_name, sql_query)), tables)
        return adopt(result[0], owner)

    def _unread(self, write: Any, tables: frozenset[str] | None) -> None:
        """Run ``write`` as DuckDB does, then the pipeline's bookkeeping for a write of ``tables``
        (None: of any table) whose rows it cannot read."""
        owner = self._owner()
        if owner is None:
            write()
            return
        with owner.statement_lock():
            write()
            owner.after_relation_write(tables)


_OWN_METHODS = frozenset(name for name, value in vars(PipelineRelation).items()
                         if callable(value) and not name.startswith("_")) | {"to_table", "to_view"}
