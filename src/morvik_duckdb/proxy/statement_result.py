"""A statement's result, tied to its statement whatever else runs on the connection.

DuckDB keeps one pending result per connection: the next statement on it, from
any thread, replaces it, and a fetch reads whatever statement ran last. Every
statement the proxy runs is answered with a `StatementResult` instead. While
its statement's result is still the connection's pending one (the result is
"live"), its fetches read the connection under the statement lock. Before any
other statement runs on the connection through the proxy, the live result is
detached (`ResultSlot.claim`): the rows its statement still holds are read
into the result, and its later fetches read them there.

A result read to its end (`fetchall`, `df`, ...) or dropped by its holder
needs no detaching, so a statement read at once costs nothing more.
"""

from __future__ import annotations

import threading
import warnings
import weakref
from typing import Any

import duckdb
import pandas

__all__ = ["ResultSlot", "StatementResult"]

# The fetches that read the rest of a result at once.
_WHOLE_READS = ("fetchall", "df", "fetchdf", "fetch_df", "fetchnumpy", "to_arrow_table", "torch", "tf")

# Detached rows are served by a connection of a private in-memory database, so that every fetch
# converts them as DuckDB converts a statement's own result.
_SERVER: list = []
_SERVER_LOCK = threading.Lock()


def _serving_cursor() -> Any:
    with _SERVER_LOCK:
        if not _SERVER:
            _SERVER.append(duckdb.connect())
        return _SERVER[0].cursor()


class ResultSlot:
    """The live result of one raw connection, shared by every proxy over it, and each thread's last
    result (for a fetch called on the connection itself after `execute`)."""

    __slots__ = ("live", "_last")

    def __init__(self) -> None:
        self.live: weakref.ref | None = None
        self._last = threading.local()

    def bind(self, con: Any, lock: Any, proxy: Any = None) -> "StatementResult":
        """The result of the statement that just ran on `con` (the caller holds `lock`); its other
        attributes are `proxy`'s."""
        result = StatementResult(con, lock, self, proxy)
        ref = weakref.ref(result)
        self.live = ref
        self._last.result = ref
        self._last.kept = None
        return result

    def bind_rows(self, con: Any, lock: Any, proxy: Any, description: Any, rows: list) -> "StatementResult":
        """A result of rows already in hand (a write's count, given back without a statement of its
        own). It is this thread's last result until the next one, whether or not its holder keeps it:
        the connection's pending result is another statement's."""
        result = StatementResult(con, lock, self, proxy)
        result._detached = (description, list(rows))
        self._last.result = weakref.ref(result)
        self._last.kept = result
        return result

    def claim(self) -> None:
        """Detach the live result before another statement runs (the caller holds the lock)."""
        ref = self.live
        if ref is None:
            return
        self.live = None
        result = ref()
        if result is not None:
            result._detach()

    def last_of_thread(self) -> "StatementResult | None":
        ref = getattr(self._last, "result", None)
        return ref() if ref is not None else None


