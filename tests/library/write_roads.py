"""Ways of writing a model's database beside the library, and a count of the checks' probes.

Shared by the tests of the checks that stand while nothing changed: each road takes (model, the raw
connection under it, the database file, SQL) and writes that SQL its own way.
"""

import duckdb
import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.reasoners.rules import model_requirements


def adopt_items(path, rows):
    """(model, raw connection, Item) of a model adopting `item (id, amount)` holding `rows` (SQL
    VALUES text) on the file at `path`. The table has no key constraint: the identity check reads
    its rows."""
    con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE item (id INTEGER, amount INTEGER)")
    con.execute("INSERT INTO item VALUES " + rows)
    model = Model("shop", connection=con)
    item = model.Concept("Item", table_name="item", identify_by={"id": Integer})
    model.Property(f"{item} has {Integer:amount}", column_name="amount")
    return model, con, item


@pytest.fixture
def probe_runs(monkeypatch):
    """The number of times the checks' probes ran."""
    runs = [0]
    real = model_requirements._run_checks

    def counted(model, *args):
        runs[0] += 1
        return real(model, *args)

    monkeypatch.setattr(model_requirements, "_run_checks", counted)
    return runs


def through_model(model, con, path, sql):
    model.con.execute(sql)


def through_raw_connection(model, con, path, sql):
    con.execute(sql)


def through_cursor(model, con, path, sql):
    cursor = con.cursor()
    cursor.execute(sql)
    cursor.close()


def through_second_connection(model, con, path, sql):
    other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    other.execute(sql)
    other.close()


def in_transaction_begun_raw(model, con, path, sql):
    con.execute("BEGIN")
    con.execute(sql)
    con.execute("COMMIT")
