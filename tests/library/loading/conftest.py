"""A small shop model for the fact-loading tests, and readers that go past the connection proxy.

Refused loads are often pending rules, which the proxy would settle (and refuse
again) before any statement; the readers use the raw connection so a test can
compare table contents before and after.
"""

import datetime
import decimal

import pytest


def raw_rows(model, sql):
    """Rows of `sql` read on the raw DuckDB connection, sorted for comparison."""
    return sorted(model.con._con.execute(sql).fetchall(), key=repr)


def snapshot(model):
    """Every user table's rows, by table name."""
    names = [r[0] for r in model.con._con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE NOT internal AND schema_name = 'main'"
    ).fetchall()]
    return {name: raw_rows(model, 'SELECT * FROM "' + name + '"') for name in sorted(names)}


@pytest.fixture
def shop():
    """Person (id, name, age, born, balance, home -> City) knows Person; City by code; Tag by label."""
    from morvik_duckdb import Date, Integer, Model, Number, String

    m = Model("loading")
    city = m.Concept("City", identify_by={"code": String})
    m.Property(f"{city} has {String:label}")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} has {Date:born}")
    m.Property(f"{person} has {Number.size(12, 2):balance}")
    m.Property(f"{person} lives in {city:home}")
    m.Relationship(f"{person} knows {person:friend}")
    tag = m.Concept("Tag", identify_by={"label": String})
    m.Relationship(f"{person} is tagged {tag:tags}")
    yield m, person, city, tag
    m.close()


DAY = datetime.date(1990, 2, 28)
MONEY = decimal.Decimal("1234.50")