class StatementResult:
    """The result of one statement run through the proxy (see the module's text).

    Fetches (`fetchone`, `fetchmany`, `fetchall`, `df`, `fetchnumpy`, `to_arrow_table`, ...)
    and `description` read this statement's rows only. Any other attribute is the proxy's
    (`execute` on a result runs through the pipeline, as DuckDB's `execute` returning the
    connection would let it).
    """

    __slots__ = ("_con", "_lock", "_slot", "_proxy", "_detached", "__weakref__")

    def __init__(self, con: Any, lock: Any, slot: ResultSlot, proxy: Any = None) -> None:
        self._con = con
        self._lock = lock
        self._slot = slot
        self._proxy = proxy
        # None while live; then the serving cursor over the detached rows, or (description, rows)
        # where the rows could not be read as Arrow.
        self._detached: Any = None

    # -- detaching -----------------------------------------------------------

    def _is_live(self) -> bool:
        ref = self._slot.live
        return ref is not None and ref() is self

    def _detach(self) -> None:
        """Read the rows the statement still holds into the result (the caller holds the lock)."""
        con = self._con
        try:
            description = con.description
        except Exception:
            description = None
        if description is None:
            self._detached = (None, [])
            return
        try:
            with warnings.catch_warnings():
                # The rows are copied on purpose: they must outlive the connection's pending result.
                warnings.simplefilter("ignore", UserWarning)
                table = con.to_arrow_table()
        except Exception:
            table = None
        if table is not None:
            try:
                server = _serving_cursor()
                server.register("detached_rows", table)
                server.execute("SELECT * FROM detached_rows")
                self._detached = server
                return
            except Exception:
                pass
        try:
            rows = con.fetchall() if table is None else [tuple(r.values()) for r in table.to_pylist()]
        except Exception:
            rows = []
        self._detached = (description, rows)

    def _source(self) -> Any:
        """What a fetch reads: the connection while live (the caller holds the lock), else the
        detached rows."""
        if self._detached is None and not self._is_live():
            # Neither live nor detached: the connection ran a statement past the proxy. Its pending
            # result is the only one left to read, as DuckDB itself would give.
            return self._con
        return self._con if self._detached is None else self._detached

    def _fetch(self, name: str, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            source = self._source()
            if isinstance(source, tuple):
                served = None if name in _ROW_READS or source[0] is None else _served(source)
                if served is None:
                    return _read_rows(source, name, args)
                source = self._detached = served
            value = getattr(source, name)(*args, **kwargs)
            if source is self._con and self._is_live() and (
                name in _WHOLE_READS or (name == "fetchone" and value is None)
            ):
                # Read to its end: nothing is left to detach.
                self._slot.live = None
                self._detached = (self._description_of(source), [])
            return value

    @staticmethod
    def _description_of(source: Any) -> Any:
        try:
            return source.description
        except Exception:
            return None

    # -- the fetches ------------------------------------------------------------

    @property
    def description(self) -> Any:
        with self._lock:
            source = self._source()
            if isinstance(source, tuple):
                return source[0]
            return source.description

    @property
    def rowcount(self) -> int:
        return -1

    def fetchone(self) -> Any:
        return self._fetch("fetchone")

    def fetchmany(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("fetchmany", *args, **kwargs)

    def fetchall(self) -> Any:
        return self._fetch("fetchall")

    def df(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("df", *args, **kwargs)

    def fetchdf(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("fetchdf", *args, **kwargs)

    def fetch_df(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("fetch_df", *args, **kwargs)

    def fetch_df_chunk(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("fetch_df_chunk", *args, **kwargs)

    def fetchnumpy(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("fetchnumpy", *args, **kwargs)

    def to_arrow_table(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("to_arrow_table", *args, **kwargs)

    def to_arrow_reader(self, *args: Any, **kwargs: Any) -> Any:
        # A reader reads its rows later, when the connection may be running another statement:
        # the rows are read now.
        return self.to_arrow_table().to_reader(*args, **kwargs)

    def torch(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("torch", *args, **kwargs)

    def tf(self, *args: Any, **kwargs: Any) -> Any:
        return self._fetch("tf", *args, **kwargs)

    def __iter__(self) -> Any:
        return iter(self.fetchall())

    def __getattr__(self, name: str) -> Any:
        # Only reached for names the result does not define: the connection's other methods.
        if name.startswith("__"):
            raise AttributeError(name)
        owner = object.__getattribute__(self, "_proxy")
        return getattr(owner if owner is not None else object.__getattribute__(self, "_con"), name)


# The fetches _read_rows answers as DuckDB would; the others read the rows through a serving cursor.
_ROW_READS = frozenset({"fetchone", "fetchmany", "fetchall", "df", "fetchdf", "fetch_df", "fetch_df_chunk"})


def _served(source: tuple) -> Any:
    """A serving cursor over the rows left of `source` ((description, rows)), each column of the type
    its description names; None (the rows left as they are) when the serving connection cannot
    read them so."""
    description, rows = source
    frame = pandas.DataFrame.from_records(list(rows), columns=["c" + str(i) for i in range(len(description))])
    columns = ", ".join("CAST(c" + str(i) + " AS " + str(column[1]) + ") AS \"" + str(column[0]).replace('"', '""')
                        + "\"" for i, column in enumerate(description))
    try:
        server = _serving_cursor()
        server.register("detached_rows", frame)
        server.execute("SELECT " + columns + " FROM detached_rows")
    except Exception:
        return None
    rows.clear()
    return server


def _read_rows(source: tuple, name: str, args: tuple) -> Any:
    """A fetch of detached rows that could not be read as Arrow: (description, rows) in hand."""
    description, rows = source
    if name == "fetchone":
        return rows.pop(0) if rows else None
    if name == "fetchmany":
        size = int(args[0]) if args else 1
        taken = rows[:size]
        del rows[:size]
        return taken
    if name in ("df", "fetchdf", "fetch_df", "fetch_df_chunk"):
        names = [column[0] for column in description or ()]
        frame = pandas.DataFrame.from_records(list(rows), columns=names)
        rows.clear()
        return frame
    taken = list(rows)
    rows.clear()
    return taken
