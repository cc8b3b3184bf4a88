"""Readers that go past the connection proxy, frame inputs, and values the loading tests share.

Refused loads are often pending rules, which the proxy would settle (and refuse
again) before any statement; these readers use the raw connection so a test
can compare table contents before and after.
"""

import datetime
import decimal
import threading

DAY = datetime.date(1990, 2, 28)
MONEY = decimal.Decimal("1234.50")


def raw_rows(model, sql):
    """Rows of `sql` read on the raw DuckDB connection, sorted for comparison."""
    return sorted(model.con._con.execute(sql).fetchall(), key=repr)


def snapshot(model):
    """Every user table's rows, by table name."""
    names = [r[0] for r in model.con._con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE NOT internal AND schema_name = 'main'"
    ).fetchall()]
    return {name: raw_rows(model, 'SELECT * FROM "' + name + '"') for name in sorted(names)}


def frame_input(model, frame, kind):
    """`frame` as a load's data input of the given kind: "pandas" or "arrow" (a wrapper the model
    did not make), or "data input" (`model.data`)."""
    import pyarrow as pa

    from morvik_duckdb.query.wrapper import DataFrameWrapper

    if kind == "pandas":
        return DataFrameWrapper(frame)
    if kind == "arrow":
        return DataFrameWrapper(pa.Table.from_pandas(frame, preserve_index=False))
    return model.data(frame)


def errors_in_threads(calls):
    """Run each call on a thread of its own, all at once; the exceptions they raised."""
    errors = []

    def run(call):
        try:
            call()
        except Exception as exc:  # returned to the test
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors
