"""A table, column or bridge the database refuses to create fails the declaration with one
ValueError: it names the declaration and what it needed, its cause is the database's error,
and the declaration leaves nothing behind (no member, no registration, no table)."""

import duckdb
import pytest

from morvik_duckdb import Integer, JoinTable, Model, Number
from morvik_duckdb.dsl import bridges, property_schema, relationship
from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.schema import concept_schema

# DuckDB accepts the type name but refuses the width when the statement runs.
TOO_WIDE = "Number.size(40,2)"


@pytest.fixture
def model():
    m = Model()
    # A view stands in for a table that cannot take a column; big_t holds keys that no
    # bridge can copy (its identity is declared wider than DuckDB allows).
    m.con.execute("CREATE VIEW vw AS SELECT 1 AS k")
    m.con.execute("CREATE TABLE big_t (k DECIMAL(18,2) PRIMARY KEY)")
    m.Concept("A", identify_by={"k": Integer})
    m.Concept("B", identify_by={"k": Integer})
    m.Concept("Vw", table_name="vw", identify_by={"k": Integer})
    m.Concept("Big", table_name="big_t", identify_by={"k": TOO_WIDE})
    yield m
    m.close()


@pytest.fixture
def registrations(monkeypatch):
    calls = []
    for module in (concept_schema, property_schema, relationship, bridges):
        monkeypatch.setattr(module, "queue", lambda model, fn, params: calls.append((fn, params)))
    return calls


def _tables(m):
    return {r[0] for r in m.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}


def _columns(m):
    sql = "SELECT table_name, column_name FROM information_schema.columns"
    return set(m.con.execute(sql).fetchall())


WIDE = "{Primitive:" + TOO_WIDE + ":qty}"


@pytest.mark.parametrize(
    "declare, owner, member, message",
    [
        (lambda m: m.Concept("Wide", identify_by={"k": TOO_WIDE}),
         None, None, "Concept 'Wide' needs the table 'wide', but creating it failed: "),
        (lambda m: m.Property("{Concept:A} has {Primitive:" + TOO_WIDE + ":price}"),
         "A", "price", "Property 'price' needs the column 'price' on table 'a', but adding it failed: "),
        (lambda m: m.Property("{Concept:Vw} owned by {Concept:B:owner}"),
         "Vw", "owner", "Property 'owner' needs the column 'owner_id' on table 'vw', but adding it failed: "),
        (lambda m: m.Property("{Concept:A} ships {Concept:B} with " + WIDE, mapped_to=JoinTable("sh", "s", "t")),
         "A", "qty", "Property 'qty' needs the bridge table 'sh', but creating it failed: "),
        (lambda m: m.Relationship("{Concept:A} ships {Concept:B:ships} with " + WIDE),
         "A", "ships", "Relationship 'ships' needs the bridge table 'rel_a_ships_b', but creating it failed: "),
        (lambda m: m.Relationship("{Concept:Big} links {Concept:B:link}"),
         "Big", "link", "Relationship 'link' needs the bridge table 'rel_big_t_link_b', but creating it failed: "),
        (lambda m: m.Relationship("{Concept:Big} links {Concept:A} via {Concept:B:via}"),
         "Big", "via", "Relationship 'via' needs the bridge table 'rel_big_t_via_b', but creating it failed: "),
        (lambda m: m.Relationship("{Concept:Big} tagged {Primitive:String:tag}"),
         "Big", "tag", "Relationship 'tag' needs the bridge table 'rel_big_t_tag', but creating it failed: "),
        (lambda m: m.Relationship("{Concept:Vw} is hot"),
         "Vw", "is_hot", "Relationship 'is_hot' needs the column 'is_hot' on table 'vw', but adding it failed: "),
        (lambda m: Relationship(m, "{Concept:Vw} owned by {Concept:B:owner}", mapped_to=ForeignKey("owner_k"),
                                fk_on_source=True),
         "Vw", "owner", "Relationship 'owner' needs the column 'owner_k' on table 'vw', but adding it failed: "),
    ],
    ids=["concept table", "property column", "foreign-key column", "property bridge", "valued bridge",
         "two-key bridge", "ternary bridge", "value bridge", "unary flag", "relationship foreign key"],
)
def test_a_refused_creation_is_a_value_error_and_leaves_nothing(model, registrations, declare, owner, member, message):
    tables, columns = _tables(model), _columns(model)
    members = {name: dict(c.properties) for name, c in model.concept_index.items()}
    with pytest.raises(ValueError) as info:
        declare(model)
    assert str(info.value).startswith(message), str(info.value)
    assert isinstance(info.value.__cause__, duckdb.Error)
    assert registrations == []
    assert _tables(model) == tables and _columns(model) == columns
    assert {name: dict(c.properties) for name, c in model.concept_index.items()} == members
    if owner is not None:
        assert member not in vars(model.concept_index[owner])


def test_a_flag_column_found_after_all_keeps_its_values(model):
    """A flag column the column cache missed is not added again, nor reset to the default."""
    a = model.concept_index["A"]
    model.con.execute("INSERT INTO a VALUES (1), (2)")
    # Behind the connection's back, so the model's column cache does not learn of it.
    model.con._con.execute("ALTER TABLE a ADD COLUMN is_hot BOOLEAN; UPDATE a SET is_hot = k = 1")
    model.Relationship(f"{a} is hot")
    rows = model.con.execute("SELECT k, is_hot FROM a ORDER BY k").fetchall()
    assert rows == [(1, True), (2, False)]


class _ProbeFails:
    """The model's connection, except that the table probe fails."""

    def __init__(self, con):
        self._inner = con
        self._con = con._con

    def execute_catalog_neutral(self, *args, **kwargs):
        raise duckdb.IOException("probe unavailable")

    def __getattr__(self, name):
        return getattr(self._inner, name)


@pytest.mark.parametrize(
    "connect",
    [lambda m: m.con._con, lambda m: _ProbeFails(m.con)],
    ids=["raw connection", "failing probe"],
)
def test_a_failed_concept_keeps_a_table_it_could_not_tell_it_made(connect):
    """Only a table the probe saw missing is dropped when the declaration fails afterwards."""
    m = Model()
    try:
        m.con = connect(m)
        m.con.execute("CREATE TABLE legacy (model BIGINT PRIMARY KEY); INSERT INTO legacy VALUES (1)")
        with pytest.raises(ValueError, match="'model' is reserved"):
            m.Concept("Legacy", identify_by={"model": Integer})
        assert "Legacy" not in m.concept_index
        assert m.con.execute("SELECT * FROM legacy").fetchall() == [(1,)]
    finally:
        m.close()


def test_a_relationship_keeps_a_decimal_value_type():
    m = Model()
    person = m.Concept("Person", identify_by={"pid": Integer})
    m.Relationship(f"{person} paid {Number.size(7, 2):amount}")
    columns = dict(m.con.execute(
        "SELECT column_name, data_type FROM information_schema.columns"
        " WHERE table_name = 'rel_person_amount'").fetchall())
    assert columns["amount"] == "DECIMAL(7,2)"
    m.con.execute("INSERT INTO person VALUES (1), (2)")
    m.con.execute("INSERT INTO rel_person_amount VALUES (1, 10.25), (1, 3.50), (2, 1.10)")
    p = person.ref()
    rows = sorted(m.where(p.amount > 3).select(p.pid, p.amount).to_df().itertuples(index=False))
    assert [(int(a), float(b)) for a, b in rows] == [(1, 3.5), (1, 10.25)]
